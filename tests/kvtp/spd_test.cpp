// The security policy database: matching, list order, bundles and references, the inbound SA
// path fit, and the caches.
#include "kvtp/db/spd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/engine_status.h"

namespace {

// Writes the octets in network order, which the range comparison relies on.
void Address(std::uint8_t* to, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  to[0] = a;
  to[1] = b;
  to[2] = c;
  to[3] = d;
}

// A packet's selector: addresses, protocol and ports given.
Selector Packet(std::uint8_t destination_last, std::uint8_t source_last = 1, std::uint32_t protocol = 6,
                std::uint16_t port = 80) {
  Selector s{};
  Address(s.destination, 10, 0, 0, destination_last);
  Address(s.source, 192, 168, 0, source_last);
  s.protocol = protocol;
  // A fixed source port that a stored selector can repeat to match.
  s.source_port = 0x3412;
  s.destination_port = port;
  // One presence bit for each of the five fields filled in above. The ICMP flag is not set; tests
  // that want it add it themselves.
  s.presence = 0x1F;
  return s;
}

// A field without its presence bit is not compared, so this matches any address and port of the
// protocol.
Selector Protocol(std::uint32_t protocol) {
  Selector s{};
  s.protocol = protocol;
  s.presence = SELECTOR_HAS_PROTOCOL;
  return s;
}

// The address may carry host bits; they are left in place so that tests can see what the insert
// does with them.
Selector DestinationSubnet(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t mask_bits) {
  Selector s{};
  s.destination_kind = SELECTOR_SUBNET;
  Address(s.destination, a, b, c, d);
  std::uint32_t mask = mask_bits == 0 ? 0 : 0xFFFFFFFFu << (32 - mask_bits);
  Address(s.destination_second, static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
          static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask));
  s.presence = SELECTOR_HAS_DESTINATION;
  return s;
}

constexpr sa_index Esp(std::uint32_t spi) { return {spi, {10, 0, 0, 1}, SA_TYPE_ESP}; }
constexpr sa_index Ah(std::uint32_t spi) { return {spi, {10, 0, 0, 1}, SA_TYPE_AH}; }
// The CPI travels in the SPI field. The last octet can be chosen because one of the inbound rules
// compares destinations.
constexpr sa_index Comp(std::uint32_t cpi, std::uint8_t last = 1) { return {cpi, {10, 0, 0, last}, SA_TYPE_IPCOMP}; }

// Keeps the references that the helpers receive from inserts, so tests can use the pointers freely
// and give everything back with ReleaseHeld. Tests that delete a record through such a pointer
// must also take it out of the list, since the delete has used up that reference.
class SpdTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(SPD_create(&spd_), 0u);
  }
  // No release is needed first: destroying the SPD also frees records that are still referenced.
  void TearDown() override {
    SPD_destroy(spd_);
    EngineTest::TearDown();
  }

  SPDEntry* Insert(std::uint32_t direction, const Selector& selector, std::uint32_t action, std::uint32_t cookie,
                   SPDEntry* after = nullptr) {
    SPDEntry* entry = nullptr;
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Without an entry to go behind, the new one goes to the head of its direction's list.
    EXPECT_EQ(SPD_insert(spd_, direction, &selector, action, cookie, after, &entry), 0u);
    held_.push_back(entry);
    return entry;
  }
  SABundleEntry* Bundle(SPDEntry* entry, std::vector<sa_index> references, const Selector& selector = Selector{},
                        std::uint32_t cookie = 0, SABundleEntry* after = nullptr) {
    SABundleEntry* bundle = nullptr;
    // The position works as for entries: null puts the bundle at the head of the entry's list. An
    // empty vector gives a count of 0.
    EXPECT_EQ(SABundle_insert(spd_, entry, &selector, references.data(), static_cast<std::uint32_t>(references.size()),
                              cookie, after, &bundle),
              0u);
    bundles_.push_back(bundle);
    return bundle;
  }
  // The cookie of the outbound entry a packet falls under (0 for none); the bundle's cookie too.
  std::uint32_t Outbound(const Selector& packet, std::uint32_t* bundle_cookie = nullptr) {
    SPDEntry* entry = nullptr;
    SABundleEntry* bundle = nullptr;
    // No event pointers are passed, so these lookups leave the entry's match flag and last match
    // time alone, and tests can mix them with checks on those.
    std::uint32_t status = SPD_lookup(&entry, &bundle, spd_, &packet, nullptr, nullptr, 0);
    // A status of 0 does not promise a bundle: a bypass entry, or a protect entry without a
    // fitting bundle, comes back with none.
    if (bundle_cookie != nullptr) *bundle_cookie = bundle != nullptr ? bundle->owner_cookie : 0;
    // The cookies are read before the releases, since a release may free the record. Both releases
    // accept null, so a failed lookup needs no branch of its own.
    std::uint32_t cookie = status == 0 ? entry->owner_cookie : 0;
    SABundleEntry_release(spd_, bundle);
    SPDEntry_release(spd_, entry);
    return cookie;
  }
  // The cookies of the inbound entry and bundle for a packet and its SA path (0 for none).
  std::pair<std::uint32_t, std::uint32_t> Inbound(const Selector& packet, std::vector<sa_index> path) {
    SPDEntry* entry = nullptr;
    SABundleEntry* bundle = nullptr;
    // An empty path stands for a packet that arrived without protection.
    std::uint32_t status = SPD_check_inbound(&entry, &bundle, spd_, &packet, path.data(),
                                             static_cast<std::uint32_t>(path.size()), nullptr, nullptr, 0);
    // Returned as a pair so that one comparison checks the entry and the bundle it was accepted
    // through.
    std::pair<std::uint32_t, std::uint32_t> cookies{status == 0 ? entry->owner_cookie : 0,
                                                    bundle != nullptr ? bundle->owner_cookie : 0};
    SABundleEntry_release(spd_, bundle);
    SPDEntry_release(spd_, entry);
    return cookies;
  }
  SPDStatistics Statistics() {
    SPDStatistics statistics{};
    SPD_get_statistics(spd_, &statistics);
    return statistics;
  }
  // The lists are emptied afterwards, so a second call or a later insert cannot lead to a double
  // release.
  void ReleaseHeld() {
    for (SABundleEntry* bundle : bundles_) SABundleEntry_release(spd_, bundle);
    for (SPDEntry* entry : held_) SPDEntry_release(spd_, entry);
    bundles_.clear();
    held_.clear();
  }

  SPD* spd_ = nullptr;
  std::vector<SPDEntry*> held_;
  std::vector<SABundleEntry*> bundles_;
};

