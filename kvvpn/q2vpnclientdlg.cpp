/*
 * Drives the main window of the VPN client: the list of connections, the connect button, the tray
 * icon and the tunnel's life from start to stop. Connect checks its conditions, activates the
 * chosen policy and starts the tunnel set-up; from then on OnTimer polls the tunnel state, first
 * for progress and then for a lost connection. Every way down, whether by button, failure, timeout
 * or exit, goes through DisconnectThen and FinishDisconnect, which run queued follow-up steps once
 * the tunnel is stopped. The caption of the connect button doubles as the record of whether a
 * connection exists, so SetConnectionUIState and CaptionIsConnect must agree. An optional endpoint
 * check, loaded from a library, can block a connection or end a running one.
 */
#include "kvvpn/q2vpnclientdlg.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "aygshell/aygshell.h"
#include "coredll/registry.h"
#include "kvvpn/aboutdlg.h"
#include "kvvpn/connectcommand.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/mainresource.h"
#include "kvvpn/xauthdlg.h"
#include "mfc/backend.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace {

constexpr const WCHAR* kCaption = u"Kestrova VPN";
constexpr const WCHAR* kConnect = u"Connect";
constexpr const WCHAR* kProductKey = u"SOFTWARE\\Kestrova\\VPN";
// Runs the rest of a disconnect once the prompts of the tunnel set-up have gone.
constexpr UINT_PTR kTimerFinishDisconnect = 8;

// The wake-up requests kept by the default notifier (this process only).
HANDLE DefaultSetWakeUp(const WCHAR*, const WCHAR*) {
  static std::uintptr_t next = 0;
  // The counter is raised before use, so the first handle is 0x5001 and none of the early ones is
  // null; ClearWakeUpNotification takes null to mean that no request is outstanding.
  return reinterpret_cast<HANDLE>(0x5000 + ++next);
}
BOOL DefaultClearWakeUp(HANDLE notification) { return notification != nullptr ? TRUE : FALSE; }
WakeUpNotifier g_wakeUp{&DefaultSetWakeUp, &DefaultClearWakeUp};

// Leaves the caller's value untouched on failure, so a caller can set its default beforehand. A
// value counts only if it is a REG_DWORD of exactly four bytes; a string of the same name is
// treated like a missing value.
bool ReadProductDWORD(const WCHAR* name, DWORD& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof value;
  DWORD read = 0;
  const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
  // Closed before the result is judged, so the failure return below does not leak the key.
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof read) return false;
  value = read;
  return true;
}

// The folder of the program ("\Windows\" on the device), 8 bits, with its separator.
std::string ProgramFolder() {
  char path[512] = {};
  GetProgramPath(path, sizeof path);
  std::string folder = path;
  const std::size_t cut = folder.find_last_of("\\/");
  // The separator is kept so that a file name can be appended directly: "\Windows\a.exe" gives
  // "\Windows\". A path without a separator gives an empty folder, and the file names are then
  // relative.
  return cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
}

std::string Narrow(const CString& text) {
  TDynamicString narrow;
  WideToTString(text, narrow);
  // Constructing a std::string from a null pointer is undefined, so a null result becomes the
  // empty string.
  return narrow.CStr() != nullptr ? std::string(narrow.CStr()) : std::string();
}

void WaitCursor() { SetCursor(LoadCursor(nullptr, IDC_WAIT)); }
void ArrowCursor() { SetCursor(nullptr); }

}  // namespace

void SetWakeUpNotifier(const WakeUpNotifier& notifier) {
  // The two functions are replaced only as a pair, since a handle made by one must be understood
  // by the other. If either is null, both defaults come back, so an empty notifier serves as a
  // reset.
  g_wakeUp = notifier.set != nullptr && notifier.clear != nullptr ? notifier
                                                                   : WakeUpNotifier{&DefaultSetWakeUp, &DefaultClearWakeUp};
}

CQ2VPNClientDlg::CQ2VPNClientDlg(PolicyManager* pPolicyManager, CWnd* parent)
    : CDialog(MainDialogTemplate(), parent), m_pPolicyManager(pPolicyManager) {}

CQ2VPNClientDlg::~CQ2VPNClientDlg() {
  // EndAfterExit clears the flag when it removes the icon, so this only acts when the dialog goes
  // away by another route.
  if (m_bTrayIcon) SetTrayIcon(IDI_ICON_NOT_CONNECTED, NIM_DELETE);
  if (g_pMainDlg == this) g_pMainDlg = nullptr;
}

void CQ2VPNClientDlg::DoDataExchange(CDataExchange* exchange) {
  CDialog::DoDataExchange(exchange);
  m_pConnectionList = static_cast<CListBox*>(GetDlgItem(IDC_LIST_CONNECTIONS));
}

// The dialog is often hidden while a connection runs, so the box asks for the foreground itself.
// The return value is the button pressed, which OnExit compares with IDNO.
int CQ2VPNClientDlg::Message(const WCHAR* text, UINT type) { return MessageBox(text, kCaption, type | MB_SETFOREGROUND); }

