// The validation of the whole store over the realistic policy and its broken variants: one row
// per configuration rule, each with the event it posts (code, object, parent) and its log line;
// the walk ends at the first failure; objects no walk reaches are reported but leave the policy
// valid.
#include <functional>

#include <gtest/gtest.h>

#include "q2ike/database/configurationerror.h"
#include "q2ike/database/policystore.h"
#include "tests/q2ike/database/policy_fixture.h"
#include "tests/q2ike/database/policystore/policystore_support.h"

namespace {

using namespace policyfixture;
using policystoretest::Event;

// Bytes that are no certificate and no key.
const std::vector<std::uint8_t> kGarbage = {0x30, 0x03, 0x02, 0x01};

// Shared ground for the store validations below. A test builds a PolicyFixture, alters it in
// memory, hands it to Stored() and then calls Validate(), so the alteration is already in the
// store when the walk begins. The event queue and the log are read through the base class.
class ValidationTest : public policystoretest::PolicyStoreTest {
 protected:
  // A fresh store holding the policy, its queue emptied.
  TRefPointer<C_PolicyStore> Stored(const PolicyFixture& policy) {
    // A failed open is passed back as a null pointer, so callers check the result with ASSERT_TRUE
    // before they dereference it.
    TRefPointer<C_PolicyStore> store = OpenOk();
    if (!store) return store;
    // EXPECT rather than ASSERT, because the ASSERT macros expand to a plain return and do not
    // compile in a function that returns a value.
    EXPECT_EQ(policy.InsertInto(*store), MSUCCESS);
    // Reading the events also removes them. Without this call, anything queued while opening and
    // filling the store would be counted with the validation's events, and the exact counts
    // checked later would be wrong.
    Events();
    return store;
  }
};

// The baseline for the broken variants: they start from this same policy, so an event seen there
// can be put down to the one change made only as long as the unchanged policy posts none.
TEST_F(ValidationTest, RealisticPolicyIsValidWithNoEvents) {
  PolicyFixture policy;
  TRefPointer<C_PolicyStore> store = Stored(policy);
  ASSERT_TRUE(store);
  EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Logged("Beginning Policy Store Validation"));
  EXPECT_TRUE(Logged("Policy Store is Valid"));
  // Validating a single endpoint by name gives the same status as validating the whole store.
  EXPECT_EQ(store->ValidateIPProtocolEndpoint(TStringRef(kEndpoint)), POLICY_STORE_VALID);
}

// With no endpoint there is nothing to walk, and with no objects there is nothing unreferenced, so
// an empty store counts as valid rather than as unconfigured.
TEST_F(ValidationTest, EmptyStoreIsValid) {
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  Events();
  EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);
  EXPECT_TRUE(Events().empty());
}

// One row of the table: a change to the realistic policy and the single event and log line it must
// cause. The change runs on the fixture before anything is inserted, so the store itself is never
// edited in place.
struct BrokenCase {
  const char* label;
  std::function<void(PolicyFixture&)> breakIt;
  std::uint32_t code;
  // The object the event blames. For a missing reference this is the name that could not be found,
  // for a bad child it is the child, and for a wrong number of children it is the holder itself.
  const char* object;
  // The holder of the blamed object, or an empty string when the holder itself is blamed, as in
  // the rows about empty lists or wrong counts.
  const char* parent;
  const char* line;  // the configuration-error line
};