// Calls the matcher directly, without an SPD. The rule behind the cases is that a field counts
// only when both selectors give it; a field missing on either side matches.
TEST(SelectorMatchTest, FieldsGivenOnBothSidesAreCompared) {
  Selector range{};
  range.destination_kind = SELECTOR_RANGE;
  Address(range.destination, 10, 0, 0, 5);
  Address(range.destination_second, 10, 0, 0, 9);
  range.presence = SELECTOR_HAS_DESTINATION;
  Selector single{};
  Address(single.source, 192, 168, 0, 1);
  single.presence = SELECTOR_HAS_SOURCE;
  Selector icmp_single = single;
  icmp_single.presence |= SELECTOR_ICMP;
  Selector other_kind = range;
  // A kind that the matcher does not know matches nothing, even for an address inside the old
  // range.
  other_kind.destination_kind = 3;
  Selector ports{};
  ports.source_port = 0x3412;
  ports.destination_port = 80;
  ports.presence = SELECTOR_HAS_SOURCE_PORT | SELECTOR_HAS_DESTINATION_PORT;
  Selector icmp_packet = Packet(7, 99);
  icmp_packet.presence |= SELECTOR_ICMP;
  // The packet's destination bytes lie outside the range, so the match in its case can only come
  // from the missing presence bit.
  Selector no_destination = Packet(200);
  no_destination.presence &= ~SELECTOR_HAS_DESTINATION;
  // A range crossing a byte: compared as big-endian numbers.
  Selector wide{};
  wide.destination_kind = SELECTOR_RANGE;
  Address(wide.destination, 10, 0, 0, 250);
  Address(wide.destination_second, 10, 0, 1, 4);
  wide.presence = SELECTOR_HAS_DESTINATION;
  Selector across = Packet(0);
  Address(across.destination, 10, 0, 1, 2);

  struct Case {
    const char* what;
    Selector stored;
    Selector packet;
    bool matches;
  };
  // Both ends of a range belong to it: .5 and .9 match, .4 and .10 do not.
  const Case cases[] = {
      {"range low end", range, Packet(5), true},
      {"range high end", range, Packet(9), true},
      {"past the range", range, Packet(10), false},
      {"below the range", range, Packet(4), false},
      {"range across a byte", wide, across, true},
      {"range across a byte, below", wide, Packet(249), false},
      {"subnet", DestinationSubnet(10, 0, 0, 0, 24), Packet(77), true},
      {"other subnet", DestinationSubnet(10, 0, 1, 0, 24), Packet(77), false},
      {"unknown kind", other_kind, Packet(7), false},
      {"single source", single, Packet(7, 1), true},
      {"other source", single, Packet(7, 2), false},
      {"icmp on both sides skips the source", icmp_single, icmp_packet, true},
      {"icmp on one side only", single, icmp_packet, false},
      {"protocol", Protocol(6), Packet(3), true},
      {"other protocol", Protocol(17), Packet(3), false},
      {"ports", ports, Packet(3), true},
      {"other port", ports, Packet(3, 1, 6, 81), false},
      {"packet without destination", range, no_destination, true},
      {"nothing given", Selector{}, Packet(1), true},
  };
  for (const Case& c : cases) EXPECT_EQ(SPD_selector_matches(&c.stored, &c.packet), c.matches) << c.what;
}

TEST_F(SpdTest, NewestEntryIsMatchedFirstUnlessPlacedBehindAnother) {
  // Both entries match the same packets, so which of them answers depends on the list order alone.
  SPDEntry* a = Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_BYPASS, 1);
  SPDEntry* b = Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_DISCARD, 2);
  EXPECT_EQ(Outbound(Packet(1)), 2u);
  Insert(SPD_OUTBOUND, Selector{}, SPD_ACTION_BYPASS, 3, a);  // behind a: last
  // Traced from the head: 2, 1 after the first two inserts; 2, 1, 3 with the third behind a; 2, 4,
  // 1, 3 with the fourth behind b.
  Insert(SPD_OUTBOUND, Protocol(17), SPD_ACTION_BYPASS, 4, b);
  std::vector<std::uint32_t> order;
  SPDEntry* previous = nullptr;
  SPDEntry* entry = nullptr;
  // The step returns a referenced entry and continues from the previous one, which is why the
  // release of the previous entry waits until after the step.
  while (SPD_enumerate(&entry, spd_, SPD_OUTBOUND, previous) == 0) {
    order.push_back(entry->owner_cookie);
    SPDEntry_release(spd_, previous);
    previous = entry;
  }
  SPDEntry_release(spd_, previous);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 4, 1, 3}));
  // Protocol 17 passes over entry 2 and stops at 4. Protocol 50 fits none of the protocol entries
  // and falls to the open one at the end.
  EXPECT_EQ(Outbound(Packet(1, 1, 17)), 4u);
  EXPECT_EQ(Outbound(Packet(1, 1, 50)), 3u);
  // The inbound list is apart: a protocol-only entry matches every packet of that protocol there too.
  Insert(SPD_INBOUND, Protocol(6), SPD_ACTION_BYPASS, 5);
  EXPECT_EQ(Inbound(Packet(1), {}).first, 5u);
  // The outbound list has entries for protocol 17, but an inbound check does not consult them.
  EXPECT_EQ(Inbound(Packet(1, 1, 17), {}).first, 0u);
  EXPECT_EQ(Outbound(Packet(1)), 2u);
  ReleaseHeld();
}

