// Connection Manager provisioning against the connection services layer: the documents (their
// exact texts, checked with xmllint), the VPN entry and its RAS entry's fix-up, the connection
// requests and the RAS listing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cellcore/cellcore.h"
#include "iphlpapi/iphlpapi.h"
#include "q2vpnclient/connmgr.h"
#include "support/shell.h"

#ifndef KV_CONNMGR_DOCUMENTS
#error "KV_CONNMGR_DOCUMENTS names the file of expected documents"
#endif

namespace {

using q2control::VirtualAdapterConfiguration;

// Every UTF-16 unit gives exactly one byte, so the length is kept. A unit of 0x80 or more becomes
// '?', which keeps the result plain ASCII for the text comparison and for xmllint.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The expected documents by name.
std::map<std::string, std::string> ExpectedDocuments() {
  // An unreadable file leaves the map empty instead of raising an error. The count of six asserted
  // by the documents test is what catches that.
  std::map<std::string, std::string> documents;
  std::ifstream in(KV_CONNMGR_DOCUMENTS);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    // The name ends at the first tab and the rest of the line, later tabs included, is the
    // document, so each document must fit on one line. Without a tab, find gives npos, npos + 1
    // wraps to 0, and the whole line becomes both name and text. A repeated name keeps its last
    // text.
    documents[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return documents;
}

// xmllint's verdict on the document: empty when it is well-formed.
std::string XmllintComplaint(const std::string& document) {
  // mkstemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/kvconnmgr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  // The outcome is only noted here and reported after the close and the unlink, so a short write
  // leaves neither an open descriptor nor a file behind.
  const bool written = write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
  close(fd);
  const kvtest::CommandResult r = kvtest::RunShell(std::string("xmllint --noout ") + path);
  unlink(path);
  if (!written) return "short write";
  return r.ok() ? "" : "xmllint: " + r.output;
}

// A dotted address into four bytes, first octet first.
void SetAddress(std::uint8_t* field, const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A gtest ASSERT can only stand in a function returning void, and it leaves just this function:
  // on a malformed text the field stays as it was and the caller goes on.
  ASSERT_EQ(std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  field[0] = static_cast<std::uint8_t>(a);
  field[1] = static_cast<std::uint8_t>(b);
  field[2] = static_cast<std::uint8_t>(c);
  field[3] = static_cast<std::uint8_t>(d);
}

// The name server tables below hold three DNS and two WINS addresses, so dns may be at most 3 and
// wins at most 2. Slots beyond the counts stay zero from the initialisation.
VirtualAdapterConfiguration Configuration(std::uint32_t dns, std::uint32_t wins) {
  VirtualAdapterConfiguration c{};
  SetAddress(c.address, "10.8.0.5");
  SetAddress(c.mask, "255.255.255.0");
  c.dns_count = dns;
  const char* servers[] = {"10.8.0.53", "10.8.0.54", "10.8.0.55"};
  for (std::uint32_t i = 0; i < dns; ++i) SetAddress(c.dns[i], servers[i]);
  c.wins_count = wins;
  const char* winsServers[] = {"10.8.0.137", "10.8.0.138"};
  for (std::uint32_t i = 0; i < wins; ++i) SetAddress(c.wins[i], winsServers[i]);
  return c;
}

// Keeps the layer's order, so comparing the result with a one-element list checks the count and
// the name together.
std::vector<std::string> Names(const std::vector<cellcore::ProvisionedObject>& objects) {
  std::vector<std::string> names;
  for (const auto& o : objects) names.push_back(o.name);
  return names;
}

// The connection services, the route table and the held connections outlive a single test, so the
// fixture clears them on both sides of each one.
class ConnMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cellcore::Reset();
    iphlpapi::UseMemory();
    iphlpapi::fake::Reset();
  }
  void TearDown() override {
    // The client keeps its own record of what it holds, apart from cellcore's state. Releasing
    // comes before the reset, so that the next test's first request is not taken for a repeat and
    // skipped. With nothing held, both calls simply succeed.
    KvReleaseConnMgrPrivateConnection();
    KvReleaseConnMgrPublicConnection();
    cellcore::Reset();
    iphlpapi::fake::Reset();
  }
};

TEST_F(ConnMgrTest, TheDocumentsAreTheFixedTextsAndWellFormed) {
  const auto expected = ExpectedDocuments();
  // Stops here if the file was missing or incomplete; otherwise expected.at() below would throw on
  // an absent name.
  ASSERT_EQ(expected.size(), 6u);
  const VirtualAdapterConfiguration configuration = Configuration(1, 0);
  struct Step {
    const char* document;
    HRESULT (*run)(const VirtualAdapterConfiguration&);
  };
  // The steps share one state and their order matters: the removals come last because they need
  // the objects made before them, and a removal that finds nothing returns CONFIG_E_ENTRYNOTFOUND.
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Step.
  const Step steps[] = {
      {"private-network", [](const VirtualAdapterConfiguration&) { return KvProvisionConnMgrPrivateNetwork(); }},
      {"private-connection Office",
       [](const VirtualAdapterConfiguration& c) {
         return KvProvisionConnMgrPrivateConnection("Office", "KVTP Line 0", &c, TRUE);
       }},
      {"inet-null-proxy", [](const VirtualAdapterConfiguration&) { return KvProvisionConnMgrInetNullProxy(); }},
      {"inet-null-proxy-removal", [](const VirtualAdapterConfiguration&) { return KvRemoveConnMgrInetNullProxy(); }},
      {"private-connection-removal Office",
       [](const VirtualAdapterConfiguration&) { return KvRemoveConnMgrPrivateConnection("Office"); }},
      {"private-network-removal", [](const VirtualAdapterConfiguration&) { return KvRemoveConnMgrPrivateNetwork(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.document);
    // Documents() accumulates over the steps, so the count taken beforehand proves that a call
    // sends exactly one document and that back() is that one.
    const std::size_t before = cellcore::Documents().size();
    EXPECT_EQ(step.run(configuration), S_OK);
    const auto documents = cellcore::Documents();
    ASSERT_EQ(documents.size(), before + 1);
    const std::string text = Narrow(documents.back());
    EXPECT_EQ(text, expected.at(step.document));
    EXPECT_EQ(XmllintComplaint(text), "");
    // Checked in mid-sequence because at this point the network, its proxy entry and the VPN entry
    // exist together; the later steps take them away again.
    if (std::string(step.document) == "private-connection Office") {
      EXPECT_EQ(Names(cellcore::Networks()), std::vector<std::string>{"Kestrova VPN"});
      EXPECT_EQ(Names(cellcore::VpnEntries()), std::vector<std::string>{"Office"});
      EXPECT_EQ(Names(cellcore::ProxyEntries()),
                std::vector<std::string>{"kvvpn-corp-{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}"});
    }
  }
  EXPECT_TRUE(cellcore::Networks().empty());
  EXPECT_TRUE(cellcore::ProxyEntries().empty());
  EXPECT_TRUE(cellcore::VpnEntries().empty());
  RASENTRY entry{};
  // Removing the VPN entry must take its RAS entry along, although no step asks for that
  // separately.
  EXPECT_FALSE(cellcore::RasEntry(u"Office", &entry));
  // The removals of objects no longer there fail, which their callers ignore.
  EXPECT_EQ(KvRemoveConnMgrPrivateNetwork(), CONFIG_E_ENTRYNOTFOUND);
}

TEST_F(ConnMgrTest, TheEntryCarriesTheNameServersTheConfigurationHolds) {
  // A non-zero filler tells a field that was left alone from one overwritten with zero. These
  // numbers have the first octet highest: 0xC6, 0x33, 0x64, 0x07 are 198, 51, 100, 7.
  constexpr RASIPADDR kKept = 0xC6336407;  // 198.51.100.7, set beforehand
  constexpr RASIPADDR kDns1 = 0x0A080035, kDns2 = 0x0A080036, kWins1 = 0x0A080089, kWins2 = 0x0A08008A;
  struct Case {
    std::uint32_t dns, wins;
    const char* specific;  // SpecificNameServers
    // In the order DnsAddr, AltDnsAddr, WinsAddr, AltWinsAddr, so the last two are WINS servers
    // despite the name.
    const char* documentDns[4];
    RASIPADDR ras[4];  // ipaddrDns, ipaddrDnsAlt, ipaddrWins, ipaddrWinsAlt after the fix-up
  };
  const Case cases[] = {
      {1, 0, "1", {"10.8.0.53", "0.0.0.0", "0.0.0.0", "0.0.0.0"}, {kDns1, kKept, kKept, kKept}},
      {1, 2, "1", {"10.8.0.53", "0.0.0.0", "10.8.0.137", "10.8.0.138"}, {kDns1, kKept, kWins1, kWins2}},
      {0, 0, "0", {"0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"}, {kKept, kKept, kKept, kKept}},
      {3, 1, "1", {"10.8.0.53", "10.8.0.54", "10.8.0.137", "0.0.0.0"}, {kDns1, kDns2, kWins1, kKept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dns << " DNS, " << c.wins << " WINS");
    // Each case provisions the same name, so the entry left by the case before has to go first.
    cellcore::Reset();
    const VirtualAdapterConfiguration configuration = Configuration(c.dns, c.wins);
    ASSERT_EQ(KvProvisionConnMgrPrivateConnection("Office", "KVTP Line 0", &configuration, TRUE), S_OK);
    const auto vpns = cellcore::VpnEntries();
    ASSERT_EQ(vpns.size(), 1u);
    EXPECT_EQ(vpns[0].Parm("SpecificNameServers"), c.specific);
    EXPECT_EQ(vpns[0].Parm("IpAddr"), "10.8.0.5");
    EXPECT_EQ(vpns[0].Parm("DnsAddr"), c.documentDns[0]);
    EXPECT_EQ(vpns[0].Parm("AltDnsAddr"), c.documentDns[1]);
    EXPECT_EQ(vpns[0].Parm("WinsAddr"), c.documentDns[2]);
    EXPECT_EQ(vpns[0].Parm("AltWinsAddr"), c.documentDns[3]);

    // The fix-up over an entry whose every field holds something: only the named ones change.
    RASENTRY seeded{};
    ASSERT_TRUE(cellcore::RasEntry(u"Office", &seeded));
    EXPECT_EQ(seeded.ipaddr, 0x0A080005u);
    // Every option bit is on except the two that the fix-up must switch on, so both a bit it fails
    // to set and a bit it wrongly clears show up in the comparison below.
    seeded.dwfOptions = 0xFFFFFFFF & ~(RASEO_SpecificIpAddr | RASEO_SpecificNameServers);
    seeded.ipaddrDns = seeded.ipaddrDnsAlt = seeded.ipaddrWins = seeded.ipaddrWinsAlt = kKept;
    seeded.ipaddr = kKept;
    seeded.dwFramingProtocol = 1;
    // A field the fix-up has no business with; it must still read 49 afterwards.
    seeded.dwCountryCode = 49;
    // copy_n writes five characters and no terminator, so without this fill the tail of a longer
    // old name would stay behind "modem".
    std::fill(std::begin(seeded.szDeviceName), std::end(seeded.szDeviceName), u'\0');
    std::copy_n(u"modem", 5, seeded.szDeviceName);
    ASSERT_EQ(RasSetEntryProperties(nullptr, u"Office", &seeded, sizeof seeded, nullptr, 0), 0u);
    ASSERT_EQ(KvFixupConnMgrPrivateConnection("Office", "KVTP Line 0", &configuration), S_OK);
    RASENTRY entry{};
    ASSERT_TRUE(cellcore::RasEntry(u"Office", &entry));
    EXPECT_EQ(std::u16string(entry.szDeviceType), u"vpn");
    EXPECT_EQ(std::u16string(entry.szDeviceName), u"KVTP Line 0");
    EXPECT_EQ(entry.dwFramingProtocol, 2u);
    // Starting from the seeded bits, the fix-up sets SpecificIpAddr and SpecificNameServers,
    // clears these three and keeps the others. SpecificNameServers is set even in the case without
    // servers, where the document's own parameter of that name says "0".
    EXPECT_EQ(entry.dwfOptions, 0xFFFFFFFFu & ~(RASEO_IpHeaderCompression | RASEO_RemoteDefaultGateway |
                                                RASEO_SwCompression));
    EXPECT_EQ(entry.ipaddr, 0x0A080005u);
    EXPECT_EQ(entry.ipaddrDns, c.ras[0]);
    EXPECT_EQ(entry.ipaddrDnsAlt, c.ras[1]);
    EXPECT_EQ(entry.ipaddrWins, c.ras[2]);
    EXPECT_EQ(entry.ipaddrWinsAlt, c.ras[3]);
    EXPECT_EQ(entry.dwCountryCode, 49u);
    EXPECT_EQ(std::u16string(entry.szLocalPhoneNumber), u"Office");
    // The fix-up also stores dial parameters under the entry's name, with user name, password and
    // domain left empty.
    RASDIALPARAMS dial{};
    ASSERT_TRUE(cellcore::RasDialParameters(u"Office", &dial));
    EXPECT_EQ(std::u16string(dial.szEntryName), u"Office");
    EXPECT_EQ(dial.szUserName[0], u'\0');
    EXPECT_EQ(dial.szPassword[0], u'\0');
    EXPECT_EQ(dial.szDomain[0], u'\0');
  }
}

TEST_F(ConnMgrTest, ANameOverTwentyCharactersIsCutForRasOnly) {
  const VirtualAdapterConfiguration configuration = Configuration(1, 0);
  // 27 characters long; the first 20 are "Head office over the", the name under which RAS is asked
  // below. The VPN entry and its Phone parameter keep the full text.
  const char* name = "Head office over the bridge";
  ASSERT_EQ(KvProvisionConnMgrPrivateConnection(name, "KVTP Line 0", &configuration, TRUE), S_OK);
  EXPECT_EQ(Names(cellcore::VpnEntries()), std::vector<std::string>{name});
  EXPECT_EQ(cellcore::VpnEntries()[0].Parm("Phone"), name);
  RASENTRY entry{};
  ASSERT_TRUE(cellcore::RasEntry(u"Head office over the", &entry));
  EXPECT_EQ(entry.ipaddr, 0x0A080005u);
  RASDIALPARAMS dial{};
  ASSERT_TRUE(cellcore::RasDialParameters(u"Head office over the", &dial));
  EXPECT_EQ(std::u16string(dial.szEntryName), u"Head office over the");
  const auto calls = cellcore::Calls();
  // The call log shows that the fix-up itself wrote under the cut name, not merely that an entry
  // of that name exists.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "RasSetEntryProperties Head office over the"), calls.end());
  // Removal is given the full name, and the RAS entry under the cut name must disappear with it.
  ASSERT_EQ(KvRemoveConnMgrPrivateConnection(name), S_OK);
  EXPECT_FALSE(cellcore::RasEntry(u"Head office over the", &entry));
}

TEST_F(ConnMgrTest, ANameWithMarkupIsOneEntryOfExactlyThatName) {
  const VirtualAdapterConfiguration configuration = Configuration(0, 0);
  // The first name holds all five characters that XML reserves. The second, if written unescaped,
  // would close its own element and open a CM_ProxyEntries section, which is why the proxy list is
  // checked to be empty.
  const std::string names[] = {
      "Sales \"East\" <&> 'West'",
      "x\"/></characteristic></characteristic><characteristic type=\"CM_ProxyEntries\"><characteristic type=\"p",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    cellcore::Reset();
    ASSERT_EQ(KvProvisionConnMgrPrivateConnection(name.c_str(), "KVTP Line 0", &configuration, TRUE), S_OK);
    EXPECT_EQ(Names(cellcore::VpnEntries()), std::vector<std::string>{name});
    EXPECT_EQ(cellcore::VpnEntries()[0].Parm("Phone"), name);
    EXPECT_TRUE(cellcore::ProxyEntries().empty());
    // This has to run before the removal, which sends a document of its own and would then be the
    // one at back().
    EXPECT_EQ(XmllintComplaint(Narrow(cellcore::Documents().back())), "");
    ASSERT_EQ(KvRemoveConnMgrPrivateConnection(name.c_str()), S_OK);
    EXPECT_TRUE(cellcore::VpnEntries().empty());
  }
}

TEST_F(ConnMgrTest, FailuresComeBackAsResults) {
  const VirtualAdapterConfiguration configuration = Configuration(1, 0);
  // No RAS entry to fix up.
  EXPECT_EQ(KvFixupConnMgrPrivateConnection("Office", "KVTP Line 0", &configuration), HRESULT_FROM_WIN32(623));
  EXPECT_EQ(KvFixupConnMgrPrivateConnection(nullptr, "KVTP Line 0", &configuration), E_INVALIDARG);
  // A document the configuration manager refuses: no fix-up follows.
  EXPECT_EQ(KvProvisionConnMgrPrivateConnection("", "KVTP Line 0", &configuration, TRUE), CONFIG_E_BAD_XML);
  const auto calls = cellcore::Calls();
  // The refused document is the last call in the log, so no RAS call came after it.
  EXPECT_EQ(calls.back(), "DMProcessConfigXML flags 1");

  struct Case {
    cellcore::fake::Call call;
    DWORD error;
  };
  // Each case makes one of the fix-up's three RAS calls fail with an error of its own, so the
  // result shows which call ended it. HRESULT_FROM_WIN32 puts the error in the low word: 5 becomes
  // 0x80070005.
  for (const Case& c : {Case{cellcore::fake::Call::kRasGetEntryProperties, 1},
                        Case{cellcore::fake::Call::kRasSetEntryProperties, 5},
                        Case{cellcore::fake::Call::kRasSetEntryDialParams, 87}}) {
    SCOPED_TRACE(static_cast<int>(c.call));
    cellcore::fake::Fail(c.call, c.error);
    EXPECT_EQ(KvProvisionConnMgrPrivateConnection("Office", "KVTP Line 0", &configuration, TRUE),
              HRESULT_FROM_WIN32(c.error));
    // Takes the fault back; left in place, it could decide the result of the next case before that
    // case's own call is reached.
    cellcore::fake::Fail(c.call, 0);
  }
  // A size query answered without "buffer too small" ends the fix-up with that answer.
  cellcore::fake::Fail(cellcore::fake::Call::kRasGetEntryProperties, ERROR_INVALID_SIZE);
  EXPECT_EQ(KvFixupConnMgrPrivateConnection("Office", "KVTP Line 0", &configuration), HRESULT_FROM_WIN32(632));
}

TEST_F(ConnMgrTest, ThePublicConnectionIsRequestedOnceAndHandedOverWithCache30) {
  // Destination and mask stay zero, which makes this a default route and so a path to any address.
  // The next hop is stored as bytes in network order, hence the cast for SetAddress.
  iphlpapi::MIB_IPFORWARDROW route{};
  SetAddress(reinterpret_cast<std::uint8_t*>(&route.dwForwardNextHop), "198.51.100.1");
  route.dwForwardIfIndex = 2;
  route.dwForwardType = iphlpapi::kRouteIndirect;
  route.dwForwardMetric1 = 100;
  ASSERT_EQ(iphlpapi::CreateIpForwardEntry(&route), iphlpapi::kNoError);

  // Releasing what is not held asks nothing of the platform.
  EXPECT_EQ(KvReleaseConnMgrPublicConnection(), S_OK);
  EXPECT_EQ(KvReleaseConnMgrPrivateConnection(), S_OK);
  EXPECT_TRUE(cellcore::Calls().empty());

  EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), S_OK);
  // The repeat succeeds without a platform call; the log below has a single request for this
  // network.
  EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), S_OK);
  // No VPN entry reaches the VPN network: the request fails, the public connection is gone.
  EXPECT_EQ(KvEstablishConnMgrPrivateConnection("Office"), E_FAIL);
  // The private request has already given the public connection up, so this release finds nothing
  // held and adds no line to the log.
  EXPECT_EQ(KvReleaseConnMgrPublicConnection(), S_OK);
  // The log gives the order of the hand-over: the public connection is released with cache 30
  // before the VPN network is asked for, with a timeout of 10000 instead of the caller's 90000.
  EXPECT_EQ(cellcore::Calls(),
            (std::vector<std::string>{
                "ConnMgrEstablishConnectionSync {436EF144-B4FB-4863-A041-8F905A62C572} timeout 90000 priority 0x8000 "
                "flags 0x0 exclusive 0 disabled 0",
                "ConnMgrReleaseConnection {436EF144-B4FB-4863-A041-8F905A62C572} cache 30",
                "ConnMgrEstablishConnectionSync {A63FE122-93AE-4591-9E60-A9C9CE2B0B9C} timeout 10000 priority 0x8000 "
                "flags 0x0 exclusive 0 disabled 0"}));
  EXPECT_TRUE(cellcore::HeldConnections().empty());

  EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), S_OK);
  EXPECT_EQ(KvReleaseConnMgrPublicConnection(), S_OK);
  // An ordinary release passes cache 1; the 30 belongs to the hand-over to the private connection.
  EXPECT_EQ(cellcore::Calls().back(), "ConnMgrReleaseConnection {436EF144-B4FB-4863-A041-8F905A62C572} cache 1");

  // Without a route the request fails and nothing is held.
  iphlpapi::fake::Reset();
  EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), E_FAIL);
  // An unchanged call count after the release shows that the failed request left no connection
  // recorded as held.
  const std::size_t asked = cellcore::Calls().size();
  EXPECT_EQ(KvReleaseConnMgrPublicConnection(), S_OK);
  EXPECT_EQ(cellcore::Calls().size(), asked);
}

TEST_F(ConnMgrTest, TheDisconnectListsEveryConnectionAndHangsUpNone) {
  // With no connection at all the answer is the same "not found" as with nine, so callers cannot
  // tell the two apart by the result.
  EXPECT_EQ(KvDisconnectConnMgrPrivateConnection("Office"), HRESULT_FROM_WIN32(ERROR_OBJECT_NOT_FOUND));
  for (int i = 0; i < 9; ++i) cellcore::fake::AddRasConnection(u"line " + std::u16string(1, u'1' + i));
  // Clears the call log along with the connections, so that the log compared below starts with the
  // next disconnect; the nine lines are then added afresh.
  cellcore::Reset();
  for (int i = 0; i < 9; ++i) cellcore::fake::AddRasConnection(u"line " + std::u16string(1, u'1' + i));
  EXPECT_EQ(KvDisconnectConnMgrPrivateConnection("Office"), static_cast<HRESULT>(0x800710D8u));
  // The first enumeration offers room for 8 connections. Nine do not fit, so a second call follows
  // with room for exactly 9.
  EXPECT_EQ(cellcore::Calls(), (std::vector<std::string>{"RasEnumConnections size " + std::to_string(8 * sizeof(RASCONN)),
                                                         "RasEnumConnections size " + std::to_string(9 * sizeof(RASCONN))}));
  EXPECT_EQ(cellcore::RasConnections().size(), 9u);
  cellcore::fake::Fail(cellcore::fake::Call::kRasEnumConnections, 6);
  // A failed enumeration is passed on as its own error, 0x80070006 here, and not turned into "not
  // found".
  EXPECT_EQ(KvDisconnectConnMgrPrivateConnection("Office"), HRESULT_FROM_WIN32(6));
}

}  // namespace
