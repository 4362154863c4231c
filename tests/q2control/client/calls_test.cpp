// The engine calls against scripted replies: what each call sends and the exact native reply it
// takes, wrong sizes, the handle records of the enumeration, sub-contexts fetched once, a link
// that is down, the parameter records, and the DNS and WINS counts of the configuration.
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "client_fixture.h"
#include "q2control/client/engine_calls.h"
#include "scripted_server.h"

namespace {

using namespace q2control;
using q2test::Bytes;
using q2test::ScriptedServer;
using q2test::Word;
using q2test::Words;

const std::uint8_t kLoopback[4] = {127, 0, 0, 1};
constexpr std::uint32_t kPhysical = 0x1111;
constexpr std::uint32_t kVirtual = 0x2222;
constexpr std::uint32_t kFlow = 0xA4;

// One enumeration reply as the server lays it out: the handle, the address value (address and
// mask), then the information with the adapter's description at byte 14.
Bytes ContextReply(std::uint32_t handle, const char* name, std::uint8_t first_octet) {
  Bytes reply = Words({0, handle}, 228);
  reply[8] = first_octet;
  std::memcpy(reply.data() + 16 + 14, name, std::strlen(name));
  return reply;
}

class CallsTest : public q2test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Start();
    replies_[69] = [this](const q2test::Request& r) -> Bytes {
      const std::uint32_t previous = Word(r.input, 0);
      if (previous == 0) return ContextReply(kPhysical, "eth0", static_cast<std::uint8_t>(10 + refresh_));
      if (previous == kPhysical) return ContextReply(kVirtual, "kvwan", 20);
      return Words({Q2_NOT_FOUND});
    };
    replies_[64] = [](const q2test::Request&) { return Words({0, 0xA1, 0xA2, 0xA3, kFlow, 0xA5}); };
    server_.SetScript([this](const q2test::Request& r) -> std::optional<Bytes> {
      if (r.call == 0) return q2test::VersionReply();
      auto found = replies_.find(r.call);
      if (found == replies_.end()) return std::nullopt;
      return found->second(r);
    });
    const std::uint16_t port = server_.port();
    ASSERT_EQ(Q2ControlRPCClient_initialize(&context_, kModeAddress, nullptr, nullptr, 14, 0, 1, kLoopback, &port, 0),
              0u);
    ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &physical_, nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &virtual_, nullptr, nullptr, physical_), 0u);
  }
  void TearDown() override {
    Q2ControlRPCClient_terminate(context_);
    ClientTest::TearDown();
  }
  q2test::Request Last(std::uint32_t call) const {
    q2test::Request last;
    for (const q2test::Request& r : server_.requests())
      if (r.call == call) last = r;
    return last;
  }

  ScriptedServer server_;
  std::map<std::uint32_t, std::function<Bytes(const q2test::Request&)>> replies_;
  int refresh_ = 0;
  Q2ControlRPCClientContext* context_ = nullptr;
  Q2EngineHandle* physical_ = nullptr;
  Q2EngineHandle* virtual_ = nullptr;
};

RouteTableEntry Route(std::uint8_t a, std::uint32_t metric) {
  RouteTableEntry e{{10, a, 0, 0}, {255, 255, 0, 0}, {192, 168, 1, 1}, metric};
  return e;
}

