// The big-endian form of the control calls through the dispatch table: the sizes of the records'
// big-endian forms, the three outcomes of a request (a short input gets the empty reply, an
// illegal type or algorithm closes, a reply without room closes and gives back the reference it
// took), the bounds on counts, and the engine and parameter records.
#include <cstring>

#include "rpc_calls_fixture.h"

namespace rpccalls {
namespace {

// Big-endian builders: numbers most significant byte first, addresses and handles raw.
void Be32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}
void Be64(Bytes& bytes, std::uint64_t value) {
  Be32(bytes, static_cast<std::uint32_t>(value >> 32));
  Be32(bytes, static_cast<std::uint32_t>(value));
}
void Raw(Bytes& bytes, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), at, at + size);
}
std::uint32_t GetBe32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes.at(at)} << 24) | (std::uint32_t{bytes.at(at + 1)} << 16) |
         (std::uint32_t{bytes.at(at + 2)} << 8) | bytes.at(at + 3);
}
std::uint64_t GetBe64(const Bytes& bytes, std::size_t at) {
  return (std::uint64_t{GetBe32(bytes, at)} << 32) | GetBe32(bytes, at + 4);
}

// The big-endian SA description of Part of the wire, written from its field list.
Bytes BeDescription(std::uint32_t type, std::uint32_t spi, std::uint32_t algorithm = 2) {
  Bytes d;
  Be32(d, spi);
  Raw(d, "\x0a\x00\x00\x01", 4);
  Be32(d, type);
  Be32(d, 0);                 // flags
  Be32(d, 0x16161616);        // word 16
  Be32(d, SA_LIMIT_TIME);     // hard flags
  Be64(d, 0);
  Be64(d, 0);
  Be64(d, 3600000);           // hard time
  Be32(d, 0);                 // soft flags
  Be64(d, 0);
  Be64(d, 0);
  Be64(d, 0);
  Be32(d, 0);                 // idle
  Be32(d, SA_MODE_TUNNEL);
  Be32(d, 0);                 // don't-fragment mode
  const std::uint8_t key[32] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  switch (type) {
    case SA_TYPE_ISAKMP:
      Be32(d, 1);
      Be32(d, 0x11940000);
      break;
    case SA_TYPE_AH:
    case SA_TYPE_ESP:
      d.push_back(1);  // anti-replay
      Be32(d, 64);
      Be32(d, 2);   // HMAC-SHA1
      Be32(d, 20);
      Raw(d, key, 32);
      if (type == SA_TYPE_AH) break;
      Be32(d, 3);   // 3DES
      Be32(d, 24);
      Raw(d, key, 32);
      Be32(d, 0);
      Be32(d, 8);
      Be32(d, 0);
      Be32(d, 0);
      Be32(d, 8);
      break;
    case SA_TYPE_IPCOMP:
      Be32(d, algorithm);
      d.push_back(6);
      if (algorithm == 3) d.push_back(0);
      break;
    default:
      break;
  }
  return d;
}

Bytes BeInsertSa(std::uint32_t sad, std::uint32_t type, std::uint32_t spi, std::uint32_t algorithm = 2) {
  Bytes input;
  Raw(input, &sad, 4);
  input.push_back(1);  // return the entry
  Bytes d = BeDescription(type, spi, algorithm);
  input.insert(input.end(), d.begin(), d.end());
  Be32(input, 0xC00C1E);
  return input;
}

// A big-endian selector side: the kind and the addresses the kind carries.
void BeSide(Bytes& bytes, std::uint32_t kind) {
  Be32(bytes, kind);
  if (kind == SELECTOR_SINGLE) Raw(bytes, "\x0a\x01\x02\x03", 4);
  if (kind == SELECTOR_RANGE || kind == SELECTOR_SUBNET) Raw(bytes, "\x0a\x01\x02\x03\xff\xff\xff\x00", 8);
}
Bytes BeSelector(std::uint32_t destination_kind, std::uint32_t source_kind) {
  Bytes s;
  BeSide(s, destination_kind);
  BeSide(s, source_kind);
  Be32(s, 17);
  Raw(s, "\x11\x94\x01\xf4", 4);
  Be32(s, SELECTOR_HAS_DESTINATION | SELECTOR_HAS_PROTOCOL);
  return s;
}

