// The anti-replay window: check before the ICV, update after it.
#include "kvtp/road/anti_replay.h"

#include <atomic>

#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"

namespace {

std::atomic_ref<std::uint32_t> Bottom(const AntiReplayWindow* window) {
  return std::atomic_ref<std::uint32_t>(*window->bottom);
}

std::atomic_ref<std::uint32_t> Word(std::uint32_t* bitmap, std::uint32_t k) {
  return std::atomic_ref<std::uint32_t>(bitmap[k]);
}

// Under the SA state lock, the only writer: no read-modify-write needed. Bitmap words are stored
// with release and loaded with acquire, so a check that reads a word a shift wrote also sees the
// bottom the shift marked.
void SetBit(const AntiReplayWindow* window, std::uint32_t index) {
  std::atomic_ref<std::uint32_t> word = Word(window->bitmap, index / 32);
  word.store(word.load(std::memory_order_relaxed) | 1u << (index % 32), std::memory_order_release);
}

bool BitSet(const AntiReplayWindow* window, std::uint32_t index) {
  return (Word(window->bitmap, index / 32).load(std::memory_order_acquire) >> (index % 32) & 1u) != 0;
}

int Signed(std::uint32_t value) { return static_cast<int>(value); }

// The bottom's mark while a shift is under way.
constexpr std::uint32_t kMoving = 0;

}  // namespace

std::uint32_t AntiReplay_initialize(const AntiReplayWindow* window) {
  if (window->enabled != 0 && (window->size == 0 || window->size > kAntiReplayMaxWindow)) {
    os_log_printf(OS_LOG_ERROR, 0, "AR: *ERROR* replay window of %u bits is outside 1 to %u", window->size,
                  kAntiReplayMaxWindow);
    return IPSEC_BAD_ARGUMENT;
  }
  for (std::uint32_t k = 0; k < kAntiReplayWords; ++k) Word(window->bitmap, k).store(0, std::memory_order_relaxed);
  Bottom(window).store(1, std::memory_order_release);
  return IPSEC_SUCCESS;
}

std::uint32_t AntiReplay_check(IPSecEngineContext* context, const AntiReplayWindow* window, std::uint32_t sequence) {
  if (window->enabled == 0) return IPSEC_SUCCESS;
  const std::uint32_t bottom = Bottom(window).load(std::memory_order_acquire);
  os_log_printf(OS_LOG_TRACE, 0, "AR: seq %d win %d", Signed(sequence), Signed(bottom));
  // A shift under way: the update decides.
  if (bottom == kMoving) return IPSEC_SUCCESS;
  // The bottom only grows, so a number below an old bottom is below the current one too.
  if (sequence < bottom) {
    engine_count(engine_counters(context).replay_below_window);
    os_log_printf(OS_LOG_INFO, 0,
                  "AR: Packet dropped because it fell below the replay window.  Seq# was %d minimum is %d",
                  Signed(sequence), Signed(bottom));
    return IPSEC_CONSUMED;
  }
  const std::uint32_t index = sequence - bottom;
  os_log_printf(OS_LOG_TRACE, 0, "AR: index %d word %d bit %d", Signed(index), Signed(index / 32), Signed(index % 32));
  bool seen = index < window->size && BitSet(window, index);
  // The bit belongs to this bottom only if no shift began meanwhile: a shift marks the bottom
  // before it moves a word, and a bottom never comes back to an earlier value.
  if (Bottom(window).load(std::memory_order_relaxed) != bottom) seen = false;
  if (seen) {
    engine_count(engine_counters(context).replay_seen);
    os_log_printf(OS_LOG_INFO, 0,
                  "AR: Packet dropped because it was already seen withing our replay window.  Seq# %d",
                  Signed(sequence));
    return IPSEC_CONSUMED;
  }
  return IPSEC_SUCCESS;
}

