/*
 * Runs the wizard page on which a connection's main values are entered, checked and stored. The
 * constructor copies the caller's record into members, and data exchange moves most of them to and
 * from the controls. The gateway bytes and the XAuth type are carried by hand. Check boxes and
 * menu items adapt the page while it is open, and some of them write to the record at once. Finish
 * validates the rest, copies it into the record, stores the connection and reports the next wizard
 * step through a reference.
 */
#include "kvvpn/connectiondetailsdlg.h"

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/resource.h"
#include "kvvpn/setupdlgs.h"
#include "kvvpn/tunneldlgs.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace {

constexpr const WCHAR* kCaption = u"Kestrova VPN";

struct XAuthTypeRow {
  const WCHAR* text;
  std::int32_t value;
};
// The order matters: a row's position is also its index in the combo box, in both directions.
constexpr XAuthTypeRow kXAuthTypes[] = {{u"RADIUS", 1}, {u"SecurID", 5}, {u"NT Domain", 3}};
constexpr int kXAuthTypeCount = 3;

// Turns a stored type into a combo index: 3 gives 2 and 5 gives 1. A value not in the table, such
// as 2, gives 0, so RADIUS is shown.
int XAuthTypeIndexOf(int type) {
  for (int i = 0; i < kXAuthTypeCount; ++i) {
    if (kXAuthTypes[i].value == type) return i;
  }
  return 0;
}

// The wide text as the record's 8-bit form, held for one call.
class Narrow {
 public:
  // Meant as a temporary in a call's argument list: it lives until the full expression ends, so
  // the reference it converts to must not be kept any longer.
  explicit Narrow(const CString& text) { WideToTString(text, m_text); }
  operator const TConstString&() const { return m_text; }  // NOLINT: stands where a string is asked

 private:
  TZeroizingString m_text;  // keys pass through here too
};

}  // namespace

const mfc::DialogTemplate& ConnectionDetailsDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The four gateway boxes need consecutive ids, because the loops below address them as
  // IDC_EDIT_GATEWAY_1 + i. The XAuth type and user name controls start hidden; OnNortel and
  // OnUseXAuth decide when they appear.
  static const mfc::DialogTemplate dialog{
      IDD_CONNECTION_DETAILS,
      u"Connection Details",
      159,
      119,
      8,
      u"Arial",
      {
          {1110, ControlKind::Label, u"Connection name", 7, 17, 60, 8, 0},
          {IDC_EDIT_CONNECTION_NAME, ControlKind::Edit, nullptr, 73, 17, 79, 10, st::kAutoScroll},
          {1114, ControlKind::Label, u"Gateway IP", 7, 28, 53, 8, 0},
          {IDC_EDIT_GATEWAY_1, ControlKind::Edit, nullptr, 73, 28, 16, 10, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 90, 28, 3, 10, 0},
          {IDC_EDIT_GATEWAY_1 + 1, ControlKind::Edit, nullptr, 94, 28, 16, 10, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 111, 28, 3, 10, 0},
          {IDC_EDIT_GATEWAY_1 + 2, ControlKind::Edit, nullptr, 115, 28, 16, 10, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 132, 28, 3, 10, 0},
          {IDC_EDIT_GATEWAY_1 + 3, ControlKind::Edit, nullptr, 136, 28, 16, 10, st::kDigits},
          {IDC_CHECK_NORTEL, ControlKind::CheckBox, nullptr, 7, 40, 10, 10, 0},
          {mfc::IDC_STATIC, ControlKind::Label, u"Nortel Contivity client mode", 19, 40, 65, 22, 0},
          {IDC_CHECK_XAUTH, ControlKind::CheckBox, u"Use XAuth", 88, 40, 49, 10, 0},
          {IDC_STATIC_XAUTH_TYPE, ControlKind::Label, u"Type:", 73, 51, 20, 9, st::kHidden},
          {IDC_COMBO_XAUTH_TYPE, ControlKind::DropDownList, nullptr, 97, 51, 55, 30, st::kSorted | st::kHidden},
          {IDC_STATIC_XAUTH_USERNAME, ControlKind::Label, u"XAuth Username", 7, 64, 64, 9, st::kHidden},
          {IDC_EDIT_XAUTH_USERNAME, ControlKind::Edit, nullptr, 73, 64, 79, 10, st::kHidden},
          {IDC_STATIC_IDENTITY, ControlKind::Label, u"User's identity", 7, 76, 64, 8, 0},
          {IDC_COMBO_IDENTITY, ControlKind::ComboBox, nullptr, 73, 75, 79, 30, st::kSorted},
          {IDC_STATIC_SHARED_SECRET, ControlKind::Label, u"Shared secret", 7, 89, 64, 8, 0},
          {IDC_EDIT_SHARED_SECRET, ControlKind::Edit, nullptr, 73, 88, 51, 10, st::kPassword},
          {IDC_CHECK_MASK, ControlKind::CheckBox, u"Mask", 124, 88, 28, 10, 0},
          {IDC_BUTTON_DETAILS_FINISH, ControlKind::PushButton, u"Finish", 113, 100, 39, 14, 0},
          {IDC_BUTTON_DETAILS_CANCEL, ControlKind::PushButton, u"Cancel", 7, 100, 39, 14, 0},
      }};
  return dialog;
}

