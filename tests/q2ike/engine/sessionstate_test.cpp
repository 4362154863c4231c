// The exchange state machine: every transition of Advance and AcceptFirstPacket by method class,
// the progress report of every state, and the no-progress time-out on the engine's clock.
#include "q2ike/engine/phase1/sessionstate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "q2ike/engine/engine.h"

namespace {

// Stands still unless a test stores a value. Sessions take their first progress stamp from it, so
// the tables below put it back to 1000 after each row.
std::atomic<std::uint64_t> g_now{1000};
std::uint64_t TestClock() { return g_now.load(); }

class SessionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    // The former clock is put back in TearDown, so other suites in the same process do not run on
    // this one.
    m_old = SetEngineClock(&TestClock);
  }
  void TearDown() override { SetEngineClock(m_old); }
  EngineClock m_old = nullptr;
};

// A state machine forced into a state with a method.
C_SessionState At(std::uint32_t state, std::uint32_t method = 1, std::uint32_t exchange = 2) {
  // The status is dropped on purpose: whatever state the constructor chose is overwritten below.
  // This lets a test enter any state without walking there, with the progress stamp of the moment
  // of construction.
  StatusCode status = MSUCCESS;
  C_SessionState s(status, 300000, exchange);
  s.SetState(state);
  s.SetAuthenticationMethod(method);
  return s;
}

// Exchange 0 makes a responder that waits in state 11 for its first packet; types 2, 4 and 32
// start an initiator in states 1, 20 and 29. An unsupported type reports an error and leaves the
// machine dead in state 0, yet it still counts as an initiator.
TEST_F(SessionStateTest, InitialStatesByExchangeType) {
  struct Case {
    std::uint32_t exchange;
    std::uint32_t state;
    StatusCode status;
    bool initiator;
  } cases[] = {{0, 11, MSUCCESS, false}, {2, 1, MSUCCESS, true},          {4, 20, MSUCCESS, true},
               {32, 29, MSUCCESS, true}, {5, 0, MERR_WRONG_STATE, true}, {1, 0, MERR_WRONG_STATE, true}};
  for (const Case& c : cases) {
    StatusCode status = MSUCCESS;
    C_SessionState s(status, 300000, c.exchange);
    EXPECT_EQ(s.GetState(), c.state) << "exchange " << c.exchange;
    EXPECT_EQ(status, c.status) << "exchange " << c.exchange;
    EXPECT_EQ(s.IsInitiator(), c.initiator) << "exchange " << c.exchange;
    // The stamp is set even when the constructor reports an error.
    EXPECT_EQ(s.GetLastProgress(), 1000u);
  }
}

