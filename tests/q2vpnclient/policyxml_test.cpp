// The secure-connection files: export (checked by xmllint), import of both forms and of the older
// element forms, the secrets that must read back exactly, and the start-up import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "policystore_fixture.h"

namespace {

using clienttest::FillConnection;

// Drives the manager's XML export and import through files under the fixture's device root. The
// manager is given device paths such as \export.xml, while the tests reach the same file on the
// host through Host("/export.xml"), so they can inspect or rewrite the text between the two calls.
// Names are fixed, so a later export or import replaces the file of an earlier one.
class PolicyXMLTest : public clienttest::PolicyStoreTest {
 protected:
  StatusCode Write(PolicyGuiData& data) {
    StatusCode status = -1;
    return manager_.WriteToPolicyStore(status, data);
  }
  // Checks the status against the expected one, then returns the text on disk whatever the
  // outcome. Callers that expect a refusal ignore the text. The file stays in place, which is what
  // lets a test import \export.xml afterwards.
  std::string Export(bool credentials, StatusCode expected = MSUCCESS) {
    StatusCode status = -1;
    EXPECT_EQ(manager_.ExportSecureConnections(status, "\\export.xml", credentials), expected);
    return mlibtest::ReadHostFile(Host("/export.xml"));
  }
  // The path goes through the shell in single quotes, so it must not hold a single quote itself. A
  // host without xmllint also yields a non-zero result and counts as a rejected file.
  bool XmllintAccepts(const std::string& hostPath) {
    const std::string command = "xmllint --noout '" + hostPath + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
  // Binary mode keeps line ends and the byte-order mark exactly as given. The stream is a
  // temporary, so it is flushed and closed at the end of the statement, before the manager opens
  // the file.
  void WriteFile(const std::string& devicePath, const std::string& text) {
    std::ofstream(Host(devicePath), std::ios::binary) << text;
  }
  StatusCode Import(const std::string& text) {
    WriteFile("/import.xml", text);
    StatusCode status = -1;
    return manager_.ImportSecureConnections(status, "\\import.xml");
  }
  // The record grows over the whole test and is not emptied by reading it. A count that stays the
  // same after a further import therefore means that import asked nothing.
  std::vector<mfc::Seen> Questions() { return backend_.Record(mfc::SeenKind::MessageBox); }
  // Reads into a fresh object, so no value of an earlier read can linger. The pointer belongs to
  // read_ and is valid until the next call of Read; use one result up before asking for another.
  PolicyGuiData* Read(const char* name) {
    read_ = std::make_unique<PolicyGuiData>(TStringRef(name));
    StatusCode status = -1;
    EXPECT_EQ(manager_.ReadFromPolicyStore(status, *read_), MSUCCESS);
    return read_.get();
  }

  std::unique_ptr<PolicyGuiData> read_;
};

// The service's store as the client reaches it, up to a chosen insert: from there on either
// that insert fails and the rest goes on (a write the store refuses), or the service has stopped
// and every call fails as the lost connection does, reaching nothing.
class InterruptedStore : public C_PolicyStoreBase {
 public:
  enum Mode { kWriteFails, kServiceStops };
  // Builds one wrapper for each of the inner store's twelve containers. The wrappers hold plain
  // references into that store, and m_inner keeps it alive for as long as they exist.
  InterruptedStore(const TRefPointer<C_PolicyStoreBase>& inner, int interruptedInsert, Mode mode)
      : m_inner(inner), m_at(interruptedInsert), m_mode(mode) {
    // The position in this list is the index that the accessors further down use. Changing the
    // order here without changing it there would hand out the container of another object kind.
    C_NamedObjectContainer* inners[12] = {
        &inner->GetPolicyGroupContainer(),    &inner->GetSATransformContainer(),
        &inner->GetSAProposalContainer(),     &inner->GetSAActionContainer(),
        &inner->GetSARuleContainer(),         &inner->GetSAConditionContainer(),
        &inner->GetFilterEntryContainer(),    &inner->GetIPProtocolEndpointContainer(),
        &inner->GetIKEIdentityContainer(),    &inner->GetCredentialContainer(),
        &inner->GetOtherInfoContainer(),      &inner->GetCredentialManagementServiceContainer()};
    for (int i = 0; i < 12; ++i) m_containers[i] = std::make_unique<Container>(*this, *inners[i]);
  }
  // Counts insert attempts over all twelve containers together, the interrupted one included.
  // Inserts that arrive once the service has stopped are not counted, so in that mode the number
  // ends at the chosen insert.
  int inserts = 0;

