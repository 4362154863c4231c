// The connection services layer: provisioning documents read into the model (and refused whole),
// the RAS phone book and connection list, and the Connection Manager's requests against the
// in-memory IP Helper.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "cellcore/cellcore.h"
#include "iphlpapi/iphlpapi.h"

namespace {

using cellcore::ProvisionedObject;

// Widens char by char, which is right for the ASCII text used here but does not decode UTF-8.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Runs one document and checks the result string along with it: on success it equals the input
// text, on failure it stays null. Tests that use this helper therefore check that contract each
// time.
HRESULT Process(const std::string& document) {
  LPWSTR result = nullptr;
  const std::u16string text = U16(document);
  HRESULT hr = DMProcessConfigXML(text.c_str(), CFGFLAG_PROCESS, &result);
  if (SUCCEEDED(hr)) {
    EXPECT_NE(result, nullptr);
    if (result != nullptr) {
      EXPECT_EQ(std::u16string(result), text);
    }
  } else {
    EXPECT_EQ(result, nullptr);
  }
  // Reached on both paths; LocalFree accepts null, so the failure case needs no branch.
  LocalFree(result);
  return hr;
}

// Keeps the order of the model, so a comparison with a list checks order as well as content.
std::vector<std::string> Names(const std::vector<ProvisionedObject>& objects) {
  std::vector<std::string> names;
  for (const auto& o : objects) names.push_back(o.name);
  return names;
}

// A full entry with two details the tests rely on: "Phone" appears twice, and an IpAddr is given
// that does not reach the RAS entry. Its DestId is the same GUID as kVpn, which ties the entry to
// that network in the connection tests.
const char kVpnEntry[] =
    "<wap-provisioningdoc><characteristic type=\"CM_VPNEntries\"><characteristic type=\"Office\">"
    "<parm name=\"Phone\" value=\"Office\"/><parm name=\"Enabled\" value=\"1\"/>"
    "<parm name=\"DestId\" value=\"{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/>"
    "<parm name=\"DeviceType\" value=\"vpn\"/><parm name=\"DeviceName\" value=\"KVTP Line 0\"/>"
    "<parm name=\"Framing\" value=\"2\"/><parm name=\"FrameSize\" value=\"1006\"/>"
    "<parm name=\"IpAddr\" value=\"10.8.0.5\"/><parm name=\"Phone\" value=\"Office\"/>"
    "</characteristic></characteristic></wap-provisioningdoc>";

class CellcoreTest : public ::testing::Test {
 protected:
  // The model and the route table are shared by the whole process, so they are cleared before and
  // after each test. The in-memory IP Helper is chosen before its fake state is reset.
  void SetUp() override {
    cellcore::Reset();
    iphlpapi::UseMemory();
    iphlpapi::fake::Reset();
  }
  void TearDown() override {
    cellcore::Reset();
    iphlpapi::fake::Reset();
  }
};

TEST_F(CellcoreTest, DocumentsMakeAndRemoveTheObjectsTheyName) {
  // One document covers several forms at once: a comment, two providers, a parameter without a
  // value and an object without parameters.
  ASSERT_EQ(Process("<wap-provisioningdoc><!-- a network --><characteristic type=\"CM_Networks\">"
                    "<characteristic type=\"Kestrova VPN\"><parm name=\"DestId\" value=\"{A}\"/></characteristic>"
                    "</characteristic><characteristic type=\"CM_ProxyEntries\"><characteristic type=\"p1\">"
                    "<parm name=\"Enable\" value=\"1\"/><parm name=\"Type\"/></characteristic>"
                    "<characteristic type=\"p2\"/></characteristic></wap-provisioningdoc>"),
            S_OK);
  ASSERT_EQ(Names(cellcore::Networks()), std::vector<std::string>{"Kestrova VPN"});
  EXPECT_EQ(cellcore::Networks()[0].Parm("DestId"), "{A}");
  ASSERT_EQ(Names(cellcore::ProxyEntries()), (std::vector<std::string>{"p1", "p2"}));
  // A parameter with no value attribute is kept with an empty string, and parameters stay in
  // document order.
  EXPECT_EQ(cellcore::ProxyEntries()[0].parms,
            (std::vector<std::pair<std::string, std::string>>{{"Enable", "1"}, {"Type", ""}}));

  // A characteristic of an object that is there replaces its parameters.
  ASSERT_EQ(Process("<wap-provisioningdoc><characteristic type=\"CM_ProxyEntries\"><characteristic type=\"p1\">"
                    "<parm name=\"Enable\" value=\"0\"/></characteristic></characteristic></wap-provisioningdoc>"),
            S_OK);
  // "Type" is gone, so the new parameters replace the old set as a whole and are not merged into
  // it.
  EXPECT_EQ(cellcore::ProxyEntries()[0].parms, (std::vector<std::pair<std::string, std::string>>{{"Enable", "0"}}));

  ASSERT_EQ(Process("<wap-provisioningdoc><characteristic type=\"CM_ProxyEntries\">"
                    "<nocharacteristic type=\"p1\"/></characteristic></wap-provisioningdoc>"),
            S_OK);
  EXPECT_EQ(Names(cellcore::ProxyEntries()), std::vector<std::string>{"p2"});
  EXPECT_EQ(cellcore::Documents().size(), 3u);
}

TEST_F(CellcoreTest, AVpnEntryMakesItsRasEntryWithTheDiallingFieldsAndItsRemovalTakesIt) {
  ASSERT_EQ(Process(kVpnEntry), S_OK);
  ASSERT_EQ(Names(cellcore::VpnEntries()), std::vector<std::string>{"Office"});
  EXPECT_EQ(cellcore::VpnEntries()[0].parms.size(), 9u);  // "Phone" kept twice
  RASENTRY entry{};
  // The RAS entry carries the name of the VPN entry. Phone, DeviceType, DeviceName, Framing and
  // FrameSize each fill the matching field checked below.
  ASSERT_TRUE(cellcore::RasEntry(u"Office", &entry));
  EXPECT_EQ(entry.dwSize, sizeof(RASENTRY));
  EXPECT_EQ(std::u16string(entry.szLocalPhoneNumber), u"Office");
  EXPECT_EQ(std::u16string(entry.szDeviceType), u"vpn");
  EXPECT_EQ(std::u16string(entry.szDeviceName), u"KVTP Line 0");
  EXPECT_EQ(entry.dwFramingProtocol, 2u);
  EXPECT_EQ(entry.dwFrameSize, 1006u);
  EXPECT_EQ(entry.ipaddr, 0u);  // the IP settings are RAS's defaults until someone sets them
  EXPECT_EQ(entry.dwfOptions, 0u);

  ASSERT_EQ(Process("<wap-provisioningdoc><characteristic type=\"CM_VPNEntries\">"
                    "<nocharacteristic type=\"Office\"/></characteristic></wap-provisioningdoc>"),
            S_OK);
  EXPECT_TRUE(cellcore::VpnEntries().empty());
  EXPECT_FALSE(cellcore::RasEntry(u"Office", &entry));
}

TEST_F(CellcoreTest, AFaultyDocumentChangesNothing) {
  // Gives the model something to lose: this entry has to survive each refused document below.
  ASSERT_EQ(Process(kVpnEntry), S_OK);
  struct Case {
    const char* what;
    std::string document;
    HRESULT expected;
  };
  const std::string head = "<wap-provisioningdoc><characteristic type=\"CM_ProxyEntries\">";
  const std::string tail = "</characteristic></wap-provisioningdoc>";
  // A valid change that stands ahead of the fault in several cases. If changes were applied while
  // reading, "new" would remain among the proxy entries after the refusal.
  const std::string made = "<characteristic type=\"new\"><parm name=\"Enable\" value=\"1\"/></characteristic>";
  const Case cases[] = {
      {"not well-formed", head + made + "</characteristic>", CONFIG_E_BAD_XML},
      {"cut short", head + made, CONFIG_E_BAD_XML},
      {"another root", "<provisioning>" + made + "</provisioning>", CONFIG_E_BAD_XML},
      {"a provider not offered", "<wap-provisioningdoc><characteristic type=\"Registry\">" + made + tail, E_NOTIMPL},
      {"a removal of an object not there, after a change", head + made + "<nocharacteristic type=\"none\"/>" + tail,
       CONFIG_E_ENTRYNOTFOUND},
      {"a parameter of a removal", head + "<nocharacteristic type=\"x\"><parm name=\"a\"/></nocharacteristic>" + tail,
       CONFIG_E_BAD_XML},
      {"an object without a name", head + "<characteristic><parm name=\"a\"/></characteristic>" + tail,
       CONFIG_E_BAD_XML},
      {"a parameter without a name", head + "<characteristic type=\"x\"><parm value=\"1\"/></characteristic>" + tail,
       CONFIG_E_BAD_XML},
      {"an attribute no element has", head + "<characteristic type=\"x\" owner=\"me\"/>" + tail, CONFIG_E_BAD_XML},
      {"text", head + made + "text" + tail, CONFIG_E_BAD_XML},
      {"nested too deep", head + "<characteristic type=\"x\"><parm name=\"a\"><parm name=\"b\"/></parm>"
                                  "</characteristic>" + tail,
       CONFIG_E_BAD_XML},
      {"a document type", "<!DOCTYPE wap-provisioningdoc [<!ENTITY e \"x\">]>" + head + made + tail, CONFIG_E_BAD_XML},
      {"empty", "", CONFIG_E_BAD_XML},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Process(c.document), c.expected);
    // The first check catches a change applied in part, the second a refusal that cleared what was
    // there before.
    EXPECT_TRUE(cellcore::ProxyEntries().empty());
    EXPECT_EQ(Names(cellcore::VpnEntries()), std::vector<std::string>{"Office"});
  }
  LPWSTR result = nullptr;
  // The document itself is valid here, so the refusal comes from the flags argument. A null
  // document is also an argument error, unlike the empty text above, which counts as bad XML.
  EXPECT_EQ(DMProcessConfigXML(U16(head + made + tail).c_str(), 2, &result), E_INVALIDARG);
  EXPECT_EQ(DMProcessConfigXML(nullptr, CFGFLAG_PROCESS, &result), E_INVALIDARG);
  EXPECT_TRUE(cellcore::ProxyEntries().empty());
}

