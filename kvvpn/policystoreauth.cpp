/*
 * Logs a user on to the policy store and keeps the IKE service running for as long as the main
 * dialog is open. The log-on dialog checks its fields and passes narrow copies to
 * ConnectToPolicyStore, which starts the service on its own thread, retries the log-on until the
 * store answers, runs the main dialog modally and then stops the service. The GUI thread and the
 * service thread share g_started: the first sets it before the launch, the second clears it at its
 * end. Calls to the service and the store go through replaceable function objects.
 */
#include "kvvpn/policystoreauth.h"

#include <cstring>
#include <memory>
#include <string>

#include "aygshell/aygshell.h"
#include "kvike/kvike.h"
#include "kvvpn/dialoghelpers.h"
#include "mfc/backend.h"
#include "kvvpn/dialogsecrets.h"
#include "kvvpn/q2vpnclientapp.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/policymanager.h"

// True from just before the service thread is created until StartIKEService is about to return. It
// is atomic because one thread sets and polls it while the other clears it.
std::atomic<bool> g_started{false};

namespace {

// Each default only forwards to the real service, policy manager or system call.
ServiceSeams MakeDefaultServiceSeams() {
  ServiceSeams seams;
  seams.run = [](const char* serviceName, const char* userName, const char* password, const char* newPassword) {
    return Q2ServiceRun(serviceName, userName, password, newPassword);
  };
  seams.stop = [] { Q2ServiceStop(); };
  seams.logon = [](PolicyManager& manager, StatusCode& status, const TConstString& user, const TConstString& password) {
    return manager.Logon(status, user, password);
  };
  seams.validate = [](PolicyManager& manager, StatusCode& status) { return manager.ValidateConfiguration(status); };
  seams.defaultsNeedUpdate = [](PolicyManager& manager) { return manager.DefaultsNeedUpdate(); };
  seams.sleep = [](DWORD milliseconds) { Sleep(milliseconds); };
  return seams;
}

int Box(CWnd* owner, const WCHAR* text) { return MessageBoxW(owner, text, kAppTitle, MB_SETFOREGROUND); }

// An 8-bit copy that is wiped when it goes.
class SecretText {
 public:
  // The constructor takes its own copy, so the pointer from c_str() stays valid for the lifetime
  // of this object, whatever happens to the source text.
  explicit SecretText(const TConstString& text) : m_text(text.GetBuffer(), text.Length()) {}
  ~SecretText() {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
    // just before the string is freed.
    volatile char* at = m_text.data();
    for (std::size_t i = 0; i < m_text.size(); ++i) at[i] = 0;
  }
  // Copying is off so that the secret is not spread to a second object.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  const char* c_str() const { return m_text.c_str(); }
  bool empty() const { return m_text.empty(); }

 private:
  std::string m_text;
};

// Converts through a temporary multibyte string and overwrites that string before it is freed, so
// the password's narrow form remains only in the target.
void Narrow(const CString& text, TString& to) {
  std::string narrow = text.ToMultiByte();
  to.Assign(narrow.data(), static_cast<std::uint32_t>(narrow.size()));
  volatile char* at = narrow.data();
  for (std::size_t i = 0; i < narrow.size(); ++i) at[i] = 0;
}

}  // namespace

// One object for the whole program, created at the first call. The service thread and the GUI
// thread both read it without a lock, so replace its functions only while no service thread runs.
ServiceSeams& GetServiceSeams() {
  static ServiceSeams seams = MakeDefaultServiceSeams();
  return seams;
}

void ResetServiceSeams() { GetServiceSeams() = MakeDefaultServiceSeams(); }

// ---- the service thread

