// The control client against the real control server in the test process (mode 1 at the port the
// system picked), over an engine with a fake driver and one physical adapter context; every case
// runs in both byte orders.
#include <cstring>
#include <filesystem>

#include "client_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/ip_fixup.h"
#include "q2control/client/engine_calls.h"
#include "rpc/rpc_fixture.h"

namespace {

using namespace q2control;

const std::uint8_t kLoopback[4] = {127, 0, 0, 1};

class ClientOverEngineTest : public RpcTest, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    std::filesystem::create_directories(root_ + "/Windows");
    q2test::SetModuleDword("mLib/LogLevel", 0x40);
    ASSERT_EQ(Q2ControlLib_initialize("IPSec", ""), 0u);
    started_ = true;
    const std::uint16_t port = port_;
    ASSERT_EQ(Q2ControlRPCClient_initialize(&client_, kModeAddress, nullptr, &server_version_, 14, 0, 1, kLoopback,
                                            &port, GetParam()),
              0u);
  }
  void TearDown() override {
    Q2ControlRPCClient_terminate(client_);
    if (started_) Q2ControlLib_terminate();
    RpcTest::TearDown();
  }
  std::string ClientLog() const {
    std::ifstream file(root_ + "/Windows/" + q2test::ProgramName() + ".txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  bool started_ = false;
  Q2ControlRPCClientContext* client_ = nullptr;
  Q2ControlRPCVersion server_version_{};
};

TEST_P(ClientOverEngineTest, HandshakeAndEnumeration) {
  EXPECT_EQ(server_version_.major, 14);
  EXPECT_EQ(server_version_.minor, 0);

  IPSecEngineIPInfo info{{192, 0, 2, 10}, {255, 255, 255, 0}};
  ASSERT_EQ(IPSecEngine_set_ip_info(EngineOf(eth0_->context), &info), 0u);
  Q2EngineHandle* first = nullptr;
  std::uint8_t address[8];
  std::uint8_t information[212];
  ASSERT_EQ(IPSecEngine_enumerate_contexts(client_, &first, address, information, nullptr), 0u);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->engine_handle, 0u);
  EXPECT_EQ(std::memcmp(address, info.address, 4), 0);
  Q2EngineHandle* next = first;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(client_, &next, nullptr, nullptr, first), Q2_NOT_FOUND);

  // Again, after the address changed: the same record, refreshed.
  IPSecEngineIPInfo moved{{198, 51, 100, 7}, {255, 255, 255, 0}};
  ASSERT_EQ(IPSecEngine_set_ip_info(EngineOf(eth0_->context), &moved), 0u);
  Q2EngineHandle* again = nullptr;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(client_, &again, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(std::memcmp(again->address, moved.address, 4), 0);
  EXPECT_EQ(std::memcmp(again->information, information, 18), 0);

  // The address value as parameter 1 is the same eight bytes.
  std::uint8_t parameter[8];
  std::uint32_t length = 0;
  ASSERT_EQ(IPSecEngine_get_parameter(again, kParameterAddress, parameter, &length, 8), 0u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::memcmp(parameter, again->address, 8), 0);

  // No virtual adapter in this engine: the claim finds none, without a log line.
  Q2EngineHandle* claimed = first;
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(client_, &claimed), Q2_NOT_FOUND);
  EXPECT_EQ(claimed, nullptr);
  EXPECT_EQ(ClientLog().find("claim_unused_virtual_adapter"), std::string::npos) << ClientLog();
  std::uint32_t state = 9;
  ASSERT_EQ(VirtualAdapter_get_state(first, &state), 0u);
  EXPECT_EQ(state, 0u) << "a physical adapter";
}

