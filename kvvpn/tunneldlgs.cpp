/*
 * Runs the pages that set a connection's virtual adapter and its secured subnets, plus the small
 * dialog that edits one address range. Both pages copy the caller's record into their controls,
 * and TakeData checks the input and writes it back to the record. Finishing then saves the record
 * through the policy manager and closes the page, while going back updates only the record. Each
 * page leaves a step number in the caller's variable (0 cancelled, 1 or 2 back, 4 saved), so
 * record, manager and step variable must outlive the page. The range dialog knows nothing of the
 * record: it passes its address and mask through its own fields.
 */
#include "kvvpn/tunneldlgs.h"

#include <cstring>

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/resource.h"
#include "kvvpn/setupdlgs.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace {

constexpr const WCHAR* kCaption = u"Kestrova VPN";
constexpr const WCHAR* kBadAddress =
    u"The \"IP Address\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255.";
constexpr const WCHAR* kBadMask =
    u"The \"Subnet Mask\" specified is not valid.  Each byte in an IP Address is a number between 0 and 255.";

// Returns the pressed button's id, so callers that pass MB_YESNO compare it with IDYES. The
// foreground flag keeps the box from opening behind another window.
int Message(CWnd* owner, const WCHAR* text, UINT type = MB_OK) {
  return owner->MessageBox(text, kCaption, type | MB_SETFOREGROUND);
}

// Four byte fields from `first` on.
void WriteBytes(CWnd& dialog, int first, const IPAddress& address) {
  for (int i = 0; i < 4; ++i) {
    CString text;
    text.Format(u"%d", address.Data()[i]);
    dialog.SetDlgItemText(first + i, text);
  }
}

// Joins the fields as typed, without checking them: 10, blank, 0 and 1 give "10..0.1". The
// digit-only style still lets in values such as 999, so callers that need a valid address must
// test the text.
CString JoinBytes(const CWnd& dialog, int first) {
  CString text;
  for (int i = 0; i < 4; ++i) {
    CString part;
    dialog.GetDlgItemText(first + i, part);
    if (i > 0) text += u'.';
    text += part;
  }
  return text;
}

bool SameAddress(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.Data(), b.Data(), 4) == 0; }

void Paint(CWnd* window, const WCHAR* title) {
  CPaintDC dc(window);
  PaintDialogHeader(&dc, title);
}

}  // namespace

// Saves the whole record and tells the user about a failure itself. On false the caller must keep
// its page open so that the input isn't lost.
bool StoreConnectionFromPage(CWnd& page, PolicyManager& manager, PolicyGuiData& data) {
  HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
  StatusCode status = MSUCCESS;
  manager.WriteToPolicyStore(status, data);
  // The cursor is restored before the result is looked at, so the error box doesn't appear under
  // the wait cursor.
  SetCursor(previous);
  // Only negative statuses are failures; the failing status is first mapped to the one shown to
  // the user, and number and text both come from that mapped value.
  if (status >= 0) return true;
  const std::int32_t shown = StoreStatusForUser(status);
  CString text;
  text.Format(u"The secure connection could not be saved.\n(Error: %d) %s", static_cast<int>(shown), GetStatusText(shown));
  Message(&page, text);
  return false;
}

IPAddress NetworkAddressOf(const IPAddress& address, const IPAddress& mask) {
  const uint8_t* a = address.Data();
  const uint8_t* m = mask.Data();
  return IPAddress(static_cast<uint8_t>(a[0] & m[0]), static_cast<uint8_t>(a[1] & m[1]), static_cast<uint8_t>(a[2] & m[2]),
                   static_cast<uint8_t>(a[3] & m[3]));
}