DWORD StartIKEService(void* parameter) {
  // The -1 set below is the result when no argument is passed. The run call returns only when the
  // service has ended, so this thread lives as long as the service does.
  DebugLogPrintf(0x40, 0, "StartIKEService: Entering");
  std::int32_t status = -1;
  if (const auto* argument = static_cast<const IKEServiceThreadArgument*>(parameter)) {
    DebugLogPrintf(0x40, 0, "StartIKEService: Starting IKE service for user name: %s", argument->userName);
    status = GetServiceSeams().run("Q2ServiceCE", argument->userName, argument->password, argument->newPassword);
    DebugLogPrintf(0x40, 0, "StartIKEService: IKE service has stopped");
  }
  // Cleared while the thread is still running its last lines, so a false flag does not yet mean
  // that the thread is gone; that needs a wait on its handle.
  g_started.store(false);
  DebugLogPrintf(0x40, 0, "StartIKEService: Leaving, retVal: %X", static_cast<unsigned>(status));
  // The exit code carries the signed status: -24 leaves as 0xFFFFFFE8, and ConnectToPolicyStore
  // casts it back to a StatusCode.
  return static_cast<DWORD>(status);
}

// Asks the service to stop and then polls the flag every kLogonInterval until StartIKEService
// clears it; there is no time limit. With the flag already false it returns at once, so a call
// after the service has ended is harmless.
void ShutdownIKEService() {
  DebugLogPrintf(0x40, 0, "ShutdownIKEService: Entering");
  if (g_started.load()) {
    DebugLogPrintf(0x40, 0, "ShutdownIKEService: Trying to stop the IKE service");
    GetServiceSeams().stop();
    while (g_started.load()) GetServiceSeams().sleep(kLogonInterval);
    DebugLogPrintf(0x40, 0, "ShutdownIKEService: Exiting out of while(g_started) loop");
  }
  DebugLogPrintf(0x40, 0, "ShutdownIKEService: Leaving");
}

