// libFuzzer target: the configuration manager's provisioning documents (the input as UTF-16 text).
// A refused document leaves the model as it was (empty here).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cellcore/cellcore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cellcore::Reset();
  std::u16string document(size / 2, u'\0');
  std::memcpy(document.data(), data, document.size() * 2);
  LPWSTR result = nullptr;
  const HRESULT first = DMProcessConfigXML(document.c_str(), CFGFLAG_PROCESS, &result);
  LocalFree(result);
  const auto networks = cellcore::Networks().size();
  const auto proxies = cellcore::ProxyEntries().size();
  const auto vpns = cellcore::VpnEntries().size();
  if (FAILED(first) && networks + proxies + vpns != 0) std::abort();
  return 0;
}
