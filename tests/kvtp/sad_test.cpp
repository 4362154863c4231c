// The security association database: the insert's checks, lookups and references, and the
// lifetimes that the tick runs.
#include "kvtp/db/sad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine_fixture.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/event_engine.h"

namespace {

// The baseline that passes the insert's ESP checks, so a case that changes one field shows what
// that field alone causes. The values depend on each other: cipher 3 demands an IV of 8 bytes, and
// anti-replay demands an authentication algorithm. Fields not set are zero, so no lifetime limit
// is on.
SADescription Esp(std::uint32_t spi = 0x11223344) {
  SADescription d{};
  d.index = {spi, {10, 0, 0, 1}, SA_TYPE_ESP};
  d.mode = SA_MODE_TUNNEL;
  d.ipsec.anti_replay = 1;
  d.ipsec.replay_window = 64;
  d.ipsec.authentication_algorithm = 2;
  d.ipsec.authentication_key_length = 20;
  d.ipsec.cipher = 3;
  d.ipsec.cipher_key_length = 24;
  d.ipsec.iv_length = 8;
  d.ipsec.alignment = 8;
  return d;
}

// Built from the ESP baseline with the cipher fields cleared. Alignment 0 is accepted here
// although the same value is refused for ESP, because an AH insert does not look at it.
SADescription Ah() {
  SADescription d = Esp(0x2000);
  d.index.sa_type = SA_TYPE_AH;
  d.ipsec.cipher = 0;
  d.ipsec.cipher_key_length = 0;
  d.ipsec.iv_length = 0;
  d.ipsec.alignment = 0;
  return d;
}

// The SPI field carries the CPI, which has to fit in 16 bits: 0x4000 and 0xFFFF are accepted,
// 0x10000 is refused. The ipsec part stays zero, and the insert accepts that for this type.
SADescription IpComp() {
  SADescription d{};
  d.index = {0x4000, {10, 0, 0, 1}, SA_TYPE_IPCOMP};
  d.mode = SA_MODE_TRANSPORT;
  d.compression_info.algorithm = 2;
  return d;
}

// Runs a real SAD over its own audit and event engines. Tests act through the SAD calls, then read
// the result back from the statistics, the log, the audit queue or the event queue. Entries that a
// test leaves in the table go with the SAD in TearDown.
class SadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The order is fixed by the arguments: the audit engine is given the event engine, and the SAD
    // is given both.
    ASSERT_EQ(EventEngine_create(&events_, 100), 0u);
    ASSERT_EQ(AuditEngine_create(&audit_, 20, events_), 0u);
    ASSERT_EQ(SAD_create(&sad_, nullptr, audit_, events_), 0u);
    // One audit record and one event are taken out before the test body runs, so a test's first
    // fetch returns what the test itself caused. The results are not checked, so an empty queue
    // passes too.
    AuditRecord record{};
    AuditEngine_fetch_next_entry(audit_, &record);
    EngineEvent event{};
    EventEngine_get_next_event(events_, &event);
  }
  // Reverse order of creation, so that no engine outlives one whose pointer it was given.
  void TearDown() override {
    SAD_destroy(sad_);
    AuditEngine_destroy(audit_);
    EventEngine_destroy(events_);
    EngineTest::TearDown();
  }

  // Returns a copy, so a snapshot taken before a call can be compared with one taken after it.
  SADStatistics Statistics() {
    SADStatistics statistics{};
    SAD_get_statistics(sad_, &statistics);
    return statistics;
  }
  // The next event, which must be of the type; its sa_index and owner cookie.
  void ExpectEvent(std::uint32_t type, const sa_index& index, std::uint32_t cookie) {
    EngineEvent event{};
    // A failed ASSERT leaves this helper, not the test that called it; the test goes on with its
    // next step.
    ASSERT_EQ(EventEngine_get_next_event(events_, &event), 0u) << "no event " << type;
    EXPECT_EQ(event.type, type);
    // The event's data starts with the 12 bytes of the index (SPI, address, type), and the owner
    // cookie follows in bytes 12 to 15. It is copied out with memcpy because the byte buffer
    // promises no alignment for a 32-bit read.
    EXPECT_EQ(std::memcmp(event.data, &index, 12), 0);
    std::uint32_t got;
    std::memcpy(&got, event.data + 12, 4);
    EXPECT_EQ(got, cookie);
  }
  // The fetch takes an event out of the queue, so after a failure here the unexpected event is
  // gone and does not disturb later expectations.
  void ExpectNoEvent() {
    EngineEvent event{};
    EXPECT_EQ(EventEngine_get_next_event(events_, &event), IPSEC_NOT_FOUND) << "event " << event.type;
  }

  EventEngine* events_ = nullptr;
  AuditEngine* audit_ = nullptr;
  SAD* sad_ = nullptr;
};