// The engine operations a test stands in for: the statistics record with every field holding
// its own offset, and a flow-control module that keeps what it is given.
struct FakeModule {
  static inline std::uint32_t sets = 0;
  static inline VirtualAdapterConfiguration stored{};
  static std::uint32_t Set(IPFixupChain*, std::uint32_t, std::uint32_t, const void* value, std::uint32_t length) {
    ++sets;
    if (length != sizeof stored) return IPSEC_TOO_LARGE;
    std::memcpy(&stored, value, sizeof stored);
    return 0;
  }
  static std::uint32_t Get(IPFixupChain*, std::uint32_t, std::uint32_t, void* value, std::uint32_t* length,
                           std::uint32_t capacity) {
    if (capacity < sizeof stored) return IPSEC_BUFFER_TOO_SMALL;
    std::memcpy(value, &stored, sizeof stored);
    *length = sizeof stored;
    return 0;
  }
  static std::uint32_t Parameter(IPSecEngineContext* context, std::uint32_t type, void* value, std::uint32_t* length,
                                 std::uint32_t capacity) {
    if (type != 2) return IPSecEngine_get_parameter(context, type, value, length, capacity);
    if (capacity < sizeof(IPSecEngineStatistics)) return IPSEC_BAD_ARGUMENT;
    auto* bytes = static_cast<std::uint8_t*>(value);
    // Each 4-byte word holds its own offset, so a field read back names where it came from.
    for (std::uint32_t at = 0; at < sizeof(IPSecEngineStatistics); at += 4) std::memcpy(bytes + at, &at, 4);
    *length = sizeof(IPSecEngineStatistics);
    return 0;
  }
};

class RpcBigEndianTest : public RpcDatabaseCallsTest {
 protected:
  void SetUp() override {
    RpcDatabaseCallsTest::SetUp();
    native_ = session_;
    IPSecEngineRPCOps ops = IPSecEngineRPCOps_builtin();
    ops.f_IPSecEngine_get_parameter = FakeModule::Parameter;
    ASSERT_EQ(Q2ControlRPCServer_session_initialize(&session_, 0, &ops, 1), 0u);
    FakeModule::sets = 0;
    FakeModule::stored = {};
  }
  void TearDown() override {
    Q2ControlRPCServer_session_terminate(native_);
    RpcDatabaseCallsTest::TearDown();
  }
  // A call on the native session.
  Result Native(std::uint32_t call, const Bytes& input, std::uint32_t max_output = kRPCAreaSize) {
    client_session_ = native_;
    Result result = Call(call, input, max_output);
    client_session_ = nullptr;
    return result;
  }
  Bytes Handles(std::initializer_list<std::uint32_t> handles) {
    Bytes bytes;
    for (std::uint32_t handle : handles) Raw(bytes, &handle, 4);
    return bytes;
  }
  // One byte short of the whole, a big-endian input gets the empty reply and the line names the
  // length it wanted.
  void ExpectShortInputsGetTheEmptyReply(std::uint32_t call, const Bytes& input, const char* name) {
    Bytes cut(input.begin(), input.end() - 1);
    Result r = Call(call, cut, kRPCAreaSize);
    EXPECT_EQ(r.handled, IPSEC_FAILURE) << name;
    EXPECT_TRUE(r.reply.empty()) << name;
    const std::string line = std::string(name) + " rpc parse error was " + std::to_string(cut.size()) +
                             " wanted at least " + std::to_string(input.size());
    EXPECT_TRUE(Logged(line)) << line;
  }
  Q2ControlRPCSession* native_ = nullptr;
};