TEST_F(SpdTest, InsertChecksItsArgumentsAndMasksSubnets) {
  SPDEntry* inbound = Insert(SPD_INBOUND, Selector{}, SPD_ACTION_BYPASS, 1);
  SPDEntry* entry = nullptr;
  Selector any{};
  // An entry of one direction cannot mark a place in the other direction's list, neither for an
  // insert nor for an enumeration.
  EXPECT_EQ(SPD_insert(spd_, SPD_OUTBOUND, &any, SPD_ACTION_BYPASS, 0, inbound, &entry), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SPD_enumerate(&entry, spd_, SPD_OUTBOUND, inbound), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SPD_insert(spd_, 2, &any, SPD_ACTION_BYPASS, 0, nullptr, &entry), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SPD_insert(spd_, SPD_INBOUND, nullptr, SPD_ACTION_BYPASS, 0, nullptr, &entry), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SPD_insert(nullptr, SPD_INBOUND, &any, SPD_ACTION_BYPASS, 0, nullptr, &entry), IPSEC_BAD_ARGUMENT);
  // Only the first, accepted insert is counted; the refused ones left no trace.
  EXPECT_EQ(Statistics().inserted, 1u);

  Selector subnet = DestinationSubnet(10, 1, 2, 3, 24);
  subnet.source_kind = SELECTOR_SUBNET;
  Address(subnet.source, 172, 16, 9, 9);
  Address(subnet.source_second, 255, 255, 0, 0);  // source not given: kept as it came
  SPDEntry* masked = Insert(SPD_OUTBOUND, subnet, SPD_ACTION_BYPASS, 2);
  const std::uint8_t network[4] = {10, 1, 2, 0};
  const std::uint8_t source[4] = {172, 16, 9, 9};
  EXPECT_EQ(std::memcmp(masked->selector.destination, network, 4), 0);
  EXPECT_EQ(std::memcmp(masked->selector.source, source, 4), 0);
  SPDEntry* unflagged = nullptr;
  // Without the presence bit even the destination keeps its last octet of 3.
  subnet.presence = 0;
  ASSERT_EQ(SPD_insert(spd_, SPD_OUTBOUND, &subnet, SPD_ACTION_BYPASS, 3, nullptr, &unflagged), 0u);
  EXPECT_EQ(unflagged->selector.destination[3], 3);
  // This entry was inserted directly and is not in the fixture's list, so it is released by hand.
  SPDEntry_release(spd_, unflagged);

  // Handles are ids, not addresses.
  EXPECT_NE(masked->handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(masked)));
  SPDEntry stranger{};
  // The copy has the tag and the handle of a live entry and is refused all the same, so neither is
  // enough to pass for a record of this SPD.
  stranger.tag = ipsec_tag("SPDO");
  stranger.handle = masked->handle;
  EXPECT_EQ(SPD_delete(spd_, &stranger), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SPDEntry_release(spd_, &stranger), IPSEC_BAD_ARGUMENT);
  ReleaseHeld();
}