const mfc::MenuTemplate& AdvancedMenuTemplate() {
  // The three style ids are marked as one radio group from ID_STYLE_AUTO to ID_STYLE_MANUAL, so
  // their numbers have to stay together in that order.
  static const mfc::MenuTemplate menu{
      IDR_MENU_ADVANCED,
      {
          {0,
           u"Advanced",
           {
               {ID_STYLE_AUTO, u"Auto IKE/IPsec Setup", {}, true},
               {ID_STYLE_VPNA, u"VPN-A", {}, true},
               {ID_STYLE_MANUAL, u"Manually Set Values", {}, true},
               {0, nullptr, {}},
               {ID_IKE_SETUP, u"IKE Setup", {}, false, true},
               {ID_IPSEC_SETUP, u"IPsec Setup", {}},
           }},
      }};
  return menu;
}

int IdentityTypeOfText(const CString& text) {
  if (text == kDeviceIPAddressIdentity) return IDENTITY_IPV4_ADDR;
  if (text.Find(u'@') >= 0) return IDENTITY_USER_FQDN;
  return IDENTITY_FQDN;
}

// The text members are copies, but the record, the manager and the step are held by reference and
// have to outlive the dialog. An identity of the address type is shown as the fixed text and not
// by its stored value, so that IdentityTypeOfText gives the same type back on Finish.
CConnectionDetailsDlg::CConnectionDetailsDlg(PolicyGuiData& data, PolicyManager& manager, int& step, CWnd* parent)
    : CDialog(ConnectionDetailsDialogTemplate(), parent),
      m_sConnectionName(TStringToCString(data.GetConnectionName())),
      m_sIdentity(data.GetIdentityType() == IDENTITY_IPV4_ADDR ? CString(kDeviceIPAddressIdentity)
                                                                : TStringToCString(data.GetUserIdentity())),
      m_sSharedSecret(TStringToCString(data.GetSharedSecret())),
      m_sXAuthUserName(TStringToCString(data.GetXAuthUserName())),
      m_ipGateway(data.GetGatewayAddress()),
      m_sGateway(IPAddressToCString(data.GetGatewayAddress())),
      m_bUseXAuth(data.GetXAuthEnabled() ? 1 : 0),
      m_bNortel(data.GetNortelGW() ? 1 : 0),
      m_xauthType(static_cast<int>(data.GetXAuthType())),
      m_data(data),
      m_manager(manager),
      m_step(step) {}

void CConnectionDetailsDlg::DoDataExchange(CDataExchange* exchange) {
  DDX_Text(exchange, IDC_EDIT_CONNECTION_NAME, m_sConnectionName);
  // A longer name makes UpdateData(TRUE) fail, which stops OnFinish. The identity and the secret
  // are limited while typing instead, by LimitText in OnInitDialog.
  DDV_MaxChars(exchange, m_sConnectionName, kMaxConnectionFieldChars);
  DDX_Text(exchange, IDC_EDIT_XAUTH_USERNAME, m_sXAuthUserName);
  DDX_Text(exchange, IDC_COMBO_IDENTITY, m_sIdentity);
  DDX_Text(exchange, IDC_EDIT_SHARED_SECRET, m_sSharedSecret);
  DDX_Check(exchange, IDC_CHECK_MASK, m_bMask);
  DDX_Check(exchange, IDC_CHECK_XAUTH, m_bUseXAuth);
  DDX_Check(exchange, IDC_CHECK_NORTEL, m_bNortel);
}