// Blocks the calling GUI thread from the start of the service until it has stopped again. True
// means that the log-on succeeded and the dialog, if there was one, has run and closed; it does
// not mean that the stored configuration was valid.
bool ConnectToPolicyStore(CDialog* parent, PolicyManager* policyManager, const TConstString& userName,
                          const TConstString& password, const TConstString& newPassword, CDialog* dialogToRun,
                          StatusCode* serviceStatus) {
  // 0 stays when the thread cannot be created. An early end of the service stores its exit status
  // instead, and a timeout stores 1.
  if (serviceStatus != nullptr) *serviceStatus = 0;
  SetCursor(g_hWaitCursor);
  if (dialogToRun == nullptr) dialogToRun = parent;
  // The service thread reads these copies through bare pointers, so they must outlive it: each
  // return after a successful launch first goes through finishThread. An empty new password is
  // passed as a null pointer.
  const SecretText user(userName);
  const SecretText secret(password);
  const SecretText newSecret(newPassword);
  const IKEServiceThreadArgument argument{user.c_str(), secret.c_str(), newSecret.empty() ? nullptr : newSecret.c_str()};

  // Set before the launch, because a service that fails at once could otherwise clear the flag
  // first; setting it afterwards would leave it true with no thread to clear it, and
  // ShutdownIKEService would wait forever.
  g_started.store(true);
  DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: Launching IKE Service thread");
  HANDLE thread = CreateThread(nullptr, 0, StartIKEService, const_cast<IKEServiceThreadArgument*>(&argument), 0, nullptr);
  if (thread == nullptr) {
    // No thread exists that could clear the flag, so it is taken back here.
    g_started.store(false);
    SetCursor(nullptr);
    Box(parent, u"Failed to create thread for IKE Service");
    DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: IKE Service thread creating failed!!!");
    return false;
  }
  const auto finishThread = [&] {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  };

  // The service was given the old and the new password together, so when there is a new one the
  // log-on uses that.
  const TConstString& logonPassword = newPassword.Length() != 0 ? newPassword : password;
  bool loggedOn = false;
  // The service needs time to come up, so the log-on is tried up to kLogonAttempts times with a
  // pause of kLogonInterval after each failure.
  for (int attempt = 0; attempt < kLogonAttempts && !loggedOn; ++attempt) {
    DWORD exitCode = 0;
    // Checked before each try, so that a service that has already ended is reported with its own
    // status at once rather than as a timeout later.
    if (GetExitCodeThread(thread, &exitCode) == FALSE || exitCode != STILL_ACTIVE) {
      SetCursor(nullptr);
      const auto status = static_cast<StatusCode>(exitCode);
      if (serviceStatus != nullptr) *serviceStatus = status;
      CString message;
      message.Format(u"(Error: %d) %s", static_cast<int>(status), GetStatusText(status));
      Box(parent, message);
      DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: IKE service failed to startup");
      finishThread();
      return false;
    }
    StatusCode status = MSUCCESS;
    // A negative result only leads to another try; its status is not shown.
    if (GetServiceSeams().logon(*policyManager, status, userName, logonPassword) >= 0) {
      loggedOn = true;
      DebugLogPrintf(0x20, 0, "ConnectToPolicyStore: Logged on successfully to the Policy Store");
      StatusCode valid = MSUCCESS;
      // An invalid configuration is reported, but the log-on still counts and the dialog still
      // opens.
      if (GetServiceSeams().validate(*policyManager, valid) < 0) {
        CString message;
        message.Format(u"(Status: %d) %s", static_cast<int>(valid), GetStatusText(valid));
        Box(parent, message);
        DebugLogPrintf(0x20, 0, "ConnectToPolicyStore: Policy Store invalid, error: %d", static_cast<int>(valid));
      } else {
        DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: Policy Store Valid");
      }
      break;
    }
    GetServiceSeams().sleep(kLogonInterval);
  }
  if (!loggedOn) {
    if (serviceStatus != nullptr) *serviceStatus = 1;
    // The stop must come before finishThread, which waits without limit for a thread that may end
    // only after being asked to. It also comes before the message box, so the service is not left
    // running while the box is open.
    ShutdownIKEService();
    SetCursor(nullptr);
    Box(parent, u"Timed out waiting for IKE Service to startup.");
    DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: Timed out waiting for IKE Service to startup");
    finishThread();
    return false;
  }

  SetCursor(nullptr);
  DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: Launching secure connections dialog box");
  // This is only a reminder; the dialog below opens either way.
  if (GetServiceSeams().defaultsNeedUpdate(*policyManager)) {
    DebugLogPrintf(0x20, 0, "Policy store defaults need to be updated");
    Box(parent, u"You must select \"Update Default Configuration\" from Tools menu before proceeding");
  }
  if (dialogToRun != nullptr) {
    if (dialogToRun == parent) {
      dialogToRun->DoModal();
    } else {
      // The log-on dialog is hidden while the other dialog runs and shown again afterwards, so the
      // user sees one of them at a time.
      if (parent != nullptr) parent->ShowWindow(SW_HIDE);
      dialogToRun->DoModal();
      if (parent != nullptr) parent->ShowWindow(SW_SHOW);
    }
  }
  SetCursor(g_hWaitCursor);
  DebugLogPrintf(0x40, 0, "ConnectToPolicyStore: Shutting down IKE service");
  // Same order as on a timeout: stop the service, wait for its thread, and only then let the
  // copied passwords go out of scope.
  ShutdownIKEService();
  finishThread();
  SetCursor(nullptr);
  return true;
}

// ---- the log-on dialog