TEST_P(ClientOverEngineTest, FlowControlParametersAndStatistics) {
  Q2EngineHandle* eth0 = nullptr;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(client_, &eth0, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(IPSecEngine_get_sub_contexts(eth0, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_NE(eth0->flow_control_handle, 0u);
  EXPECT_NE(eth0->sad_handle, eth0->spd_handle);

  const std::uint8_t ports[4] = {0x11, 0x94, 0x01, 0xF4};
  ASSERT_EQ(IPFlowControl_set_parameter(eth0, FIXUP_PORT_MAPPER, 0, ports, 4), 0u);
  std::uint8_t read[4] = {};
  std::uint32_t length = 0;
  ASSERT_EQ(IPFlowControl_get_parameter(eth0, FIXUP_PORT_MAPPER, 0, read, &length, 4), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::memcmp(read, ports, 4), 0);
  // The engine's own refusal comes through unchanged.
  EXPECT_TRUE(Q2Failed(IPFlowControl_set_parameter(eth0, FIXUP_PORT_MAPPER, 0, ports, 2)));

  IPSecEngineCounters& counters = engine_counters(EngineOf(eth0_->context));
  counters.inbound_bypass = 1001;
  counters.inbound_protected = 1002;
  counters.outbound_bypass = 1003;
  counters.outbound_protected = 1004;
  q2control::IPSecEngineStatistics statistics{};
  ASSERT_EQ(IPSecEngine_fetch_statistics(eth0, &statistics), 0u);
  EXPECT_EQ(UnsecureIncoming(statistics), 1001u);
  EXPECT_EQ(SecureIncoming(statistics), 1002u);
  EXPECT_EQ(UnsecureOutgoing(statistics), 1003u);
  EXPECT_EQ(SecureOutgoing(statistics), 1004u);
  EXPECT_NE(statistics.time_ms, 0u);
  std::uint8_t record[1480];
  ASSERT_EQ(IPSecEngine_get_parameter(eth0, kParameterStatistics, record, &length, sizeof record), 0u);
  EXPECT_EQ(length, 1480u);
  // Too small a buffer: nothing copied; natively the engine's failure, in big-endian form the
  // client's, with the size needed.
  std::memset(record, 0x5A, sizeof record);
  const std::uint32_t too_small = IPSecEngine_get_parameter(eth0, kParameterStatistics, record, &length, 1476);
  EXPECT_TRUE(Q2Failed(too_small));
  EXPECT_EQ(length, GetParam() != 0 ? 1480u : 0u);
  if (GetParam() != 0) {
    EXPECT_EQ(too_small, Q2_BUFFER_TOO_SMALL);
  }
  EXPECT_EQ(record[0], 0) << "the buffer is zeroed first";

  // The switch and the interval, one byte and one word in big-endian form.
  std::uint32_t value = 7;
  ASSERT_EQ(IPSecEngine_get_parameter(eth0, kParameterSwitch, &value, &length, 4), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(IPSecEngine_get_parameter(eth0, kParameterStatisticsInterval, &value, &length, 4), 0u);
  EXPECT_EQ(length, 4u);
}

TEST_P(ClientOverEngineTest, StatisticsDecodeToTheEngineRecord) {
  Q2EngineHandle* eth0 = nullptr;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(client_, &eth0, nullptr, nullptr, nullptr), 0u);
  IPSecEngineCounters& counters = engine_counters(EngineOf(eth0_->context));
  // Distinct values across the record's blocks, both widths.
  counters.frames_received = 0x0102030405060708ull;
  counters.replay_seen = 0x11223344;
  counters.udp_encapsulation_too_short = 0x99;
  q2control::IPSecEngineStatistics statistics{};
  ASSERT_EQ(IPSecEngine_fetch_statistics(eth0, &statistics), 0u);
  ::IPSecEngineStatistics own{};
  std::uint32_t length = 0;
  ASSERT_EQ(IPSecEngine_get_parameter(EngineOf(eth0_->context), 2, &own, &length, sizeof own), 0u);
  // The fix-up chain's two items the big-endian form leaves out read as zero; everything else as
  // the engine has it (the clock does not move in this test).
  std::memset(reinterpret_cast<std::uint8_t*>(&own) + 816, 0, 8);
  std::memset(reinterpret_cast<std::uint8_t*>(&own) + 872, 0, 8);
  if (GetParam() == 0) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&statistics) + 816, reinterpret_cast<std::uint8_t*>(&own) + 816, 8);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&statistics) + 872, reinterpret_cast<std::uint8_t*>(&own) + 872, 8);
  }
  EXPECT_EQ(std::memcmp(&statistics, &own, sizeof own), 0);
  EXPECT_EQ(statistics.engine_counters[0], 0x0102030405060708ull);
  EXPECT_EQ(statistics.engine_words[7], 0x11223344u);
}

TEST_P(ClientOverEngineTest, StatusOnlyCallsGiveTheEnginesStatus) {
  Q2EngineHandle* eth0 = nullptr;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(client_, &eth0, nullptr, nullptr, nullptr), 0u);
  // A physical adapter is no virtual adapter: the engine refuses, the link stays.
  EXPECT_TRUE(Q2Failed(VirtualAdapter_start(eth0)));
  EXPECT_TRUE(Q2Failed(VirtualAdapter_release(eth0)));
  EXPECT_EQ(client_->rpc_on.load(), 1u);
  std::uint32_t state = 9;
  ASSERT_EQ(VirtualAdapter_get_state(eth0, &state), 0u);
  EXPECT_EQ(state, 0u);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ClientOverEngineTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& order) {
                           return order.param == 0 ? std::string("Native") : std::string("BigEndian");
                         });

}  // namespace