// Each case inserts one description and checks the status, the text added to the log and, for a
// refusal, that the statistics did not move. An accepted entry is deleted at once, because the ESP
// cases share one index and the next would otherwise fail as a duplicate.
TEST_F(SadTest, InsertChecksAndTheirLogLines) {
  struct Case {
    const char* what;
    std::function<SADescription()> make;
    std::uint32_t status;
    const char* logged;  // null: nothing logged
  };
  // Turns a change to the baseline into a function that builds the changed description. The change
  // is captured by value because the returned function outlives this call.
  auto esp = [](auto change) {
    return [change] {
      SADescription d = Esp();
      change(d);
      return d;
    };
  };
  auto ah = [](auto change) {
    return [change] {
      SADescription d = Ah();
      change(d);
      return d;
    };
  };
  auto ipcomp = [](auto change) {
    return [change] {
      SADescription d = IpComp();
      change(d);
      return d;
    };
  };
  // Limits are tested on both sides: with anti-replay on, a window of 256 passes while 0 and 257
  // are refused. A null log text is a check as well, since some refusals, such as an unknown type,
  // write nothing.
  const Case cases[] = {
      {"spi 0", esp([](SADescription& d) { d.index.spi = 0; }), IPSEC_BAD_ARGUMENT, "SPI can not be zero"},
      {"isakmp", esp([](SADescription& d) { d.index.sa_type = SA_TYPE_ISAKMP; }), IPSEC_BAD_ARGUMENT, nullptr},
      {"type 5", esp([](SADescription& d) { d.index.sa_type = 5; }), IPSEC_BAD_ARGUMENT, nullptr},
      {"ah good", ah([](SADescription&) {}), 0, nullptr},
      {"ah no authentication", ah([](SADescription& d) { d.ipsec.authentication_algorithm = 1000; }),
       IPSEC_BAD_ARGUMENT, nullptr},
      {"ah key 33", ah([](SADescription& d) { d.ipsec.authentication_key_length = 33; }), IPSEC_BAD_ARGUMENT,
       "Authentication Key size was 33 expected max of 32"},
      {"ah window 256", ah([](SADescription& d) { d.ipsec.replay_window = 256; }), 0, nullptr},
      {"ah window 257", ah([](SADescription& d) { d.ipsec.replay_window = 257; }), IPSEC_BAD_ARGUMENT,
       "Anti-Replay is on windows was 257 expected max of 256"},
      {"ah window 1024", ah([](SADescription& d) { d.ipsec.replay_window = 1024; }), IPSEC_BAD_ARGUMENT,
       "Anti-Replay is on windows was 1024 expected max of 256"},
      {"ah window 0", ah([](SADescription& d) { d.ipsec.replay_window = 0; }), IPSEC_BAD_ARGUMENT,
       "Anti-Replay is on windows was 0 expected max of 256"},
      {"ah window 0 without anti-replay", ah([](SADescription& d) {
         // Window 0 was refused in the case before; with anti-replay off the window's size no
         // longer matters, so both fields change together.
         d.ipsec.replay_window = 0;
         d.ipsec.anti_replay = 0;
       }),
       0, nullptr},
      {"ah mode 3", ah([](SADescription& d) { d.mode = 3; }), IPSEC_BAD_ARGUMENT, "Must be tunnel or transport mode"},
      {"esp good", esp([](SADescription&) {}), 0, nullptr},
      {"esp alignment 0", esp([](SADescription& d) { d.ipsec.alignment = 0; }), IPSEC_BAD_ARGUMENT,
       "ESP Alignment must be between 1 and 63"},
      {"esp alignment 1", esp([](SADescription& d) { d.ipsec.alignment = 1; }), 0, nullptr},
      {"esp alignment 64", esp([](SADescription& d) { d.ipsec.alignment = 64; }), 0, nullptr},
      {"esp alignment 65", esp([](SADescription& d) { d.ipsec.alignment = 65; }), IPSEC_BAD_ARGUMENT,
       "ESP Alignment must be between 1 and 63"},
      {"esp iv mode 1", esp([](SADescription& d) { d.ipsec.iv_mode = 1; }), IPSEC_BAD_ARGUMENT,
       "IV mode was 1 unexpected IV_RANDOM SUPPORTED"},
      {"esp iv 33", esp([](SADescription& d) { d.ipsec.cipher = 7, d.ipsec.iv_length = 33; }), IPSEC_BAD_ARGUMENT,
       "IV length was 33 expected max of 32"},
      {"esp transform 7 iv 24", esp([](SADescription& d) { d.ipsec.cipher = 7, d.ipsec.iv_length = 24; }), 0, nullptr},
      {"esp 3des iv 16", esp([](SADescription& d) { d.ipsec.iv_length = 16; }), IPSEC_BAD_ARGUMENT,
       "IV length was 16 expected 8"},
      {"esp des iv 0", esp([](SADescription& d) { d.ipsec.cipher = 2, d.ipsec.iv_length = 0; }), IPSEC_BAD_ARGUMENT,
       "IV length was 0 expected 8"},
      {"esp aes iv 8", esp([](SADescription& d) { d.ipsec.cipher = 12, d.ipsec.iv_length = 8; }), IPSEC_BAD_ARGUMENT,
       "IV length was 8 expected 16"},
      {"esp aes iv 16", esp([](SADescription& d) { d.ipsec.cipher = 12, d.ipsec.iv_length = 16; }), 0, nullptr},
      {"esp padding 255", esp([](SADescription& d) { d.ipsec.extra_padding = 255; }), 0, nullptr},
      {"esp padding 256", esp([](SADescription& d) { d.ipsec.extra_padding = 256; }), IPSEC_BAD_ARGUMENT,
       "ESP Padding must be less tand 255"},
      {"esp cipher key 33", esp([](SADescription& d) { d.ipsec.cipher_key_length = 33; }), IPSEC_BAD_ARGUMENT,
       "Encryption Key size was 33 expected max of 32"},
      {"esp authentication key 40", esp([](SADescription& d) { d.ipsec.authentication_key_length = 40; }),
       IPSEC_BAD_ARGUMENT, "Authentication Key size was 40 expected max of 32"},
      {"esp window 300", esp([](SADescription& d) { d.ipsec.replay_window = 300; }), IPSEC_BAD_ARGUMENT,
       "Anti-Replay is on windows was 300 expected max of 256"},
      {"esp window 0", esp([](SADescription& d) { d.ipsec.replay_window = 0; }), IPSEC_BAD_ARGUMENT,
       "Anti-Replay is on windows was 0 expected max of 256"},
      {"esp anti-replay without authentication", esp([](SADescription& d) { d.ipsec.authentication_algorithm = 1000; }),
       IPSEC_BAD_ARGUMENT, "Anti-Replay MUST NOT be turned on if there is no authentication"},
      {"esp null cipher skips the cipher checks", esp([](SADescription& d) {
         // An IV length of 40, a padding of 999 and a cipher key length of 99 are each past a
         // limit that refuses other ciphers. The authentication algorithm stays set, because a
         // null cipher without one is refused.
         d.ipsec.cipher = 11;
         d.ipsec.iv_mode = 5;
         d.ipsec.iv_length = 40;
         d.ipsec.extra_padding = 999;
         d.ipsec.cipher_key_length = 99;
       }),
       0, nullptr},
      {"esp mode 0", esp([](SADescription& d) { d.mode = 0; }), IPSEC_BAD_ARGUMENT, "Must be tunnel or transport mode"},
      {"ipcomp good", ipcomp([](SADescription& d) { d.index.spi = 0xFFFF; }), 0, nullptr},
      {"ipcomp cpi 0x10000", ipcomp([](SADescription& d) { d.index.spi = 0x10000; }), IPSEC_BAD_ARGUMENT,
       "CPI must be less than 64K"},
      {"ipcomp mode 9", ipcomp([](SADescription& d) { d.mode = 9; }), IPSEC_BAD_ARGUMENT,
       "Must be tunnel or transport mode"},
  };
  for (const Case& c : cases) {
    // The log grows over the whole test, so its length is noted here and only the text behind that
    // point is searched. A message of an earlier case cannot satisfy a later one.
    std::size_t logged_before = Log().size();
    SADStatistics before = Statistics();
    SADescription d = c.make();
    SADEntry* entry = nullptr;
    EXPECT_EQ(SAD_insert_sa(sad_, &d, 7, &entry), c.status) << c.what;
    std::string added = Log().substr(logged_before);
    if (c.logged != nullptr)
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.what << ": " << added;
    else
      EXPECT_EQ(added, "") << c.what;
    // A missing entry ends the whole test, since the delete that follows needs it. The delete
    // gives back both the table's reference and the insert's, so the entry is gone before the next
    // case.
    if (c.status == 0) {
      ASSERT_NE(entry, nullptr) << c.what;
      EXPECT_EQ(SAD_delete(sad_, entry), 0u);
    } else {
      // A refused insert hands out no entry and counts neither as inserted nor as present.
      EXPECT_EQ(entry, nullptr);
      SADStatistics after = Statistics();
      EXPECT_EQ(after.inserted, before.inserted) << c.what;
      EXPECT_EQ(after.present, before.present) << c.what;
    }
  }
  // Nothing may remain after the last case; a reference leaked by any accepted insert would show
  // here.
  EXPECT_EQ(Statistics().present, 0u);
  EXPECT_EQ(Statistics().references, 0u);
}

