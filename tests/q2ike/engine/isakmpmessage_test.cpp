/*
 * Checks how ISAKMP messages are taken apart and put together. On the receiving side, datagrams
 * pass the header check and are then split into a payload chain of at most 256 entries, with
 * refusals logged at a limited rate. On the sending side, a header is written to a retransmit
 * buffer, payloads are appended and FinishAndSend fills in the length, with a fake exchange
 * recording what goes out and which state changes are asked for. Small helpers build the input,
 * and tshark decodes two finished messages as an outside opinion. Tests that replace the log's
 * repeat clock share it with the rest of the process.
 */
#include "q2ike/engine/isakmpmessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "suite_log.h"
#include "support/isakmp_tshark.h"

using namespace enginetest;

namespace {

std::uint32_t CountOf(const mTList<C_ModeConfigAttribute>& list) {
  std::uint32_t n = 0;
  for (auto it = list.Begin(); it; ++it) ++n;
  return n;
}

// A valid message by itself: no payload, version byte 10, exchange type 2, message ID 0 and a
// length of 1c, which is these 28 bytes. Tests copy it and alter single bytes.
const Bytes kHeader0 = Hex("0102030405060708 1112131415161718 00 10 02 00 00000000 0000001c");

// Writes the vector's real size big-endian into bytes 24 to 27 of its own copy. The input must
// already hold a whole 28-byte header.
Bytes WithLength(Bytes m) {
  const std::uint32_t n = static_cast<std::uint32_t>(m.size());
  m[24] = static_cast<std::uint8_t>(n >> 24);
  m[25] = static_cast<std::uint8_t>(n >> 16);
  m[26] = static_cast<std::uint8_t>(n >> 8);
  m[27] = static_cast<std::uint8_t>(n);
  return m;
}

TEST(ISAKMPHeader, ChecksOnReceipt) {
  Bytes minor = kHeader0;
  // The version byte holds the major number in its high half and the minor in its low half, so
  // 0x11 is 1.1 and 0x20 below is 2.0; both are refused.
  minor[17] = 0x11;
  Bytes major = kHeader0;
  major[17] = 0x20;
  // Makes 28 + 12 = 40 bytes, then claims 44, so the datagram ends before its stated length.
  Bytes saysMore = Cat({kHeader0, Bytes(12, 0)});
  saysMore[27] = 44;
  struct Case {
    const char* name;
    Bytes datagram;
    StatusCode status;
  } cases[] = {
      {"a bare header", kHeader0, MSUCCESS},
      {"27 bytes", Bytes(kHeader0.begin(), kHeader0.end() - 1), MERR_MALFORMED},
      {"40 bytes saying 44", saysMore, MERR_MALFORMED},
      {"minor version 1", minor, MERR_MALFORMED},
      {"major version 2", major, MERR_MALFORMED},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckISAKMPHeader(View(c.datagram)), c.status) << c.name;
}

TEST(ISAKMPHeader, PayloadHeaderChecks) {
  struct Case {
    const char* name;
    Bytes view;
    StatusCode status;
    // Compared only on success. In the failing row with length 0a the payload claims 10 bytes
    // while the view has 9; in the row with length 04 two bytes are left over, which is allowed
    // because another payload may follow.
    std::uint32_t length;
  } cases[] = {
      {"fewer than 4 bytes", Hex("00 00 00"), MERR_MALFORMED, 0},
      {"length 3", Hex("00 00 00 03 00"), MERR_MALFORMED, 0},
      {"length past the end", Hex("00 00 00 0a 0102030405"), MERR_MALFORMED, 0},
      {"reserved byte 1", Hex("00 01 00 04"), MERR_MALFORMED, 0},
      {"an empty payload", Hex("00 00 00 04 ffff"), MSUCCESS, 4},
      {"the whole view", Hex("0d 00 00 06 abcd"), MSUCCESS, 6},
  };
  for (const Case& c : cases) {
    std::uint32_t length = 0;
    EXPECT_EQ(CheckPayloadHeader(View(c.view), length), c.status) << c.name;
    if (c.status == MSUCCESS) {
      EXPECT_EQ(length, c.length) << c.name;
    }
  }
}

// Sets up the crypto library once for the tests that create received messages or send through an
// exchange. The plain TEST cases in between do without it.
class ReceivedMessageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS); }
  static void TearDownTestSuite() { mCrypto::CryptoLib::Terminate(); }
};