  StatusCode GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) override {
    // The assignment in the middle operand sets the out parameter and is also the value returned,
    // so a caller sees the lost connection whichever of the two it looks at.
    return Stopped() ? status = MERR_CONNECTION_RESET : m_inner->GetStatistics(status, statistics);
  }
  StatusCode ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) override {
    return Stopped() ? status = MERR_CONNECTION_RESET : m_inner->ValidatePolicyStoreConfiguration(status, state);
  }
  StatusCode BeginChangeSet(StatusCode& status) override {
    return Stopped() ? status = MERR_CONNECTION_RESET : m_inner->BeginChangeSet(status);
  }
  // Once the service has stopped, neither a commit nor a rollback reaches the inner store. A
  // change set begun earlier stays open there until the store itself is dropped, as happens with a
  // real stop.
  StatusCode EndChangeSet(StatusCode& status, bool commit) override {
    return Stopped() ? status = MERR_CONNECTION_RESET : m_inner->EndChangeSet(status, commit);
  }

// Defines the four accessors of one object kind, and all of them return the same wrapper. Were one
// to return the inner container instead, inserts made through it would escape both the count and
// the interruption.
#define KV_INTERRUPTED_KIND(container, index, reading, changing)                         \
  const C_NamedObjectContainer& container() const override { return *m_containers[index]; } \
  C_NamedObjectContainer& container() override { return *m_containers[index]; }             \
  C_NamedObjectContainer& reading() override { return *m_containers[index]; }                \
  C_NamedObjectContainer& changing() override { return *m_containers[index]; }
  KV_INTERRUPTED_KIND(GetPolicyGroupContainer, 0, IPSecPolicyGroups, ChangeIPSecPolicyGroups)
  KV_INTERRUPTED_KIND(GetSATransformContainer, 1, SATransforms, ChangeSATransforms)
  KV_INTERRUPTED_KIND(GetSAProposalContainer, 2, SAProposals, ChangeSAProposals)
  KV_INTERRUPTED_KIND(GetSAActionContainer, 3, SAActions, ChangeSAActions)
  KV_INTERRUPTED_KIND(GetSARuleContainer, 4, SARules, ChangeSARules)
  KV_INTERRUPTED_KIND(GetSAConditionContainer, 5, SAConditions, ChangeSAConditions)
  KV_INTERRUPTED_KIND(GetFilterEntryContainer, 6, FilterEntries, ChangeFilterEntries)
  KV_INTERRUPTED_KIND(GetIPProtocolEndpointContainer, 7, IPProtocolEndpoints, ChangeIPProtocolEndpoints)
  KV_INTERRUPTED_KIND(GetIKEIdentityContainer, 8, IKEIdentities, ChangeIKEIdentities)
  KV_INTERRUPTED_KIND(GetCredentialContainer, 9, Credentials, ChangeCredentials)
  KV_INTERRUPTED_KIND(GetOtherInfoContainer, 10, OtherInfos, ChangeOtherInfos)
  KV_INTERRUPTED_KIND(GetCredentialManagementServiceContainer, 11, CredentialManagementServices,
                      ChangeCredentialManagementServices)
#undef KV_INTERRUPTED_KIND

 private:
  // With 40 as the chosen insert, 39 inserts leave this false. The 40th raises the count to 40
  // inside Insert, and from then on it is true for calls of every kind. In the failing-write mode
  // it never becomes true.
  bool Stopped() const { return m_mode == kServiceStops && inserts >= m_at; }

  class Container : public C_NamedObjectContainer {
   public:
    Container(InterruptedStore& store, C_NamedObjectContainer& inner) : m_store(store), m_inner(inner) {}
    // The stop is tested before counting, so the count cannot pass the chosen insert once the
    // service is gone. The chosen insert itself returns its error without reaching the inner
    // container; in the failing-write mode the ones after it are passed on again.
    StatusCode Insert(const TRefPointer<C_NamedObject>& rpObject) override {
      if (m_store.Stopped()) return MERR_CONNECTION_RESET;
      if (++m_store.inserts == m_store.m_at) return m_store.m_mode == kWriteFails ? MERR_OPEN_FOR_WRITE : MERR_CONNECTION_RESET;
      return m_inner.Insert(rpObject);
    }
    StatusCode Erase(const TConstString& name) override {
      return m_store.Stopped() ? StatusCode(MERR_CONNECTION_RESET) : m_inner.Erase(name);
    }
    StatusCode Clear() override { return m_store.Stopped() ? StatusCode(MERR_CONNECTION_RESET) : m_inner.Clear(); }
    StatusCode Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) override {
      return m_store.Stopped() ? StatusCode(MERR_CONNECTION_RESET) : m_inner.Find(rpResult, name);
    }
    StatusCode Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) override {
      return m_store.Stopped() ? StatusCode(MERR_CONNECTION_RESET) : m_inner.Next(rpResult, current);
    }
    StatusCode GetStatistics(NamedObjectContainerStatistics& record) override {
      return m_store.Stopped() ? StatusCode(MERR_CONNECTION_RESET) : m_inner.GetStatistics(record);
    }

   private:
    InterruptedStore& m_store;
    C_NamedObjectContainer& m_inner;
  };

  TRefPointer<C_PolicyStoreBase> m_inner;
  int m_at;
  Mode m_mode;
  // Declared after m_inner and so destroyed before it, while the containers that the wrappers
  // refer to still exist.
  std::unique_ptr<Container> m_containers[12];
};

