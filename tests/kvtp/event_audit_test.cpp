// The event ring and the audit queue of an engine context.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/event_engine.h"

namespace {

// Each test starts with an event ring of 20 places and no audit engine. A test that needs one
// creates it into audit_ with events_ as the place its events go, so the two share that ring.
class EventAuditTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(EventEngine_create(&events_, 20), 0u);
  }
  void TearDown() override {
    // The audit engine goes before the event engine it was given at creation. In tests that create
    // none, audit_ is still null here.
    AuditEngine_destroy(audit_);
    EventEngine_destroy(events_);
    EngineTest::TearDown();
  }

  // The marker fills the first four data bytes and the rest stays zero. A time of 0 leaves the
  // stamping to EventEngine_add_event; another value is kept as given.
  static EngineEvent Event(std::uint32_t type, std::uint64_t time = 0, std::uint32_t marker = 0) {
    EngineEvent event{};
    event.type = type;
    event.time = time;
    std::memcpy(event.data, &marker, sizeof marker);
    return event;
  }
  std::uint32_t Marker(const EngineEvent& event) {
    std::uint32_t marker;
    std::memcpy(&marker, event.data, sizeof marker);
    return marker;
  }
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in void functions. AuditCounts does the same.
  EventStatistics Statistics() {
    EventStatistics statistics{};
    EXPECT_EQ(EventEngine_get_statistics(events_, &statistics), 0u);
    return statistics;
  }
  AuditStatistics AuditCounts() {
    AuditStatistics statistics{};
    EXPECT_EQ(AuditEngine_get_statistics(audit_, &statistics), 0u);
    return statistics;
  }
  // Reading is the only way used here to empty the ring. The loop stops at the first nonzero
  // status, and the counters keep what they had.
  void DrainEvents() {
    EngineEvent event{};
    while (EventEngine_get_next_event(events_, &event) == 0) {
    }
  }

  EventEngine* events_ = nullptr;
  AuditEngine* audit_ = nullptr;
};

// With 20 places and 25 events, markers 0 to 4 are overwritten and 5 to 24 remain, read in the
// order they were added.
TEST_F(EventAuditTest, FullRingOverwritesItsOldestAndStampsUntimedEvents) {
  for (std::uint32_t i = 0; i < 25; ++i) {
    EngineEvent event = Event(9, 0, i);
    ASSERT_EQ(EventEngine_add_event(events_, &event), 0u);
  }
  // The clock moves between adding and reading, so a time of 100000 in the loop below shows that
  // the stamp is taken on adding; stamping on reading would give 100005.
  clock_.Advance(5);
  EngineEvent timed = Event(9, 777, 99);
  EngineEvent event{};
  for (std::uint32_t i = 5; i < 25; ++i) {
    ASSERT_EQ(EventEngine_get_next_event(events_, &event), 0u);
    EXPECT_EQ(Marker(event), i);
    EXPECT_EQ(event.time, 100000u);
  }
  EXPECT_EQ(EventEngine_get_next_event(events_, &event), IPSEC_NOT_FOUND);
  EXPECT_EQ(event.type, 0u);  // zeroed also on failure
  ASSERT_EQ(EventEngine_add_event(events_, &timed), 0u);
  ASSERT_EQ(EventEngine_get_next_event(events_, &event), 0u);
  EXPECT_EQ(event.time, 777u);
  // Offered counts each accepted call, including the events later overwritten: 25 from the loop
  // and the timed one make 26.
  EventStatistics statistics = Statistics();
  EXPECT_EQ(statistics.offered, 26u);
  EXPECT_EQ(statistics.overwritten, 5u);
  EXPECT_EQ(statistics.filtered, 0u);
}