// Codes 0 to 9 are references to absent objects, and 20 to 50 are objects that exist but break a
// rule. Codes 10 to 19 are left out because they report unreferenced objects, which do not make
// the policy invalid. Most rows put an object under a name the realistic policy already uses, so
// the altered one takes its place. Each row must break one rule before any other, since the walk
// reports the first failure. The expected lines have to match the logged text letter for letter,
// spelling included.
const BrokenCase kBroken[] = {
    {"missing group", [](PolicyFixture& p) { p.Put(Endpoint(kEndpoint, {kGroup, "no-group"}, {kIdentity})); }, 0,
     "no-group", kEndpoint, "IP Protocol Endpoint 'default' missing IPSec Policy Group 'no-group'"},
    {"missing identity", [](PolicyFixture& p) { p.Put(Endpoint(kEndpoint, {kGroup}, {kIdentity, "no-id"})); }, 1,
     "no-id", kEndpoint, "IP Protocol Entpoint 'default' missing IKE Identity 'no-id'"},
    {"missing rule", [](PolicyFixture& p) { p.Put(Group(kGroup, {kIKERule}, {kTunnelRule, "no-rule"})); }, 2,
     "no-rule", kGroup, "IPSec Policy Group 'corp-group' missing SA Rule 'no-rule'"},
    {"missing proposal", [](PolicyFixture& p) { p.Put(IKEAction(kIKEAction, {kIKEProposalAES, "no-prop"})); }, 3,
     "no-prop", kIKEAction, "Negotiated SA Action 'corp-ike-action' missing SA Proposal 'no-prop'"},
    {"missing entry", [](PolicyFixture& p) { p.Put(Condition(kGatewayCondition, {"no-entry"})); }, 4, "no-entry",
     kGatewayCondition, "SA Condition 'gateway-condition' missing Filter ENtry 'no-entry'"},
    {"missing transform", [](PolicyFixture& p) { p.Put(IPSecProposal(kESPProposal, {"no-transform"})); }, 5,
     "no-transform", kESPProposal, "IPSec Proposal 'esp-aes-sha1' missing SA Transform 'no-transform'"},
    {"missing action", [](PolicyFixture& p) { p.Put(IKERule(kIKERule, {kGatewayCondition}, {"no-action"})); }, 6,
     "no-action", kIKERule, "SA Rule 'corp-ike-rule' missing SA Action 'no-action'"},
    {"missing condition", [](PolicyFixture& p) { p.Put(IKERule(kIKERule, {"no-cond"}, {kIKEAction})); }, 7,
     "no-cond", kIKERule, "SA Rule 'corp-ike-rule' missing SA Condition 'no-cond'"},
    {"missing credential", [](PolicyFixture& p) { p.Put(Identity(kIdentity, {"no-secret"})); }, 8, "no-secret",
     kIdentity, "IKE Identity or Credential Management Service 'corp-identity' missing Credential 'no-secret'"},
    {"missing service", [](PolicyFixture& p) { p.Put(Condition(kGatewayCondition, {kGatewayAddress}, {"no-cms"})); },
     9, "no-cms", kGatewayCondition, "C_SACondition 'gateway-condition' missing Credential Management Service 'no-cms'"},
    {"IPsec rule on the IKE list", [](PolicyFixture& p) { p.Put(Group(kGroup, {kTunnelRule}, {kBypassRule})); }, 20,
     kTunnelRule, kGroup, "IPSec Policy Group 'corp-group' has Invalid IKE Rule 'corp-tunnel-rule' on IKE Rule List"},
    {"IKE rule on the IPsec list", [](PolicyFixture& p) { p.Put(Group(kGroup, {kIKERule}, {kIKERule})); }, 21,
     kIKERule, kGroup, "IPSec Policy Group 'corp-group' has Invalid IPSec Rule 'corp-ike-rule' on IPSec Rule List"},
    {"no proposals", [](PolicyFixture& p) { p.Put(IKEAction(kIKEAction, {})); }, 22, kIKEAction, "",
     "Negotiated SA Action 'corp-ike-action' has NO SA Proposals attached"},
    {"IPsec proposal on an IKE action", [](PolicyFixture& p) { p.Put(IKEAction(kIKEAction, {kESPProposal})); }, 23,
     kESPProposal, kIKEAction, "Negotiated SA Action 'corp-ike-action' has Invalid IKE Proposal 'esp-aes-sha1'"},
    {"IKE proposal on a tunnel action", [](PolicyFixture& p) { p.Put(TunnelAction(kTunnelAction, {kIKEProposalAES})); },
     24, kIKEProposalAES, kTunnelAction,
     "Negotiated SA Action 'corp-tunnel-action' has Invalid IPSec Proposal 'ike-aes-sha1'"},
    {"two actions",
     [](PolicyFixture& p) {
       // The second action is a real object, so the rule has no dangling reference and the count
       // alone is wrong: two actions where exactly one is required.
       p.Put(Reject("reject"));
       p.Put(IKERule(kIKERule, {kGatewayCondition}, {kIKEAction, "reject"}));
     },
     25, kIKERule, "", "SA Rule 'corp-ike-rule' does not have the required single SA Action"},
    {"no conditions", [](PolicyFixture& p) { p.Put(IKERule(kIKERule, {}, {kIKEAction})); }, 26, kIKERule, "",
     "SA Rule 'corp-ike-rule' has NO SA Conditions attached"},
    {"no filter entries", [](PolicyFixture& p) { p.Put(Condition(kGatewayCondition, {})); }, 27, kGatewayCondition, "",
     "SA Condition 'gateway-condition' has NO Filter entries attached"},
    {"bypass action on an IKE rule",
     [](PolicyFixture& p) { p.Put(IKERule(kIKERule, {kGatewayCondition}, {kBypassAction})); }, 28, kBypassAction,
     kIKERule, "SA Rule 'corp-ike-rule' has Invalid IKE Rule 'bypass-action'"},
    {"reject action on an IPsec rule",
     [](PolicyFixture& p) {
       // The reject action has to exist, or the rule would have a missing action (code 6) instead
       // of one of the wrong kind (code 29).
       p.Put(Reject("reject"));
       p.Put(IPSecRule(kBypassRule, {kDHCPCondition}, {"reject"}));
     },
     29, "reject", kBypassRule, "SA Rule 'dhcp-bypass-rule' has Invalid IPSec Rule 'reject'"},
    {"four transforms, some missing",
     [](PolicyFixture& p) { p.Put(IPSecProposal(kFullProposal, {kESP3DES, kAHSHA1, kIPComp, "no-such"})); }, 30,
     kFullProposal, "", "SA Proposal 'esp-ah-ipcomp' does not have the requrited 1 to 3 SA Transforms"},
    {"no transforms", [](PolicyFixture& p) { p.Put(IPSecProposal(kESPProposal, {})); }, 30, kESPProposal, "",
     "SA Proposal 'esp-aes-sha1' does not have the requrited 1 to 3 SA Transforms"},
    {"two ESP", [](PolicyFixture& p) { p.Put(IPSecProposal(kFullProposal, {kESP3DES, kAHSHA1, kESPAES})); }, 31,
     kESPAES, kFullProposal, "SA Proposal 'esp-ah-ipcomp' has Multiple ESP Transforms 'esp-aes'"},
    {"two AH",
     [](PolicyFixture& p) {
       // Two transforms are within the limit of 1 to 3, so the count check passes and the walk
       // gets as far as comparing kinds. The second AH is the one blamed. By contrast, the row
       // with four transforms stops at the count with code 30, although one of its names does not
       // exist.
       p.Put(AH("ah-2"));
       p.Put(IPSecProposal(kFullProposal, {kAHSHA1, "ah-2"}));
     },
     32, "ah-2", kFullProposal, "SA Proposal 'esp-ah-ipcomp' has Multiple AH Transforms 'ah-2'"},
    {"two IPComp",
     [](PolicyFixture& p) {
       p.Put(IPComp("ipcomp-2"));
       // Three transforms are still an allowed count. The ESP and the first IPComp are accepted,
       // and the third entry repeats a kind already seen.
       p.Put(IPSecProposal(kFullProposal, {kESP3DES, kIPComp, "ipcomp-2"}));
     },
     33, "ipcomp-2", kFullProposal, "SA Proposal 'esp-ah-ipcomp' has Multiple IPCOMP Transforms 'ipcomp-2'"},
    {"IKE entry on the source", [](PolicyFixture& p) { p.Put(Address(kGatewayAddress, kGateway, false)); }, 34,
     kGatewayAddress, kGatewayCondition,
     "SA Condition 'gateway-condition' has IKE Filter Entry 'gateway-address' with Apply To Destination flag set to "
     "false"},
    {"protocol entry on an IKE rule",
     [](PolicyFixture& p) {
       p.Put(Protocol("udp", 17));
       // The valid gateway address stays in front, so the condition is neither empty nor wrong
       // until the walk comes to the protocol entry.
       p.Put(Condition(kGatewayCondition, {kGatewayAddress, "udp"}));
     },
     35, "udp", kGatewayCondition, "SA Condition 'gateway-condition' has IKE Filter Entry 'udp' of an Invalid Type"},
    {"port entry on an IKE rule",
     [](PolicyFixture& p) { p.Put(Condition(kGatewayCondition, {kGatewayAddress, kDHCPServerPort})); }, 35,
     kDHCPServerPort, kGatewayCondition,
     "SA Condition 'gateway-condition' has IKE Filter Entry 'dhcp-server-port' of an Invalid Type"},
    {"destination address and peer ID",
     [](PolicyFixture& p) {
       p.Put(PeerID("gateway-id", IDENTITY_FQDN, "vpn.example.com"));
       // Either entry may identify the gateway alone, but not both together. The address comes
       // first and is accepted, so the conflict is reported against the peer ID that follows it.
       p.Put(Condition(kGatewayCondition, {kGatewayAddress, "gateway-id"}));
     },
     36, "gateway-id", kGatewayCondition,
     "SA Condition 'gateway-condition' has IKE Filter Entry 'gateway-id' of that conflicts with another entry on "
     "that list"},
    {"peer ID on an IPsec rule",
     [](PolicyFixture& p) {
       p.Put(PeerID("gateway-id", IDENTITY_FQDN, "vpn.example.com"));
       // The same kind of entry that an IKE condition accepts is refused here, because this
       // condition is reached through an IPsec rule. The rule that leads to a condition decides
       // which entries it may hold.
       p.Put(Condition(kTrafficCondition, {kCorpSubnet, "gateway-id"}));
     },
     37, "gateway-id", kTrafficCondition,
     "SA Condition 'corp-traffic' has IPSec Filter Entry 'gateway-id' of an Invalid Type"},
    {"negated entry on an IPsec rule",
     [](PolicyFixture& p) { p.Put(Address(kLocalAddress, IPAddress(127, 0, 0, 1), false, true)); }, 38, kLocalAddress,
     kTrafficCondition, "SA Condition 'corp-traffic' has IKE Filter Entry 'local-address' with Is Negated flag set to true"},
    {"second destination address",
     [](PolicyFixture& p) {
       // The last argument puts the range on the destination side. The corporate subnet already
       // fills that side and the local address fills the source, so the range is the first
       // duplicate. Addresses compete for one place per side, whatever form they are written in.
       p.Put(Range("lab", IPAddress(10, 2, 0, 0), IPAddress(10, 2, 255, 255), true));
       p.Put(Condition(kTrafficCondition, {kCorpSubnet, kLocalAddress, "lab"}));
     },
     39, "lab", kTrafficCondition,
     "SA Condition 'corp-traffic' has Filter Entry 'lab' with duplicate destination IP Address types"},
    {"second source address",
     [](PolicyFixture& p) {
       // The same check on the source side: the local address takes the source, the corporate
       // subnet the destination, and this subnet, with its flag false, finds the source taken.
       p.Put(SubnetV2("home", IPAddress(192, 168, 1, 0), IPAddress(255, 255, 255, 0), false));
       p.Put(Condition(kTrafficCondition, {kLocalAddress, kCorpSubnet, "home"}));
     },
     40, "home", kTrafficCondition,
     "SA Condition 'corp-traffic' has Filter Entry 'home' with duplicate source IP Address types"},
    {"second destination port",
     [](PolicyFixture& p) {
       // The range 1067 to 1067 is a single port. A wider one would also break the rule against
       // port ranges (code 46) and blur what this row tests.
       p.Put(UDP("alt-server", true, 1067, 1067));
       p.Put(Condition(kDHCPCondition, {kDHCPServerPort, kDHCPClientPort, "alt-server"}));
     },
     41, "alt-server", kDHCPCondition,
     "SA Condition 'dhcp-condition' has Filter Entry 'alt-server' with duplicate destination port types"},
    {"second source port",
     [](PolicyFixture& p) {
       p.Put(UDP("alt-client", false, 1068, 1068));
       // The client port is a source port, so a second source port collides with it even though
       // the two numbers differ. What counts is the side, not the value.
       p.Put(Condition(kDHCPCondition, {kDHCPClientPort, "alt-client"}));
     },
     42, "alt-client", kDHCPCondition,
     "SA Condition 'dhcp-condition' has Filter Entry 'alt-client' with duplicate source port types"},
    {"second protocol",
     [](PolicyFixture& p) {
       p.Put(Protocol("udp-a", 17));
       p.Put(Protocol("udp-b", 17));
       // The UDP port between the two protocol entries agrees with protocol 17 and passes. The
       // last entry is refused although it repeats the same value 17, so even an identical second
       // protocol is a duplicate.
       p.Put(Condition(kDHCPCondition, {"udp-a", kDHCPServerPort, "udp-b"}));
     },
     43, "udp-b", kDHCPCondition, "SA Condition 'dhcp-condition' has Filter Entry 'udp-b' with duplicate protocol types"},
    {"second peer ID",
     [](PolicyFixture& p) {
       p.Put(PeerID("id-a", IDENTITY_FQDN, "a.example.com"));
       p.Put(PeerID("id-b", IDENTITY_FQDN, "b.example.com"));
       // The first peer ID is accepted by itself, which shows that a peer ID without an address is
       // allowed on an IKE condition. The second one is blamed.
       p.Put(Condition(kGatewayCondition, {"id-a", "id-b"}));
     },
     44, "id-b", kGatewayCondition,
     "SA Condition 'gateway-condition' has Filter Entry 'id-b' with duplicate Peer Identity Payload types"},
    {"TCP after a UDP protocol",
     [](PolicyFixture& p) {
       p.Put(Protocol("udp", 17));
       p.Put(TCP("https", true, 443, 443));
       // Order matters here: the protocol entry fixes 17 (UDP) first, and the TCP port that
       // follows, protocol 6, contradicts it. The event therefore names the port entry and not the
       // protocol entry.
       p.Put(Condition(kDHCPCondition, {"udp", "https"}));
     },
     45, "https", kDHCPCondition, "SA Condition 'dhcp-condition' has Filter Entry 'https' with invalid protocol type"},
    {"port range on an IPsec rule", [](PolicyFixture& p) { p.Put(UDP(kDHCPServerPort, true, 67, 68)); }, 46,
     kDHCPServerPort, kDHCPCondition,
     "SA Condition 'dhcp-condition' has IPSEC Filter Entry 'dhcp-server-port' has a port range but this is not "
     "supported"},
    {"identity without credentials", [](PolicyFixture& p) { p.Put(Identity(kIdentity, {})); }, 47, kIdentity, "",
     "IKE Identity 'corp-identity' has NO Credentials attached"},
    {"certificate without key on an identity",
     [](PolicyFixture& p) {
       // False means the certificate comes without its private key. Its bytes cannot be parsed
       // either, yet the result is code 48 and not 50, so the kind of credential is checked before
       // its contents.
       p.Put(Certificate("client-cert", false, kGarbage));
       p.Put(Identity(kIdentity, {kSecret, "client-cert"}));
     },
     48, "client-cert", kIdentity, "Credential 'client-cert' can not be attached to identity"},
    {"shared secret on a service", [](PolicyFixture& p) { p.Put(CMS("corp-cms", {kSecret})); }, 49, kSecret,
     "corp-cms", "Credential 'corp-psk' can not be attached to CMS"},
    {"unparsable certificate on an identity",
     [](PolicyFixture& p) {
       // With a key the certificate is of a kind an identity accepts, so validation goes on to
       // parse the bytes and fails there, with code 50.
       p.Put(Certificate("client-cert", true, kGarbage));
       p.Put(Identity(kIdentity, {kSecret, "client-cert"}));
     },
     50, "client-cert", kIdentity, "Credential 'client-cert' cannot be parsed in the specified format"},
    {"unparsable certificate on a service",
     [](PolicyFixture& p) {
       // For a service the certificate without a key is the accepted kind, the reverse of the
       // identity rule. The walk therefore reaches the parser, and code 50 appears with the
       // service as the parent.
       p.Put(Certificate("ca-cert", false, kGarbage));
       p.Put(CMS("corp-cms", {"ca-cert"}));
     },
     50, "ca-cert", "corp-cms", "Credential 'ca-cert' cannot be parsed in the specified format"},
};