BOOL CConnectionDetailsDlg::OnInitDialog() {
  // The base call fills the controls from the members through DoDataExchange. It has to come
  // first, since OnUseXAuth and OnNortel below read the check boxes back into the members.
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_UP);
  SHDoneButton(this, SHDB_HIDE);
  // The menu bar is asked for by resource id, so the template has to be registered under that id
  // beforehand.
  aygshell::RegisterMenuResource(AdvancedMenuTemplate());
  SHMENUBARINFO bar{};
  bar.cbSize = sizeof bar;
  bar.hwndParent = this;
  bar.nToolBarId = IDR_MENU_ADVANCED;
  if (!SHCreateMenuBar(&bar)) return TRUE;
  ShowStyle();

  const uint8_t* bytes = m_ipGateway.Data();
  for (int i = 0; i < 4; ++i) {
    CString text;
    text.Format(u"%d", bytes[i]);
    SetDlgItemText(IDC_EDIT_GATEWAY_1 + i, text);
  }
  auto* identity = static_cast<CComboBox*>(GetDlgItem(IDC_COMBO_IDENTITY));
  identity->AddString(kDeviceIPAddressIdentity);
  identity->LimitText(kMaxConnectionFieldChars);
  static_cast<CEdit*>(GetDlgItem(IDC_EDIT_SHARED_SECRET))->LimitText(kMaxConnectionFieldChars);
  auto* types = static_cast<CComboBox*>(GetDlgItem(IDC_COMBO_XAUTH_TYPE));
  // Inserting at -1 appends without sorting, although the box has the sort style. AddString would
  // put "NT Domain" first and break the match between index and table row.
  for (const auto& row : kXAuthTypes) types->InsertString(-1, row.text);
  types->SetCurSel(XAuthTypeIndexOf(m_xauthType));

  // Both handlers are run once as if their boxes had been clicked, to bring labels and visibility
  // in line with the record. They come before the read-only step because OnUseXAuth can enable the
  // type box, which a read-only record must then disable again.
  OnUseXAuth();
  OnNortel();
  if (m_data.GetReadOnly()) {
    for (int id : {IDC_EDIT_CONNECTION_NAME, IDC_EDIT_GATEWAY_1, IDC_EDIT_GATEWAY_1 + 1, IDC_EDIT_GATEWAY_1 + 2,
                   IDC_EDIT_GATEWAY_1 + 3, IDC_CHECK_NORTEL, IDC_COMBO_IDENTITY, IDC_EDIT_SHARED_SECRET, IDC_CHECK_MASK,
                   IDC_CHECK_XAUTH, IDC_COMBO_XAUTH_TYPE})
      GetDlgItem(id)->EnableWindow(FALSE);
  }
  return TRUE;
}

// Also takes the identity text, because OnNortel writes that member back into its control. Without
// this, text typed since the last exchange would be replaced by the older value.
void CConnectionDetailsDlg::TakeFlags() {
  m_bMask = IsDlgButtonChecked(IDC_CHECK_MASK) == BST_CHECKED ? 1 : 0;
  m_bUseXAuth = IsDlgButtonChecked(IDC_CHECK_XAUTH) == BST_CHECKED ? 1 : 0;
  m_bNortel = IsDlgButtonChecked(IDC_CHECK_NORTEL) == BST_CHECKED ? 1 : 0;
  GetDlgItemText(IDC_COMBO_IDENTITY, m_sIdentity);
}

