// The engine, parameter, virtual-adapter and route-table calls in native sessions: the input and
// output sizes each accepts and refuses, and what each answers over the engine.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kvtp/engine_statistics.h"
#include "kvtp/rpc/rpc_session.h"
#include "rpc_fixture.h"

namespace {

using kvtest::ControlRpcClient;
using Bytes = std::vector<std::uint8_t>;

// Input swaps every word equal to this value for the live handle, so no row can send the value
// itself as data.
constexpr std::uint32_t kContext = 0xC0C0C0C0;  // stands for the context's handle in a case's input

// One request and the answer expected for it. The input sent is four bytes per word plus
// extra_bytes: "129" has one word and 32 extra bytes, 36 in all, and its neighbours with 31 and 33
// stand one byte to either side.
struct SizeCase {
  const char* name;
  std::uint32_t call;
  std::vector<std::uint32_t> words;  // the input, as little-endian words (kContext: the handle)
  std::uint32_t extra_bytes;         // bytes added behind the words
  std::uint32_t max_output;
  // The size counts the leading 4-byte status, so 4 means that the status came alone, whether it
  // reports success or a refusal.
  std::optional<std::size_t> reply;  // none: the connection closes
};

class EngineCallsTest : public RpcTest {
 protected:
  // Builds the bytes of one row. The handle is known only at run time, so the table carries a
  // marker and the real value is put in here.
  Bytes Input(const SizeCase& c, std::uint32_t handle) {
    Bytes input;
    for (std::uint32_t word : c.words) ControlRpcClient::PutLe32(input, word == kContext ? handle : word);
    // The zero bytes make lengths that whole words cannot: "64 input 5" is the 4-byte handle and
    // one zero.
    input.insert(input.end(), c.extra_bytes, 0);
    return input;
  }
};

// Sends each row and compares only the size of the reply, not the status in it. A row therefore
// shows which sizes a handler lets through; the other tests here look at the values.
TEST_F(EngineCallsTest, InputAndOutputSizesOfEachCall) {
  const SizeCase cases[] = {
      // 64: the handle; 24 bytes out.
      {"64", 64, {kContext}, 0, 24, 24},
      {"64 input 3", 64, {}, 3, 24, std::nullopt},
      {"64 input 5", 64, {kContext}, 1, 24, std::nullopt},
      {"64 output 23", 64, {kContext}, 0, 23, std::nullopt},
      // 67: any input; 40 bytes out.
      {"67 no input", 67, {}, 0, 40, 40},
      {"67 input 100", 67, {}, 100, 40, 40},
      {"67 output 39", 67, {}, 0, 39, std::nullopt},
      // 69: the previous handle; 228 bytes out.
      {"69", 69, {0}, 0, 228, 228},
      {"69 input 3", 69, {}, 3, 228, std::nullopt},
      {"69 input 5", 69, {0}, 1, 228, std::nullopt},
      {"69 output 227", 69, {0}, 0, 227, std::nullopt},
      // 70: the capacity; capacity + 8 out at least.
      {"70 capacity 0", 70, {0}, 0, 8, 8},
      {"70 output 7", 70, {0}, 0, 7, std::nullopt},
      {"70 capacity above output", 70, {100}, 0, 107, std::nullopt},
      {"70 capacity that wraps", 70, {0xFFFFFFF8u}, 0, 0x10000, std::nullopt},
      {"70 capacity 2^32-1", 70, {0xFFFFFFFFu}, 0, 0x10000, std::nullopt},
      {"70 input 3", 70, {}, 3, 8, std::nullopt},
      {"70 input 5", 70, {0}, 1, 8, std::nullopt},
      // 72: no input; 8 bytes out (no virtual adapter is free: the status alone).
      {"72", 72, {}, 0, 8, 4},
      {"72 with input", 72, {1, 2}, 0, 8, 4},
      {"72 output 7", 72, {}, 0, 7, std::nullopt},
      // 73: handle and parameter; maximum output at least 4.
      {"73 flag", 73, {kContext, 0}, 0, 8, 8},
      {"73 flag without room", 73, {kContext, 0}, 0, 7, 4},
      {"73 output 4", 73, {kContext, 0}, 0, 4, 4},
      {"73 output 3", 73, {kContext, 0}, 0, 3, std::nullopt},
      {"73 input 7", 73, {kContext}, 3, 8, std::nullopt},
      {"73 input 9", 73, {kContext, 0}, 1, 8, std::nullopt},
      // 74: handle, parameter and value; the status alone, whatever the maximum output.
      {"74", 74, {kContext, 3, 0}, 0, 4, 4},
      {"74 output 0", 74, {kContext, 3, 0}, 0, 0, 4},
      {"74 no value", 74, {kContext, 3}, 0, 4, 4},
      {"74 input 7", 74, {kContext}, 3, 4, std::nullopt},
      // 112: two handles; 113, 114: one; the status.
      {"112", 112, {kContext, kContext}, 0, 4, 4},
      {"112 input 7", 112, {kContext}, 3, 4, std::nullopt},
      {"112 input 9", 112, {kContext, kContext}, 1, 4, std::nullopt},
      {"112 output 3", 112, {kContext, kContext}, 0, 3, std::nullopt},
      {"113", 113, {kContext}, 0, 4, 4},
      {"113 input 3", 113, {}, 3, 4, std::nullopt},
      {"113 input 5", 113, {kContext}, 1, 4, std::nullopt},
      {"113 output 3", 113, {kContext}, 0, 3, std::nullopt},
      {"114", 114, {kContext}, 0, 4, 4},
      {"114 input 5", 114, {kContext}, 1, 4, std::nullopt},
      // 128: the handle; maximum output at least 8.
      {"128", 128, {kContext}, 0, 8, 4},
      {"128 output 7", 128, {kContext}, 0, 7, std::nullopt},
      {"128 input 3", 128, {}, 3, 8, std::nullopt},
      {"128 input 5", 128, {kContext}, 1, 8, std::nullopt},
      // 129: handle and two entries; 130, 131: handle and one entry.
      {"129", 129, {kContext}, 32, 4, 4},
      {"129 input 35", 129, {kContext}, 31, 4, std::nullopt},
      {"129 input 37", 129, {kContext}, 33, 4, std::nullopt},
      {"130", 130, {kContext}, 16, 4, 4},
      {"130 input 19", 130, {kContext}, 15, 4, std::nullopt},
      {"131", 131, {kContext}, 16, 4, 4},
      {"131 input 21", 131, {kContext}, 17, 4, std::nullopt},
      {"131 output 3", 131, {kContext}, 16, 3, std::nullopt},
      // 132: any input; maximum output at least 8 (the status and the count of an empty table).
      {"132", 132, {}, 0, 8, 8},
      {"132 with input", 132, {7}, 0, 8, 8},
      {"132 output 7", 132, {}, 0, 7, std::nullopt},
      // 144: the parameter; maximum output at least 4.
      {"144 log level", 144, {1}, 0, 8, 8},
      {"144 output 3", 144, {1}, 0, 3, std::nullopt},
      {"144 input 3", 144, {}, 3, 8, std::nullopt},
      {"144 input 5", 144, {1}, 1, 8, std::nullopt},
      // 145: the parameter and the value; the status alone.
      {"145", 145, {3, 0}, 0, 4, 4},
      {"145 output 0", 145, {3, 0}, 0, 0, 4},
      {"145 input 3", 145, {}, 3, 4, std::nullopt},
  };
  auto client = Client();
  // Read once and used on every later connection too, which works because a handle names the
  // context and not the session that asked for it.
  std::uint32_t handle = FirstContextHandle(*client);
  ASSERT_NE(handle, 0u);
  for (const SizeCase& c : cases) {
    Bytes input = Input(c, handle);
    auto reply = client->Call(c.call, input, c.max_output);
    // An expected refusal must give no reply and leave the connection closed. The client is then
    // replaced, since the following rows would otherwise run on a dead connection, and the row
    // ends here because it has no size to compare.
    if (!c.reply.has_value()) {
      EXPECT_FALSE(reply.has_value()) << c.name << ": answered " << ControlRpcClient::Hex(reply.value_or(Bytes{}));
      EXPECT_TRUE(client->ClosedByServer()) << c.name;
      client = Client();
      continue;
    }
    // Stops the test on a missing reply, because the next check dereferences it.
    ASSERT_TRUE(reply.has_value()) << c.name << ": closed on input " << ControlRpcClient::Hex(input);
    EXPECT_EQ(reply->size(), *c.reply) << c.name << ": " << ControlRpcClient::Hex(*reply);
  }
}

// Each refused call ends its connection, so every step starts with a new client. The log text has
// to match word for word, including the handler's name.
TEST_F(EngineCallsTest, WrongSizesLogTheHandlerByName) {
  auto client = Client();
  ASSERT_FALSE(client->Call(64, Bytes(3, 0), 24).has_value());
  EXPECT_TRUE(
      Logged("IPSecEngine_get_sub_contexts_unmarshall() rpc arrived with wrong input data size. Received 3 wanted 4"));
  client = Client();
  // The 4 input bytes are right here and the maximum output of 100 is what is refused. The logged
  // text is the one used for an input, with the output sizes in it.
  ASSERT_FALSE(client->Call(69, Bytes(4, 0), 100).has_value());
  EXPECT_TRUE(Logged(
      "IPSecEngine_enumerate_contexts_unmarshall() rpc arrived with wrong input data size. Received 100 wanted 228"));
  client = Client();
  // The capacity plus the 8 bytes of status and length wraps to 0 in 32 bits, which would fit any
  // output size if only the sum were compared. The log prints the capacity as a signed number,
  // hence -8, beside 0x10000 as 65536.
  ASSERT_FALSE(client->Call(70, ControlRpcClient::Le32s({0xFFFFFFF8u}), 0x10000).has_value());
  EXPECT_TRUE(Logged("IPSecEngine_get_capabilites_unmarshall() parameters not correct max_size -8 out_size 65536"));
}

// A client learns the size in two steps: a first call with too little capacity returns the bytes
// needed, and a second call with that capacity returns the list.
TEST_F(EngineCallsTest, CapabilitiesTooSmallGiveTheSizeNeeded) {
  auto client = Client();
  // The output of 24 is exactly 16 + 8, so the size check passes and the shortfall is reported in
  // a reply instead of by closing the connection.
  auto small = client->Call(70, ControlRpcClient::Le32s({16}), 24);
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->size(), 8u) << ControlRpcClient::Hex(*small);
  EXPECT_EQ(ControlRpcClient::Le32(*small, 0), 0xE000000Cu);
  // This counts the list alone, without the 8 bytes in front of it; the second call therefore asks
  // for needed + 8.
  std::uint32_t needed = ControlRpcClient::Le32(*small, 4);
  EXPECT_GT(needed, 16u);
  EXPECT_TRUE(Logged("IPSecEngine_get_capabilites_unmarshall() returned e=E000000C bytes_returned 8"));

