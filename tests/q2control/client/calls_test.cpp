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

// The scripted server listens on this machine, so both fixtures pass this address with the port
// the server reports.
const std::uint8_t kLoopback[4] = {127, 0, 0, 1};
// The ids are all different, so a request that starts with the wrong handle shows up when its
// first word is compared.
constexpr std::uint32_t kPhysical = 0x1111;
constexpr std::uint32_t kVirtual = 0x2222;
// This is the fourth of the five ids in the reply to call 64, and the first word the flow-control
// calls are expected to send.
constexpr std::uint32_t kFlow = 0xA4;

// One enumeration reply as the server lays it out: the handle, the address value (address and
// mask), then the information with the adapter's description at byte 14.
Bytes ContextReply(std::uint32_t handle, const char* name, std::uint8_t first_octet) {
  // 228 bytes are 4 of status, 4 of handle, 8 of address value and 212 of information. The client
  // takes this exact size and refuses 200 bytes in the wrong-size test.
  Bytes reply = Words({0, handle}, 228);
  reply[8] = first_octet;
  // 16 is where the information starts, so the name lands at byte 30. No terminator is copied; the
  // zeros after the name end it.
  std::memcpy(reply.data() + 16 + 14, name, std::strlen(name));
  return reply;
}

// Fixture for the native byte order. A test scripts a call by assigning its number in replies_; a
// call without an entry gets no reply bytes. SetUp leaves a connected context and the records of
// one physical and one virtual adapter, but no sub-contexts fetched, so tests can count that
// exchange themselves.
class CallsTest : public q2test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Start();
    // A list of two contexts, driven by the id the client sends back: 0 gives 0x1111, 0x1111 gives
    // 0x2222, and another id ends the walk with Q2_NOT_FOUND.
    replies_[69] = [this](const q2test::Request& r) -> Bytes {
      const std::uint32_t previous = Word(r.input, 0);
      // refresh_ moves the first address octet between walks: 10 at first, 15 once a test sets it
      // to 5.
      if (previous == 0) return ContextReply(kPhysical, "eth0", static_cast<std::uint8_t>(10 + refresh_));
      if (previous == kPhysical) return ContextReply(kVirtual, "kvwan", 20);
      return Words({Q2_NOT_FOUND});
    };
    replies_[64] = [](const q2test::Request&) { return Words({0, 0xA1, 0xA2, 0xA3, kFlow, 0xA5}); };
    // The map is searched at each request, so a test can replace an entry halfway through without
    // setting the script again.
    server_.SetScript([this](const q2test::Request& r) -> std::optional<Bytes> {
      // The version call is answered before the map is consulted, so initialization works whatever
      // a test scripts.
      if (r.call == 0) return q2test::VersionReply();
      auto found = replies_.find(r.call);
      if (found == replies_.end()) return std::nullopt;
      return found->second(r);
    });
    const std::uint16_t port = server_.port();
    // The last argument is 0 here and 1 in BigEndianCallsTest; it decides which form the requests
    // and replies take.
    ASSERT_EQ(Q2ControlRPCClient_initialize(&context_, kModeAddress, nullptr, nullptr, 14, 0, 1, kLoopback, &port, 0),
              0u);
    // A null previous handle starts the walk. The second step needs the record from the first, so
    // these two cannot change places.
    ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &physical_, nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &virtual_, nullptr, nullptr, physical_), 0u);
  }
  void TearDown() override {
    Q2ControlRPCClient_terminate(context_);
    ClientTest::TearDown();
  }
  // Gives the newest request of that call, or a default Request if there was none. A test that
  // must tell a new request from an older one has to compare server_.count() as well.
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
  // Three rows are offered and the server sends two, so the third has to read as zero afterwards.
  RouteTableEntry rows[3] = {};
  std::uint32_t count = 0;
  std::uint8_t value[16] = {};
  std::uint32_t out_length = 0;
  std::uint32_t state = 0;
  Q2EngineHandle* claimed = nullptr;
  IPSecEngineStatistics statistics{};
  VirtualAdapterConfiguration configuration{};
  // Six and two are the highest counts the client accepts; seven or three are refused before
  // sending.
  configuration.dns_count = 6;
  configuration.wins_count = 2;
  // The order of the rows matters. The flow-control calls need the sub-contexts of virtual_, and
  // these are fetched once, so get_sub_contexts has to run first or its row would see no new
  // request. The generic flow-control set comes before the configuration one because the checks
  // after the loop read the last request of call 96.
  const struct Row {
    const char* name;
    std::uint32_t call;
    std::uint32_t request_length;
    std::uint32_t first_word;  // the handle the request starts with
    // For a call with a fixed reply this is the size the reply must have. For value and table
    // reads it is an upper bound: the flow-control read offers 20 bytes and takes 8, and the route
    // table offers 56 and takes 40.
    std::uint32_t capacity;
    // Left empty where the handler in replies_ should stay: the walk from SetUp for call 69 and
    // the table reply below for call 128.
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
  // Status, a count of 2, then the two entries as their raw 16 bytes: 40 bytes in all, within the
  // 56 offered for three rows.
  replies_[128] = [&](const q2test::Request&) {
    Bytes reply = Words({0, 2});
    for (const RouteTableEntry* e : {&entry, &other}) {
      const auto* raw = reinterpret_cast<const std::uint8_t*>(e);
      reply.insert(reply.end(), raw, raw + sizeof *e);
    }
    return reply;
  };
  for (const Row& row : rows_table) {
    // The reply is copied into the handler because replies_ belongs to the fixture and outlives
    // this table.
    if (!row.reply.empty()) replies_[row.call] = [reply = row.reply](const q2test::Request&) { return reply; };
    const std::size_t before = server_.count(row.call);
    EXPECT_EQ(row.invoke(), 0u) << row.name;
    // Several rows share a call number, such as 73, 96 and 97. Without a new request Last() would
    // hand back the one from an earlier row, so the test stops here instead of checking stale
    // data.
    ASSERT_GT(server_.count(row.call), before) << row.name;
    const q2test::Request request = Last(row.call);
    EXPECT_EQ(request.input_length, row.request_length) << row.name;
    EXPECT_EQ(request.max_output, row.capacity) << row.name;
    // The claim request is empty and has no first word to read.
    if (row.request_length >= 4) {
      EXPECT_EQ(Word(request.input, 0), row.first_word) << row.name;
    }
  }
  // The server names the claimed adapter by id 0x2222, and the client gives back the record the
  // walk made for it, not a second one.
  EXPECT_EQ(claimed, virtual_);
  EXPECT_EQ(state, 7u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::memcmp(&rows[1], &other, sizeof other), 0);
  EXPECT_EQ(rows[2].metric, 0u);
  // A flow-control request is the handle, the module, the parameter and then the value from byte
  // 12. This is the configuration request, as its row ran last for call 96.
  EXPECT_EQ(Word(Last(96).input, 4), 4u) << "module 4";
  EXPECT_EQ(Word(Last(96).input, 8), 1u) << "parameter 1";
  EXPECT_EQ(std::memcmp(Last(96).input.data() + 12, &configuration, 180), 0);
  // The 36 bytes are the handle, the entry to replace at byte 4 and its replacement at byte 20.
  // Swapping the two would ask the server for the opposite change.
  const q2test::Request update = Last(129);
  EXPECT_EQ(std::memcmp(update.input.data() + 4, &entry, 16), 0);
  EXPECT_EQ(std::memcmp(update.input.data() + 20, &other, 16), 0);
  // The virtual adapter's handle goes first and the physical one second.
  EXPECT_EQ(Word(Last(112).input, 4), kPhysical);
}

