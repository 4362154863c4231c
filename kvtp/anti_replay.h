// The anti-replay window of an inbound AH or ESP SA: a sliding window of sequence numbers, so
// that a packet already received, or one older than the window, is dropped. The check runs
// before the ICV is verified and only reads the window; the update runs after the ICV matched
// and commits the number, so a forged packet never moves the window.
#pragma once

#include <cstdint>

#include "kvtp/os_layer.h"

struct IPSecEngineContext;

// Words of the window bitmap, and the widest window it holds (in bits).
inline constexpr std::uint32_t kAntiReplayWords = 8;
inline constexpr std::uint32_t kAntiReplayMaxWindow = kAntiReplayWords * 32;

// The window state an SA record embeds. The window covers bottom to bottom + size - 1; bit i
// (word i / 32, bit i mod 32, least significant first) set means bottom + i has been accepted.
// bottom and bitmap change under the SAD's lock; bottom is read without it by the check, so
// every access to it is atomic.
struct AntiReplayWindow {
  std::uint32_t enabled;  // 0: both operations accept every number
  std::uint32_t size;     // W, in bits: 1 to kAntiReplayMaxWindow when enabled
  std::uint32_t bottom;   // B, the lowest number still acceptable; only grows
  std::uint32_t bitmap[kAntiReplayWords];
};
static_assert(sizeof(AntiReplayWindow) == 44);

// An empty window with bottom 1 (so sequence number 0 is always below it). 0, or 0xE0000005
// (logged) when the window is enabled with a size of 0 or above kAntiReplayMaxWindow.
std::uint32_t AntiReplay_initialize(AntiReplayWindow* window, std::uint32_t enabled, std::uint32_t size);

// Before the ICV: 0 when the number is acceptable (or anti-replay is off), 0xE002000D when the
// packet must be dropped (counted in the engine context). `lock` is the SAD's lock.
std::uint32_t AntiReplay_check(IPSecEngineContext* context, os_spinlock* lock, AntiReplayWindow* window,
                               std::uint32_t sequence);
// After the ICV matched: 0 when the number is committed (or anti-replay is off), 0xE002000D when
// it turns out to be recorded already, or to have fallen below a window that moved since the check.
std::uint32_t AntiReplay_update(IPSecEngineContext* context, os_spinlock* lock, AntiReplayWindow* window,
                                std::uint32_t sequence);

// Shifts the bitmap of `size` bytes (a multiple of 4) towards bit 0 by `places` bit places,
// filling with zeros from the top.
void bitmap_shift(std::uint32_t* bitmap, std::uint32_t size, std::uint32_t places);
