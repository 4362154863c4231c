/*
 * Asks the user for extended authentication data and shows the server's banner for a caller that
 * waits on another thread. A launcher starts a worker thread and blocks until it ends; the worker
 * hands the dialog to the UI thread and stores the button that ended it in the caller's result.
 * The authentication dialog copies the caller's record into its members when it opens and writes
 * them back only when OK passes its checks. Open dialogs are listed in g_launched so that they can
 * be ended from outside, and g_refused turns new launches into a cancel; both belong to the UI
 * thread.
 */
#include "kvvpn/xauthdlg.h"

#include <algorithm>
#include <vector>

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/dialogsecrets.h"
#include "kvvpn/mainseam.h"
#include "kvvpn/resource.h"
#include "kvvpn/rsasecureiddlg.h"
#include "kvvpn/rsasoftid.h"
#include "q2vpnclient/clientutil.h"

// Null while there is no main dialog, so its users here test it first; launched dialogs then
// simply have no parent.
C_MainDialogSeam* g_pMainDlg = nullptr;

namespace {

// Applied twice: the edit controls stop typing at 64 characters, and DoDataExchange checks the
// same limit when the fields are read.
constexpr int kTextLimit = 64;
constexpr int kRowStep = 24;  // pixels between the rows shown

DialogThreadStarter g_startThread = &CreateThread;

// The dialogs the launchers have open, innermost last; the UI thread's alone.
std::vector<CDialog*> g_launched;
bool g_refused = false;  // the UI thread's alone

// Keeps a dialog in g_launched for exactly one scope. Declare it after the dialog and before
// DoModal: it is then destroyed first, so the list never holds a pointer to a dead dialog,
// whichever way the scope is left.
class Launched {
 public:
  explicit Launched(CDialog& dialog) : m_dialog(dialog) { g_launched.push_back(&dialog); }
  ~Launched() { g_launched.erase(std::remove(g_launched.begin(), g_launched.end(), &m_dialog), g_launched.end()); }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

 private:
  CDialog& m_dialog;
};

CWnd* MainWindow() { return g_pMainDlg != nullptr ? g_pMainDlg->Window() : nullptr; }

// Waits, with no time limit, until the thread has ended (or its code can no longer be read).
void WaitForThread(HANDLE thread) {
  // The thread is polled every 200 ms, so the return can lag its end by about that much. The loop
  // handles no messages and so must not run on the UI thread, which the dialog needs. The thread
  // procedures return 0 or -1, neither of which can be mistaken for STILL_ACTIVE (259).
  DWORD code = 0;
  while (GetExitCodeThread(thread, &code) != FALSE && code == STILL_ACTIVE) Sleep(200);
  CloseHandle(thread);
}

void StoreText(const CString& text, TString& out) { WideToTString(text, out); }

}  // namespace