TEST_F(ReceivedMessageTest, PayloadsByTypeAndInOrder) {
  Bytes header = kHeader0;
  // The header names the first payload and each payload names the next one, so the type given to
  // Payload belongs to its successor. The chain reads 13 from here, then 10, then 13, then 0 to
  // end it.
  header[16] = NEXT_PAYLOAD_VENDOR_ID;
  const Bytes message = WithLength(Cat({header, Payload(10, Hex("aa")), Payload(13, Hex("1111")),
                                        Payload(0, Hex("bbbbbb")), Hex("deadbeef")}));  // trailing bytes ignored
  StatusCode status = MSUCCESS;
  C_ReceivedMessage received(status, View(message));
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_EQ(received.ParsePayloads(), MSUCCESS);
  const TVector<C_PayloadEntry>& ordered = received.Payloads();
  // Three, not four: the chain ends at next payload 0, although the length field also counts the
  // four bytes after it.
  ASSERT_EQ(ordered.Count(), 3u);
  const std::uint8_t types[] = {13, 10, 13};
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ordered[i].type, types[i]) << i;
  ConstByteArray vendor;
  ASSERT_EQ(received.FindPayload(NEXT_PAYLOAD_VENDOR_ID, vendor), MSUCCESS);
  EXPECT_EQ(ToBytes(PayloadBody(vendor)), Hex("bbbbbb"));  // the later of the two
  // The third payload starts at 28 + 5 + 6 = 39. Since the result points there and is no copy, the
  // datagram must outlive whatever was found in it.
  EXPECT_EQ(vendor.Data(), message.data() + 28 + 5 + 6);    // a view into the datagram
  ConstByteArray missing;
  // A type that never occurs gives its own status, so a caller can tell absent from malformed.
  EXPECT_EQ(received.FindPayload(NEXT_PAYLOAD_SA, missing), MERR_NOT_FOUND);

  // The digest tells a repeated datagram from a new one.
  C_ReceivedMessage same(status, View(message));
  Bytes changed = message;
  // Flips one bit in the trailing bytes that the parser passes over, so this also shows that the
  // digest covers the whole datagram and not just the payloads.
  changed.back() ^= 1;
  C_ReceivedMessage other(status, View(changed));
  EXPECT_TRUE(received.SameDigest(same.Digest()));
  EXPECT_FALSE(received.SameDigest(other.Digest()));
}

// A message of n empty vendor-ID payloads.
Bytes VendorChain(std::uint32_t n) {
  // Each payload is a bare 4-byte header, which gives the longest chain for its size: 256 of them
  // make 28 + 1024 = 1052 bytes. n must be at least 1, or the header would name a payload that is
  // not there.
  Bytes message = kHeader0;
  message[16] = NEXT_PAYLOAD_VENDOR_ID;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Bytes payload = Payload(i + 1 < n ? NEXT_PAYLOAD_VENDOR_ID : 0, Bytes());
    message.insert(message.end(), payload.begin(), payload.end());
  }
  return WithLength(message);
}