TEST_F(CellcoreTest, RasEntriesAnswerAsThePhoneBookDoes) {
  ASSERT_EQ(Process(kVpnEntry), S_OK);
  DWORD size = 0;
  // With no buffer the call acts as a size query: it fails with ERROR_BUFFER_TOO_SMALL and writes
  // the needed byte count to size.
  EXPECT_EQ(RasGetEntryProperties(nullptr, u"Office", nullptr, &size, nullptr, nullptr), ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3472u);
  EXPECT_EQ(RasGetEntryProperties(nullptr, u"Elsewhere", nullptr, &size, nullptr, nullptr),
            ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
  RASENTRY entry{};
  size = sizeof entry;
  // The buffer is large enough, but dwSize inside the structure is still 0. The caller has to fill
  // it in before the call, or the entry is refused.
  EXPECT_EQ(RasGetEntryProperties(nullptr, u"Office", &entry, &size, nullptr, nullptr), ERROR_INVALID_SIZE);
  entry.dwSize = sizeof entry;
  ASSERT_EQ(RasGetEntryProperties(nullptr, u"Office", &entry, &size, nullptr, nullptr), 0u);
  EXPECT_EQ(std::u16string(entry.szDeviceName), u"KVTP Line 0");

  entry.ipaddr = 0x0A080005;
  // Name limits: the empty name and the next one, of 21 characters, are refused, while the
  // 19-character name further down is accepted.
  EXPECT_EQ(RasSetEntryProperties(nullptr, u"", &entry, sizeof entry, nullptr, 0), ERROR_INVALID_NAME);
  EXPECT_EQ(RasSetEntryProperties(nullptr, u"twenty-one characters", &entry, sizeof entry, nullptr, 0),
            ERROR_INVALID_NAME);
  // One byte short in the size argument is enough for a refusal, even though dwSize in the
  // structure is right.
  EXPECT_EQ(RasSetEntryProperties(nullptr, u"Office", &entry, sizeof entry - 1, nullptr, 0), ERROR_INVALID_SIZE);
  // No entry has this name yet, so setting properties also creates an entry, without a
  // provisioning document.
  ASSERT_EQ(RasSetEntryProperties(nullptr, u"twenty characters..", &entry, sizeof entry, nullptr, 0), 0u);
  RASENTRY kept{};
  ASSERT_TRUE(cellcore::RasEntry(u"twenty characters..", &kept));
  EXPECT_EQ(kept.ipaddr, 0x0A080005u);

  RASDIALPARAMS parameters{};
  parameters.dwSize = sizeof parameters;
  std::u16string name = u"Office";
  // Copies no terminator; the zero-initialised structure supplies it.
  std::copy(name.begin(), name.end(), parameters.szEntryName);
  parameters.szPassword[0] = u'x';
  // TRUE asks for the password to be removed, so the 'x' passed in must not be stored. Reading the
  // parameters back gives an empty password.
  EXPECT_EQ(RasSetEntryDialParams(nullptr, &parameters, TRUE), 0u);
  RASDIALPARAMS read{};
  ASSERT_TRUE(cellcore::RasDialParameters(u"Office", &read));
  EXPECT_EQ(read.szPassword[0], u'\0');
  // The password is never part of the record.
  EXPECT_EQ(cellcore::Calls().back(), "RasSetEntryDialParams Office user \"\" password given remove 1");
  // Turns the name into "Xffice", which no entry has.
  parameters.szEntryName[0] = u'X';
  EXPECT_EQ(RasSetEntryDialParams(nullptr, &parameters, FALSE), ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
  // The name is still the unknown one, so getting ERROR_INVALID_SIZE shows that the size is
  // checked before the name is looked up.
  parameters.dwSize = 1462;
  EXPECT_EQ(RasSetEntryDialParams(nullptr, &parameters, FALSE), ERROR_INVALID_SIZE);
}

TEST_F(CellcoreTest, TheConnectionListGivesTheSizeItNeeds) {
  // Adds "dial-up 0", "dial-up 1" and "dial-up 2"; the digit comes from '0' + i.
  for (int i = 0; i < 3; ++i) cellcore::fake::AddRasConnection(u"dial-up " + std::u16string(1, u'0' + i));
  RASCONN connections[3] = {};
  // The first element's dwSize speaks for the whole array; the others stay 0.
  connections[0].dwSize = sizeof(RASCONN);
  // Claims room for two of the three connections, so the first call fails and writes the needed
  // size. The second call passes that same variable back and succeeds.
  DWORD size = 2 * sizeof(RASCONN);
  DWORD count = 0;
  ASSERT_EQ(RasEnumConnections(connections, &size, &count), ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * sizeof(RASCONN));
  ASSERT_EQ(RasEnumConnections(connections, &size, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(connections[2].szEntryName), u"dial-up 2");
  connections[0].dwSize = 52;
  EXPECT_EQ(RasEnumConnections(connections, &size, &count), ERROR_INVALID_SIZE);
}

// Fills Data4 from the list without a bound, so the list may hold at most eight bytes; both GUIDs
// below pass exactly eight.
GUID Guid(DWORD a, WORD b, WORD c, std::initializer_list<BYTE> d) {
  GUID g{a, b, c, {}};
  std::copy(d.begin(), d.end(), g.Data4);
  return g;
}
const GUID kInternet = Guid(0x436EF144, 0xB4FB, 0x4863, {0xA0, 0x41, 0x8F, 0x90, 0x5A, 0x62, 0xC5, 0x72});
const GUID kVpn = Guid(0xA63FE122, 0x93AE, 0x4591, {0x9E, 0x60, 0xA9, 0xC9, 0xCE, 0x2B, 0x0B, 0x9C});

// Sets cbSize and the flag that marks guidDestNet as given, since a request lacking either is
// refused as an invalid argument. The 5000 ms timeout is the longest a request may wait.
HRESULT Request(const GUID& network, HANDLE* connection, DWORD* status) {
  CONNMGR_CONNECTIONINFO info{};
  info.cbSize = sizeof info;
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  info.dwPriority = CONNMGR_PRIORITY_USERINTERACTIVE;
  info.guidDestNet = network;
  return ConnMgrEstablishConnectionSync(&info, connection, 5000, status);
}

// inet_pton stores addresses in network byte order, the same form Address returns, so destination
// and mask can be compared with it directly. Interface and metric are fixed, which leaves prefix
// and next hop as the difference between routes.
iphlpapi::MIB_IPFORWARDROW Route(const char* destination, const char* mask, const char* nextHop) {
  iphlpapi::MIB_IPFORWARDROW row{};
  inet_pton(AF_INET, destination, &row.dwForwardDest);
  inet_pton(AF_INET, mask, &row.dwForwardMask);
  inet_pton(AF_INET, nextHop, &row.dwForwardNextHop);
  row.dwForwardIfIndex = 2;
  row.dwForwardType = iphlpapi::kRouteIndirect;
  row.dwForwardMetric1 = 100;
  return row;
}

DWORD Address(const char* text) {
  DWORD a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

TEST_F(CellcoreTest, TheInternetConnectsWhenARouteLeadsToItsDestination) {
  HANDLE connection = nullptr;
  DWORD status = 0;
  // With an empty route table the request fails, says why through status and leaves the handle
  // null.
  EXPECT_EQ(Request(kInternet, &connection, &status), E_FAIL);
  EXPECT_EQ(status, CONNMGR_STATUS_NOPATHTODESTINATION);
  EXPECT_EQ(connection, nullptr);

  const auto subnet = Route("192.0.2.0", "255.255.255.0", "198.51.100.1");
  ASSERT_EQ(iphlpapi::CreateIpForwardEntry(&subnet), iphlpapi::kNoError);
  // Without a destination only a default route will do.
  EXPECT_EQ(Request(kInternet, &connection, &status), E_FAIL);
  cellcore::SetInternetDestination(Address("192.0.2.7"));
  ASSERT_EQ(Request(kInternet, &connection, &status), S_OK);
  EXPECT_EQ(status, CONNMGR_STATUS_CONNECTED);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(cellcore::HeldConnections(), std::vector<std::string>{cellcore::kInternetNetwork});
  cellcore::SetInternetDestination(Address("203.0.113.9"));
  HANDLE other = nullptr;
  EXPECT_EQ(Request(kInternet, &other, &status), E_FAIL);

  cellcore::SetInternetDestination(0);
  // A zero mask matches any address, which makes this the default route that a request without a
  // destination needs.
  const auto fallback = Route("0.0.0.0", "0.0.0.0", "198.51.100.1");
  ASSERT_EQ(iphlpapi::CreateIpForwardEntry(&fallback), iphlpapi::kNoError);
  // A second request for the same network gets a handle of its own, and each handle is released
  // separately below.
  ASSERT_EQ(Request(kInternet, &other, &status), S_OK);

  EXPECT_EQ(ConnMgrReleaseConnection(connection, 1), S_OK);
  // A handle is good for one release; after that it is no longer known and counts as an invalid
  // argument.
  EXPECT_EQ(ConnMgrReleaseConnection(connection, 1), E_INVALIDARG);
  EXPECT_EQ(ConnMgrReleaseConnection(other, 30), S_OK);
  EXPECT_TRUE(cellcore::HeldConnections().empty());
  const auto calls = cellcore::Calls();
  // The first call on record is the request that failed on the empty route table, so failed
  // requests are recorded too.
  EXPECT_EQ(calls.front(),
            "ConnMgrEstablishConnectionSync {436EF144-B4FB-4863-A041-8F905A62C572} timeout 5000 priority 0x8000 "
            "flags 0x0 exclusive 0 disabled 0");
  EXPECT_EQ(calls.back(), "ConnMgrReleaseConnection {436EF144-B4FB-4863-A041-8F905A62C572} cache 30");
}

TEST_F(CellcoreTest, ANetworkWithoutAnEnabledVpnEntryHasNoPathAndNoWait) {
  // Stands in for real time so that a wait would be counted and not spent. SleepMs moves the time
  // forward, so a loop waiting for a timeout would still reach its end.
  struct CountingClock final : cellcore::Clock {
    std::uint64_t NowMs() override { return now; }
    void SleepMs(DWORD ms) override {
      now += ms;
      ++sleeps;
    }
    std::uint64_t now = 0;
    int sleeps = 0;
  } clock;
  cellcore::SetClock(&clock);
  HANDLE connection = nullptr;
  DWORD status = 0;
  EXPECT_EQ(Request(kVpn, &connection, &status), E_FAIL);
  EXPECT_EQ(status, CONNMGR_STATUS_NOPATHTODESTINATION);
  std::string disabled = kVpnEntry;
  // Swaps 19 characters for 19 others, turning Enabled from 1 to 0 and leaving the rest of the
  // entry as it was.
  disabled.replace(disabled.find("\"Enabled\" value=\"1\""), 19, "\"Enabled\" value=\"0\"");
  ASSERT_EQ(Process(disabled), S_OK);
  // The entry names this network through its DestId, yet being disabled it offers no path, just as
  // if there were no entry.
  EXPECT_EQ(Request(kVpn, &connection, &status), E_FAIL);
  EXPECT_EQ(status, CONNMGR_STATUS_NOPATHTODESTINATION);
  // Both refusals came without a single sleep although each request allowed 5000 ms: waiting could
  // not produce a path.
  EXPECT_EQ(clock.sleeps, 0);

  CONNMGR_CONNECTIONINFO info{};
  // First a wrong structure size with the network flag set, then the right size without the flag,
  // so each refusal has one cause.
  info.cbSize = 64;
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  EXPECT_EQ(ConnMgrEstablishConnectionSync(&info, &connection, 0, &status), E_INVALIDARG);
  info.cbSize = sizeof info;
  info.dwParams = 0;
  EXPECT_EQ(ConnMgrEstablishConnectionSync(&info, &connection, 0, &status), E_INVALIDARG);
  // The clock is a local variable, so the layer has to let go of it before the test returns.
  cellcore::SetClock(nullptr);
}

}  // namespace
