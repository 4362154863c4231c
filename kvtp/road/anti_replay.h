// The anti-replay window of an inbound AH or ESP SA: a sliding window of sequence numbers, so
// that a packet already received, or one older than the window, is dropped. The check runs
// before the ICV is verified and only reads the window; the update runs after the ICV matched
// and commits the number, so a forged packet never moves the window.
#pragma once

#include <cstdint>

#include "kvtp/os/os_layer.h"

struct IPSecEngineContext;

// Words of the window bitmap, and the widest window it holds (in bits).
inline constexpr std::uint32_t kAntiReplayWords = 8;
inline constexpr std::uint32_t kAntiReplayMaxWindow = kAntiReplayWords * 32;

// The replay bitmap as an SA entry holds it (32 bytes of the entry's image).
using AntiReplayBitmap = std::uint32_t[kAntiReplayWords];
static_assert(sizeof(AntiReplayBitmap) == 32);

// One SA's anti-replay fields, wherever its record keeps them: the on flag and the window size of
// the SA description, and the window bottom and the bitmap of the entry. The window covers
// bottom to bottom + size - 1; bit i (word i / 32, bit i mod 32, least significant first) set
// means bottom + i has been accepted. The bottom and the bitmap change under the SAD's SA state
// lock; the check reads both without it, so every access to them is atomic. While a shift moves
// the bitmap the bottom reads 0 (never a real bottom), so that a reader can tell a window it saw
// half moved.
struct AntiReplayWindow {
  std::uint32_t enabled;  // 0: both operations accept every number
  std::uint32_t size;     // W, in bits: 1 to kAntiReplayMaxWindow when enabled
  std::uint32_t* bottom;  // B, the lowest number still acceptable; only grows
  std::uint32_t* bitmap;  // kAntiReplayWords words
};

// Empties the window: bottom 1 (so sequence number 0 is always below it), bitmap clear. 0, or
// 0xE0000005 (logged, nothing changed) when the window is enabled with a size of 0 or above
// kAntiReplayMaxWindow.
std::uint32_t AntiReplay_initialize(const AntiReplayWindow* window);

// Before the ICV, without a lock: 0 when the number is acceptable (or anti-replay is off),
// 0xE002000D when the packet must be dropped (counted in the engine context). It drops only what
// the window as it stood at some moment refuses; a window that moved while it looked lets the
// number through to the update, which decides.
std::uint32_t AntiReplay_check(IPSecEngineContext* context, const AntiReplayWindow* window, std::uint32_t sequence);
// After the ICV matched: 0 when the number is committed (or anti-replay is off), 0xE002000D when
// it turns out to be recorded already, or to have fallen below a window that moved since the check.
// `lock` is the SAD's SA state lock.
std::uint32_t AntiReplay_update(IPSecEngineContext* context, os_spinlock* lock, const AntiReplayWindow* window,
                                std::uint32_t sequence);

// The update in two halves, for a caller that does more under the SA state lock: the decision,
// made with the lock held, and its counting and logging, once the lock is released. Together
// they are AntiReplay_update.
struct AntiReplayVerdict {
  std::uint32_t status;  // 0 committed, else 0xE002000D
  std::uint32_t bottom;  // the window's bottom when it refused
  bool below;            // refused as below the window, else as already seen
};
AntiReplayVerdict AntiReplay_update_locked(const AntiReplayWindow* window, std::uint32_t sequence);
std::uint32_t AntiReplay_report(IPSecEngineContext* context, const AntiReplayVerdict& verdict, std::uint32_t sequence);

// Shifts the bitmap of `size` bytes (a multiple of 4) towards bit 0 by `places` bit places,
// filling with zeros from the top. Each word is read and written atomically.
void bitmap_shift(std::uint32_t* bitmap, std::uint32_t size, std::uint32_t places);