// Each row gets its own policy and store, so no change carries over to the next. A failed ASSERT
// leaves the whole test, and the rows after it do not run; a failed EXPECT lets the loop go on.
// The trace label tells which row a failure belongs to.
TEST_F(ValidationTest, EachBrokenRulePostsItsEventAndLineAndEndsTheWalk) {
  for (const BrokenCase& c : kBroken) {
    SCOPED_TRACE(c.label);
    PolicyFixture policy;
    c.breakIt(policy);
    TRefPointer<C_PolicyStore> store = Stored(policy);
    ASSERT_TRUE(store);
    EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
    // One event: the walk stopped at the first failure, before the unreferenced objects.
    const std::vector<Event> events = Events();
    // Fatal, because the lines below index events[0]. The exact count also matters: a change such
    // as emptying a list can leave former children unattached, and they must not add events of
    // their own once the walk has failed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(events[0].object, c.object);
    EXPECT_EQ(events[0].parent, c.parent);
    EXPECT_TRUE(Logged(c.line)) << c.line;
    EXPECT_TRUE(Logged(" **** Policy Store is Invalid ****"));
  }
}

// Besides the event and its line, a bad credential leaves a second, more detailed line in the log.
// The three parts cover a kind an identity refuses, contents that do not parse, and a kind a
// service refuses.
TEST_F(ValidationTest, CredentialWarningsNameTheTypeAndTheCredential) {
  PolicyFixture policy;
  policy.Put(Certificate("client-cert", false, kGarbage));
  policy.Put(Identity(kIdentity, {kSecret, "client-cert"}));
  TRefPointer<C_PolicyStore> store = Stored(policy);
  ASSERT_TRUE(store);
  EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
  // The number is the kind of the credential: 1 for this certificate without a key, and 3 for the
  // shared secret in the last part.
  EXPECT_TRUE(Logged("Invalid type 1 attached to Identity. Name='client-cert'"));

  PolicyFixture withKey;
  withKey.Put(Certificate("client-cert", true, kGarbage));
  withKey.Put(Identity(kIdentity, {kSecret, "client-cert"}));
  // The right side runs first, so the new store is opened and filled while this variable still
  // holds the previous one.
  store = Stored(withKey);
  ASSERT_TRUE(store);
  EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
  EXPECT_TRUE(Logged("Credential client-cert: Cannot parse X.509 Certificate and Private Key data"));

  PolicyFixture service;
  service.Put(CMS("corp-cms", {kSecret}));
  store = Stored(service);
  ASSERT_TRUE(store);
  EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
  EXPECT_TRUE(Logged("Invalid type 3 attached to Credential Management Service. Name='corp-psk'"));
}