// Answers whether the dialog is idle by comparing the button's text with "Connect". "Cancel" and
// "Disconnect" both mean that a connection exists or is being made, and the text stays that way
// during a disconnect until UI_NOT_CONNECTED is set. Changing or translating the caption in one
// place only would break OnConnectButton, OnExit and the message handlers.
bool CQ2VPNClientDlg::CaptionIsConnect() const {
  CWnd* button = GetDlgItem(IDC_BUTTON_CONNECT);
  return button != nullptr && button->GetWindowText() == kConnect;
}

// Builds the window in dependent steps: menu bar, default policy, start-up policy, list,
// selection, tray icon, endpoint check, and last the connection named for an automatic start. If
// the menu bar or the needed default policy fails, the rest is skipped, so the list stays unfilled
// and g_pMainDlg is not set.
BOOL CQ2VPNClientDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_hNotification = nullptr;
  SHSipPreference(this, SIP_DOWN);

  aygshell::RegisterMenuResource(MainMenuTemplate());
  SHMENUBARINFO bar{};
  bar.cbSize = sizeof bar;
  bar.hwndParent = this;
  bar.nToolBarId = IDR_MENU_MAIN;
  if (!SHCreateMenuBar(&bar)) return TRUE;
  m_pMenu = GetMenuBar();

  const std::string folder = ProgramFolder();
  if (!m_pPolicyManager->HasDefaultBypassRules()) {
    WaitCursor();
    StatusCode status = MSUCCESS;
    const std::string defaults = folder + "VPNClientDefault.xml";
    m_pPolicyManager->ImportPolicyStoreXML(status, defaults.c_str());
    ArrowCursor();
    if (status < 0) {
      Message(u"Failed to load the default configuration file \"VPNClientDefault.xml\" (missing or invalid).");
      return TRUE;
    }
  }
  {
    // The status is not looked at afterwards, so a missing or unreadable start-up file does not
    // hold up the dialog.
    StatusCode status = MSUCCESS;
    const std::string startup = folder + "VPNClientStartup.xml";
    m_pPolicyManager->ImportStartupXML(status, startup.c_str());
  }

  FillConnectionList();
  TDynamicString last;
  m_pPolicyManager->GetLastSelectedPolicy(last);
  const CString lastName = TStringToCString(last);
  // LB_ERR clears the selection. It is passed both when no name was stored and when the stored
  // name is no longer in the list, because FindStringExact returns it then.
  m_pConnectionList->SetCurSel(lastName.IsEmpty() ? LB_ERR : m_pConnectionList->FindStringExact(-1, lastName));
  // SetCurSel sends no LBN_SELCHANGE, so the buttons have to be brought into line by hand.
  OnSelChange();
  SetStatusText(u"Not connected.");

  g_pMainDlg = this;
  SetTrayIcon(IDI_ICON_NOT_CONNECTED, NIM_ADD);

  // The settings come first because LoadSNACLibrary branches on the mode and on the dialog-box
  // flag read here.
  ReadSNACSettings();
  LoadSNACLibrary();

  if (g_szConnectName[0] != 0) {
    const int found = m_pConnectionList->FindStringExact(-1, g_szConnectName);
    if (found == LB_ERR) {
      CString text;
      text.Format(u"Autoconnect failed. \nSecure connection %s could not be found.", g_szConnectName);
      Message(text);
    } else {
      m_pConnectionList->SetCurSel(found);
      // The buttons follow the new selection, or the click would meet a disabled Connect.
      OnSelChange();
      // Posted rather than called, so Connect runs from the message loop after this handler has
      // returned and the dialog is fully set up.
      GetDlgItem(IDC_BUTTON_CONNECT)->PostMessage(BM_CLICK);
    }
  }
  return TRUE;
}

// Rebuilds the list with the fixed "New Connection..." row at index 0. Each name goes in at index
// 1 and pushes the earlier ones down, so the names A, B, C end up as C, B, A below the fixed row.
// Other methods rely on this layout when they take an index above 0 as a real connection.
void CQ2VPNClientDlg::FillConnectionList() {
  if (m_pConnectionList == nullptr) m_pConnectionList = static_cast<CListBox*>(GetDlgItem(IDC_LIST_CONNECTIONS));
  m_pConnectionList->ResetContent();
  m_pConnectionList->InsertString(0, u"New Connection...");
  MStringList names;
  StatusCode status = MSUCCESS;
  m_pPolicyManager->GetConnectionNames(status, names);
  for (auto it = names.Begin(); !(it == names.End()); ++it) m_pConnectionList->InsertString(1, TStringToCString(*it));
}

