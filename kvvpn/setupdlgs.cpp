/*
 * Shows the two algorithm dialogs over a caller's PolicyGuiData and turns list positions into
 * stored attribute values and back. Each constructor looks up the rows for the record's current
 * values, OnInitDialog fills the lists from the same tables, and OnOK maps the chosen rows back to
 * values. The tables are therefore the one link between screen and record, and a row's index must
 * equal its list position. The dialogs keep a reference to the record, which must outlive them,
 * and change it only in memory; saving it is left to the caller. A value with no row becomes
 * position -1, which OnOK leaves unwritten.
 */
#include "kvvpn/setupdlgs.h"

#include "aygshell/aygshell.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/resource.h"

namespace {

// AES has one algorithm value for its three rows, so only the key length tells them apart; 3-DES
// has key length 0. The IPsec table below needs its own numbers: AES is 7 here but 12 there.
constexpr AlgorithmChoice kIKEEncryptionRows[] = {
    {u"3-DES", 5, 0}, {u"AES-128", 7, 128}, {u"AES-192", 7, 192}, {u"AES-256", 7, 256}};
constexpr AlgorithmChoice kIKEHashRows[] = {{u"MD5", 1, 0}, {u"SHA1", 2, 0}};
constexpr AlgorithmChoice kDHGroupRows[] = {
    {u"Group 1 (768 bits)", 1, 0}, {u"Group 2 (1024 bits)", 2, 0}, {u"Group 5 (1536 bits)", 5, 0}};
constexpr AlgorithmChoice kIPSecEncryptionRows[] = {
    {u"3-DES", 3, 0}, {u"AES-128", 12, 128}, {u"AES-192", 12, 192}, {u"AES-256", 12, 256}};
// "None" is a real choice with value 0, unlike position -1, which means that nothing is selected.
constexpr AlgorithmChoice kIPSecHashRows[] = {{u"MD5", 1, 0}, {u"SHA1", 2, 0}, {u"None", 0, 0}};
// "None" must stay the first row: the IPsec dialog treats position 0 as compression off, both when
// it loads and when it saves.
constexpr AlgorithmChoice kIPSecCompressionRows[] = {{u"None", 0, 0}, {u"Deflate", 2, 0}, {u"LZS", 3, 0}};

// The row count is deduced from the array, so adding a row to a table needs no second edit. The
// result points into the array, which must have static lifetime as the tables above do.
template <std::size_t N>
constexpr AlgorithmChoices Choices(const AlgorithmChoice (&rows)[N]) {
  return AlgorithmChoices{rows, static_cast<int>(N)};
}

// Adds the rows in table order so that position i stands for rows[i]; a sorted list would break
// that link. The selection is set after the strings because it refers to rows already present, and
// -1 leaves the list without a selection.
CComboBox* Fill(CDialog& dialog, int id, const AlgorithmChoices& choices, int selection) {
  auto* list = static_cast<CComboBox*>(dialog.GetDlgItem(id));
  for (int i = 0; i < choices.count; ++i) list->AddString(choices.rows[i].text);
  list->SetCurSel(selection);
  return list;
}

// Gives -1 when the list has no selection, which RowAt turns into null.
int SelectionOf(const CDialog& dialog, int id) { return static_cast<CComboBox*>(dialog.GetDlgItem(id))->GetCurSel(); }

// The row of a list position, or null for no selection.
const AlgorithmChoice* RowAt(const AlgorithmChoices& choices, int index) {
  // Both bounds are checked: with the three Diffie-Hellman rows, 0 to 2 give a row, while -1 and 3
  // give null.
  return index >= 0 && index < choices.count ? &choices.rows[index] : nullptr;
}

void Paint(CWnd* window, const WCHAR* title) {
  // The paint DC has to be created even if little is drawn: its lifetime brackets the paint and
  // validates the window, without which paint messages would keep coming.
  CPaintDC dc(window);
  PaintDialogHeader(&dc, title);
}

}  // namespace

// These are the views that the header exports; the row arrays themselves stay private to the
// unnamed namespace.
const AlgorithmChoices kIKEEncryptionChoices = Choices(kIKEEncryptionRows);
const AlgorithmChoices kIKEHashChoices = Choices(kIKEHashRows);
const AlgorithmChoices kDHGroupChoices = Choices(kDHGroupRows);
const AlgorithmChoices kIPSecEncryptionChoices = Choices(kIPSecEncryptionRows);
const AlgorithmChoices kIPSecHashChoices = Choices(kIPSecHashRows);
const AlgorithmChoices kIPSecCompressionChoices = Choices(kIPSecCompressionRows);

