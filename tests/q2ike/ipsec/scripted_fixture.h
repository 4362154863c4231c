// The frame of the tests against a scripted engine control server: the client's OS port started,
// a context connected in mode 1 to the scripted server's port, the scripted engine context with
// its sub-contexts, and the log read since a mark.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "q2control/client/client_fixture.h"
#include "q2control/client/engine_calls.h"
#include "q2control/client/ike/ikecalls.h"
#include "scripted_engine.h"

namespace q2test {

class ScriptedTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Start();
    Connect();
  }
  void TearDown() override {
    Disconnect();
    ClientTest::TearDown();
  }

  void Connect() {
    server_ = std::make_unique<ScriptedEngine>();
    const std::uint16_t port = server_->port();
    ASSERT_EQ(q2control::Q2ControlRPCClient_initialize(&context_, q2control::kModeAddress, nullptr, nullptr, 14, 0, 1,
                                                       nullptr, &port, 0),
              0u);
    ASSERT_EQ(q2control::IPSecEngine_enumerate_contexts(context_, &engine_, nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(q2control::IPSecEngine_get_sub_contexts(engine_, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    server_->ClearRequests();
    Mark();
  }
  void Disconnect() {
    if (context_ != nullptr) q2control::Q2ControlRPCClient_terminate(context_);
    context_ = nullptr;
    engine_ = nullptr;
    server_.reset();
  }

  // The log written since the last mark; the mark moves to its end.
  std::string NewLog() {
    std::string log = Log();
    std::string since = log.size() > mark_ ? log.substr(mark_) : std::string();
    mark_ = log.size();
    return since;
  }
  void Mark() { mark_ = Log().size(); }

  std::unique_ptr<ScriptedEngine> server_;
  q2control::Q2ControlRPCClientContext* context_ = nullptr;
  q2control::Q2EngineHandle* engine_ = nullptr;
  std::size_t mark_ = 0;
};

}  // namespace q2test
