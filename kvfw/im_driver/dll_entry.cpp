// The loader's notification of a filter driver's shared library: on attach, no thread
// notifications and the base library's log set up on the drivers' key and file (the drivers
// write no line to it). Only the delivered libraries have it.
#include "coredll/coredll.h"
#include "mlib/debuglog.h"

namespace {

constexpr const char* kDriverLogKey = "SOFTWARE\\Kestrova\\VPN\\kvfl";
constexpr const char* kDriverLogFile = "kvfl_Log.txt";

}  // namespace

extern "C" BOOL DllMain(HINSTANCE module, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
    DebugLogInit(kDriverLogKey, kDriverLogFile);
  }
  return TRUE;
}

__attribute__((constructor)) static void FilterDriverProcessAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
