/*
 * Moves one extended-authentication exchange between an IKE attribute list and plain fields a
 * dialog can edit. ImportData clears the answers, then reads the list and records in
 * m_nRequestFlags what was asked. The fields are filled in next, and ExportData writes back those
 * whose request bits are set, first fetching a soft-token passcode if that is wanted. Both
 * directions share one table that links attribute numbers, fields and bits, so they agree on the
 * mapping. ExportData thus depends on the flags left by the preceding ImportData.
 */
#include "q2vpnclient/xauthguidata.h"

#include <atomic>

#include "mfc/afxwin.h"
#include "mlib/debuglog.h"
#include "q2ike/util/modeconfigattribute.h"
#include "q2vpnclient/clientutil.h"

namespace {

// Shared by all holders and null until a source is installed. The atomic covers just the pointer,
// not the lifetime of the object behind it.
std::atomic<C_SoftTokenPasscodeSource*> g_softTokenSource{nullptr};

constexpr std::uint16_t kXAuthType = 13;

// The text fields of a request: both attribute numbers, the member and its request bit. The
// secret fields (password, passcode, new PIN, answer) are logged only as received or sent.
struct TextField {
  std::uint16_t oldNumber;  // 0: only the newer number exists
  std::uint16_t newNumber;
  TString C_XAuthGuiData::*member;
  std::uint32_t bit;
  const char* name;
  bool secret;
};

// Adding a row is enough to have a text field cleared, imported and exported. The secret mark must
// be right, because ImportData logs the full text of a field without it.
const TextField kTextFields[] = {
    {14, 16521, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sUserName), XAUTH_REQUEST_USER_NAME,
     "m_sUserName", false},
    {15, 16522, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sPassword), XAUTH_REQUEST_PASSWORD,
     "m_sPassword", true},
    {16, 16523, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sPasscode), XAUTH_REQUEST_PASSCODE,
     "m_sPasscode", true},
    {17, 16524, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sMessage), XAUTH_REQUEST_MESSAGE,
     "m_sMessage", false},
    {19, 16526, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sDomain), XAUTH_REQUEST_DOMAIN,
     "m_sDomain", false},
    {0, 16528, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sNewPin), XAUTH_REQUEST_NEW_PIN,
     "m_sNewPin", true},
    {0, 16529, reinterpret_cast<TString C_XAuthGuiData::*>(&C_XAuthGuiData::m_sAnswer), XAUTH_REQUEST_ANSWER,
     "m_sAnswer", true},
};

const TextField* FindField(std::uint16_t type) {
  for (const TextField& field : kTextFields)
    if ((field.oldNumber != 0 && type == field.oldNumber) || type == field.newNumber) return &field;
  return nullptr;
}

}  // namespace

void SetSoftTokenPasscodeSource(C_SoftTokenPasscodeSource* source) { g_softTokenSource.store(source); }

C_XAuthGuiData::C_XAuthGuiData() = default;

// Unknown attribute types are skipped without an error. A null event still clears the fields and
// flags, but leaves m_bFirstRequest as it was.
StatusCode C_XAuthGuiData::ImportData(TRefPointer<C_AttributeListEvent> rpEvent) {
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::ImportData() Entering!");
  // Clearing comes first so that answers from an earlier round cannot be sent in reply to a new
  // request. The soft-token choice, PIN and passphrase are dropped too and must be set again
  // before ExportData.
  for (const TextField& field : kTextFields) (this->*field.member).Clear();
  m_bAutoReauth = false;
  m_nRequestFlags = 0;
  m_bUseSoftToken = false;
  m_nTokenTag = -1;
  m_sTokenPin.clear();
  m_sTokenPassphrase.clear();
  if (!rpEvent) return MSUCCESS;
  for (auto it = rpEvent->Attributes().Begin(); it; ++it) {
    const C_ModeConfigAttribute& attribute = **it;
    const std::uint16_t type = attribute.AttributeType();
    if (type == kXAuthType) {
      // The type attribute has no text field, so just its presence is noted; the value sent back
      // comes from m_nXAuthType, which this method does not change.
      m_nRequestFlags |= XAUTH_REQUEST_TYPE;
      DebugLogPrintf(0x40, 0, "Attribute for XAuth type request received");
      continue;
    }
    const TextField* field = FindField(type);
    if (field == nullptr) continue;
    m_nRequestFlags |= field->bit;
    TString& member = this->*field->member;
    // An attribute of another kind still sets its request bit, but its field stays empty.
    if (attribute.AttributeKind() == MODE_CONFIG_ATTRIBUTE_VARIABLE)
      static_cast<const C_ModeConfigVariableAttribute&>(attribute).GetValueAsString(member);
    if (field->secret)
      DebugLogPrintf(0x40, 0, "%s Received From Server (%u characters)", field->name, member.Length());
    else
      DebugLogPrintf(0x40, 0, "%s Received From Server %s", field->name, member.CStr());
  }
  m_bFirstRequest = !rpEvent->IsRepeatedRequest();
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::ImportData() It is %s a Follow up request!", m_bFirstRequest ? "not" : "");
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::ImportData() Leaving!");
  return MSUCCESS;
}