// Every call: its request length and handle, the capacity it offers (the exact native reply
// size), and success on a reply of that size.
TEST_F(CallsTest, EveryCallSendsItsRequestAndTakesItsExactNativeReply) {
  RouteTableEntry entry = Route(5, 3);
  RouteTableEntry other = Route(6, 4);
  RouteTableEntry rows[3] = {};
  std::uint32_t count = 0;
  std::uint8_t value[16] = {};
  std::uint32_t out_length = 0;
  std::uint32_t state = 0;
  Q2EngineHandle* claimed = nullptr;
  IPSecEngineStatistics statistics{};
  VirtualAdapterConfiguration configuration{};
  configuration.dns_count = 6;
  configuration.wins_count = 2;
  const struct Row {
    const char* name;
    std::uint32_t call;
    std::uint32_t request_length;
    std::uint32_t first_word;  // the handle the request starts with
    std::uint32_t capacity;
    Bytes reply;
    std::function<std::uint32_t()> invoke;
  } rows_table[] = {
      {"get_sub_contexts", 64, 4, kVirtual, 24, Words({0, 0xA1, 0xA2, 0xA3, kFlow, 0xA5}),
       [&] { return IPSecEngine_get_sub_contexts(virtual_, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"enumerate_contexts", 69, 4, kPhysical, 228, Bytes(),
       [&] {
         Q2EngineHandle* next = nullptr;
         return IPSecEngine_enumerate_contexts(context_, &next, nullptr, nullptr, physical_);
       }},
      {"claim_unused_virtual_adapter", 72, 0, 0, 8, Words({0, kVirtual}),
       [&] { return IPSecEngine_claim_unused_virtual_adapter(context_, &claimed); }},
      {"get_parameter", 73, 8, kPhysical, 16 + 4, Words({0, 1, 2, 3, 4}),
       [&] { return IPSecEngine_get_parameter(physical_, 1, value, &out_length, 16); }},
      {"fetch_statistics", 73, 8, kPhysical, 1484, Words({0}, 1484),
       [&] { return IPSecEngine_fetch_statistics(physical_, &statistics); }},
      {"IPFlowControl_set_parameter", 96, 12 + 4, kFlow, 4, Words({0}),
       [&] { return IPFlowControl_set_parameter(virtual_, 7, 0, "\x01\x02\x03\x04", 4); }},
      {"VirtualAdapter_set_configuration", 96, 12 + 180, kFlow, 4, Words({0}),
       [&] { return VirtualAdapter_set_configuration(virtual_, &configuration); }},
      {"IPFlowControl_get_parameter", 97, 12, kFlow, 16 + 4, Words({0, 9}),
       [&] { return IPFlowControl_get_parameter(virtual_, 7, 0, value, &out_length, 16); }},
      {"VirtualAdapter_get_state", 97, 12, kFlow, 8, Words({0, 7}),
       [&] { return VirtualAdapter_get_state(virtual_, &state); }},
      {"bind_to_physical_adapter", 112, 8, kVirtual, 4, Words({0}),
       [&] { return VirtualAdapter_bind_to_physical_adapter(virtual_, physical_); }},
      {"VirtualAdapter_start", 113, 4, kVirtual, 4, Words({0}), [&] { return VirtualAdapter_start(virtual_); }},
      {"VirtualAdapter_release", 114, 4, kVirtual, 4, Words({0}), [&] { return VirtualAdapter_release(virtual_); }},
      {"get_route_table", 128, 4, kPhysical, 8 + 3 * 16, Bytes(),
       [&] { return RouteTable_get_route_table(physical_, rows, &count, 3); }},
      {"update_route_table_entry", 129, 36, kPhysical, 4, Words({0}),
       [&] { return RouteTable_update_route_table_entry(physical_, &entry, &other); }},
      {"add_route_table_entry", 130, 20, kPhysical, 4, Words({0}),
       [&] { return RouteTable_add_route_table_entry(physical_, &entry); }},
      {"delete_route_table_entry", 131, 20, kPhysical, 4, Words({0}),
       [&] { return RouteTable_delete_route_table_entry(physical_, &entry); }},
  };
  replies_[128] = [&](const q2test::Request&) {
    Bytes reply = Words({0, 2});
    for (const RouteTableEntry* e : {&entry, &other}) {
      const auto* raw = reinterpret_cast<const std::uint8_t*>(e);
      reply.insert(reply.end(), raw, raw + sizeof *e);
    }
    return reply;
  };
  for (const Row& row : rows_table) {
    if (!row.reply.empty()) replies_[row.call] = [reply = row.reply](const q2test::Request&) { return reply; };
    const std::size_t before = server_.count(row.call);
    EXPECT_EQ(row.invoke(), 0u) << row.name;
    ASSERT_GT(server_.count(row.call), before) << row.name;
    const q2test::Request request = Last(row.call);
    EXPECT_EQ(request.input_length, row.request_length) << row.name;
    EXPECT_EQ(request.max_output, row.capacity) << row.name;
    if (row.request_length >= 4) {
      EXPECT_EQ(Word(request.input, 0), row.first_word) << row.name;
    }
  }
  EXPECT_EQ(claimed, virtual_);
  EXPECT_EQ(state, 7u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::memcmp(&rows[1], &other, sizeof other), 0);
  EXPECT_EQ(rows[2].metric, 0u);
  EXPECT_EQ(Word(Last(96).input, 4), 4u) << "module 4";
  EXPECT_EQ(Word(Last(96).input, 8), 1u) << "parameter 1";
  EXPECT_EQ(std::memcmp(Last(96).input.data() + 12, &configuration, 180), 0);
  const q2test::Request update = Last(129);
  EXPECT_EQ(std::memcmp(update.input.data() + 4, &entry, 16), 0);
  EXPECT_EQ(std::memcmp(update.input.data() + 20, &other, 16), 0);
  EXPECT_EQ(Word(Last(112).input, 4), kPhysical);
}

TEST_F(CallsTest, WrongSizedRepliesFailAndTheFirstThreeCallsReportThem) {
  const struct {
    const char* name;
    std::uint32_t call;
    Bytes reply;
    std::function<std::uint32_t()> invoke;
  } cases[] = {
      {"IPSecEngine_get_sub_contexts()", 64, Words({0, 1, 2}),
       [&] { return IPSecEngine_get_sub_contexts(physical_, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"IPSecEngine_enumerate_contexts()", 69, Words({0, kPhysical}, 200),
       [&] {
         Q2EngineHandle* h = nullptr;
         return IPSecEngine_enumerate_contexts(context_, &h, nullptr, nullptr, nullptr);
       }},
      {"IPSecEngine_claim_unused_virtual_adapter()", 72, Words({0}, 6),
       [&] {
         Q2EngineHandle* h = nullptr;
         return IPSecEngine_claim_unused_virtual_adapter(context_, &h);
       }},
      {"VirtualAdapter_release()", 114, Bytes(3, 0), [&] { return VirtualAdapter_release(virtual_); }},
      {"RouteTable_get_route_table()", 128, Words({0, 1}, 20),
       [&] {
         RouteTableEntry rows[2];
         std::uint32_t count = 7;
         std::uint32_t status = RouteTable_get_route_table(physical_, rows, &count, 2);
         EXPECT_EQ(count, 0u);
         return status;
       }},
  };
  const std::uint32_t wanted[] = {24, 228, 8};
  int i = 0;
  for (const auto& c : cases) {
    replies_[c.call] = [reply = c.reply](const q2test::Request&) { return reply; };
    EXPECT_EQ(c.invoke(), Q2_FAILURE) << c.name;
    EXPECT_EQ(context_->rpc_on.load(), 1u) << c.name;
    if (i < 3) {
      EXPECT_TRUE(Logged(std::string(c.name) + " rpc returned wrong data size. Received " +
                         std::to_string(c.reply.size()) + " wanted " + std::to_string(wanted[i])))
          << c.name << "\n"
          << Log();
    }
    ++i;
  }
}

// A 5-byte reply to the start passes the 4 bytes it offers: the link fails with it.
TEST_F(CallsTest, FiveByteReplyToTheStartFailsAndTheLinkThenRefusesWithoutAnExchange) {
  replies_[113] = [](const q2test::Request&) { return Bytes(5, 0); };
  EXPECT_EQ(VirtualAdapter_start(virtual_), Q2_FAILURE);
  EXPECT_EQ(VirtualAdapter_start(virtual_), Q2_WRONG_STATE);
  EXPECT_EQ(server_.count(113), 1u);
  EXPECT_TRUE(Logged("VirtualAdapter_start() rpc is not on"));
}

TEST_F(CallsTest, EnumeratingAgainGivesTheSameRecordsWithFreshInformation) {
  std::uint8_t address[8];
  std::uint8_t information[212];
  Q2EngineHandle* first = nullptr;
  refresh_ = 5;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &first, address, information, nullptr), 0u);
  EXPECT_EQ(first, physical_);
  EXPECT_EQ(first->engine_handle, kPhysical);
  EXPECT_EQ(address[0], 15);
  EXPECT_EQ(first->address[0], 15) << "refreshed in the record";
  EXPECT_STREQ(reinterpret_cast<const char*>(information + 14), "eth0");
  Q2EngineHandle* second = nullptr;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &second, nullptr, nullptr, first), 0u);
  EXPECT_EQ(second, virtual_);
  Q2EngineHandle* end = second;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(context_, &end, address, nullptr, second), Q2_NOT_FOUND);
  EXPECT_EQ(end, nullptr);
  EXPECT_EQ(address[0], 0) << "a failure leaves zeros";
  EXPECT_EQ(Word(Last(69).input, 0), kVirtual) << "the server's id goes back unchanged";
  EXPECT_FALSE(Logged("rpc returned error")) << "the end of the list is no error";
}