TEST_F(RpcBigEndianTest, SaDescriptionsByTypeAndTheirEntries) {
  struct Row {
    std::uint32_t type, algorithm, input, reply;
  };
  // Input: handle, flag, description, cookie. Reply: status, description, the 66-byte tail and
  // the handle.
  const Row rows[] = {{SA_TYPE_ESP, 0, 202, 4 + 193 + 66 + 4},
                      {SA_TYPE_AH, 0, 142, 4 + 133 + 66 + 4},
                      {SA_TYPE_IPCOMP, 2, 102, 4 + 93 + 66 + 4},
                      {SA_TYPE_IPCOMP, 3, 103, 4 + 94 + 66 + 4}};
  std::uint32_t spi = 0x100;
  for (const Row& row : rows) {
    Bytes input = BeInsertSa(sad_, row.type, ++spi, row.algorithm);
    ASSERT_EQ(input.size(), row.input);
    ExpectShortInputsGetTheEmptyReply(32, input, "SAD_insert_sa_unmarshall()");
    Result r = Call(32, input);
    ASSERT_EQ(r.handled, 1u);
    ASSERT_EQ(r.reply.size(), row.reply) << Hex(r.reply);
    EXPECT_EQ(GetBe32(r.reply, 0), 0u);
    // The description comes back as it went (without the keys), the cookie in the tail.
    Bytes echo = BeDescription(row.type, spi, row.algorithm);
    if (row.type != SA_TYPE_IPCOMP) std::fill_n(echo.begin() + 88 + 13, 32, 0);
    if (row.type == SA_TYPE_ESP) std::fill_n(echo.begin() + 88 + 53, 32, 0);
    EXPECT_EQ(Hex(Bytes(r.reply.begin() + 4, r.reply.begin() + 4 + echo.size())), Hex(echo));
    const std::size_t tail = 4 + echo.size();
    EXPECT_EQ(GetBe32(r.reply, tail + 4), 1u);  // window bottom
    EXPECT_EQ(GetBe32(r.reply, tail + 52), 0xC00C1Eu);  // after the replay bitmap's 8 bytes
    std::uint32_t handle = 0;
    std::memcpy(&handle, r.reply.data() + r.reply.size() - 4, 4);

    // The native image: the fields the big-endian form does not carry are zero.
    sa_index index{spi, {10, 0, 0, 1}, row.type};
    Bytes lookup = Words({sad_});
    PutRecord(lookup, index);
    Result image = Native(34, lookup);
    ASSERT_EQ(image.reply.size(), 336u);
    EXPECT_EQ(Hex(Bytes(image.reply.begin() + 8 + 100, image.reply.begin() + 8 + 108)), "0000000000000000");
    if (row.type == SA_TYPE_AH) {
      EXPECT_EQ(Bytes(image.reply.begin() + 8 + 156, image.reply.begin() + 8 + 216), Bytes(60, 0));
    }
    if (row.type == SA_TYPE_IPCOMP) {
      EXPECT_EQ(Bytes(image.reply.begin() + 8 + 114, image.reply.begin() + 8 + 216), Bytes(102, 0));
    } else {
      EXPECT_EQ(Get32(image.reply, 8 + 108), 1u);  // anti-replay widened
    }
    EXPECT_EQ(Get32(image.reply, 8 + 16), 0x16161616u);
    std::uint32_t native_handle = Get32(image.reply, 328);
    EXPECT_EQ(Native(36, Words({sad_, native_handle})).reply, Words({0}));
    EXPECT_EQ(Call(36, Handles({sad_, handle})).reply, Bytes(4, 0));
  }
}

TEST_F(RpcBigEndianTest, AnIllegalTypeOrAlgorithmClosesTheConnection) {
  EXPECT_EQ(Call(32, BeInsertSa(sad_, 7, 0x200)).handled, 0u);
  EXPECT_TRUE(Logged("Illegal sa_index 7"));
  EXPECT_EQ(Call(32, BeInsertSa(sad_, SA_TYPE_IPCOMP, 0x201, 5)).handled, 0u);
  EXPECT_TRUE(Logged("Illegal compression_info.algorithm 5"));
  EXPECT_EQ(SadStatistics().references, 0u);  // nothing inserted
}