// Edits the attributes of the given list in place and adds none. A null event skips the writing,
// though a passcode may still be generated.
StatusCode C_XAuthGuiData::ExportData(TRefPointer<C_AttributeListEvent> rpEvent, bool generatePasscode) {
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::ExportData() Entering!");
  // Runs before any attribute is written, so the new passcode is in its field when the loop below
  // copies it out. A tag below 2, including the default of -1, skips generation and leaves the
  // typed answer in use.
  if (generatePasscode && m_bUseSoftToken && m_nTokenTag >= 2) {
    StatusCode status = GeneratePasscode();
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "C_XAuthGuiData::ExportData() Failed to retrieve Token passcode, Leaving");
      return status;
    }
  }
  if (rpEvent) {
    for (auto it = rpEvent->Attributes().Begin(); it; ++it) {
      C_ModeConfigAttribute& attribute = **it;
      const std::uint16_t type = attribute.AttributeType();
      if (type == kXAuthType) {
        if ((m_nRequestFlags & XAUTH_REQUEST_TYPE) == 0) continue;
        const auto value = static_cast<std::uint16_t>(m_nXAuthType);
        // The type may arrive in either attribute form, and the reply keeps the form it came in.
        // The basic form is replaced whole with the same type number and the new 16-bit value.
        if (attribute.AttributeKind() == MODE_CONFIG_ATTRIBUTE_BASIC) {
          static_cast<C_ModeConfigBasicAttribute&>(attribute) = C_ModeConfigBasicAttribute(type, value);
        } else {
          // The variable form carries the number with its high byte first: 5 is sent as the bytes
          // 0 and 5.
          const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
          static_cast<C_ModeConfigVariableAttribute&>(attribute).SetValue(ConstByteArray(bytes, 2));
        }
        continue;
      }
      const TextField* field = FindField(type);
      // The whole mask is compared, not just tested for nonzero, because the message entry's mask
      // has four bits.
      if (field == nullptr || (m_nRequestFlags & field->bit) != field->bit) continue;
      if (attribute.AttributeKind() != MODE_CONFIG_ATTRIBUTE_VARIABLE) continue;
      static_cast<C_ModeConfigVariableAttribute&>(attribute).SetValueFromString(this->*field->member);
      DebugLogPrintf(0x40, 0, "%s Sent to Server", field->name);
    }
  }
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::ExportData() Leaving!");
  return MSUCCESS;
}

// Asks the installed source for the current code and stores it as an answer. On failure the
// answers stay unchanged and a message box holds the calling thread until the user closes it.
StatusCode C_XAuthGuiData::GeneratePasscode() {
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::GeneratePasscode() Entering!");
  std::u16string passcode;
  std::int32_t seconds = 0;
  // The pointer is read once, so the null test and the call use the same source even if another is
  // installed meanwhile.
  C_SoftTokenPasscodeSource* source = g_softTokenSource.load();
  StatusCode status = source != nullptr
                          ? source->GetTokenPasscode(m_nTokenTag, m_sTokenPin, m_sTokenPassphrase, passcode, seconds)
                          : StatusCode(KVSTATUS_SOFT_TOKEN_NOT_INSTALLED);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "Failed to retrieve Token passcode, error: %d", static_cast<int>(status));
    CString text;
    text.Format(u"Failed to read RSA Software SecurID token code.\nReason:\n(Error: %d) %s", static_cast<int>(status),
                GetStatusText(status));
    MessageBoxW(nullptr, text, u"Kestrova VPN", MB_OK | MB_SETFOREGROUND);
    return status;
  }
  // The passcode field has priority: if both were requested, the password keeps what it held. If
  // neither was requested, the code is dropped and the call still succeeds.
  if ((m_nRequestFlags & XAUTH_REQUEST_PASSCODE) != 0)
    WideToTString(passcode.c_str(), m_sPasscode);
  else if ((m_nRequestFlags & XAUTH_REQUEST_PASSWORD) != 0)
    WideToTString(passcode.c_str(), m_sPassword);
  DebugLogPrintf(0x40, 0, "C_XAuthGuiData::GeneratePasscode() Leaving Success!");
  return MSUCCESS;
}