TEST_F(CallsTest, WrongSizedRepliesFailAndTheFirstThreeCallsReportThem) {
  const struct {
    const char* name;
    std::uint32_t call;
    // Apart from the 3-byte one, these replies start with status 0, so Q2_FAILURE can come only
    // from the size check.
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
         // The count starts at 7 to show that a failed call clears it. The 20-byte reply announces
         // one row, which would need 8 + 16 = 24 bytes.
         std::uint32_t count = 7;
         std::uint32_t status = RouteTable_get_route_table(physical_, rows, &count, 2);
         EXPECT_EQ(count, 0u);
         return status;
       }},
  };
  // The sizes belong to the first three cases by position, so a new case has to go after them. For
  // get_sub_contexts the line reads "Received 12 wanted 24".
  const std::uint32_t wanted[] = {24, 228, 8};
  int i = 0;
  for (const auto& c : cases) {
    replies_[c.call] = [reply = c.reply](const q2test::Request&) { return reply; };
    EXPECT_EQ(c.invoke(), Q2_FAILURE) << c.name;
    // A reply that is too short fails its call but leaves the link on, unlike one longer than the
    // capacity offered.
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
  // The second start returned Q2_WRONG_STATE from the client itself; the server saw only the
  // first.
  EXPECT_EQ(server_.count(113), 1u);
  EXPECT_TRUE(Logged("VirtualAdapter_start() rpc is not on"));
}