  auto whole = client->Call(70, ControlRpcClient::Le32s({needed}), needed + 8);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), needed + 8);
  EXPECT_EQ(ControlRpcClient::Le32(*whole, 0), 0u);
  EXPECT_EQ(ControlRpcClient::Le32(*whole, 4), needed);
  // Entries of class, transform, identifier, name length and name, then a 0 word.
  std::size_t at = 8;
  int entries = 0;
  // Each step skips the 16 fixed bytes of an entry and its name, with no padding: a 10-byte name
  // moves the position by 26. The loop ends when no more than the closing word is left.
  while (at + 4 < whole->size()) {
    std::uint32_t name_length = ControlRpcClient::Le32(*whole, at + 12);
    at += 16 + name_length;
    ++entries;
  }
  EXPECT_GT(entries, 0);
  // A wrong name length would carry the walk past this point or stop it short, so landing exactly
  // 4 bytes before the end checks all the lengths together.
  EXPECT_EQ(at + 4, whole->size());
  EXPECT_EQ(ControlRpcClient::Le32(*whole, at), 0u);
}

// Reads and sets parameters by number. A parameter that is refused is still answered, with a
// 4-byte status on an open connection, so one client serves the whole test.
TEST_F(EngineCallsTest, ParametersOfAContext) {
  auto client = Client();
  std::uint32_t handle = FirstContextHandle(*client);
  // Statistics: the 1480-byte record behind the status, its time the engine's clock.
  auto statistics = client->Call(73, ControlRpcClient::Le32s({handle, 2}), 0x10000);
  ASSERT_TRUE(statistics.has_value());
  ASSERT_EQ(statistics->size(), 4u + sizeof(IPSecEngineStatistics));
  EXPECT_EQ(ControlRpcClient::Le32(*statistics, 0), 0u);
  std::uint64_t time;
  // Copied out because the 8-byte value starts at offset 4, behind the status.
  std::memcpy(&time, statistics->data() + 4, sizeof time);
  EXPECT_EQ(time, clock_.NowMs());
  // One byte short of the record: refused by the engine, the status alone.
  auto short_statistics = client->Call(73, ControlRpcClient::Le32s({handle, 2}), 4 + 1479);
  ASSERT_TRUE(short_statistics.has_value());
  // Hex shows the bytes in the order they arrive: the status 0xE0000005 is little-endian, so it
  // reads 05 00 00 e0.
  EXPECT_EQ(ControlRpcClient::Hex(*short_statistics), "050000e0");

  auto enabled = client->Call(73, ControlRpcClient::Le32s({handle, 0}), 8);
  ASSERT_TRUE(enabled.has_value());
  // Status 0, then the flag as a little-endian word with the value 1.
  EXPECT_EQ(ControlRpcClient::Hex(*enabled), "0000000001000000");
  auto ip_info = client->Call(73, ControlRpcClient::Le32s({handle, 1}), 100);
  ASSERT_TRUE(ip_info.has_value());
  // The status and 8 bytes of value: the reply is as long as the value, not as the 100 bytes
  // offered.
  EXPECT_EQ(ip_info->size(), 12u);

  // The statistics-event interval set by call 74 reads back through call 73.
  auto set = client->Call(74, ControlRpcClient::Le32s({handle, 3, 2500}), 4);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(ControlRpcClient::Hex(*set), "00000000");
  auto interval = client->Call(73, ControlRpcClient::Le32s({handle, 3}), 8);
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(ControlRpcClient::Le32(*interval, 4), 2500u);
  // A value of the wrong length and an unknown parameter are refused with the status.
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(74, ControlRpcClient::Le32s({handle, 3}), 4)), "050000e0");
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(74, ControlRpcClient::Le32s({handle, 9, 1}), 4)), "050000e0");
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(73, ControlRpcClient::Le32s({handle, 9}), 8)), "050000e0");

  // The IPsec log level through calls 145 and 144.
  auto level = client->Call(144, ControlRpcClient::Le32s({1}), 8);
  ASSERT_TRUE(level.has_value());
  ASSERT_EQ(level->size(), 8u);
  // Kept so that the level can be put back below; it is the same level os_get_log_level reports,
  // not one private to this client. The checks in between are EXPECTs, so a mismatch does not skip
  // the restore.
  std::uint32_t was = ControlRpcClient::Le32(*level, 4);
  EXPECT_EQ(was, os_get_log_level());
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(145, ControlRpcClient::Le32s({1, 0x40}), 4)), "00000000");
  EXPECT_EQ(ControlRpcClient::Le32(*client->Call(144, ControlRpcClient::Le32s({1}), 8), 4), 0x40u);
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(145, ControlRpcClient::Le32s({1, was}), 4)), "00000000");
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(144, ControlRpcClient::Le32s({7}), 8)), "050000e0");
}