TEST_F(SpdTest, DeletedEntryLeavesLookupsAndHandlesButStaysWithItsHolder) {
  SPDEntry* entry = Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_DISCARD, 7);
  // The bundle's presence adds a reference to the entry, which the count below includes.
  SABundleEntry* bundle = Bundle(entry, {Esp(1)});
  std::uint32_t handle = entry->handle;
  std::uint32_t bundle_handle = bundle->handle;
  SPDEntry* found = nullptr;
  ASSERT_EQ(SPD_get_by_handle(&found, spd_, handle), 0u);
  EXPECT_EQ(found, entry);
  SPDStatistics before = Statistics();
  EXPECT_EQ(before.outbound_present, 1u);
  EXPECT_EQ(before.bundles_present, 1u);
  EXPECT_EQ(before.entry_references, 4u);  // list, bundle list, two holders

  // Of the four references the delete takes three: the list's, the one for the bundles and the one
  // from the get. The fixture's own keeps the record readable.
  EXPECT_EQ(SPD_delete(spd_, found), 0u);  // gives up the get's reference
  EXPECT_EQ(SPD_get_by_handle(&found, spd_, handle), IPSEC_NOT_FOUND);
  EXPECT_EQ(Outbound(Packet(1)), 0u);
  SABundleEntry* found_bundle = nullptr;
  // The entry's delete removes its bundles too, so neither the handle nor the enumeration finds
  // one, although the entry pointer itself is still usable.
  EXPECT_EQ(SABundle_get_by_handle(&found_bundle, spd_, entry, bundle_handle), IPSEC_NOT_FOUND);
  EXPECT_EQ(SABundle_enumerate(&found_bundle, spd_, entry, nullptr), IPSEC_NOT_FOUND);
  EXPECT_EQ(entry->owner_cookie, 7u);
  SPDStatistics deleted = Statistics();
  EXPECT_EQ(deleted.deleted, 1u);
  // The bundle counts as deleted in its own right, though only its entry was named.
  EXPECT_EQ(deleted.bundles_deleted, 1u);
  EXPECT_EQ(deleted.outbound_present, 1u);  // held

  // The control server's handle resolution still reaches held records, until they are freed.
  SPDEntry* resolved = nullptr;
  // Unlike the get above, which answers not found for a deleted entry, this resolution succeeds
  // and adds a reference that has to be given back.
  ASSERT_EQ(SPD_entry_by_handle(&resolved, spd_, handle), 0u);
  SPDEntry_release(spd_, resolved);
  ReleaseHeld();
  // With the last references gone both records are freed, and the counts return to zero.
  SPDStatistics after = Statistics();
  EXPECT_EQ(after.outbound_present, 0u);
  EXPECT_EQ(after.bundles_present, 0u);
  EXPECT_EQ(after.entry_references, 0u);
  EXPECT_EQ(after.bundle_references, 0u);
  // After the free the handle resolves to nothing and is answered as a bad argument, for the
  // bundle as well.
  EXPECT_EQ(SPD_entry_by_handle(&resolved, spd_, handle), IPSEC_BAD_ARGUMENT);
  SABundleEntry* resolved_bundle = nullptr;
  EXPECT_EQ(SPD_bundle_by_handle(&resolved_bundle, spd_, bundle_handle), IPSEC_BAD_ARGUMENT);
}

TEST_F(SpdTest, FirstBundleGivesTheEntryAReferenceAndTheLastTakesItBack) {
  SPDEntry* entry = Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_PROTECT, 1);
  // The list's reference and the caller's.
  EXPECT_EQ(entry->references, 2u);
  SABundleEntry* first = Bundle(entry, {Esp(1)}, Selector{}, 11);
  EXPECT_EQ(entry->references, 3u);
  SABundleEntry* second = Bundle(entry, {Esp(2)}, Selector{}, 12, first);  // behind the first
  EXPECT_EQ(entry->references, 3u);
  std::uint32_t bundle_cookie = 0;
  EXPECT_EQ(Outbound(Packet(1), &bundle_cookie), 1u);
  EXPECT_EQ(bundle_cookie, 11u);
  SABundleEntry* found = nullptr;
  ASSERT_EQ(SABundle_enumerate(&found, spd_, entry, first), 0u);
  EXPECT_EQ(found, second);
  // A null entry is allowed when a previous bundle is given. The second bundle is the last one, so
  // the walk ends here.
  EXPECT_EQ(SABundle_enumerate(&found, spd_, nullptr, found), IPSEC_NOT_FOUND);  // continues from its own entry
  // Gives back the reference from the enumeration. The bundle is named by its other pointer
  // because found was just passed as the out argument.
  SABundleEntry_release(spd_, second);

  EXPECT_EQ(SABundle_delete(spd_, first), 0u);
  // The delete used up the fixture's reference to the first bundle, so it leaves the list before
  // ReleaseHeld could give it back again.
  bundles_.erase(bundles_.begin());
  EXPECT_EQ(Outbound(Packet(1), &bundle_cookie), 1u);
  EXPECT_EQ(bundle_cookie, 12u);
  // One bundle is left, so the entry keeps the extra reference until the next delete.
  EXPECT_EQ(entry->references, 3u);
  EXPECT_EQ(SABundle_delete(spd_, second), 0u);
  bundles_.clear();
  EXPECT_EQ(entry->references, 2u);
  // A protect entry still answers when it has no bundle; the caller gets the entry with a null
  // bundle, and the statistics count the case.
  EXPECT_EQ(Outbound(Packet(1), &bundle_cookie), 1u);
  EXPECT_EQ(bundle_cookie, 0u);
  EXPECT_EQ(Statistics().protect_without_bundle, 1u);

  // Bundles need references when they have a count, and an entry of this SPD.
  Selector any{};
  SABundleEntry* refused = nullptr;
  // A count of 2 with no array is refused. In the call after it the count is 0, so there the
  // missing entry is the reason.
  EXPECT_EQ(SABundle_insert(spd_, entry, &any, nullptr, 2, 0, nullptr, &refused), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SABundle_insert(spd_, nullptr, &any, nullptr, 0, 0, nullptr, &refused), IPSEC_BAD_ARGUMENT);
  ReleaseHeld();
  EXPECT_EQ(Statistics().entry_references, 1u);  // the list's
}

