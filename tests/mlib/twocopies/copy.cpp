// One module carrying its own copy of the base library, as kvvpn and the IKE service library do
// in one process. The test loads this module twice, under two names.
#include "coredll/devroot.h"
#include "mlib/log.h"

#define COPY_API extern "C" __attribute__((visibility("default")))

COPY_API int mlib_copy_start(const char* deviceRoot, const char* logPath) {
  coredll::SetDeviceRoot(deviceRoot);
  if (CreateGlobalLog() < 0) return -1;
  GetGlobalLog()->SetLevel(0x40);
  static_cast<FileLog*>(GetGlobalLog())->OpenFile(logPath);
  return static_cast<FileLog*>(GetGlobalLog())->HasFile() ? 0 : -1;
}

COPY_API void mlib_copy_write(const char* who, int lines) {
  for (int i = 0; i < lines; ++i) LogInfo(GetGlobalLog(), 1, "%s line %d of this module's copy", who, i);
}

COPY_API const void* mlib_copy_log() { return GetGlobalLog(); }

COPY_API void mlib_copy_stop() { DestroyGlobalLog(); }