const mfc::DialogTemplate& XAuthDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The input rows overlap and start hidden, so a row added here stays invisible until LayOutRows
  // knows it too. OK and Cancel have ids of their own instead of IDOK and IDCANCEL, which is why
  // OnCommand has to route them.
  static const mfc::DialogTemplate dialog{
      IDD_XAUTH_DIALOG,
      u"Kestrova VPN",
      167,
      151,
      8,
      u"Arial",
      {
          {IDC_XAUTH_STATIC_MESSAGE, ControlKind::Label, u"Server Message", 7, 21, 34, 18, 0},
          {IDC_XAUTH_EDIT_MESSAGE, ControlKind::Edit, nullptr, 58, 18, 98, 24, st::kMultiLine | st::kReadOnly},
          {IDC_XAUTH_STATIC_USERNAME, ControlKind::Label, u"UserName", 7, 46, 41, 10, st::kHidden},
          {IDC_XAUTH_EDIT_USERNAME, ControlKind::Edit, nullptr, 58, 44, 98, 13, st::kHidden | st::kAutoScroll},
          {IDC_XAUTH_STATIC_PASSWORD, ControlKind::Label, u"Password", 7, 46, 41, 10, st::kHidden},
          {IDC_XAUTH_EDIT_PASSWORD, ControlKind::Edit, nullptr, 58, 44, 62, 13, st::kPassword | st::kHidden | st::kAutoScroll},
          {IDC_XAUTH_CHECK_MASK_PASSWORD, ControlKind::CheckBox, u"Mask", 123, 46, 33, 10, st::kHidden},
          {IDC_XAUTH_STATIC_PASSCODE, ControlKind::Label, u"Passcode", 7, 46, 41, 10, st::kHidden},
          {IDC_EDIT_PASSCODE, ControlKind::Edit, nullptr, 58, 44, 62, 13, st::kPassword | st::kHidden | st::kAutoScroll},
          {IDC_XAUTH_CHECK_MASK_PASSCODE, ControlKind::CheckBox, u"Mask", 123, 46, 33, 10, st::kHidden},
          {IDC_XAUTH_CHECK_SECUREID, ControlKind::CheckBox, u"Use RSA SecurID s/w token", 25, 44, 117, 10, st::kHidden},
          {IDC_XAUTH_STATIC_DOMAIN, ControlKind::Label, u"Domain", 7, 46, 41, 10, st::kHidden},
          {IDC_XAUTH_EDIT_DOMAIN, ControlKind::Edit, nullptr, 58, 44, 98, 13, st::kHidden | st::kAutoScroll},
          {IDC_XAUTH_STATIC_NEWPIN, ControlKind::Label, u"New PIN", 7, 46, 41, 10, st::kHidden},
          // The new PIN and the answer are secrets like the password: shown masked.
          {IDC_EDIT_PIN, ControlKind::Edit, nullptr, 58, 44, 98, 13, st::kPassword | st::kHidden | st::kAutoScroll},
          {IDC_XAUTH_STATIC_ANSWER, ControlKind::Label, u"Answer", 7, 46, 41, 10, st::kHidden},
          {IDC_EDIT_PASSPHRASE, ControlKind::Edit, nullptr, 58, 44, 98, 13, st::kPassword | st::kHidden | st::kAutoScroll},
          {IDC_XAUTH_CHECK_SAVE, ControlKind::CheckBox, u"Save credentials for auto-reauthentication", 7, 60, 153, 10,
           st::kHidden},
          {IDC_XAUTH_OK, ControlKind::DefaultButton, u"OK", 21, 74, 50, 14, 0},
          {IDC_XAUTH_CANCEL, ControlKind::PushButton, u"Cancel", 85, 74, 50, 14, 0},
      }};
  return dialog;
}

const mfc::DialogTemplate& ModeConfigDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The button carries the standard IDOK, which CDialog handles itself, so no routing like that of
  // the authentication dialog is needed.
  static const mfc::DialogTemplate dialog{
      IDD_MODECONFIG_DIALOG,
      u"Kestrova VPN",
      167,
      151,
      8,
      u"Arial",
      {
          {IDC_MODECONFIG_STATIC_BANNER, ControlKind::Label, u"Banner Message:", 13, 21, 112, 10, 0},
          {IDC_MODECONFIG_EDIT_BANNER, ControlKind::Edit, nullptr, 13, 34, 141, 84, st::kMultiLine | st::kReadOnly},
          {IDOK, ControlKind::DefaultButton, u"OK", 59, 125, 50, 14, 0},
      }};
  return dialog;
}

// ---- Extended Authentication

CXAuthDlg::CXAuthDlg(C_XAuthGuiData& data, CWnd* parent) : CDialog(XAuthDialogTemplate(), parent), m_data(data) {}

// Runs however the dialog ended, so the members' copies of the secrets go on OK and on cancel
// alike. The caller's record keeps its own copies. A new member that holds a secret has to be
// wiped here as well.
CXAuthDlg::~CXAuthDlg() {
  WipeText(m_sPassword);
  WipeText(m_sPasscode);
  WipeText(m_sNewPin);
  WipeText(m_sAnswer);
  WipeText(m_sTokenPin);
  WipeText(m_sTokenPassphrase);
}