// Walks the contexts by passing each handle back as the previous one, then checks that handles are
// unique and that each kind is accepted only where it belongs.
TEST_F(EngineCallsTest, ContextWalkAndSubContextHandles) {
  const UCHAR mac2[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  FakeAdapter* wlan = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, mac2);
  ASSERT_EQ(driver_.CreateContext(wlan, KVIPSEC_MEDIUM_802_3, u"wlan0"), 0u);
  auto client = Client();
  std::vector<std::uint32_t> contexts;
  std::uint32_t previous = 0;
  // Two contexts need three calls, the last one reporting the end. The bound of 4 keeps a walk
  // that repeats itself from running forever.
  for (int i = 0; i < 4; ++i) {
    auto reply = client->Call(69, ControlRpcClient::Le32s({previous}), 228);
    ASSERT_TRUE(reply.has_value());
    // The status is looked at first because the reply that ends the walk has nothing behind it;
    // the handle at offset 4 exists only in a 228-byte reply.
    if (ControlRpcClient::Le32(*reply, 0) == 0xE0000004u) {
      EXPECT_EQ(reply->size(), 4u);
      break;
    }
    ASSERT_EQ(reply->size(), 228u);
    previous = ControlRpcClient::Le32(*reply, 4);
    contexts.push_back(previous);
    // The adapter information: the medium code at offset 16.
    EXPECT_EQ(ControlRpcClient::Le32(*reply, 16), 0x111u);
  }
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_NE(contexts[0], contexts[1]);
  // The context created last comes first in the walk. The SAD check below relies on this order to
  // pair each handle with its adapter.
  EXPECT_EQ(contexts[0], IPSecEngine_handle(EngineOf(wlan->context), EngineHandleKind::kContext));

  // Each context's five sub-contexts: distinct handles, none of them a context's.
  std::vector<std::uint32_t> all = contexts;
  for (std::uint32_t context : contexts) {
    auto reply = client->Call(64, ControlRpcClient::Le32s({context}), 24);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 24u);
    EXPECT_EQ(ControlRpcClient::Le32(*reply, 0), 0u);
    // Five handles at offsets 4, 8, 12, 16 and 20 fill the 24-byte reply behind the status.
    for (int i = 0; i < 5; ++i) all.push_back(ControlRpcClient::Le32(*reply, 4 + 4 * i));
    // A sub-context handle is no context handle.
    std::uint32_t sad = ControlRpcClient::Le32(*reply, 4);
    EXPECT_EQ(rpc_sad_of(sad), EngineOf(context == contexts[0] ? wlan->context : eth0_->context)->sad);
    EXPECT_EQ(ControlRpcClient::Hex(*client->Call(64, ControlRpcClient::Le32s({sad}), 24)), "050000e0");
    // The lookup checks the kind as well as the number: a live SAD handle gives null when it is
    // looked up as an SPD.
    EXPECT_EQ(rpc_spd_of(sad), nullptr);
  }
  // Compares every pair among the 2 contexts and their 10 sub-contexts, so two kinds of object
  // cannot share a number unnoticed.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_NE(all[i], 0u);
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " and " << j;
  }
  // A previous handle that names no context ends nothing: it is refused.
  EXPECT_EQ(ControlRpcClient::Hex(*client->Call(69, ControlRpcClient::Le32s({0x0FFFFF}), 228)), "050000e0");
}

