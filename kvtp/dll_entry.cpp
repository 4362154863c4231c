// The loader's notifications of the shared library: attach when it is loaded, detach when it is
// unloaded. Only the delivered library has them; the unit tests set up the log themselves.
#include "kvtp/stream_interface.h"

__attribute__((constructor)) static void KvtpProcessAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) static void KvtpProcessDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