TEST_F(RpcBigEndianTest, AReplyWithoutRoomClosesAndGivesBackTheClientsReference) {
  Bytes input = BeInsertSa(sad_, SA_TYPE_ESP, 0x300);
  EXPECT_EQ(Call(32, input, 4 + 193 + 66 + 3).handled, 0u);
  EXPECT_TRUE(Logged("Input buffer of 266 bytes is too small"));
  // The SA stays inserted; only the SAD holds it.
  EXPECT_EQ(SadStatistics().references, 1u);
  EXPECT_EQ(session_->held_records, 0u);
  EXPECT_EQ(Call(33, Handles({sad_, 0}), 100).handled, 0u);
  Bytes lookup = Handles({sad_});
  Be32(lookup, 0x300);
  Raw(lookup, "\x0a\x00\x00\x01", 4);
  Be32(lookup, SA_TYPE_ESP);
  EXPECT_EQ(Call(34, lookup, 10).handled, 0u);
  EXPECT_EQ(SadStatistics().references, 1u);

  // Policy entries and bundles the same.
  Bytes policy = Handles({spd_});
  policy.push_back(1);
  Be32(policy, SPD_OUTBOUND);
  Bytes selector = BeSelector(SELECTOR_SUBNET, 3);
  policy.insert(policy.end(), selector.begin(), selector.end());
  Be32(policy, SPD_ACTION_PROTECT);
  Be32(policy, 0x1234);
  Raw(policy, "\0\0\0\0", 4);
  const std::uint64_t entries_held = SpdStatistics().entry_references;
  EXPECT_EQ(Call(48, policy, 20).handled, 0u);
  EXPECT_EQ(SpdStatistics().entry_references, entries_held + 1);  // the list's own
  Result walk = Call(49, [&] {
    Bytes w = Handles({spd_, 0});
    Be32(w, SPD_OUTBOUND);
    return w;
  }());
  ASSERT_EQ(walk.reply.size(), 4u + 28 + 20 + 4) << Hex(walk.reply);
  std::uint32_t entry = 0;
  std::memcpy(&entry, walk.reply.data() + walk.reply.size() - 4, 4);
  const std::uint64_t bundles_held = SpdStatistics().bundle_references;
  Bytes bundle = Handles({spd_});
  bundle.push_back(1);
  Raw(bundle, &entry, 4);
  bundle.insert(bundle.end(), selector.begin(), selector.end());
  Raw(bundle, "\0\0\0\0", 4);
  Be32(bundle, 0x77);
  Be32(bundle, 1);
  Be32(bundle, 0x300);
  Raw(bundle, "\x0a\x00\x00\x01", 4);
  Be32(bundle, SA_TYPE_ESP);
  EXPECT_EQ(Call(52, bundle, 40).handled, 0u);
  EXPECT_EQ(SpdStatistics().bundles_present, 1u);
  EXPECT_EQ(SpdStatistics().bundle_references, bundles_held + 1);
  EXPECT_EQ(session_->held_records, 1u);  // the walked entry alone
  EXPECT_EQ(Call(51, Handles({spd_, entry})).reply, Bytes(4, 0));
}

TEST_F(RpcBigEndianTest, SelectorAndPolicyEntrySizes) {
  struct Row {
    std::uint32_t destination_kind, source_kind, selector;
  };
  const Row rows[] = {{SELECTOR_SINGLE, SELECTOR_SINGLE, 28},
                      {SELECTOR_SUBNET, SELECTOR_RANGE, 36},
                      {3, 3, 20}};
  for (const Row& row : rows) {
    Bytes selector = BeSelector(row.destination_kind, row.source_kind);
    ASSERT_EQ(selector.size(), row.selector);
    Bytes input = Handles({spd_});
    input.push_back(1);
    Be32(input, SPD_INBOUND);
    input.insert(input.end(), selector.begin(), selector.end());
    Be32(input, SPD_ACTION_BYPASS);
    Be32(input, 0x1234);
    Raw(input, "\0\0\0\0", 4);
    ExpectShortInputsGetTheEmptyReply(48, input, "SPD_insert_unmarshall()");
    Result r = Call(48, input);
    // Status, the entry (selector, action, handle, last match, cookie) and its handle.
    ASSERT_EQ(r.reply.size(), 4 + row.selector + 20 + 4) << Hex(r.reply);
    Bytes stored = selector;
    // A subnet destination is stored masked.
    if (row.destination_kind == SELECTOR_SUBNET) stored[4 + 3] = 0;
    EXPECT_EQ(Hex(Bytes(r.reply.begin() + 4, r.reply.begin() + 4 + row.selector)), Hex(stored));
    EXPECT_EQ(GetBe32(r.reply, 4 + row.selector), SPD_ACTION_BYPASS);
    EXPECT_EQ(GetBe32(r.reply, 4 + row.selector + 16), 0x1234u);
    std::uint32_t entry = 0;
    std::memcpy(&entry, r.reply.data() + r.reply.size() - 4, 4);
    EXPECT_EQ(Bytes(r.reply.begin() + 4 + row.selector + 4, r.reply.begin() + 4 + row.selector + 8),
              Handles({entry}));
    EXPECT_EQ(Call(50, Handles({spd_, entry})).reply, Bytes(4, 0));
  }
}