// Serves both directions: UpdateData(TRUE) reads the controls into the members, UpdateData(FALSE)
// writes them back. Each length check must directly follow the exchange of its own field, since a
// failed check returns the focus to the control exchanged last.
void CXAuthDlg::DoDataExchange(CDataExchange* exchange) {
  DDX_Text(exchange, IDC_XAUTH_EDIT_USERNAME, m_sUserName);
  DDV_MaxChars(exchange, m_sUserName, kTextLimit);
  DDX_Text(exchange, IDC_XAUTH_EDIT_PASSWORD, m_sPassword);
  DDV_MaxChars(exchange, m_sPassword, kTextLimit);
  DDX_Text(exchange, IDC_EDIT_PASSCODE, m_sPasscode);
  DDV_MaxChars(exchange, m_sPasscode, kTextLimit);
  DDX_Text(exchange, IDC_XAUTH_EDIT_DOMAIN, m_sDomain);
  DDV_MaxChars(exchange, m_sDomain, kTextLimit);
  DDX_Text(exchange, IDC_EDIT_PIN, m_sNewPin);
  DDV_MaxChars(exchange, m_sNewPin, kTextLimit);
  DDX_Text(exchange, IDC_EDIT_PASSPHRASE, m_sAnswer);
  DDV_MaxChars(exchange, m_sAnswer, kTextLimit);
  DDX_Check(exchange, IDC_XAUTH_CHECK_SAVE, m_bSaveCredentials);
  DDX_Check(exchange, IDC_XAUTH_CHECK_SECUREID, m_bUseSecurID);
  DDX_Check(exchange, IDC_XAUTH_CHECK_MASK_PASSWORD, m_bMaskPassword);
  DDX_Check(exchange, IDC_XAUTH_CHECK_MASK_PASSCODE, m_bMaskPasscode);
}

// The base call already fills the controls, but from members not yet loaded; the UpdateData(FALSE)
// near the end shows the record's values.
BOOL CXAuthDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_UP);
  SHDoneButton(this, SHDB_HIDE);
  WipeText(m_sTokenPin);
  WipeText(m_sTokenPassphrase);
  m_nTokenTag = 0;
  m_sUserName = TStringToCString(m_data.m_sUserName);
  m_sPassword = TStringToCString(m_data.m_sPassword);
  m_sPasscode = TStringToCString(m_data.m_sPasscode);
  m_sDomain = TStringToCString(m_data.m_sDomain);
  m_sNewPin = TStringToCString(m_data.m_sNewPin);
  m_sAnswer = TStringToCString(m_data.m_sAnswer);
  m_nRequestFlags = m_data.m_nRequestFlags;
  // The box starts unticked at each opening, whatever the record says, so saving has to be chosen
  // anew.
  m_bSaveCredentials = 0;
  CString message = m_data.m_sMessage.Length() != 0 ? TStringToCString(m_data.m_sMessage)
                                                    : CString(u"Enter Username and Password.");
  message.TrimLeft();
  SetDlgItemText(IDC_XAUTH_EDIT_MESSAGE, message);
  for (int id : {IDC_XAUTH_EDIT_USERNAME, IDC_XAUTH_EDIT_PASSWORD, IDC_EDIT_PASSCODE, IDC_XAUTH_EDIT_DOMAIN, IDC_EDIT_PIN,
                 IDC_EDIT_PASSPHRASE})
    static_cast<CEdit*>(GetDlgItem(id))->LimitText(kTextLimit);
  UpdateData(FALSE);
  LayOutRows();
  return TRUE;
}