const mfc::DialogTemplate& PolicyStoreAuthenticationTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The "Change password" box starts on the row of the hidden new-password controls (top 74).
  // OnChangePassword moves it and the two buttons down before that row is in use.
  static const mfc::DialogTemplate dialog{
      IDD_POLICY_STORE_AUTHENTICATION,
      kAppTitle,
      160,
      246,
      8,
      u"Tahoma",
      {
          {IDC_AUTH_STATIC_PROMPT, ControlKind::Label, u"Please login to the Secure Policy Store:", 7, 24, 147, 12, 0},
          {IDC_AUTH_STATIC_USERNAME, ControlKind::Label, u"UserName", 7, 42, 50, 10, 0},
          {IDC_AUTH_EDIT_USERNAME, ControlKind::Edit, nullptr, 60, 40, 93, 12, st::kAutoScroll},
          {IDC_AUTH_STATIC_PASSWORD, ControlKind::Label, u"Password", 7, 58, 50, 10, 0},
          {IDC_AUTH_EDIT_PASSWORD, ControlKind::Edit, nullptr, 60, 56, 60, 12, st::kPassword | st::kAutoScroll},
          {IDC_AUTH_CHECK_MASK_PASSWORD, ControlKind::CheckBox, u"Mask", 124, 57, 32, 10, 0},
          {IDC_AUTH_STATIC_NEW_PASSWORD, ControlKind::Label, u"New password", 7, 74, 50, 10, st::kHidden},
          {IDC_AUTH_EDIT_NEW_PASSWORD, ControlKind::Edit, nullptr, 60, 72, 60, 12,
           st::kPassword | st::kAutoScroll | st::kHidden},
          {IDC_AUTH_CHECK_MASK_NEW_PASSWORD, ControlKind::CheckBox, u"Mask", 124, 73, 32, 10, st::kHidden},
          {IDC_AUTH_CHECK_CHANGE_PASSWORD, ControlKind::CheckBox, u"Change password", 7, 74, 90, 10, 0},
          {IDC_AUTH_BUTTON_LOGIN, ControlKind::DefaultButton, u"Login", 20, 92, 50, 14, 0},
          {IDC_AUTH_BUTTON_EXIT, ControlKind::PushButton, u"Exit", 90, 92, 50, 14, 0},
      }};
  return dialog;
}

namespace {
constexpr int kPasswordLimit = 32;
constexpr int kUserNameLimit = 64;
// How far the lower controls move to make room for the new-password row, in the coordinates that
// Rect and MoveWindow use.
constexpr int kChangePasswordShift = 27;
}  // namespace

// The name is kept twice: m_sUserName follows the edit field, while m_sPrefilledUserName keeps the
// original so that an upgrade can tell whether the user changed it. The policy manager is kept as
// a bare pointer and is dereferenced at log-on, so it must be valid and outlive the dialog.
CPolicyStoreAuthentication::CPolicyStoreAuthentication(const CString& userName, PolicyManager* policyManager, bool upgrade,
                                                       CWnd* parent)
    : CDialog(PolicyStoreAuthenticationTemplate(), parent),
      m_sUserName(userName),
      m_sPrefilledUserName(userName),
      m_pPolicyManager(policyManager),
      m_bUpgrade(upgrade) {}

CPolicyStoreAuthentication::~CPolicyStoreAuthentication() {
  WipeText(m_sPassword);
  WipeText(m_sNewPassword);
}

// Runs in both directions: UpdateData(TRUE) fills the members and UpdateData(FALSE) fills the
// controls. Each length check directly follows the exchange of its own field, because a failed
// check refers to the control exchanged last.
void CPolicyStoreAuthentication::DoDataExchange(CDataExchange* exchange) {
  CDialog::DoDataExchange(exchange);
  DDX_Check(exchange, IDC_AUTH_CHECK_CHANGE_PASSWORD, m_bChangePassword);
  DDX_Text(exchange, IDC_AUTH_EDIT_NEW_PASSWORD, m_sNewPassword);
  DDV_MaxChars(exchange, m_sNewPassword, kPasswordLimit);
  DDX_Text(exchange, IDC_AUTH_EDIT_PASSWORD, m_sPassword);
  DDV_MaxChars(exchange, m_sPassword, kPasswordLimit);
  DDX_Text(exchange, IDC_AUTH_EDIT_USERNAME, m_sUserName);
  DDV_MaxChars(exchange, m_sUserName, kUserNameLimit);
  DDX_Check(exchange, IDC_AUTH_CHECK_MASK_PASSWORD, m_bMaskPassword);
  DDX_Check(exchange, IDC_AUTH_CHECK_MASK_NEW_PASSWORD, m_bMaskNewPassword);
}