// Bit n of the mask lets in types whose low byte is n. Type 0x102 has low byte 2 and passes mask
// 1u << 2, while 0x120 has low byte 32, beyond the last bit, and is filtered even by a full mask.
TEST_F(EventAuditTest, MaskFiltersByTheLowByteOfTheType) {
  struct Case {
    std::uint32_t mask;
    std::uint32_t type;
    bool held;
  };
  for (const Case& c :
       {Case{0, 0, false}, Case{0xFFFFFFFF, 31, true}, Case{0xFFFFFFFF, 32, false}, Case{0xFFFFFFFF, 0x120, false},
        Case{1u << 2, 0x102, true}, Case{1u << 2, 3, false}, Case{1u << 13, 13, true}}) {
    ASSERT_EQ(EventEngine_set_mask(events_, c.mask), 0u);
    std::uint32_t mask = 0;
    ASSERT_EQ(EventEngine_get_mask(events_, &mask), 0u);
    EXPECT_EQ(mask, c.mask);
    // The counters run on through the cases, so each case compares with its own starting values. A
    // held event is read out again at once, which leaves the ring empty for the next case.
    EventStatistics before = Statistics();
    EngineEvent event = Event(c.type);
    // A filtered event still returns 0; the caller can tell it from a held one only by the
    // counters or by reading the ring.
    ASSERT_EQ(EventEngine_add_event(events_, &event), 0u);
    EXPECT_EQ(EventEngine_get_next_event(events_, &event), c.held ? 0u : IPSEC_NOT_FOUND)
        << std::hex << c.mask << " type " << c.type;
    EventStatistics after = Statistics();
    EXPECT_EQ(after.offered, before.offered + 1);
    EXPECT_EQ(after.filtered, before.filtered + (c.held ? 0 : 1));
  }
}