TEST_F(SadTest, NullCipherWithoutAuthenticationIsAudited) {
  SADescription d = Esp(0xABCDEF01);
  d.ipsec.cipher = 11;
  d.ipsec.authentication_algorithm = 1000;
  // Anti-replay without authentication is a refusal of its own, so it is off and the null-null
  // pair is the only ground left.
  d.ipsec.anti_replay = 0;
  EXPECT_EQ(SAD_insert_sa(sad_, &d, 0, nullptr), IPSEC_BAD_ARGUMENT);
  EXPECT_TRUE(Logged("SAD NULL Encrption NULL Authentcation Insert Attempt"));
  AuditRecord record{};
  ASSERT_EQ(AuditEngine_fetch_next_entry(audit_, &record), 0u);
  EXPECT_EQ(record.type, AUDIT_ESP_NULL_NULL_REJECTED);
  // The record names the refused SA by its SPI and the four bytes of its destination, although no
  // entry for it was ever created.
  EXPECT_EQ(record.spi, 0xABCDEF01u);
  EXPECT_EQ(std::memcmp(record.destination, d.index.destination, 4), 0);
  EXPECT_EQ(Statistics().present, 0u);

  // With the audit type masked the refusal stands, unrecorded.
  ASSERT_EQ(AuditEngine_set_mask(audit_, 0), 0u);
  EXPECT_EQ(SAD_insert_sa(sad_, &d, 0, nullptr), IPSEC_BAD_ARGUMENT);
  // An empty queue shows two things: the masked refusal left no record, and the first refusal had
  // left exactly the one already fetched.
  EXPECT_EQ(AuditEngine_fetch_next_entry(audit_, &record), IPSEC_NOT_FOUND);
}