TEST_F(CallsTest, EnumeratingAgainGivesTheSameRecordsWithFreshInformation) {
  std::uint8_t address[8];
  std::uint8_t information[212];
  Q2EngineHandle* first = nullptr;
  refresh_ = 5;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &first, address, information, nullptr), 0u);
  // The same pointer comes back for a known id, so a handle the caller already holds stays usable
  // after another walk.
  EXPECT_EQ(first, physical_);
  EXPECT_EQ(first->engine_handle, kPhysical);
  EXPECT_EQ(address[0], 15);
  EXPECT_EQ(first->address[0], 15) << "refreshed in the record";
  EXPECT_STREQ(reinterpret_cast<const char*>(information + 14), "eth0");
  Q2EngineHandle* second = nullptr;
  ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &second, nullptr, nullptr, first), 0u);
  EXPECT_EQ(second, virtual_);
  // Starts as a real record so that the null expected below must have been written by the call.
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
  // The five results are the same record. What tells the sub-contexts apart is the id fields in
  // it, and each call picks the one it needs.
  for (Q2EngineHandle* out : outs) EXPECT_EQ(out, virtual_);
  EXPECT_EQ(virtual_->sad_handle, 0xA1u);
  EXPECT_EQ(virtual_->spd_handle, 0xA2u);
  EXPECT_EQ(virtual_->audit_handle, 0xA3u);
  EXPECT_EQ(virtual_->flow_control_handle, kFlow);
  EXPECT_EQ(virtual_->event_engine_handle, 0xA5u);
  // The audit and event ids are also kept in registrations of their own, which must carry 0xA3 and
  // 0xA5.
  ASSERT_NE(virtual_->audit_registration, nullptr);
  EXPECT_EQ(virtual_->audit_registration->value, 0xA3u);
  EXPECT_EQ(virtual_->event_registration->value, 0xA5u);
  // Asking for a single sub-context is answered from the record too, so the count of call 64 stays
  // at 1.
  ASSERT_EQ(IPSecEngine_get_sub_contexts(virtual_, nullptr, nullptr, &outs[2], nullptr, nullptr), 0u);
  EXPECT_EQ(server_.count(64), 1u);
}

TEST_F(CallsTest, ClaimWithNoFreeAdapterGivesANullHandleAndNoLine) {
  replies_[72] = [](const q2test::Request&) { return Words({Q2_NOT_FOUND}); };
  // A non-null start value shows that the call clears the result when no adapter is free.
  Q2EngineHandle* claimed = virtual_;
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(context_, &claimed), Q2_NOT_FOUND);
  EXPECT_EQ(claimed, nullptr);
  EXPECT_FALSE(Logged("claim_unused_virtual_adapter")) << Log();
  // A claimed context that the walk does not find.
  replies_[72] = [](const q2test::Request&) { return Words({0, 0x9999}); };
  // The server reports success for 0x9999, but the walk offers just 0x1111 and 0x2222. The client
  // then has no record to give, and the claim becomes a failure.
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(context_, &claimed), Q2_FAILURE);
  EXPECT_EQ(claimed, nullptr);
}

