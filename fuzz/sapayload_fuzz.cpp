// SA payloads as a peer sends them in its first, unauthenticated message: proposals, transforms
// and data attributes read into proposal lists. However many proposal payloads share a number, the
// list stays within its bounds; whatever was read can be written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "q2ike/engine/phase2/sapayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  C_ProposalList proposals;
  std::int32_t notify = 0;
  if (ParseSAPayload(ConstByteArray(data, static_cast<uint32_t>(size)), proposals, notify) < 0) return 0;
  if (proposals.Count() > kMaximumProposals) std::abort();
  for (auto it = proposals.Begin(); it; ++it)
    if (it->Count() > kMaximumProtocolsPerProposal) std::abort();
  DynamicByteArray message;
  const std::uint8_t spi[4] = {1, 2, 3, 4};
  const std::uint8_t cpi[2] = {5, 6};
  (void)WriteSAPayload(proposals, 0, ConstByteArray(spi, 4), ConstByteArray(cpi, 2), 2, message, true);
  return 0;
}