// For the Diffie-Hellman table, value 5 gives position 2, and a value such as 14 gives -1, which
// shows as an empty selection.
int ChoiceIndexOf(const AlgorithmChoices& choices, std::int32_t value) {
  for (int i = 0; i < choices.count; ++i) {
    if (choices.rows[i].value == value) return i;
  }
  return -1;
}

int EncryptionChoiceIndexOf(const AlgorithmChoices& choices, std::int32_t algorithm, std::uint32_t keyLength) {
  for (int i = 0; i < choices.count; ++i) {
    const AlgorithmChoice& row = choices.rows[i];
    // A row with key length 0 accepts any stored length. In the IKE table, algorithm 7 with 192
    // finds position 2, algorithm 5 finds position 0 whatever the length, and 7 with 0 finds
    // nothing.
    if (row.value == algorithm && (row.keyLength == 0 || row.keyLength == keyLength)) return i;
  }
  return -1;
}

// The anchor is appended to a fixed file name, so "ikeScreen" makes the argument
// "file:VPNClient.htm#ikeScreen". The anchors passed in must match those in the help file.
void ShowHelpTopic(const WCHAR* anchor) {
  CString argument(u"file:VPNClient.htm#");
  argument += CString(anchor);
  PROCESS_INFORMATION information{};
  CreateProcessW(u"PegHelp.exe", argument, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &information);
}

const mfc::DialogTemplate& IKESetupDialogTemplate() {
  using mfc::ControlKind;
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid for each dialog made from it.
  static const mfc::DialogTemplate dialog{
      IDD_IKE_SETUP,
      u"IKE Setup",
      167,
      121,
      8,
      u"Arial",
      {
          {1065, ControlKind::Label, u"Encryption algorithm", 6, 23, 68, 8, 0},
          {IDC_COMBO_IKE_ENCRYPTION, ControlKind::DropDownList, nullptr, 82, 21, 76, 56, 0},
          {1066, ControlKind::Label, u"Hash algorithm", 6, 43, 62, 8, 0},
          {IDC_COMBO_IKE_HASH, ControlKind::DropDownList, nullptr, 82, 42, 76, 30, 0},
          {1039, ControlKind::Label, u"Diffie Hellman group", 6, 64, 66, 8, 0},
          {IDC_COMBO_IKE_DHGROUP, ControlKind::DropDownList, nullptr, 82, 62, 76, 45, 0},
          {1074, ControlKind::Label, u"", 131, 82, 10, 8, 0},
          {IDC_BUTTON_IKE_OK, ControlKind::DefaultButton, u"OK", 32, 100, 39, 14, 0},
          {IDC_BUTTON_IKE_CANCEL, ControlKind::PushButton, u"Cancel", 92, 100, 39, 14, 0},
      }};
  return dialog;
}

const mfc::DialogTemplate& IPSecSetupDialogTemplate() {
  using mfc::ControlKind;
  static const mfc::DialogTemplate dialog{
      IDD_IPSEC_SETUP,
      u"IPSec Setup",
      156,
      122,
      8,
      u"Arial",
      {
          {1069, ControlKind::Label, u"Encryption algorithm", 8, 24, 73, 8, 0},
          {IDC_COMBO_IPSEC_ENCRYPTION, ControlKind::DropDownList, nullptr, 89, 22, 60, 56, 0},
          {1070, ControlKind::Label, u"Hash algorithm", 8, 44, 59, 8, 0},
          {IDC_COMBO_IPSEC_HASH, ControlKind::DropDownList, nullptr, 89, 40, 60, 44, 0},
          {1068, ControlKind::Label, u"Compression algorithm", 8, 61, 76, 8, 0},
          {IDC_COMBO_IPSEC_COMPRESSION, ControlKind::DropDownList, nullptr, 89, 59, 60, 41, 0},
          {IDC_CHECK_PFS, ControlKind::CheckBox, u"Perfect forward secrecy", 8, 81, 103, 10, 0},
          {IDC_BUTTON_IPSEC_OK, ControlKind::DefaultButton, u"OK", 32, 100, 39, 14, 0},
          {IDC_BUTTON_IPSEC_CANCEL, ControlKind::PushButton, u"Cancel", 92, 100, 39, 14, 0},
      }};
  return dialog;
}