// One element in the current form, with the general section's children given.
std::string Element(const std::string& general, const std::string& rest = "") {
  return "<SecureConnection>\n<GeneralSetup>\n" + general + "</GeneralSetup>\n" + rest + "</SecureConnection>\n";
}
// Names no set-up style on purpose: a caller has to append AutoSetupStyle or the older
// AutoIKEIPSecSetup, since an element with neither is refused with -5. The name "Lab" and the
// identity "lab" differ in case, so a search for ">Lab<" finds the connection name alone.
const std::string kGeneral =
    "\t<ConnectionName>Lab</ConnectionName>\n\t<PeerGateway>192.0.2.9</PeerGateway>\n"
    "\t<IdentityType>FQDN</IdentityType>\n\t<Identity>lab</Identity>\n\t<SharedSecret>k</SharedSecret>\n"
    "\t<XAuthType>Generic</XAuthType>\n";
// The version picks the import form: the default 6.1 is read as secure connections, while 6.0 is
// read as store objects. The Build and Exported values are mere filler.
std::string File(const std::string& body, const char* version = "6.1") {
  return std::string("<PolicyStore Version=\"") + version + "\" Build=\"x\" Exported=\"y\">\n" + body + "</PolicyStore>\n";
}

// Empty means without connections. The fixture has already loaded the default policy, and since
// the pattern must match the whole text, a single exported template object would fail the test.
TEST_F(PolicyXMLTest, EmptyStoreExportsTheRootAlone) {
  const std::string text = Export(true);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("<PolicyStore Version=\"6\\.1\" Build=\"Feb 22 2006 18:34:40\" Exported=\"\\d{1,2}/\\d{1,2}/\\d{4} "
                       "\\d{1,2}:\\d{1,2}:\\d{1,2}\">\n</PolicyStore>\n")))
      << text;
  EXPECT_TRUE(XmllintAccepts(Host("/export.xml")));
  StatusCode status = -1;
  // The cast gives the null pointer the type const char*, which selects the overload that takes a
  // path; there is another that writes to a stream.
  EXPECT_EQ(manager_.ExportSecureConnections(status, static_cast<const char*>(nullptr), true), -12);
  EXPECT_EQ(manager_.ImportSecureConnections(status, nullptr), -12);
  EXPECT_EQ(manager_.ImportStartupXML(status, nullptr), -12);
}

