// libFuzzer target: the filter's rule file. The input's first byte gives the datagram's length
// (up to 60 bytes, taken from the input behind it); the rest is the rule file, walked for every
// profile's list with both drivers' readings of the Ethernet header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kvfw/filter/rule_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t datagram = data[0] % 61;
  if (datagram > size - 1) datagram = size - 1;
  // Copies of exactly the given lengths, so that any read past them is caught.
  const std::vector<std::uint8_t> ip(data + 1, data + 1 + datagram);
  const std::vector<std::uint8_t> rules(data + 1 + datagram, data + size);
  static const std::uint8_t kEthernet[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
  for (bool kvfw : {false, true}) {
    kvfw::FilterFrame frame;
    frame.ethernet = kvfw ? nullptr : kEthernet;
    frame.ip = ip.empty() ? nullptr : ip.data();
    frame.ip_length = ip.size();
    frame.ethertype_always_holds = kvfw;
    for (std::uint32_t profile = 0; profile <= 3; ++profile) {
      std::size_t list = 0;
      if (!kvfw::RuleListOffset(rules.empty() ? nullptr : rules.data(), rules.size(), profile, &list)) continue;
      const kvfw::WalkResult result = kvfw::WalkRuleList(rules.data(), rules.size(), list, frame);
      if (result.ran_off && !result.block) std::abort();
    }
  }
  return 0;
}