// Some failures have no configuration-error code. The walk still ends with INVALID_NAMED_OBJECT,
// but the queue stays empty, so the returned status and the log line are the only signs of the
// failure checked here.
TEST_F(ValidationTest, UnsupportedKindsFailWithoutAnEvent) {
  struct Case {
    const char* label;
    std::function<void(PolicyFixture&)> breakIt;
    const char* line;
  };
  const Case cases[] = {
      {"credential filter entry",
       [](PolicyFixture& p) {
         p.Put(CredentialEntry("peer-cert"));
         // The gateway address is valid and comes first, so the failure comes from the credential
         // entry after it.
         p.Put(Condition(kGatewayCondition, {kGatewayAddress, "peer-cert"}));
       },
       "Unsupported FilterEntryType Type 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyFixture policy;
    c.breakIt(policy);
    TRefPointer<C_PolicyStore> store = Stored(policy);
    ASSERT_TRUE(store);
    EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Logged(c.line));
  }
}

// Two endpoints are broken in the same way but point to different missing groups, so the name in
// the event tells which of them the walk visited first.
TEST_F(ValidationTest, OnlyTheFirstBrokenEndpointIsReported) {
  PolicyFixture policy;
  policy.Put(Endpoint("dialup", {"gone-a"}, {}));
  policy.Put(Endpoint("mac_001122334455", {"gone-b"}, {}));
  TRefPointer<C_PolicyStore> store = Stored(policy);
  ASSERT_TRUE(store);
  // The walk takes the endpoints in container order, the newest first.
  StatusCode status = MSUCCESS;
  // Checks the assumption behind the expected names. If the container's order changed, the test
  // would stop at the name comparison below instead of failing later with a puzzling event.
  TRefPointer<C_IPProtocolEndpoint> first;
  store->GetIPProtocolEndpointContainer().Next(status, first, nullptr);
  ASSERT_TRUE(first);
  ASSERT_STREQ(first->ObjectName().CStr(), "mac_001122334455");
  EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0u);
  EXPECT_EQ(events[0].object, "gone-b");
  EXPECT_EQ(events[0].parent, "mac_001122334455");
}