// ---- IKE Setup

CIKESetupDlg::CIKESetupDlg(PolicyGuiData& data, CWnd* parent)
    : CDialog(IKESetupDialogTemplate(), parent),
      m_nEncryption(EncryptionChoiceIndexOf(kIKEEncryptionChoices, static_cast<std::int32_t>(data.GetIKEEncryption()),
                                            data.GetIKEEncryptionKeyLength())),
      m_nHash(ChoiceIndexOf(kIKEHashChoices, static_cast<std::int32_t>(data.GetIKEHash()))),
      m_nDHGroup(ChoiceIndexOf(kDHGroupChoices, static_cast<std::int32_t>(data.GetIKEDHGroup()))),
      m_data(data) {}

BOOL CIKESetupDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_DOWN);
  SHDoneButton(this, SHDB_HIDE);
  CComboBox* hash = Fill(*this, IDC_COMBO_IKE_HASH, kIKEHashChoices, m_nHash);
  CComboBox* encryption = Fill(*this, IDC_COMBO_IKE_ENCRYPTION, kIKEEncryptionChoices, m_nEncryption);
  CComboBox* group = Fill(*this, IDC_COMBO_IKE_DHGROUP, kDHGroupChoices, m_nDHGroup);
  // A record of the VPNA style is shown but can't be edited here. OnOK still writes it, and
  // because the disabled lists keep their positions, it stores the rows that were loaded.
  if (m_data.GetReadOnly() || m_data.IsVPNASetupStyle()) {
    hash->EnableWindow(FALSE);
    encryption->EnableWindow(FALSE);
    group->EnableWindow(FALSE);
  }
  return TRUE;
}

BOOL CIKESetupDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  // Clicks on the two buttons go to the virtual OnOK and OnCancel, and TRUE stops further
  // handling. Other commands, including notifications from the lists, fall through to the base
  // class.
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDC_BUTTON_IKE_OK:
        OnOK();
        return TRUE;
      case IDC_BUTTON_IKE_CANCEL:
        OnCancel();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Positions are read while the controls still exist, then mapped to values. A read-only record is
// left alone, yet the dialog still ends with IDOK, so the caller can't take IDOK as proof of a
// change.
void CIKESetupDlg::OnOK() {
  if (!m_data.GetReadOnly()) {
    m_nEncryption = SelectionOf(*this, IDC_COMBO_IKE_ENCRYPTION);
    m_nHash = SelectionOf(*this, IDC_COMBO_IKE_HASH);
    m_nDHGroup = SelectionOf(*this, IDC_COMBO_IKE_DHGROUP);
    // A list that shows no selection (a stored value outside its table) keeps its values.
    const AlgorithmChoice* group = RowAt(kDHGroupChoices, m_nDHGroup);
    const AlgorithmChoice* encryption = RowAt(kIKEEncryptionChoices, m_nEncryption);
    const AlgorithmChoice* hash = RowAt(kIKEHashChoices, m_nHash);
    if (group != nullptr) m_data.SetIKEDHGroup(group->value);
    // Algorithm and key length are written together, since AES-128 and AES-256 differ only in the
    // length. The AES-256 row stores 7 and 256; the 3-DES row stores 5 and resets the length to 0.
    if (encryption != nullptr) {
      m_data.SetIKEEncryption(encryption->value);
      m_data.SetIKEEncryptionKeyLength(encryption->keyLength);
    }
    if (hash != nullptr) m_data.SetIKEHash(hash->value);
    // The group for perfect forward secrecy follows the IKE group. The IPsec dialog only switches
    // that feature on or off and offers no group of its own.
    if (group != nullptr) m_data.SetPFSDHGroup(group->value);
  }
  EndDialog(IDOK);
}

void CIKESetupDlg::OnPaint() { Paint(this, u"IKE Setup"); }

BOOL CIKESetupDlg::OnHelpInfo() {
  ShowHelpTopic(u"ikeScreen");
  return TRUE;
}

// ---- IPsec Setup

