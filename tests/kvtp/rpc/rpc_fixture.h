// The control server's test frame: the engine with a fake driver and one adapter context, the
// server on a port the system picks (tests run in parallel), and clients of the protocol.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "../engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/rpc/rpc_server.h"
#include "support/control_rpc_client.h"
#include "support/eventually.h"

class RpcTest : public EngineTest {
 protected:
  static constexpr UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
    eth0_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
    ASSERT_EQ(driver_.CreateContext(eth0_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    Q2ControlRPC_set_port_for_tests(0);
    ASSERT_EQ(RPCInit(), 0u);
    port_ = Q2ControlRPC_port();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    RPCTerm();
    if (driver_.Handle() != nullptr) {
      EXPECT_EQ(driver_.Deregister(), 0u);
    }
    // A thread of the OS layer frees its argument block just after its routine returns.
    kvtest::Eventually([] { return os_allocation_total() == 0; });
    EngineTest::TearDown();
  }

  // A client after the version handshake.
  std::unique_ptr<kvtest::ControlRpcClient> Client() {
    auto client = std::make_unique<kvtest::ControlRpcClient>();
    EXPECT_TRUE(client->Connect(port_));
    EXPECT_TRUE(client->Handshake());
    return client;
  }

  // The wire handle of the first context of the walk (call 69), in either form.
  std::uint32_t FirstContextHandle(kvtest::ControlRpcClient& client) {
    const std::size_t size = client.big_endian() ? 226 : 228;
    auto reply = client.Call(69, kvtest::ControlRpcClient::Le32s({0}), static_cast<std::uint32_t>(size));
    if (!reply.has_value() || reply->size() != size) return 0;
    return kvtest::ControlRpcClient::Le32(*reply, 4);
  }

  FakeDriver driver_;
  FakeAdapter* eth0_ = nullptr;
  std::uint16_t port_ = 0;
};