BOOL CPolicyStoreAuthentication::OnInitDialog() {
  CDialog::OnInitDialog();
  ModifyStyle(0, WS_MAXIMIZEBOX);
  SHDoneButton(this, SHDB_HIDE);
  SHSipPreference(this, SIP_UP);
  // The fields stop accepting input at the same lengths that DoDataExchange checks, so typing does
  // not normally run into its error message.
  static_cast<CEdit*>(GetDlgItem(IDC_AUTH_EDIT_USERNAME))->LimitText(kUserNameLimit);
  static_cast<CEdit*>(GetDlgItem(IDC_AUTH_EDIT_PASSWORD))->LimitText(kPasswordLimit);
  static_cast<CEdit*>(GetDlgItem(IDC_AUTH_EDIT_NEW_PASSWORD))->LimitText(kPasswordLimit);
  // An upgrade supplies the new password itself, so the controls for changing it are hidden; their
  // label is already hidden by the template.
  if (m_bUpgrade) {
    for (int id : {IDC_AUTH_CHECK_MASK_NEW_PASSWORD, IDC_AUTH_EDIT_NEW_PASSWORD, IDC_AUTH_CHECK_CHANGE_PASSWORD})
      GetDlgItem(id)->ShowWindow(SW_HIDE);
    MessageBoxW(this,
                u"Please enter your user name and password to transfer your current connection settings to the new "
                u"secure store.",
                u"Kestrova VPN: Upgrading", MB_SETFOREGROUND);
  }
  return TRUE;
}

BOOL CPolicyStoreAuthentication::OnCommand(WPARAM wParam, LPARAM lParam) {
  const WORD id = LOWORD(wParam);
  const WORD code = HIWORD(wParam);
  // BN_CLICKED is 0, so the low word decides alone whether a command belongs to one of these
  // controls; other ids fall through to the base class.
  if (code == BN_CLICKED) {
    switch (id) {
      case IDC_AUTH_BUTTON_LOGIN: OnButtonConnectPolicyStore(); return TRUE;
      case IDC_AUTH_BUTTON_EXIT: OnCancel(); return TRUE;
      case IDC_AUTH_CHECK_CHANGE_PASSWORD: OnChangePassword(); return TRUE;
      case IDC_AUTH_CHECK_MASK_PASSWORD: OnMask(IDC_AUTH_CHECK_MASK_PASSWORD, IDC_AUTH_EDIT_PASSWORD); return TRUE;
      case IDC_AUTH_CHECK_MASK_NEW_PASSWORD: OnMask(IDC_AUTH_CHECK_MASK_NEW_PASSWORD, IDC_AUTH_EDIT_NEW_PASSWORD); return TRUE;
      default: break;
    }
  }
  if ((id == IDC_AUTH_EDIT_PASSWORD || id == IDC_AUTH_EDIT_NEW_PASSWORD) && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
    OnPasswordFocus(code == EN_SETFOCUS);
    return TRUE;
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Enter starts a log-on instead of closing the dialog, so a refused input leaves it open.
void CPolicyStoreAuthentication::OnOK() { OnButtonConnectPolicyStore(); }

// Closing the window also attempts the log-on; the Exit button goes to OnCancel instead.
void CPolicyStoreAuthentication::OnClose() { OnOK(); }

LRESULT CPolicyStoreAuthentication::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == MYMSG_TRAYICON) {
    DebugLogPrintf(0x40, 0, "CPolicyStoreAuthentication::WindowProc(): this = %X",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    ShowWindow(SW_SHOW);
    // The topmost of the windows this dialog owns comes to the front when it has a title.
    CDialog* topmost = nullptr;
    // Walks up the parents of each open dialog to see whether it belongs to this one. The last
    // match wins, so the result depends on the topmost dialog being listed last.
    for (CDialog* open : mfc::OpenDialogsNow())
      for (CWnd* up = open->GetParent(); up != nullptr; up = up->GetParent())
        if (up == this) topmost = open;
    if (topmost != nullptr && topmost->GetWindowTextLength() != 0)
      topmost->SetForegroundWindow();
    else
      SetForegroundWindow();
    return 1;
  }
  return CDialog::WindowProc(message, wParam, lParam);
}

void CPolicyStoreAuthentication::OnPaint() {
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"Secure Policy Store Login");
}

