// The ISAKMP record the manager makes of an IKE proposal and its action: algorithms, the
// Diffie-Hellman group by exchange mode, the XAUTH authentication methods, and the lifetimes in
// 64 bits with their soft values.
#include <gtest/gtest.h>

#include <cstring>

#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/manager/managerq2networkinterface.h"
#include "q2ike/manager/managerq2phase1session.h"
#include "mlib/bytearraystream.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/saproposal.h"

namespace {

// Builds ISAKMP records from paired proposals and actions and checks the fields that result, then
// checks how actions of older types are raised to the newest one. Two helpers supply objects whose
// values are mostly fixed, so each table row varies just the inputs its test is about. The record
// tests pass both objects to BuildIKEProposalRecord with an initiator flag and read the lifetimes,
// authentication method and group from the C_SAParameters it fills. The upgrade test goes through
// bytes instead: it marshals a full action, cuts it down to an older layout, unmarshals it and
// runs UpgradeIKEAction on the result.
TRefPointer<C_IKENegotiationAction5> Action(std::uint32_t exchangeMode, bool xauth, bool contivity,
                                            std::uint8_t refreshSeconds, std::uint8_t refreshKilobytes,
                                            std::uint8_t refreshDerivedKeys = 0) {
  StatusCode s = 0;
  MStringList none;
  // The action's group is 5 while Proposal() uses group 2, so a test can tell which of the two
  // supplied the record's group. The 600 is the idle time expected back unscaled.
  TRefPointer<C_IKENegotiationAction5> action =
      new C_IKENegotiationAction5(s, TStringRef("a"), false, false, 300, 1000, refreshSeconds, refreshKilobytes, 600, 3,
                                  3000, none, refreshDerivedKeys, exchangeMode, 0, 5, false, xauth, false, contivity,
                                  false, 524, 0);
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a void function and this one
  // returns a value. A failed construction is reported and the object is still returned.
  EXPECT_EQ(s, 0);
  return action;
}

TRefPointer<C_IKEProposal> Proposal(std::uint32_t seconds, std::uint32_t kilobytes, std::uint32_t method,
                                    std::uint32_t derivedKeys = 0) {
  StatusCode s = 0;
  TRefPointer<C_IKEProposal> proposal =
      new C_IKEProposal(s, TStringRef("p"), seconds, kilobytes, derivedKeys, ISAKMP_ENCRYPTION_AES, 256, ISAKMP_HASH_SHA1,
                        DH_GROUP_2, method, 0, 16, 0);
  EXPECT_EQ(s, 0);
  return proposal;
}

TEST(IKEProposalRecordTest, LifetimesAreSixtyFourBitWithSoftValues) {
  struct Case {
    std::uint32_t seconds;
    std::uint32_t kilobytes;
    std::uint8_t refreshSeconds;
    std::uint64_t hardTime;
    std::uint64_t softTime;
    std::uint64_t hardBytes;
  };
  // Seconds become milliseconds and kilobytes count 1000 bytes each: 28800 s gives 28800000, and
  // its 90 percent soft value is 25920000. The second row overflows if any step is done in 32
  // bits. Zero stays zero, hard and soft.
  const Case cases[] = {
      {28800, 4608, 90, 28800000ull, 25920000ull, 4608000ull},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 90, 4294967295000ull, 3865470565500ull, 4294967295000ull},
      {0, 0, 90, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    C_SAParameters record;
    // The proposal and action are temporaries that die with this statement, while the record is
    // read after it.
    ASSERT_EQ(BuildIKEProposalRecord(record, *Proposal(c.seconds, c.kilobytes, 1),
                                     *Action(ISAKMP_EXCHANGE_MAIN, false, false, c.refreshSeconds, 0), true),
              0);
    const SADescription& d = record.Description;
    EXPECT_EQ(d.hard_time, c.hardTime);
    EXPECT_EQ(d.soft_time, c.softTime);
    EXPECT_EQ(d.hard_bytes, c.hardBytes);
    EXPECT_EQ(d.soft_bytes, 0u) << "no kilobyte refresh threshold";
    // A zero lifetime must leave the seconds flag clear, not just the time at zero.
    EXPECT_EQ((d.hard_flags & SA_LIFETIME_SECONDS) != 0, c.seconds != 0);
    EXPECT_EQ(d.idle_time, 600u);
  }
}

// The engine counts the phase-2 keys it derives against the record's packet limits.
TEST(IKEProposalRecordTest, DerivedKeyLifetimeWithItsRefreshThreshold) {
  struct Case {
    std::uint32_t keys;
    std::uint8_t refresh;
    std::uint64_t soft;
  };
  // The soft count is keys * refresh / 100, rounded down: 3 keys at 50 percent give 1. A threshold
  // of 0 gives no soft limit. The last row shows that a percentage above 100 is not capped, so the
  // soft count exceeds the hard one and needs 64 bits.
  const Case cases[] = {{10, 50, 5}, {3, 50, 1}, {7, 0, 0}, {0, 50, 0},
                        {0xFFFFFFFFu, 255, 0xFFFFFFFFull * 255 / 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    C_SAParameters record;
    ASSERT_EQ(BuildIKEProposalRecord(record, *Proposal(28800, 0, 1, c.keys),
                                     *Action(ISAKMP_EXCHANGE_MAIN, false, false, 90, 0, c.refresh), true),
              0);
    EXPECT_EQ(record.Description.hard_packets, c.keys);
    EXPECT_EQ(record.Description.soft_packets, c.soft);
    EXPECT_EQ(record.Description.hard_time, 28800000u) << "the other lifetimes stay";
  }
}

TEST(IKEProposalRecordTest, XAUTHMethodsAndTheAggressiveGroup) {
  struct Case {
    bool xauth;
    bool contivity;
    std::uint32_t method;
    bool initiator;
    std::uint32_t expected;
  };
  // With XAUTH, the method number depends on the role: method 1 becomes 65001 for the initiator
  // and 65002 for the responder. Method 2 has no XAUTH form here and stays 2. Contivity keeps the
  // plain method even with XAUTH on, as does an action without XAUTH.
  const Case cases[] = {{true, false, 1, true, 65001},  {true, false, 1, false, 65002}, {true, false, 3, true, 65005},
                        {true, false, 4, false, 65008}, {true, false, 5, true, 65009},  {true, false, 2, true, 2},
                        {true, true, 1, true, 1},       {false, false, 1, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    C_SAParameters record;
    ASSERT_EQ(BuildIKEProposalRecord(record, *Proposal(28800, 0, c.method),
                                     *Action(ISAKMP_EXCHANGE_MAIN, c.xauth, c.contivity, 0, 0), c.initiator),
              0);
    // The method is checked indirectly: setting the expected one on a copy must change no byte of
    // the description, which holds when the record already carries it.
    C_SAParameters probe = record;
    SetISAKMPAuthenticationMethod(probe, c.expected);
    EXPECT_EQ(0, std::memcmp(&probe.Description, &record.Description, sizeof(SADescription)));
    EXPECT_EQ(record.GroupDescription, static_cast<std::uint32_t>(DH_GROUP_2)) << "main mode: the proposal's group";
  }
  // An aggressive-mode exchange sends its key exchange data in the first message, so the group
  // cannot be negotiated and has to be fixed beforehand by the action.
  C_SAParameters aggressive;
  ASSERT_EQ(BuildIKEProposalRecord(aggressive, *Proposal(28800, 0, 1), *Action(ISAKMP_EXCHANGE_AGGRESSIVE, false, false, 0, 0),
                                   true),
            0);
  EXPECT_EQ(aggressive.GroupDescription, 5u) << "aggressive mode: the action's group";
}

// IKE actions of types 7, 8 and 9 (records of older versions: without XAUTH and mode config, without
// Contivity, without the keep-alives and NAT-traversal map) become type 10 with map 524, keeping
// what their version holds.
TEST(IKEActionUpgradeTest, OlderTypesBecomeTypeTenWithTheMapOfOlderActions) {
  StatusCode s = 0;
  MStringList proposals;
  proposals.Add(TStringRef("ike-aes-sha1"));
  // The flags at the end are all true and the map is 0x800, so a false flag or a map of 524 after
  // the upgrade cannot have come from this source action.
  TRefPointer<C_SAAction> rpCurrent =
      new C_IKENegotiationAction5(s, TStringRef("old-action"), true, false, 300, 1000, 80, 0, 600, 4, 2500, proposals,
                                  0, ISAKMP_EXCHANGE_AGGRESSIVE, 2, 5, true, true, true, true, true, 0x800, 7);
  ASSERT_EQ(s, 0);
  DynamicByteArray bytes(false);
  ExpandingByteArrayOutputStream out(bytes);
  rpCurrent->Marshal(s, out);
  ASSERT_EQ(s, 0);
  const ByteArray& written = out.GetByteArray();
  struct Case {
    std::uint32_t type;
    std::uint32_t dropped;  // bytes of the fields the older version lacks
    bool xauthAndModeConfig;
    bool contivity;
  };
  // The counts show the tail of the layout: type 9 lacks 5 bytes, type 8 one more for Contivity,
  // and type 7 two more for XAUTH and mode config.
  for (const Case& c : {Case{SA_ACTION_IKE_V2, 8, false, false}, Case{SA_ACTION_IKE_V3, 6, true, false},
                        Case{SA_ACTION_IKE_V4, 5, true, true}}) {
    SCOPED_TRACE(c.type);
    // Cutting the end is enough because an older record is a prefix of the newer one.
    std::vector<std::uint8_t> record(written.Data(), written.Data() + written.Size() - c.dropped);
    // The type's low byte is at offset 1; the types used here all fit in it.
    record[1] = static_cast<std::uint8_t>(c.type);
    ByteArrayInputStream in(ConstByteArray(record.data(), static_cast<std::uint32_t>(record.size())));
    TRefPointer<C_SAAction> rpAction;
    C_SAAction::Unmarshal(s, rpAction, in, true);
    ASSERT_EQ(s, 0);
    ASSERT_TRUE(rpAction);
    // Unmarshalling keeps the old type, so the change to type 10 below is the work of
    // UpgradeIKEAction alone.
    ASSERT_EQ(rpAction->SAActionType(), c.type);
    ASSERT_EQ(UpgradeIKEAction(rpAction), 0);
    ASSERT_EQ(rpAction->SAActionType(), static_cast<std::uint32_t>(SA_ACTION_IKE_V5));
    // Taken after the upgrade, since that call receives the pointer itself and may put another
    // object in it.
    const auto& upgraded = static_cast<const C_IKENegotiationAction&>(*rpAction);
    EXPECT_EQ(upgraded.NATTraversalModeMap(), 524u);
    EXPECT_EQ(upgraded.XAUTHEnabled(), c.xauthAndModeConfig);
    EXPECT_EQ(upgraded.ModeConfigEnabled(), c.xauthAndModeConfig);
    EXPECT_EQ(upgraded.ContivityInteropEnabled(), c.contivity);
    // False for all three types, though the source had it on, because the field lies in the bytes
    // cut from each.
    EXPECT_FALSE(upgraded.ContivityKeepalivesEnabled());
    // From here on the fields precede the cut, so they must come through with the source's values.
    EXPECT_STREQ(upgraded.ObjectName().CStr(), "old-action");
    EXPECT_EQ(upgraded.ExchangeMode(), static_cast<std::uint32_t>(ISAKMP_EXCHANGE_AGGRESSIVE));
    EXPECT_EQ(upgraded.UseIKEIdentityType(), 2u);
    EXPECT_EQ(upgraded.AggressiveModeGroupID(), 5u);
    EXPECT_TRUE(upgraded.SendCertRequestIfPeerCertIsNotFound());
    EXPECT_EQ(upgraded.Q2RetryCount(), 4u);
    EXPECT_EQ(upgraded.Q2RetryTimeIntervalMilliseconds(), 2500u);
    EXPECT_TRUE(upgraded.DoActionLogging());
    EXPECT_EQ(upgraded.VendorPrivateData(), 7u);
  }
}

}  // namespace