// The three stages build on one another: a file without secrets imported over existing
// connections, a file with secrets imported after both were deleted, and that same file declined
// for connections that exist again.
TEST_F(PolicyXMLTest, ExportThenImportWithAndWithoutCredentials) {
  PolicyGuiData office(TStringRef(""));
  FillConnection(office);
  office.SetIPSecCompressionEnabled(true);
  // Algorithm 2 is the one that the export below writes as DEFLATE.
  office.SetIPSecCompression(2);
  ASSERT_EQ(Write(office), MSUCCESS);
  PolicyGuiData home(TStringRef(""));
  FillConnection(home, "Home");
  home.SetIdentityType(IDENTITY_USER_FQDN);
  home.SetUserIdentity(TStringRef("me&you@example.net"));
  ASSERT_EQ(Write(home), MSUCCESS);

  // Without credentials: both connections asked about, and after Yes their secrets are empty.
  const std::string bare = Export(false);
  EXPECT_TRUE(XmllintAccepts(Host("/export.xml")));
  EXPECT_NE(bare.find("\t<SharedSecret></SharedSecret>\n"), std::string::npos);
  EXPECT_NE(bare.find("\t<Password></Password>\n"), std::string::npos);
  EXPECT_NE(bare.find("\t<Identity>me&amp;you@example.net</Identity>\n"), std::string::npos);
  EXPECT_NE(bare.find("\t<CompressionAlgorithm>DEFLATE</CompressionAlgorithm>\n"), std::string::npos);
  EXPECT_EQ(bare.find("group secret"), std::string::npos);
  EXPECT_EQ(bare.find("alice pw"), std::string::npos);
  StatusCode status = -1;
  // No answer is queued for the two questions. The empty secrets read back below show that they
  // were taken as Yes.
  ASSERT_EQ(manager_.ImportSecureConnections(status, "\\export.xml"), MSUCCESS);
  const std::vector<mfc::Seen> questions = Questions();
  ASSERT_EQ(questions.size(), 2u);
  std::vector<std::u16string> texts = {questions[0].text, questions[1].text};
  // The order in which the connections are asked about is left open. Sorted, the text naming
  // "Home" comes before the one naming "Office", so index 1 is Office.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[1], u"Secure connection \"Office\" already exists, Overwrite?");
  EXPECT_EQ(questions[0].caption, u"Kestrova VPN");
  EXPECT_EQ(questions[0].type, static_cast<UINT>(MB_YESNO | MB_SETFOREGROUND));  // no icon
  EXPECT_STREQ(Read("Office")->GetSharedSecret().CStr(), "");
  EXPECT_STREQ(Read("Office")->GetXAuthPassword().CStr(), "");
  EXPECT_STREQ(Read("Home")->GetUserIdentity().CStr(), "me&you@example.net");

  // With credentials, into an empty store: everything back.
  ASSERT_EQ(Write(office), MSUCCESS);
  // Only Office was written again before this export. Home still has the empty secrets of the
  // import above, which is why the checks after the next import look at Office's secrets alone.
  const std::string full = Export(true);
  EXPECT_TRUE(XmllintAccepts(Host("/export.xml")));
  manager_.DeleteConnection(status, TStringRef("Office"));
  manager_.DeleteConnection(status, TStringRef("Home"));
  ASSERT_EQ(manager_.ImportSecureConnections(status, "\\export.xml"), MSUCCESS);
  EXPECT_EQ(Questions().size(), 2u);  // nothing asked this time
  PolicyGuiData* back = Read("Office");
  EXPECT_STREQ(back->GetSharedSecret().CStr(), "group secret");
  EXPECT_STREQ(back->GetXAuthPassword().CStr(), "alice pw");
  EXPECT_TRUE(back->GetIPSecCompressionEnabled());
  EXPECT_EQ(PolicyStoreTest::List(back->GetTunnelSubnets()).size(), 2u);
  // "No" keeps what is stored.
  office.SetSharedSecret(TStringRef("changed"));
  ASSERT_EQ(Write(office), MSUCCESS);
  // One No for each connection in the file, since both exist again. Declining is not an error: the
  // import still returns success.
  backend_.User().Answer(IDNO).Answer(IDNO);
  ASSERT_EQ(manager_.ImportSecureConnections(status, "\\export.xml"), MSUCCESS);
  EXPECT_STREQ(Read("Office")->GetSharedSecret().CStr(), "changed");
  EXPECT_TRUE(AppLogged("User declined to overwrite the secure connection"));
}