// Every input row stands at the template's row position; the rows shown go 24 pixels apart from
// there, in the dialog's client coordinates, and the save-credentials box and the buttons follow
// the last of them.
void CXAuthDlg::LayOutRows() {
  const auto show = [this](std::initializer_list<int> ids) {
    for (int id : ids) GetDlgItem(id)->ShowWindow(SW_SHOW);
  };
  // Shifts a control from where it stands now, not from its template position, so a second run of
  // LayOutRows on the same dialog would move everything again.
  const auto moveDown = [this](int id, int by) {
    CWnd* control = GetDlgItem(id);
    const RECT place = control->Rect();
    control->MoveWindow(place.left, place.top + by, place.right - place.left, place.bottom - place.top);
  };
  // A new PIN or an answer is asked for alone: its single row already stands in the right place
  // and the buttons need no move. If both are asked, the new PIN wins.
  if (Asked(XAUTH_REQUEST_NEW_PIN)) {
    show({IDC_XAUTH_STATIC_NEWPIN, IDC_EDIT_PIN});
    return;
  }
  if (Asked(XAUTH_REQUEST_ANSWER)) {
    show({IDC_XAUTH_STATIC_ANSWER, IDC_EDIT_PASSPHRASE});
    return;
  }
  const bool secret = Asked(XAUTH_REQUEST_PASSWORD) || Asked(XAUTH_REQUEST_PASSCODE);
  struct Row {
    bool shown;
    std::vector<int> ids;
  };
  // The order of this table is the order on the screen; rows not asked for leave no gap.
  const Row rows[] = {
      {Asked(XAUTH_REQUEST_USER_NAME), {IDC_XAUTH_STATIC_USERNAME, IDC_XAUTH_EDIT_USERNAME}},
      {Asked(XAUTH_REQUEST_PASSWORD), {IDC_XAUTH_STATIC_PASSWORD, IDC_XAUTH_EDIT_PASSWORD, IDC_XAUTH_CHECK_MASK_PASSWORD}},
      {Asked(XAUTH_REQUEST_PASSCODE), {IDC_XAUTH_STATIC_PASSCODE, IDC_EDIT_PASSCODE, IDC_XAUTH_CHECK_MASK_PASSCODE}},
      // The soft token can answer a password or passcode only when its library is there.
      {secret && C_RSASoftId::IsLoaded(), {IDC_XAUTH_CHECK_SECUREID}},
      {Asked(XAUTH_REQUEST_DOMAIN), {IDC_XAUTH_STATIC_DOMAIN, IDC_XAUTH_EDIT_DOMAIN}},
  };
  // Counts the rows placed so far, which is also the next row's offset in steps. With user name,
  // password and the token box shown, they move down by 0, 24 and 48 pixels.
  int shown = 0;
  for (const Row& row : rows) {
    if (!row.shown) continue;
    for (int id : row.ids) {
      GetDlgItem(id)->ShowWindow(SW_SHOW);
      moveDown(id, kRowStep * shown);
    }
    ++shown;
  }
  // Saving is offered only on the first request, and only where a password or passcode is asked
  // for.
  if (secret && m_data.m_bFirstRequest) GetDlgItem(IDC_XAUTH_CHECK_SAVE)->ShowWindow(SW_SHOW);
  // The template already leaves room for one row, hence the minus one: three rows move these
  // controls down 48 pixels, one row leaves them in place, and none moves them up 24.
  for (int id : {IDC_XAUTH_CHECK_SAVE, IDC_XAUTH_OK, IDC_XAUTH_CANCEL}) moveDown(id, kRowStep * (shown - 1));
}

BOOL CXAuthDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  const WORD id = LOWORD(wParam);
  const WORD code = HIWORD(wParam);
  if (code == BN_CLICKED) {
    switch (id) {
      case IDC_XAUTH_CHECK_MASK_PASSWORD: OnMask(IDC_XAUTH_CHECK_MASK_PASSWORD, IDC_XAUTH_EDIT_PASSWORD); return TRUE;
      case IDC_XAUTH_CHECK_MASK_PASSCODE: OnMask(IDC_XAUTH_CHECK_MASK_PASSCODE, IDC_EDIT_PASSCODE); return TRUE;
      case IDC_XAUTH_CHECK_SAVE: OnSaveCredentials(); return TRUE;
      case IDC_XAUTH_CHECK_SECUREID: OnUseSecurID(); return TRUE;
      case IDC_XAUTH_OK: OnOK(); return TRUE;
      case IDC_XAUTH_CANCEL: OnCancel(); return TRUE;
      default: break;
    }
  }
  if (id == IDC_XAUTH_EDIT_PASSWORD && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
    OnPasswordFocus(code == EN_SETFOCUS);
    return TRUE;
  }
  return CDialog::OnCommand(wParam, lParam);
}