const mfc::DialogTemplate& VirtualAdapterSetupDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The dots have ids of their own because EnableAddressFields greys them with the fields. A dot
  // added or renumbered here must be changed in that id list too.
  static const mfc::DialogTemplate dialog{
      IDD_VIRTUAL_ADAPTER_SETUP,
      u"Virtual Adapter Setup",
      163,
      121,
      8,
      u"Arial",
      {
          {IDC_CHECK_VIRTUAL_ADAPTER, ControlKind::CheckBox, u"Enable virtual adapter", 6, 21, 85, 10, 0},
          {IDC_GROUP_VIRTUAL_ADAPTER, ControlKind::GroupBox, u"Virtual adapter settings", 6, 33, 149, 62, 0},
          {IDC_CHECK_FROM_SERVER, ControlKind::CheckBox, u"Get IP address from Server", 12, 43, 104, 10, 0},
          {IDC_STATIC_IP_ADDRESS, ControlKind::Label, u"IP address", 11, 57, 39, 11, 0},
          {IDC_EDIT_ADAPTER_ADDRESS_1, ControlKind::Edit, nullptr, 60, 54, 16, 14, st::kDigits},
          {1178, ControlKind::Label, u".", 77, 57, 5, 8, 0},
          {IDC_EDIT_ADAPTER_ADDRESS_1 + 1, ControlKind::Edit, nullptr, 84, 54, 16, 14, st::kDigits},
          {1182, ControlKind::Label, u".", 101, 57, 5, 8, 0},
          {IDC_EDIT_ADAPTER_ADDRESS_1 + 2, ControlKind::Edit, nullptr, 108, 54, 16, 14, st::kDigits},
          {1183, ControlKind::Label, u".", 125, 57, 5, 8, 0},
          {IDC_EDIT_ADAPTER_ADDRESS_1 + 3, ControlKind::Edit, nullptr, 132, 54, 16, 14, st::kDigits},
          {IDC_STATIC_SUBNET_MASK, ControlKind::Label, u"Subnet mask", 11, 76, 44, 12, 0},
          {IDC_EDIT_ADAPTER_MASK_1, ControlKind::Edit, nullptr, 60, 74, 16, 14, st::kDigits},
          {1184, ControlKind::Label, u".", 77, 77, 5, 8, 0},
          {IDC_EDIT_ADAPTER_MASK_1 + 1, ControlKind::Edit, nullptr, 84, 74, 16, 14, st::kDigits},
          {1185, ControlKind::Label, u".", 101, 77, 5, 8, 0},
          {IDC_EDIT_ADAPTER_MASK_1 + 2, ControlKind::Edit, nullptr, 108, 74, 16, 14, st::kDigits},
          {1186, ControlKind::Label, u".", 125, 77, 5, 8, 0},
          {IDC_EDIT_ADAPTER_MASK_1 + 3, ControlKind::Edit, nullptr, 132, 74, 16, 14, st::kDigits},
          {IDC_BUTTON_ADAPTER_NEXT, ControlKind::DefaultButton, u"Next >>", 112, 100, 39, 14, 0},
          {IDC_BUTTON_ADAPTER_BACK, ControlKind::PushButton, u"<< Back", 62, 100, 39, 14, 0},
          {IDC_BUTTON_ADAPTER_CANCEL, ControlKind::PushButton, u"Cancel", 12, 100, 39, 14, 0},
      }};
  return dialog;
}

const mfc::DialogTemplate& SecureRoutingSetupDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // Delete starts disabled because no row is selected yet; OnNotify enables it. Single selection
  // lets the code ask for the first selected row and treat it as the only one.
  static const mfc::DialogTemplate dialog{
      IDD_SECURE_ROUTING_SETUP,
      u"Secure Routing Setup",
      163,
      120,
      8,
      u"Arial",
      {
          {1102, ControlKind::Label, u"IP address ranges to be secured:", 7, 20, 109, 9, 0},
          {IDC_LIST_SUBNETS, ControlKind::ListView, nullptr, 4, 32, 108, 44, st::kSingleSelection},
          {IDC_BUTTON_SUBNET_NEW, ControlKind::PushButton, u"New", 118, 36, 38, 14, 0},
          {IDC_BUTTON_SUBNET_DELETE, ControlKind::PushButton, u"Delete", 118, 57, 38, 14, st::kDisabled},
          {IDC_CHECK_SPLIT_TUNNEL, ControlKind::CheckBox, u"Allow remaining traffic in clear", 5, 82, 114, 10, 0},
          {IDC_BUTTON_ROUTING_FINISH, ControlKind::DefaultButton, u"Finish", 112, 100, 39, 14, 0},
          {IDC_BUTTON_ROUTING_BACK, ControlKind::PushButton, u"<< Back", 62, 100, 39, 14, 0},
          {IDC_BUTTON_ROUTING_CANCEL, ControlKind::PushButton, u"Cancel", 12, 100, 39, 14, 0},
      }};
  return dialog;
}