// Deletes give back the lists' references and the caller's; an entry's delete takes its bundles
// along, and a bundle that a holder keeps stays with it. A record whose count is the lists' alone
// holds no caller's reference: its delete is refused and changes nothing.
TEST_F(SpdTest, DeletesTakeTheListsReferencesAndTheCallers) {
  SPDEntry* entry = nullptr;
  // The same selector serves the entry and both bundles, as matching plays no part in this test.
  Selector selector = Protocol(17);
  ASSERT_EQ(SPD_insert(spd_, SPD_OUTBOUND, &selector, SPD_ACTION_PROTECT, 1, nullptr, &entry), 0u);
  const std::uint32_t entry_handle = entry->handle;
  sa_index reference = Esp(5);
  SABundleEntry* kept = nullptr;
  ASSERT_EQ(SABundle_insert(spd_, entry, &selector, &reference, 1, 2, nullptr, &kept), 0u);
  // Inserted without an out pointer, so just the list holds it. It goes to the head, where the
  // enumeration below finds it first.
  ASSERT_EQ(SABundle_insert(spd_, entry, &selector, &reference, 1, 3, nullptr, nullptr), 0u);
  SABundleEntry* lone = nullptr;
  ASSERT_EQ(SABundle_enumerate(&lone, spd_, entry, nullptr), 0u);
  // The handle is copied because it is still needed after the bundle has been freed.
  const std::uint32_t lone_handle = lone->handle;
  // Leaves the list as the only holder while the pointer stays valid, which is the state that the
  // next delete must refuse.
  SABundleEntry_release(spd_, lone);
  EXPECT_EQ(SABundle_delete(spd_, lone), IPSEC_BAD_ARGUMENT);  // the list's reference alone
  EXPECT_EQ(lone->deleted, 0u);
  // The enumeration supplies the caller's reference that was missing, and the same delete now goes
  // through.
  ASSERT_EQ(SABundle_enumerate(&lone, spd_, entry, nullptr), 0u);
  EXPECT_EQ(SABundle_delete(spd_, lone), 0u);  // no other holder: freed
  SABundleEntry* found = nullptr;
  EXPECT_EQ(SPD_bundle_by_handle(&found, spd_, lone_handle), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(Statistics().bundles_present, 1u);

  // The caller's entry reference goes with the delete; the kept bundle stays with its holder.
  EXPECT_EQ(SPD_delete(spd_, entry), 0u);
  // The pointer can be reused as the out argument because its reference went with the delete.
  EXPECT_EQ(SPD_get_by_handle(&entry, spd_, entry_handle), IPSEC_NOT_FOUND);
  EXPECT_EQ(kept->deleted, 1u);
  // The kept bundle can be released even though its entry has already been deleted.
  EXPECT_EQ(SABundleEntry_release(spd_, kept), 0u);
  EXPECT_EQ(Statistics().bundles_present, 0u);
  // No list, bundle or caller refers to an entry any more.
  EXPECT_EQ(Statistics().entry_references, 0u);
  SPDEntry* resolved = nullptr;
  EXPECT_EQ(SPD_entry_by_handle(&resolved, spd_, entry_handle), IPSEC_BAD_ARGUMENT);
}

// The bundle for protocol 17 goes in last and stands at the head, yet a packet of protocol 6 gets
// the one behind it. A packet that fits neither still gets the entry, without a bundle.
TEST_F(SpdTest, OutboundBundleIsTheFirstWhoseSelectorMatches) {
  SPDEntry* entry = Insert(SPD_OUTBOUND, Selector{}, SPD_ACTION_PROTECT, 1);
  Bundle(entry, {Esp(2)}, Protocol(6), 22);
  Bundle(entry, {Esp(1)}, Protocol(17), 21);  // at the head
  std::uint32_t cookie = 0;
  EXPECT_EQ(Outbound(Packet(1, 1, 6), &cookie), 1u);
  EXPECT_EQ(cookie, 22u);
  EXPECT_EQ(Outbound(Packet(1, 1, 17), &cookie), 1u);
  EXPECT_EQ(cookie, 21u);
  EXPECT_EQ(Outbound(Packet(1, 1, 50), &cookie), 1u);
  EXPECT_EQ(cookie, 0u);
  ReleaseHeld();
}

TEST_F(SpdTest, InboundPathMustFitTheBundle) {
  // Inserted first, so the later inserts at the head push it to the end of the list.
  Insert(SPD_INBOUND, Selector{}, SPD_ACTION_BYPASS, 9);  // behind everything below
  SPDEntry* esp = Insert(SPD_INBOUND, Selector{}, SPD_ACTION_PROTECT, 1);
  Bundle(esp, {Comp(0x300), Esp(0x100)}, Selector{}, 11);
  SPDEntry* nested = Insert(SPD_INBOUND, Protocol(4), SPD_ACTION_PROTECT, 2);
  Bundle(nested, {Esp(0x200), Comp(0x1234, 9), Ah(0x201)}, Selector{}, 21);

  using Path = std::vector<sa_index>;
  using Cookies = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* what;
    Selector packet;
    Path path;
    Cookies expected;
  };
  const sa_index ip_in_ip{0, {10, 0, 0, 9}, SA_TYPE_IPCOMP};
  const sa_index ip_in_ip_elsewhere{0, {10, 0, 0, 8}, SA_TYPE_IPCOMP};
  // Bundle and path are compared in order. A bundle's IPComp reference may be skipped, so the ESP
  // layer alone fits the first bundle, but a path element may not, so CPI 0x301 fails. Other
  // references left over also fail. The bypass entry takes only the empty path: an unknown SPI
  // gives no entry at all instead of falling through to it.
  const Case cases[] = {
      {"unprotected: the bypass entry", Packet(1), {}, {9, 0}},
      {"esp with the ipcomp left out", Packet(1), {Esp(0x100)}, {1, 11}},
      {"ipcomp then esp", Packet(1), {Comp(0x300), Esp(0x100)}, {1, 11}},
      {"unknown spi", Packet(1), {Esp(0x101)}, {0, 0}},
      {"a layer too many", Packet(1), {Comp(0x300), Esp(0x100), Esp(0x100)}, {0, 0}},
      {"ip-in-ip layer fits the ipcomp reference by destination",
       Packet(1, 1, 4),
       {Esp(0x200), ip_in_ip, Ah(0x201)},
       {2, 21}},
      {"ip-in-ip layer to another destination", Packet(1, 1, 4), {Esp(0x200), ip_in_ip_elsewhere, Ah(0x201)}, {0, 0}},
      {"a reference left over that is not ipcomp", Packet(1, 1, 4), {Esp(0x200)}, {0, 0}},
      {"ipcomp path element does not skip", Packet(1), {Comp(0x301), Esp(0x100)}, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Inbound(c.packet, c.path), c.expected) << c.what;

  // Without the bypass entry an unprotected packet finds no entry: protect entries never take it.
  SPDEntry* only = nullptr;
  // A second SPD, because the fixture's already has the bypass entry that this check must do
  // without.
  SPD* lone = nullptr;
  ASSERT_EQ(SPD_create(&lone), 0u);
  Selector any{};
  ASSERT_EQ(SPD_insert(lone, SPD_INBOUND, &any, SPD_ACTION_PROTECT, 1, nullptr, &only), 0u);
  SPDEntry* entry = nullptr;
  SABundleEntry* bundle = nullptr;
  Selector packet = Packet(1);
  EXPECT_EQ(SPD_check_inbound(&entry, &bundle, lone, &packet, nullptr, 0, nullptr, nullptr, 0), IPSEC_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);
  // Given back by hand, as the fixture's list belongs to the other SPD.
  SPDEntry_release(lone, only);
  SPD_destroy(lone);
  ReleaseHeld();
}

TEST_F(SpdTest, MatchEventFlagsComeBackOnceUntilRearmed) {
  SPDEntry* entry = Insert(SPD_OUTBOUND, Selector{}, SPD_ACTION_PROTECT, 1);
  SABundleEntry* bundle = Bundle(entry, {Esp(1)});
  Selector packet = Packet(1);
  // Starts at a value the lookup does not return, so a 0 or 1 afterwards shows that it was
  // written.
  std::uint32_t entry_event = 9;
  std::uint32_t bundle_event = 9;
  SPDEntry* found = nullptr;
  SABundleEntry* found_bundle = nullptr;
  // The lookup reports the flag as it was before the call and then sets it, so 0 means that this
  // match is the first since the flag was cleared. The references go back at once; the fixture's
  // own keep both records readable.
  auto lookup = [&](std::uint64_t now) {
    ASSERT_EQ(SPD_lookup(&found, &found_bundle, spd_, &packet, &entry_event, &bundle_event, now), 0u);
    SABundleEntry_release(spd_, found_bundle);
    SPDEntry_release(spd_, found);
  };
  lookup(1000);
  EXPECT_EQ(entry_event, 0u);
  EXPECT_EQ(bundle_event, 0u);
  EXPECT_EQ(entry->last_match, 1000u);
  EXPECT_EQ(bundle->last_match, 1000u);
  lookup(2000);  // a cache hit
  EXPECT_EQ(entry_event, 1u);
  EXPECT_EQ(bundle_event, 1u);
  EXPECT_EQ(entry->last_match, 2000u);
  // The two flags are independent: after this only the entry reports a first match, while the
  // bundle still answers 1.
  EXPECT_EQ(SPDEntry_reset_event(spd_, entry), 0u);
  lookup(3000);
  EXPECT_EQ(entry_event, 0u);
  EXPECT_EQ(bundle_event, 1u);
  EXPECT_EQ(SABundleEntry_reset_event(spd_, bundle), 0u);
  lookup(4000);
  EXPECT_EQ(entry_event, 1u);
  EXPECT_EQ(bundle_event, 0u);
  // Without an entry-event argument the entry's flag and time stay.
  ASSERT_EQ(SPDEntry_reset_event(spd_, entry), 0u);
  // The time 5000 reaches the bundle, whose event pointer is given, but not the entry, which keeps
  // 4000 and its cleared flag.
  ASSERT_EQ(SPD_lookup(&found, &found_bundle, spd_, &packet, nullptr, &bundle_event, 5000), 0u);
  SABundleEntry_release(spd_, found_bundle);
  SPDEntry_release(spd_, found);
  EXPECT_EQ(entry->match_event_sent, 0u);
  EXPECT_EQ(entry->last_match, 4000u);
  EXPECT_EQ(bundle->last_match, 5000u);
  ReleaseHeld();
}

TEST_F(SpdTest, CacheAnswersRepeatedFlowsAndIsFlushedByChanges) {
  Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_BYPASS, 1);
  EXPECT_EQ(Outbound(Packet(1)), 1u);
  EXPECT_EQ(Outbound(Packet(1)), 1u);
  EXPECT_EQ(Outbound(Packet(2)), 1u);         // another flow: its own record
  EXPECT_EQ(Outbound(Packet(1, 1, 17)), 0u);  // no entry: a negative record
  EXPECT_EQ(Outbound(Packet(1, 1, 17)), 0u);
  // Of the five lookups the first, third and fourth walk the list and are cached; the second and
  // fifth are hits. The fifth hit the negative record, so it counts as unmatched as well as a hit
  // without entry.
  SPDStatistics statistics = Statistics();
  EXPECT_EQ(statistics.outbound_lookups, 5u);
  EXPECT_EQ(statistics.outbound_unmatched, 2u);
  EXPECT_EQ(statistics.outbound.cache_hits, 2u);
  EXPECT_EQ(statistics.outbound.cache_hits_without_entry, 1u);
  EXPECT_EQ(statistics.outbound.cache_inserts, 3u);
  EXPECT_EQ(statistics.outbound.cached, 3u);

  // An inbound change leaves the outbound cache; an outbound insert empties it.
  Insert(SPD_INBOUND, Selector{}, SPD_ACTION_BYPASS, 2);
  // Each direction has its own cache, so all three records survive.
  EXPECT_EQ(Statistics().outbound.cached, 3u);
  Insert(SPD_OUTBOUND, Protocol(17), SPD_ACTION_DISCARD, 3);
  EXPECT_EQ(Statistics().outbound.cached, 0u);
  EXPECT_EQ(Outbound(Packet(1, 1, 17)), 3u);  // not the old negative answer
  ReleaseHeld();
}

