// The IKE service's engine control calls against a scripted server: each reply kind judged by
// its size and status, the bundle count that would wrap the expected size, a dropped connection,
// the callback registrations and the parameter and log-message reads.
#include <atomic>
#include <functional>
#include <string>

#include "scripted_fixture.h"

namespace {

using namespace q2control;
using q2test::Bytes;
using q2test::Put32;
using q2test::Reply;

// An 80-byte entry reply (or a bundle reply with count SAs) whose server handle is 0x77.
Bytes EntryReply(std::uint32_t count = 0, bool bundle = false) {
  // The fixed part is 80 bytes and each SA adds 12, so a reply with two SAs has 104 bytes.
  Bytes reply = Reply(0, 80 + 12 * count);
  // The count sits at offset 60. A plain entry reply leaves that field alone, as it carries no SA
  // list.
  if (bundle) std::memcpy(reply.data() + 8 + 52, &count, 4);
  const std::uint32_t handle = 0x77;
  // The server handle is at offset 72 in both kinds of reply; the client sends it back in later
  // calls on the entry.
  std::memcpy(reply.data() + 72, &handle, 4);
  // Marks the low byte of each SA's SPI with its number, 1 for the first at offset 76 and 2 for
  // the second at 88, so the test can see that the list was read with the right stride.
  for (std::uint32_t i = 0; i < count; ++i) reply[76 + 12 * i] = static_cast<std::uint8_t>(i + 1);
  return reply;
}

class IkeCallsScriptedTest : public q2test::ScriptedTest {};

// One table per kind: a 4-byte reply, the expected size, one byte short and one byte long, with
// the status the call gives and the line it writes (none when empty). A reply longer than the
// call's capacity fails the link in the transport.
TEST_F(IkeCallsScriptedTest, RepliesAreJudgedBySizeAndStatusPerKind) {
  // The letters in `what` name the call: D is SPD_enumerate (49), S is EventEngine_set_mask (82)
  // and B is SABundle_enumerate (53). `handle` says whether the call must hand out an entry, which
  // the status alone does not tell.
  struct Case {
    const char* what;
    std::uint32_t call;
    Bytes reply;
    std::uint32_t status;
    std::string line;
    bool handle;
  };
  const std::string kD = "SPD_enumerate() rpc ";
  const std::string kS = "EventEngine_set_mask() rpc ";
  Bytes bundle_long = EntryReply(2, true);
  bundle_long.push_back(0);
  Bytes bundle_short = EntryReply(0, true);
  bundle_short.pop_back();
  // 80 + 12 x 0x15555556 is 88 in 32 bits.
  Bytes wrapping = Reply(0, 88);
  // 12 times this count is 0x100000008, which leaves 8 in 32 bits and 88 with the fixed part. A
  // size check done in 32 bits would accept the reply and then read 357913942 SAs from it.
  const std::uint32_t wrapping_count = 0x15555556u;
  std::memcpy(wrapping.data() + 60, &wrapping_count, 4);
  // A 4-byte success gives D status 0 but no entry, and is logged as an error. One byte too many
  // ends differently by kind: D and S run over their capacity and fail in the transport, while a
  // bundle reply of 105 bytes fits its capacity of 1280 and is refused by the call's own size
  // check, without a log line.
  const Case cases[] = {
      {"D: 4-byte refusal", 49, Reply(0xE0000005u), 0xE0000005u, kD + "returned error E0000005", false},
      {"D: 4-byte end of list", 49, Reply(0xE0000004u), 0xE0000004u, "", false},
      {"D: 4-byte success", 49, Reply(0), 0u, kD + "returned error 00000000", false},
      {"D: expected size", 49, EntryReply(), 0u, "", true},
      {"D: negative status at the expected size", 49, [] { Bytes r = EntryReply(); r[3] = 0xE0; return r; }(),
       0xE0000000u, kD + "returned error E0000000", false},
      {"D: one byte short", 49, Reply(0, 79), 0xE0000001u, kD + "returned wrong data size. Received 79 wanted 80",
       false},
      {"D: one byte long", 49, Reply(0, 81), 0xE0000001u, kD + "failed e0000001", false},
      {"S: 4-byte refusal", 82, Reply(0xE0000005u), 0xE0000005u, "", false},
      {"S: expected size", 82, Reply(0x12), 0x12u, "", false},
      {"S: one byte short", 82, Reply(0, 3), 0xE0000001u, "", false},
      {"S: one byte long", 82, Reply(0, 5), 0xE0000001u, kS + "failed e0000001", false},
      {"B: 4-byte end of list", 53, Reply(0xE0000004u), 0xE0000004u, "", false},
      {"B: 4-byte refusal", 53, Reply(0xE0000005u), 0xE0000005u, "", false},
      {"B: expected size for two SAs", 53, EntryReply(2, true), 0u, "", true},
      {"B: expected size for no SA", 53, EntryReply(0, true), 0u, "", true},
      {"B: one byte short", 53, bundle_short, 0xE0000001u, "", false},
      {"B: one byte long", 53, bundle_long, 0xE0000001u, "", false},
      {"B: a count whose size wraps to the reply's", 53, wrapping, 0xE0000001u, "", false},
      {"B: past the capacity", 53, Reply(0, 1281), 0xE0000001u, "SABundle_enumerate() rpc failed e0000001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed transport turns the RPC off for the calls after it, so each row needs a new
    // connection.
    Disconnect();
    Connect();
    server_->Script(c.call, c.reply);
    Q2ControlStatus status = 0;
    bool made = false;
    if (c.call == 49) {
      SPDEntryInfo* entry = nullptr;
      status = SPD_enumerate(&entry, engine_, kSPDOutbound, nullptr);
      made = entry != nullptr;
      if (made) {
        // The caller's entry begins 8 bytes into the handle, so the test steps back by 8 to read
        // the server handle taken from the reply.
        EXPECT_EQ(reinterpret_cast<Q2SPDEntryHandle*>(reinterpret_cast<std::uint8_t*>(entry) - 8)->server_handle,
                  0x77u);
        EXPECT_EQ(SPDEntry_release(engine_, entry), 0xE0000005u) << "the scripted refusal; the handle is freed";
      }
    } else if (c.call == 82) {
      status = EventEngine_set_mask(engine_, 0x7FFFE5F5u);
    } else {
      SABundleInfo* bundle = nullptr;
      status = SABundle_enumerate(&bundle, engine_, nullptr, nullptr);
      made = bundle != nullptr;
      if (made) {
        // The list pointer is null exactly when the count is zero.
        EXPECT_EQ(bundle->sa_list == nullptr, bundle->sa_count == 0);
        for (std::uint32_t i = 0; i < bundle->sa_count; ++i) EXPECT_EQ(bundle->sa_list[i].spi & 0xFF, i + 1);
        SABundleEntry_release(engine_, bundle);
      }
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(made, c.handle);
    std::string log = NewLog();
    // The release of an entry or bundle above falls into this part of the log too, so its refusal
    // must not write an rpc line either.
    if (c.line.empty()) {
      EXPECT_EQ(log.find(" rpc "), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
}

TEST_F(IkeCallsScriptedTest, ADroppedConnectionTurnsTheRpcOff) {
  // An empty answer makes the server drop the connection instead of replying.
  server_->Script(49, std::nullopt);
  SPDEntryInfo* entry = nullptr;
  EXPECT_EQ(SPD_enumerate(&entry, engine_, kSPDInbound, nullptr), 0xE0000001u);
  EXPECT_NE(NewLog().find(q2test::Line(1295, "SPD_enumerate() rpc failed e0000001")), std::string::npos);
  // Taken after the failing call. The equal count further down shows that the refused calls were
  // turned away locally and never reached the server.
  const std::size_t sent = server_->Requests().size();

  // The first call reports the failure itself, E0000001; those after it report E0000009, because
  // the RPC is off.
  EXPECT_EQ(SPD_enumerate(&entry, engine_, kSPDInbound, nullptr), 0xE0000009u);
  EXPECT_EQ(EventEngine_set_mask(engine_, 1), 0xE0000009u);
  SAEntryInfo* sa = nullptr;
  SAIndex index{};
  EXPECT_EQ(SAD_lookup(&sa, engine_, &index), 0xE0000009u);
  std::string log = NewLog();
  for (const char* name : {"SPD_enumerate()", "EventEngine_set_mask()", "SAD_lookup()"})
    EXPECT_NE(log.find(std::string(name) + " rpc is not on"), std::string::npos) << name << "\n" << log;
  EXPECT_EQ(server_->Requests().size(), sent);

  // The parameter read does not look at the flag; the transport refuses and the call logs it.
  char text[16];
  // Set to 7 so that the zero expected below proves the failed call cleared it.
  std::uint32_t length = 7;
  EXPECT_EQ(IPSec_get_parameter(context_, 1, text, &length, sizeof text), 0xE0000009u);
  EXPECT_EQ(length, 0u);
  EXPECT_NE(NewLog().find(q2test::Line(1272, "IPSec_get_parameter() rpc failed e0000009")), std::string::npos);
}

TEST_F(IkeCallsScriptedTest, GiveBackCallsFreeTheHandleOnceAnsweredAndNullIsNoWork) {
  // A delete whose reply is an engine refusal still frees the handle (ASan sees a second free).
  server_->Script(49, EntryReply());
  SPDEntryInfo* entry = nullptr;
  ASSERT_EQ(SPD_enumerate(&entry, engine_, kSPDInbound, nullptr), 0u);
  // The refusal comes back to the caller, but the client's handle is gone all the same, so the
  // entry must not be used or released after this.
  server_->Script(50, Reply(0xE0000005u));
  EXPECT_EQ(SPD_delete(engine_, entry), 0xE0000005u);
  EXPECT_EQ(server_->Requests(50).size(), 1u);

  // Null means nothing to give back, which is a success for the delete and release calls. The
  // reset calls need an entry to work on and refuse null. None of the six sends a request.
  EXPECT_EQ(SPD_delete(engine_, nullptr), 0u);
  EXPECT_EQ(SPDEntry_release(engine_, nullptr), 0u);
  EXPECT_EQ(SAD_delete(engine_, nullptr), 0u);
  EXPECT_EQ(SABundle_delete(engine_, nullptr), 0u);
  EXPECT_EQ(SPDEntry_reset_event(engine_, nullptr), 0xE0000005u);
  EXPECT_EQ(SADEntry_reset_event(engine_, nullptr), 0xE0000005u);
  EXPECT_EQ(server_->Requests().size(), 2u) << "the enumeration and the delete";

  // A bundle handle where an entry is wanted names both tags.
  server_->Script(53, EntryReply(0, true));
  SABundleInfo* bundle = nullptr;
  ASSERT_EQ(SABundle_enumerate(&bundle, engine_, nullptr, nullptr), 0u);
  // Starts a new stretch of log, so the search below sees only what the wrong release writes.
  Mark();
  // The tag is checked before anything is freed or sent, so the bundle is still whole and its
  // proper release further down succeeds.
  EXPECT_EQ(SPDEntry_release(engine_, reinterpret_cast<SPDEntryInfo*>(bundle)), 0xE0000005u);
  EXPECT_NE(NewLog().find("SPDEntry_release() data tag invalid was 42534352 wanted 50534352"), std::string::npos);
  server_->Script(55, Reply(0));
  EXPECT_EQ(SABundleEntry_release(engine_, bundle), 0u);

  // An engine handle with a wrong tag.
  Q2EngineHandle forged = *engine_;
  forged.tag = 0x12345678;
  EXPECT_EQ(EventEngine_set_mask(&forged, 1), 0xE0000005u);
  EXPECT_NE(NewLog().find("EventEngine_set_mask() data tag invalid was 12345678 wanted 4E454352"), std::string::npos);
}

TEST_F(IkeCallsScriptedTest, FlushWalksAheadOfEachDeletion) {
  // The server hands out entries 0x103, 0x102 and 0x101, one per enumeration, and then reports the
  // end of the list.
  int left = 3;
  server_->Handle(49, [&left](const q2test::ScriptedEngine::Request&) -> q2test::ScriptedEngine::Answer {
    if (left == 0) return Reply(0xE0000004u);
    Bytes reply = EntryReply();
    const std::uint32_t handle = 0x100 + static_cast<std::uint32_t>(left--);
    std::memcpy(reply.data() + 72, &handle, 4);
    return reply;
  });
  server_->Handle(50, [](const q2test::ScriptedEngine::Request&) { return Reply(0); });
  EXPECT_EQ(SPD_flush(engine_, kSPDInbound), 0u);
  auto enumerations = server_->Requests(49);
  auto deletions = server_->Requests(50);
  // Three enumerations find an entry and the fourth meets the end of the list, which the flush
  // turns into success.
  ASSERT_EQ(enumerations.size(), 4u);
  ASSERT_EQ(deletions.size(), 3u);
  // Each deletion names the entry the enumeration before it started from.
  for (std::size_t i = 0; i < 3; ++i) {
    // The deletion and the enumeration that follows the entry carry the same handle: for i = 1
    // both name 0x102. The flush asks for the successor by the current entry's handle, so it has
    // to do that while the entry still exists.
    EXPECT_EQ(q2test::Get32(deletions[i].input, 4), 0x103u - i);
    EXPECT_EQ(q2test::Get32(enumerations[i + 1].input, 4), 0x103u - i);
  }
  // Direction 2 gives the inbound failure even when outbound succeeds.
  server_->ClearRequests();
  // The scripted refusal answers the inbound enumeration. The outbound one falls to the handler,
  // where `left` is now 0, so it ends at once and succeeds; the two requests show that the failure
  // did not stop the second direction.
  server_->Script(49, Reply(0xE0000005u));
  EXPECT_EQ(SPD_flush(engine_, kSPDBothDirections), 0xE0000005u);
  EXPECT_EQ(server_->Requests(49).size(), 2u);
}

TEST_F(IkeCallsScriptedTest, ParametersAndLogMessagesUseTheBufferSizeAsCapacity) {
  // The text follows the 4-byte status without a terminating zero, so the caller has to go by the
  // length, here 11.
  server_->Script(144, [] {
    Bytes reply = Reply(0);
    for (char c : std::string("engine line")) reply.push_back(static_cast<std::uint8_t>(c));
    return reply;
  }());
  char text[511];
  std::uint32_t length = 0;
  EXPECT_EQ(IPSec_get_log_message(context_, text, &length, sizeof text), 0u);
  EXPECT_EQ(std::string(text, length), "engine line");
  server_->Script(144, Reply(0xE0000004u));
  EXPECT_EQ(IPSec_get_log_message(context_, text, &length, sizeof text), 0xE0000004u);
  // The length of the earlier message must not survive a read that found none.
  EXPECT_EQ(length, 0u);
  auto requests = server_->Requests(144);
  ASSERT_EQ(requests.size(), 2u);
  // The caller's 511 bytes plus 4 for the status.
  EXPECT_EQ(requests[0].capacity, 515u);
  EXPECT_EQ(q2test::Get32(requests[0].input, 0), 0u);
  // A reply longer than the buffer cannot arrive (the transport refuses it); a 3-byte one is no reply.
  server_->Script(144, Reply(0, 3));
  // Parameter reads go out as call 144 too. Three bytes do not even hold a status, so the call
  // fails by size, and without a transport line in the log, since the transport itself worked.
  std::uint32_t value = 0;
  EXPECT_EQ(IPSec_get_parameter(context_, 3, &value, &length, sizeof value), 0xE0000001u);
  EXPECT_EQ(NewLog().find("rpc failed"), std::string::npos);
}

// Registrations on an engine handle: flag 1 acts only for the registration's own user data, other
// flags change nothing, registering twice leaves one helper node running the second callback.
TEST_F(IkeCallsScriptedTest, CallbackRegistrationsKeepOneNodeAndHonourTheFlag) {
  // The callbacks are plain function pointers and cannot capture, so the counters are static. They
  // outlive the test and are set to zero for a repeated run.
  static std::atomic<int> first{0};
  static std::atomic<int> second{0};
  first = 0;
  second = 0;
  EngineCallback one = [](Q2EngineHandle*, void*, std::uint32_t) { ++first; };
  EngineCallback two = [](Q2EngineHandle*, void*, std::uint32_t) { ++second; };
  int mine = 0;
  int theirs = 0;
  // Counts the dispatcher's nodes for this registration's key. The dispatcher's mutex is held
  // because the event thread uses the same list.
  auto nodes = [this] {
    int n = 0;
    os_mutex_lock(&context_->dispatcher->mutex);
    for (Q2CallbackEntry* e = context_->dispatcher->entries; e != nullptr; e = e->next)
      n += e->key == engine_->event_registration ? 1 : 0;
    os_mutex_unlock(&context_->dispatcher->mutex);
    return n;
  };

  EXPECT_EQ(EventEngine_register_callback(engine_, one, &mine, 0), 0u);
  // The second registration takes over the node of the first, so from here on `two` runs and `one`
  // does not.
  EXPECT_EQ(EventEngine_register_callback(engine_, two, &mine, 0), 0u);
  EXPECT_EQ(nodes(), 1);
  ASSERT_TRUE(q2test::Eventually([] { return second.load() >= 2; }));
  // `two` has run by now, so this count of `one` is final; the end of the test compares with it.
  const int first_calls = first.load();

  // Flag 1 removes a callback only when the user data is that of the registration, so this call
  // succeeds without effect.
  EXPECT_EQ(EventEngine_register_callback(engine_, nullptr, &theirs, 1), 0u);
  EXPECT_EQ(nodes(), 1) << "another party's user data leaves the registration";
  EXPECT_EQ(EventEngine_register_callback(engine_, nullptr, &mine, 2), 0u);
  EXPECT_EQ(EventEngine_register_callback(engine_, one, &mine, 2), 0u);
  EXPECT_EQ(nodes(), 1) << "flag 2 neither removes nor adds";
  const int before = second.load();
  // Counts alone would not show that the node still works, so the test waits for one more call
  // after the three calls that must change nothing.
  ASSERT_TRUE(q2test::Eventually([before] { return second.load() > before; }));

  Mark();
  EXPECT_EQ(EventEngine_register_callback(engine_, nullptr, &mine, 1), 0u);
  EXPECT_EQ(nodes(), 0);
  // Removing twice is allowed: the call looks for its registration first and does not bother the
  // helper, so no complaint is logged.
  EXPECT_EQ(EventEngine_register_callback(engine_, nullptr, &mine, 1), 0u) << "nothing left to remove";
  EXPECT_EQ(NewLog().find("Could not removed callback"), std::string::npos);
  EXPECT_EQ(first.load(), first_calls) << "the replaced callback never ran again";

  // The helper's own removal of a key without a node says so, with the key.
  CallbackHelper_remove(context_->dispatcher, engine_->audit_registration);
  // The log shows the low 32 bits of the key as eight hex digits, so a 64-bit pointer is cut the
  // same way here.
  char key[16];
  std::snprintf(key, sizeof key, "%08x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(engine_->audit_registration)));
  EXPECT_NE(NewLog().find(q2test::Line(1781, std::string("Could not removed callback ") + key +
                                                 " from callback helper")),
            std::string::npos);
}

TEST_F(IkeCallsScriptedTest, RegistrationsWithTheRpcOffUnhookButKeepNothingNew) {
  static std::atomic<int> calls{0};
  calls = 0;
  // A right value adds 1 and a wrong one 100, so a total below 100 means that no call came with
  // another value: two right calls and one wrong one would give 102.
  IPSecCallback change = [](Q2ControlRPCClientContext*, void*, std::uint32_t value) { calls += value == 7 ? 1 : 100; };
  EXPECT_EQ(IPSec_register_callback(context_, change, this, 7), 0u);
  ASSERT_TRUE(q2test::Eventually([] { return calls.load() >= 1; }));
  EXPECT_LT(calls.load(), 100) << "the value registered is passed";
  // Uses up a call to break the link, which turns the RPC off for the registrations below.
  server_->Script(82, std::nullopt);
  EXPECT_EQ(EventEngine_set_mask(engine_, 1), 0xE0000001u);
  EXPECT_EQ(AuditEngine_register_callback(engine_, [](Q2EngineHandle*, void*, std::uint32_t) {}, this, 0),
            0xE0000009u);
  // The error tells that the RPC is off, but the old callback is removed before that is noticed,
  // so the caller's data is no longer used.
  EXPECT_EQ(IPSec_register_callback(context_, nullptr, this, 0), 0xE0000009u);
  int nodes = 0;
  for (Q2CallbackEntry* e = context_->dispatcher->entries; e != nullptr; e = e->next) ++nodes;
  EXPECT_EQ(nodes, 0) << "the old callback was unhooked, no new one added";
}

}  // namespace