BOOL CConnectionDetailsDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam);
  const WORD code = HIWORD(wParam);
  switch (id) {
    // Menu choices are handled before the notification code is looked at; the code only matters
    // for the controls below.
    case ID_STYLE_AUTO:
      SetStyle(ID_STYLE_AUTO, AUTO_SETUP_STYLE_AUTO);
      return TRUE;
    case ID_STYLE_VPNA:
      SetStyle(ID_STYLE_VPNA, AUTO_SETUP_STYLE_VPN_A);
      return TRUE;
    case ID_STYLE_MANUAL:
      SetStyle(ID_STYLE_MANUAL, AUTO_SETUP_STYLE_MANUAL);
      return TRUE;
    case ID_IKE_SETUP:
    case ID_IPSEC_SETUP:
      RunSetupDialog(id);
      return TRUE;
    default:
      break;
  }
  if (id == IDC_EDIT_SHARED_SECRET && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
    OnSharedSecretFocus(code == EN_SETFOCUS);
    return TRUE;
  }
  if (code == BN_CLICKED) {
    switch (id) {
      case IDC_CHECK_XAUTH:
        OnUseXAuth();
        return TRUE;
      case IDC_CHECK_NORTEL:
        OnNortel();
        return TRUE;
      case IDC_CHECK_MASK:
        OnMask();
        return TRUE;
      case IDC_BUTTON_DETAILS_FINISH:
        OnFinish();
        return TRUE;
      case IDC_BUTTON_DETAILS_CANCEL:
        OnCancelButton();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Sets the wording and the user name row for XAuth. The type controls are only enabled here, while
// OnNortel shows them, so the type can be chosen only when both boxes are checked.
void CConnectionDetailsDlg::OnUseXAuth() {
  TakeFlags();
  const bool xauth = m_bUseXAuth != 0;
  GetDlgItem(IDC_COMBO_XAUTH_TYPE)->EnableWindow(xauth);
  GetDlgItem(IDC_STATIC_XAUTH_TYPE)->EnableWindow(xauth);
  GetDlgItem(IDC_EDIT_XAUTH_USERNAME)->ShowWindow(xauth ? SW_SHOW : SW_HIDE);
  GetDlgItem(IDC_STATIC_XAUTH_USERNAME)->ShowWindow(xauth ? SW_SHOW : SW_HIDE);
  SetDlgItemText(IDC_STATIC_IDENTITY, xauth ? u"Group Name" : u"User's Identity");
  SetDlgItemText(IDC_STATIC_SHARED_SECRET, xauth ? u"Group Password" : u"Shared Secret");
}

void CConnectionDetailsDlg::OnNortel() {
  TakeFlags();
  auto* identity = static_cast<CComboBox*>(GetDlgItem(IDC_COMBO_IDENTITY));
  CMenu* menu = GetMenuBar();
  if (m_bNortel != 0) {
    const int device = identity->FindStringExact(-1, kDeviceIPAddressIdentity);
    // Nortel mode does not offer the device address: Finish stores the identity as a key id there,
    // so the entry leaves the list and is cleared if it was chosen.
    if (device != CB_ERR) identity->DeleteString(static_cast<UINT>(device));
    if (m_sIdentity == kDeviceIPAddressIdentity) m_sIdentity.Empty();
    ShowStyle();
    if (menu != nullptr) {
      menu->EnableMenuItem(ID_STYLE_AUTO, MF_BYCOMMAND | MF_ENABLED);
      menu->EnableMenuItem(ID_IKE_SETUP, MF_BYCOMMAND | MF_ENABLED);
      menu->EnableMenuItem(ID_IPSEC_SETUP, MF_BYCOMMAND | MF_ENABLED);
    }
  } else {
    // OnInitDialog has already added the entry, and this handler runs again at each change of the
    // box, so the search prevents a second copy.
    if (identity->FindStringExact(-1, kDeviceIPAddressIdentity) == CB_ERR) {
      identity->AddString(kDeviceIPAddressIdentity);
      identity->LimitText(kMaxConnectionFieldChars);
    }
    if (menu != nullptr) menu->EnableMenuItem(ID_STYLE_AUTO, MF_BYCOMMAND | MF_ENABLED);
  }
  const bool nortel = m_bNortel != 0;
  GetDlgItem(IDC_COMBO_XAUTH_TYPE)->ShowWindow(nortel ? SW_SHOW : SW_HIDE);
  GetDlgItem(IDC_STATIC_XAUTH_TYPE)->ShowWindow(nortel ? SW_SHOW : SW_HIDE);
  // The record takes the mode at once, before Finish. After a cancel the callers of the wizard
  // drop their record, so the change goes no further.
  m_data.SetNortelGW(nortel);
  // Puts the identity back after the list was changed: empty if the device address was dropped,
  // otherwise the text TakeFlags has just read.
  SetDlgItemText(IDC_COMBO_IDENTITY, m_sIdentity);
}

void CConnectionDetailsDlg::OnMask() {
  TakeFlags();
  // A password character of 0 makes the edit box show its text plainly.
  static_cast<CEdit*>(GetDlgItem(IDC_EDIT_SHARED_SECRET))->SetPasswordChar(m_bMask != 0 ? u'*' : 0);
}

void CConnectionDetailsDlg::OnSharedSecretFocus(bool gained) {
  SIPINFO info{};
  info.cbSize = sizeof info;
  // The current settings are read first so that only the completion flag changes; if they cannot
  // be read, nothing is written. Completion stays off while the secret has the focus, so the input
  // panel offers no words for it.
  if (!SHSipInfo(SPI_GETSIPINFO, 0, &info, 0)) return;
  if (gained) {
    info.fdwFlags |= SIPF_DISABLECOMPLETION;
  } else {
    info.fdwFlags &= ~SIPF_DISABLECOMPLETION;
  }
  SHSipInfo(SPI_SETSIPINFO, 0, &info, 0);
  SHSipPreference(this, SIP_DOWN);
  SHSipPreference(this, SIP_UP);
}

// Derives the menu's state from the record alone, so it can be called at any time. A style that is
// neither Auto nor VPN-A is marked as Manual, and Auto greys the two setup items because it leaves
// no values to set by hand.
void CConnectionDetailsDlg::ShowStyle() {
  CMenu* menu = GetMenuBar();
  if (menu == nullptr) return;
  const int style = m_data.GetAutoSetupStyle();
  const UINT item = style == AUTO_SETUP_STYLE_AUTO ? ID_STYLE_AUTO : style == AUTO_SETUP_STYLE_VPN_A ? ID_STYLE_VPNA : ID_STYLE_MANUAL;
  menu->CheckMenuRadioItem(ID_STYLE_AUTO, ID_STYLE_MANUAL, item, MF_BYCOMMAND);
  const UINT setup = style == AUTO_SETUP_STYLE_AUTO ? MF_GRAYED : MF_ENABLED;
  menu->EnableMenuItem(ID_IKE_SETUP, MF_BYCOMMAND | setup);
  menu->EnableMenuItem(ID_IPSEC_SETUP, MF_BYCOMMAND | setup);
}

void CConnectionDetailsDlg::SetStyle(UINT item, int style) {
  CMenu* menu = GetMenuBar();
  if (menu != nullptr) {
    menu->CheckMenuRadioItem(ID_STYLE_AUTO, ID_STYLE_MANUAL, item, MF_BYCOMMAND);
    if (style == AUTO_SETUP_STYLE_AUTO) {
      menu->EnableMenuItem(ID_IKE_SETUP, MF_BYCOMMAND | MF_GRAYED);
      menu->EnableMenuItem(ID_IPSEC_SETUP, MF_BYCOMMAND | MF_GRAYED);
    }
  }
  // The record gets the style even when there is no menu bar; the menu only mirrors it.
  m_data.ApplyAutoSetupStyle(style);
}

void CConnectionDetailsDlg::RunSetupDialog(UINT item) {
  if (item == ID_IKE_SETUP) {
    // Both setup dialogs work on the wizard's record directly, so the style has to be settled
    // after they close.
    CIKESetupDlg dialog(m_data, this);
    dialog.DoModal();
  } else {
    CIPSecSetupDlg dialog(m_data, this);
    dialog.DoModal();
  }
  // Whatever the dialog's result: VPN-A forces its values again, and a choice made by hand makes
  // an Auto or Manual connection Manual.
  if (m_data.IsVPNASetupStyle()) {
    SetStyle(ID_STYLE_VPNA, AUTO_SETUP_STYLE_VPN_A);
  } else {
    SetStyle(ID_STYLE_MANUAL, AUTO_SETUP_STYLE_MANUAL);
  }
}

bool CConnectionDetailsDlg::Refuse(const WCHAR* text) {
  MessageBox(text, kCaption, MB_OK | MB_SETFOREGROUND);
  return false;
}

CString CConnectionDetailsDlg::GatewayText() const {
  CString text;
  for (int i = 0; i < 4; ++i) {
    CString part;
    GetDlgItemText(IDC_EDIT_GATEWAY_1 + i, part);
    if (i > 0) text += u'.';
    text += part;
  }
  return text;
}

// Works in three stages: check, copy, store. A refused entry leaves the page open, and since the
// copying starts only after the last check, the record never holds half of a refused set. A
// read-only record skips the first two stages.
void CConnectionDetailsDlg::OnFinish() {
  if (!m_data.GetReadOnly()) {
    // Brings the controls into the members; the checks below look at members, so they would
    // otherwise judge old values.
    if (!UpdateData(TRUE)) return;
    m_sGateway = GatewayText();
    const bool xauth = m_bUseXAuth != 0;
    if (m_sConnectionName.IsEmpty()) {
      Refuse(u"Please enter \"Connection name\".");
      return;
    }
    // The store's object names are the connection name, "_" and a suffix: the shared rule of
    // the client core (also no control character, at most 64 bytes) is answered with the same
    // message.
    if (m_sConnectionName.Find(u':') >= 0 || m_sConnectionName.Find(u'_') >= 0 ||
        ValidateConnectionName(Narrow(m_sConnectionName)) < 0) {
      Refuse(u"The secure connection name cannot contain characters \":_\" (ignore quotes).");
      return;
    }
    if (!IsSameIPAddressText(m_sGateway)) {
      Refuse(u"The \"Tunnel Gateway IP Address\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255.");
      return;
    }
    const IPAddress gateway = IPAddressFromWideString(m_sGateway);
    if (gateway.Data()[0] == 0 || gateway.Data()[3] == 0) {
      Refuse(u"The \"Tunnel Gateway IP Address\" cannot have first/last bytes as 0.");
      return;
    }
    if (m_sIdentity.IsEmpty()) {
      Refuse(xauth ? u"Please enter \"Group Name\"." : u"Please enter \"User's Identity\".");
      return;
    }
    if (m_sSharedSecret.IsEmpty()) {
      Refuse(xauth ? u"Please enter \"Group Password\"." : u"Please enter \"Shared Secret\".");
      return;
    }

    m_data.SetConnectionName(Narrow(m_sConnectionName));
    m_data.SetNortelGW(m_bNortel != 0);
    m_data.SetUserIdentity(Narrow(m_sIdentity));
    // Nortel mode fixes several values whatever the record held before: a key-id identity, no
    // virtual adapter, mode config on, and one subnet with address and mask both zero, which
    // covers any destination and so goes with split tunnelling switched off.
    if (m_bNortel != 0) {
      m_data.SetIdentityType(IDENTITY_KEY_ID);
      m_data.SetVirtualAdapterEnabled(false);
      MStringList subnets;
      subnets.Add(TStringRef("0.0.0.0:0.0.0.0"));
      m_data.SetTunnelSubnets(subnets);
      m_data.SetTunnelCriteria(1);
      m_data.SetSplitTunnel(false);
      m_data.SetModeConfigEnabled(true);
    } else {
      m_data.SetIdentityType(IdentityTypeOfText(m_sIdentity));
    }
    m_data.SetSharedSecret(Narrow(m_sSharedSecret));
    m_data.SetXAuthUserName(Narrow(m_sXAuthUserName));
    m_ipGateway = gateway;
    m_data.SetGatewayAddress(m_ipGateway);
    m_data.SetXAuthEnabled(xauth);
    // The index is -1 when nothing is selected. The range test turns that into row 0, so the table
    // is not read outside its bounds.
    const int type = static_cast<CComboBox*>(GetDlgItem(IDC_COMBO_XAUTH_TYPE))->GetCurSel();
    m_xauthType = kXAuthTypes[type >= 0 && type < kXAuthTypeCount ? type : 0].value;
    m_data.SetXAuthType(m_xauthType);
  }
  // Asked after the copying because the check reads the name from the record. An unset check is
  // skipped. Step 1 makes the wizard open this page again, with the entries kept in the record.
  if (m_nameTaken && m_nameTaken(m_data)) {
    m_step = 1;
    SHSipPreference(this, SIP_DOWN);
    EndDialog(IDOK);
    return;
  }
  // If storing fails, the page stays open with the step unchanged and the user can try again.
  if (!StoreConnectionFromPage(*this, m_manager, m_data)) return;
  m_step = 4;
  SHSipPreference(this, SIP_DOWN);
  EndDialog(IDOK);
}

// This and Finish are the ways out of the page: OnOK, OnCancel and OnClose do nothing, so the page
// does not close without having set the step. Step 0 tells the wizard to give up.
void CConnectionDetailsDlg::OnCancelButton() {
  m_step = 0;
  SHSipPreference(this, SIP_DOWN);
  EndDialog(IDCANCEL);
}

void CConnectionDetailsDlg::OnPaint() {
  CPaintDC dc(this);
  PaintDialogHeader(&dc, u"Secure Connection Details");
  // Marks the menu from the record again at each repaint, including after a setup dialog has
  // covered the page.
  ShowStyle();
}

BOOL CConnectionDetailsDlg::OnHelpInfo() {
  ShowHelpTopic(u"secConDetailScreen");
  return TRUE;
}