TEST_F(ReceivedMessageTest, ChainFailures) {
  Bytes header = kHeader0;
  header[16] = NEXT_PAYLOAD_SA;
  // Uses a chain of the greatest accepted length, so the fault lies in the last payload that may
  // be read and the 255 good ones before it must be dropped as well.
  Bytes brokenLast = VendorChain(256);
  brokenLast[brokenLast.size() - 3] = 1;  // the last payload's reserved byte
  struct Case {
    const char* name;
    Bytes message;
    StatusCode status;
    // The number of entries held after parsing. It is 0 for each refused chain, even where the
    // first payload was good and the second claims 0x20 bytes with only 4 left.
    std::uint32_t payloads;
  } cases[] = {
      {"header only", kHeader0, MSUCCESS, 0},
      {"next payload named but nothing there", WithLength(header), MERR_MALFORMED, 0},
      // A refused chain keeps none of its payloads.
      {"second payload overruns", WithLength(Cat({header, Payload(13, Hex("aa")), Hex("00 00 00 20")})), MERR_MALFORMED, 0},
      {"reserved byte set", WithLength(Cat({header, Hex("00 01 00 04")})), MERR_MALFORMED, 0},
      {"256 payloads", VendorChain(256), MSUCCESS, 256},
      {"257 payloads", VendorChain(257), MERR_MALFORMED, 0},
      {"the 256th payload broken", brokenLast, MERR_MALFORMED, 0},
  };
  for (const Case& c : cases) {
    StatusCode status = MSUCCESS;
    C_ReceivedMessage received(status, View(c.message));
    EXPECT_EQ(received.ParsePayloads(), c.status) << c.name;
    EXPECT_EQ(received.Payloads().Count(), c.payloads) << c.name;
  }
}

// The vector grows by one element per append; the parse sizes it once, so a long chain costs
// one allocation, not one per payload.
TEST_F(ReceivedMessageTest, ParseSizesTheVectorOnce) {
  const Bytes message = VendorChain(200);
  StatusCode status = MSUCCESS;
  C_ReceivedMessage received(status, View(message));
  ASSERT_EQ(received.ParsePayloads(), MSUCCESS);
  ASSERT_EQ(received.Payloads().Count(), 200u);
  // An exact figure, one above the count, so a return to growing step by step or a change in how
  // the parse sizes the vector is noticed even when the payloads are read correctly.
  EXPECT_EQ(received.Payloads().Capacity(), 201u);
}

TEST_F(ReceivedMessageTest, OverlongChainIsRefusedWithOneLine) {
  SuiteLog log;
  log.Open();
  SetLogRepeatClock(nullptr);  // the refusal's gate afresh: another test may just have passed it
  // Comes to 28 + 16000 * 4 = 64028 bytes, which still fits in a UDP datagram, so it is close to
  // the longest chain a peer could deliver.
  const Bytes message = VendorChain(16000);
  StatusCode status = MSUCCESS;
  C_ReceivedMessage received(status, View(message));
  testing::internal::CaptureStdout();
  EXPECT_EQ(received.ParsePayloads(), MERR_MALFORMED);
  const std::string logged = testing::internal::GetCapturedStdout();
  log.Close();
  EXPECT_EQ(received.Payloads().Count(), 0u);
  // One newline means one report for the whole chain, not one for each payload over the limit.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("more than 256 payloads"), std::string::npos) << logged;
}

// An exchange that records what the send step asked of it.
struct FakeExchange : C_ISAKMPExchange, C_MessageSink {
  C_RetransmitBuffer buffer{this};
  std::vector<Bytes> sent;
  std::int32_t version = NAT_TRAVERSAL_NONE;
  std::vector<std::int32_t> policyKinds;
  // -1 means that the call did not happen, as the tests pass no negative argument or kind.
  std::int32_t advanced = -1;
  std::int32_t accepted = -1;

  // Takes a copy, because the buffer is used again for the next message.
  StatusCode Send(const ByteArray& wire, std::int32_t) override {
    sent.push_back(ToBytes(wire));
    return MSUCCESS;
  }
  C_RetransmitBuffer& Outgoing() override { return buffer; }
  // Informational messages get a count of 0, so they go out once; other kinds get 3. The interval
  // is in milliseconds, and the keep-alive test steps just past it.
  void RetryPolicy(std::int32_t kind, std::uint32_t& count, std::uint32_t& interval) override {
    policyKinds.push_back(kind);
    count = kind == SEND_KIND_INFORMATIONAL ? 0 : 3;
    interval = 5000;
  }
  std::int32_t NATTraversalVersion() const override { return version; }
  StatusCode Advance(std::int32_t argument) override {
    advanced = argument;
    return MSUCCESS;
  }
  StatusCode AcceptFirstPacket(std::int32_t kind) override {
    accepted = kind;
    return MSUCCESS;
  }
};

