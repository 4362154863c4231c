// kvfw's PPP roads between the simulated ASYNCMAC adapter and the RAS stand-in: the TAPI line
// bookkeeping through the dial-up sequence, the OID and status bookkeeping, line look-ups, the
// IP roads to and from the engine, the negotiation edits on the wire (read by tshark), the pools
// and counts of the completions, and the bounds on what the adapter and the stack hand in.
#include <filesystem>

#include "kvfw/binlog/binlog.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "support/tunnel_esp_sa.h"
#include "tests/kvfw/ppp_fixture.h"
#include "tests/kvfw/ppp_pcap.h"

namespace kvtest {
namespace {

constexpr UCHAR kDevice[4] = {10, 0, 0, 2};
constexpr UCHAR kGateway[4] = {10, 0, 0, 1};
const Bytes kAddressControlIp = {0xFF, 0x03, 0x00, 0x21};

std::uintptr_t Word(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

class KvFwPpp : public PppFixture {
 protected:
  std::string Temp(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("kvfw_ppp_" + std::to_string(::getpid()) + "_" + name)).string();
  }
};

TEST_F(KvFwPpp, TheObjectIdentifiersAndStatusesHaveTheirValues) {
  const std::pair<ULONG, ULONG> values[] = {
      {OID_TAPI_GET_DEV_CAPS, 0x07030110u}, {OID_TAPI_OPEN, 0x07030117u},        {OID_TAPI_MAKE_CALL, 0x07030115u},
      {OID_TAPI_CLOSE, 0x07030103u},        {OID_TAPI_CLOSE_CALL, 0x07030104u},  {OID_WAN_GET_LINK_INFO, 0x04010109u},
      {OID_WAN_SET_LINK_INFO, 0x04010108u}, {OID_WAN_GET_INFO, 0x04010107u},
      {static_cast<ULONG>(NDIS_STATUS_WAN_LINE_UP), 0x40010008u},
      {static_cast<ULONG>(NDIS_STATUS_TAPI_INDICATION), 0x40010080u},
      {static_cast<ULONG>(NDIS_STATUS_ADAPTER_NOT_FOUND), 0xC0010006u},
      {static_cast<ULONG>(NDIS_STATUS_NOT_RECOGNIZED), 0x00010001u},
      {static_cast<ULONG>(NDIS_STATUS_INVALID_LENGTH), 0xC0010014u},
      {PPP_COMPRESS_ADDRESS_CONTROL, 0x200u}, {PPP_COMPRESS_PROTOCOL_FIELD, 0x400u}, {RAS_FRAMING, 0x1u},
      {PPP_MULTILINK_FRAMING, 0x10u},
  };
  for (auto [value, expected] : values) EXPECT_EQ(value, expected);
}

// The TAPI line bookkeeping through the dial-up sequence: each step and what the line holds after.
TEST_F(KvFwPpp, TheDialUpSequenceKeepsTheLine) {
  Bind();
  struct Expected {
    bool engine;
    const void* tapi_line;
    const void* miniport_line;
    const void* tapi_call;
    const void* miniport_call;
    const void* link_handle;
    bool link_context;
  };
  auto check = [&](const char* step, const Expected& e) {
    SCOPED_TRACE(step);
    KvFwLine* line = Line();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->engine_context != nullptr, e.engine);
    EXPECT_EQ(line->tapi_line, e.tapi_line);
    EXPECT_EQ(line->miniport_line, e.miniport_line);
    EXPECT_EQ(line->tapi_call, e.tapi_call);
    EXPECT_EQ(line->miniport_call, e.miniport_call);
    EXPECT_EQ(line->link_handle, e.link_handle);
    EXPECT_EQ(line->link_context != nullptr, e.link_context);
    if (e.link_context) {
      EXPECT_EQ(line->link_context, mac_->LinkContext(0));
    }
  };
  const void* ht = &wan_;  // the stand-in's TAPI line and call handles
  ASSERT_EQ(wan_.ProviderInitialize(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Line(), nullptr);
  std::u16string name;
  ASSERT_EQ(wan_.GetDevCaps(0, &name), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(name, u"Serial Cable on COM1:");
  check("GET_DEV_CAPS", {false, nullptr, nullptr, nullptr, nullptr, nullptr, false});
  EXPECT_EQ(kvfw::ImDriver_Text(&Line()->name), u"Serial Cable on COM1:");
  ASSERT_EQ(wan_.GetDevCaps(0, &name), NDIS_STATUS_SUCCESS);
  KvFwLine* second = nullptr;
  ImDriver_FindLine(nullptr, KvFwLineKey::DeviceId, 0, &second);
  EXPECT_EQ(second, Line()) << "one line per device";
  ASSERT_EQ(wan_.Open(0), NDIS_STATUS_SUCCESS);
  check("OPEN", {true, ht, mac_->LineHandle(0), nullptr, nullptr, nullptr, false});
  ASSERT_EQ(engine_.created.size(), 1u);
  EXPECT_EQ(engine_.created[0].medium, KVIPSEC_MEDIUM_WAN);
  EXPECT_EQ(engine_.created[0].name, u"Serial Cable on COM1:");
  EXPECT_EQ(engine_.created[0].line, Line());
  ASSERT_EQ(wan_.MakeCall(), NDIS_STATUS_SUCCESS);
  check("MAKE_CALL", {true, ht, mac_->LineHandle(0), ht, mac_->CallHandle(0), nullptr, false});
  ASSERT_EQ(mac_->Connect(), NDIS_STATUS_SUCCESS);
  check("line up", {true, ht, mac_->LineHandle(0), ht, mac_->CallHandle(0), mac_->LinkHandle(0), true});
  ASSERT_EQ(SetLinkInfo(0x600, 0x200, 16), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Line()->link.send_framing_bits, 0x600u);
  EXPECT_EQ(Line()->link.recv_framing_bits, 0x200u);
  EXPECT_EQ(Line()->link.header_padding, 16u);
  NDIS_WAN_GET_LINK_INFO asked{};
  asked.NdisLinkHandle = mac_->LinkHandle(0);
  ULONG written = 0;
  ULONG needed = 0;
  Line()->link = {};
  ASSERT_EQ(wan_.Query(OID_WAN_GET_LINK_INFO, &asked, sizeof asked, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Line()->link.send_framing_bits, 0x600u) << "GET_LINK_INFO copies the answer";
  EXPECT_EQ(Line()->link.send_accm, 0xFFFFFFFFu);
  ASSERT_EQ(wan_.Drop(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(wan_.CloseCall(), NDIS_STATUS_SUCCESS);
  check("CLOSE_CALL", {true, ht, mac_->LineHandle(0), nullptr, nullptr, nullptr, false});
  ASSERT_EQ(wan_.Close(), NDIS_STATUS_SUCCESS);
  check("CLOSE", {false, nullptr, nullptr, nullptr, nullptr, nullptr, false});
  ASSERT_EQ(engine_.destroyed.size(), 1u);
  // The incoming-call road: LINE_NEWCALL gives the miniport's call handle, RAS's comes back.
  ASSERT_EQ(wan_.Open(0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mac_->IncomingCall(), NDIS_STATUS_SUCCESS);
  check("LINE_NEWCALL", {true, ht, mac_->LineHandle(0), ht, mac_->CallHandle(0), nullptr, false});
  ASSERT_EQ(mac_->Connect(), NDIS_STATUS_SUCCESS);
  check("incoming line up", {true, ht, mac_->LineHandle(0), ht, mac_->CallHandle(0), mac_->LinkHandle(0), true});
  // The halt frees the line and destroys the context that is still open.
  host_->Unload();
  EXPECT_EQ(engine_.destroyed.size(), 2u);
  EXPECT_EQ(kvfw::testing::KvFwAdapters(), nullptr);
  EXPECT_TRUE(kvfw::ImList_Empty(&kvfw::ImDriver().lines));
}

// The requests of the bookkeeping: what each does before it is forwarded and on completion.
TEST_F(KvFwPpp, TheRequestTableBeforeAndAfterForwarding) {
  Bind();
  std::vector<NDIS_OID> reached;
  NDIS_STATUS fail_oid_status = NDIS_STATUS_SUCCESS;
  NDIS_OID fail_oid = 0;
  mac_->intercept = [&](PNDIS_REQUEST request, NDIS_STATUS* status) {
    reached.push_back(request->DATA.Oid);
    if (request->DATA.Oid != fail_oid) return false;
    *status = fail_oid_status;
    return true;
  };
  auto reached_adapter = [&](NDIS_OID oid) { return std::find(reached.begin(), reached.end(), oid) != reached.end(); };
  ASSERT_EQ(wan_.ProviderInitialize(0), NDIS_STATUS_SUCCESS);

  // Before forwarding: OPEN and MAKE_CALL of a line that is not there never reach the adapter.
  EXPECT_EQ(wan_.Open(0), NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_FALSE(reached_adapter(OID_TAPI_OPEN));
  // GET_DEV_CAPS makes the line even when the adapter fails it; the name comes only on success.
  fail_oid = OID_TAPI_GET_DEV_CAPS;
  fail_oid_status = NDIS_STATUS_FAILURE;
  EXPECT_EQ(wan_.GetDevCaps(0, nullptr), NDIS_STATUS_FAILURE);
  ASSERT_NE(Line(), nullptr);
  EXPECT_EQ(Line()->name.Length, 0u);
  fail_oid = 0;
  // An engine that refuses the context fails the open with its status, before the adapter.
  engine_.refuse_create = 0xC0010015u;
  reached.clear();
  EXPECT_EQ(wan_.Open(0), NdisStatus(0xC0010015u));
  EXPECT_FALSE(reached_adapter(OID_TAPI_OPEN));
  engine_.refuse_create = 0;
  // The adapter failing the open: the context is destroyed, the line handles cleared.
  fail_oid = OID_TAPI_OPEN;
  EXPECT_EQ(wan_.Open(0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(engine_.created.size(), 1u);
  EXPECT_EQ(engine_.destroyed.size(), 1u);
  EXPECT_EQ(Line()->engine_context, nullptr);
  EXPECT_EQ(Line()->tapi_line, nullptr);
  EXPECT_EQ(Line()->miniport_line, nullptr);
  fail_oid = 0;
  ASSERT_EQ(wan_.Open(0), NDIS_STATUS_SUCCESS);
  // MAKE_CALL failed by the adapter clears both call handles.
  fail_oid = OID_TAPI_MAKE_CALL;
  EXPECT_EQ(wan_.MakeCall(), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Line()->tapi_call, nullptr);
  EXPECT_EQ(Line()->miniport_call, nullptr);
  fail_oid = 0;
  // GET_LINK_INFO of a link no line has: refused before the adapter.
  NDIS_WAN_GET_LINK_INFO info{};
  info.NdisLinkHandle = mac_->LinkHandle(0);
  ULONG written = 0;
  ULONG needed = 0;
  reached.clear();
  EXPECT_EQ(wan_.Query(OID_WAN_GET_LINK_INFO, &info, sizeof info, &written, &needed), NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_FALSE(reached_adapter(OID_WAN_GET_LINK_INFO));
  // Failed CLOSE_CALL, SET_LINK_INFO and CLOSE change nothing.
  ASSERT_EQ(wan_.MakeCall(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mac_->Connect(), NDIS_STATUS_SUCCESS);
  for (NDIS_OID oid : {OID_TAPI_CLOSE_CALL, OID_TAPI_CLOSE}) {
    fail_oid = oid;
    EXPECT_EQ(oid == OID_TAPI_CLOSE_CALL ? wan_.CloseCall() : wan_.Close(), NDIS_STATUS_FAILURE);
    EXPECT_NE(Line()->engine_context, nullptr);
    EXPECT_NE(Line()->miniport_call, nullptr);
    EXPECT_NE(Line()->link_handle, nullptr);
  }
  fail_oid = OID_WAN_SET_LINK_INFO;
  EXPECT_EQ(SetLinkInfo(0x600, 0x600), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Line()->link.send_framing_bits, 0u);
  fail_oid = 0;
  EXPECT_EQ(SetLinkInfo(0x600, 0x600), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Line()->link.send_framing_bits, 0x600u);
}

// OID_WAN_GET_INFO reaches the upper protocol with HeaderPadding at least 14 and without the RAS
// and multilink framing bits, and the adjusted answer is kept in the adapter.
TEST_F(KvFwPpp, TheWanInformationIsAdjusted) {
  struct Case {
    ULONG padding;
    ULONG expected;
  };
  for (const Case c : {Case{0, 14}, Case{13, 14}, Case{14, 14}, Case{20, 20}}) {
    SCOPED_TRACE(c.padding);
    ndis::AsyncMac::Config config;
    config.info.HeaderPadding = c.padding;
    config.info.TailPadding = 3;
    Bind(config);
    EXPECT_EQ(adapter_->wan_info.HeaderPadding, c.padding) << "the bind's own query keeps the answer";
    NDIS_WAN_INFO info{};
    ASSERT_EQ(wan_.GetInfo(&info), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(info.HeaderPadding, c.expected);
    EXPECT_EQ(info.FramingBits, PPP_FRAMING | PPP_COMPRESS_ADDRESS_CONTROL | PPP_COMPRESS_PROTOCOL_FIELD |
                                    PPP_ACCM_SUPPORTED);
    EXPECT_EQ(info.TailPadding, 3u);
    EXPECT_EQ(std::memcmp(&adapter_->wan_info, &info, sizeof info), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(KvFwPpp, LinesAreFoundByEachOfTheirSevenKeys) {
  Bind();
  KvFwLine* other = KvFw_CreateLine(adapter_, 7);
  KvFwLine* line = KvFw_CreateLine(adapter_, 3);
  ASSERT_NE(line, nullptr);
  static char handles[6];
  line->tapi_line = &handles[0];
  line->miniport_line = &handles[1];
  line->tapi_call = &handles[2];
  line->miniport_call = &handles[3];
  line->link_context = &handles[4];
  line->link_handle = &handles[5];
  const std::pair<KvFwLineKey, std::uintptr_t> keys[] = {
      {KvFwLineKey::DeviceId, 3},
      {KvFwLineKey::TapiLine, Word(&handles[0])},
      {KvFwLineKey::MiniportLine, Word(&handles[1])},
      {KvFwLineKey::TapiCall, Word(&handles[2])},
      {KvFwLineKey::MiniportCall, Word(&handles[3])},
      {KvFwLineKey::LinkContext, Word(&handles[4])},
      {KvFwLineKey::LinkHandle, Word(&handles[5])},
  };
  for (auto [key, value] : keys) {
    SCOPED_TRACE(static_cast<int>(key));
    for (kvfw::ImAdapter* scope : {adapter_, static_cast<kvfw::ImAdapter*>(nullptr)}) {
      KvFwLine* found = nullptr;
      EXPECT_EQ(ImDriver_FindLine(scope, key, value, &found), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(found, line);
      found = other;
      EXPECT_EQ(ImDriver_FindLine(scope, key, value + 100, &found), NdisStatus(0xC0010006u));
      EXPECT_EQ(found, nullptr);
      // The other line has none of the handles set: a handle of 0 finds no line.
      if (key != KvFwLineKey::DeviceId) {
        found = other;
        EXPECT_EQ(ImDriver_FindLine(scope, key, 0, &found), NdisStatus(0xC0010006u));
        EXPECT_EQ(found, nullptr);
      }
    }
  }
}

// The line-up and TAPI-event indications: which line they name, what it keeps before and after
// the upper protocol has seen them, and buffers too short for their record passed on untouched.
TEST_F(KvFwPpp, LineUpAndIncomingCallIndications) {
  Bind();
  KvFwLine* line = KvFw_CreateLine(adapter_, 0);
  KvFwLine* other = KvFw_CreateLine(adapter_, 1);
  static char handles[8];
  line->tapi_line = &handles[0];
  line->tapi_call = &handles[1];
  other->tapi_call = &handles[2];
  other->link_context = &handles[3];
  auto status = [&](NDIS_STATUS code, void* buffer, UINT size) { kvfw::ImDriver_Status(adapter_, code, buffer, size); };

  // Link context 0: the line whose TAPI call handle is the connection wrapper id. The upper
  // protocol (the stand-in) writes its link context, which the line keeps.
  NDIS_MAC_LINE_UP up{};
  up.ConnectionWrapperID = &handles[1];
  up.NdisLinkHandle = &handles[4];
  status(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
  EXPECT_EQ(line->link_handle, &handles[4]);
  ASSERT_NE(up.NdisLinkContext, nullptr);
  EXPECT_EQ(line->link_context, up.NdisLinkContext);
  EXPECT_EQ(other->link_handle, nullptr);
  // A nonzero link context names the line by its context, whatever the wrapper id.
  NDIS_MAC_LINE_UP again{};
  again.ConnectionWrapperID = &handles[1];
  again.NdisLinkHandle = &handles[5];
  again.NdisLinkContext = &handles[3];
  status(NDIS_STATUS_WAN_LINE_UP, &again, sizeof again);
  EXPECT_EQ(other->link_handle, &handles[5]);
  EXPECT_EQ(line->link_handle, &handles[4]);
  // A wrapper id no line has changes nothing.
  NDIS_MAC_LINE_UP stray{};
  stray.ConnectionWrapperID = &handles[6];
  stray.NdisLinkHandle = &handles[7];
  status(NDIS_STATUS_WAN_LINE_UP, &stray, sizeof stray);
  EXPECT_NE(line->link_handle, &handles[7]);
  EXPECT_NE(other->link_handle, &handles[7]);

  // Message 500 (LINE_NEWCALL): parameter 1 before, parameter 2 (the upper layer's) after.
  NDIS_TAPI_EVENT call{&handles[0], nullptr, LINE_NEWCALL, Word(&handles[6]), 0, 0};
  line->tapi_call = nullptr;
  status(NDIS_STATUS_TAPI_INDICATION, &call, sizeof call);
  EXPECT_EQ(line->miniport_call, static_cast<void*>(&handles[6]));
  EXPECT_EQ(line->tapi_call, static_cast<void*>(&wan_)) << "the stand-in's call handle";
  // Other messages, or a TAPI line handle of 0, are not bookkept.
  NDIS_TAPI_EVENT state{&handles[0], nullptr, LINE_CALLSTATE, Word(&handles[7]), 0, 0};
  status(NDIS_STATUS_TAPI_INDICATION, &state, sizeof state);
  NDIS_TAPI_EVENT no_line{nullptr, nullptr, LINE_NEWCALL, Word(&handles[7]), 0, 0};
  status(NDIS_STATUS_TAPI_INDICATION, &no_line, sizeof no_line);
  EXPECT_EQ(line->miniport_call, static_cast<void*>(&handles[6]));

  // Buffers a byte short of their record: read by nobody, passed on.
  const std::size_t before = wan_.Statuses().size();
  for (auto [code, size] : {std::pair{NDIS_STATUS_WAN_LINE_UP, sizeof(NDIS_MAC_LINE_UP)},
                            std::pair{NDIS_STATUS_TAPI_INDICATION, sizeof(NDIS_TAPI_EVENT)}}) {
    auto buffer = std::make_unique<UCHAR[]>(size - 1);
    std::memset(buffer.get(), 0x5A, size - 1);
    status(code, buffer.get(), static_cast<UINT>(size - 1));
    for (std::size_t i = 0; i + 1 < size; ++i) ASSERT_EQ(buffer[i], 0x5A);
  }
  EXPECT_EQ(wan_.Statuses().size(), before + 2) << "both went up";
  EXPECT_EQ(line->link_handle, &handles[4]);
  EXPECT_EQ(line->miniport_call, static_cast<void*>(&handles[6]));
}

// An ICMP echo in FF 03 00 21 from the wire reaches the engine as an Ethernet frame from and to
// the adapter's WAN address with type 0800 and up to RAS in the line's receive framing; the reply
// from RAS reaches the engine the same way and leaves in the line's send framing. Checked by tshark.
TEST_F(KvFwPpp, IpDatagramsCrossTheEngineWithAnEthernetHeader) {
  Bind();
  Dial();
  struct Case {
    ULONG send;
    ULONG receive;
    Bytes send_header;
    Bytes receive_header;
  };
  const Case cases[] = {
      {0, 0, {0xFF, 0x03, 0x00, 0x21}, {0xFF, 0x03, 0x00, 0x21}},
      {PPP_COMPRESS_ADDRESS_CONTROL | PPP_COMPRESS_PROTOCOL_FIELD, PPP_COMPRESS_ADDRESS_CONTROL, {0x21}, {0x00, 0x21}},
      {PPP_COMPRESS_PROTOCOL_FIELD, PPP_COMPRESS_ADDRESS_CONTROL | PPP_COMPRESS_PROTOCOL_FIELD, {0xFF, 0x03, 0x21},
       {0x21}},
  };
  std::vector<Bytes> wire;
  std::uint16_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    ASSERT_EQ(SetLinkInfo(c.send, c.receive), NDIS_STATUS_SUCCESS);
    engine_.received.clear();
    engine_.sent.clear();
    stack_.clear();
    const Bytes echo = IcmpEcho(kGateway, kDevice, 8, ++sequence);
    const Bytes request = Framed(kAddressControlIp, echo);
    ASSERT_EQ(mac_->Receive(request), NDIS_STATUS_SUCCESS);
    wire.push_back(request);
    ASSERT_EQ(engine_.received.size(), 1u);
    const Bytes& seen = engine_.received[0];
    ASSERT_EQ(seen.size(), 14 + echo.size());
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 6), Bytes(kAddress, kAddress + 6));
    EXPECT_EQ(Bytes(seen.begin() + 6, seen.begin() + 12), Bytes(kAddress, kAddress + 6));
    EXPECT_EQ(seen[12], 0x08);
    EXPECT_EQ(seen[13], 0x00);
    EXPECT_EQ(Bytes(seen.begin() + 14, seen.end()), echo);
    ASSERT_EQ(Stack().size(), 1u);
    EXPECT_EQ(Stack()[0], Framed(c.receive_header, echo));
    EXPECT_EQ(Line()->receive_complete_owed.load(), false);

    const Bytes reply = IcmpEcho(kDevice, kGateway, 0, sequence);
    const std::size_t sent_before = mac_->Sent().size();
    EXPECT_EQ(wan_.Send(Framed(kAddressControlIp, reply).data(), reply.size() + 4), NDIS_STATUS_PENDING);
    ASSERT_EQ(engine_.sent.size(), 1u);
    EXPECT_EQ(Bytes(engine_.sent[0].begin(), engine_.sent[0].begin() + 6), Bytes(kAddress, kAddress + 6));
    EXPECT_EQ(Bytes(engine_.sent[0].begin() + 14, engine_.sent[0].end()), reply);
    ASSERT_EQ(mac_->Sent().size(), sent_before + 1);
    EXPECT_EQ(mac_->Sent().back(), Framed(c.send_header, reply));
    wire.push_back(mac_->Sent().back());
    EXPECT_EQ(wan_.SendsOutstanding(), 0u);
    EXPECT_EQ(adapter_->outstanding_sends.load(), 0);
  }
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  const std::string pcap = Temp("icmp.pcap");
  WritePppPcap(pcap, wire);
  const std::vector<std::string> lines = TsharkFields(pcap, {"ppp.protocol", "ip.src", "ip.dst", "icmp.type", "icmp.checksum.status"});
  std::filesystem::remove(pcap);
  ASSERT_EQ(lines.size(), wire.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool echo = i % 2 == 0;
    EXPECT_EQ(lines[i], std::string("0x0021\t") + (echo ? "10.0.0.1\t10.0.0.2\t8" : "10.0.0.2\t10.0.0.1\t0") + "\t1")
        << "frame " << i;
  }
}

// The negotiation on the wire: a VJ request from RAS leaves with the option as type 0, the peer's
// rejection of it comes up as a rejection of option 2, MPPC is asked for with no bits; LCP passes.
TEST_F(KvFwPpp, NegotiationEditsOnTheWireAsTsharkReadsThem) {
  Bind();
  Dial();
  const Bytes ipcp_header = {0xFF, 0x03, 0x80, 0x21};
  const Bytes ccp_header = {0xFF, 0x03, 0x80, 0xFD};
  const Bytes request = Framed(ipcp_header, {0x01, 0x01, 0x00, 0x10, 0x03, 0x06, 10, 0, 0, 2, 0x02, 0x06, 0x00, 0x2D,
                                             0x0F, 0x01});
  const Bytes reject = Framed(ipcp_header, {0x04, 0x01, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x2D, 0x0F, 0x01});
  const Bytes nak = Framed(ipcp_header, {0x03, 0x02, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x2D, 0x0F, 0x01});
  const Bytes mppc = Framed(ccp_header, {0x01, 0x03, 0x00, 0x0A, 0x12, 0x06, 0x01, 0x00, 0x00, 0x41});
  const Bytes lcp = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x04, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04};
  for (const Bytes& frame : {request, mppc, lcp}) ASSERT_EQ(wan_.Send(frame.data(), frame.size()), NDIS_STATUS_SUCCESS);
  for (const Bytes& frame : {reject, nak, lcp}) ASSERT_EQ(mac_->Receive(frame), NDIS_STATUS_SUCCESS);
  const std::vector<Bytes> sent = mac_->Sent();
  const std::vector<Bytes> up = Stack();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(sent[2], lcp);
  EXPECT_EQ(up[2], lcp);
  EXPECT_TRUE(engine_.received.empty());
  EXPECT_TRUE(engine_.sent.empty());
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  const std::string pcap = Temp("negotiation.pcap");
  WritePppPcap(pcap, {request, sent[0], up[0], up[1], mppc, sent[1]});
  const std::vector<std::string> lines =
      TsharkFields(pcap, {"ppp.protocol", "ppp.code", "ipcp.opt.compress_proto", "ccp.opt.type", "ccp.opt.supported_bits"});
  std::filesystem::remove(pcap);
  const std::vector<std::string> expected = {
      "0x8021\t1\t0x002d\t\t",            // RAS's request with VJ
      "0x8021\t1\t\t\t",                  // on the wire: no compression option left
      "0x8021\t4\t0x002d\t\t",            // the peer's rejection, as RAS gets it
      "0x8021\t4\t0x002d\t\t",            // the peer's nak of the stand-in, as a rejection
      "0x80fd\t1\t\t18\t0x01000041",      // RAS's MPPC request
      "0x80fd\t1\t\t18\t0x00000000",      // on the wire
  };
  EXPECT_EQ(lines, expected);
}

// Head room of an engine frame: the larger HeaderPadding of adapter and line plus 4; tail room the
// larger TailPadding; the PPP header right in front of the datagram.
TEST_F(KvFwPpp, EngineFramesGetTheHeadRoomOfAdapterAndLine) {
  struct Case {
    ULONG adapter;
    ULONG line;
    ULONG adapter_tail;
    ULONG line_tail;
  };
  for (const Case c : {Case{14, 0, 0, 0}, Case{14, 30, 2, 5}, Case{40, 20, 6, 1}}) {
    SCOPED_TRACE(testing::Message() << c.adapter << " " << c.line);
    ndis::AsyncMac::Config config;
    config.info.HeaderPadding = c.adapter;
    config.info.TailPadding = c.adapter_tail;
    Bind(config);
    Dial();
    KvFwLine* line = Line();
    line->link.header_padding = c.line;
    line->link.tail_padding = c.line_tail;
    line->link.send_framing_bits = 0;
    PNDIS_PACKET packet = nullptr;
    ASSERT_EQ(KvFw_AllocatePacket(line, &packet), NDIS_STATUS_SUCCESS);
    const Bytes frame = Framed(Bytes(14, 0xEE), IcmpEcho(kDevice, kGateway, 0));
    PNDIS_BUFFER buffer = nullptr;
    ASSERT_EQ(KvFw_AllocateBuffer(line, static_cast<UINT>(frame.size()), &buffer), NDIS_STATUS_SUCCESS);
    std::memcpy(buffer->VirtualAddress, frame.data(), frame.size());
    NdisChainBufferAtBack(packet, buffer);
    PNDIS_WAN_PACKET wrapper = nullptr;
    ASSERT_EQ(KvFw_BuildWanFrame(line, packet, &wrapper), NDIS_STATUS_SUCCESS);
    const ULONG head = std::max(c.adapter, c.line) + 4;
    const ULONG tail = std::max(c.adapter_tail, c.line_tail);
    EXPECT_EQ(static_cast<ULONG>(wrapper->CurrentBuffer - wrapper->StartBuffer), head - 4);
    // The flat buffer holds the whole packet's length behind the head room, and the tail room.
    EXPECT_EQ(static_cast<std::size_t>(wrapper->EndBuffer - wrapper->StartBuffer + 1), head + tail + frame.size());
    EXPECT_EQ(Bytes(wrapper->CurrentBuffer, wrapper->CurrentBuffer + wrapper->CurrentLength),
              Framed(kAddressControlIp, Bytes(frame.begin() + 14, frame.end())));
    EXPECT_EQ(adapter_->outstanding_sends.load(), 1);
    KvFw_WanSendComplete(adapter_, wrapper, NDIS_STATUS_SUCCESS);  // gives the packet back to the engine
    EXPECT_EQ(adapter_->outstanding_sends.load(), 0);
    EXPECT_EQ(NdisPacketPoolUsage(adapter_->engine_pool), 1u) << "the engine's packet stays the engine's";
    kvfw::ImDriver_FreePacket(packet);
    TearDown();
    SetUp();
  }
}

// Return by pool, the send completions with their outstanding-send count, the receive-complete
// owed flag.
TEST_F(KvFwPpp, PoolsCompletionsAndCounts) {
  ndis::AsyncMac::Config config;
  config.pend_sends = true;
  Bind(config);
  Dial();
  KvFwLine* line = Line();
  // ReturnPacket: the engine pool's packets are freed; the send and receive pools' are left alone;
  // any other packet goes back to the adapter that indicated it.
  PNDIS_PACKET engine_packet = nullptr;
  ASSERT_EQ(KvFw_AllocatePacket(line, &engine_packet), NDIS_STATUS_SUCCESS);
  KvFw_ReturnPacket(line, engine_packet);
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->engine_pool), 0u);
  for (NDIS_HANDLE pool : {adapter_->send_pool, adapter_->receive_pool}) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, pool);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    KvFw_ReturnPacket(line, packet);
    EXPECT_EQ(NdisPacketPoolUsage(pool), 1u);
    NdisFreePacket(packet);
  }
  NDIS_HANDLE foreign_pool = nullptr;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisAllocatePacketPool(&status, &foreign_pool, 4, 16);
  PNDIS_PACKET foreign = nullptr;
  NdisAllocatePacket(&status, &foreign, foreign_pool);
  KvFw_ReturnPacket(line, foreign);
  EXPECT_EQ(NdisPacketPoolUsage(foreign_pool), 0u) << "returned through NdisReturnPackets";
  NdisFreePacketPool(foreign_pool);
  // SendComplete of a packet of another pool is ignored.
  PNDIS_PACKET other = nullptr;
  ASSERT_EQ(KvFw_AllocatePacket(line, &other), NDIS_STATUS_SUCCESS);
  KvFw_SendComplete(line, other, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->engine_pool), 1u);
  kvfw::ImDriver_FreePacket(other);

  // A passed-down LCP frame and an engine frame each count as one outstanding send until the
  // adapter completes them; then RAS gets its packets back.
  const Bytes lcp = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x04, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(wan_.Send(lcp.data(), lcp.size()), NDIS_STATUS_PENDING);
  const Bytes ip = Framed(kAddressControlIp, IcmpEcho(kDevice, kGateway, 0));
  EXPECT_EQ(wan_.Send(ip.data(), ip.size()), NDIS_STATUS_PENDING);
  EXPECT_EQ(adapter_->outstanding_sends.load(), 2);
  EXPECT_EQ(wan_.SendsOutstanding(), 2u);
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->send_pool), 1u);
  mac_->CompletePending();
  EXPECT_EQ(adapter_->outstanding_sends.load(), 0);
  EXPECT_EQ(wan_.SendsOutstanding(), 0u);
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->send_pool), 0u);

  // Receive complete is owed once a frame went up, and given once.
  const Bytes echo = IcmpEcho(kGateway, kDevice, 8);
  EXPECT_EQ(KvFw_ReceivePPP(mac_->LinkContext(0), const_cast<UCHAR*>(lcp.data()), static_cast<ULONG>(lcp.size())),
            NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(line->receive_complete_owed.load());
  KvFw_ReceiveComplete(mac_->LinkContext(0));
  EXPECT_FALSE(line->receive_complete_owed.load());
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->receive_pool), 0u);
  // A link context no line has.
  static char stray;
  EXPECT_EQ(KvFw_ReceivePPP(&stray, const_cast<UCHAR*>(lcp.data()), static_cast<ULONG>(lcp.size())),
            NDIS_STATUS_NOT_ACCEPTED);
  PNDIS_WAN_PACKET none = nullptr;
  EXPECT_EQ(KvFw_MiniportWanSend(adapter_, &stray, none), NDIS_STATUS_ADAPTER_NOT_FOUND);
}

// With no engine context on the line, IP frames are dropped both ways; other frames flow.
TEST_F(KvFwPpp, WithoutAnEngineContextIpIsDroppedBothWays) {
  Bind();
  Dial();
  InterfaceAdapterContext* context = Line()->engine_context;
  Line()->engine_context = nullptr;
  const Bytes ip = Framed(kAddressControlIp, IcmpEcho(kGateway, kDevice, 8));
  const Bytes lcp = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x04, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(mac_->Receive(ip), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(wan_.Send(ip.data(), ip.size()), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(mac_->Receive(lcp), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wan_.Send(lcp.data(), lcp.size()), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(engine_.received.empty());
  EXPECT_TRUE(engine_.sent.empty());
  EXPECT_EQ(Stack(), std::vector<Bytes>{lcp});
  EXPECT_EQ(mac_->Sent(), std::vector<Bytes>{lcp});
  // The packet filter sees the datagram first: a profile that logs every decision records it.
  const std::uint32_t log_all = 2;
  ASSERT_TRUE(kvfw::ImDriver_XnfIOControl(kvfw::XNF_IOCTL_SET_PROFILE, reinterpret_cast<const BYTE*>(&log_all), 4, 0));
  EXPECT_EQ(mac_->Receive(ip), NDIS_STATUS_NOT_ACCEPTED);
  kvfw::BinLog* log = kvfw::BinLog_Open(kvfw::kFilterLog, 'r');
  EXPECT_EQ(log != nullptr ? kvfw::BinLog_RecordCount(log) : 0, 1);
  kvfw::BinLog_Close(log);
  EXPECT_TRUE(engine_.received.empty());
  Line()->engine_context = context;
}

// GET_DEV_CAPS answers whose name lies past the answer, or is longer than the line keeps.
TEST_F(KvFwPpp, LineNamesOnlyFromInsideTheAnswer) {
  ndis::AsyncMac::Config config;
  config.line_names = {std::u16string(200, u'N')};  // 400 bytes
  Bind(config);
  ASSERT_EQ(wan_.ProviderInitialize(0), NDIS_STATUS_SUCCESS);
  std::u16string name;
  ASSERT_EQ(wan_.GetDevCaps(0, &name, 512), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(name.size(), 200u);
  EXPECT_EQ(Line()->name.Length, 256u);
  EXPECT_EQ(kvfw::ImDriver_Text(&Line()->name), std::u16string(128, u'N'));
  // An answer that names 200 bytes behind its 8 bytes of room: the name is not read.
  mac_->intercept = [](PNDIS_REQUEST request, NDIS_STATUS* status) {
    if (request->DATA.Oid != OID_TAPI_GET_DEV_CAPS) return false;
    auto* caps = static_cast<NDIS_TAPI_GET_DEV_CAPS*>(request->DATA.InformationBuffer);
    caps->LineDevCaps.ulLineNameOffset = sizeof(LINE_DEV_CAPS);
    caps->LineDevCaps.ulLineNameSize = 200;
    caps->LineDevCaps.ulUsedSize = sizeof(LINE_DEV_CAPS) + 200;
    request->DATA.BytesWrittenOrRead = request->DATA.InformationBufferLength;
    *status = NDIS_STATUS_SUCCESS;
    return true;
  };
  const std::size_t size = sizeof(NDIS_TAPI_GET_DEV_CAPS) + 8;
  auto buffer = std::make_unique<UCHAR[]>(size);
  std::memset(buffer.get(), 0, size);
  auto* request = reinterpret_cast<NDIS_TAPI_GET_DEV_CAPS*>(buffer.get());
  request->ulDeviceID = 1;
  ULONG written = 0;
  ULONG needed = 0;
  ASSERT_EQ(wan_.Query(OID_TAPI_GET_DEV_CAPS, buffer.get(), static_cast<ULONG>(size), &written, &needed),
            NDIS_STATUS_SUCCESS);
  ASSERT_NE(Line(1), nullptr);
  EXPECT_EQ(Line(1)->name.Length, 0u);
  // An offset that wraps around with the size is past the answer too.
  mac_->intercept = [](PNDIS_REQUEST asked, NDIS_STATUS* status) {
    if (asked->DATA.Oid != OID_TAPI_GET_DEV_CAPS) return false;
    auto* caps = static_cast<NDIS_TAPI_GET_DEV_CAPS*>(asked->DATA.InformationBuffer);
    caps->LineDevCaps.ulLineNameOffset = 0xFFFFFFF0u;
    caps->LineDevCaps.ulLineNameSize = 0x20;
    asked->DATA.BytesWrittenOrRead = asked->DATA.InformationBufferLength;
    *status = NDIS_STATUS_SUCCESS;
    return true;
  };
  request->ulDeviceID = 2;
  ASSERT_EQ(wan_.Query(OID_TAPI_GET_DEV_CAPS, buffer.get(), static_cast<ULONG>(size), &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Line(2)->name.Length, 0u);
}

// A packet shorter than the 14 bytes to skip cannot be flattened; a whole one lands at the offset.
TEST_F(KvFwPpp, FlatteningBoundsAndLayout) {
  Bind();
  Dial();
  KvFwLine* line = Line();
  auto make = [&](std::initializer_list<UINT> sizes) {
    PNDIS_PACKET packet = nullptr;
    EXPECT_EQ(KvFw_AllocatePacket(line, &packet), NDIS_STATUS_SUCCESS);
    UCHAR next = 0;
    for (UINT size : sizes) {
      PNDIS_BUFFER buffer = nullptr;
      EXPECT_EQ(KvFw_AllocateBuffer(line, size, &buffer), NDIS_STATUS_SUCCESS);
      for (UINT i = 0; i < size; ++i) static_cast<UCHAR*>(buffer->VirtualAddress)[i] = next++;
      NdisChainBufferAtBack(packet, buffer);
    }
    return packet;
  };
  const std::size_t memory = ndis::MemoryInUse();
  for (auto sizes : {std::initializer_list<UINT>{}, {10}, {6, 7}}) {
    PNDIS_PACKET packet = make(sizes);
    PUCHAR flat = reinterpret_cast<PUCHAR>(1);
    UINT allocated = 0;
    UINT offset = 0;
    UINT length = 0;
    const std::size_t before = ndis::MemoryInUse();
    EXPECT_EQ(kvfw::ImDriver_FlattenPacket(packet, 14, 4, 0, &flat, &allocated, &offset, &length),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(ndis::MemoryInUse(), before);
    // The engine's frame that short: nothing is sent or indicated.
    EXPECT_EQ(KvFw_SendPacket(line, packet, nullptr), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(KvFw_IndicateReceive(line, packet, nullptr), NDIS_STATUS_INVALID_LENGTH);
    kvfw::ImDriver_FreePacket(packet);
  }
  EXPECT_EQ(adapter_->outstanding_sends.load(), 0);
  EXPECT_TRUE(mac_->Sent().empty());
  EXPECT_TRUE(Stack().empty());
  PNDIS_PACKET packet = make({9, 0, 5, 20});
  PUCHAR flat = nullptr;
  UINT allocated = 0;
  UINT offset = 0;
  UINT length = 0;
  ASSERT_EQ(kvfw::ImDriver_FlattenPacket(packet, 14, 20, 3, &flat, &allocated, &offset, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(allocated, 20u + 3 + 34);
  EXPECT_EQ(offset, 20u);
  EXPECT_EQ(length, 20u);
  for (UINT i = 0; i < 34; ++i) ASSERT_EQ(flat[6 + i], i);
  NdisFreeMemory(flat, allocated, 0);
  ASSERT_EQ(kvfw::ImDriver_FlattenPacket(packet, 14, 4, 0, &flat, &allocated, &offset, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(offset, 14u) << "the skip is larger than the head room";
  EXPECT_EQ(allocated, 14u + 34);
  NdisFreeMemory(flat, allocated, 0);
  kvfw::ImDriver_FreePacket(packet);
  EXPECT_EQ(ndis::MemoryInUse(), memory);
}

// The stack's IP frame gets its Ethernet header written in the 14 bytes in front of the datagram:
// with fewer in the packet, the send is refused and nothing is written.
TEST_F(KvFwPpp, WanSendNeedsFourteenBytesInFrontOfTheDatagram) {
  Bind();
  Dial();
  const Bytes frame = Framed(kAddressControlIp, IcmpEcho(kDevice, kGateway, 0));
  for (std::size_t room : {0u, 9u, 10u, 11u}) {
    SCOPED_TRACE(room);
    Bytes buffer(room + frame.size(), 0x77);
    std::memcpy(buffer.data() + room, frame.data(), frame.size());
    const Bytes before = buffer;
    NDIS_WAN_PACKET packet{};
    packet.StartBuffer = buffer.data();
    packet.CurrentBuffer = buffer.data() + room;
    packet.CurrentLength = static_cast<ULONG>(frame.size());
    packet.EndBuffer = buffer.data() + buffer.size() - 1;
    // 4 bytes of PPP header, then the datagram: room + 4 bytes in front of it.
    const NDIS_STATUS expected = room + 4 >= 14 ? NDIS_STATUS_PENDING : NDIS_STATUS_INVALID_LENGTH;
    EXPECT_EQ(KvFw_MiniportWanSend(adapter_, mac_->LinkHandle(0), &packet), expected);
    if (expected == NDIS_STATUS_INVALID_LENGTH) {
      EXPECT_EQ(buffer, before);
      EXPECT_EQ(packet.CurrentBuffer, buffer.data() + room);
    } else {
      EXPECT_EQ(mac_->Sent().back(), frame);
    }
  }
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->send_pool), 0u);
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// kvfw under the packet engine itself: an ESP tunnel SA and a policy protecting everything.
class KvFwPppEsp : public KvFwPpp {
 protected:
  void SetUp() override {
    KvFwPpp::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kvfw::ImDriver_UnbindEngine(kvfw::ImDriver().engine), NDIS_STATUS_SUCCESS);
    const KVIPSecInterfaceDriverDescriptor descriptor = KvFw_Descriptor();
    ASSERT_EQ(KVIPSecRegisterInterfaceDriver(&descriptor, &kvfw::ImDriver().engine, &kvfw::ImDriver().reserved_size),
              0u);
  }
  void Protect(IPSecEngineContext* engine) {
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kDevice, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    ASSERT_EQ(IPSecEngine_set_ip_info(engine, &info), 0u);
    SADescription d = TunnelEspSa(kSpi, kGateway, kCipherKey, kAuthKey);
    ASSERT_EQ(SAD_insert_sa(engine->sad, &d, 1, nullptr), 0u);
    SPDEntry* entry = nullptr;
    while (SPD_enumerate(&entry, engine->spd, SPD_OUTBOUND, nullptr) == 0) SPD_delete(engine->spd, entry);
    Selector any{};
    ASSERT_EQ(SPD_insert(engine->spd, SPD_OUTBOUND, &any, SPD_ACTION_PROTECT, 2, nullptr, &entry), 0u);
    ASSERT_EQ(SABundle_insert(engine->spd, entry, &any, &d.index, 1, 3, nullptr, nullptr), 0u);
    SPDEntry_release(engine->spd, entry);
  }
  static constexpr std::uint32_t kSpi = 0x7001;
  static constexpr UCHAR kCipherKey[16] = {0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24,
                                           0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24};
  static constexpr UCHAR kAuthKey[20] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                         0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};
};

std::string Hex(const UCHAR* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST_F(KvFwPppEsp, TheOutgoingFrameIsEspAsTsharkDecodesItWithTheKeys) {
  Bind();
  Dial();
  ASSERT_EQ(SetLinkInfo(PPP_COMPRESS_PROTOCOL_FIELD, 0), NDIS_STATUS_SUCCESS);
  ASSERT_NE(Line()->engine_context, nullptr);
  Protect(Line()->engine_context->engine);
  const UCHAR inner[4] = {10, 1, 2, 3};
  std::vector<Bytes> wire;
  for (std::uint16_t sequence = 1; sequence <= 2; ++sequence) {
    const Bytes echo = IcmpEcho(kDevice, inner, 8, sequence);
    const Bytes frame = Framed(kAddressControlIp, echo);
    const std::size_t before = mac_->Sent().size();
    EXPECT_EQ(wan_.Send(frame.data(), frame.size()), NDIS_STATUS_PENDING);
    ASSERT_EQ(mac_->Sent().size(), before + 1);
    const Bytes sent = mac_->Sent().back();
    ASSERT_GT(sent.size(), 3u + 20 + 8);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 3), (Bytes{0xFF, 0x03, 0x21})) << "the line's send framing";
    EXPECT_EQ(sent[3 + 9], 50) << "ESP";
    wire.push_back(sent);
  }
  EXPECT_EQ(wan_.SendsOutstanding(), 0u);
  EXPECT_EQ(adapter_->outstanding_sends.load(), 0);
  EXPECT_EQ(NdisPacketPoolUsage(adapter_->send_pool), 0u);
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  const std::string pcap = Temp("esp.pcap");
  WritePppPcap(pcap, wire);
  const std::string options = "-o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE "
                              "-o 'uat:esp_sa:\"IPv4\",\"10.0.0.2\",\"10.0.0.1\",\"0x00007001\",\"AES-CBC [RFC3602]\",\"0x" +
                              Hex(kCipherKey, 16) + "\",\"HMAC-SHA-1-96 [RFC2404]\",\"0x" + Hex(kAuthKey, 20) + "\"'";
  const std::vector<std::string> lines =
      TsharkFields(pcap, {"ppp.protocol", "esp.spi", "esp.sequence", "esp.icv_good", "ip.dst", "icmp.type"}, options);
  std::filesystem::remove(pcap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0x0021\t0x00007001\t1\t1\t10.0.0.1,10.1.2.3\t8");
  EXPECT_EQ(lines[1], "0x0021\t0x00007001\t2\t1\t10.0.0.1,10.1.2.3\t8");
}

}  // namespace
}  // namespace kvtest