// A bundle insert flushes the cache of its entry's direction: a flow whose answer was cached
// without the bundle gets it with its next packet, on either side.
TEST_F(SpdTest, BundleInsertFlushesTheCacheOfItsDirection) {
  SPDEntry* outbound = Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_PROTECT, 1);
  SPDEntry* inbound = Insert(SPD_INBOUND, Protocol(6), SPD_ACTION_PROTECT, 2);
  std::uint32_t bundle_cookie = 99;
  // The first round walks the lists and caches both answers, and the second gets them from the
  // cache. The inbound answer is negative, since the protect entry has no bundle that fits the
  // path.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Outbound(Packet(1), &bundle_cookie), 1u);
    EXPECT_EQ(bundle_cookie, 0u);
    EXPECT_EQ(Inbound(Packet(1), {Esp(7)}), std::make_pair(0u, 0u));
  }
  // Confirms that old answers really are in both caches; without that, the checks below would show
  // nothing about a flush.
  ASSERT_EQ(Statistics().outbound.cache_hits, 1u);
  ASSERT_EQ(Statistics().inbound.cache_hits, 1u);

  Bundle(outbound, {Esp(1)}, Selector{}, 11);
  EXPECT_EQ(Statistics().outbound.cached, 0u);
  EXPECT_EQ(Statistics().inbound.cached, 1u) << "the other direction keeps its answers";
  EXPECT_EQ(Outbound(Packet(1), &bundle_cookie), 1u);
  EXPECT_EQ(bundle_cookie, 11u);
  Bundle(inbound, {Esp(7)}, Selector{}, 12);
  EXPECT_EQ(Statistics().inbound.cached, 0u);
  // The cached negative answer is gone, and the same packet and path now find the entry and its
  // bundle.
  EXPECT_EQ(Inbound(Packet(1), {Esp(7)}), std::make_pair(2u, 12u));
  ReleaseHeld();
}

