/*
 * Lets the user pick a software token, enter its PIN and passphrase, and obtain a passcode that is
 * renewed when its seconds run out. Opening fills the list from C_RSASoftId; a click on a row sets
 * the tag, Refresh reads the boxes and fetches, and a one-second timer counts down and fetches
 * again with the same PIN and passphrase. The string members are working state and result in one,
 * so a caller must take them before the object is destroyed, which wipes the secrets. The row
 * clicked last outlives the dialog.
 */
#include "kvvpn/rsasecureiddlg.h"

#include <cstdlib>
#include <string>

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/dialogsecrets.h"
#include "kvvpn/resource.h"
#include "kvvpn/rsasoftid.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/clientutil.h"

namespace {

constexpr UINT_PTR kPasscodeTimer = 1;
// The boxes take up to 16 characters, while C_RSASoftId::GetTokenPasscode takes a PIN of at most 8
// digits: a PIN of 9 digits passes the dialog's checks and comes back as an error from the fetch.
constexpr int kInputLimit = 16;
int g_lastClickedRow = -1;

}  // namespace

// The template is built on the first call and lives until the program ends, so the reference
// handed to CDialog stays valid. The passphrase label and box start hidden; a click on a token
// decides whether they appear.
const mfc::DialogTemplate& RSASecureIDDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  static const mfc::DialogTemplate dialog{
      IDD_RSA_SECUREID_DIALOG,
      u"RSA SecurID",
      159,
      122,
      8,
      u"Arial",
      {
          {IDC_LIST_RSA_SECUREID_TOKENS, ControlKind::ListView, nullptr, 8, 17, 144, 34, st::kSingleSelection},
          {IDC_SECUREID_STATIC_PASSCODE, ControlKind::Label, u"Passcode", 8, 53, 65, 8, st::kCentred},
          {IDC_EDIT_PASSCODE, ControlKind::Edit, nullptr, 8, 61, 69, 12, st::kReadOnly | st::kDigits | st::kRightAligned},
          {IDC_SECUREID_STATIC_SECS, ControlKind::Label, u"Secs.", 81, 53, 25, 8, st::kCentred},
          {IDC_SECUREID_EDIT_SECS, ControlKind::Edit, nullptr, 81, 61, 25, 12, st::kReadOnly | st::kDigits | st::kRightAligned},
          {IDC_SECUREID_STATIC_USING_PIN, ControlKind::Label, u"Using PIN", 110, 53, 42, 8, st::kCentred},
          {IDC_SECUREID_EDIT_USING_PIN, ControlKind::Edit, nullptr, 110, 61, 42, 12, st::kReadOnly | st::kCentred},
          {IDC_SECUREID_STATIC_PIN, ControlKind::Label, u"PIN:", 8, 77, 41, 8, st::kRightAligned},
          // The token's PIN is a secret: shown masked, as the passphrase.
          {IDC_EDIT_PIN, ControlKind::Edit, nullptr, 54, 75, 52, 12, st::kPassword},
          {IDC_SECUREID_STATIC_PASSPHRASE, ControlKind::Label, u"Passphrase:", 8, 91, 42, 8, st::kRightAligned | st::kHidden},
          {IDC_EDIT_PASSPHRASE, ControlKind::Edit, nullptr, 54, 89, 52, 12, st::kPassword | st::kHidden},
          {IDC_SECUREID_REFRESH, ControlKind::PushButton, u"Refresh Passcode", 110, 75, 42, 26, st::kMultiLine},
          {IDOK, ControlKind::DefaultButton, u"OK", 26, 103, 50, 12, 0},
          {IDCANCEL, ControlKind::PushButton, u"Cancel", 83, 103, 50, 12, 0},
      }};
  return dialog;
}

CRSASecureIDDlg::CRSASecureIDDlg(CWnd* parent) : CDialog(RSASecureIDDialogTemplate(), parent) {}

CRSASecureIDDlg::~CRSASecureIDDlg() {
  WipeText(m_sPasscode);
  WipeText(m_sPin);
  WipeText(m_sPassphrase);
}

int CRSASecureIDDlg::LastClickedRow() { return g_lastClickedRow; }

// UpdateData runs this in either direction over all five boxes, so reading the PIN also reads back
// the displayed passcode, and writing replaces what the user is typing. A DDV check has to follow
// directly on the DDX call of its box.
void CRSASecureIDDlg::DoDataExchange(CDataExchange* exchange) {
  DDX_Text(exchange, IDC_EDIT_PASSCODE, m_sPasscode);
  DDX_Text(exchange, IDC_SECUREID_EDIT_SECS, m_sSeconds);
  DDX_Text(exchange, IDC_SECUREID_EDIT_USING_PIN, m_sUsingPin);
  DDX_Text(exchange, IDC_EDIT_PIN, m_sPin);
  DDV_MaxChars(exchange, m_sPin, kInputLimit);
  DDX_Text(exchange, IDC_EDIT_PASSPHRASE, m_sPassphrase);
  DDV_MaxChars(exchange, m_sPassphrase, kInputLimit);
}