// Sixteen different bytes, a0 to a7 and b0 to b7, so a swapped, shifted or cut-off cookie shows up
// in a comparison.
C_CookiePair Cookies() {
  C_CookiePair c;
  for (int i = 0; i < 8; ++i) {
    c.initiator[i] = static_cast<std::uint8_t>(0xA0 + i);
    c.responder[i] = static_cast<std::uint8_t>(0xB0 + i);
  }
  return c;
}

TEST_F(ReceivedMessageTest, HeaderWritersAndTheSendStep) {
  FakeExchange exchange;
  const C_CookiePair cookies = Cookies();
  C_RetransmitBuffer& out = exchange.buffer;

  // The header is written with a length of 0, since the payloads are not there yet.
  ASSERT_EQ(WriteHeader(out, cookies, EXCHANGE_MAIN, NEXT_PAYLOAD_SA), MSUCCESS);
  EXPECT_EQ(ToBytes(out.Message()), Hex("a0a1a2a3a4a5a6a7 b0b1b2b3b4b5b6b7 01 10 02 00 00000000 00000000"));
  // The first argument is the type of the payload that follows, not of the one appended; the first
  // two bytes of body give a length of 4 + 2 = 6.
  ASSERT_EQ(AppendPayload(NEXT_PAYLOAD_HASH, View(Hex("cafe")), out.Message()), MSUCCESS);
  // Reserves a zeroed body of 3 bytes, giving a payload of 4 + 3 = 7.
  ASSERT_EQ(AppendEmptyPayload(NEXT_PAYLOAD_NONE, 3, out.Message()), MSUCCESS);
  EXPECT_EQ(ToBytes(out.Message()), Cat({Hex("a0a1a2a3a4a5a6a7 b0b1b2b3b4b5b6b7 01 10 02 00 00000000 00000000"),
                                         Hex("08 00 00 06 cafe 00 00 00 07 000000")}));
  ASSERT_EQ(exchange.FinishAndSend(SEND_KIND_NORMAL, 7), MSUCCESS);
  EXPECT_TRUE(out.MessageComplete());
  ASSERT_EQ(exchange.sent.size(), 1u);
  // Only the send step fills in the length: 28 + 6 + 7 = 41.
  EXPECT_EQ(ReadU32(exchange.sent[0].data() + 24), 41u);
  EXPECT_EQ(exchange.advanced, 7);

  // Kinds: a responder's first reply takes the first transition, informational and transaction
  // messages change no state.
  struct Kind {
    std::int32_t kind;
    // For quick and aggressive mode AcceptFirstPacket receives the kind itself, 32 and 4. The
    // other two must not call it.
    std::int32_t accepted;
  } kinds[] = {{EXCHANGE_QUICK_MODE, 32}, {EXCHANGE_AGGRESSIVE, 4}, {SEND_KIND_INFORMATIONAL, -1}, {SEND_KIND_TRANSACTION, -1}};
  for (const Kind& k : kinds) {
    // Put back to -1 for each kind, or a call left from the previous round would hide a missing
    // one.
    exchange.accepted = -1;
    exchange.advanced = -1;
    ASSERT_EQ(WriteTransactionHeader(out, cookies, NEXT_PAYLOAD_NONE, 0x01020304), MSUCCESS);
    // Starting a new header clears the complete mark that the previous send left on the buffer.
    EXPECT_FALSE(out.MessageComplete());
    ASSERT_EQ(exchange.FinishAndSend(k.kind, 1), MSUCCESS);
    EXPECT_EQ(exchange.accepted, k.accepted) << k.kind;
    EXPECT_EQ(exchange.advanced, -1) << k.kind;
    EXPECT_EQ(exchange.policyKinds.back(), k.kind);
  }
  EXPECT_EQ(Bytes(exchange.sent.back().begin() + 16, exchange.sent.back().end()), Hex("00 10 06 00 01020304 0000001c"));

  // The informational header's message ID is random.
  ASSERT_EQ(WriteInformationalHeader(out, cookies, NEXT_PAYLOAD_NOTIFY), MSUCCESS);
  // Copied out before the second header is written, because both go into the same buffer. Two
  // random 4-byte IDs are equal about once in four billion runs.
  const Bytes first = ToBytes(out.Message());
  ASSERT_EQ(WriteInformationalHeader(out, cookies, NEXT_PAYLOAD_NOTIFY), MSUCCESS);
  EXPECT_EQ(first[18], EXCHANGE_INFORMATIONAL);
  EXPECT_NE(Bytes(first.begin() + 20, first.begin() + 24), Bytes(out.Message().Data() + 20, out.Message().Data() + 24));

  // A responder copies the received header; cutting back keeps the header only.
  const Bytes received = WithLength(Cat({Hex("1111111111111111 0000000000000000 01 10 04 00 00000000 00000000"),
                                         Payload(0, Hex("ab"))}));
  StatusCode status = MSUCCESS;
  C_ReceivedMessage message(status, View(received));
  ASSERT_EQ(CopyReceivedHeader(out, message), MSUCCESS);
  // The length field comes over with the rest: 28 + 5 = 33, or 21 in hex, from the received
  // message.
  EXPECT_EQ(ToBytes(out.Message()), Bytes(received.begin(), received.begin() + 28));
  ASSERT_EQ(AppendPayload(NEXT_PAYLOAD_NONE, View(Hex("01")), out.Message()), MSUCCESS);
  // Drops the payload just appended, then sets byte 16 to the new type and fills in the responder
  // cookie. The length stays at the copied 21, as it is left for the send step.
  ASSERT_EQ(SetNextPayloadAndResponderCookie(out, NEXT_PAYLOAD_KE, cookies.responder), MSUCCESS);
  EXPECT_EQ(ToBytes(out.Message()), Hex("1111111111111111 b0b1b2b3b4b5b6b7 04 10 04 00 00000000 00000021"));
}