// The exchange comes first because the click has changed only the control, not the member tested
// next. A password character of 0 makes the field show its text.
void CXAuthDlg::OnMask(int box, int field) {
  UpdateData(TRUE);
  const bool on = (box == IDC_XAUTH_CHECK_MASK_PASSWORD ? m_bMaskPassword : m_bMaskPasscode) != 0;
  static_cast<CEdit*>(GetDlgItem(field))->SetPasswordChar(on ? u'*' : 0);
}

void CXAuthDlg::OnPasswordFocus(bool gained) { SetPasswordFieldFocus(this, gained); }

// Only warns; nothing is stored before OnOK. A request for a passcode without a password gets no
// message.
void CXAuthDlg::OnSaveCredentials() {
  UpdateData(TRUE);
  if (m_bSaveCredentials == 0 || !Asked(XAUTH_REQUEST_PASSWORD)) return;
  if (m_bUseSecurID != 0)
    MessageBox(u"The information (Serial #, PIN, etc) about the selected token on the \"RSA SecurID\" screen will be "
               u"saved to automatically generate the passcode for the reauthentication request by your VPN server.");
  else
    MessageBox(u"Auto-Reauthentication might fail if your password changes between reauthentication periods.");
}

// Ticking the box runs the token dialog and puts its passcode into the field asked for; unticking
// empties that field and forgets the token. The first exchange saves what the user has typed in
// the other fields, because the last one rewrites all of them.
void CXAuthDlg::OnUseSecurID() {
  UpdateData(TRUE);
  if (m_bUseSecurID != 0) {
    CRSASecureIDDlg securID(this);
    // Listed after the authentication dialog that opened it, so CancelLaunchedDialogs ends this
    // one first.
    Launched open(securID);
    if (securID.DoModal() == IDOK) {
      // The passcode field takes precedence over the password field. The unticking branch tests in
      // the same order, so it unlocks the very field that was locked here.
      if (Asked(XAUTH_REQUEST_PASSCODE)) {
        // Wiped before the assignment, which by itself need not erase the old text from memory.
        WipeText(m_sPasscode);
        m_sPasscode = securID.m_sPasscode;
        static_cast<CEdit*>(GetDlgItem(IDC_EDIT_PASSCODE))->SetReadOnly(TRUE);
      } else if (Asked(XAUTH_REQUEST_PASSWORD)) {
        WipeText(m_sPassword);
        m_sPassword = securID.m_sPasscode;
        static_cast<CEdit*>(GetDlgItem(IDC_XAUTH_EDIT_PASSWORD))->SetReadOnly(TRUE);
      }
      // Kept for OnOK, which passes them on only if the credentials are to be saved.
      WipeText(m_sTokenPin);
      WipeText(m_sTokenPassphrase);
      m_sTokenPin = securID.m_sPin;
      m_sTokenPassphrase = securID.m_sPassphrase;
      m_nTokenTag = securID.m_nTag;
    } else {
      // The token dialog was cancelled: the closing exchange unticks the box again, and the fields
      // keep what they held.
      m_bUseSecurID = 0;
    }
  } else {
    if (Asked(XAUTH_REQUEST_PASSCODE)) {
      WipeText(m_sPasscode);
      static_cast<CEdit*>(GetDlgItem(IDC_EDIT_PASSCODE))->SetReadOnly(FALSE);
    } else if (Asked(XAUTH_REQUEST_PASSWORD)) {
      WipeText(m_sPassword);
      static_cast<CEdit*>(GetDlgItem(IDC_XAUTH_EDIT_PASSWORD))->SetReadOnly(FALSE);
    }
    WipeText(m_sTokenPin);
    WipeText(m_sTokenPassphrase);
    m_nTokenTag = 0;
  }
  UpdateData(FALSE);
}

