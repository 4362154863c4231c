// The control server's SAD, SPD and SA-bundle, event, audit and flow-control calls in native
// form, called through the dispatch table on one engine context: the sizes each call accepts and
// refuses, the records in the replies, the references a client holds, and the handles on the
// wire, each checked on every call.
#include <functional>

#include "rpc_calls_fixture.h"

namespace {

using namespace rpccalls;

// Every call with a fixed native input: one byte less or more closes the connection, and so does
// a maximum output one byte below the call's minimum; the exact sizes are answered. The inputs
// name unknown records, so the answers are refusals in 4-byte replies.
TEST_F(RpcDatabaseCallsTest, FixedSizesAcceptedAndRefused) {
  struct Case {
    std::uint32_t call;
    std::uint32_t input;
    std::uint32_t min_output;
    std::uint32_t word1;  // the input's second word: a return-entry flag, else a record's handle
  };
  const Case cases[] = {
      {16, 4, 104, 0},  {17, 4, 8, 0},     {18, 8, 4, 0},    {32, 232, 336, 1}, {32, 232, 4, 0},  {33, 8, 336, 0},
      {34, 16, 336, 0}, {35, 8, 4, 0x55},  {36, 8, 4, 0x55}, {37, 8, 4, 0x55},  {48, 60, 80, 1},  {48, 60, 4, 0},
      {49, 12, 80, 0},  {50, 8, 4, 0x55},  {51, 8, 4, 0x55}, {53, 12, 200, 0},  {54, 8, 4, 0x55}, {55, 8, 4, 0x55},
      {56, 8, 4, 0},    {58, 8, 80, 0x55}, {59, 12, 200, 0}, {60, 8, 4, 0x55},  {61, 8, 4, 0x55}, {80, 4, 56, 0},
      {81, 4, 8, 0},    {82, 8, 4, 0},     {83, 56, 4, 0},   {97, 12, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("call " + std::to_string(c.call) + " input " + std::to_string(c.input));
    // A sub-context handle that is no one's.
    Bytes input = Words({0x99});
    if (c.input >= 8) Put32(input, c.word1);
    input.resize(c.input, 0);
    Bytes shorter(input.begin(), input.end() - 1);
    Bytes longer = input;
    longer.push_back(0);
    EXPECT_EQ(Call(c.call, shorter).handled, 0u);
    EXPECT_EQ(Call(c.call, longer).handled, 0u);
    EXPECT_EQ(Call(c.call, input, c.min_output - 1).handled, 0u);
    Result r = Call(c.call, input, c.min_output);
    EXPECT_EQ(r.handled, 1u);
    EXPECT_EQ(r.reply.size(), 4u) << Hex(r.reply);
    EXPECT_EQ(r.status(), 0xE0000005u);
  }
  EXPECT_TRUE(Logged("SAD_insert_sa_unmarshall() rpc arrived with wrong input data size. Received 231 wanted 232"));
  EXPECT_TRUE(Logged("SAD_insert_sa_unmarshall() rpc arrived with wrong input data size. Received 335 wanted 336"));
  EXPECT_TRUE(
      Logged("SABundle_enumerate_unmarshall() rpc arrived with wrong input data size. Received 199 wanted 200"));
  EXPECT_TRUE(
      Logged("EventEngine_add_event_unmarshall() rpc arrived with wrong input data size. Received 57 wanted 56"));
}

// Calls whose input has a variable part: 52 takes exactly 60 + 12 n bytes, 57 at least 8, 96 at
// least 12.
TEST_F(RpcDatabaseCallsTest, VariableInputs) {
  std::uint32_t entry = InsertPolicy(SPD_OUTBOUND, Subnet(2), SPD_ACTION_PROTECT);
  ASSERT_NE(entry, 0u);
  Bytes two = BundleInput(spd_, 0, entry, 2);
  ASSERT_EQ(two.size(), 84u);
  Bytes shorter(two.begin(), two.end() - 1);
  Bytes longer = two;
  longer.push_back(0);
  EXPECT_EQ(Call(52, shorter).handled, 0u);
  EXPECT_EQ(Call(52, longer).handled, 0u);
  EXPECT_EQ(Call(52, Bytes(59, 0)).handled, 0u);
  EXPECT_EQ(Call(52, two, 3).handled, 0u);
  Result r = Call(52, two, 4);
  EXPECT_EQ(r.handled, 1u);
  EXPECT_EQ(r.status(), 0u);
  EXPECT_EQ(r.reply.size(), 4u);
  // With the flag set the maximum output must hold the reply's fixed part.
  EXPECT_EQ(Call(52, BundleInput(spd_, 1, entry, 0), 79).handled, 0u);
  // n = 0 with 60 bytes inserts a bundle without references.
  r = Call(52, BundleInput(spd_, 1, entry, 0), 80);
  ASSERT_EQ(r.reply.size(), 80u) << Hex(r.reply);
  EXPECT_EQ(Get32(r.reply, 8 + 52), 0u);
  EXPECT_EQ(Call(55, Words({spd_, Get32(r.reply, 72)})).status(), 0u);
  // An n whose 12 n wraps in 32 bits: 60 + 12 * 0x15555556 is 68 modulo 2^32.
  Bytes wrapping = BundleInput(spd_, 0, entry, 0);
  std::uint32_t n = 0x15555556;
  std::memcpy(wrapping.data() + 56, &n, 4);
  wrapping.resize(68, 0);
  EXPECT_EQ(Call(52, wrapping).handled, 0u);
  EXPECT_EQ(SpdStatistics().bundles_present, 2u);

  EXPECT_EQ(Call(57, Words({spd_})).handled, 0u);
  EXPECT_EQ(Call(57, Bytes{0x99, 0, 0, 0, 0, 0, 0}).handled, 0u);
  EXPECT_EQ(Call(96, Bytes(11, 0)).handled, 0u);
  EXPECT_EQ(Call(96, Words({fixup_, 7, 0}), 3).handled, 0u);
  EXPECT_TRUE(
      Logged("IPFlowControl_get_parameter_unmarshall() rpc arrived with wrong input data size. Received 3 wanted 4"));
}

// An SA inserted, looked up, walked, re-armed, released and deleted over the calls; the entry
// images carry every field but the key bytes.
TEST_F(RpcDatabaseCallsTest, SaLifecycleWithoutKeysOnTheWire) {
  const SADescription esp = Esp(0x1001);
  Bytes input = Words({sad_, 1});
  PutRecord(input, esp);
  Put32(input, 0xC00C1E);
  Put32(input, 0);
  Result inserted = Call(32, input);
  ASSERT_EQ(inserted.reply.size(), 336u) << Hex(inserted.reply);
  const std::uint32_t handle = Get32(inserted.reply, 328);
  EXPECT_NE(handle, 0u);

  SADescription seen{};
  std::memcpy(&seen, inserted.reply.data() + 8, sizeof seen);
  SADescription expected = esp;
  std::memset(expected.ipsec.authentication_key, 0, 32);
  std::memset(expected.ipsec.cipher_key, 0, 32);
  EXPECT_EQ(std::memcmp(&seen, &expected, sizeof seen), 0)
      << Hex(Bytes(inserted.reply.begin() + 8, inserted.reply.begin() + 224));
  EXPECT_EQ(seen.ipsec.authentication_key_length, 20u);
  EXPECT_EQ(Get32(inserted.reply, 8 + 296), 0xC00C1Eu);  // owner cookie
  EXPECT_EQ(Get32(inserted.reply, 8 + 220), 1u);         // window bottom

  // Lookup and walk give the same image (no traffic has passed).
  Bytes lookup = Words({sad_});
  PutRecord(lookup, esp.index);
  Result found = Call(34, lookup);
  ASSERT_EQ(found.reply.size(), 336u);
  EXPECT_EQ(Hex(found.reply), Hex(inserted.reply));
  Result first = Call(33, Words({sad_, 0}));
  ASSERT_EQ(first.reply.size(), 336u);
  EXPECT_EQ(Hex(first.reply), Hex(inserted.reply));
  EXPECT_EQ(Call(33, Words({sad_, handle})).reply, Words({0xE0000004u}));
  // The client holds three references now (insert, lookup, walk); it gives two back.
  EXPECT_EQ(Call(36, Words({sad_, handle})).reply, Words({0}));
  EXPECT_EQ(Call(36, Words({sad_, handle})).reply, Words({0}));
  EXPECT_EQ(Call(37, Words({sad_, handle})).reply, Words({0}));
  EXPECT_EQ(Call(36, Words({sad_, 0})).reply, Words({0}));
  EXPECT_EQ(Call(37, Words({sad_, 0})).reply, Words({0}));

  // The delete gives back the SAD's reference and the client's last one: the entry is gone.
  EXPECT_EQ(Call(35, Words({sad_, handle})).reply, Words({0}));
  EXPECT_EQ(SadStatistics().present, 0u);
  EXPECT_EQ(SadStatistics().references, 0u);
  EXPECT_EQ(Call(34, lookup).reply, Words({0xE0000004u}));
  // Its handle is stale from here on.
  for (std::uint32_t call : {35u, 36u, 37u}) EXPECT_EQ(Call(call, Words({sad_, handle})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(33, Words({sad_, handle})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(33, Words({sad_, 0})).reply, Words({0xE0000004u}));
}

// The insert's own refusals come back as 4-byte replies; the flag 0 gives the status alone.
TEST_F(RpcDatabaseCallsTest, InsertRefusalsAndFlagZero) {
  Bytes input = Words({sad_, 0});
  PutRecord(input, Esp(0));
  Put32(input, 0);
  Put32(input, 0);
  EXPECT_EQ(Call(32, input).reply, Words({0xE0000005u}));
  EXPECT_TRUE(Logged("SPI can not be zero"));
  std::uint32_t spi = 0x2002;
  std::memcpy(input.data() + 8, &spi, 4);
  EXPECT_EQ(Call(32, input, 4).reply, Words({0}));
  EXPECT_EQ(SadStatistics().present, 1u);
  EXPECT_EQ(SadStatistics().references, 1u);  // the SAD's own: the client holds none
}

// Handles of one kind never reach a record of another.
TEST_F(RpcDatabaseCallsTest, HandlesAreCheckedIds) {
  std::uint32_t sa = InsertSa(Esp(0x3003));
  std::uint32_t entry = InsertPolicy(SPD_OUTBOUND, Subnet(3), SPD_ACTION_PROTECT);
  ASSERT_NE(sa, 0u);
  ASSERT_NE(entry, 0u);
  // Sub-context handles of the wrong kind.
  EXPECT_EQ(Call(36, Words({spd_, sa})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(51, Words({sad_, entry})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(80, Words({audit_})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(16, Words({events_})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(97, Words({sad_, 7, 0})).reply, Words({0xE0000005u}));
  // A handle that no bundle has, and a made-up number.
  EXPECT_EQ(Call(55, Words({spd_, entry})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(36, Words({sad_, 0x12345678})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(58, Words({spd_, 0x12345678})).reply, Words({0xE0000004u}));

  // The client deletes what it holds; the handles are stale from then on.
  EXPECT_EQ(Call(35, Words({sad_, sa})).reply, Words({0}));
  EXPECT_EQ(SadStatistics().present, 0u);
  std::uint32_t present = SpdStatistics().outbound_present;
  EXPECT_EQ(Call(50, Words({spd_, entry})).reply, Words({0}));
  EXPECT_EQ(SpdStatistics().outbound_present, present - 1);
  EXPECT_EQ(Call(50, Words({spd_, entry})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(36, Words({sad_, sa})).reply, Words({0xE0000005u}));
}

// A packet on the road holds a record while a client that holds none of it asks to delete or
// release it by its handle (learnt from a walk whose reference it gave back): each request is
// refused and the record stays, with the packet's reference, until the packet gives it back. One
// row per kind of record: SA entries, policy entries, SA bundles.
TEST_F(RpcDatabaseCallsTest, DeleteAndReleaseFromAClientThatHoldsNoneAreRefused) {
  const SADescription esp = Esp(0x4004);
  Bytes insert_sa = Words({sad_, 0});
  PutRecord(insert_sa, esp);
  Put32(insert_sa, 0x5A5A);
  Put32(insert_sa, 0);
  Selector packet = Subnet(8);
  packet.destination[3] = 5;
  const SPDStatistics before = SpdStatistics();

  struct Kind {
    const char* name;
    std::uint32_t database;
    std::uint32_t walk, walk_handle_at, delete_call, release_call;
    std::function<void()> insert;  // with the flag 0: the client holds nothing
    Bytes walk_input;
    std::function<std::uint32_t()> hold_as_a_packet;  // the record's handle
    std::function<std::uint32_t()> read_cookie;       // through the packet's reference
    std::function<void()> give_back;                  // the packet's reference
  };
  SADEntry* sa = nullptr;
  SPDEntry* entry = nullptr;
  SABundleEntry* bundle = nullptr;
  std::uint32_t bundle_owner = 0;  // the policy entry of the bundle row, held by the client
  auto lookup_policy = [&] {
    EXPECT_EQ(SPD_lookup(&entry, &bundle, context_->spd, &packet, nullptr, nullptr, 0), 0u);
  };
  const Kind kinds[] = {
      {"SA", sad_, 33, 328, 35, 36, [&] { EXPECT_EQ(Call(32, insert_sa).reply, Words({0})); }, Words({sad_, 0}),
       [&] {
         EXPECT_EQ(SAD_lookup(&sa, context_->sad, &esp.index), 0u);
         return sa->handle;
       },
       [&] { return sa->owner_cookie; }, [&] { EXPECT_EQ(SADEntry_release(context_->sad, sa), 0u); }},
      {"policy entry", spd_, 49, 72, 50, 51,
       [&] {
         Bytes input = Words({spd_, 0, SPD_OUTBOUND});
         PutRecord(input, Subnet(8));
         Put32(input, SPD_ACTION_BYPASS);
         Put32(input, 0x5A5A);
         Put32(input, 0);
         EXPECT_EQ(Call(48, input).reply, Words({0}));
       },
       Words({spd_, 0, SPD_OUTBOUND}),
       [&] {
         lookup_policy();
         return entry->handle;
       },
       [&] { return entry->owner_cookie; }, [&] { EXPECT_EQ(SPD_release_pair(context_->spd, entry, bundle), 0u); }},
      {"bundle", spd_, 53, 72, 54, 55,
       [&] {
         bundle_owner = InsertPolicy(SPD_OUTBOUND, Subnet(8), SPD_ACTION_PROTECT);
         Bytes input = BundleInput(spd_, 0, bundle_owner, 1);
         const Selector selector = Subnet(8);
         std::memcpy(input.data() + 12, &selector, sizeof selector);
         std::memcpy(input.data() + 52, "\x5A\x5A\0\0", 4);  // the owner cookie
         EXPECT_EQ(Call(52, input).reply, Words({0}));
       },
       {},
       [&] {
         lookup_policy();
         return bundle != nullptr ? bundle->handle : 0u;
       },
       [&] { return bundle->owner_cookie; }, [&] { EXPECT_EQ(SPD_release_pair(context_->spd, entry, bundle), 0u); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kind.insert();
    Bytes walk_input = kind.walk_input.empty() ? Words({spd_, bundle_owner, 0}) : kind.walk_input;
    Result walked = Call(kind.walk, walk_input);
    ASSERT_GT(walked.reply.size(), kind.walk_handle_at) << Hex(walked.reply);
    const std::uint32_t handle = Get32(walked.reply, kind.walk_handle_at);
    EXPECT_EQ(Call(kind.release_call, Words({kind.database, handle})).reply, Words({0}));
    ASSERT_EQ(kind.hold_as_a_packet(), handle);

    EXPECT_EQ(Call(kind.delete_call, Words({kind.database, handle})).reply, Words({0xE0000005u}));
    EXPECT_EQ(kind.read_cookie(), 0x5A5Au);
    // A second release of the walk's reference is refused as well.
    EXPECT_EQ(Call(kind.release_call, Words({kind.database, handle})).reply, Words({0xE0000005u}));
    EXPECT_EQ(kind.read_cookie(), 0x5A5Au);
    kind.give_back();
  }
  EXPECT_EQ(Call(51, Words({spd_, bundle_owner})).reply, Words({0}));
  // Nothing was deleted; each database holds its own references alone.
  EXPECT_EQ(SadStatistics().present, 1u);
  EXPECT_EQ(SadStatistics().references, 1u);
  SPDStatistics s = SpdStatistics();
  EXPECT_EQ(s.deleted + s.bundles_deleted, 0u);
  EXPECT_EQ(s.outbound_present, before.outbound_present + 2);
  EXPECT_EQ(s.bundle_references, before.bundle_references + 1);
  // The list's of both entries, and the bundle list's of the protect entry.
  EXPECT_EQ(s.entry_references, before.entry_references + 3);
}

// The end of a session gives back every reference its client still holds, however it took them
// (insert, look-up, walk, find), also of a record the client deleted while it held more than one
// reference to it; the databases are left with their own references alone.
TEST_F(RpcDatabaseCallsTest, TheEndOfASessionGivesBackWhatItsClientHolds) {
  const SPDStatistics before = SpdStatistics();
  Q2ControlRPCSession* client = nullptr;
  ASSERT_EQ(Q2ControlRPCServer_session_initialize(&client, 0, nullptr, 0), 0u);
  client_session_ = client;
  const SADescription kept = Esp(0x6001);
  const SADescription deleted = Esp(0x6002);
  const std::uint32_t sa = InsertSa(kept);
  const std::uint32_t gone = InsertSa(deleted);
  Bytes lookup = Words({sad_});
  PutRecord(lookup, deleted.index);
  EXPECT_EQ(Call(34, lookup).reply.size(), 336u);
  EXPECT_EQ(Call(35, Words({sad_, gone})).reply, Words({0}));  // one of its two references
  EXPECT_EQ(Call(33, Words({sad_, 0})).reply.size(), 336u);
  const std::uint32_t entry = InsertPolicy(SPD_OUTBOUND, Subnet(9), SPD_ACTION_PROTECT);
  EXPECT_EQ(Call(58, Words({spd_, entry})).reply.size(), 80u);
  EXPECT_EQ(Call(49, Words({spd_, 0, SPD_OUTBOUND})).reply.size(), 80u);
  Result bundle = Call(52, BundleInput(spd_, 1, entry, 2));
  ASSERT_EQ(bundle.reply.size(), 104u);
  EXPECT_EQ(Call(53, Words({spd_, entry, 0})).reply.size(), 104u);
  EXPECT_EQ(Call(59, Words({spd_, entry, Get32(bundle.reply, 72)})).reply.size(), 104u);
  EXPECT_GT(SadStatistics().references, SadStatistics().present);
  client_session_ = nullptr;
  Q2ControlRPCServer_session_terminate(client);

  SADStatistics sad = SadStatistics();
  EXPECT_EQ(sad.present, 1u) << "the deleted SA went with the last reference";
  EXPECT_EQ(sad.references, 1u);
  Bytes found = Words({sad_});
  PutRecord(found, kept.index);
  EXPECT_EQ(Get32(Call(34, found).reply, 328), sa);
  EXPECT_EQ(Call(36, Words({sad_, sa})).reply, Words({0}));
  SPDStatistics spd = SpdStatistics();
  EXPECT_EQ(spd.bundles_present, before.bundles_present + 1);
  EXPECT_EQ(spd.bundle_references, before.bundle_references + 1);
  EXPECT_EQ(spd.entry_references, before.entry_references + 2);  // the list's and the bundle list's
}

// Policy entries: insert with and without the flag, the refusals of the operation, the walk and
// the find by handle, and the re-arm of the match event.
TEST_F(RpcDatabaseCallsTest, PolicyEntries) {
  const std::uint64_t references = SpdStatistics().entry_references;
  std::uint32_t first = InsertPolicy(SPD_OUTBOUND, Subnet(4), SPD_ACTION_PROTECT);
  ASSERT_NE(first, 0u);
  Result got = Call(58, Words({spd_, first}));
  ASSERT_EQ(got.reply.size(), 80u);
  EXPECT_EQ(Get32(got.reply, 8 + 40), first);  // the image holds the entry's own handle
  EXPECT_EQ(Get32(got.reply, 72), first);
  EXPECT_EQ(Get32(got.reply, 8 + 36), SPD_ACTION_PROTECT);
  EXPECT_EQ(Get32(got.reply, 8 + 56), 0x1234u);
  EXPECT_EQ(got.reply[8 + 4 + 3], 0);  // the subnet's address, masked

  // The head of the outbound list is the new entry; the walk goes on from it.
  Result head = Call(49, Words({spd_, 0, SPD_OUTBOUND}));
  ASSERT_EQ(head.reply.size(), 80u);
  EXPECT_EQ(Get32(head.reply, 72), first);
  std::uint32_t second = InsertPolicy(SPD_OUTBOUND, Subnet(5), SPD_ACTION_BYPASS, first);
  Result next = Call(49, Words({spd_, first, SPD_OUTBOUND}));
  ASSERT_EQ(next.reply.size(), 80u);
  EXPECT_EQ(Get32(next.reply, 72), second);

  // Direction 2 and an after-entry of the other direction are refused by the operation.
  EXPECT_EQ(InsertPolicy(2, Subnet(6), SPD_ACTION_PROTECT), 0u);
  EXPECT_EQ(InsertPolicy(SPD_INBOUND, Subnet(6), SPD_ACTION_PROTECT, first), 0u);

  EXPECT_EQ(Call(60, Words({spd_, first})).reply, Words({0}));
  // Each reply carried a reference: give them all back.
  for (std::uint32_t handle : {first, first, first, second, second})
    EXPECT_EQ(Call(51, Words({spd_, handle})).reply, Words({0}));
  EXPECT_EQ(SpdStatistics().entry_references, references + 2);  // the list's, one per entry
}

// Bundles: the reply of 80 + 12 n bytes, and a bundle reply that does not fit: the handler gives
// the client's reference back and closes, and the bundle stays attached.
TEST_F(RpcDatabaseCallsTest, BundleRepliesAndTheReferenceOfOneThatDoesNotFit) {
  std::uint32_t entry = InsertPolicy(SPD_OUTBOUND, Subnet(7), SPD_ACTION_PROTECT);
  ASSERT_NE(entry, 0u);
  EXPECT_EQ(Call(53, Words({spd_, entry, 0})).reply, Words({0xE0000004u}));
  const std::uint64_t held = SpdStatistics().bundle_references;

  EXPECT_EQ(Call(52, BundleInput(spd_, 1, entry, 3), 100).handled, 0u);
  EXPECT_EQ(SpdStatistics().bundles_present, 1u);
  EXPECT_EQ(SpdStatistics().bundle_references, held + 1);  // the list's only

  Result r = Call(52, BundleInput(spd_, 1, entry, 3), 116);
  ASSERT_EQ(r.reply.size(), 116u) << Hex(r.reply);
  const std::uint32_t bundle = Get32(r.reply, 72);
  EXPECT_EQ(Get32(r.reply, 8 + 36), bundle);
  EXPECT_EQ(Get32(r.reply, 8 + 52), 3u);
  EXPECT_EQ(Get32(r.reply, 8 + 56), 0u);  // no address of the engine's
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Get32(r.reply, 76 + 12 * i), 0x1000 + i);
  EXPECT_EQ(Get32(r.reply, 112), 0u);

  // The walk from the head gives the newest bundle first; from it, the older one.
  Result walked = Call(53, Words({spd_, entry, 0}));
  ASSERT_EQ(walked.reply.size(), 116u);
  EXPECT_EQ(Get32(walked.reply, 72), bundle);
  Result older = Call(53, Words({spd_, 0x99999999u, bundle}));  // the entry handle is not looked at
  ASSERT_EQ(older.reply.size(), 116u);
  EXPECT_NE(Get32(older.reply, 72), bundle);
  EXPECT_EQ(Call(55, Words({spd_, Get32(older.reply, 72)})).reply, Words({0}));
  EXPECT_EQ(Call(53, Words({spd_, entry, Get32(older.reply, 72)})).reply, Words({0xE0000004u}));

  EXPECT_EQ(Call(59, Words({spd_, entry, bundle})).reply.size(), 116u);
  EXPECT_EQ(Call(59, Words({spd_, entry, 0x12345678})).reply, Words({0xE0000004u}));
  EXPECT_EQ(Call(61, Words({spd_, bundle})).reply, Words({0}));

  // A bundle of 11 references needs 212 bytes: the walk and the find close at 200 and give the
  // reference back.
  Result big = Call(52, BundleInput(spd_, 1, entry, 11, bundle));
  ASSERT_EQ(big.reply.size(), 212u);
  const std::uint32_t big_handle = Get32(big.reply, 72);
  const std::uint64_t before = SpdStatistics().bundle_references;
  EXPECT_EQ(Call(53, Words({spd_, entry, bundle}), 200).handled, 0u);
  EXPECT_EQ(Call(59, Words({spd_, entry, big_handle}), 211).handled, 0u);
  EXPECT_EQ(SpdStatistics().bundle_references, before);

  // Give back what the client holds of the three-reference bundle (insert, walk, find); the big
  // one goes with the reference of its insert.
  for (std::uint32_t handle : {bundle, bundle, bundle}) EXPECT_EQ(Call(55, Words({spd_, handle})).reply, Words({0}));
  EXPECT_EQ(SpdStatistics().bundle_references, held + 4);
  EXPECT_EQ(Call(54, Words({spd_, big_handle})).reply, Words({0}));
  EXPECT_EQ(SpdStatistics().bundle_references, held + 2);
  EXPECT_EQ(SpdStatistics().bundles_present, 2u);
  // Deleting the entry deletes its bundles.
  EXPECT_EQ(Call(50, Words({spd_, entry})).reply, Words({0}));
  EXPECT_EQ(SpdStatistics().bundles_present, 0u);
  EXPECT_EQ(Call(55, Words({spd_, bundle})).reply, Words({0xE0000005u}));
}

TEST_F(RpcDatabaseCallsTest, GlobalPolicyValues) {
  EXPECT_EQ(Call(56, Words({spd_, 0})).reply, Words({0, 1}));
  EXPECT_EQ(Call(56, Words({spd_, 1})).reply, Words({0, 0}));
  EXPECT_EQ(Call(56, Words({spd_, 2})).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(56, Words({spd_, 0}), 7).reply, Words({0xE000000Cu}));
  EXPECT_EQ(Call(56, Words({spd_, 0}), 3).handled, 0u);
  Bytes six = Words({spd_, 1});
  six.insert(six.end(), {1, 0, 0, 0, 0, 0});
  EXPECT_EQ(Call(57, six).reply, Words({0xE0000005u}));
  EXPECT_EQ(Call(56, Words({spd_, 1})).reply, Words({0, 0}));
  EXPECT_EQ(Call(57, Words({spd_, 1, 1})).reply, Words({0}));
  EXPECT_EQ(Call(56, Words({spd_, 1})).reply, Words({0, 1}));
}

// The event ring and the audit queue through calls 16 to 18 and 80 to 83.
TEST_F(RpcDatabaseCallsTest, EventsAndAudits) {
  Result audit = Call(16, Words({audit_}));
  ASSERT_EQ(audit.reply.size(), 104u) << Hex(audit.reply);
  AuditRecord record{};
  std::memcpy(&record, audit.reply.data() + 8, sizeof record);
  EXPECT_EQ(record.type, AUDIT_INFORMATION);
  EXPECT_STREQ(record.text, "Audit Engine Starting");
  EXPECT_EQ(Call(16, Words({audit_})).reply, Words({0xE0000004u}));
  EXPECT_EQ(Call(17, Words({audit_})).reply, Words({0, 0xFFFFFFFFu}));
  EXPECT_EQ(Call(18, Words({audit_, 0x8000})).reply, Words({0}));
  EXPECT_EQ(Call(17, Words({audit_})).reply, Words({0, 0x8000}));

  DrainEvents();
  EXPECT_EQ(Call(80, Words({events_})).reply, Words({0xE0000004u}));
  EngineEvent acquire{};
  acquire.type = ENGINE_EVENT_SA_ACQUIRE;
  acquire.time = 1234;
  for (int i = 0; i < 32; ++i) acquire.data[i] = static_cast<std::uint8_t>(i + 1);
  Bytes add = Words({events_, 0});
  PutRecord(add, acquire);
  EXPECT_EQ(Call(83, add).reply, Words({0}));
  Result event = Call(80, Words({events_}));
  ASSERT_EQ(event.reply.size(), 56u);
  EXPECT_EQ(Get32(event.reply, 4), 0u);
  EXPECT_EQ(std::memcmp(event.reply.data() + 8, &acquire, sizeof acquire), 0) << Hex(event.reply);

  // A type above 31 is accepted but never held; a mask of 0 holds nothing.
  acquire.type = 40;
  add = Words({events_, 0});
  PutRecord(add, acquire);
  EXPECT_EQ(Call(83, add).reply, Words({0}));
  EXPECT_EQ(Call(80, Words({events_})).reply, Words({0xE0000004u}));
  EXPECT_EQ(Call(82, Words({events_, 0})).reply, Words({0}));
  EXPECT_EQ(Call(81, Words({events_})).reply, Words({0, 0}));
  acquire.type = ENGINE_EVENT_SA_ACQUIRE;
  add = Words({events_, 0});
  PutRecord(add, acquire);
  EXPECT_EQ(Call(83, add).reply, Words({0}));
  EXPECT_EQ(Call(80, Words({events_})).reply, Words({0xE0000004u}));
}

// The fix-up modules' parameters through calls 96 and 97.
TEST_F(RpcDatabaseCallsTest, FlowControlParameters) {
  Bytes set = Words({fixup_, FIXUP_PORT_MAPPER, 0});
  set.insert(set.end(), {0x11, 0x94, 0x01, 0xF4});  // ports 4500 and 500
  EXPECT_EQ(Call(96, set).reply, Words({0}));
  Result got = Call(97, Words({fixup_, FIXUP_PORT_MAPPER, 0}), 8);
  EXPECT_EQ(Hex(got.reply), "00000000119401f4");
  // Kinds without a module, or a module without that operation, answer "not found".
  EXPECT_EQ(Call(96, Words({fixup_, 5, 0})).reply, Words({0xE0000004u}));
  // The virtual-adapter module of a physical adapter's context: virtual state 0.
  EXPECT_EQ(Call(97, Words({fixup_, FIXUP_VIRTUAL_ADAPTER, 3}), 8).reply, Words({0, 0}));
  // A value that does not fit the maximum output is the module's refusal.
  EXPECT_EQ(Call(97, Words({fixup_, FIXUP_PORT_MAPPER, 0}), 7).reply.size(), 4u);
  EXPECT_EQ(Call(97, Words({fixup_, FIXUP_PORT_MAPPER, 0}), 3).handled, 0u);
}

}  // namespace