AntiReplayVerdict AntiReplay_update_locked(const AntiReplayWindow* window, std::uint32_t sequence) {
  if (window->enabled == 0) return AntiReplayVerdict{IPSEC_SUCCESS, 0, false};
  const std::uint32_t bottom = Bottom(window).load(std::memory_order_relaxed);
  os_log_printf(OS_LOG_TRACE, 0, "ARC: seq %d win %d", Signed(sequence), Signed(bottom));
  // Another packet of the SA moved the window past this one after its check: a drop, never a
  // shift by the wrapped-around distance.
  if (sequence < bottom) return AntiReplayVerdict{IPSEC_CONSUMED, bottom, true};
  std::uint32_t bit = sequence - bottom;
  if (bit >= window->size) {
    const std::uint32_t places = bit - window->size + 1;
    os_log_printf(OS_LOG_TRACE, 0, "ARC: Shifting anti-replay window %d places to the right.\n", Signed(places));
    Bottom(window).store(kMoving, std::memory_order_relaxed);
    bitmap_shift(window->bitmap, sizeof(AntiReplayBitmap), places);
    bit = window->size - 1;
    os_log_printf(OS_LOG_TRACE, 0, "ARC: index %d word %d bit %d", Signed(bit), Signed(bit / 32), Signed(bit % 32));
    // The new top of the window is clear after any shift.
    SetBit(window, bit);
    Bottom(window).store(bottom + places, std::memory_order_release);
    return AntiReplayVerdict{IPSEC_SUCCESS, 0, false};
  }
  os_log_printf(OS_LOG_TRACE, 0, "ARC: index %d word %d bit %d", Signed(bit), Signed(bit / 32), Signed(bit % 32));
  if (BitSet(window, bit)) return AntiReplayVerdict{IPSEC_CONSUMED, bottom, false};
  SetBit(window, bit);
  return AntiReplayVerdict{IPSEC_SUCCESS, 0, false};
}

std::uint32_t AntiReplay_report(IPSecEngineContext* context, const AntiReplayVerdict& verdict, std::uint32_t sequence) {
  if (verdict.status == IPSEC_SUCCESS) return IPSEC_SUCCESS;
  if (verdict.below) {
    engine_count(engine_counters(context).replay_below_window);
    os_log_printf(OS_LOG_INFO, 0,
                  "ARC: Packet dropped because it fell below the replay window.  Seq# was %d minimum is %d",
                  Signed(sequence), Signed(verdict.bottom));
  } else {
    engine_count(engine_counters(context).replay_seen);
    os_log_printf(OS_LOG_INFO, 0,
                  "ARC: Packet dropped because it was already seen withing our replay window.  Seq# %d",
                  Signed(sequence));
  }
  return verdict.status;
}

std::uint32_t AntiReplay_update(IPSecEngineContext* context, os_spinlock* lock, const AntiReplayWindow* window,
                                std::uint32_t sequence) {
  if (window->enabled == 0) return IPSEC_SUCCESS;
  os_spinlock_acquire(lock);
  const AntiReplayVerdict verdict = AntiReplay_update_locked(window, sequence);
  os_spinlock_release(lock);
  return AntiReplay_report(context, verdict, sequence);
}

void bitmap_shift(std::uint32_t* bitmap, std::uint32_t size, std::uint32_t places) {
  const std::uint32_t words = size / 4;
  if (places >= words * 32) {
    for (std::uint32_t k = 0; k < words; ++k) Word(bitmap, k).store(0, std::memory_order_release);
    return;
  }
  const std::uint32_t word_shift = places / 32;
  const std::uint32_t bit_shift = places % 32;
  // Word k takes bits places + 32k to places + 32k + 31 of the old map; reading upwards, no word
  // is overwritten before it has been read.
  for (std::uint32_t k = 0; k < words; ++k) {
    const std::uint32_t from = k + word_shift;
    std::uint32_t value = 0;
    if (from < words) {
      value = Word(bitmap, from).load(std::memory_order_relaxed) >> bit_shift;
      if (bit_shift != 0 && from + 1 < words)
        value |= Word(bitmap, from + 1).load(std::memory_order_relaxed) << (32 - bit_shift);
    }
    Word(bitmap, k).store(value, std::memory_order_release);
  }
}
