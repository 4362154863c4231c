#include "q2ike/engine/retransmitbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::uint64_t g_now = 0;
std::uint64_t TestClock() { return g_now; }

struct RecordingSink : C_MessageSink {
  StatusCode Send(const ByteArray& wire, std::int32_t version) override {
    sends.emplace_back(wire.Data(), wire.Data() + wire.Size());
    versions.push_back(version);
    return MSUCCESS;
  }
  std::vector<std::vector<std::uint8_t>> sends;
  std::vector<std::int32_t> versions;
};

class RetransmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    ASSERT_EQ(buffer.Message().SetSize(28, false), MSUCCESS);
    for (std::uint32_t i = 0; i < 28; ++i) buffer.Message().Data()[i] = static_cast<std::uint8_t>(i + 1);
  }
  RecordingSink sink;
  C_RetransmitBuffer buffer{&sink, &TestClock};
};

// The timed schedule: 5 s, then doubling; the last resend waits its full period before the
// exchange gives up, and no check in between sends anything.
TEST_F(RetransmitTest, ScheduleDoublesAndGivesUpAfterTheCount) {
  const std::uint64_t t = g_now;
  ASSERT_EQ(buffer.Transmit(5000, 3, NAT_TRAVERSAL_NONE), MSUCCESS);
  std::vector<std::uint64_t> resendTimes;
  bool gaveUp = false;
  std::uint64_t gaveUpAt = 0;
  for (std::uint64_t now = t; now <= t + 100000; now += 250) {
    std::size_t before = sink.sends.size();
    bool waiting = false;
    ASSERT_EQ(buffer.CheckRetransmit(now, waiting), MSUCCESS);
    if (sink.sends.size() > before) resendTimes.push_back(now - t);
    if (!waiting && !gaveUp) {
      gaveUp = true;
      gaveUpAt = now - t;
    }
  }
  // A resend comes at the first check after the due time (checks every 250 ms).
  EXPECT_EQ(resendTimes, (std::vector<std::uint64_t>{5250, 15500, 35750}));
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(gaveUpAt, 35750u + 40000u + 250u);
  EXPECT_EQ(sink.sends.size(), 4u);
  EXPECT_FALSE(buffer.Waiting());
}

TEST_F(RetransmitTest, MaximumZeroSendsOnceAndStopsWaitingAfterOneInterval) {
  ASSERT_EQ(buffer.Transmit(5000, 0, NAT_TRAVERSAL_NONE), MSUCCESS);
  bool waiting = false;
  ASSERT_EQ(buffer.CheckRetransmit(g_now + 5000, waiting), MSUCCESS);
  EXPECT_TRUE(waiting);
  ASSERT_EQ(buffer.CheckRetransmit(g_now + 5001, waiting), MSUCCESS);
  EXPECT_FALSE(waiting);
  EXPECT_EQ(sink.sends.size(), 1u);
  // Nothing waits, so a repeat of the peer's datagram is not answered either.
  EXPECT_EQ(buffer.ForceRetransmit(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), 1u);
}

// The due time in 64 bits: a long schedule does not wrap around to an immediate resend.
TEST(RetransmitDueTime, DoublingIsCappedInsteadOfWrapping) {
  struct Case {
    std::uint32_t interval, retries;
    std::uint64_t wait;
  } cases[] = {
      {5000, 0, 5000},        {5000, 3, 40000},
      {5000, 18, 1310720000},  // still below 2^31: unchanged
      {5000, 19, std::uint64_t{1} << 31},
      {5000, 40, std::uint64_t{1} << 31},  // 5000 << 40 wraps a 32-bit product
      {0x80000000u, 1, std::uint64_t{1} << 31},
      {0xFFFFFFFFu, 0, std::uint64_t{1} << 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(C_RetransmitBuffer::DueTime(1000, c.interval, c.retries), 1000 + c.wait) << c.interval << " " << c.retries;
}

TEST_F(RetransmitTest, ForcedResendsAreLimitedPerWaitingPeriod) {
  ASSERT_EQ(buffer.Transmit(5000, 3, NAT_TRAVERSAL_NONE), MSUCCESS);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(buffer.ForceRetransmit(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), 1u + 5u);
  bool waiting = false;
  ASSERT_EQ(buffer.CheckRetransmit(g_now + 5001, waiting), MSUCCESS);  // timed resend resets the count
  EXPECT_EQ(sink.sends.size(), 7u);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(buffer.ForceRetransmit(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), 12u);
  EXPECT_EQ(buffer.ForcedResends(), 5u);
}

// The zero prefix goes before messages on the NAT-T port only.
TEST_F(RetransmitTest, ZeroPrefixByNATTraversalVersion) {
  struct Case {
    std::int32_t version;
    bool prefix;
  } cases[] = {{0, true}, {8, true}, {9, false}, {10, false}, {11, true}, {32, false}};
  for (const Case& c : cases) {
    sink.sends.clear();
    sink.versions.clear();
    ASSERT_EQ(buffer.Transmit(5000, 1, c.version), MSUCCESS);
    ASSERT_EQ(sink.sends.size(), 1u);
    const std::vector<std::uint8_t> wire = sink.sends[0];
    ASSERT_EQ(wire.size(), c.prefix ? 32u : 28u) << c.version;
    std::size_t at = c.prefix ? 4 : 0;
    if (c.prefix) {
      EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 4), std::vector<std::uint8_t>(4, 0));
    }
    EXPECT_EQ(wire[at], 1);
    EXPECT_EQ(wire[at + 27], 28);
    EXPECT_EQ(sink.versions[0], c.version);
    // A resend carries the same bytes.
    ASSERT_EQ(buffer.ForceRetransmit(), MSUCCESS);
    EXPECT_EQ(sink.sends[1], wire);
  }
}

}  // namespace

