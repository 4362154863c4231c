// libFuzzer target: kvfw's PPP frame header and its IPCP and CCP option walk. The input is a
// PPP frame as a link delivers it; a frame of IPCP or CCP is rewritten in place, and the edit may
// change only the code byte and the options, never the length or a byte outside the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvfw/ppp/ppp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's length, so that any access past it is caught.
  std::vector<UCHAR> frame(data, data + size);
  USHORT protocol = 0;
  PUCHAR payload = nullptr;
  ULONG length = 0;
  if (PppParseHeader(frame.data(), static_cast<ULONG>(frame.size()), &protocol, &payload, &length) !=
      NDIS_STATUS_SUCCESS)
    return 0;
  if (payload < frame.data() || payload + length != frame.data() + frame.size()) std::abort();
  const std::size_t at = static_cast<std::size_t>(payload - frame.data());
  for (USHORT as : {kPppIpcp, kPppCcp}) {
    std::vector<UCHAR> copy = frame;
    PUCHAR options = copy.data() + at;
    if (as == kPppIpcp)
      KvFw_RewriteIpcp(options, length);
    else
      KvFw_RewriteCcp(options, length);
    // The header before the payload, the identifier and the length field never change.
    if (std::memcmp(copy.data(), frame.data(), at) != 0) std::abort();
    if (length >= 4 && std::memcmp(copy.data() + at + 1, frame.data() + at + 1, 3) != 0) std::abort();
    if (length < 4 && copy != frame) std::abort();
  }
  return 0;
}