const mfc::DialogTemplate& IPAddressRangeDialogTemplate() {
  using mfc::ControlKind;
  namespace st = mfc::style;
  // The dots can share IDC_STATIC here, since this dialog never has to find one of them.
  static const mfc::DialogTemplate dialog{
      IDD_IP_ADDRESS_RANGE,
      u"IP address range",
      143,
      82,
      8,
      u"Arial",
      {
          {IDC_STATIC_IP_ADDRESS, ControlKind::Label, u"IP address", 3, 10, 36, 10, 0},
          {IDC_EDIT_RANGE_ADDRESS_1, ControlKind::Edit, nullptr, 50, 8, 16, 14, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 67, 11, 5, 8, 0},
          {IDC_EDIT_RANGE_ADDRESS_1 + 1, ControlKind::Edit, nullptr, 73, 8, 16, 14, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 90, 11, 5, 8, 0},
          {IDC_EDIT_RANGE_ADDRESS_1 + 2, ControlKind::Edit, nullptr, 96, 8, 16, 14, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 113, 11, 5, 8, 0},
          {IDC_EDIT_RANGE_ADDRESS_1 + 3, ControlKind::Edit, nullptr, 120, 8, 16, 14, st::kDigits},
          {IDC_STATIC_SUBNET_MASK, ControlKind::Label, u"Subnet mask", 3, 33, 44, 11, 0},
          {IDC_EDIT_RANGE_MASK_1, ControlKind::Edit, nullptr, 50, 33, 16, 14, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 67, 36, 5, 8, 0},
          {IDC_EDIT_RANGE_MASK_1 + 1, ControlKind::Edit, nullptr, 74, 33, 16, 14, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 91, 36, 5, 8, 0},
          {IDC_EDIT_RANGE_MASK_1 + 2, ControlKind::Edit, nullptr, 96, 33, 16, 14, st::kDigits},
          {mfc::IDC_STATIC, ControlKind::Label, u".", 113, 36, 5, 8, 0},
          {IDC_EDIT_RANGE_MASK_1 + 3, ControlKind::Edit, nullptr, 120, 33, 16, 14, st::kDigits},
          {IDC_BUTTON_RANGE_OK, ControlKind::DefaultButton, u"OK", 34, 61, 38, 14, 0},
          {IDC_BUTTON_RANGE_CANCEL, ControlKind::PushButton, u"Cancel", 90, 61, 38, 14, 0},
      }};
  return dialog;
}

// ---- Virtual Adapter Setup

CVirtualAdapterSetupDlg::CVirtualAdapterSetupDlg(PolicyGuiData& data, PolicyManager& manager, int& step, CWnd* parent)
    : CDialog(VirtualAdapterSetupDialogTemplate(), parent),
      m_bVirtualAdapter(data.GetVirtualAdapterEnabled() ? 1 : 0),
      m_bFromServer(data.GetModeConfigEnabled() ? 1 : 0),
      m_ipAddress(data.GetVirtualAdapterAddress()),
      m_ipMask(data.GetVirtualAdapterSubnetMask()),
      m_data(data),
      m_manager(manager),
      m_step(step) {}