TEST_F(SadTest, NewEntryHoldsTheDescriptionAndStartsItsClocks) {
  // The fixture's clock reads 100000 ms before this, so an entry made now carries 100500 in both
  // of its times.
  clock_.Advance(500);
  SADescription d = Esp();
  // A nonzero pattern in a field that the baseline leaves at zero; the comparison of the whole
  // structure then shows that it was stored as given.
  d.word16 = 0x5151;
  SADEntry* entry = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0xC0FFEE, &entry), 0u);
  EXPECT_EQ(std::memcmp(&entry->description, &d, sizeof d), 0);
  EXPECT_EQ(entry->creation_time, 100500u);
  EXPECT_EQ(entry->last_use, 100500u);
  // The replay window starts at 1, not 0, so a new entry is not simply zeroed.
  EXPECT_EQ(entry->window_bottom, 1u);
  EXPECT_EQ(entry->owner_cookie, 0xC0FFEEu);
  // The fields are unsigned, so one sum of zero covers the sequence number and both event flags.
  EXPECT_EQ(entry->outbound_sequence + entry->first_use_event_sent + entry->idle_event_sent, 0u);
  SADStatistics statistics = Statistics();
  EXPECT_EQ(statistics.present, 1u);
  EXPECT_EQ(statistics.inserted, 1u);
  EXPECT_EQ(statistics.references, 2u);  // the table's and ours
  // Gives back the insert's reference only; the table's stays, and the entry lives until TearDown.
  SADEntry_release(sad_, entry);
}

