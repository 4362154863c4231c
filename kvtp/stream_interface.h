// The stream interface of kvtp (device "Comm\KVIPSEC", prefix "KVI") and its library entry. The
// stream device holds an engine reference from KVI_Init to KVI_Deinit; the address watch and the
// control server that it brings up join with their own parts.
#pragma once

#include <cstdint>

#include "coredll/coredll.h"
#include "kvtp/interface_driver.h"

// The stream device context: the bytes 'K','V','I','0'.
inline constexpr std::uintptr_t kStreamDeviceContext = 0x3049564Bu;
inline constexpr std::uintptr_t kStreamOpenContext = 0xFFFFFFFFu;

extern "C" {
// On process attach: thread notifications off and the engine's log set up.
BOOL DllMain(HINSTANCE module, DWORD reason, void* reserved);

KVTP_API std::uintptr_t KVI_Init(std::uintptr_t device_context);
KVTP_API BOOL KVI_Deinit(std::uintptr_t device_context);
KVTP_API std::uintptr_t KVI_Open(std::uintptr_t device_context, DWORD access, DWORD share_mode);
KVTP_API BOOL KVI_Close(std::uintptr_t open_context);
KVTP_API DWORD KVI_Read(std::uintptr_t open_context, void* buffer, DWORD count);
KVTP_API DWORD KVI_Write(std::uintptr_t open_context, const void* buffer, DWORD count);
KVTP_API DWORD KVI_Seek(std::uintptr_t open_context, LONG amount, DWORD type);
KVTP_API BOOL KVI_IOControl(std::uintptr_t open_context, DWORD code, BYTE* in, DWORD in_length, BYTE* out,
                            DWORD out_length, DWORD* actual_out);
KVTP_API void KVI_PowerUp(std::uintptr_t device_context);
KVTP_API void KVI_PowerDown(std::uintptr_t device_context);
}