TEST_F(ReceivedMessageTest, ContivityKeepAliveIs32BytesSentOnce) {
  FakeExchange exchange;
  // With a NAT traversal version set, the sent bytes start with four zeros, so the 32-byte message
  // is 36 bytes on the wire.
  exchange.version = NAT_TRAVERSAL_RFC3947;
  ASSERT_EQ(exchange.SendContivityKeepAlive(Cookies()), MSUCCESS);
  ASSERT_EQ(exchange.sent.size(), 1u);
  // On the NAT-T port the zero prefix comes first.
  EXPECT_EQ(exchange.sent[0], Cat({Bytes(4, 0), Hex("a0a1a2a3a4a5a6a7 b0b1b2b3b4b5b6b7 00 99 00 fe 00000000 00000000 00000000")}));
  EXPECT_EQ(exchange.policyKinds, std::vector<std::int32_t>{SEND_KIND_INFORMATIONAL});
  // Starts as true so that the call itself has to write false.
  bool waiting = true;
  // Asks one millisecond after the 5000 that RetryPolicy gave. With a retry count of 0 nothing is
  // sent again and nothing is left to wait for.
  ASSERT_EQ(exchange.buffer.CheckRetransmit(exchange.buffer.Now() + 5001, waiting), MSUCCESS);
  EXPECT_FALSE(waiting);
  EXPECT_EQ(exchange.sent.size(), 1u);
}

