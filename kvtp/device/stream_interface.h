// The stream interface of kvtp (device "Comm\KVIPSEC", prefix "KVI") and its library entry. The
// stream device holds an engine reference from KVI_Init to KVI_Deinit and runs the address-watch
// thread, which brings up the control server and then hands each adapter's engine context the
// address IP Helper reports for it.
#pragma once

#include <cstdint>

#include "coredll/coredll.h"
#include "kvtp/interface_driver.h"

struct IPSecEngineContext;

// The stream device context: the bytes 'K','V','I','0'.
inline constexpr std::uintptr_t kStreamDeviceContext = 0x3049564Bu;
inline constexpr std::uintptr_t kStreamOpenContext = 0xFFFFFFFFu;
// The watch retries a failing control-server start this often.
inline constexpr DWORD kControlServerRetryMs = 500;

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

// The control server's start (0 when its listener runs) and stop, which the watch thread and
// KVI_Deinit call: RPCInit and RPCTerm, or a test's stand-ins (null restores the real ones).
using ControlServerStart = std::uint32_t (*)();
using ControlServerStop = void (*)();
void stream_set_control_server(ControlServerStart start, ControlServerStop stop);

// Activates the stream device through the device manager once; later calls return the kept
// handle (null when the activation failed).
HANDLE driver_activate_stream_device();
// Test seam: forgets the kept handle.
void driver_forget_stream_device();

// One pass of the address watch over the adapter list (the thread runs it at start and after
// every address change).
void address_watch_pass();

// Zeroes the 176-byte driver block of the statistics: 0, or 0xE0000005.
std::uint32_t driver_get_stats(IPSecEngineContext* context, std::uint8_t* out, std::uint32_t length);
