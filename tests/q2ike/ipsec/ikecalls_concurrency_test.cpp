// Callbacks of the IKE service's calls on the control client's socket event thread while other
// threads register and unregister: once an unregistration returns, its callback is not running
// and never runs again; callbacks that fetch through the same context meanwhile keep working.
#include <atomic>
#include <thread>

#include "scripted_fixture.h"

namespace {

using namespace q2control;

std::atomic<int> g_running{0};
std::atomic<int> g_calls{0};

void SlowCallback(Q2EngineHandle* engine, void*, std::uint32_t) {
  g_running.fetch_add(1);
  EngineEvent event;
  EventEngine_get_next_event(engine, &event);  // takes the Xfer mutex inside the callback
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_calls.fetch_add(1);
  g_running.fetch_sub(1);
}

class IkeCallsConcurrencyTest : public q2test::ScriptedTest {};

TEST_F(IkeCallsConcurrencyTest, AnUnregisteredCallbackHasEndedAndNeverRunsAgain) {
  server_->Handle(80, [](const q2test::ScriptedEngine::Request&) { return q2test::Reply(0xE0000004u); });
  int user = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    g_calls = 0;
    ASSERT_EQ(EventEngine_register_callback(engine_, SlowCallback, &user, 0), 0u);
    ASSERT_EQ(AuditEngine_register_callback(engine_, SlowCallback, &user, 0), 0u);
    ASSERT_TRUE(q2test::Eventually([] { return g_calls.load() >= 2; }));
    // Another thread reads through the same context while the callbacks run.
    std::atomic<bool> stop{false};
    std::thread reader([this, &stop] {
      char text[16];
      std::uint32_t length = 0;
      while (!stop.load()) IPSec_get_parameter(context_, 1, text, &length, sizeof text);
    });
    ASSERT_EQ(EventEngine_register_callback(engine_, nullptr, &user, 1), 0u);
    ASSERT_EQ(AuditEngine_register_callback(engine_, nullptr, &user, 1), 0u);
    EXPECT_EQ(g_running.load(), 0);
    const int calls = g_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(g_calls.load(), calls);
    stop = true;
    reader.join();
  }
}

}  // namespace
