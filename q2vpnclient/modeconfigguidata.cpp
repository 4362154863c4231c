/*
 * Moves the settings a gateway sends in Mode Config attributes into the configuration record for
 * the virtual adapter, and writes one setting back the other way. Import clears the previous
 * result, then walks the event's attribute list once and dispatches on the attribute type; split
 * tunnel ranges go to a helper that unpacks them into a text list. Export walks the same kind of
 * list and overwrites the keepalive attribute in place. Both report success whatever the list
 * holds, so bad attributes show only in the log or as values left empty.
 */
#include "q2vpnclient/modeconfigguidata.h"

#include <cstdio>
#include <cstring>

#include "mlib/debuglog.h"
#include "q2ike/util/modeconfigattribute.h"

namespace {

constexpr std::uint16_t kInternalAddress = 1;
constexpr std::uint16_t kInternalNetmask = 2;
constexpr std::uint16_t kInternalDNS = 3;
constexpr std::uint16_t kInternalNBNS = 4;

// The kind has to be tested before the cast, because the attribute type alone does not say which
// class the object has. A basic attribute gives null, and callers then skip it.
const C_ModeConfigVariableAttribute* Variable(const C_ModeConfigAttribute& attribute) {
  return attribute.AttributeKind() == MODE_CONFIG_ATTRIBUTE_VARIABLE
             ? static_cast<const C_ModeConfigVariableAttribute*>(&attribute)
             : nullptr;
}

// The attribute's address, or false (the attribute operation logs a wrong size).
bool AddressOf(const C_ModeConfigAttribute& attribute, IPAddress& address) {
  const C_ModeConfigVariableAttribute* variable = Variable(attribute);
  return variable != nullptr && variable->GetValueAsIPAddress(address) >= 0;
}

// Taking the target as a reference to an array of four lets the compiler refuse a field of another
// size.
void CopyAddress(std::uint8_t (&target)[4], const IPAddress& address) { std::memcpy(target, address.Data(), 4); }

}  // namespace

C_ModeConfigGuiData::C_ModeConfigGuiData() = default;