TEST_F(RpcBigEndianTest, BundlesHoldAtMostEightReferences) {
  client_session_ = native_;
  std::uint32_t entry = InsertPolicy(SPD_OUTBOUND, Subnet(7), SPD_ACTION_PROTECT);
  client_session_ = nullptr;
  ASSERT_NE(entry, 0u);
  auto input = [&](std::uint32_t count) {
    Bytes b = Handles({spd_});
    b.push_back(1);
    Raw(b, &entry, 4);
    Bytes selector = BeSelector(SELECTOR_SINGLE, SELECTOR_SINGLE);
    b.insert(b.end(), selector.begin(), selector.end());
    Raw(b, "\0\0\0\0", 4);
    Be32(b, 0x77);
    Be32(b, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Be32(b, 0x1000 + i);
      Raw(b, "\x0a\x00\x00\x01", 4);
      Be32(b, SA_TYPE_ESP);
    }
    return b;
  };
  const std::uint64_t present = SpdStatistics().bundles_present;
  EXPECT_EQ(Call(52, input(9)).handled, 0u);
  EXPECT_TRUE(Logged("SABundle_insert_unmarshall() 9 SA references, at most 8"));
  EXPECT_EQ(SpdStatistics().bundles_present, present);
  Bytes eight = input(8);
  ExpectShortInputsGetTheEmptyReply(52, eight, "SABundle_insert_unmarshall()");
  Result r = Call(52, eight);
  // Status, the bundle (selector, handle, last match, cookie, count), its handle, 8 references.
  ASSERT_EQ(r.reply.size(), 4u + 28 + 20 + 4 + 8 * 12) << Hex(r.reply);
  EXPECT_EQ(GetBe32(r.reply, 4 + 28 + 16), 8u);
  EXPECT_EQ(GetBe32(r.reply, 4 + 28 + 24 + 12 * 7), 0x1007u);
  std::uint32_t bundle = 0;
  std::memcpy(&bundle, r.reply.data() + 4 + 28, 4);
  // The walk's parse error has always named the policy-entry walk.
  Bytes walk = Handles({spd_, entry, 0});
  ExpectShortInputsGetTheEmptyReply(53, walk, "SPD_enumerate_unmarshall()");
  EXPECT_EQ(Call(53, walk).reply.size(), r.reply.size());
  EXPECT_EQ(Call(55, Handles({spd_, bundle})).reply, Bytes(4, 0));
  EXPECT_EQ(Call(55, Handles({spd_, bundle})).reply, Bytes(4, 0));
  client_session_ = native_;
  EXPECT_EQ(Call(51, Words({spd_, entry})).reply, Words({0}));
  client_session_ = nullptr;
}