TEST_F(CallsTest, SubContextsOnceKnownMakeNoExchange) {
  Q2EngineHandle* outs[5] = {};
  ASSERT_EQ(IPSecEngine_get_sub_contexts(virtual_, &outs[0], &outs[1], &outs[2], &outs[3], &outs[4]), 0u);
  for (Q2EngineHandle* out : outs) EXPECT_EQ(out, virtual_);
  EXPECT_EQ(virtual_->sad_handle, 0xA1u);
  EXPECT_EQ(virtual_->spd_handle, 0xA2u);
  EXPECT_EQ(virtual_->audit_handle, 0xA3u);
  EXPECT_EQ(virtual_->flow_control_handle, kFlow);
  EXPECT_EQ(virtual_->event_engine_handle, 0xA5u);
  ASSERT_NE(virtual_->audit_registration, nullptr);
  EXPECT_EQ(virtual_->audit_registration->value, 0xA3u);
  EXPECT_EQ(virtual_->event_registration->value, 0xA5u);
  ASSERT_EQ(IPSecEngine_get_sub_contexts(virtual_, nullptr, nullptr, &outs[2], nullptr, nullptr), 0u);
  EXPECT_EQ(server_.count(64), 1u);
}

TEST_F(CallsTest, ClaimWithNoFreeAdapterGivesANullHandleAndNoLine) {
  replies_[72] = [](const q2test::Request&) { return Words({Q2_NOT_FOUND}); };
  Q2EngineHandle* claimed = virtual_;
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(context_, &claimed), Q2_NOT_FOUND);
  EXPECT_EQ(claimed, nullptr);
  EXPECT_FALSE(Logged("claim_unused_virtual_adapter")) << Log();
  // A claimed context that the walk does not find.
  replies_[72] = [](const q2test::Request&) { return Words({0, 0x9999}); };
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(context_, &claimed), Q2_FAILURE);
  EXPECT_EQ(claimed, nullptr);
}