void CXAuthDlg::OnOK() {
  // Fails when a field breaks its length limit; the dialog then stays open.
  if (!UpdateData(TRUE)) return;
  const WCHAR* missing = nullptr;
  // Only the first missing entry is reported. An empty password is refused on the first request
  // but accepted on a later one, an empty passcode passes when m_bNortel is set, and the domain is
  // not checked.
  if (Asked(XAUTH_REQUEST_USER_NAME) && m_sUserName.IsEmpty())
    missing = u"Please enter \"User name\".";
  else if (Asked(XAUTH_REQUEST_PASSWORD) && m_sPassword.IsEmpty() && m_data.m_bFirstRequest)
    missing = u"Please enter \"Password\".";
  else if (Asked(XAUTH_REQUEST_PASSCODE) && m_sPasscode.IsEmpty() && m_bNortel == 0)
    missing = u"Please enter \"Passcode\".";
  else if (Asked(XAUTH_REQUEST_ANSWER) && m_sAnswer.IsEmpty())
    missing = u"Please enter \"Answer\".";
  else if (Asked(XAUTH_REQUEST_NEW_PIN) && m_sNewPin.IsEmpty())
    missing = u"Please enter \"New Pin\".";
  if (missing != nullptr) {
    MessageBox(missing);
    return;
  }
  // Reached only after the checks, so a refused OK leaves the record unchanged. Fields that were
  // not asked for go back with the values loaded from the record.
  StoreText(m_sUserName, m_data.m_sUserName);
  StoreText(m_sPassword, m_data.m_sPassword);
  StoreText(m_sPasscode, m_data.m_sPasscode);
  StoreText(m_sDomain, m_data.m_sDomain);
  StoreText(m_sNewPin, m_data.m_sNewPin);
  StoreText(m_sAnswer, m_data.m_sAnswer);
  m_data.m_bAutoReauth = m_bSaveCredentials != 0;
  // Both boxes must be ticked. A token used without saving hands over just the passcode it
  // produced, not its PIN, passphrase or tag.
  if (m_bSaveCredentials != 0 && m_bUseSecurID != 0) {
    m_data.m_bUseSoftToken = true;
    m_data.m_nTokenTag = m_nTokenTag;
    WipeText(m_data.m_sTokenPin);
    WipeText(m_data.m_sTokenPassphrase);
    m_data.m_sTokenPin = m_sTokenPin.str();
    m_data.m_sTokenPassphrase = m_sTokenPassphrase.str();
  }
  SHSipPreference(this, SIP_DOWN);
  EndDialog(IDOK);
}

// Leaves the record as it was; only the input panel raised in OnInitDialog has to be lowered.
void CXAuthDlg::OnCancel() {
  SHSipPreference(this, SIP_DOWN);
  EndDialog(IDCANCEL);
}

void CXAuthDlg::OnPaint() {
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"Extended Authentication");
}

BOOL CXAuthDlg::OnHelpInfo() {
  PROCESS_INFORMATION information{};
  CreateProcessW(u"PegHelp.exe", u"file:VPNClient.htm#XAuthSetup", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                 &information);
  return TRUE;
}

// ---- banner

CModeConfigDlg::CModeConfigDlg(C_ModeConfigGuiData& data, CWnd* parent)
    : CDialog(ModeConfigDialogTemplate(), parent), m_data(data) {}

// There is nothing to type here, so the input panel is lowered rather than raised.
BOOL CModeConfigDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CString banner = TStringToCString(m_data.Banner());
  banner.TrimLeft();
  SetDlgItemText(IDC_MODECONFIG_EDIT_BANNER, banner);
  SHSipPreference(this, SIP_DOWN);
  return TRUE;
}

void CModeConfigDlg::OnPaint() {
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"Server Message");
}

// ---- launchers