// One extra object of each kind, attached to nothing. The result must be ten events and still a
// valid store, because these codes only inform.
TEST_F(ValidationTest, UnreferencedObjectsAreReportedAndLeaveThePolicyValid) {
  PolicyFixture policy;
  policy.Put(Identity("spare-identity", {kSecret}));
  policy.Put(Group("spare-group", {}, {}));
  // The children named here also belong to the realistic policy and are reached from there. The
  // extra rule and condition therefore leave no further objects unattached, and the count stays at
  // ten.
  policy.Put(IPSecRule("spare-rule", {kTrafficCondition}, {kTunnelAction}));
  policy.Put(Condition("spare-condition", {kCorpSubnet}));
  policy.Put(Bypass("spare-action"));
  policy.Put(Address("spare-entry", IPAddress(10, 9, 9, 9), true));
  policy.Put(IKEProposal("spare-proposal"));
  policy.Put(ESP("spare-transform"));
  policy.Put(SharedSecret("spare-secret"));
  policy.Put(CMS("spare-cms", {}));
  TRefPointer<C_PolicyStore> store = Stored(policy);
  ASSERT_TRUE(store);
  EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);
  const std::vector<Event> events = Events();
  // Compared position by position, so the order of reporting is part of the test. It does not
  // follow the codes: the identity, 11, comes before the group, 10, and the condition, 17, before
  // the entry, 14.
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {11, "spare-identity"}, {10, "spare-group"},    {12, "spare-rule"},      {17, "spare-condition"},
      {16, "spare-action"},   {14, "spare-entry"},    {13, "spare-proposal"},  {15, "spare-transform"},
      {18, "spare-secret"},   {19, "spare-cms"},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].code, expected[i].first) << i;
    EXPECT_EQ(events[i].object, expected[i].second) << i;
    // An unreferenced object has no holder to name, so the event carries this fixed text. It
    // differs from the empty parent used when an object is blamed for its own contents.
    EXPECT_EQ(events[i].parent, "<Parent Missing>") << i;
  }
  // These codes write no line.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("spare-"), std::string::npos) << line;
  EXPECT_TRUE(Logged("Policy Store is Valid"));
  // A second run on the same store posts the same events again.
  EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);
  // The queue was emptied after the first run, so these are the second run's events alone. The
  // count shows that one validation leaves no marks behind that would hide unreferenced objects
  // from the next.
  EXPECT_EQ(Events().size(), expected.size());
}

