#include "kvtp/stream_interface.h"

#include "kvtp/debuglog.h"
#include "kvtp/driver.h"
#include "kvtp/engine_status.h"

extern "C" BOOL DllMain(HINSTANCE module, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
    DebugLogInit();
  }
  return TRUE;
}

extern "C" KVTP_API std::uintptr_t KVI_Init(std::uintptr_t /*device_context*/) {
  if (driver_engine_start() != IPSEC_SUCCESS) return 0;
  return kStreamDeviceContext;
}

extern "C" KVTP_API BOOL KVI_Deinit(std::uintptr_t /*device_context*/) {
  driver_engine_stop();
  return TRUE;
}

extern "C" KVTP_API std::uintptr_t KVI_Open(std::uintptr_t /*device_context*/, DWORD /*access*/, DWORD /*share_mode*/) {
  return kStreamOpenContext;
}

extern "C" KVTP_API BOOL KVI_Close(std::uintptr_t /*open_context*/) { return 0; }

extern "C" KVTP_API DWORD KVI_Read(std::uintptr_t /*open_context*/, void* /*buffer*/, DWORD /*count*/) { return 0; }

extern "C" KVTP_API DWORD KVI_Write(std::uintptr_t /*open_context*/, const void* /*buffer*/, DWORD /*count*/) {
  return 0;
}

extern "C" KVTP_API DWORD KVI_Seek(std::uintptr_t /*open_context*/, LONG /*amount*/, DWORD /*type*/) {
  return 0xFFFFFFFFu;
}

// The device has no control codes: all control goes through the control server.
extern "C" KVTP_API BOOL KVI_IOControl(std::uintptr_t /*open_context*/, DWORD /*code*/, BYTE* /*in*/,
                                       DWORD /*in_length*/, BYTE* /*out*/, DWORD /*out_length*/,
                                       DWORD* /*actual_out*/) {
  return FALSE;
}

extern "C" KVTP_API void KVI_PowerUp(std::uintptr_t /*device_context*/) {}

extern "C" KVTP_API void KVI_PowerDown(std::uintptr_t /*device_context*/) {}
