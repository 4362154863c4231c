// libFuzzer target: the registry file's reader. Whatever it accepts must write back to a text
// it reads to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coredll/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = coredll::ParseRegistry(text);
  if (!tree) return 0;
  const std::string written = coredll::SerializeRegistry(*tree);
  const auto again = coredll::ParseRegistry(written);
  if (!again || coredll::SerializeRegistry(*again) != written) std::abort();
  return 0;
}
