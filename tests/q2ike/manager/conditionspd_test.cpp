// The SPD the manager writes for an endpoint: entries in policy order with their UIDs as context,
// the inbound selector swapped, condition directions, the one-time flush, the rescan that replaces
// only the manager's entries, pass-through after a clear or a failed build, the lookups and the
// bundle records.
#include <cstring>

#include "q2ike/manager/managerconditionspd.h"
#include "q2ike/util/enumerationnames.h"
#include "manager_fixture.h"

namespace {

using namespace managertest;
using namespace policyfixture;

const IPAddress kLocal{192, 168, 1, 2};

q2::SPDSelector ToHost(std::uint8_t last) {
  q2::SPDSelector s{};
  s.dst_type = q2::kSelectorSingle;
  s.dst_address[0] = 10;
  s.dst_address[3] = last;
  s.present = q2::kSelectorHasDestination;
  return s;
}

class ConditionSPDTest : public ManagerTest {
 protected:
  void Make() {
    StatusCode status = 0;
    spdBook_ = std::make_unique<C_ManagerConditionSPD>(status, interface_.Get(), store_.Get(), false);
    ASSERT_EQ(status, 0);
  }
  // An engine entry of someone else's, at the end of the outbound list.
  void InsertForeign(std::uint32_t context) {
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry;
    ASSERT_EQ(spd_->InsertBefore(rpEntry, q2::kSPDOutbound, ToHost(static_cast<std::uint8_t>(context)),
                                 q2::kSPDActionProtect, context, nullptr),
              0);
  }
  void TearDown() override {
    spdBook_.reset();
    ManagerTest::TearDown();
  }
  std::unique_ptr<C_ManagerConditionSPD> spdBook_;
};

TEST_F(ConditionSPDTest, FixturePolicyGivesEntriesInPolicyOrderAfterOneFlush) {
  OpenStore();
  Make();
  InsertForeign(99);
  ASSERT_EQ(spdBook_->Rebuild(Endpoint(), kLocal), 0);
  EXPECT_TRUE(spdBook_->IsManaged());

  // The tunnel rule's bidirectional condition, then the DHCP bypass rule's outgoing one.
  std::vector<SPDRow> out = Rows(q2::kSPDOutbound);
  ASSERT_EQ(out.size(), 2u) << "the foreign entry went with the flush";
  EXPECT_EQ(out[0].context, 1u);
  EXPECT_EQ(out[0].action, q2::kSPDActionProtect);
  EXPECT_EQ(out[0].selector.dst_type, q2::kSelectorSubnet);
  EXPECT_EQ(out[0].selector.dst_address[0], 10);
  EXPECT_EQ(out[0].selector.dst_address[1], 1);
  EXPECT_EQ(out[0].selector.src_type, q2::kSelectorSingle);
  EXPECT_EQ(0, std::memcmp(out[0].selector.src_address, "\xC0\xA8\x01\x02", 4)) << "127.0.0.1 is the local address";
  EXPECT_EQ(out[1].context, 2u);
  EXPECT_EQ(out[1].action, q2::kSPDActionBypass);
  EXPECT_NE(out[1].selector.present & q2::kSelectorHasDestinationPort, 0u);

  std::vector<SPDRow> in = Rows(q2::kSPDInbound);
  ASSERT_EQ(in.size(), 1u) << "the outgoing DHCP condition has no inbound entry";
  EXPECT_EQ(in[0].context, 1u);
  EXPECT_EQ(in[0].selector.src_type, q2::kSelectorSubnet) << "ends swapped";
  EXPECT_EQ(in[0].selector.src_address[0], 10);
  EXPECT_EQ(in[0].selector.dst_type, q2::kSelectorSingle);
  EXPECT_EQ(0, std::memcmp(in[0].selector.dst_address, "\xC0\xA8\x01\x02", 4));

  // A rescan: no second flush (the foreign entry stays), the manager's own entries replaced.
  InsertForeign(77);
  ASSERT_EQ(spdBook_->Rebuild(Endpoint(), kLocal), 0);
  EXPECT_EQ(Contexts(q2::kSPDOutbound), (std::vector<std::uint32_t>{77, 3, 4}));
  EXPECT_EQ(Contexts(q2::kSPDInbound), (std::vector<std::uint32_t>{3}));

  // Clear drops the manager's entries and lets everything pass.
  ASSERT_EQ(spdBook_->Clear(), 0);
  EXPECT_FALSE(spdBook_->IsManaged());
  EXPECT_EQ(Contexts(q2::kSPDOutbound), (std::vector<std::uint32_t>{0, 77}));
  EXPECT_EQ(Contexts(q2::kSPDInbound), (std::vector<std::uint32_t>{0}));
}

TEST_F(ConditionSPDTest, ConditionDirectionChoosesTheEngineEntries) {
  struct Case {
    std::uint32_t direction;
    std::size_t inbound;
    std::size_t outbound;
  };
  const Case cases[] = {{SA_CONDITION_INCOMING, 1, 0}, {SA_CONDITION_OUTGOING, 0, 1}, {SA_CONDITION_BIDIRECTIONAL, 1, 1}};
  policy_.Put(Group(kGroup, {kIKERule}, {kTunnelRule}));
  OpenStore();
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    ASSERT_EQ(StoreNamedObject(*store_, Condition(kTrafficCondition, {kCorpSubnet, kLocalAddress}, {}, c.direction)),
              0);
    ASSERT_EQ(spdBook_->Rebuild(Endpoint(), kLocal), 0);
    EXPECT_EQ(Rows(q2::kSPDInbound).size(), c.inbound);
    EXPECT_EQ(Rows(q2::kSPDOutbound).size(), c.outbound);
  }
}

