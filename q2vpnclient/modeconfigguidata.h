// The mode-config attributes a gateway sent (inner address and mask, name servers, domain,
// split-tunnel networks, banner) in the form the virtual adapter takes, and the Contivity
// keep-alive answer. Used by the tunnel set-up thread; no lock of its own.
#pragma once

#include <cstdint>

#include "mlib/mstring.h"
#include "mlib/mstringlist"
#include "mlib/refcount.h"
#include "q2control/client/engine_calls.h"
#include "q2ike/util/ikeevent.h"

// Attribute types beyond the published address ones.
inline constexpr std::uint16_t MODE_CONFIG_ATTR_SPLIT_TUNNEL = 16384;
inline constexpr std::uint16_t MODE_CONFIG_ATTR_DOMAIN_NAME = 16389;
inline constexpr std::uint16_t MODE_CONFIG_ATTR_CONTIVITY_NO_KEEPALIVES = 16392;
inline constexpr std::uint16_t MODE_CONFIG_ATTR_DOMAIN_NAME_2 = 28674;
inline constexpr std::uint16_t MODE_CONFIG_ATTR_BANNER = 28672;

class C_ModeConfigGuiData {
 public:
  C_ModeConfigGuiData();

  // Refills the holder from the event's attributes; always 0.
  StatusCode ImportData(TRefPointer<C_AttributeListEvent> rpEvent);
  // Answers every Contivity no-keep-alives attribute of the event: 1 when keep-alives are off.
  StatusCode ExportData(TRefPointer<C_AttributeListEvent> rpEvent);

  const q2control::VirtualAdapterConfiguration& Configuration() const { return m_configuration; }
  const MStringList& SplitTunnelList() const { return m_lstSplitTunnel; }
  std::uint32_t SplitTunnelCount() const { return m_nSplitTunnelEntries; }
  bool GetContivityKeepalives() const { return m_bContivityKeepalives; }
  void SetContivityKeepalives(bool enabled) { m_bContivityKeepalives = enabled; }
  const TDynamicString& Banner() const { return m_sBanner; }

 private:
  void ImportSplitTunnel(const ByteArray& value);

  q2control::VirtualAdapterConfiguration m_configuration{};
  MStringList m_lstSplitTunnel;
  std::uint32_t m_nSplitTunnelEntries = 0;
  bool m_bContivityKeepalives = false;
  TDynamicString m_sBanner;
};