BOOL CRSASecureIDDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_UP);
  SHDoneButton(this, SHDB_HIDE);
  DebugLogPrintf(0x40, 0, "CRSASecureIDDlg::OnInitDialog, Entering");
  static_cast<CEdit*>(GetDlgItem(IDC_EDIT_PIN))->LimitText(kInputLimit);
  static_cast<CEdit*>(GetDlgItem(IDC_EDIT_PASSPHRASE))->LimitText(kInputLimit);
  auto* list = static_cast<CListCtrl*>(GetDlgItem(IDC_LIST_RSA_SECUREID_TOKENS));
  list->DeleteAllItems();
  list->InsertColumn(0, u"Select Token", LVCFMT_LEFT, 78);
  list->InsertColumn(1, u"Tag", LVCFMT_RIGHT, 30);
  list->InsertColumn(2, u"Serial #", LVCFMT_LEFT, 88);
  list->SetExtendedStyle(LVS_EX_FULLROWSELECT);
  StatusCode status = 0;
  RSASoftTokenInfo previous;
  RSASoftTokenInfo token;
  bool first = true;
  // The first call passes no previous token, later ones the token just listed. Any non-zero status
  // ends the loop, whether the tokens have run out or the library is not loaded, so the list may
  // stay empty.
  while (C_RSASoftId::GetNextToken(status, first ? nullptr : &previous, &token) == 0) {
    const int row = list->InsertItem(list->GetItemCount(), token.sName.c_str());
    CString tag;
    tag.Format(u"%d", token.iTagId);
    // This column is where the tag is kept: a click reads the text back as a number, so it must
    // hold the plain tag.
    list->SetItemText(row, 1, tag);
    list->SetItemText(row, 2, token.sSerialNo.c_str());
    previous = token;
    first = false;
  }
  return TRUE;
}

BOOL CRSASecureIDDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  const WORD id = LOWORD(wParam);
  const WORD code = HIWORD(wParam);
  if (id == IDC_SECUREID_REFRESH && code == BN_CLICKED) {
    OnRefresh();
    return TRUE;
  }
  if (id == IDC_EDIT_PASSPHRASE && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
    OnPassphraseFocus(code == EN_SETFOCUS);
    return TRUE;
  }
  return CDialog::OnCommand(wParam, lParam);
}

BOOL CRSASecureIDDlg::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (static_cast<int>(wParam) == IDC_LIST_RSA_SECUREID_TOKENS && header != nullptr && header->code == NM_CLICK) {
    OnItemclickListRsaSecureidTokens();
    if (result != nullptr) *result = 0;
    return TRUE;
  }
  return CDialog::OnNotify(wParam, lParam, result);
}

void CRSASecureIDDlg::OnItemclickListRsaSecureidTokens() {
  auto* list = static_cast<CListCtrl*>(GetDlgItem(IDC_LIST_RSA_SECUREID_TOKENS));
  const int selected = list->GetNextItem(-1, LVNI_SELECTED);
  // Another row, or a tap that leaves no row selected, voids the passcode, PIN and passphrase and
  // stops the countdown. Going from row 0 to row 2 clears the boxes; a second tap on row 2 leaves
  // a running countdown alone.
  if (selected < 0 || selected != g_lastClickedRow) {
    WipeText(m_sPasscode);
    m_sSeconds.Empty();
    m_sUsingPin.Empty();
    WipeText(m_sPin);
    WipeText(m_sPassphrase);
    KillTimer(kPasscodeTimer);
    UpdateData(FALSE);
  }
  if (selected >= 0) {
    const CString tagText = list->GetItemText(selected, 1);
    DebugLogPrintf(0x40, 0, "CXAuthSetupDlg::OnItemclickListRsaSecureidTokens, Tag: %s", tagText.ToMultiByte().c_str());
    m_nTag = std::atoi(tagText.ToMultiByte().c_str());
    StatusCode status = 0;
    bool set = true;
    if (C_RSASoftId::IsPassphraseSet(status, m_nTag, set) != 0) set = true;
    const int show = set ? SW_SHOW : SW_HIDE;
    GetDlgItem(IDC_SECUREID_STATIC_PASSPHRASE)->ShowWindow(show);
    GetDlgItem(IDC_EDIT_PASSPHRASE)->ShowWindow(show);
  }
  g_lastClickedRow = selected;
}