// Each secret is tried twice, once as the shared secret and once as the extended-authentication
// password, so both fields must follow the same rule. Markup characters and inner spaces survive;
// a space at either end, a tab or a control character makes the export fail with -13 instead of
// writing something that would read back differently.
TEST_F(PolicyXMLTest, SecretsReadBackExactlyOrAreRefused) {
  struct Row {
    std::string secret;
    bool exported;
  } rows[] = {
      {"a<b>c&d\"e'f", true},
      {"two  inner spaces", true},
      {"&amp; stays &amp;", true},
      {" leading", false},
      {"trailing ", false},
      {"tab\tinside", false},
      {std::string("ctl\x01", 4), false},
      {"del\x7f", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    for (bool inPassword : {false, true}) {
      PolicyGuiData data(TStringRef(""));
      FillConnection(data, "Secret");
      const TStringRef secret(row.secret.c_str(), static_cast<std::uint32_t>(row.secret.size()));
      if (inPassword)
        data.SetXAuthPassword(secret);
      else
        data.SetSharedSecret(secret);
      ASSERT_EQ(Write(data), MSUCCESS);
      // The log must be emptied here, or the refusal logged for an earlier row would satisfy the
      // check for this one.
      ClearAppLog();
      Export(true, row.exported ? MSUCCESS : -13);
      if (!row.exported) {
        EXPECT_TRUE(AppLogHas("Secure connection Secret not exported"));
        // The connection stays in the store. The next pass writes over it, and after the last row
        // it is still there, with a secret that cannot be exported, for the closing export without
        // credentials.
        continue;
      }
      EXPECT_TRUE(XmllintAccepts(Host("/export.xml")));
      StatusCode status = -1;
      // With the connection gone, the import asks nothing, and the secret read back can have come
      // only from the file.
      manager_.DeleteConnection(status, TStringRef("Secret"));
      ASSERT_EQ(manager_.ImportSecureConnections(status, "\\export.xml"), MSUCCESS);
      PolicyGuiData* back = Read("Secret");
      const TDynamicString& got = inPassword ? back->GetXAuthPassword() : back->GetSharedSecret();
      // Built from pointer and length so that the comparison covers the full stored length and
      // does not end at a terminator.
      EXPECT_EQ(std::string(got.CStr(), got.Length()), row.secret);
    }
  }
  // Left out, a secret that the file could not carry is no reason to refuse.
  Export(false);
}

TEST_F(PolicyXMLTest, ExportAndImportOverMemory) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  ASSERT_EQ(Write(data), MSUCCESS);
  ExpandingByteArrayOutputStream memory;
  StatusCode status = -1;
  ASSERT_EQ(manager_.ExportSecureConnections(status, memory, true), MSUCCESS);
  // The byte array is not taken to be terminated, so its size bounds the text.
  const std::string text(reinterpret_cast<const char*>(memory.GetByteArray().Data()), memory.GetByteArray().Size());
  EXPECT_NE(text.find("\t<SharedSecret>group secret</SharedSecret>\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Host("/PolicyStoreTemp.xml")));
  // Clearing removes the default policy as well, and a connection cannot be built without those
  // templates. The same bytes therefore fail first and succeed once the default file has been
  // imported again; the order of the next three calls is the point of the test.
  manager_.ClearPolicyStore(status);
  ASSERT_EQ(manager_.ImportSecureConnectionsText(status, memory.GetByteArray()), -5);  // no templates left
  ASSERT_EQ(manager_.ImportSecureConnections(status, "\\VPNClientDefault.xml"), MSUCCESS);
  ASSERT_EQ(manager_.ImportSecureConnectionsText(status, memory.GetByteArray()), MSUCCESS);
  EXPECT_STREQ(Read("Office")->GetSharedSecret().CStr(), "group secret");
}

TEST_F(PolicyXMLTest, VersionDecidesTheForm) {
  // Info is written as hexadecimal digits, so 0102 is read back as the two bytes 1 and 2. The same
  // element serves both forms: stored under 6.0, logged as an invalid node and passed over from
  // 6.1 on.
  const std::string objects =
      "<OtherInfo ObjectType=\"OtherInfo\" ObjectName=\"Test/Value\"><Info>0102</Info></OtherInfo>\n";
  EXPECT_EQ(Import(File(objects, "6.0")), MSUCCESS);
  EXPECT_EQ(Info("Test/Value"), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(AppLogged("It is an old format XML file, parsing it the old way"));
  for (const char* version : {"6.1", "7.0"}) {
    ClearAppLog();
    EXPECT_EQ(Import(File(objects + Element(kGeneral + "\t<AutoSetupStyle>Manual</AutoSetupStyle>\n"), version)), MSUCCESS);
    EXPECT_TRUE(AppLogged("Invalid node : OtherInfo"));
    EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Lab")));
  }
  // No pattern at all: version 0.0, a secure-connection file.
  ClearAppLog();
  EXPECT_EQ(Import("<Connections>" + Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n") + "</Connections>"),
            MSUCCESS);
  EXPECT_TRUE(AppLogged("Version of XML Policy Store file: 0.0"));
  StatusCode status = -1;
  // The version is read before anything else, so a file that is not there shows up as a failure of
  // that step.
  EXPECT_EQ(manager_.ImportSecureConnections(status, "\\missing.xml"), -5);
  EXPECT_TRUE(AppLogged("Failed to get version for the XML: \\missing.xml, error: -5"));
}

// Parses each element and hands it straight to the connection data, with neither the manager nor
// the store involved. The status is therefore the element's own verdict, before templates or
// existing connections can play a part.
TEST_F(PolicyXMLTest, OlderAndPartialElements) {
  // The rows also fix the leniency of each field: an unknown word in AutoIKEIPSecSetup means
  // manual set-up, whereas one in UsePFS is refused with -13. NortelGateway turns mode
  // configuration on, but a later virtual adapter section that says 0 turns it off again.
  struct Row {
    const char* name;
    std::string element;
    std::int32_t status;
    std::function<void(const PolicyGuiData&)> check;
  } rows[] = {
      {"auto yes", Element(kGeneral + "\t<AutoIKEIPSecSetup>yes</AutoIKEIPSecSetup>\n"), 0,
       [](const PolicyGuiData& d) { EXPECT_EQ(d.GetAutoSetupStyle(), AUTO_SETUP_STYLE_AUTO); }},
      {"auto garbage", Element(kGeneral + "\t<AutoIKEIPSecSetup>maybe</AutoIKEIPSecSetup>\n"), 0,
       [](const PolicyGuiData& d) { EXPECT_EQ(d.GetAutoSetupStyle(), AUTO_SETUP_STYLE_MANUAL); }},
      {"neither style", Element(kGeneral), -5, nullptr},
      {"no UseXAuth", Element(kGeneral + "\t<AutoSetupStyle>VPN-B</AutoSetupStyle>\n"), 0,
       [](const PolicyGuiData& d) {
         // XAuthType is present in the general section, yet it does not switch extended
         // authentication on; that takes UseXAuth.
         EXPECT_FALSE(d.GetXAuthEnabled());
         EXPECT_EQ(d.GetAutoSetupStyle(), AUTO_SETUP_STYLE_VPN_B);
         // Without a filter section the list is not empty but holds the one subnet that covers all
         // addresses.
         EXPECT_EQ(PolicyStoreTest::List(d.GetTunnelSubnets()), std::vector<std::string>{"0.0.0.0:0.0.0.0"});
       }},
      {"nortel", Element(kGeneral + "\t<NortelGateway>1</NortelGateway>\n\t<AutoSetupStyle>Auto</AutoSetupStyle>\n"), 0,
       [](const PolicyGuiData& d) { EXPECT_TRUE(d.GetModeConfigEnabled()); }},
      {"nortel then adapter",
       Element(kGeneral + "\t<NortelGateway>1</NortelGateway>\n\t<AutoSetupStyle>Auto</AutoSetupStyle>\n",
               "<VirtualAdapterSetup>\n\t<EnableVNIC>1</EnableVNIC>\n\t<IPAddrFromModeConfig>0</IPAddrFromModeConfig>\n"
               "\t<IPAddress>10.1.1.1</IPAddress>\n\t<SubnetMask>255.0.0.0</SubnetMask>\n</VirtualAdapterSetup>\n"),
       0, [](const PolicyGuiData& d) { EXPECT_FALSE(d.GetModeConfigEnabled()); }},
      {"three subnets",
       Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n",
               "<FilterSetup>\n\t<TunnelSubnet>10.3.0.0:255.255.0.0</TunnelSubnet>\n\t<AllowClearTraffic>yes"
               "</AllowClearTraffic>\n\t<tunnelsubnet>10.1.0.0:255.255.0.0</tunnelsubnet>\n"
               "\t<TunnelSubnet>10.2.0.1:255.255.255.255</TunnelSubnet>\n</FilterSetup>\n"),
       0,
       [](const PolicyGuiData& d) {
         // The subnets keep the order of the file. The lower-case tag counts like the others, and
         // the AllowClearTraffic element between them does not end the list.
         EXPECT_EQ(PolicyStoreTest::List(d.GetTunnelSubnets()),
                   (std::vector<std::string>{"10.3.0.0:255.255.0.0", "10.1.0.0:255.255.0.0", "10.2.0.1:255.255.255.255"}));
         EXPECT_TRUE(d.GetSplitTunnel());
       }},
      {"colon-less subnet",
       Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n",
               "<FilterSetup>\n\t<TunnelSubnet>10.3.0.0</TunnelSubnet>\n\t<AllowClearTraffic>0</AllowClearTraffic>\n"
               "</FilterSetup>\n"),
       -13, nullptr},
      {"bad boolean",
       Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n",
               "<IKESetup>\n\t<EncryptionAlgorithm>AES</EncryptionAlgorithm>\n\t<KeyLength>128</KeyLength>\n"
               "\t<HashAlgorithm>MD5</HashAlgorithm>\n\t<DHGroup>Group 5 (DH1536)</DHGroup>\n\t<UsePFS>perhaps</UsePFS>\n"
               "\t<PFSGroup>Group 1 (DH768)</PFSGroup>\n</IKESetup>\n"),
       -13, nullptr},
      {"bad name", Element("\t<ConnectionName>La_b</ConnectionName>\n" + kGeneral.substr(kGeneral.find("\t<Peer"))), -12,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRefPointer<XMLDocument> document;
    StatusCode status = MSUCCESS;
    ParseXMLDocument(status, document, row.element.c_str());
    // Every row must be well-formed XML, so that a refusal further down concerns a value or a
    // missing element and not the parser.
    ASSERT_EQ(status, MSUCCESS);
    PolicyGuiData data(TStringRef(""));
    EXPECT_EQ(C_PolicyGuiData::ImportXML(data, *document), row.status);
    if (row.check) row.check(data);
  }
}

// In an object file one bad element costs only itself: the objects before and after it are stored
// and the import as a whole succeeds. Gadget carries no ObjectType attribute, which is why the log
// shows a placeholder for its type.
TEST_F(PolicyXMLTest, ObjectFileGoesOnPastAnElementItCannotBuild) {
  const std::string text = File(
      "<OtherInfo ObjectType=\"OtherInfo\" ObjectName=\"Test/One\"><Info>01</Info></OtherInfo>\n"
      "<Gadget ObjectName=\"What\"><X>1</X></Gadget>\n"
      "<OtherInfo ObjectType=\"OtherInfo\" ObjectName=\"Test/Two\"><Info>02</Info></OtherInfo>\n",
      "6.0");
  EXPECT_EQ(Import(text), MSUCCESS);
  EXPECT_TRUE(AppLogged("Failed to import Gadget node (type = '***MISSING OBJECT TYPE***' name = 'What')"));
  EXPECT_TRUE(AppLogged("Imported 2 of 3 objects"));
  EXPECT_TRUE(HasInfo("Test/One"));
  EXPECT_TRUE(HasInfo("Test/Two"));
}

TEST_F(PolicyXMLTest, StartupFileIsImportedOncePerStore) {
  WriteFile("/VPNClientStartup.xml",
            File(Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n")));
  StatusCode status = -1;
  EXPECT_EQ(manager_.ImportStartupXML(status, "\\VPNClientStartup.xml"), MSUCCESS);
  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Lab")));
  EXPECT_TRUE(HasInfo("Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML"));
  // Deleting the connection tells a skipped import from a repeated one: both return success, but
  // only a repeated one would bring Lab back. The flag object, which the deletion leaves alone, is
  // what makes the second call skip the file.
  manager_.DeleteConnection(status, TStringRef("Lab"));
  EXPECT_EQ(manager_.ImportStartupXML(status, "\\VPNClientStartup.xml"), MSUCCESS);
  EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Lab")));

  // A missing start-up file still marks the store as done.
  manager_.ClearPolicyStore(status);
  // The clearing above removed the flag along with everything else, so this call does look for the
  // file.
  EXPECT_EQ(manager_.ImportStartupXML(status, "\\none.xml"), MSUCCESS);
  EXPECT_TRUE(HasInfo("Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML"));
}

// What XML writers put before the root: each form, and all of them together.
TEST_F(PolicyXMLTest, LeadingDeclarationByteOrderMarkAndCommentsImport) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string mark = "\xEF\xBB\xBF";
  // The comment names the root element, so a search for the root that did not skip comments would
  // stop inside it.
  const std::string comment = "<!-- written by hand; <PolicyStore> in a comment -->\n";
  const struct {
    const char* name;
    std::string lead;
  } rows[] = {{"declaration", declaration},
              {"byte-order mark", mark},
              {"comment", comment},
              {"all, comments twice", mark + declaration + comment + "\n" + comment}};
  const std::string body = File(Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n"));
  StatusCode status = -1;
  for (const auto& row : rows) {
    // Lab is removed before each row, so its presence after the import is due to that row's file
    // alone.
    manager_.DeleteConnection(status, TStringRef("Lab"));
    ASSERT_FALSE(manager_.ConnectionExists(TStringRef("Lab"))) << row.name;
    EXPECT_EQ(Import(row.lead + body), MSUCCESS) << row.name;
    EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Lab"))) << row.name;
  }
  // The version is read after them: an object file stays an object file.
  EXPECT_EQ(Import(mark + declaration + comment +
                   File("<OtherInfo ObjectType=\"OtherInfo\" ObjectName=\"Test/Led\"><Info>01</Info></OtherInfo>\n",
                        "6.0")),
            MSUCCESS);
  EXPECT_TRUE(HasInfo("Test/Led"));
  // An unclosed comment is no prolog.
  EXPECT_LT(Import("<!-- never closed\n" + body), 0);
}

// A start-up file the import refuses leaves the store as it was and unmarked, and the log-on's
// caller gets the failure; corrected, it is imported at the next start.
TEST_F(PolicyXMLTest, RefusedStartupFileIsImportedOnceCorrected) {
  const std::string good = Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n");
  std::string other = good;
  // Replaces the five characters of ">Lab<" in the connection name; the identity is in lower case
  // and stays as it is.
  other.replace(other.find(">Lab<"), 5, ">Lab 2<");
  // The second connection is refused each time: its name, a value, or the file's end.
  std::string refusedName = other;
  refusedName.replace(refusedName.find(">Lab 2<"), 7, ">Lab_2<");
  std::string badValue = other;
  badValue.insert(badValue.find("</SecureConnection>"),
                  "<IKESetup><EncryptionAlgorithm>AES</EncryptionAlgorithm><KeyLength>many</KeyLength>"
                  "<HashAlgorithm>SHA</HashAlgorithm><DHGroup>2</DHGroup><UsePFS>0</UsePFS><PFSGroup>2</PFSGroup>"
                  "</IKESetup>\n");
  // The broken file loses the last five characters of its second element, which then ends in
  // "</SecureConnect" and runs straight into the closing root tag. The other two rows are
  // well-formed and fail on their content.
  const struct {
    const char* name;
    std::string second;
    StatusCode expected;
  } rows[] = {
      {"a name the store refuses", refusedName, MERR_INVALID_ARGUMENT},
      {"a bad value", badValue, MERR_MALFORMED},
      {"a broken file", other.substr(0, other.size() - 5), MERR_MALFORMED},
  };
  StatusCode status = -1;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    // The good connection stands first, so an import that wrote connections as it met them would
    // already have stored Lab by the time it reached the bad one.
    WriteFile("/VPNClientStartup.xml", File(good + rows[i].second));
    EXPECT_EQ(manager_.ImportStartupXML(status, "\\VPNClientStartup.xml"), rows[i].expected);
    EXPECT_EQ(status, rows[i].expected);
    EXPECT_FALSE(HasInfo("Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML"));
    EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Lab")));  // the first connection was not written either
    EXPECT_TRUE(AppLogHas("The start-up file was not imported"));
    // The same through the text form that the control library's log-on uses.
    const std::string text = mlibtest::ReadHostFile(Host("/VPNClientStartup.xml"));
    const ConstByteArray bytes(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
    EXPECT_EQ(manager_.ImportStartupXMLText(status, &bytes), rows[i].expected);
    EXPECT_FALSE(HasInfo("Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML"));
  }
  WriteFile("/VPNClientStartup.xml", File(good + other));
  EXPECT_EQ(manager_.ImportStartupXML(status, "\\VPNClientStartup.xml"), MSUCCESS);
  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Lab")));
  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Lab 2")));
  EXPECT_TRUE(HasInfo("Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML"));
  // No refused attempt left Lab or Lab 2 behind, so the corrected file had nothing to overwrite
  // and nothing to ask.
  EXPECT_TRUE(Questions().empty());
}

}  // namespace

// The start-up file reaches the store in one commit, together with the once-per-store flag. A
// write the store refuses part-way drops what the import wrote, and a service that stops
// part-way (its store file then read again, as the next start does) left its file as it was
// before: either way the next log-on imports the whole file.
TEST_F(PolicyXMLTest, AStartupImportCutShortLeavesTheStoreAsItWasAndTheNextLogOnImports) {
  const std::string first = Element(kGeneral + "\t<AutoSetupStyle>Auto</AutoSetupStyle>\n");
  std::string body = first;
  for (const char* name : {">Lab 2<", ">Lab 3<"}) {
    std::string next = first;
    next.replace(next.find(">Lab<"), 5, name);
    body += next;
  }
  WriteFile("/VPNClientStartup.xml", File(body));
  const char* const flag = "Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML";
  // Every name contains the empty text, so this lists all objects of types 1 to 12 in the store's
  // order. It is the baseline for both the store in memory and the one read again from its file.
  const std::vector<std::string> before = NamesHolding("");
  const struct {
    const char* name;
    InterruptedStore::Mode mode;
    StatusCode expected;
  } rows[] = {{"a write fails", InterruptedStore::kWriteFails, MERR_OPEN_FOR_WRITE},
              {"the service stops", InterruptedStore::kServiceStops, MERR_CONNECTION_RESET}};
  StatusCode status = -1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Past the first connection's objects, within the second's.
    TRefPointer<InterruptedStore> interrupted = new InterruptedStore(TRefPointer<C_PolicyStoreBase>(store_.Get()), 40, row.mode);
    manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(interrupted.Get()));
    EXPECT_EQ(manager_.ImportStartupXML(status, "\\VPNClientStartup.xml"), row.expected);
    // In the failing-write mode later inserts would be counted too, so exactly 40 shows that the
    // import gave up at the first refusal.
    EXPECT_EQ(interrupted->inserts, 40);
    manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(store_.Get()));
    // Memory is compared only where the rollback could reach the store. After a stop the
    // uncommitted objects may still be held there, and what counts is the file.
    if (row.mode == InterruptedStore::kWriteFails) {
      EXPECT_EQ(NamesHolding(""), before) << "the store in memory";
      EXPECT_TRUE(AppLogHas("The start-up file was not imported"));
    }
    // The wrapper holds a reference to the real store. It must go before Reopen, or the old store
    // would live on while its file is opened a second time.
    interrupted.Reset();
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(NamesHolding(""), before) << "the store file";
    EXPECT_FALSE(HasInfo(flag));
  }
  EXPECT_EQ(manager_.ImportStartupXML(status, "\\VPNClientStartup.xml"), MSUCCESS);
  // Reopening first makes the checks below read what was committed to the file, not what is merely
  // held in memory.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  for (const char* name : {"Lab", "Lab 2", "Lab 3"}) EXPECT_TRUE(manager_.ConnectionExists(TStringRef(name))) << name;
  EXPECT_TRUE(HasInfo(flag));
}