// Follows one entry's references: 2 after the insert, 3 after the lookup, 1 after the delete. The
// index is free for a new insert from the delete on, while the old record lives as long as its
// holder.
TEST_F(SadTest, DuplicateIsRefusedUntilDeletedEvenWhileHeld) {
  SADescription d = Esp();
  SADEntry* held = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 1, &held), 0u);
  // The other cookie makes no difference: the index of SPI, address and type alone decides what is
  // a duplicate.
  EXPECT_EQ(SAD_insert_sa(sad_, &d, 2, nullptr), IPSEC_BAD_ARGUMENT);
  EXPECT_TRUE(Logged("Duplicate SA Index found 11223344 10.0.0.1 3.  Rejected SA insertion."));

  SADEntry* extra = nullptr;
  ASSERT_EQ(SAD_lookup(&extra, sad_, &d.index), 0u);
  EXPECT_EQ(SAD_delete(sad_, extra), 0u);  // gives up the lookup's reference too
  EXPECT_EQ(SAD_lookup(&extra, sad_, &d.index), IPSEC_NOT_FOUND);
  // The pointer still held the deleted entry, so this shows that a failed lookup clears its out
  // pointer.
  EXPECT_EQ(extra, nullptr);

  SADEntry* again = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 2, &again), 0u);
  // The old record is still in use by its holder, so the new SA must get a record of its own.
  EXPECT_NE(again, held);
  EXPECT_EQ(held->owner_cookie, 1u);  // still valid for its holder
  EXPECT_EQ(held->deleted, 1u);
  SADEntry* found = nullptr;
  ASSERT_EQ(SAD_lookup(&found, sad_, &d.index), 0u);
  EXPECT_EQ(found, again);

  SADStatistics statistics = Statistics();
  // Present counts records, not findable SAs: the deleted but held one and its successor. The
  // three lookups are the successful first, the failed one after the delete and the one for the
  // successor.
  EXPECT_EQ(statistics.present, 2u);
  EXPECT_EQ(statistics.deleted, 1u);
  EXPECT_EQ(statistics.lookups, 3u);
  EXPECT_EQ(statistics.lookups_failed, 1u);
  // The last reference to the deleted record goes here, and present drops from 2 to 1.
  EXPECT_EQ(SADEntry_release(sad_, held), 0u);
  EXPECT_EQ(Statistics().present, 1u);
  SADEntry_release(sad_, found);
  SADEntry_release(sad_, again);
  // The successor keeps just the table's reference once the lookup's and the insert's are back.
  EXPECT_EQ(Statistics().references, 1u);
}