TEST_F(ValidationTest, ServiceCredentialsCountAsReached) {
  PolicyFixture policy;
  policy.Put(SharedSecret("service-secret"));
  // The secret is attached to this service alone, unlike the table row that uses the identity's
  // own secret. If credentials of services were not followed, it would show up as unreferenced,
  // code 18, instead of code 49.
  policy.Put(CMS("corp-cms", {"service-secret"}));
  TRefPointer<C_PolicyStore> store = Stored(policy);
  ASSERT_TRUE(store);
  // The shared secret is the wrong kind for a service; the event names it, not an orphan.
  EXPECT_EQ(Validate(*store), INVALID_NAMED_OBJECT);
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 49u);
}

// Tests the lookup of message texts without a store. For code 0 the first %s is the parent and the
// second the object, as in "IP Protocol Endpoint 'default' missing IPSec Policy Group 'no-group'".
// The generic text takes the code, then the object, then the parent, so whoever fills it in has to
// switch the order.
TEST(ConfigurationErrorLines, TwoNameLinesTakeTheParentFirstAndHighCodesUseTheGenericLine) {
  EXPECT_STREQ(ConfigurationErrorMessage(0), "IP Protocol Endpoint '%s' missing IPSec Policy Group '%s'");
  EXPECT_EQ(ConfigurationErrorMessageNumber(0), 58633696u);
  // Code 12 reports an unreferenced rule. A null text means that no line is to be written, so
  // callers must test for it before formatting.
  EXPECT_EQ(ConfigurationErrorMessage(12), nullptr);
  EXPECT_STREQ(ConfigurationErrorMessage(51), "Configuration Error %d Object='%s' Parent='%s'");
  EXPECT_EQ(ConfigurationErrorMessageNumber(300), 90813189u);
}

