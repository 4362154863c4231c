/*
 * Pins down how two peers' SA proposals are compared and how their lifetimes are then settled. The
 * first tests build proposals from records and check the match of a single pair, then searches
 * through whole proposal lists built on that match. The later tests negotiate lifetimes in place:
 * our record is both input and result, while the peer's is only read. Soft lifetimes are then
 * derived as percentages of the hard ones. Status, match result and notify code are checked
 * separately, because a plain mismatch is not an error.
 */
#include "q2ike/engine/phase2/proposalmatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "record_builders.h"

using namespace enginetest;

namespace {

// The constructor is deliberately usable without naming the type, so a table row can write
// {Esp(...), Comp(...)} for two records and {} for a proposal with none. Records keep the order in
// which they are written.
struct Proposal {
  C_SAParametersList list;
  Proposal(std::initializer_list<C_SAParameters> records) {
    StatusCode status = MSUCCESS;
    for (const C_SAParameters& r : records) list.Append(status, r);
  }
};

// Shorthands: ESP (cipher, authentication, mode, key bits), AH (authentication, mode), IPComp.
C_SAParameters Esp(std::uint32_t cipher, std::uint32_t authentication, std::uint32_t mode, std::uint32_t bits = 0,
                   std::uint32_t group = 0) {
  // The last two arguments are the lifetimes in seconds and kilobytes; zero means the record
  // carries none, so the matching rows below depend on algorithms, mode, key bits and group alone.
  return Ipsec(SA_TYPE_ESP, cipher, authentication, mode, bits, group, 0, 0);
}
C_SAParameters Ah(std::uint32_t authentication, std::uint32_t mode, std::uint32_t group = 0) {
  return Ipsec(SA_TYPE_AH, 0, authentication, mode, 0, group, 0, 0);
}
// The compression algorithm travels in the argument that holds the cipher for ESP.
C_SAParameters Comp(std::uint32_t algorithm, std::uint32_t mode) { return Ipsec(SA_TYPE_IPCOMP, algorithm, 0, mode, 0, 0, 0, 0); }

// In the ISAKMP rows the third argument is the authentication, the fourth the key bits, the fifth
// the group and the sixth the lifetime in seconds. The "ISAKMP equal" row gives 0 against 28800
// there and still matches, so a lifetime difference must not prevent a match; that is left to the
// negotiation.
TEST(ProposalMatching, Table) {
  struct Case {
    const char* name;
    Proposal a, b;
    // A mismatch, even between empty proposals, is MSUCCESS with match false. The error status is
    // kept for proposals that are illegal in themselves, such as two ESP records or ISAKMP mixed
    // with ESP, even when both sides are identical.
    StatusCode status;
    bool match;
  } cases[] = {
      {"ESP and IPComp, tunnel", {Esp(3, 3, 1), Comp(2, 1)}, {Esp(3, 3, 1), Comp(2, 1)}, MSUCCESS, true},
      {"draft UDP tunnel against UDP tunnel", {Esp(3, 3, 61443), Comp(2, 61443)}, {Esp(3, 3, 3), Comp(2, 3)}, MSUCCESS, true},
      {"records in another order", {Comp(2, 1), Esp(3, 3, 1)}, {Esp(3, 3, 1), Comp(2, 1)}, MSUCCESS, true},
      {"tunnel against transport", {Esp(3, 3, 1)}, {Esp(3, 3, 2)}, MSUCCESS, false},
      {"transport against UDP transport", {Esp(3, 3, 2)}, {Esp(3, 3, 61444)}, MSUCCESS, false},
      {"ESP against AH", {Esp(3, 3, 1)}, {Ah(3, 1)}, MSUCCESS, false},
      {"HMAC-SHA1 against HMAC-MD5", {Esp(3, 3, 1)}, {Esp(3, 2, 1)}, MSUCCESS, false},
      {"AES-128 against AES-256", {Esp(12, 3, 1, 128)}, {Esp(12, 3, 1, 256)}, MSUCCESS, false},
      {"3DES ignores the key length", {Esp(3, 3, 1, 128)}, {Esp(3, 3, 1, 192)}, MSUCCESS, true},
      {"PFS group on one side only", {Esp(3, 3, 1, 0, 2)}, {Esp(3, 3, 1)}, MSUCCESS, false},
      {"AH groups differ", {Ah(3, 1, 2)}, {Ah(3, 1, 5)}, MSUCCESS, false},
      {"DEFLATE against LZS", {Comp(2, 1)}, {Comp(3, 1)}, MSUCCESS, false},
      {"ISAKMP equal", {Isakmp(5, 2, 1, 0, 2, 0, 0)}, {Isakmp(5, 2, 1, 0, 2, 28800, 0)}, MSUCCESS, true},
      {"ISAKMP without groups", {Isakmp(5, 2, 1, 0, 0, 0, 0)}, {Isakmp(5, 2, 1, 0, 0, 0, 0)}, MSUCCESS, false},
      {"ISAKMP AES key lengths differ", {Isakmp(7, 2, 1, 128, 2, 0, 0)}, {Isakmp(7, 2, 1, 256, 2, 0, 0)}, MSUCCESS, false},
      {"ISAKMP authentication differs", {Isakmp(5, 2, 1, 0, 2, 0, 0)}, {Isakmp(5, 2, 3, 0, 2, 0, 0)}, MSUCCESS, false},
      {"different record counts", {Esp(3, 3, 1), Comp(2, 1)}, {Esp(3, 3, 1)}, MSUCCESS, false},
      {"empty proposals", {}, {}, MSUCCESS, false},
      {"ESP twice", {Esp(3, 3, 1), Esp(3, 3, 1)}, {Esp(3, 3, 1), Esp(3, 3, 1)}, MERR_INVALID_ARGUMENT, false},
      {"ISAKMP with ESP", {Isakmp(5, 2, 1, 0, 2, 0, 0), Esp(3, 3, 1)}, {Isakmp(5, 2, 1, 0, 2, 0, 0), Esp(3, 3, 1)},
       MERR_INVALID_ARGUMENT, false},
      {"unknown SA type", {Ipsec(7, 3, 3, 1, 0, 0, 0, 0)}, {Ipsec(7, 3, 3, 1, 0, 0, 0, 0)}, MERR_INVALID_ARGUMENT, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that returns without writing it
    // fails the row. This also requires match to be set to false on the error paths.
    bool match = !c.match;
    EXPECT_EQ(ProposalsMatch(c.a.list, c.b.list, match), c.status) << c.name;
    EXPECT_EQ(match, c.match) << c.name;
  }
}

TEST(ProposalMatching, ListSearches) {
  const Proposal p1{Esp(3, 3, 1)}, p2{Esp(12, 2, 1, 128)};
  const Proposal q1{Esp(12, 2, 1, 128)}, q2{Esp(3, 3, 1)};
  C_ProposalList a, b;
  StatusCode status = MSUCCESS;
  a.Append(status, p1.list);
  a.Append(status, p2.list);
  b.Append(status, q1.list);
  b.Append(status, q2.list);
  // The order of the first list decides: P1 is looked up first, and matches Q2.
  const C_SAParametersList* found = FindFirstCommonProposal(a, b);
  ASSERT_NE(found, nullptr);
  // Addresses are compared, not contents: the result must point at the element inside the second
  // list, so it is usable only as long as that list is.
  EXPECT_EQ(found, &*(++b.Begin()));
  // With the lists swapped, Q1 is looked up first and matches P2, again the second element.
  EXPECT_EQ(FindFirstCommonProposal(b, a), &*(++a.Begin()));

  // An illegal proposal in the list counts as no match and the search goes on.
  C_ProposalList withError;
  const Proposal twice{Esp(3, 3, 1), Esp(3, 3, 1)};
  withError.Append(status, twice.list);
  withError.Append(status, p1.list);
  // Searching for the illegal proposal itself shows that the error from the comparison ends up as
  // a null result, although an identical entry is in the list.
  EXPECT_EQ(FindMatchingProposal(withError, twice.list), nullptr);
  EXPECT_EQ(FindMatchingProposal(withError, q2.list), &*(++withError.Begin()));
  // Differs from Q1 in the cipher and from Q2 in cipher and authentication, so the search runs to
  // the end of the list.
  const Proposal none{Esp(2, 2, 1)};
  EXPECT_EQ(FindMatchingProposal(b, none.list), nullptr);
}

constexpr std::uint64_t S = 1000;     // ms per second
// The products need 64 bits: 4608000 KB is 4,608,000,000 bytes, more than 32 bits can hold.
constexpr std::uint64_t KB = 1000;    // bytes per kilobyte

// The shorter lifetime wins, but the minimum works differently for the two kinds. In seconds, a
// peer value below it is refused and ours stays as it was, while a shorter value of our own is
// raised: the lesser of 3600 and 28800 is 3600, which becomes 7200. In kilobytes, a peer value of
// 1000 is accepted despite a minimum of 4000. When the peer gives none, ours stays even below the
// minimum.
TEST(LifetimeNegotiation, SecondsAndKilobytes) {
  struct Case {
    const char* name;
    bool seconds;  // else kilobytes
    std::uint64_t ours, peers, minimum;  // in s or KB; 0 is none
    StatusCode status;
    std::int32_t notify;
    std::uint64_t after;  // ours afterwards; 0 is none
  } cases[] = {
      {"peer below our minimum", true, 28800, 3600, 7200, MERR_INVALID_ARGUMENT, 14, 28800},
      {"peer shorter", true, 86400, 28800, 0, MSUCCESS, 0, 28800},
      {"peer longer", true, 3600, 28800, 0, MSUCCESS, 0, 3600},
      {"ours raised to the minimum", true, 3600, 28800, 7200, MSUCCESS, 0, 7200},
      {"peer gives none", true, 3600, 0, 7200, MSUCCESS, 0, 3600},
      {"we give none", true, 0, 28800, 0, MSUCCESS, 0, 28800},
      {"peer kilobytes below our minimum are taken over", false, 50000, 1000, 4000, MSUCCESS, 0, 1000},
      {"peer kilobytes shorter", false, 50000, 20000, 0, MSUCCESS, 0, 20000},
      {"peer kilobytes longer", false, 50000, 100000, 0, MSUCCESS, 0, 50000},
      {"peer gives no kilobytes", false, 500, 0, 4000, MSUCCESS, 0, 500},
      {"we give no kilobytes", false, 0, 4608000, 0, MSUCCESS, 0, 4608000},
  };
  for (const Case& c : cases) {
    C_SAParameters ours = c.seconds ? Ipsec(SA_TYPE_ESP, 3, 3, 1, 0, 0, c.ours, 0) : Ipsec(SA_TYPE_ESP, 3, 3, 1, 0, 0, 0, c.ours);
    const C_SAParameters peers =
        c.seconds ? Ipsec(SA_TYPE_ESP, 3, 3, 1, 0, 0, c.peers, 0) : Ipsec(SA_TYPE_ESP, 3, 3, 1, 0, 0, 0, c.peers);
    std::int32_t notify = 0;
    const StatusCode status = c.seconds ? NegotiateSecondsLifetime(ours, peers, c.minimum * S, notify)
                                        : NegotiateKilobytesLifetime(ours, peers, c.minimum * KB, notify);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(notify, c.notify) << c.name;
    const std::uint32_t bit = c.seconds ? SA_LIFETIME_SECONDS : SA_LIFETIME_KILOBYTES;
    // Whether a lifetime exists is a flag bit apart from its value, so when only the peer gives
    // one, the bit must be set as well as the number copied.
    EXPECT_EQ((ours.Description.hard_flags & bit) != 0, c.after != 0) << c.name;
    // One factor serves both kinds, since milliseconds per second and bytes per kilobyte are both
    // 1000 here.
    EXPECT_EQ(c.seconds ? ours.Description.hard_time : ours.Description.hard_bytes, c.after * 1000) << c.name;
    EXPECT_EQ(ours.Description.hard_flags & ~bit, 0u) << c.name;  // the other kind untouched
  }
}

TEST(LifetimeNegotiation, ProposalsRecordByRecord) {
  Proposal ours{Ipsec(SA_TYPE_ESP, 3, 3, 3, 0, 0, 86400, 0), Ipsec(SA_TYPE_IPCOMP, 2, 0, 3, 0, 0, 86400, 0)};
  C_SAParameters peerEsp = Ipsec(SA_TYPE_ESP, 3, 3, 3, 0, 0, 28800, 0);
  // Kept as raw bytes and compared with memcmp, so the host's byte order plays no part; read high
  // byte first, 0x1194 is 4500.
  const std::uint8_t port[2] = {0x11, 0x94};
  std::memcpy(&peerEsp.Description.peer_port, port, 2);
  peerEsp.Description.peer_port_given = 1;
  const Proposal peers{peerEsp, Ipsec(SA_TYPE_IPCOMP, 2, 0, 3, 0, 0, 3600, 0)};
  std::int32_t notify = 0;
  // The ESP pair succeeds first, reducing 86400 to 28800 and taking the peer's port. The IPComp
  // pair then fails, because 3600 is below the minimum of 7200. The checks that follow show that
  // the ESP changes are not rolled back, so after an error our proposal may be partly updated.
  EXPECT_EQ(NegotiateLifetimes(ours.list, peers.list, 0, 7200 * S, notify), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(notify, 14);
  const C_SAParameters& esp = *ours.list.Begin();
  EXPECT_EQ(esp.Description.hard_time, 28800 * S);
  EXPECT_EQ(esp.Description.peer_port_given, 1u);
  EXPECT_EQ(std::memcmp(&esp.Description.peer_port, port, 2), 0);

  // Without the short IPComp lifetime the walk completes; the port comes from ESP records only.
  Proposal ours2{Ipsec(SA_TYPE_IPCOMP, 2, 0, 3, 0, 0, 0, 0)};
  C_SAParameters peerComp = Ipsec(SA_TYPE_IPCOMP, 2, 0, 3, 0, 0, 0, 0);
  peerComp.Description.peer_port_given = 1;
  const Proposal peers2{peerComp};
  // The failed call above left 14 here.
  notify = 0;
  EXPECT_EQ(NegotiateLifetimes(ours2.list, peers2.list, 0, 0, notify), MSUCCESS);
  EXPECT_EQ(ours2.list.Begin()->Description.peer_port_given, 0u);
  EXPECT_EQ(NegotiateLifetimes(ours2.list, peers.list, 0, 0, notify), MERR_INVALID_ARGUMENT);  // counts differ
}

// Each soft lifetime is a percentage of the hard one: 90 % of 28800 s is 25920 s, and 75 % of
// 4608000 KB is 3456000 KB. A percentage of zero, or no hard lifetime of that kind, leaves its
// flag clear.
TEST(LifetimeNegotiation, SoftLifetimes) {
  struct Case {
    std::uint64_t seconds, kilobytes;
    std::uint8_t kilobytesPercent, secondsPercent;
    std::uint32_t flags;
    std::uint64_t softSeconds, softKilobytes;
  } cases[] = {
      {28800, 0, 90, 90, SA_LIFETIME_SECONDS, 25920, 0},
      {28800, 4608000, 75, 0, SA_LIFETIME_KILOBYTES, 0, 3456000},
      {0, 0, 90, 90, 0, 0, 0},
      {3, 0, 0, 33, SA_LIFETIME_SECONDS, 0, 0},  // 3000 ms x 33 % = 990 ms, rounded down
  };
  for (const Case& c : cases) {
    C_SAParameters r = Ipsec(SA_TYPE_ESP, 3, 3, 1, 0, 0, c.seconds, c.kilobytes);
    r.Description.soft_flags = SA_LIFETIME_SECONDS | SA_LIFETIME_KILOBYTES;  // stale bits are cleared
    Proposal p{r};
    // The kilobytes percentage comes before the seconds one, the reverse of the order in which the
    // lifetimes are given to the record builder.
    EXPECT_EQ(SetSoftLifetimes(p.list, c.kilobytesPercent, c.secondsPercent), MSUCCESS);
    const SADescription& d = p.list.Begin()->Description;
    EXPECT_EQ(d.soft_flags, c.flags) << c.seconds << " " << c.kilobytes;
    if ((c.flags & SA_LIFETIME_SECONDS) != 0) {
      // The 990 ms result is no whole number of seconds, so that row is checked in milliseconds
      // and its softSeconds is not used.
      EXPECT_EQ(d.soft_time, c.seconds == 3 ? 990u : c.softSeconds * S);
    }
    if ((c.flags & SA_LIFETIME_KILOBYTES) != 0) {
      EXPECT_EQ(d.soft_bytes, c.softKilobytes * KB);
    }
  }
}

}  // namespace
