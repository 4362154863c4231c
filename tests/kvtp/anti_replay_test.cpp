// The anti-replay window: the worked examples, the edges of the window, a number that falls below
// a window moved between its check and its update, and a comparison with a naive reference.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/road/anti_replay.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"

namespace {

class AntiReplayTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    os_spinlock_init(&lock_);
  }
  void TearDown() override {
    os_spinlock_free(&lock_);
    EngineTest::TearDown();
  }

  std::uint32_t Check(std::uint32_t sequence) { return AntiReplay_check(&context_, &window_, sequence); }
  std::uint32_t Update(std::uint32_t sequence) { return AntiReplay_update(&context_, &lock_, &window_, sequence); }
  // A packet whose ICV matched: the check, then the update if the check let it through.
  std::uint32_t Receive(std::uint32_t sequence) {
    std::uint32_t status = Check(sequence);
    return status == IPSEC_SUCCESS ? Update(sequence) : status;
  }

  // A new window over the fixture's bottom and bitmap.
  std::uint32_t Start(std::uint32_t enabled, std::uint32_t size) {
    window_ = {enabled, size, &bottom_, bitmap_};
    return AntiReplay_initialize(&window_);
  }

  IPSecEngineContext context_{};
  os_spinlock lock_{};
  std::uint32_t bottom_ = 0;
  AntiReplayBitmap bitmap_ = {};
  AntiReplayWindow window_{};
};

enum class Op { kCheck, kUpdate, kReceive };

struct Step {
  Op op;
  std::uint32_t sequence;
  std::uint32_t status;
  std::uint32_t bottom;  // the window's bottom afterwards
};

struct Scenario {
  const char* name;
  std::uint32_t window;
  std::vector<Step> steps;
};

constexpr std::uint32_t kOk = IPSEC_SUCCESS;
constexpr std::uint32_t kDrop = IPSEC_CONSUMED;

TEST_F(AntiReplayTest, ExamplesAndEdgesOfTheWindow) {
  const Scenario scenarios[] = {
      {"sequence number 0 lies below a new window", 64, {{Op::kReceive, 0, kDrop, 1}, {Op::kReceive, 1, kOk, 1}}},
      {"a committed number is dropped by the check when it comes again",
       64,
       {{Op::kReceive, 7, kOk, 1}, {Op::kCheck, 7, kDrop, 1}, {Op::kCheck, 8, kOk, 1}}},
      {"two copies pass the check; the update drops the second",
       64,
       {{Op::kCheck, 5, kOk, 1}, {Op::kCheck, 5, kOk, 1}, {Op::kUpdate, 5, kOk, 1}, {Op::kUpdate, 5, kDrop, 1}}},
      {"100 shifts a new window by 36; 40 is accepted once, 36 is below",
       64,
       {{Op::kReceive, 100, kOk, 37},
        {Op::kReceive, 40, kOk, 37},
        {Op::kReceive, 40, kDrop, 37},
        {Op::kReceive, 36, kDrop, 37},
        {Op::kReceive, 37, kOk, 37},
        {Op::kReceive, 100, kDrop, 37}}},
      {"a jump of 40 keeps the record of what stays inside",
       64,
       {{Op::kReceive, 50, kOk, 1},
        {Op::kReceive, 64, kOk, 1},
        {Op::kReceive, 104, kOk, 41},
        {Op::kReceive, 50, kDrop, 41},
        {Op::kReceive, 64, kDrop, 41},
        {Op::kReceive, 51, kOk, 41},
        {Op::kReceive, 40, kDrop, 41}}},
      {"the top of the window does not move it; one past the top moves it by one",
       64,
       {{Op::kReceive, 64, kOk, 1}, {Op::kReceive, 65, kOk, 2}, {Op::kReceive, 1, kDrop, 2}, {Op::kReceive, 2, kOk, 2}}},
      {"a forged packet (check only) never moves the window",
       64,
       {{Op::kCheck, 1000, kOk, 1}, {Op::kReceive, 3, kOk, 1}}},
      {"a window of one bit",
       1,
       {{Op::kReceive, 1, kOk, 1},
        {Op::kReceive, 1, kDrop, 1},
        {Op::kReceive, 3, kOk, 3},
        {Op::kReceive, 2, kDrop, 3}}},
      {"the widest window uses bit 255",
       256,
       {{Op::kReceive, 256, kOk, 1},
        {Op::kReceive, 256, kDrop, 1},
        {Op::kReceive, 1, kOk, 1},
        {Op::kReceive, 512, kOk, 257},
        {Op::kReceive, 256, kDrop, 257},
        {Op::kReceive, 257, kOk, 257}}},
      {"the last sequence number",
       64,
       {{Op::kReceive, 0xFFFFFFFFu, kOk, 0xFFFFFFC0u},
        {Op::kReceive, 0xFFFFFFFFu, kDrop, 0xFFFFFFC0u},
        {Op::kReceive, 0xFFFFFFC0u, kOk, 0xFFFFFFC0u},
        {Op::kReceive, 0xFFFFFFBFu, kDrop, 0xFFFFFFC0u}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_EQ(Start(1, scenario.window), 0u);
    for (const Step& step : scenario.steps) {
      std::uint32_t status = step.op == Op::kCheck    ? Check(step.sequence)
                             : step.op == Op::kUpdate ? Update(step.sequence)
                                                      : Receive(step.sequence);
      EXPECT_EQ(status, step.status) << "sequence " << step.sequence;
      EXPECT_EQ(bottom_, step.bottom) << "after sequence " << step.sequence;
    }
  }
}

TEST_F(AntiReplayTest, DropsAreCountedAndLogged) {
  ASSERT_EQ(Start(1, 64), 0u);
  EXPECT_EQ(Receive(100), kOk);
  EXPECT_EQ(Receive(36), kDrop);
  EXPECT_EQ(Receive(100), kDrop);
  EXPECT_EQ(Check(40), kOk);
  EXPECT_EQ(Check(40), kOk);
  EXPECT_EQ(Update(40), kOk);
  EXPECT_EQ(Update(40), kDrop);
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::replay_below_window), 1u);
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::replay_seen), 2u);
  EXPECT_TRUE(Logged("AR: Packet dropped because it fell below the replay window.  Seq# was 36 minimum is 37"));
  EXPECT_TRUE(Logged("AR: Packet dropped because it was already seen withing our replay window.  Seq# 100"));
  EXPECT_TRUE(Logged("ARC: Packet dropped because it was already seen withing our replay window.  Seq# 40"));
  EXPECT_TRUE(Logged("ARC: Shifting anti-replay window 36 places to the right.\n"));
}