// Adds nothing to its base; it gives the tests that build events directly a suite name of their
// own, apart from those that validate a store.
class ConfigurationEventTest : public policystoretest::PolicyStoreTest {};

TEST_F(ConfigurationEventTest, EventCarriesCodeAndNamesAndWritesItsLine) {
  // Preset to -1 rather than MSUCCESS, so the check below depends on the value that making the
  // event writes.
  StatusCode status = -1;
  TRefPointer<C_InvalidPolicyStoreEvent> event =
      MakeConfigurationErrorEvent(status, static_cast<E_ConfigurationError>(51), TStringRef("obj"), TStringRef("par"));
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetType(), static_cast<std::uint32_t>(IKE_EVENT_INVALID_POLICY_STORE));
  EXPECT_EQ(event->ErrorCode(), 51u);
  // Making the event is enough to write the line; no validation has run in this test.
  EXPECT_TRUE(Logged("Configuration Error 51 Object='obj' Parent='par'"));
  event = MakeConfigurationErrorEvent(status, CONFIG_UNREFERENCED_SA_RULE, TStringRef("lonely"),
                                      TStringRef(kParentMissing));
  ASSERT_TRUE(event);
  // The event is still made for an unreferenced object, but its name must not turn up in any log
  // line.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("lonely"), std::string::npos);
  // Each event takes the next number of the service's event counter.
  TRefPointer<C_InvalidPolicyStoreEvent> next =
      MakeConfigurationErrorEvent(status, CONFIG_NO_SA_PROPOSALS, TStringRef("a"), TStringRef(""));
  // The two events are made directly after each other. Another event made in between would take
  // the next number and break this comparison.
  EXPECT_EQ(next->SequenceNumber(), event->SequenceNumber() + 1);
  // A text with one name uses the object, 'a', and leaves out the empty parent.
  EXPECT_TRUE(Logged("Negotiated SA Action 'a' has NO SA Proposals attached"));
}

}  // namespace
