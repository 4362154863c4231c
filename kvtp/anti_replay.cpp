// The anti-replay window: check before the ICV, update after it.
#include "kvtp/anti_replay.h"

#include <atomic>

#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"

namespace {

std::uint32_t LoadBottom(const AntiReplayWindow* window) {
  return std::atomic_ref<std::uint32_t>(*window->bottom).load(std::memory_order_acquire);
}

bool BitSet(const AntiReplayWindow* window, std::uint32_t index) {
  return (window->bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

int Signed(std::uint32_t value) { return static_cast<int>(value); }

}  // namespace

std::uint32_t AntiReplay_initialize(const AntiReplayWindow* window) {
  if (window->enabled != 0 && (window->size == 0 || window->size > kAntiReplayMaxWindow)) {
    os_log_printf(OS_LOG_ERROR, 0, "AR: *ERROR* replay window of %u bits is outside 1 to %u", window->size,
                  kAntiReplayMaxWindow);
    return IPSEC_BAD_ARGUMENT;
  }
  std::atomic_ref<std::uint32_t>(*window->bottom).store(1, std::memory_order_release);
  os_memzero(window->bitmap, sizeof(AntiReplayBitmap));
  return IPSEC_SUCCESS;
}

std::uint32_t AntiReplay_check(IPSecEngineContext* context, os_spinlock* lock, const AntiReplayWindow* window,
                               std::uint32_t sequence) {
  if (window->enabled == 0) return IPSEC_SUCCESS;
  std::uint32_t bottom = LoadBottom(window);
  os_log_printf(OS_LOG_TRACE, 0, "AR: seq %d win %d", Signed(sequence), Signed(bottom));
  bool below = sequence < bottom;
  bool seen = false;
  if (!below) {
    os_spinlock_acquire(lock);
    // Another packet may have moved the window since bottom was read; the index is taken from
    // the window as it stands.
    bottom = *window->bottom;
    below = sequence < bottom;
    if (!below) {
      const std::uint32_t index = sequence - bottom;
      os_log_printf(OS_LOG_TRACE, 0, "AR: index %d word %d bit %d", Signed(index), Signed(index / 32),
                    Signed(index % 32));
      seen = index < window->size && BitSet(window, index);
    }
    os_spinlock_release(lock);
  }
  if (below) {
    engine_count(context->counters.replay_below_window);
    os_log_printf(OS_LOG_INFO, 0,
                  "AR: Packet dropped because it fell below the replay window.  Seq# was %d minimum is %d",
                  Signed(sequence), Signed(bottom));
    return IPSEC_CONSUMED;
  }
  if (seen) {
    engine_count(context->counters.replay_seen);
    os_log_printf(OS_LOG_INFO, 0,
                  "AR: Packet dropped because it was already seen withing our replay window.  Seq# %d",
                  Signed(sequence));
    return IPSEC_CONSUMED;
  }
  return IPSEC_SUCCESS;
}

std::uint32_t AntiReplay_update(IPSecEngineContext* context, os_spinlock* lock, const AntiReplayWindow* window,
                                std::uint32_t sequence) {
  if (window->enabled == 0) return IPSEC_SUCCESS;
  os_log_printf(OS_LOG_TRACE, 0, "ARC: seq %d win %d", Signed(sequence), Signed(LoadBottom(window)));

  os_spinlock_acquire(lock);
  const std::uint32_t bottom = *window->bottom;
  if (sequence < bottom) {
    // Another packet of the SA moved the window past this one after its check: a drop, never a
    // shift by the wrapped-around distance.
    os_spinlock_release(lock);
    engine_count(context->counters.replay_below_window);
    os_log_printf(OS_LOG_INFO, 0,
                  "ARC: Packet dropped because it fell below the replay window.  Seq# was %d minimum is %d",
                  Signed(sequence), Signed(bottom));
    return IPSEC_CONSUMED;
  }
  std::uint32_t bit = sequence - bottom;
  if (bit >= window->size) {
    const std::uint32_t places = bit - window->size + 1;
    os_log_printf(OS_LOG_TRACE, 0, "ARC: Shifting anti-replay window %d places to the right.\n", Signed(places));
    std::atomic_ref<std::uint32_t>(*window->bottom).store(bottom + places, std::memory_order_release);
    bitmap_shift(window->bitmap, sizeof(AntiReplayBitmap), places);
    bit = window->size - 1;
  }
  os_log_printf(OS_LOG_TRACE, 0, "ARC: index %d word %d bit %d", Signed(bit), Signed(bit / 32), Signed(bit % 32));
  if (BitSet(window, bit)) {
    os_spinlock_release(lock);
    engine_count(context->counters.replay_seen);
    os_log_printf(OS_LOG_INFO, 0,
                  "ARC: Packet dropped because it was already seen withing our replay window.  Seq# %d",
                  Signed(sequence));
    return IPSEC_CONSUMED;
  }
  window->bitmap[bit / 32] |= 1u << (bit % 32);
  os_spinlock_release(lock);
  return IPSEC_SUCCESS;
}

void bitmap_shift(std::uint32_t* bitmap, std::uint32_t size, std::uint32_t places) {
  const std::uint32_t words = size / 4;
  if (places >= words * 32) {
    for (std::uint32_t k = 0; k < words; ++k) bitmap[k] = 0;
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
      value = bitmap[from] >> bit_shift;
      if (bit_shift != 0 && from + 1 < words) value |= bitmap[from + 1] << (32 - bit_shift);
    }
    bitmap[k] = value;
  }
}