// Another packet of the SA moves the window past a number between that number's check and its
// update: the update drops it and the window stays where it is.
TEST_F(AntiReplayTest, NumberBelowAWindowMovedSinceItsCheckIsDropped) {
  ASSERT_EQ(Start(1, 64), 0u);
  ASSERT_EQ(Check(10), kOk);
  ASSERT_EQ(Receive(200), kOk);
  ASSERT_EQ(bottom_, 137u);
  AntiReplayBitmap before;
  std::memcpy(before, bitmap_, sizeof before);
  EXPECT_EQ(Update(10), kDrop);
  EXPECT_EQ(bottom_, 137u);
  EXPECT_EQ(std::memcmp(bitmap_, before, sizeof before), 0);
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::replay_below_window), 1u);
  EXPECT_EQ(Receive(150), kOk);  // the window still works as before
  EXPECT_TRUE(Logged("ARC: Packet dropped because it fell below the replay window.  Seq# was 10 minimum is 137"));
}

TEST_F(AntiReplayTest, OffAcceptsEverything) {
  ASSERT_EQ(Start(0, 0), 0u);
  for (std::uint32_t sequence : {0u, 0u, 5u, 5u, 0xFFFFFFFFu, 1u}) {
    EXPECT_EQ(Check(sequence), kOk) << sequence;
    EXPECT_EQ(Update(sequence), kOk) << sequence;
  }
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::replay_seen), 0u);
}

TEST_F(AntiReplayTest, WindowSizeOutsideTheBitmapIsRefused) {
  struct Case {
    std::uint32_t enabled, size, status;
  } cases[] = {{1, 0, IPSEC_BAD_ARGUMENT}, {1, 257, IPSEC_BAD_ARGUMENT}, {1, 1024, IPSEC_BAD_ARGUMENT},
               {1, 1, kOk},                {1, 256, kOk},                {0, 0, kOk}};
  for (const Case& c : cases) {
    std::uint32_t bottom = 0xA5A5A5A5u;
    AntiReplayBitmap bitmap;
    std::memset(bitmap, 0xA5, sizeof bitmap);
    const AntiReplayWindow window{c.enabled, c.size, &bottom, bitmap};
    EXPECT_EQ(AntiReplay_initialize(&window), c.status) << c.enabled << " " << c.size;
    const bool refused = c.status != kOk;
    EXPECT_EQ(bottom, refused ? 0xA5A5A5A5u : 1u);
    for (std::uint32_t word : bitmap) EXPECT_EQ(word, refused ? 0xA5A5A5A5u : 0u);
  }
  EXPECT_TRUE(Logged("AR: *ERROR* replay window of 257 bits is outside 1 to 256"));
}

// bitmap_shift against a 256-bit bitset shifted bit by bit.
TEST_F(AntiReplayTest, BitmapShiftMatchesABitByBitShift) {
  std::mt19937 random(7);
  for (std::uint32_t places : {0u, 1u, 5u, 31u, 32u, 33u, 63u, 64u, 100u, 224u, 255u, 256u, 257u, 1000u, 0xFFFFFFFFu}) {
    std::uint32_t map[kAntiReplayWords];
    std::bitset<256> expected;
    for (std::uint32_t k = 0; k < kAntiReplayWords; ++k) {
      map[k] = random();
      for (std::uint32_t b = 0; b < 32; ++b) expected[32 * k + b] = (map[k] >> b & 1u) != 0;
    }
    expected = places >= 256 ? std::bitset<256>() : expected >> places;
    bitmap_shift(map, sizeof map, places);
    for (std::uint32_t i = 0; i < 256; ++i)
      ASSERT_EQ((map[i / 32] >> (i % 32) & 1u) != 0, expected[i]) << "places " << places << " bit " << i;
  }
}

