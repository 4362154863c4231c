#include "kvfl/kvfl_filter.h"

#include "kvfw/filter/packet_filter.h"

const std::size_t kvfw::kImDriverRuleBufferSize = 0xC000;

namespace {

NDIS_STATUS Decide(NDIS_STATUS status) {
  kvfw::ImDriver_TouchUpdateRequestFile();
  return status;
}

}  // namespace

NDIS_STATUS KvFl_FilterFrame(NDIS_HANDLE /*filter_state*/, const UCHAR* header, UINT header_size, const UCHAR* ip,
                             UINT lookahead_size, UINT /*packet_size*/) {
  if (header == nullptr || header_size < 14) return Decide(NDIS_STATUS_NOT_ACCEPTED);
  const unsigned ether_type = (header[12] << 8) | header[13];
  const bool tunnel = ether_type == 0x0800 && ip != nullptr && lookahead_size > 9 &&
                      (ip[9] == 47 || ip[9] == 50 || ip[9] == 51);
  // Profile 5 lets only GRE, ESP and AH through.
  if (tunnel) return Decide(NDIS_STATUS_SUCCESS);
  if (kvfw::ImDriver_Profile() == kvfw::kProfileTunnelOnly) return Decide(NDIS_STATUS_NOT_ACCEPTED);
  if (ether_type == 0x0800) {
    kvfw::FilterFrame frame;
    frame.ethernet = header;
    frame.ip = ip;
    frame.ip_length = ip != nullptr ? lookahead_size : 0;
    const bool block = kvfw::ImDriver_RuleWalk(frame);
    return Decide(block ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS);
  }
  if (ether_type == 0x0806 || ether_type == 0x888E) return Decide(NDIS_STATUS_SUCCESS);
  return Decide(NDIS_STATUS_NOT_ACCEPTED);
}