// Only the two check boxes are exchanged. The address and mask bytes travel through WriteBytes and
// JoinBytes instead, so UpdateData alone doesn't refresh them.
void CVirtualAdapterSetupDlg::DoDataExchange(CDataExchange* exchange) {
  DDX_Check(exchange, IDC_CHECK_VIRTUAL_ADAPTER, m_bVirtualAdapter);
  DDX_Check(exchange, IDC_CHECK_FROM_SERVER, m_bFromServer);
}

BOOL CVirtualAdapterSetupDlg::OnInitDialog() {
  // The base call comes first: it runs the data exchange that sets the check boxes, and OnEnable
  // below reads their state from the controls.
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_UP);
  SHDoneButton(this, SHDB_HIDE);
  WriteBytes(*this, IDC_EDIT_ADAPTER_ADDRESS_1, m_ipAddress);
  WriteBytes(*this, IDC_EDIT_ADAPTER_MASK_1, m_ipMask);
  OnEnable();
  // This has to follow OnEnable, which may just have enabled the same controls.
  if (m_data.GetReadOnly()) {
    GetDlgItem(IDC_CHECK_VIRTUAL_ADAPTER)->EnableWindow(FALSE);
    GetDlgItem(IDC_CHECK_FROM_SERVER)->EnableWindow(FALSE);
    for (int i = 0; i < 4; ++i) {
      GetDlgItem(IDC_EDIT_ADAPTER_ADDRESS_1 + i)->EnableWindow(FALSE);
      GetDlgItem(IDC_EDIT_ADAPTER_MASK_1 + i)->EnableWindow(FALSE);
    }
  }
  // The hidden box still holds the record's setting, and OnEnable and TakeData go on reading it;
  // the page shows the state without letting the user change it.
  GetDlgItem(IDC_CHECK_VIRTUAL_ADAPTER)->ShowWindow(SW_HIDE);
  GetDlgItem(IDC_CHECK_FROM_SERVER)->SetFocus();
  SetDlgItemText(IDC_BUTTON_ADAPTER_NEXT, u"Finish");
  // FALSE tells the dialog manager that the focus has been set here; TRUE would move it to the
  // first control in tab order.
  return FALSE;
}

void CVirtualAdapterSetupDlg::EnableAddressFields(bool enable) {
  for (int id : {IDC_STATIC_IP_ADDRESS, IDC_STATIC_SUBNET_MASK, 1178, 1182, 1183, 1184, 1185, 1186})
    GetDlgItem(id)->EnableWindow(enable);
  for (int i = 0; i < 4; ++i) {
    GetDlgItem(IDC_EDIT_ADAPTER_ADDRESS_1 + i)->EnableWindow(enable);
    GetDlgItem(IDC_EDIT_ADAPTER_MASK_1 + i)->EnableWindow(enable);
  }
}

// The two boxes cascade: without the adapter everything below it is greyed, and with it the server
// box decides about the address fields. That is why the enabled branch ends in OnFromServer.
void CVirtualAdapterSetupDlg::OnEnable() {
  const bool on = IsDlgButtonChecked(IDC_CHECK_VIRTUAL_ADAPTER) == BST_CHECKED;
  GetDlgItem(IDC_GROUP_VIRTUAL_ADAPTER)->EnableWindow(on);
  GetDlgItem(IDC_CHECK_FROM_SERVER)->EnableWindow(on);
  if (on) {
    OnFromServer();
  } else {
    EnableAddressFields(false);
  }
}

void CVirtualAdapterSetupDlg::OnFromServer() {
  // A ticked box means the server supplies the address, so typing one is blocked; unticking makes
  // the fields editable again.
  EnableAddressFields(IsDlgButtonChecked(IDC_CHECK_FROM_SERVER) != BST_CHECKED);
}