TEST_F(SadTest, EnumerateSkipsDeletedEntriesAndReleaseNeverDropsTheTablesReference) {
  SADEntry* entries[3] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    SADescription d = Esp(0x100 + i);
    ASSERT_EQ(SAD_insert_sa(sad_, &d, i, &entries[i]), 0u);
  }
  EXPECT_EQ(SAD_delete(sad_, entries[1]), 0u);
  std::uint32_t seen = 0;
  SADEntry* previous = nullptr;
  SADEntry* entry = nullptr;
  // Each step returns the next entry with a reference for the caller and continues from the
  // previous one. The previous entry is therefore released only after the step that needed it; on
  // the first pass it is null, which the release accepts.
  while (SAD_enumerate(&entry, sad_, previous) == 0) {
    EXPECT_NE(entry->description.index.spi, 0x101u);
    // SPI 0x100 sets bit 0 and 0x102 sets bit 2, so a full walk without the deleted 0x101 gives
    // binary 101.
    seen |= 1u << (entry->description.index.spi - 0x100);
    SADEntry_release(sad_, previous);
    previous = entry;
  }
  // The loop ends with the last entry still referenced, because releases inside it lag one step
  // behind.
  SADEntry_release(sad_, previous);
  EXPECT_EQ(seen, 0b101u);

  // Extra releases stop at the table's reference: the entry stays findable.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SADEntry_release(sad_, entries[0]), 0u);
  // The first of the three releases gave back the insert's reference and the other two took
  // nothing. The pointer can still be read because the table keeps the entry.
  sa_index key = entries[0]->description.index;
  SADEntry* found = nullptr;
  ASSERT_EQ(SAD_lookup(&found, sad_, &key), 0u);
  SADEntry_release(sad_, found);
  SADEntry_release(sad_, entries[2]);
  // One reference each for the two entries left in the table.
  EXPECT_EQ(Statistics().references, 2u);
  EXPECT_EQ(SADEntry_release(sad_, nullptr), 0u);
}

TEST_F(SadTest, HandlesFindEntriesAndGoStaleWhenTheyAreFreed) {
  SADescription d = Esp();
  SADEntry* entry = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0, &entry), 0u);
  std::uint32_t handle = entry->handle;
  EXPECT_NE(handle, 0u);
  // The handle is not the low half of the record's address.
  EXPECT_NE(handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(entry)));
  SADEntry* by_handle = nullptr;
  ASSERT_EQ(SAD_entry_by_handle(&by_handle, sad_, handle), 0u);
  EXPECT_EQ(by_handle, entry);
  // Of three references (table, insert, handle lookup) the delete takes the first and the last, so
  // the one from the insert keeps the record alive.
  EXPECT_EQ(SAD_delete(sad_, by_handle), 0u);
  ASSERT_EQ(SAD_entry_by_handle(&by_handle, sad_, handle), 0u);  // deleted, still held
  SADEntry_release(sad_, by_handle);
  SADEntry_release(sad_, entry);  // the last reference: freed
  // A freed record's handle is answered as a bad argument, not as not found, and the out pointer
  // is cleared as well.
  EXPECT_EQ(SAD_entry_by_handle(&by_handle, sad_, handle), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(by_handle, nullptr);
  EXPECT_EQ(SAD_entry_by_handle(&by_handle, sad_, 0), IPSEC_BAD_ARGUMENT);

  // The slot's next record has another handle; the old one stays refused.
  SADEntry* next = nullptr;
  // Without an out pointer the insert gives the caller no reference, so these 1100 SAs (SPIs
  // 0x9000 to 0x944B) belong to the table alone and need no release.
  for (std::uint32_t i = 0; i < 1100; ++i) {
    SADescription more = Esp(0x9000 + i);
    ASSERT_EQ(SAD_insert_sa(sad_, &more, 0, nullptr), 0u);
  }
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0, &next), 0u);
  EXPECT_NE(next->handle, handle);
  EXPECT_EQ(SAD_entry_by_handle(&by_handle, sad_, handle), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SAD_delete(sad_, next), 0u);
  // An address that is no entry of this SAD is refused.
  SADEntry stranger{};
  EXPECT_EQ(SAD_delete(sad_, &stranger), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(SADEntry_release(sad_, &stranger), IPSEC_BAD_ARGUMENT);
}