TEST_F(SpdTest, CacheLimitsItsRecordsAndItsNegativeRecords) {
  Insert(SPD_OUTBOUND, Protocol(6), SPD_ACTION_BYPASS, 1);
  for (std::uint32_t i = 0; i < 2100; ++i) {
    // The low byte of i goes to the destination and the rest to the source, so the 2100 flows are
    // distinct and none can hit another's record.
    Selector packet = Packet(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                             i < 150 ? 17u : 6u);  // the first 150 flows match nothing
    Outbound(packet);
  }
  SPDStatistics statistics = Statistics();
  // Inserts are counted as tries, including those that were refused.
  EXPECT_EQ(statistics.outbound.cache_inserts, 2100u);
  // At most 100 negative records are kept: 150 flows match nothing, so 50 are turned away.
  EXPECT_EQ(statistics.outbound.inserts_refused_negative, 50u);
  // Those 100 and the first 1900 matching flows fill the cache to 2000, and the remaining 50 of
  // the 1950 matching ones are refused. Older records are not pushed out to make room.
  EXPECT_EQ(statistics.outbound.inserts_refused_full, 50u);
  EXPECT_EQ(statistics.outbound.cached, 2000u);
  ReleaseHeld();
}

TEST_F(SpdTest, UnusedRecordsAgeOutAfterFiveRounds) {
  Insert(SPD_OUTBOUND, Selector{}, SPD_ACTION_BYPASS, 1);
  Outbound(Packet(1));
  Outbound(Packet(2));
  auto rounds = [&](int n) {
    // One round of ageing takes 50 calls.
    for (int i = 0; i < n * 50; ++i) SPD_age(spd_, 0);
  };
  rounds(4);
  EXPECT_EQ(Statistics().outbound.cached, 2u);
  Outbound(Packet(1));  // a hit resets its age
  // The fifth round for flow 2, which was not used again and is dropped. Flow 1 has aged by one
  // round since its hit.
  rounds(1);
  EXPECT_EQ(Statistics().outbound.cached, 1u);
  rounds(3);
  EXPECT_EQ(Statistics().outbound.cached, 1u);
  // Flow 1 is four rounds old here. These 49 calls do not complete the fifth, so the record stays
  // until the single call that follows.
  for (int i = 0; i < 49; ++i) SPD_age(spd_, 0);
  EXPECT_EQ(Statistics().outbound.cached, 1u);
  SPD_age(spd_, 0);
  EXPECT_EQ(Statistics().outbound.cached, 0u);
  ReleaseHeld();
}

