// A stand-in for the device's endpoint-policy library: "SNAC_CheckStatus" answers the number in
// the file "SHIADLL.status" beside the library (1, the device complies, when there is none), and
// counts its calls in "SHIADLL.calls" there; "SNAC_GetStatusInfoW" gives a fixed text.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define KV_SHIADLL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Beside(const char* name) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Beside), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  const std::size_t cut = path.rfind('/');
  return (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + name;
}

}  // namespace

KV_SHIADLL_EXPORT unsigned SNAC_CheckStatus() {
  unsigned calls = 0;
  if (std::FILE* counter = std::fopen(Beside("SHIADLL.calls").c_str(), "r")) {
    if (std::fscanf(counter, "%u", &calls) != 1) calls = 0;
    std::fclose(counter);
  }
  if (std::FILE* counter = std::fopen(Beside("SHIADLL.calls").c_str(), "w")) {
    std::fprintf(counter, "%u\n", calls + 1);
    std::fclose(counter);
  }
  unsigned status = 1;
  if (std::FILE* answer = std::fopen(Beside("SHIADLL.status").c_str(), "r")) {
    if (std::fscanf(answer, "%u", &status) != 1) status = 1;
    std::fclose(answer);
  }
  return status;
}

#ifndef KV_SHIADLL_LEAVE_OUT_GetStatusInfoW
KV_SHIADLL_EXPORT const char16_t* SNAC_GetStatusInfoW() { return u"stand-in endpoint policy"; }
#endif
