// The Extended Authentication dialog (the gateway's XAUTH request: only the rows it asks for) and
// the banner dialog (the gateway's mode-config banner), and their launchers for the tunnel
// set-up thread: each launcher starts a thread that has the UI thread run the dialog modally,
// and returns once that thread has ended.
#pragma once

#include <cstdint>

#include "mfc/afxwin.h"
#include "mlib/mstatus.h"
#include "q2vpnclient/modeconfigguidata.h"
#include "q2vpnclient/xauthguidata.h"

const mfc::DialogTemplate& XAuthDialogTemplate();
const mfc::DialogTemplate& ModeConfigDialogTemplate();

class CXAuthDlg : public CDialog {
 public:
  CXAuthDlg(C_XAuthGuiData& data, CWnd* parent = nullptr);
  ~CXAuthDlg() override;

  // The connection's Nortel Contivity flag: an empty passcode is then accepted.
  BYTE m_bNortel = 0;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  bool Asked(std::uint32_t flag) const { return (m_nRequestFlags & flag) != 0; }
  void LayOutRows();
  void OnMask(int box, int field);
  void OnSaveCredentials();
  void OnUseSecurID();
  void OnPasswordFocus(bool gained);

  C_XAuthGuiData& m_data;
  CString m_sUserName;
  CString m_sPassword;
  CString m_sPasscode;
  CString m_sDomain;
  CString m_sNewPin;
  CString m_sAnswer;
  int m_bSaveCredentials = 0;
  int m_bUseSecurID = 0;
  int m_bMaskPassword = 1;
  int m_bMaskPasscode = 1;
  CString m_sTokenPin;
  CString m_sTokenPassphrase;
  int m_nTokenTag = 0;
  std::uint32_t m_nRequestFlags = 0;
};

class CModeConfigDlg : public CDialog {
 public:
  CModeConfigDlg(C_ModeConfigGuiData& data, CWnd* parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnPaint() override;

 private:
  C_ModeConfigGuiData& m_data;
};

// The thread parameter record, on the launcher's stack until the thread has ended.
struct XAuthDlgThreadParams {
  C_XAuthGuiData* data;
  int* result;
  BYTE nortel;
};
struct ModeConfigDlgThreadParams {
  C_ModeConfigGuiData* data;
  int* result;
};

// Status -6 when the thread cannot be started, else 0 once it has ended, with the dialog's
// result (1 OK, 2 Cancel) in `result`. Called from a thread other than the UI thread.
StatusCode LaunchXAuthDlg(StatusCode& status, C_XAuthGuiData& data, int& result, BYTE nortel);
StatusCode LaunchModeConfigDlg(StatusCode& status, C_ModeConfigGuiData& data, int& result);
DWORD XAuthDlgThreadProc(void* parameter);
DWORD ModeConfigDlgThreadProc(void* parameter);

// Ends every dialog these launchers have open (the SecurID dialog above one included) with
// Cancel, leaving the holders as they were; the launchers then return. Stopping a tunnel calls it.
void CancelLaunchedDialogs();
// While refused, a dialog asked for (or a request of the tunnel set-up for the main window) that
// is still waiting for the UI thread ends as cancelled without opening, so that the thread that
// asked goes on and can end. A stop refuses them until the next start. UI thread only.
void RefuseLaunchedDialogs(bool refuse);
bool LaunchedDialogsRefused();
// True while a dialog of these launchers is open (its modal loop then runs on the UI thread below
// whatever handler asks). UI thread only.
bool LaunchedDialogsOpen();

// How the launchers start their thread (tests make it fail).
using DialogThreadStarter = HANDLE (*)(void* security, DWORD stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                                       DWORD flags, DWORD* threadId);
void SetDialogThreadStarter(DialogThreadStarter starter);