TEST_F(SpdTest, PathsOverFourLevelsAreStoredButNeverLookedUp) {
  SPDEntry* entry = Insert(SPD_INBOUND, Selector{}, SPD_ACTION_PROTECT, 1);
  std::vector<sa_index> five = {Esp(1), Esp(2), Esp(3), Esp(4), Esp(5)};
  std::vector<sa_index> four = {Esp(1), Esp(2), Esp(3), Esp(4)};
  // The two bundles differ only in length, so each path is accepted by its own bundle alone.
  Bundle(entry, five, Selector{}, 5);
  Bundle(entry, four, Selector{}, 4);
  EXPECT_EQ(Inbound(Packet(1), five), (std::pair<std::uint32_t, std::uint32_t>{1, 5}));
  // The answer is the same as before, but it comes from a new walk of the list.
  EXPECT_EQ(Inbound(Packet(1), five), (std::pair<std::uint32_t, std::uint32_t>{1, 5}));
  EXPECT_EQ(Inbound(Packet(1), four), (std::pair<std::uint32_t, std::uint32_t>{1, 4}));
  EXPECT_EQ(Inbound(Packet(1), four), (std::pair<std::uint32_t, std::uint32_t>{1, 4}));
  SPDStatistics statistics = Statistics();
  EXPECT_EQ(statistics.inbound_checks, 4u);
  EXPECT_EQ(statistics.inbound.too_many_levels, 2u);
  // Only the second check of the four-level path hits.
  EXPECT_EQ(statistics.inbound.cache_hits, 1u);
  // Both checks of the five-level path store a record, because neither finds the one before it.
  // With the record for the short path that makes three, two of them for the same flow.
  EXPECT_EQ(statistics.inbound.cache_inserts, 3u);
  EXPECT_EQ(statistics.inbound.cached, 3u);
  ReleaseHeld();
}

TEST_F(SpdTest, WithoutMemoryNothingIsInsertedAndLookupsStillAnswer) {
  // Inserted before the cap is set, so there is an entry for the bundle insert and the lookup to
  // work with.
  SPDEntry* entry = Insert(SPD_OUTBOUND, Selector{}, SPD_ACTION_PROTECT, 1);
  Selector any{};
  sa_index reference = Esp(1);
  // The cap is the memory in use now in units of 1024, rounded down, so any further allocation
  // fails.
  os_set_allocation_cap(os_allocation_total() / 1024);
  SPDEntry* refused = nullptr;
  SABundleEntry* bundle = nullptr;
  EXPECT_EQ(SPD_insert(spd_, SPD_OUTBOUND, &any, SPD_ACTION_BYPASS, 2, nullptr, &refused), IPSEC_OUT_OF_MEMORY);
  EXPECT_EQ(SABundle_insert(spd_, entry, &any, &reference, 1, 0, nullptr, &bundle), IPSEC_OUT_OF_MEMORY);
  EXPECT_EQ(Outbound(Packet(1)), 1u);  // no spare cache record: answered by the walk, not cached
  // Lifted before the checks and the teardown, so that nothing later runs under the cap.
  os_set_allocation_cap(0);
  SPDStatistics statistics = Statistics();
  // Only the entry from before the cap is counted; the failed entry and bundle inserts left
  // nothing behind.
  EXPECT_EQ(statistics.inserted, 1u);
  EXPECT_EQ(statistics.bundles_present, 0u);
  EXPECT_EQ(statistics.outbound.no_spare_record, 1u);
  EXPECT_EQ(statistics.outbound.cached, 0u);
  ReleaseHeld();
}

TEST_F(SpdTest, GlobalPolicyValues) {
  std::uint8_t value[8];
  std::uint32_t length = 9;
  ASSERT_EQ(SPD_get_global_policy_value(spd_, 0, value, &length, sizeof value), 0u);
  // The length starts at 9, so this shows that it is set to the value's size, not to the capacity
  // of 8.
  EXPECT_EQ(length, 4u);
  // Value 0 reads as a 32-bit 1 with its low byte first. The four bytes behind it are zero too,
  // since the buffer is cleared up to the capacity given.
  EXPECT_EQ(std::memcmp(value, "\x01\0\0\0\0\0\0\0", 8), 0);
  ASSERT_EQ(SPD_get_global_policy_value(spd_, 1, value, &length, 4), 0u);
  EXPECT_EQ(std::memcmp(value, "\0\0\0\0", 4), 0);
  std::memset(value, 0xEE, sizeof value);
  // With a capacity of 3 the call fails, yet it still writes: the length becomes 0 and three bytes
  // are cleared. The fourth keeps its 0xEE, so nothing is written past the capacity.
  EXPECT_EQ(SPD_get_global_policy_value(spd_, 0, value, &length, 3), IPSEC_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(std::memcmp(value, "\0\0\0\xEE", 4), 0);  // zeroed for its capacity
  EXPECT_EQ(SPD_get_global_policy_value(spd_, 2, value, &length, 8), IPSEC_BAD_ARGUMENT);

  const std::uint32_t on = 1;
  EXPECT_EQ(SPD_set_global_policy_value(spd_, 1, &on, 4), 0u);
  ASSERT_EQ(SPD_get_global_policy_value(spd_, 1, value, &length, 4), 0u);
  EXPECT_EQ(value[0], 1);
  // A value is exactly 4 bytes long; a shorter length is refused, as is a number past the two
  // known values.
  EXPECT_EQ(SPD_set_global_policy_value(spd_, 1, &on, 3), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SPD_set_global_policy_value(spd_, 2, &on, 4), IPSEC_BAD_ARGUMENT);
}

TEST_F(SpdTest, DestroyFreesWhatHoldersStillKeep) {
  SPDEntry* entry = Insert(SPD_OUTBOUND, Selector{}, SPD_ACTION_PROTECT, 1);
  Bundle(entry, {Esp(1), Comp(2)});
  // Leaves a cached answer for the entry and the bundle, so that the destroy also meets a cache
  // that is in use.
  Outbound(Packet(1));
  // Forgets the pointers without releasing them, so the references stay counted.
  held_.clear();
  bundles_.clear();
  // TearDown destroys the SPD with both still referenced; the leak check sees them freed.
}

}  // namespace