BOOL CPolicyStoreAuthentication::OnHelpInfo() {
  PROCESS_INFORMATION information{};
  CreateProcessW(u"PegHelp.exe", u"file:VPNClient.htm#SPS", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                 &information);
  return CDialog::OnHelpInfo();
}

// Moves the controls relative to where they are now, so it must run exactly once per change of the
// check box. A top of 100 becomes 127 when the box is ticked and 100 again when it is cleared; a
// second run in the same state would shift them twice.
void CPolicyStoreAuthentication::OnChangePassword() {
  UpdateData(TRUE);
  const bool on = m_bChangePassword != 0;
  SetDlgItemText(IDC_AUTH_STATIC_PASSWORD, on ? u"Old password" : u"Password");
  for (int id : {IDC_AUTH_EDIT_NEW_PASSWORD, IDC_AUTH_STATIC_NEW_PASSWORD, IDC_AUTH_CHECK_MASK_NEW_PASSWORD})
    GetDlgItem(id)->ShowWindow(on ? SW_SHOW : SW_HIDE);
  // The field and its member are both emptied, so a new password typed before the box was cleared
  // cannot come back when it is ticked again.
  SetDlgItemText(IDC_AUTH_EDIT_NEW_PASSWORD, u"");
  WipeText(m_sNewPassword);
  for (int id : {IDC_AUTH_BUTTON_LOGIN, IDC_AUTH_BUTTON_EXIT, IDC_AUTH_CHECK_CHANGE_PASSWORD}) {
    CWnd* control = GetDlgItem(id);
    const RECT place = control->Rect();
    const int by = on ? kChangePasswordShift : -kChangePasswordShift;
    control->MoveWindow(place.left, place.top + by, place.right - place.left, place.bottom - place.top);
  }
}

// Saves the fields first and writes them back after the change, so the text is set again under the
// new display mode. A password character of 0 shows the text as typed.
void CPolicyStoreAuthentication::OnMask(int box, int field) {
  UpdateData(TRUE);
  const bool on = (box == IDC_AUTH_CHECK_MASK_PASSWORD ? m_bMaskPassword : m_bMaskNewPassword) != 0;
  static_cast<CEdit*>(GetDlgItem(field))->SetPasswordChar(on ? u'*' : 0);
  UpdateData(FALSE);
}

void CPolicyStoreAuthentication::OnPasswordFocus(bool gained) { SetPasswordFieldFocus(this, gained); }

// Logs before showing the box, which blocks until the user dismisses it.
bool CPolicyStoreAuthentication::Refuse(const WCHAR* message, const char* logLine) {
  DebugLogPrintf(0x40, 0, "%s", logLine);
  Box(this, message);
  return false;
}