// Moves the input into the record, with `full` set when finishing and clear when going back. Going
// back skips the checks, so a half-filled page doesn't trap the user. False means that a message
// was shown or the exchange failed, and the page must stay open. A read-only record counts as
// success with nothing written.
bool CVirtualAdapterSetupDlg::TakeData(bool full) {
  if (m_data.GetReadOnly()) return true;
  if (!UpdateData(TRUE)) return false;
  const CString address = JoinBytes(*this, IDC_EDIT_ADAPTER_ADDRESS_1);
  const CString mask = JoinBytes(*this, IDC_EDIT_ADAPTER_MASK_1);
  // Address and mask are checked even if the server is to supply them, because the values in the
  // greyed fields are stored as well.
  if (full) {
    if (!IsSameIPAddressText(address)) {
      Message(this, kBadAddress);
      return false;
    }
    if (!IsSameIPAddressText(mask)) {
      Message(this, kBadMask);
      return false;
    }
  }
  m_ipAddress = IPAddressFromWideString(address);
  m_ipMask = IPAddressFromWideString(mask);
  // Whether the address can serve as a host matters only when the adapter is on and its address is
  // typed in.
  if (full && m_bVirtualAdapter != 0 && m_bFromServer == 0) {
    const uint8_t* bytes = m_ipAddress.Data();
    if (bytes[0] == 0 || bytes[3] == 0 || SameAddress(m_ipAddress, NetworkAddressOf(m_ipAddress, m_ipMask))) {
      CString text;
      text.Format(
          u"\"%d.%d.%d.%d\" is not a valid address for the virtual adapter.\n\nA valid address must:\n1. have non-zero first "
          u"and last bytes.\n2. not be the same as the network address of its subnet.",
          bytes[0], bytes[1], bytes[2], bytes[3]);
      Message(this, text);
      return false;
    }
  }
  // The record is written only after the last check, so refused input leaves it as it was.
  m_data.SetVirtualAdapterEnabled(m_bVirtualAdapter != 0);
  m_data.SetVirtualAdapterAddress(m_ipAddress);
  m_data.SetVirtualAdapterSubnetMask(m_ipMask);
  // Getting the address from the server depends on the adapter: with the adapter off this is
  // stored as off, even if the server box is ticked.
  m_data.SetModeConfigEnabled(m_bVirtualAdapter != 0 && m_bFromServer != 0);
  return true;
}

// The common way out of the page. The step is set before the dialog ends so that the caller finds
// it once DoModal returns, and the input panel raised in OnInitDialog is lowered again.
void CVirtualAdapterSetupDlg::Close(int step, int result) {
  m_step = step;
  SHSipPreference(this, SIP_DOWN);
  EndDialog(result);
}

BOOL CVirtualAdapterSetupDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDC_CHECK_VIRTUAL_ADAPTER:
        OnEnable();
        return TRUE;
      case IDC_CHECK_FROM_SERVER:
        OnFromServer();
        return TRUE;
      case IDC_BUTTON_ADAPTER_NEXT:
        OnOK();
        return TRUE;
      case IDC_BUTTON_ADAPTER_BACK:
        // Going back keeps the input in the record but doesn't save it to the policy store; that
        // happens only in OnOK.
        if (TakeData(false)) Close(1, IDOK);
        return TRUE;
      case IDC_BUTTON_ADAPTER_CANCEL:
        OnCancel();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// The order matters: the store gets the record that TakeData has just filled. If either step
// fails, the page stays open for another try, and after a failed save the record already holds the
// new values.
void CVirtualAdapterSetupDlg::OnOK() {
  if (!TakeData(true)) return;
  if (!StoreConnectionFromPage(*this, m_manager, m_data)) return;
  Close(4, IDOK);
}

// Nothing typed since the page opened reaches the record, because only TakeData writes it.
void CVirtualAdapterSetupDlg::OnCancel() { Close(0, IDCANCEL); }

void CVirtualAdapterSetupDlg::OnPaint() { Paint(this, u"Virtual Adapter setup"); }

BOOL CVirtualAdapterSetupDlg::OnHelpInfo() {
  ShowHelpTopic(u"VirtualAdaptorSetup");
  return TRUE;
}

// ---- Secure Routing Setup