void CQ2VPNClientDlg::OnSelChange() {
  const int selected = m_pConnectionList->GetCurSel();
  // Index 0 is the "New Connection..." row and LB_ERR is negative, so both leave Connect, Edit and
  // Delete disabled.
  const bool entry = selected > 0;
  GetDlgItem(IDC_BUTTON_CONNECT)->EnableWindow(entry ? TRUE : FALSE);
  GetDlgItem(IDC_BUTTON_EDIT)->EnableWindow(entry ? TRUE : FALSE);
  bool deletable = false;
  if (entry) {
    CString name;
    m_pConnectionList->GetText(selected, name);
    deletable = !m_pPolicyManager->IsReadOnly(TStringRef(Narrow(name).c_str()));
  }
  GetDlgItem(IDC_BUTTON_DELETE)->EnableWindow(deletable ? TRUE : FALSE);
}

void CQ2VPNClientDlg::SetStatusText(const WCHAR* text) { SetDlgItemText(IDC_STATIC_STATUS, text); }

// Each state sets only what differs from the state before it, so the order of calls matters.
// UI_CONNECTING disables the list, the edit controls and the menu items; UI_CONNECTED and
// UI_DISCONNECTING leave them so, and only UI_NOT_CONNECTED enables them again. An unknown state
// changes nothing.
void CQ2VPNClientDlg::SetConnectionUIState(int state) {
  CWnd* button = GetDlgItem(IDC_BUTTON_CONNECT);
  const auto pictures = [this](int shown) {
    for (int id : {IDC_PICTURE_NOT_CONNECTED, IDC_PICTURE_CONNECTING, IDC_PICTURE_CONNECTED})
      GetDlgItem(id)->ShowWindow(id == shown ? SW_SHOW : SW_HIDE);
  };
  const auto others = [this](bool enable) {
    for (int id : {IDC_STATIC_SECURE_CONNECTIONS, IDC_STATIC_NEW_HINT, IDC_LIST_CONNECTIONS, IDC_BUTTON_EDIT,
                   IDC_BUTTON_DELETE})
      GetDlgItem(id)->EnableWindow(enable ? TRUE : FALSE);
    if (m_pMenu != nullptr) {
      for (UINT item : {ID_TOOLS_EXPORT, ID_TOOLS_IMPORT, ID_TOOLS_UPDATE_DEFAULT})
        m_pMenu->EnableMenuItem(item, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
    }
  };
  switch (state) {
    case UI_NOT_CONNECTED:
      SetStatusText(u"Not connected.");
      button->SetWindowText(kConnect);
      button->EnableWindow(TRUE);
      pictures(IDC_PICTURE_NOT_CONNECTED);
      others(true);
      break;
    case UI_CONNECTING:
      SetStatusText(u"Connecting...");
      button->SetWindowText(u"Cancel");
      pictures(IDC_PICTURE_CONNECTING);
      others(false);
      break;
    case UI_CONNECTED:
      SetStatusText(u"Connected.");
      button->SetWindowText(u"Disconnect");
      pictures(IDC_PICTURE_CONNECTED);
      break;
    case UI_DISCONNECTING:
      SetStatusText(u"Disconnecting...");
      // Keeps the user from starting a second disconnect by button while the first is still
      // running; UI_NOT_CONNECTED enables it again.
      button->EnableWindow(FALSE);
      pictures(IDC_PICTURE_CONNECTING);
      break;
    default:
      break;
  }
}

// Adds, changes or removes the one tray icon, depending on the message. The window and the id 1
// together identify the icon, so they must be the same in all three calls.
void CQ2VPNClientDlg::SetTrayIcon(UINT icon, DWORD message) {
  NOTIFYICONDATA data{};
  data.cbSize = sizeof data;
  data.hWnd = this;
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON;
  data.uCallbackMessage = MYMSG_TRAYICON;
  data.hIcon = mfc::IconFromResource(icon);
  // Only a successful add sets the flag, so no removal is attempted for an icon that never
  // appeared.
  if (Shell_NotifyIconW(message, &data) != FALSE && message == NIM_ADD) m_bTrayIcon = true;
}

void CQ2VPNClientDlg::SetWakeUpNotification() {
  WCHAR path[1024] = {};
  GetModuleFileNameW(nullptr, path, 1024);
  m_hNotification = g_wakeUp.set(path, u"-PowerUp");
}

void CQ2VPNClientDlg::ClearWakeUpNotification() {
  if (m_hNotification == nullptr) return;
  g_wakeUp.clear(m_hNotification);
  m_hNotification = nullptr;
}

void CQ2VPNClientDlg::SetHideTimer() { SetTimer(kTimerHide, 250); }
void CQ2VPNClientDlg::KillHideTimer() { KillTimer(kTimerHide); }
void CQ2VPNClientDlg::HideWindow() { ShowWindow(SW_HIDE); }

void CQ2VPNClientDlg::BringToFront() {
  // The dialogs this one owns run modally above it, so the dialog's own window stands for the
  // topmost of them.
  ShowWindow(SW_SHOW);
  SetForegroundWindow();
}

// Starts the connection selected in the list. The conditions are tested before the window changes,
// so those early returns have nothing to undo; after UI_CONNECTING each failure must restore the
// cursor and the UI state itself. The method returns while the set-up is still running, and
// OnProgressTick follows it from there.
void CQ2VPNClientDlg::Connect() {
  if (m_pPolicyManager->DefaultsNeedUpdate()) {
    DebugLogPrintf(0x20, 0, "Policy store defaults need to be updated");
    Message(u"You must select \"Update Default Configuration\" from Tools menu before proceeding");
    return;
  }
  if (m_bSNACActive) {
    if (LoadSNACLibrary()) {
      // Restarts the count used by OnMonitorTick, so the first repeat of the check falls on the
      // first monitor tick of the new connection.
      m_nSNACTicks = 0;
      DebugLogPrintf(0x50, 0, "Calling SNAC_CheckStatus");
      const unsigned result = CheckSNACStatus();
      DebugLogPrintf(0x50, 0, "Calling SNAC_CheckStatus returned %d", static_cast<int>(result));
      if (result == 0) {
        DebugLogPrintf(0x50, 0, "Handling SNAC_CheckStatus failure");
        if (m_bSNACDialogBoxes) {
          DebugLogPrintf(0x50, 0, "Displaying failure dialog box");
          Message(u"ZIZO-Zudoda integrity check failed. Not connecting.");
        }
        return;
      }
    } else if (m_eSNACConfig == SNAC_CONFIG_REQUIRED) {
      return;
    }
  }
  const int selected = m_pConnectionList->GetCurSel();
  if (selected <= 0) {
    Message(u"You must select a valid entry and then press Connect");
    return;
  }
  CString wide;
  m_pConnectionList->GetText(selected, wide);
  const std::string name = Narrow(wide);
  TDynamicString problem;
  if (!m_pPolicyManager->CheckConnectionComplete(TStringRef(name.c_str()), problem)) {
    CString text(u"Problem with selected entry:\n");
    text += TStringToCString(problem);
    text += u"\n\nPlease edit the entry to fix this problem.";
    Message(text);
    return;
  }
  SetConnectionUIState(UI_CONNECTING);
  WaitCursor();
  StatusCode status = MSUCCESS;
  m_pPolicyManager->ActivateConnection(status, TStringRef(name.c_str()));
  if (status < 0) {
    ArrowCursor();
    SetConnectionUIState(UI_NOT_CONNECTED);
    Message(u"An error occurred while activating the tunnel policy.");
    return;
  }
  StatusCode rescan = MSUCCESS;
  m_pPolicyManager->RescanPolicy(rescan);
  status = MSUCCESS;
  // The set-up reaches the service through the log-on's system proxy; a store reached some other
  // way has none, and the set-up then runs without one.
  const bool vnic = m_pPolicyManager->IsVirtualAdapterEnabled(TStringRef(name.c_str()));
  // The previous disconnect left prompts refused; without this the new set-up could not open its
  // log-on prompt.
  RefuseLaunchedDialogs(false);
  const TRefPointer<C_RPCSystem>& proxy = *m_pPolicyManager->GetSystemInterface();
  if (proxy)
    StartTunnel(status, vnic, proxy);
  else
    StartTunnel(status, vnic, TRefPointer<C_TunnelSystem>());
  if (status < 0) {
    ArrowCursor();
    SetConnectionUIState(UI_NOT_CONNECTED);
    Message(u"Could not Enable VPN");
    GetDlgItem(IDC_BUTTON_CONNECT)->SetWindowText(kConnect);
    return;
  }
  // Resets the state remembered from the last attempt, so OnProgressTick notices the new set-up
  // reaching TUNNEL_XAUTH and extends its time.
  m_eLastState = TUNNEL_CONNECTING;
  // Progress is polled once a second, and the whole set-up has 60 seconds before
  // kTimerSetupTimeout ends it.
  SetTimer(kTimerProgress, 1000);
  SetTimer(kTimerSetupTimeout, 60000);
}

void CQ2VPNClientDlg::Disconnect() { DisconnectThen(nullptr); }

// Begins a disconnect and queues the step to run after it; an empty function queues nothing. The
// disconnect may finish inside this call or later from a timer, so a caller must put follow-up
// work in the step and not after the call. A second call during a pending disconnect adds its step
// to the same queue.
void CQ2VPNClientDlg::DisconnectThen(std::function<void()> then) {
  // The polling timers stop first because a prompt's message loop would still deliver their ticks,
  // and a tick that sees a failed tunnel would begin another failure path in the middle of this
  // one.
  KillTimer(kTimerProgress);
  KillTimer(kTimerSetupTimeout);
  KillTimer(kTimerMonitor);
  ClearWakeUpNotification();
  // From here a prompt the set-up asked for and that has not opened yet ends as cancelled.
  RefuseLaunchedDialogs(true);
  SetConnectionUIState(UI_DISCONNECTING);
  WaitCursor();
  Sleep(100);
  if (then) m_afterDisconnect.push_back(std::move(then));
  if (LaunchedDialogsOpen()) {
    // The set-up thread waits on a prompt whose modal loop runs below this handler on the UI
    // thread: stopping the tunnel here would wait for a thread that waits for this one. So the
    // set-up is told to stop, the prompt is cancelled, and the rest runs once its loop has gone.
    if (g_pTunnelSetup != nullptr) g_pTunnelSetup->Stop();
    CancelLaunchedDialogs();
    m_bDisconnectPending = true;
    // An interval of 0 makes the timer fire as soon as messages are handled, and it repeats until
    // OnTimer finds the prompts gone.
    SetTimer(kTimerFinishDisconnect, 0);
    return;
  }
  FinishDisconnect();
}

// Stops the tunnel and puts the policy and the window back to idle. The order is fixed: the set-up
// thread must have ended before StopTunnel, and the tunnel must be stopped before its policy is
// deactivated. Failures of these steps are not reported, so the window reaches UI_NOT_CONNECTED in
// any case.
void CQ2VPNClientDlg::FinishDisconnect() {
  m_bDisconnectPending = false;
  KillTimer(kTimerFinishDisconnect);
  StatusCode status = MSUCCESS;
  // Needed here as well, because DisconnectThen only tells the set-up to stop when a prompt is
  // open.
  if (g_pTunnelSetup != nullptr) g_pTunnelSetup->Stop();
  CancelLaunchedDialogs();
  // The set-up thread may be waiting for this thread (a prompt or the window it asked for): its
  // calls run, as refused, until it has ended.
  RefuseLaunchedDialogs(true);
  mfc::ServeWorkerCallsUntil([] { return !IsTunnelSetupRunning(); });
  StopTunnel(status);
  status = MSUCCESS;
  m_pPolicyManager->DeactivateConnection(status);
  status = MSUCCESS;
  m_pPolicyManager->RescanPolicy(status);
  ArrowCursor();
  SetConnectionUIState(UI_NOT_CONNECTED);
  SetTrayIcon(IDI_ICON_NOT_CONNECTED, NIM_MODIFY);
  std::vector<std::function<void()>> then;
  // The queue is emptied before its steps run, since a step may itself disconnect: OnExit, queued
  // by MYMSG_EXIT, calls DisconnectThen again. Without the swap that inner call would run the same
  // steps again and change the vector during the loop.
  then.swap(m_afterDisconnect);
  for (auto& step : then) step();
}

void CQ2VPNClientDlg::FailurePath(const WCHAR* text) {
  // A copy is taken because the step may run long after this call, when the caller's text, often a
  // temporary from FinalStatusText, is gone.
  const CString shown(text);
  // The message waits until the disconnect is complete, so its modal loop does not hold up the
  // stopping of the tunnel. The window is shown first because it may have been hidden after
  // connecting.
  DisconnectThen([this, shown] {
    ShowWindow(SW_SHOW);
    SetForegroundWindow();
    Message(shown);
  });
}

void CQ2VPNClientDlg::OnTimer(UINT_PTR id) {
  const Q2TunnelState state = GetTunnelState();
  switch (id) {
    case kTimerProgress:
      OnProgressTick(state);
      return;
    case kTimerSetupTimeout:
      // The tunnel can come up just before the deadline, ahead of the progress tick that would
      // stop this timer; that is not a timeout.
      if (state == TUNNEL_CONNECTED) return;
      FailurePath(u"Timed out while establishing a tunnel.");
      return;
    case kTimerMonitor:
      OnMonitorTick(state);
      return;
    case kTimerDisconnect:
      // Timers repeat, so this one is stopped at its first tick to give a single click. With the
      // caption "Disconnect" the click leads to Disconnect.
      KillTimer(kTimerDisconnect);
      GetDlgItem(IDC_BUTTON_CONNECT)->PostMessage(BM_CLICK);
      return;
    case kTimerHide:
      KillHideTimer();
      ShowWindow(SW_HIDE);
      return;
    case kTimerFinishDisconnect:
      // Waits while the cancelled prompt's loop is still running below.
      if (m_bDisconnectPending && !LaunchedDialogsOpen()) FinishDisconnect();
      if (!m_bDisconnectPending) KillTimer(kTimerFinishDisconnect);
      return;
    default:
      CDialog::OnTimer(id);
      return;
  }
}

void CQ2VPNClientDlg::OnProgressTick(Q2TunnelState state) {
  // Indexed by the tunnel state's number, so state 2 shows "Connecting..." and state 12 "Starting
  // IKE Phase 2...". The order must follow the enumeration; a state added there needs its text at
  // the same place here.
  static const WCHAR* const kTexts[] = {
      nullptr,
      nullptr,
      u"Connecting...",
      u"Starting IKE Phase 1...",
      u"Waiting for X-Auth request...",
      u"Waiting for IP Address info...",
      u"Performing X-Auth...",
      u"Claiming virtual adapter...",
      u"Binding virtual adapter...",
      u"Setting virtual adapter info...",
      u"Starting virtual adapter...",
      u"Fixing up routing info...",
      u"Starting IKE Phase 2...",
  };
  if (state == TUNNEL_CONNECTED) {
    KillTimer(kTimerSetupTimeout);
    KillTimer(kTimerProgress);
    ArrowCursor();
    SetConnectionUIState(UI_CONNECTED);
    // The monitor timer takes over from the progress timer, so only one of the two watches the
    // tunnel at a time.
    SetTimer(kTimerMonitor, 1000);
    SetWakeUpNotification();
    SetTrayIcon(IDI_ICON_CONNECTED, NIM_MODIFY);
    // The hide timer leaves "Connected." visible for about a quarter of a second before the window
    // goes to the tray.
    SetHideTimer();
    return;
  }
  if (state == TUNNEL_FAILED) {
    SetStatusText(u"Failed.");
    Sleep(200);
    // The status text is fetched before the disconnect begins, while the result of the failed
    // set-up has not yet been touched by StopTunnel.
    FailurePath(FinalStatusText(u"A critical error has occurred while establishing a VPN Connection."));
    return;
  }
  // The bound keeps a state number past the table's 13 entries from reading beyond it; the old
  // text then stays.
  if (state < sizeof kTexts / sizeof kTexts[0]) SetStatusText(kTexts[state]);
  // The user gets a whole minute for the XAUTH prompt, counted from when the set-up reached it.
  if (state == TUNNEL_XAUTH && m_eLastState != TUNNEL_XAUTH) SetTimer(kTimerSetupTimeout, 60000);
  m_eLastState = state;
}

// Gives the tunnel's own result as "(Status: number) text" if there is one, and the caller's
// general sentence if not.
CString CQ2VPNClientDlg::FinalStatusText(const WCHAR* otherwise) {
  StatusCode status = MSUCCESS;
  if (!GetTunnelResult(status)) return CString(otherwise);
  CString text;
  text.Format(u"(Status: %d) %s", static_cast<int>(status), GetStatusText(status));
  return text;
}

void CQ2VPNClientDlg::OnMonitorTick(Q2TunnelState state) {
  if (m_bSNACActive) {
    // The count is tested before it is raised, so with one tick a second the check runs on ticks
    // 0, 15, 30 and so on, which is every 15 seconds.
    const bool check = m_nSNACTicks % 15 == 0;
    ++m_nSNACTicks;
    if (check && CheckSNACStatus() == 0) {
      SetTimer(kTimerDisconnect, 0);
      Sleep(200);
    }
  }
  // This timer starts only after the tunnel was up, so a state back at TUNNEL_CONNECTING means the
  // connection was lost, just as TUNNEL_FAILED does.
  if (state == TUNNEL_CONNECTING || state == TUNNEL_FAILED)
    FailurePath(FinalStatusText(u"Tunnel terminated because physical connection was dropped."));
}

void CQ2VPNClientDlg::OnConnectButton() {
  if (CaptionIsConnect())
    Connect();
  else
    Disconnect();
}

void CQ2VPNClientDlg::OnExit() {
  if (!CaptionIsConnect() &&
      Message(u"Exiting the application will disconnect the secure connection.  Do you want to continue?", MB_YESNO) ==
          IDNO)
    return;
  WaitCursor();
  // Used even when nothing is connected, so the dialog ends only after any set-up thread has
  // finished.
  DisconnectThen([this] { EndAfterExit(); });
}

// Runs as the last step of the exit. The selection is saved while the list box still exists; with
// no connection selected an empty name is stored, which OnInitDialog treats as no selection.
void CQ2VPNClientDlg::EndAfterExit() {
  CString name;
  const int selected = m_pConnectionList != nullptr ? m_pConnectionList->GetCurSel() : LB_ERR;
  if (selected > 0) m_pConnectionList->GetText(selected, name);
  StatusCode status = MSUCCESS;
  m_pPolicyManager->SetLastSelectedPolicy(status, TStringRef(Narrow(name).c_str()));
  if (m_bTrayIcon) {
    SetTrayIcon(IDI_ICON_NOT_CONNECTED, NIM_DELETE);
    m_bTrayIcon = false;
  }
  ArrowCursor();
  if (g_pMainDlg == this) g_pMainDlg = nullptr;
  EndDialog(IDOK);
}

void CQ2VPNClientDlg::OnStatistics() {
  CStatisticsDlg dialog(this);
  dialog.DoModal();
}

void CQ2VPNClientDlg::OnAbout() {
  CAboutDlg dialog(this);
  dialog.DoModal();
}

// Menu commands are matched by id alone, while the list and the buttons also depend on the
// notification code. Anything not matched goes to the base class, which handles the standard
// buttons.
BOOL CQ2VPNClientDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  const WORD code = HIWORD(wParam);
  switch (id) {
    case ID_TOOLS_STATISTICS:
      OnStatistics();
      return TRUE;
    case ID_TOOLS_EXPORT:
      OnExport();
      return TRUE;
    case ID_TOOLS_IMPORT:
      OnImport();
      return TRUE;
    case ID_TOOLS_UPDATE_DEFAULT:
      OnMenuitemUpdateDefaultConfig();
      return TRUE;
    case ID_TOOLS_EXIT:
      OnExit();
      return TRUE;
    case ID_ABOUT:
      OnAbout();
      return TRUE;
    default:
      break;
  }
  if (id == static_cast<UINT>(IDC_LIST_CONNECTIONS)) {
    if (code == LBN_SELCHANGE) OnSelChange();
    if (code == LBN_DBLCLK) OnDblClkList();
    return TRUE;
  }
  if (code == BN_CLICKED) {
    switch (static_cast<int>(id)) {
      case IDC_BUTTON_CONNECT:
        OnConnectButton();
        return TRUE;
      case IDC_BUTTON_EDIT:
        OnEdit();
        return TRUE;
      case IDC_BUTTON_DELETE:
        OnDelete();
        return TRUE;
      case IDC_BUTTON_EXPORT_FULL:
        OnExportFull();
        return TRUE;
      case IDC_BUTTON_IMPORT_FULL:
        OnImportFull();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Carries out a connect command handed over by a second start of the program. It is ignored while
// a connection exists or is being made, and an empty or unknown connection name ends it without a
// change to the selection.
void CQ2VPNClientDlg::OnCopyData(const COPYDATASTRUCT* data) {
  if (data == nullptr) return;
  UnpackConnectCommand(data->lpData, data->cbData, g_szXAuthUserName, g_szXAuthPassword, g_szConnectName);
  if (!CaptionIsConnect()) {
    DebugLogPrintf(0x20, 0, "connection was already established when command to connect was received, no action taken");
    return;
  }
  if (g_szConnectName[0] == 0) {
    DebugLogPrintf(0x20, 0, "ComnnectPolicyCommandLine didn't come through right");
    return;
  }
  const int found = m_pConnectionList->FindStringExact(-1, g_szConnectName);
  if (found == LB_ERR) {
    CString text;
    text.Format(u"Connect failed. \nSecure connection %s could not be found.", g_szConnectName);
    Message(text);
    return;
  }
  m_pConnectionList->SetCurSel(found);
  OnSelChange();
  // Posting lets WM_COPYDATA return first; the sending process waits for that return and would
  // otherwise be held during the whole of Connect.
  GetDlgItem(IDC_BUTTON_CONNECT)->PostMessage(BM_CLICK);
}

LRESULT CQ2VPNClientDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case MYMSG_TRAYICON:
      DebugLogPrintf(0x40, 0, "WindowProc(): this: %X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
      BringToFront();
      return 1;
    case MYMSG_POWERONNOTIFY:
      // After the device is switched on, the window is shown only if there is a connection whose
      // state could matter to the user.
      if (!CaptionIsConnect()) BringToFront();
      return 1;
    case MYMSG_EXIT:
      // By the time the step runs the caption is "Connect" again, so OnExit does not ask for
      // confirmation.
      DisconnectThen([this] { OnExit(); });
      return 1;
    case MYMSG_DISCONNECT:
      if (CaptionIsConnect())
        DebugLogPrintf(0x20, 0, "no connection was established when command to disconnect was received, no action taken");
      else
        Disconnect();
      return 1;
    case WM_COPYDATA:
      OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      return TRUE;
    default:
      return CDialog::WindowProc(message, wParam, lParam);
  }
}

// OK, Cancel and the close box only hide the window, so the tunnel and its timers keep running
// behind the tray icon. The dialog ends through EndAfterExit.
void CQ2VPNClientDlg::OnOK() { ShowWindow(SW_HIDE); }
void CQ2VPNClientDlg::OnCancel() { ShowWindow(SW_HIDE); }
void CQ2VPNClientDlg::OnClose() { ShowWindow(SW_HIDE); }

void CQ2VPNClientDlg::OnPaint() {
  CPaintDC dc(this);
  CString title(u"Secure Connections");
  DWORD generate = 1;
  // Without a usable registry value the title is plain "Secure Connections"; a stored 0 adds the
  // user name, as in "Secure Connections - name". The value is read at each paint, so a change
  // shows at the next repaint.
  if (!ReadProductDWORD(u"GenerateLogin", generate)) generate = 1;
  if (generate == 0) {
    title += u" - ";
    title += TStringToCString(m_pPolicyManager->GetUserName());
  }
  PaintDialogHeader(&dc, title);
}

BOOL CQ2VPNClientDlg::OnHelpInfo() {
  PROCESS_INFORMATION information{};
  CreateProcessW(u"PegHelp.exe", u"file:VPNClient.htm#secConScreen", nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                 nullptr, &information);
  return CDialog::OnHelpInfo();
}

// ---- the endpoint policy check

void CQ2VPNClientDlg::ReadSNACSettings() {
  DWORD config = 0;
  if (!ReadProductDWORD(u"SNACConfig", config)) {
    DebugLogPrintf(0x30, 0,
                   "Unable to retrieve SNAC_CONFIG value from registry, defaulting to SNAC_CONFIG_ENABLE");
    m_eSNACConfig = SNAC_CONFIG_ENABLE;
  } else if (config > SNAC_CONFIG_REQUIRED) {
    DebugLogPrintf(0x20, 0, "Invalid SNAC_CONFIG value in registry: %d", static_cast<int>(config));
    m_eSNACConfig = SNAC_CONFIG_OFF;
  } else {
    m_eSNACConfig = static_cast<int>(config);
  }
  DWORD boxes = 0;
  m_bSNACDialogBoxes = ReadProductDWORD(u"SNACDialogBoxes", boxes) && boxes != 0;
}

namespace {

// Looks up one of the SNAC library's functions (an ASCII name) into its slot, unless the slot
// holds it already.
template <class Function>
bool LoadSNACFunction(HMODULE library, Function& slot, const char* name, const char* slotName) {
  if (slot != nullptr) return true;
  // Widened character by character, which is right only for ASCII names; the device's look-up
  // takes a wide name.
  const std::u16string wideName(name, name + std::strlen(name));
  slot = reinterpret_cast<Function>(GetProcAddressW(library, wideName.c_str()));
  if (slot == nullptr) {
    DebugLogPrintf(0x20, 0, "failed to load function address for %s: error %lu", name,
                   static_cast<unsigned long>(GetLastError()));
    return false;
  }
  DebugLogPrintf(0x40, 0, "loaded %s %lx(%lx)", slotName,
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(slot)),
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&slot)));
  return true;
}

}  // namespace

