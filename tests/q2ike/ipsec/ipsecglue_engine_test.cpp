// The IPsec glue against the real engine control server of an engine with a fake interface
// driver, in the test process (the server on a port the system picks, named to the glue by
// "Q2IPSec/ControlRPC/Port"): SPD order, flush, SA bundles at the size limit, SAD insert and
// lookup, the event and audit pumps, engine contexts that come and go, and that every engine
// reference the glue takes goes back exactly once.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "iphlpapi/iphlpapi.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/rpc/rpc_fixture.h"
#include "q2control/client/client_fixture.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"
#include "support/tunnel_esp_sa.h"

namespace {

namespace q2 = q2control;

// Drives the IPsec glue through its public objects and checks the result from two sides: what the
// glue returns, and what the engine's own statistics and log say. The fixture points the glue at
// the test engine, creates the system and keeps the first interface with its SPD and SAD. The glue
// calls the observer, which stores each notification as a short text under a lock, and the tests
// poll for those texts because events arrive asynchronously. Reference checks make sense once a
// test has reset its own entry objects, since each live object can hold an engine reference.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string text;
  char pair[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The SPD and SAD blocks of the engine statistics that count references.
struct ReferenceCounts {
  std::uint32_t inbound_present;
  std::uint32_t outbound_present;
  // One total for both directions, so it has to be compared with the sum of the two present
  // counts.
  std::uint64_t entry_references;
  std::uint32_t bundles_present;
  std::uint64_t bundle_references;
  std::uint32_t sas_present;
  std::uint64_t sa_references;
};

// Copies the bytes out instead of casting the pointer, which keeps the read valid whatever the
// alignment of the offset. The offset is not checked against the size of the structure; the caller
// must keep offset plus sizeof(T) inside it.
template <typename T>
T At(const q2::IPSecEngineStatistics& s, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&s) + offset, sizeof value);
  return value;
}

// One object serves as both kinds of observer: as a system observer it learns of interfaces, and
// it then registers itself with each of them for their events. Calls can come from the glue's
// threads while the test thread reads, so the accessors take the lock and hand out copies.
class Observer : public C_Q2IPSecSystemObserver, public C_Q2IPSecNetworkInterfaceObserver {
 public:
  StatusCode NetworkInterfaceAdded(const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) override {
    std::lock_guard<std::mutex> hold(lock_);
    interfaces_.push_back(rpInterface);
    // Registered while the lock is held, so a notification from another thread waits in Note()
    // until the interface is in the list. The mutex is not recursive: a call back into this
    // observer on the same thread from here would deadlock.
    rpInterface->RegisterObserver(this);
    return MSUCCESS;
  }
  // A removal carries no event, so 0 stands in for the type and the text reads "removed 0".
  void NetworkInterfaceRemoved() override { Note("removed", 0); }
  void SASoftLifetimeExceeded(const q2::EngineEvent& e) override { Note("soft", e.type); }
  void SALifetimeExceeded(const q2::EngineEvent& e) override { Note("hard", e.type); }
  void SAIdleTimeExceeded(const q2::EngineEvent& e) override { Note("idle", e.type); }
  void SABundleNeeded(const q2::EngineEvent& e) override { Note("acquire", e.type); }
  void IPAddressChanged(const q2::EngineEvent& e) override { Note("address", e.type); }
  void IPAddressRemoved(const q2::EngineEvent& e) override { Note("no address", e.type); }
  void OtherEngineEvent(const q2::EngineEvent& e) override { Note("other", e.type); }
  void AuditRecordReceived(const q2::AuditRecord& r) override { Note("audit", r.id); }

  void Note(const std::string& what, std::uint32_t type) {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back(what + " " + std::to_string(type));
  }
  // Compares the whole text, so "audit 1" is not found when "audit 15" was noted.
  bool Saw(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::find(seen_.begin(), seen_.end(), what) != seen_.end();
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  std::vector<TRefPointer<C_Q2IPSecNetworkInterface>> Interfaces() {
    std::lock_guard<std::mutex> hold(lock_);
    return interfaces_;
  }
  // Deregisters from every interface and drops them.
  void Leave() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& rp : interfaces_) rp->DeregisterObserver(this);
    interfaces_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> seen_;
  std::vector<TRefPointer<C_Q2IPSecNetworkInterface>> interfaces_;
};

class IPSecGlueEngineTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function alone, so it has to be asked
    // for here before going on without a server.
    if (HasFatalFailure()) return;
    iphlpapi::fake::Reset();
    q2test::SetModuleDword("mLib/LogLevel", 0x40);
    // Has to be set before CreateIPSecSystem(), which connects to the engine on this port.
    q2test::SetModuleDword("Q2IPSec/ControlRPC/Port", port_);
    ASSERT_EQ(CreateIPSecSystem(), 0);
    ASSERT_EQ(m_grpIPSecSystem->RegisterObserver(&observer_), 0);
    // Registration reports the interfaces already known before it returns, so the list can be read
    // at once without polling.
    ASSERT_EQ(observer_.Interfaces().size(), 1u);
    interface_ = observer_.Interfaces()[0];
    ASSERT_EQ(interface_->GetSPD(spd_), 0);
    ASSERT_EQ(interface_->GetSAD(sad_), 0);
    baseline_ = Counts();
  }
  void TearDown() override {
    // The test's own references go first, then the observer's registrations, and the system last,
    // while the base fixture is still up. The system pointer is tested because SetUp() may have
    // stopped before creating it.
    spd_.Reset();
    sad_.Reset();
    interface_.Reset();
    observer_.Leave();
    if (m_grpIPSecSystem) m_grpIPSecSystem->DeregisterObserver(&observer_);
    DestroyIPSecSystem();
    iphlpapi::fake::Reset();
    RpcTest::TearDown();
  }

  ReferenceCounts Counts() {
    q2::IPSecEngineStatistics s{};
    EXPECT_EQ(interface_->GetEngineStatistics(s), 0);
    // Byte offsets of the SPD and SAD blocks within the statistics. The outbound count, for
    // example, is read at 1032 + 32 = 1064 and the SA references at 1240 + 32 = 1272. The values
    // below follow the field order of ReferenceCounts, so the two must change together.
    constexpr std::size_t kSpd = 1032;
    constexpr std::size_t kSad = 1240;
    return {At<std::uint32_t>(s, kSpd + 8),  At<std::uint32_t>(s, kSpd + 32), At<std::uint64_t>(s, kSpd + 56),
            At<std::uint32_t>(s, kSpd + 72), At<std::uint64_t>(s, kSpd + 88), At<std::uint32_t>(s, kSad),
            At<std::uint64_t>(s, kSad + 32)};
  }
  // Once the glue holds nothing, every record holds only its database's own reference.
  void ExpectOnlyTheDatabasesReferences() {
    // With four outbound entries and no inbound ones the entry references must be 4; an entry
    // object still held by the test would make them 5. Comparing with the present counts lets this
    // work while the engine still has entries of its own.
    ReferenceCounts c = Counts();
    EXPECT_EQ(c.entry_references, std::uint64_t{c.inbound_present} + c.outbound_present);
    EXPECT_EQ(c.bundle_references, c.bundles_present);
    EXPECT_EQ(c.sa_references, c.sas_present);
  }

  // Reads the file afresh on each call, so a caller can remember the length and later search just
  // the part added since.
  std::string GlueLog() const {
    std::ifstream file(root_ + "/Windows/" + q2test::ProgramName() + ".txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Selects the single destination 10.0.0.last. The present bits name the destination alone, and
  // the other fields stay zero.
  static q2::SPDSelector ToHost(std::uint8_t last) {
    q2::SPDSelector s{};
    s.dst_type = q2::kSelectorSingle;
    s.dst_address[0] = 10;
    s.dst_address[3] = last;
    s.present = q2::kSelectorHasDestination;
    return s;
  }
  // The contexts of a direction's entries in list order.
  std::vector<std::uint32_t> Order(std::uint32_t direction) {
    std::vector<std::uint32_t> contexts;
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry;
    TRefPointer<C_Q2IPSecSPDEntry> rpPrevious;
    while (spd_->Enumerate(rpEntry, direction, rpPrevious) == 0) {
      contexts.push_back(rpEntry->GetInfo()->context);
      rpPrevious = rpEntry;
    }
    return contexts;
  }
  static q2::SADescription Sa(std::uint32_t spi) {
    const UCHAR destination[4] = {10, 0, 0, 9};
    const UCHAR cipher_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const UCHAR auth_key[20] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
    ::SADescription engine = kvtest::TunnelEspSa(spi, destination, cipher_key, auth_key);
    q2::SADescription d;
    static_assert(sizeof d == sizeof engine);
    std::memcpy(&d, &engine, sizeof d);
    return d;
  }

  Observer observer_;
  TRefPointer<C_Q2IPSecNetworkInterface> interface_;
  TRefPointer<C_Q2IPSecSPD> spd_;
  TRefPointer<C_Q2IPSecSAD> sad_;
  ReferenceCounts baseline_{};
};

TEST_F(IPSecGlueEngineTest, EntriesLandInPolicyOrderAndDeletedOnesAnswerNoMore) {
  using Entry = TRefPointer<C_Q2IPSecSPDEntry>;
  const std::uint32_t out = q2::kSPDOutbound;
  const std::uint32_t protect = q2::kSPDActionProtect;
  // The engine's own entries go first, so the lists start empty.
  ASSERT_EQ(spd_->Flush(q2::kSPDBothDirections), 0);
  EXPECT_EQ(Counts().entry_references, 0u);
  Entry a, b, c, d, e, f;
  ASSERT_EQ(spd_->InsertBefore(a, out, ToHost(1), protect, 1, nullptr), 0) << "the only entry of an empty list";
  ASSERT_EQ(spd_->InsertBefore(b, out, ToHost(2), protect, 2, nullptr), 0) << "at the end";
  ASSERT_EQ(spd_->InsertBefore(c, out, ToHost(3), protect, 3, b), 0) << "before B";
  ASSERT_EQ(spd_->InsertBefore(d, out, ToHost(4), protect, 4, a), 0) << "before the head";
  ASSERT_EQ(spd_->Insert(e, out, ToHost(5), protect, 5, nullptr), 0) << "without a reference: the head";
  ASSERT_EQ(spd_->Insert(f, out, ToHost(6), protect, 6, a), 0) << "after A";
  // Step by step: 1; then 1 2; C before B gives 1 3 2; D before A gives 4 1 3 2; E at the head
  // gives 5 4 1 3 2; F after A gives 5 4 1 6 3 2. A null reference means the end for
  // InsertBefore() but the head for Insert().
  EXPECT_EQ(Order(out), (std::vector<std::uint32_t>{5, 4, 1, 6, 3, 2}));
  EXPECT_TRUE(Order(q2::kSPDInbound).empty());

  // Deleted through its object, then deleted again.
  EXPECT_EQ(c->Delete(), 0);
  // The first Delete() leaves the object without its entry, so later calls on it answer -12 rather
  // than reaching for the engine's record.
  EXPECT_EQ(c->Delete(), -12);
  EXPECT_NE(GlueLog().find(q2test::Line(78391666, "m_pSPDEntry is NULL.")), std::string::npos);
  EXPECT_EQ(c->ResetEvent(), -12);
  Entry g;
  EXPECT_EQ(spd_->InsertBefore(g, out, ToHost(7), protect, 7, c), -5);
  // Deleted meanwhile through another object of the same entry.
  Entry other;
  ASSERT_EQ(spd_->GetByHandle(other, b->GetInfo()->handle), 0);
  EXPECT_EQ(other->Delete(), 0);
  // Unlike C, B was not deleted through its own object, yet the engine no longer accepts it as a
  // position, and the answer is the same -5.
  EXPECT_EQ(spd_->InsertBefore(g, out, ToHost(7), protect, 7, b), -5);
  EXPECT_FALSE(g);
  EXPECT_EQ(Order(out), (std::vector<std::uint32_t>{5, 4, 1, 6}));

  // Dropping the last reference of an entry that was not deleted leaves it in the engine.
  e.Reset();
  EXPECT_EQ(Order(out), (std::vector<std::uint32_t>{5, 4, 1, 6}));
  // The remaining objects are dropped before counting, deleted ones included, because a handle can
  // hold its record beyond the deletion.
  a.Reset();
  b.Reset();
  c.Reset();
  d.Reset();
  f.Reset();
  other.Reset();
  ExpectOnlyTheDatabasesReferences();
  EXPECT_EQ(Counts().outbound_present, 4u);

  // Puts something in the inbound list too, so the flush has entries to clear in both directions.
  // The object is released first so that its reference cannot upset the zero expected below.
  EXPECT_EQ(spd_->Insert(a, q2::kSPDInbound, ToHost(8), protect, 8, nullptr), 0);
  a.Reset();
  EXPECT_EQ(spd_->Flush(q2::kSPDBothDirections), 0);
  EXPECT_TRUE(Order(out).empty());
  EXPECT_TRUE(Order(q2::kSPDInbound).empty());
  ReferenceCounts after = Counts();
  EXPECT_EQ(after.outbound_present + after.inbound_present, 0u);
  EXPECT_EQ(after.entry_references, 0u);
}

TEST_F(IPSecGlueEngineTest, ABundleTakes100SAsAndRefuses101) {
  TRefPointer<C_Q2IPSecSPDEntry> rpEntry;
  ASSERT_EQ(spd_->Insert(rpEntry, q2::kSPDOutbound, ToHost(1), q2::kSPDActionProtect, 1, nullptr), 0);
  std::vector<q2::SAIndex> sas(101);
  // The SPIs run from 0x1000 to 0x1064. The 100-SA bundle ends at index 99, SPI 0x1063, and the
  // 101st serves the refused call.
  for (std::uint32_t i = 0; i < sas.size(); ++i) sas[i] = {0x1000 + i, {10, 0, 0, 9}, q2::kSATypeESP};

  TRefPointer<C_Q2IPSecSABundleEntry> rpFull;
  ASSERT_EQ(rpEntry->AddSABundle(rpFull, ToHost(1), sas.data(), 100, 77, nullptr), 0);
  // Fatal on failure, since the next line indexes the list at 99.
  ASSERT_EQ(rpFull->GetInfo()->sa_count, 100u);
  EXPECT_EQ(rpFull->GetInfo()->sa_list[99].spi, 0x1000u + 99);
  EXPECT_EQ(rpFull->GetInfo()->context, 77u);
  TRefPointer<C_Q2IPSecSABundleEntry> rpTooMany;
  EXPECT_EQ(rpEntry->AddSABundle(rpTooMany, ToHost(1), sas.data(), 101, 78, nullptr), -1);
  EXPECT_FALSE(rpTooMany);
  TRefPointer<C_Q2IPSecSABundleEntry> rpEmpty;
  // A count of zero is accepted even with a non-null array, and the bundle then reports a null
  // list. Passing the full bundle as the reference places this one after it.
  ASSERT_EQ(rpEntry->AddSABundle(rpEmpty, ToHost(1), sas.data(), 0, 79, rpFull), 0);
  EXPECT_EQ(rpEmpty->GetInfo()->sa_list, nullptr);

  // The walk: the full bundle, then the empty one after it, then no more.
  std::vector<std::uint32_t> contexts;
  TRefPointer<C_Q2IPSecSABundleEntry> rpWalk;
  TRefPointer<C_Q2IPSecSABundleEntry> rpPrevious;
  // Kept outside the loop so the test can tell the end of the list, -5, from another failure.
  StatusCode status = MSUCCESS;
  while ((status = rpEntry->EnumerateSABundles(rpWalk, rpPrevious)) == 0) {
    contexts.push_back(rpWalk->GetInfo()->context);
    rpPrevious = rpWalk;
  }
  EXPECT_EQ(status, -5);
  EXPECT_EQ(contexts, (std::vector<std::uint32_t>{77, 79}));
  // The walk's objects may hold bundle references of their own, which would spoil the count of
  // exactly one checked after the entry's deletion.
  rpWalk.Reset();
  rpPrevious.Reset();

  EXPECT_EQ(rpEmpty->Delete(), 0);
  EXPECT_EQ(rpEmpty->Delete(), -12);
  EXPECT_NE(GlueLog().find(q2test::Line(53454565, "m_pSABundleEntry is NULL.")), std::string::npos);
  EXPECT_EQ(rpFull->ResetEvent(), 0);
  // The entry's deletion takes its bundles along; the bundle object still gives its handle back.
  EXPECT_EQ(rpEntry->Delete(), 0);
  EXPECT_EQ(Counts().bundle_references, 1u) << "only the full bundle's handle still holds it";
  rpFull.Reset();
  rpEmpty.Reset();
  rpEntry.Reset();
  ExpectOnlyTheDatabasesReferences();
  EXPECT_EQ(Counts().bundles_present, 0u);
  EXPECT_EQ(Counts().bundle_references, 0u);
}

TEST_F(IPSecGlueEngineTest, SAsAreInstalledLookedUpWithoutKeysAndFlushed) {
  TRefPointer<C_Q2IPSecSADEntry> rpFirst;
  ASSERT_EQ(sad_->InsertSA(rpFirst, Sa(0x5001), 0xC0C0), 0);
  EXPECT_EQ(rpFirst->GetInfo()->context, 0xC0C0u);
  TRefPointer<C_Q2IPSecSADEntry> rpSecond;
  ASSERT_EQ(sad_->InsertSA(rpSecond, Sa(0x5002), 2), 0);
  TRefPointer<C_Q2IPSecSADEntry> rpDuplicate;
  // The SPI, destination and type match the second SA; the different context, 3 instead of 2, does
  // not make it a new one.
  EXPECT_EQ(sad_->InsertSA(rpDuplicate, Sa(0x5002), 3), -1) << "the key is in the SAD already";

  q2::SAIndex key = {0x5001, {10, 0, 0, 9}, q2::kSATypeESP};
  TRefPointer<C_Q2IPSecSADEntry> rpFound;
  ASSERT_EQ(sad_->Lookup(rpFound, key), 0);
  const q2::SAEntryInfo* info = rpFound->GetInfo();
  EXPECT_EQ(info->description.sa_index.spi, 0x5001u);
  EXPECT_EQ(info->context, 0xC0C0u);
  EXPECT_EQ(info->description.encryption_key_length, 16u);
  // The length of 16 is still reported, while the whole 32-byte field is compared with zeros, so
  // neither key bytes nor leftovers behind them get through.
  const std::uint8_t zero[32] = {};
  EXPECT_EQ(std::memcmp(info->description.encryption_key, zero, 32), 0) << "no key bytes come back";
  EXPECT_EQ(std::memcmp(info->description.authentication_key, zero, 32), 0);
  EXPECT_EQ(rpFound->ResetEvent(), 0);

  // Marks the end of the log so that the search below covers just what the failed lookup adds.
  const std::size_t lines = GlueLog().size();
  key.spi = 0x5999;
  TRefPointer<C_Q2IPSecSADEntry> rpMissing;
  EXPECT_EQ(sad_->Lookup(rpMissing, key), -5);
  EXPECT_FALSE(rpMissing);
  EXPECT_EQ(GlueLog().substr(lines).find("SAD_lookup()"), std::string::npos) << "not found is not logged";

  EXPECT_EQ(rpSecond->Delete(), 0);
  EXPECT_EQ(rpSecond->Delete(), -12);
  EXPECT_NE(GlueLog().find(q2test::Line(9290872, "m_pSADEntry is NULL.")), std::string::npos);
  rpFirst.Reset();
  rpFound.Reset();
  rpSecond.Reset();
  // Two SAs were installed and the second was deleted. The first had two objects, from the insert
  // and from the lookup, and releasing both does not remove it.
  EXPECT_EQ(Counts().sas_present, 1u) << "a released SA stays installed";
  ExpectOnlyTheDatabasesReferences();

  EXPECT_EQ(sad_->Flush(), 0);
  TRefPointer<C_Q2IPSecSADEntry> rpAny;
  EXPECT_EQ(sad_->Enumerate(rpAny, nullptr), -5);
  EXPECT_EQ(Counts().sas_present, 0u);
  EXPECT_EQ(Counts().sa_references, 0u);
}

// Events from the engine's own work (lifetimes on its tick, the adapter's address through IP
// Helper) and injected ones (call 83) reach the observer by type; the mask keeps 1, 3, 9, 11 and
// 12 in the engine, and 0, 7 and 8 reach no observer.
TEST_F(IPSecGlueEngineTest, ThePumpsDeliverTheEnginesEventsAndAuditRecords) {
  ASSERT_TRUE(q2test::Eventually([this] { return observer_.Saw("audit 15"); })) << "the audit engine's start record";

  q2::SADescription soft = Sa(0x6001);
  soft.soft_flags = q2::kSALimitTime;
  soft.soft_time = 1000;
  q2::SADescription hard = Sa(0x6002);
  hard.hard_flags = q2::kSALimitTime;
  hard.hard_time = 2000;
  q2::SADescription idle = Sa(0x6003);
  idle.idle_time = 1;
  // Each SA's object is released at the end of its round; the SA stays installed and its limits go
  // on running.
  for (const q2::SADescription& d : {soft, hard, idle}) {
    TRefPointer<C_Q2IPSecSADEntry> rpSA;
    ASSERT_EQ(sad_->InsertSA(rpSA, d, d.sa_index.spi), 0);
  }
  // Thirty steps of 100 make 3000, past the soft limit of 1000 and the hard limit of 2000 set
  // above.
  for (int step = 0; step < 30; ++step) clock_.Advance(100);

  iphlpapi::AdapterRecord eth0;
  eth0.name = "eth0";
  eth0.mac.assign(kMac, kMac + 6);
  eth0.index = 3;
  eth0.address = Dotted("192.168.1.10");
  eth0.mask = Dotted("255.255.255.0");
  iphlpapi::fake::SetAdapters({eth0});
  address_watch_pass();
  // Waits for the event before asking for the address, and before the adapter is taken away again,
  // so the new address is seen in force.
  ASSERT_TRUE(q2test::Eventually([this] { return observer_.Saw("address 4"); }));
  IPAddress address;
  interface_->GetAddress(address);
  EXPECT_EQ(address, IPAddress(192, 168, 1, 10));
  iphlpapi::fake::SetAdapters({});
  address_watch_pass();

  // Injected: every type the glue tells apart or drops, and those the mask keeps out.
  q2::Q2ControlRPCClientContext* client = m_grpIPSecSystem->GetControlClient();
  const std::uint32_t events = interface_->GetEngineContext()->event_engine_handle;
  for (std::uint32_t type : {0u, 1u, 3u, 6u, 7u, 8u, 9u, 11u, 12u, 14u}) {
    std::uint8_t request[56] = {};
    // The event engine's handle goes at offset 0 and the event type at offset 8; the rest of the
    // 56 bytes stays zero. The call uses the glue's own client connection directly.
    std::memcpy(request, &events, 4);
    std::memcpy(request + 8, &type, 4);
    std::uint8_t reply[4] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(q2::Q2ControlRPCClient_call(client, 83, request, sizeof request, reply, sizeof reply, &length), 0u);
    ASSERT_EQ(length, 4u);
  }
  // Types 2, 4, 5, 10 and 13 come from the lifetimes and the address changes, 6 and 14 from the
  // injection. Unwanted types leave nothing to wait for, so their absence is checked after these
  // waits.
  for (const char* wanted : {"soft 10", "hard 2", "idle 13", "address 4", "no address 5", "acquire 6", "other 14"})
    EXPECT_TRUE(q2test::Eventually([this, wanted] { return observer_.Saw(wanted); })) << wanted;
  // A NULL-NULL ESP SA is refused with an audit record (and its event 0).
  q2::SADescription null_null = Sa(0x6004);
  null_null.authentication_algorithm = 1000;
  null_null.encryption_algorithm = 11;
  TRefPointer<C_Q2IPSecSADEntry> rpRefused;
  EXPECT_EQ(sad_->InsertSA(rpRefused, null_null, 4), -1);
  EXPECT_TRUE(q2test::Eventually([this] { return observer_.Saw("audit 14"); }));

  // A set, so that repeated notifications count once and the comparison is about which types
  // arrived.
  std::set<std::string> other;
  for (const std::string& s : observer_.Seen())
    if (s.rfind("other", 0) == 0) other.insert(s);
  EXPECT_EQ(other, std::set<std::string>{"other 14"}) << "0, 7 and 8 reach no observer; 1, 3, 9, 11, 12 none at all";
  // The leading space makes the suffix match a whole number: " 1" matches "hard 1" but not "other
  // 11" or "soft 10". Audit texts are exempt because their number is a record id, not an event
  // type. Type 0 is missing here because "removed 0" is legitimate; the set above covers "other
  // 0".
  for (const std::string& s : observer_.Seen())
    for (const char* type : {" 1", " 3", " 7", " 8", " 9", " 11", " 12"})
      EXPECT_FALSE(s.size() > std::strlen(type) && s.substr(s.size() - std::strlen(type)) == type &&
                   s.rfind("audit", 0) != 0)
          << s;
  EXPECT_EQ(sad_->Flush(), 0);
  ExpectOnlyTheDatabasesReferences();
}

TEST_F(IPSecGlueEngineTest, EngineContextsComeAndGoThroughTheChangeHandler) {
  const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  FakeAdapter* eth1 = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, mac);
  ASSERT_EQ(driver_.CreateContext(eth1, KVIPSEC_MEDIUM_802_3, u"eth1"), 0u);
  ASSERT_TRUE(q2test::Eventually([this] { return observer_.Interfaces().size() == 2; }));
  EXPECT_EQ(m_grpIPSecSystem->GetInterfaceCount(), 2u);
  // The observer appends in order of arrival, so index 1 is the new interface.
  TRefPointer<C_Q2IPSecNetworkInterface> added = observer_.Interfaces()[1];
  EXPECT_EQ(Hex(added->GetMACAddress(), 6), Hex(mac, 6));
  // The same contexts again in later rounds make nothing new.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(observer_.Interfaces().size(), 2u);

  ASSERT_EQ(driver_.DestroyContext(eth1), 0u);
  // Asks the system, not the observer, whose list still holds the removed interface. That
  // reference and the local one keep the object valid for the IsRemoved() check.
  ASSERT_TRUE(q2test::Eventually([this] { return m_grpIPSecSystem->GetInterfaceCount() == 1; }));
  EXPECT_TRUE(added->IsRemoved());
  EXPECT_TRUE(observer_.Saw("removed 0"));
  EXPECT_FALSE(interface_->IsRemoved());
  added.Reset();
}

TEST_F(IPSecGlueEngineTest, TheVersionsAreTheEnginesAndTheProtocols) {
  q2::IPSecEngineVersion engine{};
  q2::Q2ControlRPCVersion client{};
  q2::Q2ControlRPCVersion server{};
  EXPECT_EQ(m_grpIPSecSystem->GetVersion(engine, client, server), 0);
  EXPECT_EQ(engine.major, 3);
  EXPECT_EQ(engine.minor, 2);
  EXPECT_EQ(engine.build, 193);
  EXPECT_EQ(client.major, 14);
  EXPECT_EQ(server.major, 14);
  // The log line repeats the 3.2.193 checked field by field above, so a change of the engine's
  // version has to be made in both places.
  EXPECT_NE(GlueLog().find(q2test::Line(
                1254, "Reported Pellamor Server Engine Version 3.2.193 Build Date Feb 22 2006 18:35:52")),
            std::string::npos);
}

}  // namespace