CSecureRoutingSetupDlg::CSecureRoutingSetupDlg(PolicyGuiData& data, PolicyManager& manager, int& step, CWnd* parent)
    : CDialog(SecureRoutingSetupDialogTemplate(), parent),
      m_bSplitTunnel(data.GetSplitTunnel() ? 1 : 0),
      m_data(data),
      m_manager(manager),
      m_step(step) {}

// Valid only while the dialog's window exists, because the control is looked up on each call.
CListCtrl& CSecureRoutingSetupDlg::List() const { return *static_cast<CListCtrl*>(GetDlgItem(IDC_LIST_SUBNETS)); }

// With the virtual adapter on, row 0 shows the adapter's own network and isn't part of the stored
// list. Code that edits, deletes or saves rows must start from this index.
int CSecureRoutingSetupDlg::FirstEditableRow() const { return m_data.GetVirtualAdapterEnabled() ? 1 : 0; }

void CSecureRoutingSetupDlg::DoDataExchange(CDataExchange* exchange) {
  DDX_Check(exchange, IDC_CHECK_SPLIT_TUNNEL, m_bSplitTunnel);
}

BOOL CSecureRoutingSetupDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_DOWN);
  SHDoneButton(this, SHDB_HIDE);
  CListCtrl& list = List();
  list.InsertColumn(0, u"IP Address", LVCFMT_LEFT, 75);
  list.InsertColumn(1, u"Subnet Mask", LVCFMT_LEFT, 100);
  list.SetExtendedStyle(LVS_EX_FULLROWSELECT);
  const MStringList& subnets = m_data.GetTunnelSubnets();
  for (MStringList::ConstIterator it = subnets.Begin(); !(it == subnets.End()); ++it) {
    const CString text = TStringToCString(*it);
    const int colon = text.Find(u':');
    const int row = list.InsertItem(list.GetItemCount(), colon >= 0 ? CString(text.Left(colon)) : text);
    list.SetItemText(row, 1, colon >= 0 ? text.Mid(colon + 1) : CString());
  }
  if (m_data.GetVirtualAdapterEnabled()) {
    const IPAddress& mask = m_data.GetVirtualAdapterSubnetMask();
    const CString network = CString(u"(") + IPAddressToCString(NetworkAddressOf(m_data.GetVirtualAdapterAddress(), mask));
    list.InsertItem(0, network);
    list.SetItemText(0, 1, IPAddressToCString(mask) + CString(u")"));
  }
  // The hidden box still carries the record's value through the data exchange, so TakeData writes
  // the same setting back.
  GetDlgItem(IDC_CHECK_SPLIT_TUNNEL)->ShowWindow(SW_HIDE);
  if (m_data.GetReadOnly()) {
    for (int id : {IDC_LIST_SUBNETS, IDC_BUTTON_SUBNET_NEW, IDC_BUTTON_SUBNET_DELETE}) GetDlgItem(id)->EnableWindow(FALSE);
  }
  return TRUE;
}

BOOL CSecureRoutingSetupDlg::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  const auto* note = reinterpret_cast<const NMLISTVIEW*>(lParam);
  if (static_cast<int>(wParam) == IDC_LIST_SUBNETS && note != nullptr) {
    if (note->hdr.code == NM_CLICK) {
      const int selected = List().GetNextItem(-1, LVNI_SELECTED);
      // With no selection the index is -1 and Delete is switched off. It also stays off for row 0
      // while that row shows the adapter's network.
      GetDlgItem(IDC_BUTTON_SUBNET_DELETE)->EnableWindow(selected >= 0 && selected >= FirstEditableRow());
      return TRUE;
    }
    if (note->hdr.code == NM_DBLCLK) {
      // A double click beside the rows reports item -1, which is below either possible first row,
      // so nothing opens.
      if (note->iItem >= FirstEditableRow()) OnEditRow(note->iItem);
      return TRUE;
    }
  }
  return CDialog::OnNotify(wParam, lParam, result);
}