TEST_F(CallsTest, BadHandlesAreRefusedWithoutAnExchange) {
  const std::size_t before = server_.requests().size();
  // The owner is right and just the tag is wrong, so the tag check alone has to refuse this
  // record.
  Q2EngineHandle forged{};
  forged.tag = 0x12345678;
  forged.owner = context_;
  EXPECT_EQ(VirtualAdapter_start(&forged), Q2_BAD_HANDLE);
  EXPECT_TRUE(Logged("VirtualAdapter_start() data tag invalid was 12345678 wanted 4E454352"));
  // No record can be read at address 0x10. The call has to come back with a status and not fault
  // while looking at the tag.
  EXPECT_EQ(VirtualAdapter_start(reinterpret_cast<Q2EngineHandle*>(0x10)), Q2_BAD_HANDLE);
  // The second handle is checked as well as the first, before anything is sent.
  EXPECT_EQ(VirtualAdapter_bind_to_physical_adapter(virtual_, &forged), Q2_BAD_HANDLE);
  Q2EngineHandle* out = nullptr;
  // An engine handle passed as a client context is refused in the same way.
  EXPECT_EQ(IPSecEngine_enumerate_contexts(reinterpret_cast<Q2ControlRPCClientContext*>(&forged), &out, nullptr,
                                           nullptr, nullptr),
            Q2_BAD_HANDLE);
  // Here the handle is good but the value and length pointers are null; this gives the same
  // status.
  EXPECT_EQ(IPSecEngine_get_parameter(physical_, 2, nullptr, nullptr, 0), Q2_BAD_HANDLE);
  // Compares the count over all calls, so a sub-context fetch or a walk made on the way to a
  // refusal would show up too.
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
  // Four bytes short of the 1480-byte record. The status word is 0, so the size alone makes the
  // call fail.
  replies_[73] = [](const q2test::Request&) { return Words({0}, 4 + 1476); };
  EXPECT_EQ(IPSecEngine_fetch_statistics(physical_, &statistics), Q2_FAILURE);
  replies_[73] = [](const q2test::Request&) {
    Bytes reply = Words({0}, 4 + 1480);
    // Each counter holds its own record offset divided by 8, which shows where a helper reads: 88
    // gives 11, 112 gives 14, 272 gives 34 and 328 gives 41. The 4 skips the status word.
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
  // Starts as all ones so that the zero expected below proves the buffer was cleared although the
  // call failed.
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
    // Taken anew in each round, because the generic call at the end of an accepted round sends a
    // request as well.
    const std::size_t before = server_.count(96);
    EXPECT_EQ(VirtualAdapter_set_configuration(virtual_, &configuration), c.status) << c.dns << "/" << c.wins;
    EXPECT_EQ(server_.count(96), before + (c.status == 0 ? 1 : 0));
    // The generic call applies the same count check to module 4, here with parameter 7, so a
    // configuration cannot get round it by this route.
    EXPECT_EQ(IPFlowControl_set_parameter(virtual_, 4, 7, &configuration, sizeof configuration), c.status);
  }
}

TEST_F(CallsTest, FlowControlValueThatOneRequestCannotCarryIsRefusedUnsent) {
  replies_[96] = [](const q2test::Request&) { return Words({0}); };
  Bytes value(4085, 1);
  // A request holds 4096 bytes and 12 of them are the handle, module and parameter. 4085 bytes
  // would make 4097; 4084 fill it exactly.
  EXPECT_EQ(IPFlowControl_set_parameter(virtual_, 7, 0, value.data(), 4085), Q2_FAILURE);
  EXPECT_EQ(server_.count(96), 0u);
  EXPECT_EQ(IPFlowControl_set_parameter(virtual_, 7, 0, value.data(), 4084), 0u);
  EXPECT_EQ(Last(96).input_length, 4096u);
  // The refusal was local, so the link stays on.
  EXPECT_EQ(context_->rpc_on.load(), 1u);
}

TEST_F(CallsTest, RouteTableTooSmallGivesTheCountNeeded) {
  // The reply is the status and the count alone. An error status still delivers the count here, so
  // the caller can come back with room for 9 rows.
  replies_[128] = [](const q2test::Request&) { return Words({Q2_BUFFER_TOO_SMALL, 9}); };
  RouteTableEntry rows[2];
  std::uint32_t count = 0;
  EXPECT_EQ(RouteTable_get_route_table(physical_, rows, &count, 2), Q2_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 9u);
}