// Takes the adapter's context away and brings it back, checking in between that the handle still
// resolves although the walk no longer lists the context.
TEST_F(EngineCallsTest, AContextHandleStaysItsOwnAcrossTheSpareListAndDiesWithTheEngine) {
  auto client = Client();
  std::uint32_t handle = FirstContextHandle(*client);
  // Taken before the context is destroyed, to compare with what the handle resolves to afterwards.
  IPSecEngineContext* context = EngineOf(eth0_->context);
  ASSERT_EQ(driver_.DestroyContext(eth0_), 0u);
  // On the spare list the context keeps its handle (its SAs and policies wait for the adapter).
  EXPECT_EQ(rpc_context_of(handle), context);
  auto walk = client->Call(69, ControlRpcClient::Le32s({0}), 228);
  ASSERT_TRUE(walk.has_value());
  // The walk reports its end at once with 0xE0000004: a context on the spare list is reachable by
  // handle but not enumerated.
  EXPECT_EQ(ControlRpcClient::Hex(*walk), "040000e0");
  // Back with an adapter of the same name: the same context and the same handle.
  ASSERT_EQ(driver_.CreateContext(eth0_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  EXPECT_EQ(FirstContextHandle(*client), handle);
}

// The route-table replies by the status and count of the operation, over a table of fakes.
struct FakeRoutes {
  // Static because the operations are plain function pointers with no room for test state; each
  // case sets it before its call.
  static inline std::uint32_t rows = 0;
  // The capacity counts entries, not bytes. When the rows do not fit, it returns before writing an
  // entry or the count, so the 0 count in such a reply comes from the caller.
  static std::uint32_t Get(IPSecEngineContext*, RouteTableEntry* entries, std::uint32_t* count,
                           std::uint32_t capacity) {
    if (capacity < rows) return 0xE000000Cu;
    for (std::uint32_t i = 0; i < rows; ++i) entries[i] = RouteTableEntry{{10, 0, 0, static_cast<UCHAR>(i)}, {}, {}, i};
    *count = rows;
    return 0;
  }
  // Takes no engine context, in line with call 132, which carries no handle. Its entries are 20
  // bytes against 16 for the other table.
  static std::uint32_t GetComplete(void*, CompleteRouteTableEntry* entries, std::uint32_t* count,
                                   std::uint32_t capacity) {
    if (capacity < rows) return 0xE000000Cu;
    for (std::uint32_t i = 0; i < rows; ++i) entries[i] = CompleteRouteTableEntry{{{}, {}, {}, i}, {127, 0, 0, 1}};
    *count = rows;
    return 0;
  }
};

// Calls the server's process function directly, without a connection, so that the table can have a
// chosen number of rows and the output an exact size.
TEST_F(EngineCallsTest, RouteTableRepliesFollowTheCountAndTheStatus) {
  // A copy of the built-in operations with two replaced; the built-in set itself stays as it was.
  IPSecEngineRPCOps ops = IPSecEngineRPCOps_builtin();
  ops.f_RouteTable_get_route_table = FakeRoutes::Get;
  ops.f_RouteTable_get_complete_route_table = FakeRoutes::GetComplete;
  Q2ControlRPCSession* session = nullptr;
  ASSERT_EQ(Q2ControlRPCServer_session_initialize(&session, 0, &ops, 0), 0u);
  std::vector<std::uint8_t> input(kRPCAreaSize, 0);
  // Filled so that a status or count left unwritten by the first case reads as 0xEEEEEEEE and not
  // as a plausible 0.
  std::vector<std::uint8_t> output(kRPCAreaSize + 16, 0xEE);
  std::uint32_t handle = IPSecEngine_handle(EngineOf(eth0_->context), EngineHandleKind::kContext);
  std::memcpy(input.data(), &handle, 4);
  // The room for rows is what remains behind the 8 bytes of status and count, rounded down to
  // whole entries. For call 128, 47 bytes hold two 16-byte entries, too few for 3 rows, while 48
  // hold all three; for call 132, two rows need 40 bytes.
  const struct {
    const char* name;
    std::uint32_t call;
    std::uint32_t rows;
    std::uint32_t max_output;
    std::uint32_t status;
    std::uint32_t reply;
  } cases[] = {
      {"128, room for none of 3", 128, 3, 8, 0xE000000Cu, 8},
      {"128, room for 2 of 3", 128, 3, 8 + 47, 0xE000000Cu, 8},
      {"128, room for 3", 128, 3, 8 + 48, 0, 8 + 48},
      {"128, no rows", 128, 0, 8, 0, 8},
      {"128, the whole area", 128, 3, kRPCAreaSize, 0, 8 + 48},
      {"132, room for none of 2", 132, 2, 8, 0xE000000Cu, 8},
      {"132, room for 2", 132, 2, 8 + 40, 0, 8 + 40},
      {"132, room for 1 of 2", 132, 2, 8 + 39, 0xE000000Cu, 8},
  };
  for (const auto& c : cases) {
    FakeRoutes::rows = c.rows;
    std::uint32_t reply_length = 0;
    // The return value is 1 even when the operation fails: it says that there is a reply to send,
    // and the operation's own result is the status inside the reply.
    ASSERT_EQ(Q2ControlRPCServer_process(session, c.call, input.data(), c.call == 128 ? 4 : 0, output.data(),
                                         c.max_output, &reply_length),
              1u)
        << c.name;
    std::uint32_t status;
    std::memcpy(&status, output.data(), 4);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(reply_length, c.reply) << c.name;
    if (c.reply >= 8) {
      std::uint32_t count;
      std::memcpy(&count, output.data() + 4, 4);
      // A failed call still sends the count, as 0, so the client does not look for rows behind it.
      EXPECT_EQ(count, status == 0 ? c.rows : 0u) << c.name;
    }
  }
  EXPECT_TRUE(Logged("RouteTable_get_route_table_unmarshall() returned e=E000000C bytes_returned 8"));
  // A handle that names no context never reaches the operation.
  FakeRoutes::rows = 0;
  // One flipped bit makes a handle that differs from the live one. With rows at 0 the fake would
  // succeed with an 8-byte reply, so the 4-byte refusal shows that it was not run.
  std::uint32_t stale = handle ^ 0x00100000;
  std::memcpy(input.data(), &stale, 4);
  std::uint32_t reply_length = 0;
  ASSERT_EQ(Q2ControlRPCServer_process(session, 128, input.data(), 4, output.data(), 100, &reply_length), 1u);
  EXPECT_EQ(reply_length, 4u);
  EXPECT_EQ(ControlRpcClient::Le32(Bytes(output.begin(), output.begin() + 4), 0), 0xE0000005u);
  Q2ControlRPCServer_session_terminate(session);
}

// Needs no engine or client, only the table. A call added to or removed from the table must be
// changed in this list as well.
TEST(DispatchTable, HasTheFortySevenCallsInNumberOrder) {
  const std::uint32_t numbers[] = {0,  16, 17, 18, 32, 33, 34, 35, 36,  37,  48,  49,  50,  51,  52,  53,
                                   54, 55, 56, 57, 58, 59, 60, 61, 64,  67,  69,  70,  72,  73,  74,  80,
                                   81, 82, 83, 96, 97, 112, 113, 114, 128, 129, 130, 131, 132, 144, 145};
  // Stops the build when the two counts differ, which also keeps the shared index of the loop
  // within both arrays.
  static_assert(std::size(numbers) == kQ2ControlRPCCalls);
  for (std::uint32_t i = 0; i < kQ2ControlRPCCalls; ++i) {
    EXPECT_EQ(kQ2ControlRPCCallTable[i].number, numbers[i]);
    // The search must return the row of the table itself, not a copy or a neighbour.
    EXPECT_EQ(Q2ControlRPC_find_call(numbers[i]), &kQ2ControlRPCCallTable[i]);
    EXPECT_NE(kQ2ControlRPCCallTable[i].handler, nullptr);
  }
  // Numbers inside the gaps, just past the last call and at the top of the range. Number 1 also
  // shows that the search goes by call number: the table has a row at index 1, but it is call 16.
  for (std::uint32_t missing : {1u, 15u, 19u, 62u, 65u, 71u, 146u, 0xFFFFFFFFu})
    EXPECT_EQ(Q2ControlRPC_find_call(missing), nullptr) << missing;
}

}  // namespace
