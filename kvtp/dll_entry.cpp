// The loader's notifications of the shared library: attach when it is loaded, detach when it is
// unloaded. Only the delivered library has them; the unit tests set up the log themselves.
#include "iphlpapi/iphlpapi.h"
#include "kvtp/device/stream_interface.h"

// The delivered engine reaches the host's own adapters and route table; the unit tests keep IP
// Helper's in-memory tables.
__attribute__((constructor)) static void KvtpProcessAttach() {
  iphlpapi::UseNetlink();
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) static void KvtpProcessDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