DWORD XAuthDlgThreadProc(void* parameter) {
  auto* params = static_cast<XAuthDlgThreadParams*>(parameter);
  // Without parameters there is no result to write, so the exit code is the only sign of failure.
  if (params == nullptr) return static_cast<DWORD>(-1);
  // The dialog runs on the UI thread (the only one whose windows a person sees); this thread
  // waits for it there.
  const LRESULT result = mfc::RunOnUiThread([params]() -> LRESULT {
    // A refused dialog looks to the caller like one the user cancelled.
    if (g_refused) return IDCANCEL;
    CXAuthDlg dialog(*params->data, MainWindow());
    // Has to be set before DoModal, because OnOK reads it to decide whether an empty passcode will
    // do.
    dialog.m_bNortel = params->nortel;
    Launched open(dialog);
    return dialog.DoModal();
  });
  *params->result = static_cast<int>(result);
  return 0;
}

DWORD ModeConfigDlgThreadProc(void* parameter) {
  auto* params = static_cast<ModeConfigDlgThreadParams*>(parameter);
  if (params == nullptr) return static_cast<DWORD>(-1);
  const LRESULT result = mfc::RunOnUiThread([params]() -> LRESULT {
    if (g_refused) return IDCANCEL;
    if (g_pMainDlg != nullptr) g_pMainDlg->KillHideTimer();
    CModeConfigDlg dialog(*params->data, MainWindow());
    Launched open(dialog);
    const INT_PTR ended = dialog.DoModal();
    // The pointer is tested afresh because the modal loop has handled other messages since the
    // first test. The main window is hidden whichever way the banner ended, but not when it was
    // refused.
    if (g_pMainDlg != nullptr) g_pMainDlg->HideWindow();
    return ended;
  });
  *params->result = static_cast<int>(result);
  return 0;
}

// The status tells only whether the thread could be started: a cancelled dialog still gives 0,
// with IDCANCEL in result. If the start fails, result is not written. The parameter block lies on
// this stack and points to the caller's data, so the wait must not be dropped.
StatusCode LaunchXAuthDlg(StatusCode& status, C_XAuthGuiData& data, int& result, BYTE nortel) {
  XAuthDlgThreadParams params{&data, &result, nortel};
  HANDLE thread = g_startThread(nullptr, 0, XAuthDlgThreadProc, &params, 0, nullptr);
  if (thread == nullptr) return status = MERR_THREAD_FAILED;
  WaitForThread(thread);
  return status = 0;
}

// Follows the same contract as LaunchXAuthDlg: the wait keeps the parameters alive, and result is
// written only if the thread ran.
StatusCode LaunchModeConfigDlg(StatusCode& status, C_ModeConfigGuiData& data, int& result) {
  ModeConfigDlgThreadParams params{&data, &result};
  HANDLE thread = g_startThread(nullptr, 0, ModeConfigDlgThreadProc, &params, 0, nullptr);
  if (thread == nullptr) return status = MERR_THREAD_FAILED;
  WaitForThread(thread);
  return status = 0;
}

// EndDialog only asks a modal loop to stop. The entries leave g_launched later, when each DoModal
// returns and its Launched object is destroyed, so the list doesn't change during this walk.
// OnCancel isn't run this way, hence the input panel is lowered here.
void CancelLaunchedDialogs() {
  mfc::RunOnUiThread([]() -> LRESULT {
    // Innermost first, so that each modal loop ends in turn.
    for (auto it = g_launched.rbegin(); it != g_launched.rend(); ++it) {
      SHSipPreference(*it, SIP_DOWN);
      (*it)->EndDialog(IDCANCEL);
    }
    return 0;
  });
}

// Reads the list without changing threads, so it has to be called on the UI thread.
bool LaunchedDialogsOpen() { return !g_launched.empty(); }

// Affects launches still to come; a dialog already open stays until CancelLaunchedDialogs or the
// user ends it.
void RefuseLaunchedDialogs(bool refuse) { g_refused = refuse; }

bool LaunchedDialogsRefused() { return g_refused; }

// Applies to later launches; null brings back CreateThread, so the launchers always have a starter
// to call.
void SetDialogThreadStarter(DialogThreadStarter starter) { g_startThread = starter != nullptr ? starter : &CreateThread; }