TEST_F(ConditionSPDTest, DialupFixupLetsTheOutboundEntryMatchAnySource) {
  OpenStore();
  StatusCode status = 0;
  spdBook_ = std::make_unique<C_ManagerConditionSPD>(status, interface_.Get(), store_.Get(), true);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(spdBook_->Rebuild(Endpoint(), kLocal), 0);
  EXPECT_EQ(Rows(q2::kSPDOutbound)[0].selector.present & q2::kSelectorHasSource, 0u);
  EXPECT_NE(Rows(q2::kSPDInbound)[0].selector.present & q2::kSelectorHasDestination, 0u);
}

// The store already refuses the action of a kind an IPsec rule cannot take (a broken rule, -5),
// after the tunnel rule's entry was made: that entry goes and everything passes.
TEST_F(ConditionSPDTest, AnIKERejectOnAnIPsecRuleFailsTheBuildAndLeavesPassthrough) {
  policy_.Put(IPSecRule(kBypassRule, {kDHCPCondition}, {"reject"}));
  policy_.Put(Reject("reject"));
  OpenStore();
  Make();
  EXPECT_LT(spdBook_->Rebuild(Endpoint(), kLocal), 0);
  ExpectPassthroughOnly();
  TRefPointer<C_CondSPDEntry> rpEntry;
  EXPECT_EQ(spdBook_->NextEntry(rpEntry, nullptr), MERR_NOT_FOUND) << "no half-built policy";
}

TEST_F(ConditionSPDTest, LookupsByHandleUIDOrderAndObjectIdentity) {
  OpenStore();
  Make();
  ASSERT_EQ(spdBook_->Rebuild(Endpoint(), kLocal), 0);

  TRefPointer<C_CondSPDEntry> first, second, next;
  ASSERT_EQ(spdBook_->NextEntry(first, nullptr), 0);
  ASSERT_EQ(spdBook_->NextEntry(second, first.Get()), 0);
  EXPECT_EQ(first->m_uid, 1u);
  EXPECT_EQ(second->m_uid, 2u);
  EXPECT_EQ(spdBook_->NextEntry(next, second.Get()), MERR_NOT_FOUND);

  // An SA-acquire names the engine entry by its server handle.
  TRefPointer<C_Q2IPSecSPDEntry> rpEngine;
  ASSERT_EQ(spd_->Enumerate(rpEngine, q2::kSPDOutbound, nullptr), 0);
  TRefPointer<C_CondSPDEntry> byHandle;
  ASSERT_EQ(spdBook_->FindEntryByEngineHandle(byHandle, rpEngine->GetInfo()->handle), 0);
  EXPECT_EQ(byHandle.Get(), first.Get());
  EXPECT_EQ(spdBook_->FindEntryByUID(byHandle, 9), MERR_NOT_FOUND);

  // By the very rule and condition objects, not by an equal copy.
  TRefPointer<C_CondSPDEntry> found;
  ASSERT_EQ(spdBook_->FindSPDEntry(found, second->m_rpRule.Get(), second->m_rpCondition.Get()), 0);
  EXPECT_EQ(found.Get(), second.Get());
  Object copy = IPSecRule(kBypassRule, {kDHCPCondition}, {kBypassAction});
  EXPECT_EQ(spdBook_->FindSPDEntry(found, static_cast<C_SARule*>(copy.Get()), second->m_rpCondition.Get()),
            MERR_NOT_FOUND);
  EXPECT_NE(ServiceLog().find("MgrCondSPD: FindSPDEntry FAILED rule=dhcp-bypass-rule, cond=dhcp-condition, size=2"),
            std::string::npos);
}

TEST_F(ConditionSPDTest, BundleUIDsContinueAfterClear) {
  OpenStore();
  Make();
  ASSERT_EQ(spdBook_->Rebuild(Endpoint(), kLocal), 0);
  TRefPointer<C_CondSPDEntry> entry;
  ASSERT_EQ(spdBook_->FindEntryByUID(entry, 1), 0);
  TRefPointer<C_CondSPDBundle> a, b, found;
  ASSERT_EQ(spdBook_->AddSABundle(a, entry.Get(), nullptr), 0);
  ASSERT_EQ(spdBook_->AddSABundle(b, entry.Get(), nullptr), 0);
  EXPECT_EQ(a->m_uid, 1u);
  EXPECT_EQ(b->m_uid, 2u);
  ASSERT_EQ(spdBook_->FindSABundle(found, 2), 0);
  EXPECT_EQ(found.Get(), b.Get());
  EXPECT_EQ(spdBook_->RemoveSABundle(1), 0);
  EXPECT_EQ(spdBook_->RemoveSABundle(1), MERR_NOT_FOUND);
  EXPECT_NE(ServiceLog().find("MgrCondSPD: RemoveSABundle FAILED UID=1, size=1"), std::string::npos);

  ASSERT_EQ(spdBook_->Clear(), 0);
  EXPECT_EQ(spdBook_->FindSABundle(found, 2), MERR_NOT_FOUND);
  ASSERT_EQ(spdBook_->AddSABundle(a, entry.Get(), nullptr), 0);
  EXPECT_EQ(a->m_uid, 3u);
}

}  // namespace