void CSecureRoutingSetupDlg::OnNew() {
  CIPAddressRangeDlg range(nullptr);
  range.m_ipAddress = IPAddress(0, 0, 0, 0);
  range.m_ipMask = IPAddress(255, 255, 255, 0);
  CListCtrl& list = List();
  while (range.DoModal() == IDOK) {
    const CString network = IPAddressToCString(NetworkAddressOf(range.m_ipAddress, range.m_ipMask));
    const CString mask = IPAddressToCString(range.m_ipMask);
    bool found = false;
    for (int row = 0; row < list.GetItemCount() && !found; ++row) found = list.GetItemText(row, 0) == network;
    if (!found) {
      const int row = list.InsertItem(list.GetItemCount(), network);
      list.SetItemText(row, 1, mask);
      break;
    }
    Message(this, u"An entry with same address range already exist.");
  }
  // The range dialog raises the input panel and doesn't lower it, so this page does so after OK
  // and Cancel alike.
  SHSipPreference(this, SIP_DOWN);
}

// Reads the row's text back into addresses for the range dialog and replaces both columns on OK.
// The address needs no masking here because the range dialog hands back a network address. The row
// must be an editable one: the brackets of the adapter's row aren't part of an address.
void CSecureRoutingSetupDlg::OnEditRow(int row) {
  CListCtrl& list = List();
  CIPAddressRangeDlg range(nullptr);
  range.m_ipAddress = IPAddressFromWideString(list.GetItemText(row, 0));
  range.m_ipMask = IPAddressFromWideString(list.GetItemText(row, 1));
  if (range.DoModal() == IDOK) {
    list.SetItemText(row, 0, IPAddressToCString(range.m_ipAddress));
    list.SetItemText(row, 1, IPAddressToCString(range.m_ipMask));
  }
  SHSipPreference(this, SIP_DOWN);
}

void CSecureRoutingSetupDlg::OnDelete() {
  const int selected = List().GetNextItem(-1, LVNI_SELECTED);
  // Checked again here because the button's state is refreshed only by clicks in the list; the
  // adapter's row must not be removed, or the row offset would no longer fit.
  if (selected < 0 || selected < FirstEditableRow()) return;
  if (Message(this, u"Are you sure you want to delete this item?", MB_YESNO) == IDYES) List().DeleteItem(selected);
}

void CSecureRoutingSetupDlg::OnSplitTunnel() {
  // Brings the new state of the box into m_bSplitTunnel first; the warning appears when the option
  // is turned on, not when it is turned off.
  UpdateData(TRUE);
  if (m_bSplitTunnel != 0) {
    Message(this, u"Please note that selecting this option might allow anyone to access your device in the clear.");
  }
}

// Rebuilds the record's subnet list from the rows. `finish` adds the demand for at least one
// subnet, while going back accepts an empty list. A read-only record is left alone and counts as
// success.
bool CSecureRoutingSetupDlg::TakeData(bool finish) {
  if (m_data.GetReadOnly()) return true;
  if (!UpdateData(TRUE)) return false;
  CListCtrl& list = List();
  const int first = FirstEditableRow();
  // The adapter's row doesn't count: with the adapter on, `first` is 1, so a list holding just
  // that row is refused.
  if (finish && list.GetItemCount() <= first) {
    Message(this, u"At least one subnet is required for \"Specified IP address ranges\" criteria.");
    return false;
  }
  MStringList subnets;
  for (int row = list.GetItemCount() - 1; row >= first; --row) {
    // Builds the "address:mask" form that OnInitDialog splits at the colon; the two must change
    // together.
    const CString entry = list.GetItemText(row, 0) + CString(u":") + list.GetItemText(row, 1);
    TDynamicString text;
    WideToTString(entry, text);
    subnets.Add(text);
  }
  m_data.SetTunnelCriteria(1);
  m_data.SetTunnelSubnets(subnets);
  m_data.SetSplitTunnel(m_bSplitTunnel != 0);
  return true;
}

// Same contract as on the adapter page: the step is in place before DoModal returns, and the input
// panel is down.
void CSecureRoutingSetupDlg::Close(int step, int result) {
  m_step = step;
  SHSipPreference(this, SIP_DOWN);
  EndDialog(result);
}

