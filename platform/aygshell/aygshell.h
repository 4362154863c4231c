// The Pocket PC shell (aygshell and the shell's notification area) in our own small form: the
// soft input panel, the Done button, menu bars, the tray icon and the help viewer. What a person
// would notice goes to the dialog layer's back end.
#pragma once

#include "mfc/afxwin.h"

enum SIPSTATE { SIP_UP = 0, SIP_DOWN, SIP_FORCEDOWN, SIP_UNCHANGED, SIP_INPUTDIALOG };
BOOL SHSipPreference(HWND window, SIPSTATE state);

inline constexpr DWORD SHDB_SHOW = 0x0001;
inline constexpr DWORD SHDB_HIDE = 0x0002;
BOOL SHDoneButton(HWND window, DWORD state);

inline constexpr DWORD SIPF_OFF = 0x00;
inline constexpr DWORD SIPF_ON = 0x01;
inline constexpr DWORD SIPF_DOCKED = 0x02;
inline constexpr DWORD SIPF_LOCKED = 0x04;
inline constexpr DWORD SIPF_DISABLECOMPLETION = 0x08;
inline constexpr UINT SPI_SETSIPINFO = 224;
inline constexpr UINT SPI_GETSIPINFO = 225;
struct SIPINFO {
  DWORD cbSize;
  DWORD fdwFlags;
  RECT rcVisibleDesktop;
  RECT rcSipRect;
  DWORD dwImDataSize;
  void* pvImData;
};
// SPI_GETSIPINFO fills the panel's flags; SPI_SETSIPINFO takes SIPF_DISABLECOMPLETION from them
// (the panel itself goes up and down by SHSipPreference).
BOOL SHSipInfo(UINT action, UINT param, void* info, UINT winIni);

struct SHMENUBARINFO {
  DWORD cbSize;
  HWND hwndParent;
  DWORD dwFlags;
  UINT nToolBarId;  // the menu resource
  HINSTANCE hInstRes;
  int nBmpId;
  int cBmpImages;
  HWND hwndMB;
};
// Gives the dialog `hwndParent` a menu bar made from the menu resource `nToolBarId`, which the
// program registered with RegisterMenuResource. FALSE for an unknown resource or no dialog.
BOOL SHCreateMenuBar(SHMENUBARINFO* info);

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr UINT NIF_MESSAGE = 0x1;
inline constexpr UINT NIF_ICON = 0x2;
inline constexpr UINT NIF_TIP = 0x4;
struct NOTIFYICONDATA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[64];
};
// An icon per window and id: NIM_ADD of one that is there, or NIM_MODIFY and NIM_DELETE of one
// that is not, fail.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATA* data);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
// Starts a program of the device. Only the help viewer "PegHelp.exe" exists here: it shows the
// topic named by the command line ("file:VPNClient.htm#anchor"). Any other program is refused
// with ERROR_FILE_NOT_FOUND, so no text can start a program of the host.
BOOL CreateProcessW(const WCHAR* image, const WCHAR* commandLine, void* processSecurity, void* threadSecurity,
                    BOOL inheritHandles, DWORD flags, void* environment, const WCHAR* directory, void* startup,
                    PROCESS_INFORMATION* information);

namespace aygshell {

// The program's menu resources.
void RegisterMenuResource(const mfc::MenuTemplate& menu);
// A person taps the tray icon: its callback message goes to its window. False when there is none.
bool TapTrayIcon(HWND window, UINT id);
// The tray icon's resource id (0 when none) and whether the input panel is up.
UINT TrayIconResource(HWND window, UINT id);
bool InputPanelUp();
// Back to the state at start (tests).
void ResetShell();

}  // namespace aygshell
