// The loader's notifications of the shared library: attach when it is loaded, detach when it is
// unloaded. Only the delivered library has them.
#include "coredll/coredll.h"
#include "iphlpapi/iphlpapi.h"
#include "mlib/debuglog.h"

void DeleteLibraryLock();

namespace {

BOOL DllMain(HMODULE module, DWORD reason, void* /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DebugLogPrintf(0x60, 0, "KVVPNCtlLib DllMain(DLL_PROCESS_ATTACH)");
      DisableThreadLibraryCalls(module);
      // The delivered library works on the system's own routes and adapters.
      iphlpapi::UseNetlink();
      break;
    case DLL_PROCESS_DETACH:
      DebugLogPrintf(0x60, 0, "KVVPNCtlLib DllMain(DLL_PROCESS_DETACH)");
      DeleteLibraryLock();
      break;
    default:
      break;
  }
  return TRUE;
}

}  // namespace

__attribute__((constructor)) static void KvvpnctlProcessAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) static void KvvpnctlProcessDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