// Makes the library and both its functions ready, and tells whether the check can be used. What
// was loaded is kept, so a later call tries only the missing pieces. On failure the mode decides:
// "required" leaves m_bSNACActive alone, so Connect keeps insisting on the check, while "enable"
// clears it and connections proceed without one.
bool CQ2VPNClientDlg::LoadSNACLibrary() {
  if (m_eSNACConfig == SNAC_CONFIG_OFF) {
    m_bSNACActive = false;
    return false;
  }
  bool loaded = true;
  if (m_hLib == nullptr) {
    // Only the device's own copy: never a library found by searching for the name.
    m_hLib = LoadLibraryW(kSNACLibraryPath);
    if (m_hLib == nullptr) {
      DebugLogPrintf(0x30, 0, "failed to load SHIADLL.DLL: error %lu", static_cast<unsigned long>(GetLastError()));
      loaded = false;
    } else {
      DebugLogPrintf(0x40, 0, "loaded m_hLib %lx(%lx)", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(m_hLib)),
                     static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&m_hLib)));
    }
  }
  if (loaded) loaded = LoadSNACFunction(m_hLib, m_pfnCheckStatus, "SNAC_CheckStatus", "m_pfnCheckStatus");
  if (loaded) loaded = LoadSNACFunction(m_hLib, m_pfnGetStatusInfoW, "SNAC_GetStatusInfoW", "m_pfnGetStatusInfoW");
  if (loaded) return true;
  if (m_eSNACConfig == SNAC_CONFIG_REQUIRED) {
    if (m_bSNACDialogBoxes)
      Message(u"Unable to load SNAC Vozadi library. The VPN Client will not connect until this issue is resolved.");
    return false;
  }
  if (m_eSNACConfig != SNAC_CONFIG_ENABLE)
    DebugLogPrintf(0x30, 0, "m_eSNACConfig has unexpected value: %d", m_eSNACConfig);
  m_bSNACActive = false;
  return false;
}