// A delete gives back the table's reference and the caller's; another holder keeps the entry until
// it gives its own back. An entry whose count is the table's alone holds no caller's reference:
// its delete is refused and changes nothing.
TEST_F(SadTest, DeleteTakesTheTablesReferenceAndTheCallers) {
  SADescription d = Esp(0x7001);
  SADEntry* held = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0, &held), 0u);
  // Copied now because the record is freed further down, when its field can no longer be read.
  const std::uint32_t handle = held->handle;
  SADEntry* other = nullptr;
  ASSERT_EQ(SAD_entry_by_handle(&other, sad_, handle), 0u);
  // Three references become one: the table's and this holder's go, and the one taken through the
  // handle remains.
  EXPECT_EQ(SAD_delete(sad_, held), 0u);  // the table's and this holder's
  SADEntry* found = nullptr;
  EXPECT_EQ(SAD_lookup(&found, sad_, &d.index), IPSEC_NOT_FOUND);
  EXPECT_EQ(other->deleted, 1u);
  EXPECT_EQ(Statistics().references, 1u);
  // On a deleted entry the table has nothing left to give back, so only the caller's reference is
  // taken, and here it is the last.
  EXPECT_EQ(SAD_delete(sad_, other), 0u);  // deleted already: the last holder's
  EXPECT_EQ(SAD_entry_by_handle(&found, sad_, handle), IPSEC_BAD_ARGUMENT);  // freed

  SADescription lone = Esp(0x7002);
  ASSERT_EQ(SAD_insert_sa(sad_, &lone, 0, &held), 0u);
  SADEntry_release(sad_, held);
  // The pointer is still valid, since the table keeps the record, but the count of 1 shows that no
  // caller holds it.
  EXPECT_EQ(SAD_delete(sad_, held), IPSEC_BAD_ARGUMENT);  // the table's reference alone
  ASSERT_EQ(SAD_lookup(&found, sad_, &lone.index), 0u);   // still there
  // Still 1 from the first SA: the refused delete is not counted.
  EXPECT_EQ(Statistics().deleted, 1u);
  // The lookup raised the count to 2, so this delete has a caller's reference to take and frees
  // the entry.
  EXPECT_EQ(SAD_delete(sad_, found), 0u);
  EXPECT_EQ(Statistics().present, 0u);
  EXPECT_EQ(Statistics().references, 0u);
}

TEST_F(SadTest, HardTimeLimitRemovesTheSaWhileItsHolderKeepsIt) {
  SADescription d = Esp();
  // A limit works through its flag and its value together; the flag selects which limits apply.
  d.hard_flags = SA_LIMIT_TIME;
  d.hard_time = 1000;
  SADEntry* held = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0x77, &held), 0u);
  std::uint64_t start = clock_.NowMs();
  // The limit is passed only when more than 1000 ms have gone by, so the tick at exactly 1000 does
  // nothing and the one at 1050 removes the SA.
  EXPECT_EQ(SAD_tick(sad_, start + 1000), 0u);
  ExpectNoEvent();
  EXPECT_EQ(SAD_tick(sad_, start + 1050), 0u);
  ExpectEvent(ENGINE_EVENT_SA_HARD_LIMIT, d.index, 0x77);
  SADEntry* found = nullptr;
  EXPECT_EQ(SAD_lookup(&found, sad_, &d.index), IPSEC_NOT_FOUND);
  // Expiry took the table's reference only, so the holder can still read the record.
  EXPECT_EQ(held->description.hard_time, 1000u);
  // The entry has left the table, so a later tick cannot raise its event again.
  EXPECT_EQ(SAD_tick(sad_, start + 2000), 0u);
  ExpectNoEvent();
  EXPECT_EQ(Statistics().deleted, 1u);
  // Deleted but still held, the record counts as present until the release below.
  EXPECT_EQ(Statistics().present, 1u);
  SADEntry_release(sad_, held);
  EXPECT_EQ(Statistics().present, 0u);
}

TEST_F(SadTest, SoftTimeLimitRaisesItsEventOnce) {
  SADescription d = Ah();
  // Two limits are set so the test can tell them apart: the tick fires the time limit, and the
  // byte limit raises nothing.
  d.soft_flags = SA_LIMIT_TIME | SA_LIMIT_BYTES;
  d.soft_time = 500;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 5, nullptr), 0u);
  std::uint64_t start = clock_.NowMs();
  SAD_tick(sad_, start + 501);
  ExpectEvent(ENGINE_EVENT_SA_SOFT_LIMIT, d.index, 5);
  SAD_tick(sad_, start + 5000);
  ExpectNoEvent();
  SADEntry* entry = nullptr;
  ASSERT_EQ(SAD_lookup(&entry, sad_, &d.index), 0u);
  // Once the event is out, the tick clears the time flag, which is what keeps it from firing
  // again; the byte flag stays. The lookup also shows that a soft limit does not remove the SA.
  EXPECT_EQ(entry->description.soft_flags, SA_LIMIT_BYTES);
  SADEntry_release(sad_, entry);
}

