// The connect command a second instance sends: any bytes of any length give three terminated
// fields of at most 255 characters, read from the record's bytes only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kvvpn/connectcommand.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so that a read past it is caught.
  std::vector<std::uint8_t> record(data, data + size);
  WCHAR fields[3][kCommandFieldChars + 1];
  for (auto& field : fields) field[kCommandFieldChars] = 0x7E7E;
  UnpackConnectCommand(record.data(), record.size(), fields[0], fields[1], fields[2]);
  for (const auto& field : fields) {
    std::size_t length = 0;
    while (length < kCommandFieldChars && field[length] != 0) ++length;
    if (length > 255 || field[kCommandFieldChars] != 0x7E7E) std::abort();
  }
  return 0;
}