// Big-endian words of the scripted replies.
Bytes BeWords(std::initializer_list<std::uint32_t> words) {
  // The high byte goes first: 0x111 becomes 00 00 01 11.
  Bytes bytes;
  for (std::uint32_t word : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  return bytes;
}
void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The big-endian configuration: address, mask, gateway, DNS count and addresses, name, WINS count
// and addresses, scope.
Bytes BeConfiguration(std::uint32_t dns, std::uint32_t wins) {
  // The length is 148 + 4 * (dns + wins), as just the used addresses are written: 160 bytes for 2
  // and 1. With 6 and 2 it reaches 180, the size of the native record. Counts past those limits
  // are written as asked, which the refusal test relies on.
  Bytes c = {10, 9, 0, 2, 255, 255, 255, 0, 10, 9, 0, 1};
  Append(c, BeWords({dns}));
  for (std::uint32_t i = 0; i < dns; ++i) Append(c, {8, 8, 4, static_cast<std::uint8_t>(i)});
  Bytes name(64, 0);
  std::memcpy(name.data(), "corp.example", 12);
  Append(c, name);
  Append(c, BeWords({wins}));
  for (std::uint32_t i = 0; i < wins; ++i) Append(c, {10, 9, 0, static_cast<std::uint8_t>(100 + i)});
  Append(c, Bytes(64, 0));
  return c;
}

// The same scripting by call number, with the client in its big-endian form. Numbers change byte
// order, while handles and addresses go raw. SetUp walks to the single context and fetches its
// sub-contexts, so the flow-control tests can use physical_ at once.
class BigEndianCallsTest : public q2test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Start();
    server_.SetScript([this](const q2test::Request& r) -> std::optional<Bytes> {
      if (r.call == 0) return q2test::VersionReply();
      auto found = replies_.find(r.call);
      if (found == replies_.end()) return std::nullopt;
      return found->second(r);
    });
    // The walk: one context, then the end. Its information: medium and frame size big-endian,
    // MAC, description and the adapter-id block raw; then the address value.
    replies_[69] = [](const q2test::Request& r) -> Bytes {
      // Handles travel raw, so the native Word() reads this one; the numbers around it need
      // BeWords().
      if (Word(r.input, 0) != 0) return BeWords({Q2_NOT_FOUND});
      Bytes reply = BeWords({0});
      // The handle is an id the client sends back as it came, so it is written in native order in
      // the middle of a big-endian reply.
      Append(reply, Words({kPhysical}));
      Append(reply, BeWords({0x111, 1500}));
      Append(reply, {0, 0x11, 0x22, 0x33, 0x44, 0x55});
      Bytes description(64, 0);
      std::memcpy(description.data(), "eth0", 4);
      Append(reply, description);
      // The id block is 132 bytes: the index at 0 and the name at 4. The information here is 8 + 6
      // + 64 + 132 = 210 bytes, two fewer than the native 212.
      Bytes id(132, 0);
      id[0] = 7;  // the interface index, in the device's order
      std::memcpy(id.data() + 4, "eth0", 4);
      Append(reply, id);
      Append(reply, {192, 0, 2, 10, 255, 255, 255, 0});
      return reply;
    };
    replies_[64] = [](const q2test::Request&) {
      Bytes reply = BeWords({0});
      Append(reply, Words({0xA1, 0xA2, 0xA3, kFlow, 0xA5}));
      return reply;
    };
    const std::uint16_t port = server_.port();
    ASSERT_EQ(Q2ControlRPCClient_initialize(&context_, kModeAddress, nullptr, nullptr, 14, 0, 1, kLoopback, &port, 1),
              0u);
    // Keeps the address and the information of the first step for the walk test.
    ASSERT_EQ(IPSecEngine_enumerate_contexts(context_, &physical_, address_, information_, nullptr), 0u);
    ASSERT_EQ(IPSecEngine_get_sub_contexts(physical_, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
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
  Q2ControlRPCClientContext* context_ = nullptr;
  Q2EngineHandle* physical_ = nullptr;
  std::uint8_t address_[8] = {};
  std::uint8_t information_[212] = {};
};

TEST_F(BigEndianCallsTest, TheContextWalkRebuildsTheNativeInformation) {
  EXPECT_EQ(server_.first_byte(), 1);
  // The native size is offered although the packed reply is just 226 bytes.
  EXPECT_EQ(Last(69).max_output, 228u);
  EXPECT_EQ(physical_->engine_handle, kPhysical);
  // Word() reads native order, so these two checks hold only if the client has swapped the
  // numbers.
  EXPECT_EQ(Word(Bytes(information_, information_ + 8), 0), 0x111u);
  EXPECT_EQ(Word(Bytes(information_, information_ + 8), 4), 1500u);
  EXPECT_EQ(information_[8 + 1], 0x11);
  EXPECT_STREQ(reinterpret_cast<const char*>(information_ + 14), "eth0");
  EXPECT_EQ(information_[78], 7);  // the adapter-id block at its native offset
  // The block starts at 8 + 6 + 64 = 78 and its name 4 bytes further on.
  EXPECT_STREQ(reinterpret_cast<const char*>(information_ + 82), "eth0");
  // The packed information ends at byte 209; the last two bytes of the native record have no
  // source and must be zero.
  EXPECT_EQ(information_[210], 0);
  EXPECT_EQ(address_[0], 192);
  EXPECT_EQ(physical_->flow_control_handle, kFlow);
  Q2EngineHandle* next = physical_;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(context_, &next, nullptr, nullptr, physical_), Q2_NOT_FOUND);
  // A reply cut inside the information is a parse error.
  replies_[69] = [](const q2test::Request&) {
    Bytes reply = BeWords({0});
    // The reply is 104 bytes. Status, handle and the 210 bytes of information need 218, the number
    // in the logged line.
    Append(reply, Bytes(100, 0));
    return reply;
  };
  Q2EngineHandle* cut = nullptr;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(context_, &cut, nullptr, nullptr, nullptr), Q2_FAILURE);
  EXPECT_TRUE(Logged("IPSecEngine_enumerate_contexts() rpc parse error was 104 wanted at least 218")) << Log();
}