TEST(AttributePayload, ReadAndWritten) {
  mTList<C_ModeConfigAttribute> list;
  // 16520 is 0x4088. A basic attribute sets the top bit, making c088, and carries its value in
  // place of a length. The variable one below, 16521 or 4089, writes its length 3 and then the
  // data.
  ASSERT_EQ(list.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigBasicAttribute(16520, 1))), MSUCCESS);
  StatusCode status = MSUCCESS;
  ASSERT_EQ(list.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigVariableAttribute(status, 16521, View(Hex("616263"))))),
            MSUCCESS);
  DynamicByteArray message;
  ASSERT_EQ(WriteAttributePayload(NEXT_PAYLOAD_NONE, 2, 0x1234, list, message), MSUCCESS);
  const Bytes wire = ToBytes(message);
  EXPECT_EQ(wire, Hex("00 00 00 13 02 00 1234 c088 0001 4089 0003 616263"));

  C_AttributePayload read(status, View(wire));
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(read.Type(), 2);
  EXPECT_EQ(read.Identifier(), 0x1234);
  // The sum is 8 bytes up to the identifier, 4 for the basic attribute and 4 + 3 for the variable
  // one, 19 or 13 in hex.
  EXPECT_EQ(read.PayloadLength(), 19);
  EXPECT_EQ(CountOf(read.Attributes()), 2u);

  struct Case {
    const char* name;
    // Eight bytes is the smallest payload, one with no attributes. In the last row 14 bytes are
    // present, but the attribute claims 9 bytes of data where 2 remain.
    Bytes payload;
    StatusCode status;
    std::uint32_t attributes;
  } cases[] = {
      {"exactly 8 bytes", Hex("00 00 00 08 01 00 0001"), MSUCCESS, 0},
      {"7 bytes", Hex("00 00 00 07 01 00 00"), MERR_MALFORMED, 0},
      {"an attribute running past the end", Hex("00 00 00 0e 01 00 0001 4089 0009 6162"), MERR_MALFORMED, 0},
  };
  for (const Case& c : cases) {
    // Each constructor reports through the same status, so it is read before the next row
    // overwrites it.
    C_AttributePayload payload(status, View(c.payload));
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status == MSUCCESS) {
      EXPECT_EQ(CountOf(payload.Attributes()), c.attributes) << c.name;
    }
  }
}

// Whole messages from the writers as an independent decoder reads them, field by field.
TEST_F(ReceivedMessageTest, GoldenMessagesDecodeInTshark) {
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap not installed; the decoder check is skipped";
  FakeExchange exchange;
  const C_CookiePair cookies = Cookies();
  std::vector<std::vector<std::uint8_t>> messages;

  // Main mode, first message: SA then a vendor ID.
  C_ProposalList proposals;
  C_SAParametersList proposal;
  C_SAParameters record;
  SetSAType(record, SA_TYPE_ISAKMP);
  // The encryption value 5 and the group 2 come back as tshark fields below, which ties the values
  // set here to their places on the wire.
  SetISAKMPEncryptionAlgorithm(record, 5);
  SetISAKMPHashAlgorithm(record, 2);
  SetISAKMPAuthenticationMethod(record, 1);
  record.HasGroupDescription = 1;
  record.GroupDescription = 2;
  StatusCode status = MSUCCESS;
  proposal.Append(status, record);
  proposals.Append(status, proposal);
  ASSERT_EQ(WriteHeader(exchange.buffer, cookies, EXCHANGE_MAIN, NEXT_PAYLOAD_SA), MSUCCESS);
  ASSERT_EQ(WriteSAPayload(proposals, NEXT_PAYLOAD_VENDOR_ID, ConstByteArray(), ConstByteArray(), 2,
                           exchange.buffer.Message(), false),
            MSUCCESS);
  ASSERT_EQ(AppendPayload(NEXT_PAYLOAD_NONE, View(Hex("4048b7d56ebce88525e7de7f00d6c2d3")), exchange.buffer.Message()),
            MSUCCESS);
  ASSERT_EQ(exchange.FinishAndSend(SEND_KIND_NORMAL, 0), MSUCCESS);
  // Copied right away; the transaction that follows is built in the same buffer.
  messages.push_back(exchange.sent.back());

  // A transaction: a mode-config request for the internal address.
  mTList<C_ModeConfigAttribute> list;
  ASSERT_EQ(list.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigVariableAttribute(status, 1, ConstByteArray()))),
            MSUCCESS);
  ASSERT_EQ(WriteTransactionHeader(exchange.buffer, cookies, NEXT_PAYLOAD_ATTRIBUTE, 0x0A0B0C0D), MSUCCESS);
  ASSERT_EQ(WriteAttributePayload(NEXT_PAYLOAD_NONE, 1, 0x77, list, exchange.buffer.Message()), MSUCCESS);
  ASSERT_EQ(exchange.FinishAndSend(SEND_KIND_TRANSACTION, 0), MSUCCESS);
  messages.push_back(exchange.sent.back());

  // Gives one line per message with tabs between the fields in this order. A field that a message
  // lacks leaves an empty column, so the main mode line ends in three empty columns and the
  // transaction line has four in its middle.
  auto lines = kvtest::TsharkFields(
      messages, {"isakmp.ispi", "isakmp.rspi", "isakmp.nextpayload", "isakmp.version", "isakmp.exchangetype", "isakmp.flags",
                 "isakmp.messageid", "isakmp.length", "isakmp.sa.doi", "isakmp.prop.protoid",
                 "isakmp.ike.attr.encryption_algorithm", "isakmp.ike.attr.group_description", "isakmp.cfg.type",
                 "isakmp.cfg.identifier", "isakmp.cfg.attr.type"});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2u);
  // The next-payload field repeats for the header and each payload in the order of the chain.
  EXPECT_EQ((*lines)[0], "a0a1a2a3a4a5a6a7\tb0b1b2b3b4b5b6b7\t1,13,0,0,0\t0x10\t2\t0x00\t0x00000000\t92\t1\t1\t5\t2\t\t\t");
  // The length is 28 + 8 + 4 = 40, as the requested attribute has no data, and the identifier 0x77
  // is printed as 119.
  EXPECT_EQ((*lines)[1], "a0a1a2a3a4a5a6a7\tb0b1b2b3b4b5b6b7\t14,0\t0x10\t6\t0x00\t0x0a0b0c0d\t40\t\t\t\t\t1\t119\t1");
}