BOOL CSecureRoutingSetupDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDC_BUTTON_SUBNET_NEW:
        OnNew();
        return TRUE;
      case IDC_BUTTON_SUBNET_DELETE:
        OnDelete();
        return TRUE;
      case IDC_CHECK_SPLIT_TUNNEL:
        OnSplitTunnel();
        return TRUE;
      case IDC_BUTTON_ROUTING_FINISH:
        OnOK();
        return TRUE;
      case IDC_BUTTON_ROUTING_BACK:
        // Back hands the subnets to the record without saving them and reports step 2.
        if (TakeData(false)) Close(2, IDOK);
        return TRUE;
      case IDC_BUTTON_ROUTING_CANCEL:
        OnCancel();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// The page closes with step 4 only when the input was accepted and the record was saved; otherwise
// it stays open with its rows intact.
void CSecureRoutingSetupDlg::OnOK() {
  if (!TakeData(true)) return;
  if (!StoreConnectionFromPage(*this, m_manager, m_data)) return;
  Close(4, IDOK);
}

void CSecureRoutingSetupDlg::OnCancel() { Close(0, IDCANCEL); }

void CSecureRoutingSetupDlg::OnPaint() { Paint(this, u"Secure tunnel criteria"); }

BOOL CSecureRoutingSetupDlg::OnHelpInfo() {
  ShowHelpTopic(u"SpecifiedIP");
  return TRUE;
}

// ---- IP address range

CIPAddressRangeDlg::CIPAddressRangeDlg(CWnd* parent)
    : CDialog(IPAddressRangeDialogTemplate(), parent), m_ipAddress(0, 0, 0, 0), m_ipMask(255, 255, 255, 0) {}

BOOL CIPAddressRangeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_UP);
  SHDoneButton(this, SHDB_HIDE);
  WriteBytes(*this, IDC_EDIT_RANGE_ADDRESS_1, m_ipAddress);
  WriteBytes(*this, IDC_EDIT_RANGE_MASK_1, m_ipMask);
  return TRUE;
}

BOOL CIPAddressRangeDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDC_BUTTON_RANGE_OK:
        OnOK();
        return TRUE;
      case IDC_BUTTON_RANGE_CANCEL:
        OnCancel();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Accepts the range and leaves its network address in m_ipAddress. Each early return keeps the
// dialog open with the input in place. The fields may change before the user agrees, so callers
// should use them only after IDOK.
void CIPAddressRangeDlg::OnOK() {
  const CString address = JoinBytes(*this, IDC_EDIT_RANGE_ADDRESS_1);
  const CString mask = JoinBytes(*this, IDC_EDIT_RANGE_MASK_1);
  if (!IsSameIPAddressText(address)) {
    Message(this, kBadAddress);
    return;
  }
  if (!IsSameIPAddressText(mask)) {
    Message(this, kBadMask);
    return;
  }
  // Any four bytes are a mask.
  m_ipAddress = IPAddressFromWideString(address);
  m_ipMask = IPAddressFromWideString(mask);
  const IPAddress network = NetworkAddressOf(m_ipAddress, m_ipMask);
  if (!SameAddress(network, m_ipAddress)) {
    const uint8_t* m = m_ipMask.Data();
    const uint8_t* n = network.Data();
    CString question;
    question.Format(u"For subnet %d.%d.%d.%d, the IP address will be stored as %d.%d.%d.%d.\n\nContinue?", m[0], m[1], m[2],
                    m[3], n[0], n[1], n[2], n[3]);
    // After No, the edit controls still show the typed address, and the next OK reads them afresh.
    if (Message(this, question, MB_YESNO) != IDYES) return;
    m_ipAddress = network;
  }
  EndDialog(IDOK);
}

BOOL CIPAddressRangeDlg::OnHelpInfo() {
  // Opens the same help topic as the routing page that this dialog belongs to.
  ShowHelpTopic(u"SpecifiedIP");
  return TRUE;
}
