/*
 * Checks connection names and fills, changes and logs the settings record of one connection. The
 * constructor stores the name and then runs SetDefaults, which takes the pre-shared key from the
 * registry or from the built-in text, so a record has its defaults before a caller changes
 * anything. Style numbers and style texts are translated through one table in both directions, and
 * a text that matches goes on to ApplyAutoSetupStyle, which can overwrite algorithms set earlier.
 * SetConnectionName does not check the name it stores; ValidateConnectionName is a separate call.
 */
#include "q2vpnclient/policyguidata.h"

#include <cstring>

#include "mlib/debuglog.h"
#include "mlib/registry.h"

namespace {

// Indexed by the E_AutoSetupStyle value, so the order must follow the enumeration. A new entry
// also needs the bounds in AutoSetupStyleName and SetAutoSetupStyle raised.
constexpr const char* kStyleNames[] = {"Manual", "Auto", "VPN-A", "VPN-B"};
constexpr const char* kDumpRule = "============================================";
constexpr const char* kDefaultTunnelSubnet = "0.0.0.0:0.0.0.0";
constexpr const char* kAppKeyPath = "SOFTWARE/Kestrova/VPN/kvvpn";

// The pre-shared key a new connection starts with: the registry value when it is there.
void ReadDefaultPreSharedKey(TString& key) {
  key.Clear();
  RegistryKey appKey(HKEY_LOCAL_MACHINE, TStringRef(kAppKeyPath));
  RegistryValue stored;
  if (appKey.IsOpen() && appKey.ReadValue(TStringRef(kDefaultPreSharedKeyValue), REG_SZ, stored) >= 0) {
    const ByteArray& data = stored.m_data;
    // Registry text is UTF-16, so the loop takes two bytes at a time and the `i + 1` test leaves
    // out an odd last byte. The bytes 61 00 62 00 00 00 give "ab", since the zero unit ends the
    // text.
    for (std::uint32_t i = 0; i + 1 < data.Size(); i += 2) {
      WCHAR c;
      // Copied rather than read through a cast pointer, because the byte array need not be aligned
      // for a WCHAR.
      std::memcpy(&c, data.Data() + i, sizeof c);
      if (c == 0) break;
      key.AppendChar(static_cast<char>(c & 0xFF));
    }
    // A stored value wins even when it is empty; the built-in key is used only when the key or the
    // value cannot be read.
    return;
  }
  key.Assign(TStringRef(kShippedDefaultPreSharedKey));
}

const char* Enabled(bool value) { return value ? "Enabled" : "Disabled"; }

// The length of the character that starts at `text[at]` when it is one a name may hold, else 0:
// a character of well-formed UTF-8 that is neither a control character (C0, DEL, C1) nor one of
// ':' and '_', which the store's object names use as separators.
std::uint32_t NameCharacterLength(const char* text, std::uint32_t at, std::uint32_t length) {
  // The caller must keep `at` below `length`; this read and the subtraction further down rely on
  // it.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return lead < 0x20 || lead == 0x7F || lead == ':' || lead == '_' ? 0 : 1;
  std::uint32_t count = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    count = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the name is refused here, before the loop could read past
  // the buffer.
  if (length - at < count) return 0;
  for (std::uint32_t k = 1; k < count; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is 0xE9,
    // so the result is 2.
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by the byte count, so the first two entries are only padding. C0 80 decodes to 0,
  // which is below 0x80, and is refused.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};  // no overlong forms
  // Also refuses values above the Unicode range and the surrogates, which UTF-8 may not encode.
  if (code < kSmallest[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return code <= 0x9F ? 0 : count;  // U+0080 to U+009F are control characters
}

}  // namespace

StatusCode ValidateConnectionName(const TConstString& name) {
  // The limit counts bytes, not characters: 22 three-byte characters make 66 bytes and are too
  // long. The log line prints at most 64 bytes of the name.
  if (name.Length() > kMaxConnectionNameLength) {
    DebugLogPrintf(0x20, 0, "Connection name is longer than %u characters: %.64s...", kMaxConnectionNameLength,
                   name.CStr());
    return MERR_TOO_LARGE;
  }
  if (name.Length() == 0) {
    DebugLogPrintf(0x20, 0, "Connection name is empty");
    return MERR_INVALID_ARGUMENT;
  }
  for (std::uint32_t i = 0; i < name.Length();) {
    const std::uint32_t length = NameCharacterLength(name.GetBuffer(), i, name.Length());
    if (length == 0) {
      DebugLogPrintf(0x20, 0, "Connection name holds a character a name may not hold (byte 0x%02X at %u)",
                     static_cast<unsigned char>(name.GetBuffer()[i]), i);
      return MERR_INVALID_ARGUMENT;
    }
    // Moves on by a whole character, so a continuation byte is never tested as the start of one.
    i += length;
  }
  return MSUCCESS;
}

const char* AutoSetupStyleName(std::int32_t style) {
  return style >= 0 && style <= 3 ? kStyleNames[style] : nullptr;
}

PolicyGuiData::PolicyGuiData(const TConstString& name) {
  m_sName.Assign(name);
  // The baseline that SetConnectionName compares with; SetDefaults leaves it alone.
  m_sOriginalName.Assign(name);
  m_bRenamed = false;
  SetDefaults();
}

StatusCode PolicyGuiData::SetDefaults() {
  m_ipGatewayAddress = IPAddress();
  m_sUserIdentity.Assign(TStringRef("Device IP Address"));
  m_IdentityType = static_cast<E_IdentityType>(1);
  ReadDefaultPreSharedKey(m_sSharedSecret);
  m_bVirtualAdapterEnabled = true;
  m_ipVirtualAdapterAddress = IPAddress();
  m_ipVirtualAdapterSubnetMask = IPAddress();
  m_srtTunnelCriteria = 1;
  // Cleared before the default is added, so a repeated call leaves one entry and not two.
  m_lstTunnelSubnets.Clear();
  m_lstTunnelSubnets.Add(TStringRef(kDefaultTunnelSubnet));
  m_bSplitTunnel = false;
  m_nIKEEncryptionKeyLength = 0;
  // These algorithms and key lengths are the same values that ApplyAutoSetupStyle forces for
  // VPN-A, although the default style is Auto.
  m_algIKEEncryption = static_cast<E_ISAKMPEncryptionAlgorithm>(5);
  m_algIKEHash = static_cast<E_ISAKMPHashAlgorithm>(2);
  m_algIKEDHGroup = static_cast<E_DHGroupID>(2);
  m_bIKEPFSEnabled = true;
  m_algPFSDHGroup = static_cast<E_DHGroupID>(2);
  m_nIPSecEncryptionKeyLength = 0;
  m_algIPSecEncryption = static_cast<E_ESPTransformId>(3);
  m_algIPSecHash = static_cast<E_IPSecAuthenticationAlgorithm>(2);
  m_bIPSecCompressionEnabled = false;
  m_algIPSecCompression = static_cast<E_IPCompTransformId>(0);
  m_bReadOnly = false;
  m_eAutoSetupStyle = AUTO_SETUP_STYLE_AUTO;
  m_algAggrModeDHGroup = static_cast<E_DHGroupID>(2);
  m_bXAuthEnabled = true;
  m_bModeConfigEnabled = true;
  m_bNortelGW = false;
  m_xauthType = static_cast<E_XAUTHType>(0);
  return MSUCCESS;
}

void PolicyGuiData::SetConnectionName(const TConstString& name) {
  m_sName.Assign(name);
  // Worked out afresh on each call: going from "A" to "B" sets the flag, and going back to "A"
  // clears it.
  m_bRenamed = m_sOriginalName.Length() != 0 && !m_sOriginalName.Equals(m_sName);
}

StatusCode PolicyGuiData::SetTunnelSubnets(const MStringList& subnets) {
  // The argument must not be this record's own list, as GetTunnelSubnets returns it, because
  // clearing would empty the source before the copy. When an Add fails, the entries copied so far
  // stay.
  m_lstTunnelSubnets.Clear();
  for (MStringList::ConstIterator it = subnets.Begin(); !(it == subnets.End()); ++it) {
    StatusCode status = m_lstTunnelSubnets.Add(*it);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

const char* PolicyGuiData::GetAutoSetupStyleString() const {
  const char* name = AutoSetupStyleName(m_eAutoSetupStyle);
  if (name != nullptr) return name;
  DebugLogPrintf(0x20, 0, "PolicyGuiData::GetAutoSetupStyleString: unrecognized Style %d", m_eAutoSetupStyle);
  return "";
}

void PolicyGuiData::ApplyAutoSetupStyle(std::int32_t style) {
  m_eAutoSetupStyle = static_cast<E_AutoSetupStyle>(style);
  // The value is stored without a range check. Styles other than VPN-A keep the current
  // algorithms, and even VPN-A leaves the PFS switch, compression and the aggressive-mode group as
  // they were.
  if (style != AUTO_SETUP_STYLE_VPN_A) return;
  m_algIKEEncryption = static_cast<E_ISAKMPEncryptionAlgorithm>(5);
  m_algIKEHash = static_cast<E_ISAKMPHashAlgorithm>(2);
  m_nIKEEncryptionKeyLength = 0;
  m_algIKEDHGroup = static_cast<E_DHGroupID>(2);
  m_algPFSDHGroup = static_cast<E_DHGroupID>(2);
  m_nIPSecEncryptionKeyLength = 0;
  m_algIPSecEncryption = static_cast<E_ESPTransformId>(3);
  m_algIPSecHash = static_cast<E_IPSecAuthenticationAlgorithm>(2);
}

void PolicyGuiData::SetAutoSetupStyle(const char* text) {
  for (std::int32_t style = 0; style < 4; ++style) {
    // The comparison is case-sensitive, so "vpn-a" does not match. A null text matches no entry
    // and reaches the log line as an empty string.
    if (text != nullptr && std::strcmp(text, kStyleNames[style]) == 0) {
      ApplyAutoSetupStyle(style);
      return;
    }
  }
  DebugLogPrintf(0x20, 0, "PolicyGuiData::SetAutoSetupStyle: unrecognized Style %s", text != nullptr ? text : "");
}

StatusCode PolicyGuiData::Dump(int level) const {
  // These point at the address bytes of the record itself and are only read while it stays
  // unchanged.
  const std::uint8_t* gw = m_ipGatewayAddress.Data();
  const std::uint8_t* va = m_ipVirtualAdapterAddress.Data();
  const std::uint8_t* vm = m_ipVirtualAdapterSubnetMask.Data();
  DebugLogPrintf(level, 0, "%s", kDumpRule);
  DebugLogPrintf(level, 0, "Secure connection dump");
  DebugLogPrintf(level, 0, "%s", kDumpRule);
  DebugLogPrintf(level, 0, "this: 0x%X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
  DebugLogPrintf(level, 0, "m_ipGatewayAddress: %d.%d.%d.%d", gw[0], gw[1], gw[2], gw[3]);
  DebugLogPrintf(level, 0, "m_IdentityType: %s", IdentityTypeName(m_IdentityType));
  DebugLogPrintf(level, 0, "m_sUserIdentity: %s", m_sUserIdentity.CStr());
  // A fixed mask, so not even the length of the key reaches the log.
  DebugLogPrintf(level, 0, "m_sSharedSecret: %s", "********");
  DebugLogPrintf(level, 0, "m_bVirtualAdapterEnabled: %s", Enabled(m_bVirtualAdapterEnabled));
  DebugLogPrintf(level, 0, "m_ipVirtualAdapterAddress: %d.%d.%d.%d", va[0], va[1], va[2], va[3]);
  DebugLogPrintf(level, 0, "m_ipVirtualAdapterSubnetMask: %d.%d.%d.%d", vm[0], vm[1], vm[2], vm[3]);
  DebugLogPrintf(level, 0, "m_srtTunnelCriteria: %d", static_cast<int>(m_srtTunnelCriteria));
  DebugLogPrintf(level, 0, "m_bSplitTunnel: %s", Enabled(m_bSplitTunnel));
  DebugLogPrintf(level, 0, "m_nIKEEncryptionKeyLength: %d", static_cast<int>(m_nIKEEncryptionKeyLength));
  DebugLogPrintf(level, 0, "m_algIKEEncryption: %s", ISAKMPEncryptionAlgorithmName(m_algIKEEncryption));
  DebugLogPrintf(level, 0, "m_algIKEHash: %s", ISAKMPHashAlgorithmName(m_algIKEHash));
  DebugLogPrintf(level, 0, "m_algIKEDHGroup: %s", DHGroupIDName(m_algIKEDHGroup));
  DebugLogPrintf(level, 0, "m_bIKEPFSEnabled: %s", Enabled(m_bIKEPFSEnabled));
  DebugLogPrintf(level, 0, "m_algPFSDHGroup: %s", DHGroupIDName(m_algPFSDHGroup));
  DebugLogPrintf(level, 0, "m_nIPSecEncryptionKeyLength: %d", static_cast<int>(m_nIPSecEncryptionKeyLength));
  DebugLogPrintf(level, 0, "m_algIPSecEncryption: %s", ESPTransformIdName(m_algIPSecEncryption));
  DebugLogPrintf(level, 0, "m_algIPSecHash: %s", IPSecAuthenticationAlgorithmName(m_algIPSecHash));
  DebugLogPrintf(level, 0, "m_bIPSecCompressionEnabled: %s", Enabled(m_bIPSecCompressionEnabled));
  DebugLogPrintf(level, 0, "m_bReadOnly: %s", m_bReadOnly ? "True" : "False");
  // The name is null for a style outside the table, and a null must not reach %s, so a substitute
  // text is printed next to the number.
  const char* style = AutoSetupStyleName(m_eAutoSetupStyle);
  DebugLogPrintf(level, 0, "m_eAutoSetupStyle: %d (%s)", m_eAutoSetupStyle,
                 style != nullptr ? style : kUnknownEnumerationName);
  DebugLogPrintf(level, 0, "m_bXAuthEnabled: %s", Enabled(m_bXAuthEnabled));
  DebugLogPrintf(level, 0, "m_bModeConfigEnabled: %s", Enabled(m_bModeConfigEnabled));
  DebugLogPrintf(level, 0, "m_bNortelGW: %s", Enabled(m_bNortelGW));
  DebugLogPrintf(level, 0, "m_xauthType: %s", XAUTHTypeName(m_xauthType));
  DebugLogPrintf(level, 0, "%s", kDumpRule);
  return MSUCCESS;
}