// The clock of the log's repeat gates in the test below.
std::uint64_t g_fakeMilliseconds = 0;
// A plain function without arguments, so the time it returns has to live in a global.
std::uint64_t FakeMilliseconds() { return g_fakeMilliseconds; }

// A sender of 50 refused datagrams a second for 200 seconds: the refusal is written once an
// interval, each later line with the number left out since, and all 10,000 are accounted for.
TEST_F(ReceivedMessageTest, RefusalsAtASendersRateWriteALineAnInterval) {
  SuiteLog log;
  log.Open();
  g_fakeMilliseconds = 1000;
  // Must be in place before the first refusal, so that the repeat gate measures all its intervals
  // on the fake clock.
  SetLogRepeatClock(FakeMilliseconds);
  const Bytes message = VendorChain(300);
  constexpr int kDatagrams = 10000;
  testing::internal::CaptureStdout();
  int refused = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    StatusCode status = MSUCCESS;
    C_ReceivedMessage received(status, View(message));
    if (received.ParsePayloads() == MERR_MALFORMED) ++refused;
    // Twenty milliseconds per datagram is 50 a second, and 10,000 of them cover 200 seconds
    // without any real waiting.
    g_fakeMilliseconds += 20;
  }
  const std::string logged = testing::internal::GetCapturedStdout();
  // Puts the normal clock back before the first check, so no later outcome in this test can leave
  // the fake one behind for other tests.
  SetLogRepeatClock(nullptr);
  log.Close();
  EXPECT_EQ(refused, kDatagrams);

  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = logged.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(logged.substr(start, end - start));
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 36u) << logged.substr(0, 2000);
  long accounted = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // rfind from position 0 matches only at the start of the line, so this is a prefix test.
    EXPECT_EQ(lines[i].rfind("Message refused: more than 256 payloads", 0), 0u) << lines[i];
    unsigned more = 0;
    const std::size_t at = lines[i].find(" ... ");
    // The first line has nothing held back before it and so carries no number; each later line
    // must have one.
    if (i == 0) {
      EXPECT_EQ(at, std::string::npos) << lines[i];
    } else {
      // An ASSERT, because the position is used as an offset in the next statement and npos would
      // point outside the text.
      ASSERT_NE(at, std::string::npos) << lines[i];
      ASSERT_EQ(std::sscanf(lines[i].c_str() + at, " ... %u more like it", &more), 1) << lines[i];
    }
    // A line stands for its own refusal plus those it reports as left out, so one ending in 499
    // more adds 500.
    accounted += 1 + more;
  }
  // Those after the last line are still held back, fewer than one interval's worth.
  EXPECT_GT(accounted, kDatagrams - 500);
  EXPECT_LE(accounted, kDatagrams);
}

}  // namespace