TEST_F(AntiReplayTest, AJumpOfTheWholeBitmapEmptiesIt) {
  ASSERT_EQ(Start(1, 256), 0u);
  for (std::uint32_t sequence = 1; sequence <= 256; ++sequence) ASSERT_EQ(Receive(sequence), kOk);
  for (std::uint32_t word : bitmap_) ASSERT_EQ(word, 0xFFFFFFFFu);
  ASSERT_EQ(Receive(256 + 256), kOk);  // shifts by 256
  EXPECT_EQ(bottom_, 257u);
  for (std::uint32_t k = 0; k < 7; ++k) EXPECT_EQ(bitmap_[k], 0u) << k;
  EXPECT_EQ(bitmap_[7], 0x80000000u);
}

// A set of accepted numbers and a bottom, with no bitmap at all.
class NaiveWindow {
 public:
  explicit NaiveWindow(std::uint32_t size) : size_(size) {}
  std::uint32_t Check(std::uint32_t sequence) const {
    if (sequence < bottom_ || accepted_.count(sequence) != 0) return kDrop;
    return kOk;
  }
  std::uint32_t Update(std::uint32_t sequence) {
    if (sequence < bottom_ || accepted_.count(sequence) != 0) return kDrop;
    if (static_cast<std::uint64_t>(sequence) >= static_cast<std::uint64_t>(bottom_) + size_) {
      bottom_ = sequence - size_ + 1;
      accepted_.erase(accepted_.begin(), accepted_.lower_bound(bottom_));
    }
    accepted_.insert(sequence);
    return kOk;
  }
  std::uint32_t bottom() const { return bottom_; }

 private:
  std::uint32_t size_;
  std::uint32_t bottom_ = 1;
  std::set<std::uint32_t> accepted_;
};

TEST_F(AntiReplayTest, AgreesWithANaiveReferenceOverRandomTraffic) {
  os_set_log_level(OS_LOG_ERROR);  // the trace lines of a million packets are not wanted
  std::mt19937 random(2026);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t sizes[] = {1, 2, 31, 32, 33, 64, 100, 255, 256};
    const std::uint32_t size = round < 9 ? sizes[round] : 1 + random() % kAntiReplayMaxWindow;
    ASSERT_EQ(Start(1, size), 0u);
    NaiveWindow naive(size);
    std::uint32_t top = round % 3 == 0 ? 0xFFFFF000u : 0;  // some rounds run up to the last number
    std::vector<std::uint32_t> pending;                   // checked, not yet updated
    for (int step = 0; step < 2000; ++step) {
      // Mostly near the top of the window, sometimes well behind it, now and then far ahead.
      const std::int64_t spread = 2 * static_cast<std::int64_t>(size) + 8;
      const std::int64_t base = top;
      std::int64_t wanted;
      const std::uint32_t kind = random() % 100;
      if (kind < 80)
        wanted = base + static_cast<std::int64_t>(random() % spread) - size;
      else if (kind < 95)
        wanted = base - static_cast<std::int64_t>(random() % (4 * spread));
      else
        wanted = base + static_cast<std::int64_t>(random() % 1000) + size;
      if (wanted < 0) wanted = random() % 4;
      if (wanted > 0xFFFFFFFF) wanted = 0xFFFFFFFF - random() % 16;
      const auto sequence = static_cast<std::uint32_t>(wanted);
      if (sequence > top) top = sequence;

      const std::uint32_t action = random() % 10;
      if (action < 6) {
        const std::uint32_t expected = naive.Check(sequence);
        ASSERT_EQ(Check(sequence), expected) << "check " << sequence << " window " << size;
        if (expected == kOk) {
          ASSERT_EQ(Update(sequence), naive.Update(sequence)) << "update " << sequence << " window " << size;
        }
      } else if (action < 8) {
        // Checked now, committed later: other packets may move the window in between.
        const std::uint32_t expected = naive.Check(sequence);
        ASSERT_EQ(Check(sequence), expected) << "check " << sequence << " window " << size;
        if (expected == kOk) pending.push_back(sequence);
      } else if (action < 9 && !pending.empty()) {
        const std::size_t at = random() % pending.size();
        const std::uint32_t late = pending[at];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_EQ(Update(late), naive.Update(late)) << "late update " << late << " window " << size;
      } else {
        ASSERT_EQ(Check(sequence), naive.Check(sequence)) << "forged " << sequence << " window " << size;
      }
      ASSERT_EQ(bottom_, naive.bottom()) << "after " << sequence << " window " << size;
    }
  }
}

}  // namespace