TEST_F(SadTest, IdleTimeRaisesItsEventOncePerQuietSpell) {
  SADescription d = Esp();
  // Idle time is in seconds, unlike the hard and soft times in milliseconds: 30 means more than
  // 30000 ms since the last use, so 30000 is quiet and 30001 fires.
  d.idle_time = 30;
  SADEntry* entry = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 9, &entry), 0u);
  std::uint64_t start = clock_.NowMs();
  SAD_tick(sad_, start + 30000);
  ExpectNoEvent();
  SAD_tick(sad_, start + 30001);
  ExpectEvent(ENGINE_EVENT_SA_IDLE, d.index, 9);
  // Still idle, but the flag set with the first event holds back a second.
  SAD_tick(sad_, start + 90000);
  ExpectNoEvent();
  // Traffic resumes (the packet road sets the last use and clears the flag), then stops.
  entry->last_use = start + 100000;
  entry->idle_event_sent = 0;
  // The spell now counts from 100000: at 120000 only 20000 ms have passed, at 130001 it is 30001
  // and the event comes again.
  SAD_tick(sad_, start + 120000);
  ExpectNoEvent();
  SAD_tick(sad_, start + 130001);
  ExpectEvent(ENGINE_EVENT_SA_IDLE, d.index, 9);
  SADEntry_release(sad_, entry);
}

TEST_F(SadTest, FirstUseEventRearms) {
  SADescription d = Esp();
  SADEntry* entry = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0, &entry), 0u);
  // Set by hand, since no packet passes through the SA in this test.
  entry->first_use_event_sent = 1;
  EXPECT_EQ(SADEntry_reset_event(sad_, entry), 0u);
  EXPECT_EQ(entry->first_use_event_sent, 0u);
  // A null entry is accepted and does nothing.
  EXPECT_EQ(SADEntry_reset_event(sad_, nullptr), 0u);
  SADEntry_release(sad_, entry);
}

TEST_F(SadTest, InsertWithoutMemoryLeavesTheSadUnchanged) {
  SADescription d = Esp();
  // The cap is the memory in use now in units of 1024, rounded down, so the next allocation goes
  // over it and fails.
  os_set_allocation_cap(os_allocation_total() / 1024);
  SADEntry* entry = nullptr;
  EXPECT_EQ(SAD_insert_sa(sad_, &d, 0, &entry), IPSEC_OUT_OF_MEMORY);
  // Zero lifts the cap; it has to go before the insert at the end, which needs memory.
  os_set_allocation_cap(0);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(Statistics().present, 0u);
  EXPECT_EQ(Statistics().inserted, 0u);
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 0, nullptr), 0u);  // nothing of the failed insert is left over
}

TEST_F(SadTest, TickExpiresManySasInOneWalk) {
  // Hard limits of many SAs in one bucket chain and beyond: each raises its event once.
  for (std::uint32_t i = 1; i <= 600; ++i) {
    SADescription d = Esp(i);
    d.hard_flags = SA_LIMIT_TIME;
    // The 300 even SPIs expire at the tick 200 ms later and the 300 odd ones do not, so the walk
    // has to remove entries between ones that stay. SPIs start at 1 because 0 is refused.
    d.hard_time = i % 2 == 0 ? 100 : 100000;
    ASSERT_EQ(SAD_insert_sa(sad_, &d, i, nullptr), 0u);
  }
  SAD_tick(sad_, clock_.NowMs() + 200);
  EngineEvent event{};
  std::uint32_t expired = 0;
  while (EventEngine_get_next_event(events_, &event) == 0) ++expired;
  EXPECT_EQ(expired, 100u);  // the ring holds the last 100 of the 300
  // No caller holds an expired entry, so each was freed at once and only the odd half remains.
  EXPECT_EQ(Statistics().present, 300u);
  EXPECT_EQ(Statistics().deleted, 300u);
}

}  // namespace