bool CRSASecureIDDlg::FetchPasscode() {
  // The timer stops first, because the message box below runs its own message loop and a tick
  // there would fetch again. After a failure it stays off until a later fetch succeeds.
  KillTimer(kPasscodeTimer);
  StatusCode status = 0;
  std::u16string passcode;
  int seconds = 0;
  C_RSASoftId::GetTokenPasscode(status, m_nTag, m_sPin.str(), m_sPassphrase.str(), passcode, seconds);
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "Failed to retrieve Token passcode, error: %d", static_cast<int>(status));
    CString text;
    text.Format(u"Failed to read passcode for this RSA SecurID software token.\nReason:\n(Error: %d) %s",
                static_cast<int>(status), GetStatusText(status));
    MessageBoxW(nullptr, text, u"Kestrova VPN", MB_OK);
    WipeText(m_sPasscode);
    m_sSeconds.Empty();
    m_sUsingPin.Empty();
    SetDlgItemText(IDC_EDIT_PASSCODE, u"");
    SetDlgItemText(IDC_SECUREID_EDIT_SECS, u"");
    SetDlgItemText(IDC_SECUREID_EDIT_USING_PIN, u"");
    return false;
  }
  WipeText(m_sPasscode);
  m_sPasscode = CString(passcode);
  WipeText(passcode);
  m_nSecondsLeft = seconds;
  m_sSeconds.Format(u"%d", seconds);
  // Single boxes are written in place of UpdateData(FALSE), which would also overwrite a PIN or
  // passphrase being typed at that moment.
  SetDlgItemText(IDC_EDIT_PASSCODE, m_sPasscode);
  SetDlgItemText(IDC_SECUREID_EDIT_SECS, m_sSeconds);
  SetTimer(kPasscodeTimer, 1000);
  return true;
}

void CRSASecureIDDlg::OnRefresh() {
  if (!UpdateData(TRUE)) return;
  // The "Using PIN" text is set here and not in FetchPasscode, because a renewal by the timer uses
  // the same m_sPin and the answer stays the same.
  if (FetchPasscode()) {
    m_sUsingPin = m_sPin.IsEmpty() ? u"No" : u"Yes";
    SetDlgItemText(IDC_SECUREID_EDIT_USING_PIN, m_sUsingPin);
  }
}

void CRSASecureIDDlg::OnTimer(UINT_PTR id) {
  if (id != kPasscodeTimer) return;
  // With 2 seconds left, the next ticks show 1 and then 0, and the third one fetches a new
  // passcode.
  if (m_nSecondsLeft > 0) {
    --m_nSecondsLeft;
    m_sSeconds.Format(u"%d", m_nSecondsLeft);
    SetDlgItemText(IDC_SECUREID_EDIT_SECS, m_sSeconds);
  } else {
    FetchPasscode();
  }
}

void CRSASecureIDDlg::OnPassphraseFocus(bool gained) {
  SIPINFO info{};
  info.cbSize = sizeof info;
  if (gained) {
    // The input panel's flags are saved on entry and put back on leaving, so word completion is
    // off just while the passphrase is typed. The saved value is meaningful once the box has
    // gained the focus.
    SHSipInfo(SPI_GETSIPINFO, 0, &info, 0);
    m_savedSipFlags = info.fdwFlags;
    info.fdwFlags |= SIPF_DISABLECOMPLETION;
  } else {
    info.fdwFlags = m_savedSipFlags;
  }
  SHSipInfo(SPI_SETSIPINFO, 0, &info, 0);
  SHSipPreference(this, SIP_DOWN);
  SHSipPreference(this, SIP_UP);
}

void CRSASecureIDDlg::OnPaint() {
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"RSA SecurID");
}

BOOL CRSASecureIDDlg::OnHelpInfo() {
  PROCESS_INFORMATION information{};
  CreateProcessW(u"PegHelp.exe", u"file:VPNClient.htm#RSASecurIDSetup", nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                 nullptr, &information);
  return TRUE;
}

void CRSASecureIDDlg::OnOK() {
  auto* list = static_cast<CListCtrl*>(GetDlgItem(IDC_LIST_RSA_SECUREID_TOKENS));
  if (list->GetNextItem(-1, LVNI_SELECTED) < 0) {
    MessageBox(u"Please try again after: \n1. Selecting a token from the list of tokens \n2. Making sure you have entered "
               u"the Pin and Passphrase (if required)  \n3. Pressing \"Refresh Passcode\" to display your Passcode.");
    return;
  }
  if (m_sPasscode.IsEmpty()) {
    MessageBox(u"Please try again after: \n1. Making sure you have entered the Pin and Passphrase (if required) \n2. "
               u"Pressing \"Refresh Passcode\" to display your passcode.");
    return;
  }
  MessageBox(u"The displayed Passcode will be copied over to the Extended Authentication screen as your Passcode / "
             u"Password.");
  KillTimer(kPasscodeTimer);
  SHSipPreference(this, SIP_DOWN);
  // The base class's OnOK is not called: it would run UpdateData(TRUE) and take in a PIN typed
  // after the last fetch, which need not belong to the passcode handed over.
  EndDialog(IDOK);
}

void CRSASecureIDDlg::OnCancel() {
  KillTimer(kPasscodeTimer);
  SHSipPreference(this, SIP_DOWN);
  EndDialog(IDCANCEL);
}