TEST_F(RpcBigEndianTest, EventsAuditRecordsAndMasks) {
  DrainEvents();
  // Type 7 is complete with 16 bytes (handle, type, time); type 11 carries 32 bytes of data.
  Bytes seven = Handles({events_});
  Be32(seven, 7);
  Be64(seven, 0x1122334455);
  ExpectShortInputsGetTheEmptyReply(83, seven, "EventEngine_add_event_unmarshall()");
  EXPECT_EQ(Call(83, seven).reply, Bytes(4, 0));
  Bytes eleven = Handles({events_});
  Be32(eleven, ENGINE_EVENT_POLICY_MATCH);
  Be64(eleven, 99);
  Raw(eleven, "\x0a\x00\x00\x02\x0a\x00\x00\x01", 8);
  Be32(eleven, 6);
  Raw(eleven, "\x04\xd2\x00\x50", 4);
  Be32(eleven, 1);
  Raw(eleven, "\x01\x02\x03\x04\x00\x00\x00\x00\xc0\xa8\x00\x01", 12);
  ASSERT_EQ(eleven.size(), 4u + 44);
  EXPECT_EQ(Call(83, eleven).reply, Bytes(4, 0));
  Result first = Call(80, Handles({events_}));
  ASSERT_EQ(first.reply.size(), 4u + 12);
  EXPECT_EQ(Hex(first.reply), "00000000000000070000001122334455");
  Result second = Call(80, Handles({events_}));
  ASSERT_EQ(second.reply.size(), 4u + 44);
  EXPECT_EQ(Hex(Bytes(second.reply.begin() + 4, second.reply.end())), Hex(Bytes(eleven.begin() + 4, eleven.end())));
  // Natively the same event has its fields at their offsets.
  EXPECT_EQ(Call(83, eleven).reply, Bytes(4, 0));
  Result native = Native(80, Words({events_}));
  ASSERT_EQ(native.reply.size(), 56u);
  EXPECT_EQ(Get32(native.reply, 8 + 24), 6u);
  EXPECT_EQ(Get32(native.reply, 8 + 32), 1u);
  EXPECT_EQ(Call(80, Handles({events_})).reply, (Bytes{0xE0, 0, 0, 4}));

  // Masks: 8-byte replies, the connection kept.
  Bytes mask = Handles({events_});
  Be32(mask, 0x00000840);
  EXPECT_EQ(Call(82, mask).reply, Bytes(4, 0));
  EXPECT_EQ(Hex(Call(81, Handles({events_})).reply), "0000000000000840");

  // The first audit record of a new context: 96 bytes, the text raw in its 64.
  Result audit = Call(16, Handles({audit_}));
  ASSERT_EQ(audit.reply.size(), 100u);
  EXPECT_EQ(GetBe32(audit.reply, 12), 15u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(audit.reply.data()) + 36), "Audit Engine Starting");
  ExpectShortInputsGetTheEmptyReply(16, Handles({audit_}), "AuditEngine_fetch_next_entry_unmarshall()");
}

TEST_F(RpcBigEndianTest, VirtualAdapterConfigurationsAndTheirCounts) {
  IPSecEngineRPCOps ops = IPSecEngineRPCOps_builtin();
  ops.f_IPFlowControl_set_parameter = FakeModule::Set;
  ops.f_IPFlowControl_get_parameter = FakeModule::Get;
  Q2ControlRPCSession* session = nullptr;
  ASSERT_EQ(Q2ControlRPCServer_session_initialize(&session, 0, &ops, 1), 0u);
  client_session_ = session;
  auto input = [&](std::uint32_t dns, std::uint32_t wins) {
    Bytes b = Handles({fixup_});
    Be32(b, FIXUP_VIRTUAL_ADAPTER);
    Be32(b, 7);
    Raw(b, "\x0a\x09\x00\x02\xff\xff\xff\x00\x0a\x09\x00\x01", 12);
    Be32(b, dns);
    for (std::uint32_t i = 0; i < dns; ++i) Raw(b, "\x08\x08\x08", 3), b.push_back(static_cast<std::uint8_t>(i));
    Bytes name(64, 0);
    std::memcpy(name.data(), "corp.example", 12);
    b.insert(b.end(), name.begin(), name.end());
    Be32(b, wins);
    for (std::uint32_t i = 0; i < wins; ++i) Raw(b, "\x0a\x09\x00", 3), b.push_back(static_cast<std::uint8_t>(i));
    b.insert(b.end(), 64, 0);
    return b;
  };
  // Two DNS and one WINS server: 160 bytes behind the 12 of the request.
  Bytes two_one = input(2, 1);
  ASSERT_EQ(two_one.size(), 172u);
  ExpectShortInputsGetTheEmptyReply(96, two_one, "IPFlowControl_set_parameter_unmarshall()");
  EXPECT_EQ(Call(96, two_one).reply, Bytes(4, 0));
  EXPECT_EQ(FakeModule::stored.dns_count, 2u);
  EXPECT_EQ(FakeModule::stored.dns[1][3], 1);
  EXPECT_EQ(FakeModule::stored.dns[2][0], 0);  // unused slots zero
  EXPECT_EQ(FakeModule::stored.wins_count, 1u);
  EXPECT_STREQ(FakeModule::stored.domain_name, "corp.example");
  Result got = Call(97, [&] {
    Bytes b = Handles({fixup_});
    Be32(b, FIXUP_VIRTUAL_ADAPTER);
    Be32(b, 7);
    return b;
  }());
  ASSERT_EQ(got.reply.size(), 4u + 160);
  EXPECT_EQ(Hex(Bytes(got.reply.begin() + 4, got.reply.end())), Hex(Bytes(two_one.begin() + 12, two_one.end())));

  // More than 6 DNS or 2 WINS servers: read past, refused, nothing stored, the connection kept.
  const std::uint32_t sets = FakeModule::sets;
  for (auto [dns, wins] : {std::pair{7u, 0u}, std::pair{0u, 3u}, std::pair{200u, 200u}}) {
    Result r = Call(96, input(dns, wins));
    EXPECT_EQ(r.handled, 1u);
    EXPECT_EQ(r.reply, (Bytes{0xE0, 0, 0, 5})) << dns << " " << wins;
  }
  EXPECT_EQ(FakeModule::sets, sets);
  EXPECT_EQ(FakeModule::stored.dns_count, 2u);
  // A raw value over 256 bytes closes.
  Bytes raw = Handles({fixup_});
  Be32(raw, 9);
  Be32(raw, 1);
  raw.insert(raw.end(), 257, 0);
  EXPECT_EQ(Call(96, raw).handled, 0u);
  client_session_ = nullptr;
  Q2ControlRPCServer_session_terminate(session);
}