// A row with an error has `to` equal to `from`, since a refused step must leave the state alone.
// Where the method matters, private numbers behave like their standard class: from state 2,
// methods 1 and 65001 both lead to 6, and 3 and 65005 both lead to 5.
TEST_F(SessionStateTest, AdvanceTable) {
  struct Case {
    std::uint32_t from;
    std::uint32_t method;
    bool commit;
    std::uint32_t to;
    StatusCode status;
  } cases[] = {
      {0, 1, false, 0, MSUCCESS},           {11, 1, false, 11, MERR_WRONG_STATE}, {33, 1, false, 33, MERR_WRONG_STATE},
      {34, 1, false, 34, MERR_WRONG_STATE}, {1, 0, false, 2, MSUCCESS},           {3, 4, false, 7, MSUCCESS},
      {4, 5, false, 8, MSUCCESS},           {5, 3, false, 9, MSUCCESS},           {6, 1, false, 10, MSUCCESS},
      {12, 4, false, 16, MSUCCESS},         {13, 5, false, 17, MSUCCESS},         {14, 3, false, 18, MSUCCESS},
      {15, 1, false, 19, MSUCCESS},         {29, 0, false, 30, MSUCCESS},
      // MM2 received: by method class.
      {2, 1, false, 6, MSUCCESS},           {2, 65001, false, 6, MSUCCESS},       {2, 65002, false, 6, MSUCCESS},
      {2, 3, false, 5, MSUCCESS},           {2, 65005, false, 5, MSUCCESS},       {2, 4, false, 3, MSUCCESS},
      {2, 65008, false, 3, MSUCCESS},       {2, 5, false, 4, MSUCCESS},           {2, 65010, false, 4, MSUCCESS},
      {2, 2, false, 2, MERR_WRONG_STATE},   {2, 65003, false, 2, MERR_WRONG_STATE}, {2, 0, false, 2, MERR_WRONG_STATE},
      // AM1 sent.
      {20, 1, false, 24, MSUCCESS},         {20, 3, false, 23, MSUCCESS},         {20, 4, false, 21, MSUCCESS},
      {20, 5, false, 22, MSUCCESS},         {20, 65004, false, 20, MERR_WRONG_STATE},
      // Quick mode with and without the commit flag.
      {30, 0, true, 31, MSUCCESS},          {30, 0, false, 33, MSUCCESS},
      // Everything else that is final goes to done.
      {7, 4, false, 33, MSUCCESS},          {10, 1, false, 33, MSUCCESS},         {16, 4, false, 33, MSUCCESS},
      {19, 1, false, 33, MSUCCESS},         {21, 4, false, 33, MSUCCESS},         {24, 1, false, 33, MSUCCESS},
      {25, 4, false, 33, MSUCCESS},         {28, 1, false, 33, MSUCCESS},         {31, 0, false, 33, MSUCCESS},
      {32, 0, false, 33, MSUCCESS},
  };
  for (const Case& c : cases) {
    C_SessionState s = At(c.from, c.method);
    // Moved on after the machine was built at 1000, so a new stamp shows as 5000 and an untouched
    // one as 1000.
    g_now = 5000;
    EXPECT_EQ(s.Advance(c.commit), c.status) << c.from << " method " << c.method;
    EXPECT_EQ(s.GetState(), c.to) << c.from << " method " << c.method;
    // Progress is stamped only by a transition.
    const bool moved = c.status == MSUCCESS && c.from != 0;
    EXPECT_EQ(s.GetLastProgress(), moved ? 5000u : 1000u) << c.from;
    // The next row's machine takes its stamp from the clock. Left at 5000, a refused step in that
    // row would look like progress.
    g_now = 1000;
  }
}

// The exchange and the method together choose the responder's state: with method 1, exchange 2
// leads from 11 to 15 and exchange 4 to 28. Exchange 32 ignores the method, so method 2 passes
// there although it is refused in exchange 2. Any state other than 11 refuses the packet.
TEST_F(SessionStateTest, AcceptFirstPacketTable) {
  struct Case {
    std::uint32_t from;
    std::uint32_t exchange;
    std::uint32_t method;
    std::uint32_t to;
    StatusCode status;
  } cases[] = {
      {11, 2, 1, 15, MSUCCESS},           {11, 2, 65002, 15, MSUCCESS},        {11, 2, 3, 14, MSUCCESS},
      {11, 2, 4, 12, MSUCCESS},           {11, 2, 5, 13, MSUCCESS},            {11, 4, 1, 28, MSUCCESS},
      {11, 4, 65006, 27, MSUCCESS},       {11, 4, 65007, 25, MSUCCESS},        {11, 4, 65009, 26, MSUCCESS},
      {11, 32, 0, 32, MSUCCESS},          {11, 32, 2, 32, MSUCCESS},           {11, 2, 2, 11, MERR_WRONG_STATE},
      {11, 4, 64221, 11, MERR_WRONG_STATE}, {11, 5, 1, 11, MERR_WRONG_STATE},  {11, 6, 1, 11, MERR_WRONG_STATE},
      {15, 2, 1, 15, MERR_WRONG_STATE},   {0, 2, 1, 0, MERR_WRONG_STATE},
  };
  for (const Case& c : cases) {
    // Exchange 0 leaves the stored exchange type at 0, so the check below can tell that only an
    // accepted packet sets it.
    C_SessionState s = At(c.from, c.method, 0);
    g_now = 7000;
    EXPECT_EQ(s.AcceptFirstPacket(c.exchange), c.status) << c.from << "/" << c.exchange << "/" << c.method;
    EXPECT_EQ(s.GetState(), c.to) << c.from << "/" << c.exchange << "/" << c.method;
    EXPECT_EQ(s.GetExchangeType(), c.status == MSUCCESS ? c.exchange : 0u);
    EXPECT_EQ(s.GetLastProgress(), 1000u) << "the first packet stamps no progress";
    g_now = 1000;
  }
}