CIPSecSetupDlg::CIPSecSetupDlg(PolicyGuiData& data, CWnd* parent)
    : CDialog(IPSecSetupDialogTemplate(), parent),
      m_nEncryption(EncryptionChoiceIndexOf(kIPSecEncryptionChoices, static_cast<std::int32_t>(data.GetIPSecEncryption()),
                                            data.GetIPSecEncryptionKeyLength())),
      m_nHash(ChoiceIndexOf(kIPSecHashChoices, static_cast<std::int32_t>(data.GetIPSecHash()))),
      m_nCompression(data.GetIPSecCompressionEnabled()
                         ? ChoiceIndexOf(kIPSecCompressionChoices, static_cast<std::int32_t>(data.GetIPSecCompression()))
                         : 0),
      m_bPFS(data.GetIKEPFSEnabled() ? 1 : 0),
      m_data(data) {}

BOOL CIPSecSetupDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SHSipPreference(this, SIP_DOWN);
  SHDoneButton(this, SHDB_HIDE);
  CComboBox* hash = Fill(*this, IDC_COMBO_IPSEC_HASH, kIPSecHashChoices, m_nHash);
  CComboBox* encryption = Fill(*this, IDC_COMBO_IPSEC_ENCRYPTION, kIPSecEncryptionChoices, m_nEncryption);
  CComboBox* compression = Fill(*this, IDC_COMBO_IPSEC_COMPRESSION, kIPSecCompressionChoices, m_nCompression);
  // The box isn't tied to a variable by data exchange, so it is set here and read back in OnOK.
  CheckDlgButton(IDC_CHECK_PFS, m_bPFS != 0 ? BST_CHECKED : BST_UNCHECKED);
  if (m_data.GetReadOnly()) {
    hash->EnableWindow(FALSE);
    encryption->EnableWindow(FALSE);
    compression->EnableWindow(FALSE);
    GetDlgItem(IDC_CHECK_PFS)->EnableWindow(FALSE);
  }
  // Unlike the read-only case, the VPNA style locks only hash and encryption; compression and
  // perfect forward secrecy stay editable.
  if (m_data.IsVPNASetupStyle()) {
    hash->EnableWindow(FALSE);
    encryption->EnableWindow(FALSE);
  }
  return TRUE;
}

BOOL CIPSecSetupDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDC_BUTTON_IPSEC_OK:
        OnOK();
        return TRUE;
      case IDC_BUTTON_IPSEC_CANCEL:
        OnCancel();
        return TRUE;
      default:
        break;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Works as in the IKE dialog, with compression as the special case: its list sets both an on/off
// flag and an algorithm.
void CIPSecSetupDlg::OnOK() {
  if (!m_data.GetReadOnly()) {
    m_nEncryption = SelectionOf(*this, IDC_COMBO_IPSEC_ENCRYPTION);
    m_nHash = SelectionOf(*this, IDC_COMBO_IPSEC_HASH);
    m_nCompression = SelectionOf(*this, IDC_COMBO_IPSEC_COMPRESSION);
    m_bPFS = IsDlgButtonChecked(IDC_CHECK_PFS) == BST_CHECKED ? 1 : 0;
    // "None" turns compression off and keeps the stored algorithm; a list that shows no
    // selection keeps its values.
    if (m_nCompression == 0) {
      // With LZS (3) stored, choosing "None" clears only the flag, and the record still holds 3.
      // On reopening, the constructor sees the flag off and selects position 0 without looking at
      // the algorithm.
      m_data.SetIPSecCompressionEnabled(false);
    } else if (const AlgorithmChoice* compression = RowAt(kIPSecCompressionChoices, m_nCompression)) {
      m_data.SetIPSecCompressionEnabled(true);
      m_data.SetIPSecCompression(compression->value);
    }
    if (const AlgorithmChoice* encryption = RowAt(kIPSecEncryptionChoices, m_nEncryption)) {
      m_data.SetIPSecEncryption(encryption->value);
      m_data.SetIPSecEncryptionKeyLength(encryption->keyLength);
    }
    // Choosing "None" stores 0 here, because RowAt returns a row for it; only a missing selection
    // skips the call.
    if (const AlgorithmChoice* hash = RowAt(kIPSecHashChoices, m_nHash)) m_data.SetIPSecHash(hash->value);
    m_data.SetIKEPFSEnabled(m_bPFS != 0);
  }
  EndDialog(IDOK);
}

void CIPSecSetupDlg::OnPaint() { Paint(this, u"IPsec Setup"); }

BOOL CIPSecSetupDlg::OnHelpInfo() {
  ShowHelpTopic(u"ipsecScreen");
  return TRUE;
}