// The answer to a received message, kept for the peer's repeats of it.
class AnswerTest : public RetransmitTest {
 protected:
  // Writes a one-byte message and sends it.
  void Send(std::uint8_t tag, std::uint32_t maximum = 3) {
    ASSERT_EQ(buffer.Message().SetSize(1, false), MSUCCESS);
    buffer.Message().Data()[0] = tag;
    ASSERT_EQ(buffer.Transmit(1000, maximum, NAT_TRAVERSAL_RFC3947), MSUCCESS);
  }
  // The tag of the last datagram sent (after the zero prefix).
  std::uint8_t LastTag() const { return sink.sends.back().back(); }
};

// Our last message of an exchange (QM3, AM3) no longer waits for a reply; when the peer repeats
// the message it answered, ours was lost and goes again, five times at most.
TEST_F(AnswerTest, LastMessageOfAnExchangeIsResentAfterItStoppedWaiting) {
  buffer.BeginAnswer();
  Send(0xA3);
  buffer.EndAnswer(true);
  buffer.StopRetransmission();
  EXPECT_EQ(buffer.ForceRetransmit(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), 1u) << "nothing waits";
  for (int i = 0; i < 7; ++i) EXPECT_EQ(buffer.ResendAnswer(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), 6u);
  EXPECT_EQ(LastTag(), 0xA3);
  EXPECT_EQ(sink.versions.back(), NAT_TRAVERSAL_RFC3947);
  EXPECT_EQ(sink.sends.back().size(), 5u) << "with the zero prefix of the NAT-T port";
}

// An acknowledgement followed by a new request in the same buffer: a repeat of the message the
// acknowledgement answered gets the acknowledgement, not the request.
TEST_F(AnswerTest, RepeatGetsItsOwnAnswerNotTheMessageSentAfterIt) {
  buffer.BeginAnswer();
  Send(0x04);  // the ACK of the gateway's SET
  Send(0x01);  // our mode-config request, waiting for its reply
  buffer.EndAnswer(true);
  ASSERT_EQ(buffer.ResendAnswer(), MSUCCESS);
  EXPECT_EQ(LastTag(), 0x04);
  // The request still goes on its own schedule.
  bool waiting = false;
  ASSERT_EQ(buffer.CheckRetransmit(g_now + 1001, waiting), MSUCCESS);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(LastTag(), 0x01);
}

TEST_F(AnswerTest, WhileTheAnswerWaitsARepeatIsAForcedResend) {
  buffer.BeginAnswer();
  Send(0x02);
  buffer.EndAnswer(true);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buffer.ResendAnswer(), MSUCCESS);
  EXPECT_EQ(buffer.ForcedResends(), 5u);
  EXPECT_EQ(buffer.AnswerResends(), 0u);
  EXPECT_EQ(sink.sends.size(), 6u);
}

// A message that was refused, or answered later (from the user's thread), leaves the answer of
// the message accepted before, or none: then a repeat resends what waits, as before.
TEST_F(AnswerTest, RefusedOrUnansweredMessages) {
  buffer.BeginAnswer();
  Send(0x0A);
  buffer.EndAnswer(true);
  buffer.BeginAnswer();
  Send(0x0B);  // sent while handling a message that was then refused
  buffer.EndAnswer(false);
  buffer.StopRetransmission();
  ASSERT_EQ(buffer.ResendAnswer(), MSUCCESS);
  EXPECT_EQ(LastTag(), 0x0A);

  buffer.BeginAnswer();
  buffer.EndAnswer(true);  // accepted, nothing sent while it was handled
  Send(0x0C);              // the answer comes later and waits
  const std::size_t before = sink.sends.size();
  ASSERT_EQ(buffer.ResendAnswer(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), before + 1);
  EXPECT_EQ(LastTag(), 0x0C);
  buffer.StopRetransmission();
  ASSERT_EQ(buffer.ResendAnswer(), MSUCCESS);
  EXPECT_EQ(sink.sends.size(), before + 1) << "nothing waits and nothing answered it";
}