TEST_F(RpcBigEndianTest, StatisticsSendTheDriverWordsEarlyAndLeaveTwoFixupItemsOut) {
  Bytes input = Handles({IPSecEngine_handle(context_, EngineHandleKind::kContext)});
  Be32(input, 2);
  ExpectShortInputsGetTheEmptyReply(73, input, "IPSecEngine_get_parameter_unmarshall()");
  Result r = Call(73, input);
  ASSERT_EQ(r.reply.size(), 1436u);
  // Each field holds the record offset of its first word: where a reply offset's field came from.
  auto u64_from = [&](std::size_t at) { return static_cast<std::uint32_t>(GetBe64(r.reply, at)); };
  EXPECT_EQ(u64_from(4), 0u);        // time
  EXPECT_EQ(u64_from(12 + 80), 88u);  // the first of the summed counters
  EXPECT_EQ(GetBe32(r.reply, 12 + 440), 448u);
  EXPECT_EQ(GetBe32(r.reply, 508), 504u);   // ARP
  EXPECT_EQ(GetBe32(r.reply, 580), 576u);   // fragments
  EXPECT_EQ(GetBe32(r.reply, 676), 672u);
  EXPECT_EQ(u64_from(772), 768u);           // fix-up chain
  EXPECT_EQ(u64_from(820), 824u);           // 816 left out
  EXPECT_EQ(u64_from(868), 880u);           // audit, 872 left out
  EXPECT_EQ(GetBe32(r.reply, 1020), 1032u); // SPD
  EXPECT_EQ(u64_from(1032), 1048u);         // after its padding
  EXPECT_EQ(GetBe32(r.reply, 1208), 1240u); // SAD
  EXPECT_EQ(u64_from(1244), 1280u);         // events
  EXPECT_EQ(GetBe32(r.reply, 1268), 1304u); // driver
  EXPECT_EQ(u64_from(1332), 1368u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(GetBe32(r.reply, 1340 + 4 * i), 1456u + 4 * i);
  EXPECT_EQ(u64_from(1364), 1376u);
  EXPECT_EQ(GetBe32(r.reply, 1388), 1400u);
  EXPECT_EQ(u64_from(1400), 1416u);
  EXPECT_EQ(GetBe32(r.reply, 1432), 1448u);
  EXPECT_EQ(Call(73, input, 1435).handled, 0u);
  EXPECT_TRUE(Logged("Input buffer of 1435 bytes is too small"));

  // Parameter 0 is one byte; parameter 3 a big-endian word.
  Bytes zero = Handles({IPSecEngine_handle(context_, EngineHandleKind::kContext)});
  Be32(zero, 0);
  EXPECT_EQ(Hex(Call(73, zero).reply), "0000000001");
  Bytes set = zero;
  EXPECT_TRUE(Call(74, set).reply.empty());  // 8 bytes: the flag's byte missing
  set.push_back(0);
  EXPECT_EQ(Call(74, set).reply, Bytes(4, 0));
  EXPECT_EQ(Hex(Call(73, zero).reply), "0000000000");
  set.back() = 1;
  EXPECT_EQ(Call(74, set).reply, Bytes(4, 0));
  Bytes raw = Handles({IPSecEngine_handle(context_, EngineHandleKind::kContext)});
  Be32(raw, 9);
  raw.insert(raw.end(), 65, 0);
  EXPECT_EQ(Call(74, raw).handled, 0u);
}

TEST_F(RpcBigEndianTest, EngineContextsInBigEndianForm) {
  const std::uint32_t context = IPSecEngine_handle(context_, EngineHandleKind::kContext);
  Result native = Native(69, Words({0}));
  ASSERT_EQ(native.reply.size(), 228u);
  Result r = Call(69, Handles({0}));
  ASSERT_EQ(r.reply.size(), 226u);
  EXPECT_EQ(Bytes(r.reply.begin() + 4, r.reply.begin() + 8), Handles({context}));
  EXPECT_EQ(GetBe32(r.reply, 8), Get32(native.reply, 16));      // medium
  EXPECT_EQ(GetBe32(r.reply, 12), Get32(native.reply, 16 + 4));  // frame size
  // MAC, description and the adapter-id block raw: the native record's bytes 8 to 209.
  EXPECT_EQ(Bytes(r.reply.begin() + 16, r.reply.begin() + 218), Bytes(native.reply.begin() + 16 + 8,
                                                                      native.reply.begin() + 16 + 210));
  EXPECT_EQ(Bytes(r.reply.begin() + 218, r.reply.end()), Bytes(native.reply.begin() + 8, native.reply.begin() + 16));
  EXPECT_EQ(Call(69, Handles({context})).reply, (Bytes{0xE0, 0, 0, 4}));

  // Sub-contexts: the five handles raw.
  Result subs = Call(64, Handles({context}));
  EXPECT_EQ(subs.reply.size(), 24u);
  EXPECT_EQ(Bytes(subs.reply.begin() + 4, subs.reply.end()), Handles({sad_, spd_, audit_, fixup_, events_}));
  ExpectShortInputsGetTheEmptyReply(64, Handles({context}), "IPSecEngine_get_sub_contexts_unmarshall() ");
  // The version, with its build big-endian.
  Result version = Call(67, {});
  ASSERT_EQ(version.reply.size(), 40u);
  EXPECT_EQ(Hex(Bytes(version.reply.begin(), version.reply.begin() + 8)), "00000000030200c1");

  // The capabilities: the native list's length, each number big-endian, a 0 word at the end.
  Result list = Native(70, Words({4096}), 4104);
  ASSERT_EQ(Get32(list.reply, 0), 0u);
  Bytes capacity;
  Be32(capacity, 4096);
  Result be_list = Call(70, capacity, 4104);
  ASSERT_EQ(be_list.reply.size(), list.reply.size());
  EXPECT_EQ(GetBe32(be_list.reply, 4), Get32(list.reply, 4));
  EXPECT_EQ(GetBe32(be_list.reply, 8), Get32(list.reply, 8));
  EXPECT_EQ(GetBe32(be_list.reply, be_list.reply.size() - 4), 0u);
  EXPECT_EQ(Call(70, capacity, 4103).reply, (Bytes{0xE0, 0, 0, 0x0C}));
  EXPECT_TRUE(Logged("p_out_buffer too small , size: 4103, required: 4104"));
}

}  // namespace
}  // namespace rpccalls
