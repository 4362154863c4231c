// One realistic policy for the policy store's tests: a road-warrior connection to the gateway
// 192.0.2.1 through the endpoint "default", with its IKE rule (main mode, pre-shared key, two IKE
// proposals), an IPsec tunnel rule for the company network 10.1.0.0/16 from the local address
// (ESP alone, or ESP with AH and IPComp), a bypass rule for DHCP, the client's identity with its
// shared secret, and one other-info value. Everything is reachable from the endpoint, so the
// policy validates with no events at all.
//
// The objects are held by name; a test changes the policy by putting an object of the same kind
// and name in place (or a new one) and then inserts the whole set into a store.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstringlist"
#include "q2ike/util/credential.h"
#include "q2ike/util/credentialmanagementservice.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/namedobjectcontainer.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/util/sarule.h"
#include "q2ike/util/satransform.h"

namespace policyfixture {

using Names = std::initializer_list<const char*>;
using Object = TRefPointer<C_NamedObject>;

// The names of the fixture's objects.
inline constexpr const char* kEndpoint = "default";
inline constexpr const char* kGroup = "corp-group";
// The group keeps IKE rules and IPsec rules in two separate lists: this name goes into the first,
// kTunnelRule and kBypassRule into the second.
inline constexpr const char* kIKERule = "corp-ike-rule";
inline constexpr const char* kTunnelRule = "corp-tunnel-rule";
inline constexpr const char* kBypassRule = "dhcp-bypass-rule";
inline constexpr const char* kGatewayCondition = "gateway-condition";
inline constexpr const char* kTrafficCondition = "corp-traffic";
inline constexpr const char* kDHCPCondition = "dhcp-condition";
inline constexpr const char* kGatewayAddress = "gateway-address";    // 192.0.2.1, destination
inline constexpr const char* kCorpSubnet = "corp-subnet";            // 10.1.0.0/16, destination
inline constexpr const char* kLocalAddress = "local-address";        // 127.0.0.1, source
inline constexpr const char* kDHCPServerPort = "dhcp-server-port";   // UDP 67, destination
inline constexpr const char* kDHCPClientPort = "dhcp-client-port";   // UDP 68, source
inline constexpr const char* kIKEAction = "corp-ike-action";
inline constexpr const char* kTunnelAction = "corp-tunnel-action";
inline constexpr const char* kBypassAction = "bypass-action";
inline constexpr const char* kIKEProposalAES = "ike-aes-sha1";
inline constexpr const char* kIKEProposal3DES = "ike-3des-md5";
inline constexpr const char* kESPProposal = "esp-aes-sha1";
// Names a proposal of three transforms, kESP3DES, kAHSHA1 and kIPComp, while kESPProposal has
// kESPAES alone. The two share no transform, so a test can break one proposal and leave the other
// whole.
inline constexpr const char* kFullProposal = "esp-ah-ipcomp";
inline constexpr const char* kESPAES = "esp-aes";
inline constexpr const char* kESP3DES = "esp-3des";
inline constexpr const char* kAHSHA1 = "ah-sha1";
inline constexpr const char* kIPComp = "ipcomp-deflate";
inline constexpr const char* kIdentity = "corp-identity";  // FQDN "client.example.com", context "corp"
inline constexpr const char* kSecret = "corp-psk";
inline constexpr const char* kOtherInfo = "Caldrix/Pellamor/ManagerQ2/MaxPeers";
// Ties the IKE rule to the identity: both builders take it as their default context, and the tests
// look the identity up under it. A variant that passes another context to one builder has to pass
// it to the other as well if the two are to agree.
inline constexpr const char* kIdentityContext = "corp";
inline constexpr const char* kClientFQDN = "client.example.com";

// Used both in the gateway filter entry and inside each action that TunnelAction builds, so the
// address the IKE rule's condition names and the one in the tunnel action change together.
inline const IPAddress kGateway{192, 0, 2, 1};

// Appends to whatever the list already holds and keeps the order of the names, which matters
// because proposals are later resolved in list order. An empty set of names leaves the list as it
// was. No name is checked against an existing object, which lets a test refer to one that isn't
// there, such as "gone".
inline void AddNames(MStringList& list, Names names) {
  for (const char* name : names) list.Add(TStringRef(name));
}

template <class T>
Object Made(StatusCode status, T* object) {
  // The raw pointer goes into a counted reference before the status is looked at, so on a negative
  // status Reset gives the object up instead of leaking it, and the caller receives null. Zero and
  // positive statuses keep the object.
  Object held = object;
  if (status < 0) held.Reset();
  return held;
}

// Builders of the kinds the fixture and the broken variants use; each yields null when the
// object could not be built.
inline Object Endpoint(const char* name, Names groups, Names identities) {
  StatusCode s = 0;
  MStringList g, i;
  AddNames(g, groups);
  AddNames(i, identities);
  return Made(s, new C_IPProtocolEndpoint(s, TStringRef(name), 500, 4500, 0, g, i, 0));
}
// Both lists have the same type, so swapping them would still compile; the IKE rules come first
// here and in the constructor.
inline Object Group(const char* name, Names ikeRules, Names ipsecRules) {
  StatusCode s = 0;
  MStringList ike, ipsec;
  AddNames(ike, ikeRules);
  AddNames(ipsec, ipsecRules);
  return Made(s, new C_IPSecPolicyGroup(s, TStringRef(name), ike, ipsec, 0));
}
inline Object IKERule(const char* name, Names conditions, Names actions, const char* contexts = kIdentityContext) {
  StatusCode s = 0;
  MStringList c, a;
  AddNames(c, conditions);
  AddNames(a, actions);
  return Made(s, new C_IKESARule(s, TStringRef(name), 2, c, a, TStringRef(contexts), 0));
}
inline Object IPSecRule(const char* name, Names conditions, Names actions) {
  StatusCode s = 0;
  MStringList c, a;
  AddNames(c, conditions);
  AddNames(a, actions);
  return Made(s, new C_IPSecSARule(s, TStringRef(name), 2, c, a, 0));
}
// The names in acceptFrom are those of credential management services, which
// ResolveAcceptCredentialsFromList looks up for a condition. Because direction is the last
// parameter, a caller who wants another direction has to spell out acceptFrom too, as the DHCP
// condition does with {}.
inline Object Condition(const char* name, Names filters, Names acceptFrom = {},
                        std::uint32_t direction = SA_CONDITION_BIDIRECTIONAL) {
  StatusCode s = 0;
  MStringList f, a;
  AddNames(f, filters);
  AddNames(a, acceptFrom);
  return Made(s, new C_SACondition(s, TStringRef(name), direction, f, a, 0));
}
// The two flags change places on the way: this builder takes toDestination before negated, the
// constructor takes negated first. Both are bool, so the compiler would not notice a mix-up.
inline Object Address(const char* name, const IPAddress& address, bool toDestination, bool negated = false) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryIPv4Address(s, TStringRef(name), negated, toDestination, address, 0));
}
inline Object Range(const char* name, const IPAddress& start, const IPAddress& end, bool toDestination) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryIPv4Range(s, TStringRef(name), false, toDestination, start, end, 0));
}
inline Object Subnet(const char* name, const IPAddress& address, const IPAddress& mask, bool toDestination) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryIPv4Subnet(s, TStringRef(name), false, toDestination, address, mask, 0));
}
// Differs from Subnet in the class it builds and in one more flag, passed as false after the mask.
inline Object SubnetV2(const char* name, const IPAddress& address, const IPAddress& mask, bool toDestination) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryIPv4SubnetV2(s, TStringRef(name), false, toDestination, address, mask, false, 0));
}
inline Object Protocol(const char* name, std::uint8_t protocol) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryProtocol(s, TStringRef(name), false, protocol, 0));
}
// Takes both ends of a port range; equal ends mean a single port, as 67 to 67 in the fixture. The
// distinction counts when filter entries are resolved: in mode 1 a condition on 500 to 500 is
// accepted and one on 500 to 501 is refused.
inline Object UDP(const char* name, bool toDestination, std::uint16_t start, std::uint16_t end) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryUDP(s, TStringRef(name), false, toDestination, start, end, 0));
}
inline Object TCP(const char* name, bool toDestination, std::uint16_t start, std::uint16_t end) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryTCP(s, TStringRef(name), false, toDestination, start, end, 0));
}
inline Object PeerID(const char* name, std::uint32_t identityType, const char* value) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryPeerIDPayload(s, TStringRef(name), false, identityType, TStringRef(value), 0));
}
inline Object CredentialEntry(const char* name) {
  StatusCode s = 0;
  return Made(s, new C_FilterEntryCredential(s, TStringRef(name), false, TStringRef("CN"), TStringRef("client"), 1, 0));
}
// IKE negotiation action, version 5: main mode, XAUTH and mode config off.
inline Object IKEAction(const char* name, Names proposals) {
  StatusCode s = 0;
  MStringList p;
  AddNames(p, proposals);
  // The arguments are positional and nearly all plain numbers and flags, so a shifted one can
  // still compile. The run from 300 to 3000 equals the one in TunnelAction; what follows the
  // proposal list differs between the two classes.
  return Made(s, new C_IKENegotiationAction5(s, TStringRef(name), false, false, 300, 1000, 80, 0, 600, 3, 3000, p, 0,
                                             ISAKMP_EXCHANGE_MAIN, 0, 0, false, false, false, false, false, 0, 0));
}
inline Object TunnelAction(const char* name, Names proposals) {
  StatusCode s = 0;
  MStringList p;
  // The order given here is the order in which ResolveSAProposalList later hands the proposals
  // out: kESPProposal before kFullProposal for the fixture's action.
  AddNames(p, proposals);
  return Made(s, new C_IPSecTunnelNegotiationAction(s, TStringRef(name), false, false, 300, 1000, 80, 0, 600, 3, 3000,
                                                    p, true, true, 2, 0, 0, 16, false, false, 0, kGateway, 0, 0));
}
// Takes no proposal names, unlike IKEAction and TunnelAction. ResolveSAProposalList refuses such
// an action with MERR_INVALID_ARGUMENT instead of giving back an empty list.
inline Object Bypass(const char* name) {
  StatusCode s = 0;
  return Made(s, new C_IPSecBypassAction(s, TStringRef(name), false, false, 0, 0));
}
inline Object Reject(const char* name) {
  StatusCode s = 0;
  return Made(s, new C_IKERejectAction(s, TStringRef(name), false, false, 0, 0));
}
// Name, cipher and hash are the caller's choice and the rest is fixed, DH_GROUP_2 included, so the
// fixture's two proposals differ in nothing else.
inline Object IKEProposal(const char* name, std::uint32_t cipher = ISAKMP_ENCRYPTION_AES,
                          std::uint32_t hash = ISAKMP_HASH_SHA1) {
  StatusCode s = 0;
  return Made(s, new C_IKEProposal(s, TStringRef(name), 28800, 0, 0, cipher, 0, hash, DH_GROUP_2, 1, 0, 16, 0));
}
inline Object IPSecProposal(const char* name, Names transforms) {
  StatusCode s = 0;
  MStringList t;
  AddNames(t, transforms);
  return Made(s, new C_IPSecProposal(s, TStringRef(name), t, 0));
}
// Authentication stays HMAC-SHA1 whichever cipher is chosen. The default cipher is 3DES, so AES
// has to be asked for, as the fixture does for kESPAES.
inline Object ESP(const char* name, std::int32_t cipher = ESP_TRANSFORM_3DES) {
  StatusCode s = 0;
  return Made(s, new C_ESPTransform(s, TStringRef(name), 3600, 0, 0, IPSEC_AUTHENTICATION_HMAC_SHA1, cipher, true, 64,
                                    0, 0, 0));
}
inline Object AH(const char* name) {
  StatusCode s = 0;
  return Made(s, new C_AHTransform(s, TStringRef(name), 3600, 0, 0, IPSEC_AUTHENTICATION_HMAC_SHA1, true, 64, 0));
}
inline Object IPComp(const char* name) {
  StatusCode s = 0;
  return Made(s, new C_IPCompTransform(s, TStringRef(name), 3600, 0, 0, IPCOMP_TRANSFORM_DEFLATE, 0, 0));
}
inline Object Identity(const char* name, Names credentials, const char* fqdn = kClientFQDN,
                       const char* contexts = kIdentityContext) {
  StatusCode s = 0;
  // The FQDN is an object of its own inside the named identity. Holding it in a counted reference
  // here keeps it alive while the outer object is built and drops this function's share on return.
  TRefPointer<C_Identity> identity = new C_IdentityFQDN(s, TStringRef(fqdn), 0, 0);
  MStringList c;
  AddNames(c, credentials);
  return Made(s, new C_IKEIdentity(s, TStringRef(name), identity, TStringRef(contexts), c, 0));
}
inline Object SharedSecret(const char* name, const char* secret = "correct horse battery staple") {
  StatusCode s = 0;
  // The string supplies a length, so the secret is stored as its characters without the
  // terminating zero: the default text gives 28 bytes. It has to outlive the constructor call
  // below, which reads from its buffer.
  const std::string text = secret;
  return Made(s, new C_SharedSecretCredential(
                     s, TStringRef(name),
                     ConstByteArray(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size())),
                     0));
}
// A certificate credential (type 1, or 101 with its private key) holding the given bytes.
inline Object Certificate(const char* name, bool withPrivateKey, const std::vector<std::uint8_t>& bytes) {
  StatusCode s = 0;
  const ConstByteArray data(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // Whether a private key comes along is decided by the class that is built, not by a flag inside
  // one class. The bytes are passed on without being parsed here.
  if (withPrivateKey)
    return Made(s, new C_PublicKeyCertificateWithPrivateKeyCredential(s, TStringRef(name), 4, data, false, true, true,
                                                                      false, true, true, 0));
  return Made(s, new C_PublicKeyCertificateCredential(s, TStringRef(name), 4, data, false, 0));
}
// An empty credential list is a legitimate service: the tests resolve one successfully, whereas an
// identity without credentials is refused.
inline Object CMS(const char* name, Names credentials) {
  StatusCode s = 0;
  MStringList c;
  AddNames(c, credentials);
  return Made(s, new C_DefaultCredentialManagementService(s, TStringRef(name), c, false, false, false, false, false,
                                                          false, false, 0));
}
inline Object OtherInfo(const char* name, std::uint32_t value) {
  StatusCode s = 0;
  // Written out by shifts, highest byte first, so the stored form does not depend on the byte
  // order of the host. The value 4 becomes 0 0 0 4, and 258 becomes 0 0 1 2.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return Made(s, new C_OtherInfo(s, TStringRef(name), ConstByteArray(bytes, 4), 0));
}

// Keeps at most one object for each pair of kind and name, as long as changes go through Put. The
// constructor fills the set, tests adjust it with Put and Remove, and InsertInto copies the
// references into a store, so one fixture can fill several stores.
class PolicyFixture {
 public:
  PolicyFixture() {
    // The set runs from the endpoint down to what it refers to, so objects are inserted before
    // those they name. That works because references are resolved when the policy is validated or
    // searched, not when an object is stored.
    Put(Endpoint(kEndpoint, {kGroup}, {kIdentity}));
    Put(Group(kGroup, {kIKERule}, {kTunnelRule, kBypassRule}));
    Put(IKERule(kIKERule, {kGatewayCondition}, {kIKEAction}));
    Put(IPSecRule(kTunnelRule, {kTrafficCondition}, {kTunnelAction}));
    Put(IPSecRule(kBypassRule, {kDHCPCondition}, {kBypassAction}));
    Put(Condition(kGatewayCondition, {kGatewayAddress}));
    Put(Condition(kTrafficCondition, {kCorpSubnet, kLocalAddress}));
    // A DHCP client sends from port 68 to port 67, so the entries and the outgoing direction
    // describe the client's requests.
    Put(Condition(kDHCPCondition, {kDHCPServerPort, kDHCPClientPort}, {}, SA_CONDITION_OUTGOING));
    Put(Address(kGatewayAddress, kGateway, true));
    Put(Subnet(kCorpSubnet, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0), true));
    Put(Address(kLocalAddress, IPAddress(127, 0, 0, 1), false));
    Put(UDP(kDHCPServerPort, true, 67, 67));
    Put(UDP(kDHCPClientPort, false, 68, 68));
    Put(IKEAction(kIKEAction, {kIKEProposalAES, kIKEProposal3DES}));
    Put(TunnelAction(kTunnelAction, {kESPProposal, kFullProposal}));
    Put(Bypass(kBypassAction));
    Put(IKEProposal(kIKEProposalAES, ISAKMP_ENCRYPTION_AES, ISAKMP_HASH_SHA1));
    Put(IKEProposal(kIKEProposal3DES, ISAKMP_ENCRYPTION_3DES, ISAKMP_HASH_MD5));
    Put(IPSecProposal(kESPProposal, {kESPAES}));
    Put(IPSecProposal(kFullProposal, {kESP3DES, kAHSHA1, kIPComp}));
    Put(ESP(kESPAES, ESP_TRANSFORM_AES));
    Put(ESP(kESP3DES, ESP_TRANSFORM_3DES));
    Put(AH(kAHSHA1));
    Put(IPComp(kIPComp));
    Put(Identity(kIdentity, {kSecret}));
    Put(SharedSecret(kSecret));
    Put(OtherInfo(kOtherInfo, 4));
  }

  // Puts the object in place of the one of its kind and name, or adds it.
  void Put(const Object& object) {
    // A failed build is counted rather than passed over, so that InsertInto can refuse the whole
    // set instead of leaving a test with a policy that lacks an object.
    if (!object) {
      ++failedBuilds;
      return;
    }
    for (Object& held : objects) {
      // Kind and name together identify an object, so two objects of different kinds may share a
      // name. A replacement takes over the old one's slot, which leaves the insertion order
      // unchanged.
      if (held->Type() == object->Type() && held->ObjectName().Equals(object->ObjectName())) {
        held = object;
        return;
      }
    }
    objects.push_back(object);
  }
  // Does nothing if no such object is held. Returning straight after the erase avoids using the
  // iterator it invalidated, and Put leaves no second match to look for.
  void Remove(E_NamedObjectType type, const char* name) {
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      if ((*it)->Type() == type && (*it)->ObjectName().Equals(TStringRef(name))) {
        objects.erase(it);
        return;
      }
    }
  }

  // Inserts every object, in the order they were first put; the first failure's status.
  StatusCode InsertInto(C_PolicyStoreAccess& store) const {
    // Checked before the store is touched. The count is never set back, so after one failed build
    // this fixture refuses every insertion, even if a later Put supplies the object.
    if (failedBuilds != 0) return MERR_INVALID_ARGUMENT;
    for (const Object& object : objects) {
      // Objects stored before a failure stay in the store; nothing here takes them out again.
      const StatusCode status = StoreNamedObject(store, object);
      if (status < 0) return status;
    }
    return MSUCCESS;
  }

  // Tests compare its size with the store's change count and object count. That holds because each
  // entry is a distinct pair of kind and name, and so one insertion each.
  std::vector<Object> objects;
  int failedBuilds = 0;
};

}  // namespace policyfixture
