// The status-record readers of the IKE RPC clients over arbitrary replies. The first byte picks
// the record; the rest is the reply. A record that reads must write bytes that read back to the
// same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mlib/bytearraystream.h"
#include "q2ike/util/statusrecords.h"

namespace {

template <typename Record>
void ReadWriteRead(const uint8_t* data, size_t size, StatusCode (*read)(Record&, InputStream&)) {
  Record record;
  ByteArrayInputStream in(ConstByteArray(data, static_cast<uint32_t>(size)));
  if (read(record, in) < 0) return;

  ExpandingByteArrayOutputStream first;
  if (record.Marshal(first) < 0) std::abort();
  ConstByteArray firstBytes = first.GetByteArray();

  Record again;
  ByteArrayInputStream againIn(firstBytes);
  if (read(again, againIn) < 0 || againIn.GetPosition() != firstBytes.Size()) std::abort();
  ExpandingByteArrayOutputStream second;
  if (again.Marshal(second) < 0) std::abort();
  ConstByteArray secondBytes = second.GetByteArray();
  if (secondBytes.Size() != firstBytes.Size() ||
      std::memcmp(secondBytes.Data(), firstBytes.Data(), firstBytes.Size()) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* reply = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 17) {
    case 0: ReadWriteRead(reply, length, ReadCommonStatistics); break;
    case 1: ReadWriteRead(reply, length, ReadPolicyStoreStatistics); break;
    case 2: ReadWriteRead(reply, length, ReadNamedObjectContainerStatistics); break;
    case 3: ReadWriteRead(reply, length, ReadManagerInfo); break;
    case 4: ReadWriteRead(reply, length, ReadNetworkInterfaceInfo); break;
    case 5: ReadWriteRead(reply, length, ReadPeerInfo); break;
    case 6: ReadWriteRead(reply, length, ReadPhase1SessionInfo); break;
    case 7: ReadWriteRead(reply, length, ReadPhase2SessionCounters); break;
    case 8: ReadWriteRead(reply, length, ReadPhase2SessionInfo); break;
    case 9: ReadWriteRead(reply, length, ReadIKECounterBlock); break;
    case 10: ReadWriteRead(reply, length, ReadRPCServerCounters); break;
    case 11: ReadWriteRead(reply, length, ReadIKEStatistics); break;
    case 12: ReadWriteRead(reply, length, ReadVersionInfo); break;
    case 13: ReadWriteRead(reply, length, ReadSystemInfo); break;
    case 14: ReadWriteRead(reply, length, ReadSALifetime); break;
    case 15: ReadWriteRead(reply, length, ReadSecurityAssociationInfo); break;
    default: ReadWriteRead(reply, length, ReadSessionInfo); break;
  }
  return 0;
}