// Returns 1 or 2 when the policy check passed, 2 meaning that only the local policy could be
// consulted. Everything else gives 0, including an unknown code and a library that cannot be
// loaded, so callers need to test only for 0.
unsigned CQ2VPNClientDlg::CheckSNACStatus() {
  bool usable = m_pfnCheckStatus != nullptr;
  // Without the second entry point the library counts as missing, also when the first was found.
  if (usable && m_pfnGetStatusInfoW == nullptr) usable = false;
  // Tries the loading again, so a library that becomes available after start-up is still picked
  // up.
  if (!usable) usable = LoadSNACLibrary();
  if (usable) {
    const unsigned result = m_pfnCheckStatus();
    if (result == 1) {
      DebugLogPrintf(0x40, 0, "SNAC Vozadi policy check succeeded");
      return 1;
    }
    if (result == 2) {
      DebugLogPrintf(0x40, 0, "SNAC Vozadi policy check could not contact server, but local policy is valid");
      return 2;
    }
    if (result != 0) DebugLogPrintf(0x20, 0, "SNAC Vozadi policy check returned unknown status code (%ul)", result);
  }
  DebugLogPrintf(0x20, 0, "SNAC Vozadi policy check failed.");
  DebugLogPrintf(0x50, 0, "Leaving SNAC_CheckStatus...");
  return 0;
}
