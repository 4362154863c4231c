// What kvvpn takes from other processes and from its registry: a request record of the instance
// channel, the connect command record of a second start, and a sealed "DefaultPassword" blob.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "coredll/devroot.h"
#include "dpapi/dpapi.h"
#include "kvvpn/connectcommand.h"
#include "mfc/instance.h"

namespace {

// A device root of this run with its key made once.
bool Prepare() {
  static const bool ready = [] {
    const std::string root = (std::filesystem::temp_directory_path() / "kv-fuzz-instance-inputs").string();
    std::filesystem::create_directories(root);
    coredll::SetDeviceRoot(root);
    std::uint8_t byte = 1;
    DATA_BLOB in{1, &byte};
    DATA_BLOB out{0, nullptr};
    if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == FALSE) return false;
    LocalFree(out.pbData);
    return true;
  }();
  return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Prepare()) return 0;
  std::vector<std::uint8_t> record(mfc::InstanceRequestSize(), 0);
  std::memcpy(record.data(), data, size < record.size() ? size : record.size());
  mfc::InstanceRequestIsWellFormed(record.data(), record.size(), u"Kestrova VPN");
  mfc::InstanceRequestIsWellFormed(data, size, u"Kestrova VPN");

  WCHAR user[kCommandFieldChars], password[kCommandFieldChars], name[kCommandFieldChars];
  UnpackConnectCommand(data, size, user, password, name);

  DATA_BLOB sealed{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
  DATA_BLOB plain{0, nullptr};
  if (CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &plain) != FALSE) LocalFree(plain.pbData);
  return 0;
}
