// The secure connections main dialog: lists the connections, connects and disconnects the
// selected one, follows the tunnel set-up by its timers, watches the tunnel while it is up, keeps
// the notification-area icon and the wake-up notification, answers the commands of a second
// instance, runs the endpoint policy check, and ends the program. The list commands and the
// policy files are in listcommands.cpp.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kvvpn/mainseam.h"
#include "mfc/afxwin.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

class PolicyManager;
class PolicyGuiData;

// The display states of the dialog.
enum MainDialogState { UI_NOT_CONNECTED = 0, UI_CONNECTING = 1, UI_CONNECTED = 2, UI_DISCONNECTING = 3 };

// The endpoint check's configuration.
enum SNACConfig { SNAC_CONFIG_OFF = 0, SNAC_CONFIG_ENABLE = 1, SNAC_CONFIG_REQUIRED = 2 };

// The check library's entry points.
using SNACCheckStatusProc = unsigned (*)();
using SNACGetStatusInfoProc = void* (*)();

// The path of the check library on the device.
inline constexpr const WCHAR* kSNACLibraryPath = u"\\Windows\\SHIADLL.DLL";

class CQ2VPNClientDlg : public CDialog, public C_MainDialogSeam {
 public:
  CQ2VPNClientDlg(PolicyManager* pPolicyManager, CWnd* parent = nullptr);
  ~CQ2VPNClientDlg() override;

  // What the XAUTH, banner and SecurID dialogs use.
  CWnd* Window() override { return this; }
  void KillHideTimer() override;
  void HideWindow() override;
  void SetHideTimer();

  void Connect();
  void Disconnect();
  void SetConnectionUIState(int state);
  void SetStatusText(const WCHAR* text);
  void FillConnectionList();
  void OnSelChange();

  // The endpoint policy check.
  bool SNACActive() const { return m_bSNACActive; }
  int SNACConfig() const { return m_eSNACConfig; }
  bool LoadSNACLibrary();
  unsigned CheckSNACStatus();

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // The list commands and policy files (listcommands.cpp).
  void OnDblClkList();
  void OnEdit();
  void OnDelete();
  void OnExport();
  void OnImport();
  void OnMenuitemUpdateDefaultConfig();
  void OnExportFull();
  void OnImportFull();
  bool RunConnectionWizard(PolicyGuiData& data);

  CListBox* m_pConnectionList = nullptr;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  void DoDataExchange(CDataExchange* exchange) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void OnTimer(UINT_PTR id) override;
  void OnPaint() override;
  BOOL OnHelpInfo() override;
  void OnClose() override;

 private:
  void OnConnectButton();
  void OnExit();
  void OnStatistics();
  void OnAbout();
  void OnCopyData(const COPYDATASTRUCT* data);
  void BringToFront();
  void FailurePath(const WCHAR* text);
  // Disconnect, then `then`. With a prompt of the tunnel set-up open, the stop and `then` wait
  // until the prompt's modal loop has ended.
  void DisconnectThen(std::function<void()> then);
  void FinishDisconnect();
  void OnProgressTick(Q2TunnelState state);
  void OnMonitorTick(Q2TunnelState state);
  // "(Status: %d) %s" of the set-up's final status, or `otherwise` when there is none.
  CString FinalStatusText(const WCHAR* otherwise);
  void EndAfterExit();
  void ReadSNACSettings();
  void SetTrayIcon(UINT icon, DWORD message);
  void SetWakeUpNotification();
  void ClearWakeUpNotification();
  bool CaptionIsConnect() const;
  int Message(const WCHAR* text, UINT type = MB_OK);

  PolicyManager* m_pPolicyManager;
  std::unique_ptr<CMenu> m_commandBar;
  CMenu* m_pMenu = nullptr;
  HANDLE m_hNotification = nullptr;
  bool m_bTrayIcon = false;
  bool m_bDisconnectPending = false;
  Q2TunnelState m_eLastState = TUNNEL_CONNECTING;
  std::vector<std::function<void()>> m_afterDisconnect;

  HMODULE m_hLib = nullptr;
  SNACCheckStatusProc m_pfnCheckStatus = nullptr;
  SNACGetStatusInfoProc m_pfnGetStatusInfoW = nullptr;
  int m_nSNACTicks = 0;
  bool m_bSNACActive = true;
  bool m_bSNACDialogBoxes = false;
  int m_eSNACConfig = SNAC_CONFIG_OFF;
};

// The wake-up notification: how the dialog asks the system to start the program again with
// "-PowerUp" after the device wakes, and clears that request. Tests and the program may replace
// the default, which keeps the request in this process only.
struct WakeUpNotifier {
  HANDLE (*set)(const WCHAR* application, const WCHAR* arguments);
  BOOL (*clear)(HANDLE notification);
};
void SetWakeUpNotifier(const WakeUpNotifier& notifier);