TEST_F(CallsTest, BadHandlesAreRefusedWithoutAnExchange) {
  const std::size_t before = server_.requests().size();
  Q2EngineHandle forged{};
  forged.tag = 0x12345678;
  forged.owner = context_;
  EXPECT_EQ(VirtualAdapter_start(&forged), Q2_BAD_HANDLE);
  EXPECT_TRUE(Logged("VirtualAdapter_start() data tag invalid was 12345678 wanted 4E454352"));
  EXPECT_EQ(VirtualAdapter_start(reinterpret_cast<Q2EngineHandle*>(0x10)), Q2_BAD_HANDLE);
  EXPECT_EQ(VirtualAdapter_bind_to_physical_adapter(virtual_, &forged), Q2_BAD_HANDLE);
  Q2EngineHandle* out = nullptr;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(reinterpret_cast<Q2ControlRPCClientContext*>(&forged), &out, nullptr,
                                           nullptr, nullptr),
            Q2_BAD_HANDLE);
  EXPECT_EQ(IPSecEngine_get_parameter(physical_, 2, nullptr, nullptr, 0), Q2_BAD_HANDLE);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(CallsTest, ParameterRecordsInNativeForm) {
  // The address value into an 8-byte buffer, unchanged.
  replies_[73] = [](const q2test::Request&) { return Bytes({0, 0, 0, 0, 192, 0, 2, 7, 0xDE, 0xAD, 0xBE, 0xEF}); };
  std::uint8_t address[8];
  std::uint32_t length = 0;
  ASSERT_EQ(IPSecEngine_get_parameter(physical_, kParameterAddress, address, &length, 8), 0u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(Bytes(address, address + 8), Bytes({192, 0, 2, 7, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(Word(Last(73).input, 4), 1u);

  // A statistics record of 1476 bytes fails even with a good status; 1480 bytes are taken whole.
  IPSecEngineStatistics statistics;
  replies_[73] = [](const q2test::Request&) { return Words({0}, 4 + 1476); };
  EXPECT_EQ(IPSecEngine_fetch_statistics(physical_, &statistics), Q2_FAILURE);
  replies_[73] = [](const q2test::Request&) {
    Bytes reply = Words({0}, 4 + 1480);
    for (std::size_t at : {88u, 112u, 272u, 328u}) reply[4 + at] = static_cast<std::uint8_t>(at / 8);
    return reply;
  };
  ASSERT_EQ(IPSecEngine_fetch_statistics(physical_, &statistics), 0u);
  EXPECT_EQ(UnsecureIncoming(statistics), 11u);
  EXPECT_EQ(SecureIncoming(statistics), 14u);
  EXPECT_EQ(UnsecureOutgoing(statistics), 34u);
  EXPECT_EQ(SecureOutgoing(statistics), 41u);

  // A failure status is passed through with nothing copied; a reply past the buffer is refused.
  replies_[73] = [](const q2test::Request&) { return Words({0xE0000005u}); };
  std::uint32_t word = 0xFFFFFFFF;
  EXPECT_EQ(IPSecEngine_get_parameter(physical_, 9, &word, &length, 4), 0xE0000005u);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(length, 0u);
}

TEST_F(CallsTest, ConfigurationCountsPastTheRecordAreNeverSent) {
  const struct {
    std::uint32_t dns, wins;
    std::uint32_t status;
  } cases[] = {{6, 2, 0}, {7, 0, Q2_BAD_HANDLE}, {0, 3, Q2_BAD_HANDLE}, {0xFFFFFFFF, 0, Q2_BAD_HANDLE}};
  replies_[96] = [](const q2test::Request&) { return Words({0}); };
  for (const auto& c : cases) {
    VirtualAdapterConfiguration configuration{};
    configuration.dns_count = c.dns;
    configuration.wins_count = c.wins;
    const std::size_t before = server_.count(96);
    EXPECT_EQ(VirtualAdapter_set_configuration(virtual_, &configuration), c.status) << c.dns << "/" << c.wins;
    EXPECT_EQ(server_.count(96), before + (c.status == 0 ? 1 : 0));
    EXPECT_EQ(IPFlowControl_set_parameter(virtual_, 4, 7, &configuration, sizeof configuration), c.status);
  }
}

TEST_F(CallsTest, FlowControlValueThatOneRequestCannotCarryIsRefusedUnsent) {
  replies_[96] = [](const q2test::Request&) { return Words({0}); };
  Bytes value(4085, 1);
  EXPECT_EQ(IPFlowControl_set_parameter(virtual_, 7, 0, value.data(), 4085), Q2_FAILURE);
  EXPECT_EQ(server_.count(96), 0u);
  EXPECT_EQ(IPFlowControl_set_parameter(virtual_, 7, 0, value.data(), 4084), 0u);
  EXPECT_EQ(Last(96).input_length, 4096u);
  EXPECT_EQ(context_->rpc_on.load(), 1u);
}

TEST_F(CallsTest, RouteTableTooSmallGivesTheCountNeeded) {
  replies_[128] = [](const q2test::Request&) { return Words({Q2_BUFFER_TOO_SMALL, 9}); };
  RouteTableEntry rows[2];
  std::uint32_t count = 0;
  EXPECT_EQ(RouteTable_get_route_table(physical_, rows, &count, 2), Q2_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 9u);
}

TEST_F(CallsTest, BigEndianContextIsRefusedBeforeAnyExchange) {
  ScriptedServer other;
  const std::uint16_t port = other.port();
  Q2ControlRPCClientContext* big = nullptr;
  ASSERT_EQ(Q2ControlRPCClient_initialize(&big, kModeAddress, nullptr, nullptr, 14, 0, 1, kLoopback, &port, 1), 0u);
  EXPECT_EQ(other.first_byte(), 1);
  Q2EngineHandle* handle = nullptr;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(big, &handle, nullptr, nullptr, nullptr), Q2_NOT_SERVED);
  EXPECT_EQ(other.requests().size(), 1u) << "only the version exchange";
  Q2ControlRPCClient_terminate(big);
}

}  // namespace