// Progress is 0 for states 0 and 34, 2 for the finished state 33, and 1 for everything between,
// where the step tells how far the exchange has come.
TEST_F(SessionStateTest, ProgressOfEveryState) {
  // {progress, step} by state 0..34.
  const std::uint32_t expected[35][2] = {
      {0, 0}, {1, 0}, {1, 1}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 0},
      {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 0}, {1, 1}, {1, 1}, {1, 1},
      {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 0}, {1, 1}, {1, 1}, {1, 1}, {2, 0}, {0, 0}};
  for (std::uint32_t state = 0; state < 35; ++state) {
    C_SessionState s = At(state);
    // A value no state reports, so a step that was never written fails the comparison. The step is
    // checked only while an exchange is under way.
    std::uint32_t step = 99;
    EXPECT_EQ(s.GetProgress(step), expected[state][0]) << "state " << state;
    if (expected[state][0] == 1) {
      EXPECT_EQ(step, expected[state][1]) << "state " << state;
    }
  }
}

// The limit itself is still in time: 300000 elapsed is alive, 300001 is dead. A finished session
// does not time out, a timeout of 0 turns the check off, and state 0 is dead with no time elapsed.
TEST_F(SessionStateTest, NoProgressTimeout) {
  struct Case {
    std::uint32_t state;
    std::uint64_t timeout;
    std::uint64_t elapsed;
    bool dead;
  } cases[] = {
      {2, 300000, 300000, false}, {2, 300000, 300001, true}, {11, 300000, 300001, true},
      {33, 300000, 900000, false}, {2, 0, 900000, false},     {0, 300000, 0, true},
  };
  for (const Case& c : cases) {
    StatusCode status = MSUCCESS;
    C_SessionState s(status, static_cast<std::uint32_t>(c.timeout), 2);
    s.SetState(c.state);
    // The machine was stamped at 1000, so the elapsed time is added to that.
    EXPECT_EQ(s.HasMadeNoProgress(1000 + c.elapsed), c.dead) << c.state << " after " << c.elapsed;
    // The question has a side effect: a session found to be timed out is moved to state 0.
    EXPECT_EQ(s.GetState(), c.dead ? 0u : c.state);
  }
  // Time 0 only asks whether the state is dead.
  C_SessionState live = At(2);
  EXPECT_FALSE(live.HasMadeNoProgress(0));
  C_SessionState dead = At(0);
  EXPECT_TRUE(dead.HasMadeNoProgress(0));
}

TEST_F(SessionStateTest, ProgressRestartsTheTimeout) {
  StatusCode status = MSUCCESS;
  C_SessionState s(status, 300000, 2);  // state 1 at 1000
  g_now = 200000;
  ASSERT_EQ(s.Advance(false), MSUCCESS);  // 2 at 200000
  // The limit now runs from 200000, so 500000 is the last moment in time. Counted from the
  // construction at 1000, it would have ended at 301000.
  EXPECT_FALSE(s.HasMadeNoProgress(500000));
  EXPECT_TRUE(s.HasMadeNoProgress(500001));
}

}  // namespace