TEST_F(BigEndianCallsTest, RequestsCarryBigEndianNumbersAndRawHandles) {
  replies_[112] = [](const q2test::Request&) { return BeWords({0}); };
  // This is a status from the server, passed through unchanged. The client returns the same value
  // itself when the link is off, but then without an exchange.
  replies_[113] = [](const q2test::Request&) { return BeWords({Q2_WRONG_STATE}); };
  replies_[129] = [](const q2test::Request&) { return BeWords({0}); };
  replies_[128] = [](const q2test::Request&) {
    Bytes reply = BeWords({0, 2});
    Append(reply, {10, 1, 0, 0, 255, 255, 0, 0, 192, 168, 1, 1});
    Append(reply, BeWords({5}));
    Append(reply, {10, 2, 0, 0, 255, 255, 0, 0, 192, 168, 1, 1});
    Append(reply, BeWords({300}));
    return reply;
  };
  // The walk has one context, so it serves as both adapters; the test is about the form of the
  // request.
  EXPECT_EQ(VirtualAdapter_bind_to_physical_adapter(physical_, physical_), 0u);
  EXPECT_EQ(Last(112).input, Words({kPhysical, kPhysical}));
  // In this form the call offers 1024 bytes for a 4-byte reply, where the native form offers
  // exactly 4.
  EXPECT_EQ(Last(112).max_output, 1024u);
  EXPECT_EQ(VirtualAdapter_start(physical_), Q2_WRONG_STATE);
  RouteTableEntry old_route{{10, 1, 0, 0}, {255, 255, 0, 0}, {192, 168, 1, 1}, 5};
  // Four different bytes in the metric, so a wrong byte order cannot pass unnoticed.
  RouteTableEntry new_route{{10, 1, 0, 0}, {255, 255, 0, 0}, {192, 168, 1, 2}, 0x01020304};
  EXPECT_EQ(RouteTable_update_route_table_entry(physical_, &old_route, &new_route), 0u);
  ASSERT_EQ(Last(129).input.size(), 36u);
  // The new route starts at byte 20, its gateway at 28 and its metric at 32. The metric is swapped
  // and the gateway is not.
  EXPECT_EQ(q2test::Be32(Last(129).input.data() + 32), 0x01020304u);
  EXPECT_EQ(Last(129).input[28], 192);

  RouteTableEntry rows[4];
  std::uint32_t count = 0;
  ASSERT_EQ(RouteTable_get_route_table(physical_, rows, &count, 4), 0u);
  // The big-endian request also carries the number of rows the caller has room for; the native one
  // is just the handle.
  EXPECT_EQ(Last(128).input, [] {
    Bytes b = Words({kPhysical});
    Append(b, BeWords({4}));
    return b;
  }());
  EXPECT_EQ(Last(128).max_output, 10240u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(rows[1].metric, 300u);
  EXPECT_EQ(rows[1].destination[1], 2);
  // More rows than the capacity is refused.
  EXPECT_EQ(RouteTable_get_route_table(physical_, rows, &count, 1), Q2_FAILURE);
  EXPECT_EQ(count, 0u);
}

TEST_F(BigEndianCallsTest, ConfigurationsTravelInTheirBigEndianFormAndOversizedCountsAreRefused) {
  replies_[96] = [](const q2test::Request&) { return BeWords({0}); };
  VirtualAdapterConfiguration configuration{};
  const Bytes two_one = BeConfiguration(2, 1);
  ASSERT_EQ(two_one.size(), 160u);
  std::memcpy(configuration.address, two_one.data(), 12);
  configuration.dns_count = 2;
  configuration.dns[1][3] = 1;
  // In the packed form the DNS addresses start at 16, after three addresses and the count.
  std::memcpy(configuration.dns[0], two_one.data() + 16, 4);
  std::memcpy(configuration.dns[1], two_one.data() + 20, 4);
  std::memcpy(configuration.domain_name, "corp.example", 12);
  configuration.wins_count = 1;
  // With two DNS addresses the name starts at 24, the WINS count at 88 and the WINS address at 92.
  // These offsets hold for this pair of counts only.
  std::memcpy(configuration.wins[0], two_one.data() + 24 + 64 + 4, 4);
  configuration.dns[4][0] = 0x99;  // an unused slot is not sent
  EXPECT_EQ(VirtualAdapter_set_configuration(physical_, &configuration), 0u);
  Bytes expected = Words({kFlow});
  Append(expected, BeWords({4, 1}));
  Append(expected, two_one);
  EXPECT_EQ(Last(96).input, expected);

  // Reading one back: the unused slots zero.
  Bytes served = BeConfiguration(2, 1);
  // Captures served by reference, so the loop further down changes the reply by assigning to it.
  replies_[97] = [&served](const q2test::Request&) {
    Bytes reply = BeWords({0});
    Append(reply, served);
    return reply;
  };
  VirtualAdapterConfiguration read{};
  std::uint32_t length = 0;
  ASSERT_EQ(IPFlowControl_get_parameter(physical_, 4, 7, &read, &length, sizeof read), 0u);
  // The length is that of the native record, though 160 bytes came over the link.
  EXPECT_EQ(length, 180u);
  EXPECT_EQ(read.dns_count, 2u);
  EXPECT_EQ(read.dns[1][3], 1);
  EXPECT_EQ(read.dns[2][0], 0);
  EXPECT_EQ(read.wins_count, 1u);
  EXPECT_EQ(read.wins[0][3], 100);
  EXPECT_STREQ(read.domain_name, "corp.example");
  // The room is measured against the decoded 180 bytes, so 179 are too few even for this shorter
  // packed form.
  EXPECT_EQ(IPFlowControl_get_parameter(physical_, 4, 7, &read, &length, 179), Q2_BUFFER_TOO_SMALL);
  // A server's configuration with 7 DNS or 3 WINS servers: refused, nothing written past the record.
  struct Guarded {
    VirtualAdapterConfiguration configuration;
    std::uint8_t after[32];
  } guarded{};
  for (auto [dns, wins] : {std::pair{7u, 0u}, std::pair{0u, 3u}}) {
    served = BeConfiguration(dns, wins);
    std::memset(guarded.after, 0x5A, sizeof guarded.after);
    // The whole struct is offered as the buffer, so its size would allow writes beyond the record.
    // The count check is what has to stop them.
    EXPECT_EQ(IPFlowControl_get_parameter(physical_, 4, 1, &guarded.configuration, &length, sizeof guarded),
              Q2_FAILURE);
    // The buffer given is zeroed first; the refused record leaves it so.
    EXPECT_EQ(Bytes(guarded.after, guarded.after + 32), Bytes(32, 0));
    EXPECT_EQ(guarded.configuration.dns_count, 0u);
    EXPECT_EQ(guarded.configuration.domain_name[0], 0);
  }

  // The port mapper's halves unchanged; a request over 264 bytes is never sent.
  const std::uint8_t ports[4] = {0x11, 0x94, 0x01, 0xF4};
  EXPECT_EQ(IPFlowControl_set_parameter(physical_, 7, 0, ports, 4), 0u);
  // The value starts at byte 12. The four bytes must arrive in their own order, not swapped as one
  // number.
  const Bytes port_request = Last(96).input;
  EXPECT_EQ(Bytes(port_request.begin() + 12, port_request.end()), Bytes(ports, ports + 4));
  const std::size_t sent = server_.count(96);
  // 253 + 12 = 265 bytes is one over the limit of this form; 252 + 12 = 264 fits exactly.
  Bytes big(253, 0);
  EXPECT_EQ(IPFlowControl_set_parameter(physical_, 9, 0, big.data(), 253), Q2_FAILURE);
  EXPECT_EQ(server_.count(96), sent);
  EXPECT_TRUE(Logged("Input buffer of 264 bytes is too small"));
  EXPECT_EQ(IPFlowControl_set_parameter(physical_, 9, 0, big.data(), 252), 0u);
}

TEST_F(BigEndianCallsTest, EngineParametersDecodeByParameter) {
  replies_[73] = [](const q2test::Request& r) -> Bytes {
    const std::uint32_t parameter = q2test::Be32(r.input.data() + 4);
    Bytes reply = BeWords({0});
    // Parameter 0 is a single byte on the link and a 4-byte word in the caller's buffer.
    if (parameter == 0) reply.push_back(1);
    if (parameter == 1) Append(reply, {192, 0, 2, 10, 255, 255, 255, 0});
    if (parameter == 3) Append(reply, BeWords({5000}));
    if (parameter == 5) Append(reply, {1, 2, 3});
    if (parameter == 2) {
      // Every field: the u64 first of its run holds its record offset.
      Append(reply, Bytes(1432, 0));
      // The low byte of a big-endian u64 is at +7 and that of a u32 at +3. The positions count
      // from the start of the reply, status included. The packed order is not the record's: the
      // fields go from 1368 to 1456 and then back to 1376, so a plain copy would misplace them.
      reply[4 + 7] = 0x01;                    // time 1
      reply[1332 + 7] = 0x68;                 // the u64 of 1368
      reply[1340 + 3] = 0x11;                 // the first u32 of 1456
      reply[1364 + 7] = 0x22;                 // the u64 of 1376
    }
    return reply;
  };
  // A start value of 9 with an expected 1 shows that the word was written, not left alone.
  std::uint32_t value = 9;
  std::uint32_t length = 0;
  ASSERT_EQ(IPSecEngine_get_parameter(physical_, 0, &value, &length, 4), 0u);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Last(73).input, [] {
    Bytes b = Words({kPhysical});
    Append(b, BeWords({0}));
    return b;
  }());
  ASSERT_EQ(IPSecEngine_get_parameter(physical_, 3, &value, &length, 4), 0u);
  EXPECT_EQ(value, 5000u);
  std::uint8_t info[8];
  ASSERT_EQ(IPSecEngine_get_parameter(physical_, 1, info, &length, 8), 0u);
  EXPECT_EQ(info[0], 192);
  // A buffer smaller than the value: the size needed in the out length.
  std::uint8_t small[3];
  // One byte arrives, but the decoded word takes 4, so a 3-byte buffer is refused and the length
  // tells the caller what to bring.
  EXPECT_EQ(IPSecEngine_get_parameter(physical_, 0, small, &length, 3), Q2_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 4u);
  // A parameter the client does not know: the status, nothing decoded.
  std::uint8_t unknown[8] = {7, 7, 7};
  // The call succeeds because the server did. The length of 0 is how the caller learns that no
  // value was decoded, and the buffer is cleared.
  ASSERT_EQ(IPSecEngine_get_parameter(physical_, 5, unknown, &length, 8), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(unknown[0], 0);

  IPSecEngineStatistics statistics{};
  ASSERT_EQ(IPSecEngine_fetch_statistics(physical_, &statistics), 0u);
  EXPECT_EQ(statistics.time_ms, 1u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&statistics);
  EXPECT_EQ(bytes[1368], 0x68);
  EXPECT_EQ(bytes[1456], 0x11);
  EXPECT_EQ(bytes[1376], 0x22);
  // A statistics reply cut short: a parse error naming the length the next field needed.
  replies_[73] = [](const q2test::Request&) {
    Bytes reply = BeWords({0});
    Append(reply, Bytes(1000, 0));
    return reply;
  };
  EXPECT_EQ(IPSecEngine_fetch_statistics(physical_, &statistics), Q2_FAILURE);
  // The line names IPSecEngine_get_parameter() although fetch_statistics was called, as the
  // statistics are read through it. 1004 is the status plus the 1000 bytes sent.
  EXPECT_TRUE(Logged("IPSecEngine_get_parameter() rpc parse error was 1004 wanted at least")) << Log();
  // A negative status ends the reply: returned at once.
  replies_[73] = [](const q2test::Request&) { return BeWords({0xE0000005u}); };
  // The reply has no value byte after the status. Returning at once keeps this from being reported
  // as a parse error.
  EXPECT_EQ(IPSecEngine_get_parameter(physical_, 0, &value, &length, 4), 0xE0000005u);
}

}  // namespace
