// The manager against the real gateway (strongSwan's charon, tests/support/strongswan_gateway.h):
// in the client namespace the manager, made from the fixture policy pointed at the gateway, answers
// an SA acquire of the packet engine with phase 1 (main mode, pre-shared key, NAT traversal by RFC
// 3947 since charon's userspace ESP asks for UDP encapsulation) and quick mode, and commits the SAs
// into the packet engine in the test process; charon must list the child SA with the same SPIs.
// Root only.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "q2ike/engine/loopback_engines.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/manager/managerq2phase2session.h"
#include "managed_interface.h"
#include "support/strongswan_gateway.h"

namespace {

using namespace managertest;
using namespace policyfixture;

constexpr const char* kCase =
    "[manager quick mode]\n"
    "gateway.mode = main\n"
    "gateway.proposals = aes128-sha1-modp1024\n"
    "gateway.esp_proposals = aes128-sha1\n"
    "gateway.psk = correct horse battery staple\n"
    "gateway.remote_id = client.example.com\n"
    "gateway.encap = yes\n"
    "gateway.child.remote_ts = 10.77.0.0/24\n";

class GatewayManagerTest : public ManagerObjectTest {};

using kvtest::Hex8;
using kvtest::ParseAddress;

TEST_F(GatewayManagerTest, AnSAAcquireNegotiatesWithTheGatewayAndCommitsWhatItInstalls) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  std::vector<kvtest::GatewayCase> cases = kvtest::ParseGatewayCases(kCase, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(cases.size(), 1u);
  kvtest::GatewayHarness harness(kvtest::GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  ASSERT_TRUE(harness.LoadCase(cases[0])) << harness.Gateway().Error();
  const IPAddress client = ParseAddress(harness.Addresses().client);
  const IPAddress gateway = ParseAddress(harness.Addresses().gateway);

  // The engine context's adapter carries the client's address.
  adapter_.address = Dotted(harness.Addresses().client.c_str());
  adapter_.mask = Dotted("255.255.255.0");
  iphlpapi::fake::SetAdapters({adapter_});
  address_watch_pass();
  ASSERT_TRUE(q2test::Eventually([&] {
    IPAddress a;
    interface_->GetAddress(a);
    return a == client;
  }));

  StatusCode s = 0;
  MStringList groups, identities, proposals, esp;
  AddNames(groups, {kGroup});
  AddNames(identities, {kIdentity});
  AddNames(proposals, {kIKEProposalAES});
  AddNames(esp, {kESPProposal});
  policy_.Put(Made(s, new C_IPProtocolEndpoint(s, TStringRef(kEndpoint), 500, 4500, 0, groups, identities, 0)));
  policy_.Put(Address(kGatewayAddress, gateway, true));
  // Traffic from an address behind us to anywhere goes through the tunnel (from the client's own
  // address it would take the gateway's IKE traffic into the tunnel too).
  policy_.Put(Subnet(kCorpSubnet, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0), true));
  policy_.Put(Address(kLocalAddress, IPAddress(10, 77, 0, 2), false));
  policy_.Put(Made(s, new C_IKEProposal(s, TStringRef(kIKEProposalAES), 28800, 0, 0, ISAKMP_ENCRYPTION_AES, 128,
                                        ISAKMP_HASH_SHA1, DH_GROUP_2, 1, 0, 16, 0)));
  policy_.Put(Made(s, new C_IKENegotiationAction5(s, TStringRef(kIKEAction), false, false, 300, 1000, 80, 0, 600, 3,
                                                   3000, proposals, 0, ISAKMP_EXCHANGE_MAIN, IDENTITY_FQDN, 0, false,
                                                   false, false, false, false, 0x800, 0)));
  policy_.Put(Made(s, new C_ESPTransform(s, TStringRef(kESPAES), 3600, 0, 0, IPSEC_AUTHENTICATION_HMAC_SHA1,
                                         ESP_TRANSFORM_AES, true, 64, 128, 0, 0)));
  policy_.Put(Made(s, new C_IPSecTunnelNegotiationAction(s, TStringRef(kTunnelAction), false, false, 300, 1000, 80, 0,
                                                          600, 3, 3000, esp, false, false, 2, 1, 0, 16, true, false, 0,
                                                          gateway, 0, 0)));

  std::string sas;
  std::uint32_t inboundSPI = 0;
  std::uint32_t outboundSPI = 0;
  std::uint32_t mode = 0;
  std::uint32_t flags = 0;
  std::int32_t natt = 0;
  harness.Network().RunInClient([&] {
    Create();
    ASSERT_TRUE(local_->GetEngineNetworkInterface());
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry, rpPrevious;
    std::uint32_t handle = 0;
    while (spd_->Enumerate(rpEntry, q2::kSPDOutbound, rpPrevious) == 0) {
      if (rpEntry->GetInfo()->context == 1) handle = rpEntry->GetInfo()->handle;
      rpPrevious = rpEntry;
    }
    ASSERT_NE(handle, 0u);
    q2::EngineEvent acquire{};
    acquire.type = 6;
    const std::uint8_t destination[4] = {10, 1, 2, 3};
    std::memcpy(acquire.data, destination, 4);
    const std::uint8_t source[4] = {10, 77, 0, 2};
    std::memcpy(acquire.data + 4, source, 4);
    acquire.data[8] = 1;
    std::memcpy(acquire.data + 16, &handle, 4);
    // The packet engine raises the acquire again with the next packet once phase 1 is up.
    auto installed = [&] {
      TRefPointer<C_Q2IPSecSADEntry> rpSA, rpBefore;
      std::uint32_t count = 0;
      while (sad_->Enumerate(rpSA, rpBefore) == 0) {
        ++count;
        const q2::SAEntryInfo* info = rpSA->GetInfo();
        if (IPAddress(info->description.sa_index.destination) == client) {
          inboundSPI = info->description.sa_index.spi;
        } else {
          outboundSPI = info->description.sa_index.spi;
        }
        mode = info->description.mode;
        flags = info->description.word12;
        rpBefore = rpSA;
      }
      return count == 2;
    };
    bool committed = false;
    for (int round = 0; round < 20 && !committed; ++round) {
      local_->SABundleNeeded(acquire);
      committed = q2test::Eventually(installed, 1000);
    }
    if (!committed) {
      harness.Gateway().PrintLog();
      std::cerr << ServiceLog();
    }
    ASSERT_TRUE(committed);
    for (const TRefPointer<C_Phase1Session>& p1 : enginetest::EveryPhase1Session(local_->GetEngineNetworkInterface().Get()))
      natt = p1->m_natTraversalVersion;
  });
  kvtest::WaitFor([&] { return harness.Gateway().ListSAs().find(kvtest::kChildEstablished) != std::string::npos ||
                               harness.Gateway().ListSAs().find("INSTALLED") != std::string::npos; },
                  5000);
  sas = harness.Gateway().ListSAs();
  if (sas.find(kvtest::kChildEstablished) == std::string::npos && sas.find("INSTALLED") == std::string::npos)
    harness.Gateway().PrintLog();
  EXPECT_EQ(natt, NATT_VERSION_RFC3947);
  EXPECT_EQ(mode, SA_MODE_TUNNEL) << "UDP-encapsulated tunnel (3) installs as tunnel with UDP encapsulation";
  EXPECT_NE(flags & SA_FLAG_UDP_ENCAPSULATION, 0u);
  // charon's inbound SPI is our outbound one and the other way round.
  EXPECT_NE(sas.find("in  " + Hex8(outboundSPI) + ","), std::string::npos) << sas;
  EXPECT_NE(sas.find("out " + Hex8(inboundSPI) + ","), std::string::npos) << sas;
  EXPECT_NE(sas.find("INSTALLED, TUNNEL-in-UDP"), std::string::npos) << sas;
}

}  // namespace
