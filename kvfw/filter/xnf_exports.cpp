// The XNF stream interface of the driver library: the device manager loads the library a second
// time through the driver's own key and reaches the profile control here.
#include "kvfw/binlog/binlog.h"
#include "kvfw/filter/packet_filter.h"

#define XNF_API extern "C" __attribute__((visibility("default")))

XNF_API std::uintptr_t XNF_Init(std::uintptr_t /*registry_path*/) { return kvfw::kXnfDeviceContext; }
XNF_API BOOL XNF_Deinit(std::uintptr_t /*device_context*/) { return TRUE; }
XNF_API std::uintptr_t XNF_Open(std::uintptr_t /*device_context*/, DWORD /*access*/, DWORD /*share*/) {
  return kvfw::kXnfOpenContext;
}
XNF_API BOOL XNF_Close(std::uintptr_t /*open_context*/) { return FALSE; }
XNF_API DWORD XNF_Read(std::uintptr_t /*open_context*/, void* /*buffer*/, DWORD /*count*/) {
  return static_cast<DWORD>(-1);
}
XNF_API DWORD XNF_Write(std::uintptr_t /*open_context*/, const void* /*buffer*/, DWORD /*count*/) {
  return static_cast<DWORD>(-1);
}
XNF_API DWORD XNF_Seek(std::uintptr_t /*open_context*/, long /*amount*/, DWORD /*type*/) {
  return static_cast<DWORD>(-1);
}
XNF_API void XNF_PowerUp(std::uintptr_t /*device_context*/) {}
XNF_API void XNF_PowerDown(std::uintptr_t /*device_context*/) {}
// The caller's user id comes from the device host's stream socket; only root changes the profile.
XNF_API BOOL XNF_IOControl(std::uintptr_t /*open_context*/, DWORD code, const BYTE* input, DWORD input_length,
                           BYTE* /*output*/, DWORD /*output_length*/, DWORD* /*returned*/) {
  return kvfw::ImDriver_XnfIOControl(code, input, input_length, static_cast<uid_t>(GetCallerUserId()));
}

// Daylight saving in the record log's time stamps (1 at first).
__attribute__((visibility("default"))) int g_bUseDST = 1;