void CPolicyStoreAuthentication::OnButtonConnectPolicyStore() {
  DebugLogPrintf(0x40, 0, "OnButtonConnectPolicyStore: Entering");
  // False means that a length check failed and has already told the user; the dialog stays open.
  if (!UpdateData(TRUE)) return;
  GetDlgItemText(IDC_AUTH_EDIT_USERNAME, m_sUserName);
  GetDlgItemText(IDC_AUTH_EDIT_PASSWORD, m_sPassword);
  GetDlgItemText(IDC_AUTH_EDIT_NEW_PASSWORD, m_sNewPassword);
  if (m_sUserName.IsEmpty()) {
    Refuse(u"Please enter \"User name\".", "OnButtonConnectPolicyStore: User name is not valid (blank)");
    return;
  }
  // These nine characters are the ones Windows does not allow in file names. The message repeats
  // the set, so change both together.
  for (WCHAR ch : m_sUserName.str()) {
    if (std::u16string_view(u"\\/:*?\"<>|").find(ch) != std::u16string_view::npos) {
      Refuse(u"Please enter \"User name\" that does not contain \\/:*?\"<>| characters.",
             "OnButtonConnectPolicyStore: User name is not valid");
      return;
    }
  }
  // An upgrade ignores the check box and skips the password checks below, so an empty password is
  // accepted there.
  const bool change = !m_bUpgrade && m_bChangePassword != 0;
  if (!m_bUpgrade) {
    if (!change && m_sPassword.IsEmpty()) {
      Refuse(u"Please enter \"Password\".", "OnButtonConnectPolicyStore: Password is not valid");
      return;
    }
    if (change && m_sPassword.IsEmpty()) {
      Refuse(u"Please enter \"Old password\".", "OnButtonConnectPolicyStore: Password is not valid");
      return;
    }
    if (change && (m_sNewPassword.IsEmpty() || m_sNewPassword == m_sPassword)) {
      Refuse(u"Please enter \"New password\" and make sure that it is different from \"Old Password\".",
             "OnButtonConnectPolicyStore: New Password is not valid");
      return;
    }
  }
  // Room for four bytes for each of the 64 characters and one more: 64 * 4 + 1 = 257.
  TStaticString<kUserNameLimit * 4 + 1> userName;
  TZeroizingString password;
  TZeroizingString newPassword;
  Narrow(m_sUserName, userName);
  Narrow(m_sPassword, password);
  // Without a change this stays empty, which makes ConnectToPolicyStore pass null to the service
  // and log on with the password itself.
  if (change) Narrow(m_sNewPassword, newPassword);
  if (m_bUpgrade) {
    DebugLogPrintf(0x50, 0, "OnButtonConnectPolicyStore: Creating new auto-password");
    TZeroizingString generated;
    // If generation fails, nothing is stored and the log-on goes on with the typed password.
    if (GeneratePassword(generated) >= 0) {
      WriteDefaultPassword(generated);
      // The prefilled user's store opens with the typed password and is then kept under the
      // generated one; another user gets a new store under the generated password.
      if (m_sUserName == m_sPrefilledUserName)
        newPassword.Assign(generated);
      else
        password.Assign(generated);
    }
  }
  // Written before the attempt, so the name is remembered even when the log-on fails.
  WriteLastLogin(userName);

  // Created before the log-on, so its constructor cannot count on an open store. The pointer owns
  // it until this method returns, after its modal run has ended.
  std::unique_ptr<CDialog> mainDialog = GetAppSeams().makeMainDialog(*m_pPolicyManager, nullptr);
  StatusCode serviceStatus = 0;
  // True arrives only after the main dialog has closed and the service has stopped. The dialog
  // then ends through OnCancel, because OnOK would start another log-on.
  if (ConnectToPolicyStore(this, m_pPolicyManager, userName, password, newPassword, mainDialog.get(), &serviceStatus)) {
    SHSipPreference(this, SIP_DOWN);
    OnCancel();
    return;
  }
  // A failed normal log-on overwrites the stored default password with an empty one, and so does
  // an upgrade that ended with -24. An upgrade that timed out has status 1 and keeps the generated
  // password.
  if (!m_bUpgrade || serviceStatus == -24) {
    WriteDefaultPassword(TStaticString<1>());
  } else {
    DebugLogPrintf(0x20, 0,
                   "OnButtonConnectPolicyStore: the log-on failed with status %d; the generated password stays stored",
                   static_cast<int>(serviceStatus));
  }
  // Wiping the member before UpdateData(FALSE) also empties the field on screen, ready for another
  // try.
  WipeText(m_sPassword);
  UpdateData(FALSE);
  GetDlgItem(IDC_AUTH_EDIT_PASSWORD)->SetFocus();
}