// The accepted sizes end at 100: both 0 and 101 are refused.
TEST_F(EventAuditTest, BadArgumentsAreRefused) {
  EventEngine* other = nullptr;
  EXPECT_EQ(EventEngine_create(&other, 0), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(EventEngine_create(&other, 101), IPSEC_BAD_ARGUMENT);
  ASSERT_EQ(EventEngine_create(&other, 100), 0u);
  EventEngine_destroy(other);

  // The nonzero start value shows that a refused call still clears its output. The statistics
  // below are preset for the same reason.
  std::uint32_t mask = 5;
  EXPECT_EQ(EventEngine_get_mask(nullptr, &mask), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(EventEngine_set_mask(nullptr, 1), IPSEC_BAD_ARGUMENT);
  EngineEvent event = Event(1);
  EXPECT_EQ(EventEngine_add_event(nullptr, &event), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(EventEngine_get_next_event(events_, nullptr), IPSEC_BAD_ARGUMENT);
  EventStatistics statistics{1, 2, 3};
  EXPECT_EQ(EventEngine_get_statistics(nullptr, &statistics), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(statistics.offered + statistics.overwritten + statistics.filtered, 0u);

  // A wrong tag is refused like a null engine.
  std::uint32_t fake[64] = {0x45564558};  // not "EVEX"
  EXPECT_EQ(EventEngine_add_event(reinterpret_cast<EventEngine*>(fake), &event), IPSEC_BAD_ARGUMENT);
}

// The data holds the SPI low byte first (0x01020304 becomes 4, 3, 2, 1), the address in its own
// order, the SA type at offset 8 and the cookie at offset 12, also low byte first. Comparing all
// 32 bytes also proves the remainder zero.
TEST_F(EventAuditTest, SaEventsCarryTheIndexAndTheOwnerCookie) {
  sa_index index{0x01020304, {10, 0, 0, 1}, SA_TYPE_ESP};
  for (std::uint32_t type : {ENGINE_EVENT_SA_FIRST_USE, ENGINE_EVENT_SA_HARD_LIMIT, ENGINE_EVENT_SA_REMOVED,
                             ENGINE_EVENT_SA_SOFT_LIMIT, ENGINE_EVENT_SA_IDLE}) {
    EngineEvent event = engine_event_for_sa(type, index, 0xCAFE);
    std::uint8_t expected[32] = {4, 3, 2, 1, 10, 0, 0, 1, 3, 0, 0, 0};
    // A removal event leaves the cookie bytes zero although the call passes 0xCAFE.
    if (type != ENGINE_EVENT_SA_REMOVED) {
      expected[12] = 0xFE;
      expected[13] = 0xCA;
    }
    EXPECT_EQ(event.type, type);
    EXPECT_EQ(event.time, 0u);
    EXPECT_EQ(std::memcmp(event.data, expected, 32), 0) << "type " << type;
  }
}

TEST_F(EventAuditTest, NewAuditEngineRecordsItsStartAndRaisesEventZero) {
  // Moving the clock from 100000 to 100042 ties the times below to the moment of creation, not to
  // the fixture's start.
  clock_.Advance(42);
  ASSERT_EQ(AuditEngine_create(&audit_, 20, events_), 0u);
  AuditRecord record{};
  ASSERT_EQ(AuditEngine_fetch_next_entry(audit_, &record), 0u);
  EXPECT_EQ(record.type, AUDIT_INFORMATION);
  EXPECT_STREQ(record.text, "Audit Engine Starting");
  EXPECT_EQ(record.time, 100042u);
  EXPECT_EQ(record.spi + record.sequence + record.value, 0u);
  // The start record was the only one. An empty queue zeroes the caller's record, so the type read
  // before does not linger.
  EXPECT_EQ(AuditEngine_fetch_next_entry(audit_, &record), IPSEC_NOT_FOUND);
  EXPECT_EQ(record.type, 0u);

  EngineEvent event{};
  ASSERT_EQ(EventEngine_get_next_event(events_, &event), 0u);
  EXPECT_EQ(event.type, ENGINE_EVENT_AUDIT);
  EXPECT_EQ(event.time, 100042u);
  // An audit event carries the record's type in its first four data bytes; the text and addresses
  // are to be had from the audit queue.
  std::uint32_t type;
  std::memcpy(&type, event.data, 4);
  EXPECT_EQ(type, AUDIT_INFORMATION);
  EXPECT_TRUE(Logged(" 826:AUDIT: 15 Information "));
  EXPECT_TRUE(Logged("time=100042 src=0.0.0.0 dst=0.0.0.0 spi=0 seq=0"));
}

// The limit of 2 counts the start record too, so the second entry added here pushes it out.
TEST_F(EventAuditTest, AuditQueueDropsItsOldestAndCutsLongTexts) {
  ASSERT_EQ(AuditEngine_create(&audit_, 2, events_), 0u);
  // Takes out the event raised by the start record, so that the loop at the end meets type 8
  // first.
  DrainEvents();
  const std::uint8_t source[4] = {10, 0, 0, 1};
  const std::uint8_t destination[4] = {10, 0, 0, 2};
  std::string eighty(80, 'x');
  ASSERT_EQ(AuditEngine_add_entry(audit_, 8, source, destination, 0xABCD, 7, 1, eighty.c_str()), 0u);
  ASSERT_EQ(AuditEngine_add_entry(audit_, AUDIT_SPD_DISCARD, nullptr, destination, 0, 0, 3, nullptr), 0u);
  AuditStatistics counts = AuditCounts();
  EXPECT_EQ(counts.offered, 3u);
  EXPECT_EQ(counts.dropped, 1u);  // "Audit Engine Starting" made room
  // The count per type is taken on offering, so type 15 keeps its 1 although its record was
  // dropped.
  EXPECT_EQ(counts.per_type[15], 1u);
  EXPECT_EQ(counts.per_type[8], 1u);
  EXPECT_EQ(counts.per_type[16], 1u);
  // The log line shows the text belonging to the type, not the 80 characters passed in, and prints
  // the SPI in hexadecimal without a prefix.
  EXPECT_TRUE(Logged("AUDIT: 8 ESP Integrity Check Value missmatch - packet dropped "));
  EXPECT_TRUE(Logged("src=10.0.0.1 dst=10.0.0.2 spi=abcd seq=7"));

  AuditRecord record{};
  ASSERT_EQ(AuditEngine_fetch_next_entry(audit_, &record), 0u);
  EXPECT_EQ(record.type, 8u);
  // Of the 80 characters 63 are kept, and the result is still terminated.
  EXPECT_EQ(std::string(record.text), std::string(63, 'x'));
  EXPECT_EQ(std::memcmp(record.source, source, 4), 0);
  EXPECT_EQ(record.spi, 0xABCDu);
  EXPECT_EQ(record.value, 1u);
  ASSERT_EQ(AuditEngine_fetch_next_entry(audit_, &record), 0u);
  EXPECT_EQ(record.type, 16u);
  EXPECT_EQ(record.text[0], '\0');
  EXPECT_EQ(std::memcmp(record.source, "\0\0\0\0", 4), 0);
  EXPECT_EQ(record.value, 3u);

  EngineEvent event{};
  for (std::uint32_t expected : {8u, 16u}) {
    ASSERT_EQ(EventEngine_get_next_event(events_, &event), 0u);
    EXPECT_EQ(event.type, ENGINE_EVENT_AUDIT);
    EXPECT_EQ(event.data[0], expected);
  }
}

TEST_F(EventAuditTest, MaskedAuditRecordsAreOnlyCounted) {
  ASSERT_EQ(AuditEngine_create(&audit_, 20, events_), 0u);
  AuditRecord record{};
  // Removes the start record; otherwise the fetch after the masked entry would find it and prove
  // nothing.
  ASSERT_EQ(AuditEngine_fetch_next_entry(audit_, &record), 0u);
  DrainEvents();
  // Clears bit 3 alone. An entry of type 3 then returns 0 but leaves no record, no event and no
  // log line; only the counters show it.
  ASSERT_EQ(AuditEngine_set_mask(audit_, ~(1u << 3)), 0u);
  std::uint32_t mask = 0;
  ASSERT_EQ(AuditEngine_get_mask(audit_, &mask), 0u);
  EXPECT_EQ(mask, ~(1u << 3));
  ASSERT_EQ(AuditEngine_add_entry(audit_, 3, nullptr, nullptr, 0x77, 0, 0, nullptr), 0u);
  EXPECT_EQ(AuditEngine_fetch_next_entry(audit_, &record), IPSEC_NOT_FOUND);
  EngineEvent event{};
  EXPECT_EQ(EventEngine_get_next_event(events_, &event), IPSEC_NOT_FOUND);
  EXPECT_FALSE(Logged("AUDIT: 3 "));
  EXPECT_EQ(AuditCounts().per_type[3], 1u);
  EXPECT_EQ(AuditCounts().offered, 2u);

  // Type 17 lies past the last type, 16, and is refused before counting, so offered stays at 2:
  // the start record and the masked entry.
  EXPECT_EQ(AuditEngine_add_entry(audit_, 17, nullptr, nullptr, 0, 0, 0, nullptr), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(AuditCounts().offered, 2u);
  EXPECT_EQ(AuditEngine_add_entry(nullptr, 1, nullptr, nullptr, 0, 0, 0, nullptr), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(AuditEngine_fetch_next_entry(audit_, nullptr), IPSEC_BAD_ARGUMENT);
  AuditStatistics statistics{};
  statistics.offered = 9;
  EXPECT_EQ(AuditEngine_get_statistics(nullptr, &statistics), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(statistics.offered, 0u);
}

// A limit of 0 means no limit, so none of the 51 records is dropped. The event ring still has 20
// places and overwrites meanwhile, which does not make adding fail.
TEST_F(EventAuditTest, UnboundedQueueKeepsEveryRecordAndDestroyFreesThem) {
  ASSERT_EQ(AuditEngine_create(&audit_, 0, events_), 0u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(AuditEngine_add_entry(audit_, 5, nullptr, nullptr, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(AuditCounts().dropped, 0u);
  // TearDown destroys the engine with 51 records queued; the leak check sees them freed.
}

// The numbers 0 and 4 have placeholder texts of their own. From 17 upward the answer is "internal
// error", so a caller gets a printable string even for 0xFFFFFFFF.
TEST(AuditTypeNameTest, EveryTypeHasItsText) {
  EXPECT_STREQ(AuditEngine_type_name(0), "unknown audit event");
  EXPECT_STREQ(AuditEngine_type_name(1),
               "AH sending of this packet would cause the sequence number to rollover - packet dropped - SA removed");
  EXPECT_STREQ(AuditEngine_type_name(4), "unknown");
  EXPECT_STREQ(AuditEngine_type_name(9), "ESP padding check failed - packet dropped");
  EXPECT_STREQ(AuditEngine_type_name(13), "IPCOMP inbound SPI lookup failed in current SAD - packet dropped");
  EXPECT_STREQ(AuditEngine_type_name(14), "Attempt to add ESP with NULL Encryption and NULL Authentication Rejected");
  EXPECT_STREQ(AuditEngine_type_name(16), "SPD Discard");
  EXPECT_STREQ(AuditEngine_type_name(17), "internal error");
  EXPECT_STREQ(AuditEngine_type_name(0xFFFFFFFF), "internal error");
}

}  // namespace