StatusCode C_ModeConfigGuiData::ImportData(TRefPointer<C_AttributeListEvent> rpEvent) {
  DebugLogPrintf(0x40, 0, "C_ModeConfigGuiData::ImportData() Entering!");
  // The reset comes before the test for a null event, so importing nothing leaves empty settings
  // rather than those of an earlier tunnel.
  m_configuration = q2control::VirtualAdapterConfiguration{};
  m_nSplitTunnelEntries = 0;
  m_bContivityKeepalives = false;
  m_lstSplitTunnel.Clear();
  m_sBanner.Clear();
  if (!rpEvent) return MSUCCESS;
  for (auto it = rpEvent->Attributes().Begin(); it; ++it) {
    const C_ModeConfigAttribute& attribute = **it;
    IPAddress address;
    // Taken before the address is filled in; the log lines below read through it after AddressOf
    // has written the object.
    const std::uint8_t* a = address.Data();
    switch (attribute.AttributeType()) {
      case kInternalAddress:
        // This break leaves the switch only: a malformed attribute is passed over, the field keeps
        // its value and the walk goes on.
        if (!AddressOf(attribute, address)) break;
        // There is one slot, so when the attribute is repeated the last usable one wins.
        CopyAddress(m_configuration.address, address);
        DebugLogPrintf(0x40, 0, "Mode Config attribute: IP Address : %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        break;
      case kInternalNetmask:
        if (!AddressOf(attribute, address)) break;
        CopyAddress(m_configuration.mask, address);
        DebugLogPrintf(0x40, 0, "Mode Config attribute: Subnet Mask: %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        break;
      case kInternalDNS:
        // Tested before the slot is used, so surplus servers are logged and dropped while the
        // first ones stay in the order received.
        if (m_configuration.dns_count >= q2control::kMaxDnsServers) {
          DebugLogPrintf(0x20, 0, "DNS Servers count overflowed");
          break;
        }
        if (!AddressOf(attribute, address)) break;
        // The count goes up only here, after the address was read, so a malformed attribute uses
        // no slot and the list has no gaps.
        CopyAddress(m_configuration.dns[m_configuration.dns_count++], address);
        DebugLogPrintf(0x40, 0, "Mode Config attribute: DNS Server : %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        break;
      case kInternalNBNS:
        if (m_configuration.wins_count >= q2control::kMaxWinsServers) {
          DebugLogPrintf(0x20, 0, "NetBios Network Servers count overflowed");
          break;
        }
        if (!AddressOf(attribute, address)) break;
        CopyAddress(m_configuration.wins[m_configuration.wins_count++], address);
        DebugLogPrintf(0x40, 0, "Mode Config attribute: NetBios Network Server : %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        break;
      case MODE_CONFIG_ATTR_SPLIT_TUNNEL:
        DebugLogPrintf(0x40, 0, "Mode Config attribute: Split Tunnel ranges");
        if (const C_ModeConfigVariableAttribute* variable = Variable(attribute)) ImportSplitTunnel(variable->Value());
        break;
      case MODE_CONFIG_ATTR_DOMAIN_NAME:
      case MODE_CONFIG_ATTR_DOMAIN_NAME_2: {
        const C_ModeConfigVariableAttribute* variable = Variable(attribute);
        if (variable == nullptr) break;
        TDynamicString text;
        if (variable->GetValueAsString(text) < 0) break;
        // The engine keeps the name NUL-terminated in its 64 bytes: at most 63 characters.
        constexpr std::uint32_t kDomainLength = sizeof m_configuration.domain_name - 1;
        // Clearing the whole field keeps a shorter second name from ending in the tail of the
        // first, and provides the terminator: of a 70-character name 63 are copied and the last
        // byte stays zero.
        std::memset(m_configuration.domain_name, 0, sizeof m_configuration.domain_name);
        std::memcpy(m_configuration.domain_name, text.CStr(), text.Length() < kDomainLength ? text.Length() : kDomainLength);
        DebugLogPrintf(0x40, 0, "Mode Config attribute: Domain Name : %s", text.CStr());
        break;
      }
      case MODE_CONFIG_ATTR_CONTIVITY_NO_KEEPALIVES:
        DebugLogPrintf(0x40, 0, "Mode Config attribute: Contivity no keepAlives");
        break;
      case MODE_CONFIG_ATTR_BANNER:
        if (const C_ModeConfigVariableAttribute* variable = Variable(attribute)) variable->GetValueAsString(m_sBanner);
        break;
      default:
        break;
    }
  }
  DebugLogPrintf(0x40, 0, "C_ModeConfigGuiData::ImportData() Leaving!");
  return MSUCCESS;
}

// 8-byte entries of address and mask; an entry with either 0.0.0.0 ends the list.
void C_ModeConfigGuiData::ImportSplitTunnel(const ByteArray& value) {
  DebugLogPrintf(0x40, 0, "Bytes of Split tunnel entry data: %d", static_cast<int>(value.Size()));
  std::uint32_t added = 0;
  // Only whole entries are read: 20 bytes give entries at 0 and 8, and the last four bytes are
  // ignored.
  for (std::uint32_t offset = 0; offset + 8 <= value.Size(); offset += 8) {
    const std::uint8_t* a = value.Data() + offset;
    const std::uint8_t* m = a + 4;
    if ((a[0] | a[1] | a[2] | a[3]) == 0 || (m[0] | m[1] | m[2] | m[3]) == 0) break;
    // Exactly enough for the longest entry: two addresses of 15 characters, the colon and the
    // terminator make 32.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d.%d.%d.%d", a[0], a[1], a[2], a[3], m[0], m[1],
                                     m[2], m[3]);
    // When the list cannot grow, the walk stops and the entries added so far are kept; the count
    // matches them.
    if (m_lstSplitTunnel.Add(TStringRef(text, static_cast<std::uint32_t>(length))) < 0) break;
    ++added;
    DebugLogPrintf(0x40, 0, "Split Tunnel Subnet[%d]: %s", static_cast<int>(added), text);
  }
  DebugLogPrintf(0x40, 0, "Received %d split tunnel entries", static_cast<int>(added));
  m_nSplitTunnelEntries = added;
}

// Changes the caller's event itself. An attribute of this type must already be in the list, since
// none is added.
StatusCode C_ModeConfigGuiData::ExportData(TRefPointer<C_AttributeListEvent> rpEvent) {
  DebugLogPrintf(0x40, 0, "C_ModeConfigGuiData::ExportData() Entering!");
  if (rpEvent) {
    for (auto it = rpEvent->Attributes().Begin(); it; ++it) {
      C_ModeConfigAttribute& attribute = **it;
      if (attribute.AttributeType() != MODE_CONFIG_ATTR_CONTIVITY_NO_KEEPALIVES) continue;
      // The attribute says "no keepalives", so the flag is inverted: keepalives off, as after an
      // import, sends 1.
      const std::uint16_t value = m_bContivityKeepalives ? 0 : 1;
      DebugLogPrintf(0x40, 0, "Setting MODE_CONFIG_ATTR_CONTIVITY_NO_KEEPALIVES value to %d", value);
      if (attribute.AttributeKind() == MODE_CONFIG_ATTRIBUTE_BASIC) {
        static_cast<C_ModeConfigBasicAttribute&>(attribute) = C_ModeConfigBasicAttribute(attribute.AttributeType(), value);
      } else {
        // High byte first; the value is 0 or 1, so the high byte is zero.
        const std::uint8_t bytes[2] = {0, static_cast<std::uint8_t>(value)};
        static_cast<C_ModeConfigVariableAttribute&>(attribute).SetValue(ConstByteArray(bytes, 2));
      }
    }
  }
  DebugLogPrintf(0x40, 0, "C_ModeConfigGuiData::ExportData() Leaving!");
  return MSUCCESS;
}
