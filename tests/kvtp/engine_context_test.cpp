// Adapter and engine contexts: building from the driver's answers, re-use by name, the
// configuration, the IP information, the tick's statistics events and the engine operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/road/crypto_glue.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/spd.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kVirtualMac[6] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x01};

class ContextTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
  }
  void TearDown() override {
    if (driver_.Handle() != nullptr) {
      EXPECT_EQ(driver_.Deregister(), 0u);
    }
    EXPECT_EQ(driver_.PacketsInUse(), 0u);
    EXPECT_EQ(driver_.BuffersInUse(), 0u);
    EngineTest::TearDown();
  }
  IPSecEngineContext* Make(FakeAdapter* adapter, std::uint32_t kind, const std::u16string& name) {
    EXPECT_EQ(driver_.CreateContext(adapter, kind, name), 0u);
    return adapter->context != nullptr ? EngineOf(adapter->context) : nullptr;
  }
  static std::uint32_t BlockIndex(const IPSecEngineAdapterInfo& info) {
    std::uint32_t index;
    std::memcpy(&index, info.adapter_id_block, 4);
    return index;
  }

  FakeDriver driver_;
};

TEST_F(ContextTest, AdapterInformationComesFromTheDriversAnswersWithFallBacks) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::set<NDIS_OID> failing;
    std::uint32_t medium_code;
    std::uint32_t frame_size;
    const char* description;
  };
  const Case cases[] = {
      {"802.3 answers all", KVIPSEC_MEDIUM_802_3, {}, 0x111, 1514, "Fake NIC"},
      {"WAN answers all", KVIPSEC_MEDIUM_WAN, {}, 0x444, 1514, "Fake NIC"},
      {"802.5 loses 10 bytes", KVIPSEC_MEDIUM_802_5, {}, 0x333, 1504, "Fake NIC"},
      {"no description", KVIPSEC_MEDIUM_802_3, {OID_GEN_VENDOR_DESCRIPTION}, 0x111, 1514, "kvfl"},
      {"no frame size", KVIPSEC_MEDIUM_802_3, {OID_GEN_MAXIMUM_FRAME_SIZE}, 0x111, 1500, "Fake NIC"},
      {"no frame size on 802.5", KVIPSEC_MEDIUM_802_5, {OID_GEN_MAXIMUM_FRAME_SIZE}, 0x333, 1490, "Fake NIC"},
  };
  int n = 0;
  for (const Case& c : cases) {
    FakeAdapter* adapter = driver_.AddAdapter(c.kind, kMac, 1514);
    adapter->failing = c.failing;
    IPSecEngineContext* context = Make(adapter, c.kind, u"adapter" + std::u16string(1, u'a' + n++));
    ASSERT_NE(context, nullptr) << c.what;
    const IPSecEngineAdapterInfo& info = adapter->context->adapter_info;
    EXPECT_EQ(info.medium_code, c.medium_code) << c.what;
    EXPECT_EQ(info.frame_size, c.frame_size) << c.what;
    EXPECT_STREQ(info.description, c.description) << c.what;
    EXPECT_EQ(std::memcmp(info.mac, kMac, 6), 0) << c.what;
    EXPECT_EQ(context->wan, c.kind == KVIPSEC_MEDIUM_WAN ? 1u : 0u) << c.what;
  }
  EXPECT_TRUE(Logged("Failed to fetch adapter_name bytesNeeded=77"));
  EXPECT_TRUE(Logged("Failed to fetch frame size assuming ethernet size"));
}

TEST_F(ContextTest, UnknownMediumAndFailedMacQueryMakeNoContext) {
  FakeAdapter* adapter = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  EXPECT_EQ(driver_.CreateContext(adapter, 2, u"fddi0"), 0xC0010019u);
  EXPECT_EQ(adapter->context, nullptr);
  EXPECT_TRUE(Logged(":       266:Failed to fetch mac_address"));
  adapter->failing = {OID_802_3_CURRENT_ADDRESS};
  EXPECT_EQ(driver_.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), static_cast<std::uint32_t>(NDIS_STATUS_FAILURE));
  EXPECT_EQ(adapter->context, nullptr);
  IPSecEngineContext* none = nullptr;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(nullptr, &none, nullptr, nullptr, nullptr), IPSEC_NOT_FOUND);
}

TEST_F(ContextTest, ContextOfAReturningAdapterIsTakenBackByNameWithItsState) {
  FakeAdapter* adapter = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  IPSecEngineContext* context = Make(adapter, KVIPSEC_MEDIUM_802_3, u"eth0");
  ASSERT_NE(context, nullptr);
  std::uint32_t interval = 1234;
  ASSERT_EQ(IPSecEngine_set_parameter(context, 3, &interval, 4), 0u);
  engine_count(engine_counters(context).frames_received, std::uint64_t{7});
  SPD* spd = context->spd;

  ASSERT_EQ(driver_.DestroyContext(adapter), 0u);
  EXPECT_EQ(context->adapter, nullptr);  // spare
  IPSecEngineContext* none = nullptr;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(nullptr, &none, nullptr, nullptr, nullptr), IPSEC_NOT_FOUND);

  // Another name gets a new context; the same name gets the old one back.
  FakeAdapter* other = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  IPSecEngineContext* fresh = Make(other, KVIPSEC_MEDIUM_802_3, u"eth1");
  EXPECT_NE(fresh, context);
  EXPECT_EQ(Make(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), context);
  EXPECT_TRUE(Logged("Found Adapter context for re-initialize adapter eth0"));
  EXPECT_EQ(context->adapter, adapter->context);
  EXPECT_EQ(context->spd, spd);
  EXPECT_EQ(engine_total(context, &IPSecEngineCounters::frames_received), 7u);
  std::uint32_t value = 0, length = 0;
  ASSERT_EQ(IPSecEngine_get_parameter(context, 3, &value, &length, 4), 0u);
  EXPECT_EQ(value, 1234u);
  EXPECT_EQ(BlockIndex(context->adapter_info), kAdapterIdBlockReset);
}

TEST_F(ContextTest, NewContextHasOneBypassEntryPerDirectionMatchingEverything) {
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  ASSERT_NE(context, nullptr);
  for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
    SPDEntry* entry = nullptr;
    ASSERT_EQ(SPD_enumerate(&entry, context->spd, direction, nullptr), 0u);
    EXPECT_EQ(entry->action, SPD_ACTION_BYPASS);
    EXPECT_EQ(entry->selector.presence, 0u);
    SPDEntry* next = nullptr;
    EXPECT_EQ(SPD_enumerate(&next, context->spd, direction, entry), IPSEC_NOT_FOUND);
    SPDEntry_release(context->spd, entry);
  }
  IPSecEngineStatistics statistics{};
  ASSERT_EQ(IPSecEngine_get_statistics(context, &statistics), 0u);
  EXPECT_EQ(statistics.spd.inserted, 2u);
  EXPECT_EQ(statistics.spd.inbound_present, 1u);
  EXPECT_EQ(statistics.spd.outbound_present, 1u);
}

TEST_F(ContextTest, ConfigurationTakesItsDefaults) {
  Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac, 1500), KVIPSEC_MEDIUM_802_3, u"eth0");
  EXPECT_TRUE(Logged("IPSec Engine Configuration :"));
  EXPECT_TRUE(Logged("FragmentTimeout=1000 LowerMaximumTransferUnit=1500"));
  EXPECT_TRUE(Logged("ARPTimeout=1200000 ARPRequestTimeout=100 ARPRequestRetry=3"));
  EXPECT_TRUE(Logged("MaxAuditEntries=20 MaxEventEntries=20"));
}

TEST(AdapterMtu, ShrinkLeavesAtLeast576On8023AndWan) {
  struct Case {
    std::uint32_t medium, frame, shrink, mtu;
  };
  for (const Case& c : {Case{0x111, 600, 100, 576}, Case{0x444, 600, 100, 576}, Case{0x333, 600, 100, 500},
                        Case{0x111, 1500, 100, 1400}, Case{0x111, 1500, 0, 1500}, Case{0x111, 576, 50, 576},
                        Case{0x111, 500, 0, 500}, Case{0x333, 500, 0, 500}})
    EXPECT_EQ(IPSecEngine_adapter_mtu(c.medium, c.frame, c.shrink), c.mtu)
        << std::hex << c.medium << std::dec << " frame " << c.frame << " shrink " << c.shrink;
}

TEST_F(ContextTest, NewContextStartsWithTheAuditStartRecordAndItsEvent) {
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  ASSERT_NE(context, nullptr);
  EngineEvent event{};
  ASSERT_EQ(EventEngine_get_next_event(context->events, &event), 0u);
  EXPECT_EQ(event.type, ENGINE_EVENT_AUDIT);
  EXPECT_EQ(event.data[0], AUDIT_INFORMATION);
  AuditRecord record{};
  ASSERT_EQ(AuditEngine_fetch_next_entry(context->audit, &record), 0u);
  EXPECT_EQ(record.type, AUDIT_INFORMATION);
  EXPECT_STREQ(record.text, "Audit Engine Starting");
  EXPECT_EQ(AuditEngine_fetch_next_entry(context->audit, &record), IPSEC_NOT_FOUND);
}

TEST_F(ContextTest, IpInformationRaisesAddressEventsOncePerChange) {
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  ASSERT_NE(context, nullptr);
  EngineEvent event{};
  while (EventEngine_get_next_event(context->events, &event) == 0) {
  }
  IPSecEngineIPInfo info{{10, 0, 0, 5}, {255, 255, 255, 0}};
  EXPECT_EQ(IPSecEngine_set_ip_info(context, &info), 0u);
  EXPECT_EQ(IPSecEngine_set_ip_info(context, &info), 0u);  // no change, no event
  IPSecEngineIPInfo broadcast{{255, 255, 255, 255}, {0, 0, 0, 0}};
  EXPECT_EQ(IPSecEngine_set_ip_info(context, &broadcast), 0u);  // "no address"
  EXPECT_EQ(IPSecEngine_set_ip_info(context, nullptr), 0u);      // already reset
  EXPECT_EQ(IPSecEngine_set_ip_info(nullptr, &info), IPSEC_BAD_ARGUMENT);

  ASSERT_EQ(EventEngine_get_next_event(context->events, &event), 0u);
  EXPECT_EQ(event.type, ENGINE_EVENT_ADDRESS_SET);
  EXPECT_EQ(std::memcmp(event.data, &info, 8), 0);
  EXPECT_EQ(event.time, clock_.NowMs());
  ASSERT_EQ(EventEngine_get_next_event(context->events, &event), 0u);
  EXPECT_EQ(event.type, ENGINE_EVENT_ADDRESS_REMOVED);
  EXPECT_EQ(EventEngine_get_next_event(context->events, &event), IPSEC_NOT_FOUND);
  EXPECT_TRUE(Logged("Set new IP Info for adapter 00:11:22:33:44:55 ip=10.0.0.5"));
  EXPECT_TRUE(Logged("Reset IP Info for adapter 00:11:22:33:44:55"));
}

TEST_F(ContextTest, EnumerationRefillsTheAdapterIdBlockThroughTheAdapter) {
  FakeAdapter* adapter = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  IPSecEngineContext* context = Make(adapter, KVIPSEC_MEDIUM_802_3, u"eth0");
  std::atomic_ref<std::uint32_t>(adapter->context->interface_index).store(7);
  IPSecEngineIPInfo info{{10, 0, 0, 5}, {255, 255, 255, 0}};
  IPSecEngine_set_ip_info(context, &info);  // a new address empties the block

  IPSecEngineContext* found = nullptr;
  IPSecEngineIPInfo ip{};
  IPSecEngineAdapterInfo adapter_info{};
  ASSERT_EQ(IPSecEngine_enumerate_contexts(nullptr, &found, &ip, &adapter_info, nullptr), 0u);
  EXPECT_EQ(found, context);
  EXPECT_EQ(std::memcmp(&ip, &info, 8), 0);
  EXPECT_EQ(BlockIndex(adapter_info), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(adapter_info.adapter_id_block + 4), "eth0");
  EXPECT_TRUE(Logged("shim_get_adapter_id: 2, ip_address: 0500000a"));
  IPSecEngineContext* next = nullptr;
  EXPECT_EQ(IPSecEngine_enumerate_contexts(nullptr, &next, nullptr, nullptr, found), IPSEC_NOT_FOUND);
  EXPECT_EQ(IPSecEngine_enumerate_contexts(nullptr, nullptr, nullptr, nullptr, nullptr), IPSEC_BAD_ARGUMENT);

  // A walk whose previous context has gone to the spare list ends instead of running into it.
  ASSERT_EQ(driver_.DestroyContext(adapter), 0u);
  EXPECT_EQ(IPSecEngine_enumerate_contexts(nullptr, &next, nullptr, nullptr, found), IPSEC_NOT_FOUND);
}

TEST_F(ContextTest, AdapterIdOfANameTooLongForTheBlockIsNotWritten) {
  std::u16string name(130, u'n');
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, name);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(std::strlen(context->adapter_name), kAdapterNameMax);  // cut to its longest
  std::uint8_t block[kAdapterIdBlockSize];
  std::memset(block, 0xEE, sizeof block);
  EXPECT_EQ(shim_get_adapter_id(context->adapter, kMac, nullptr, block, sizeof block), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(block[0], 0xEE);
  EXPECT_TRUE(Logged("shim_get_adapter_id: return error_too_small"));
}

TEST_F(ContextTest, StatisticsEventsFollowTrafficAndOneMoreAfterIt) {
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  EngineEvent event{};
  while (EventEngine_get_next_event(context->events, &event) == 0) {
  }
  std::uint32_t interval = 1000;
  IPSecEngine_set_parameter(context, 3, &interval, 4);
  std::uint64_t now = 100000;
  auto tick_for = [&](std::uint64_t ms) {
    for (std::uint64_t end = now + ms; now < end;) IPSecEngine_tick(context, now += 50);
  };
  tick_for(3000);  // quiet intervals: no events
  engine_count(engine_counters(context).inbound_protected_accepted, std::uint64_t{3});
  engine_count(engine_counters(context).outbound_bundles_completed, std::uint64_t{5});
  tick_for(1100);
  tick_for(5000);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> increases;
  while (EventEngine_get_next_event(context->events, &event) == 0) {
    EXPECT_EQ(event.type, ENGINE_EVENT_STATISTICS);
    std::uint32_t words[2];
    std::memcpy(words, event.data, sizeof words);
    increases.emplace_back(words[0], words[1]);
  }
  EXPECT_EQ(increases, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 3}, {0, 0}}));
}

TEST_F(ContextTest, ParametersByTypeAndLength) {
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  IPSecEngineContext* virtual_context =
      Make(driver_.AddAdapter(KVIPSEC_MEDIUM_WAN, kVirtualMac), KVIPSEC_MEDIUM_WAN, u"KVTP Line 0");
  EXPECT_EQ(virtual_context->virtual_state, 1u);
  EXPECT_EQ(context->virtual_state, 0u);

  std::uint8_t value[1480];
  std::uint32_t length = 99;
  struct Get {
    std::uint32_t type, capacity, status, length;
  };
  for (const Get& g : {Get{0, 4, 0, 4}, Get{0, 3, IPSEC_BAD_ARGUMENT, 4}, Get{1, 8, 0, 8}, Get{1, 7, IPSEC_BAD_ARGUMENT, 8},
                       Get{2, 1480, 0, 1480}, Get{2, 1479, IPSEC_BAD_ARGUMENT, 1480}, Get{3, 4, 0, 4},
                       Get{4, 1480, IPSEC_BAD_ARGUMENT, 0}}) {
    EXPECT_EQ(IPSecEngine_get_parameter(context, g.type, value, &length, g.capacity), g.status) << g.type;
    EXPECT_EQ(length, g.length) << "type " << g.type << " capacity " << g.capacity;
  }

  std::uint32_t off = 0;
  EXPECT_EQ(IPSecEngine_set_parameter(context, 0, &off, 4), 0u);
  EXPECT_EQ(IPSecEngine_get_parameter(context, 0, value, &length, 4), 0u);
  EXPECT_EQ(value[0], 0u);
  EXPECT_EQ(IPSecEngine_set_parameter(virtual_context, 0, &off, 4), IPSEC_BAD_ARGUMENT);  // virtual state 1
  EXPECT_EQ(IPSecEngine_set_parameter(context, 0, &off, 3), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPSecEngine_set_parameter(context, 1, value, 8), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPSecEngine_set_parameter(context, 2, value, 4), IPSEC_BAD_ARGUMENT);
  UINT bogus[16] = {};
  EXPECT_EQ(IPSecEngine_get_parameter(reinterpret_cast<IPSecEngineContext*>(bogus), 0, value, &length, 4),
            IPSEC_BAD_ARGUMENT);
}

TEST_F(ContextTest, ModuleWideParameters) {
  std::uint8_t value[8] = {};
  std::uint32_t length = 99;
  EXPECT_EQ(IPSec_get_parameter(nullptr, 0, value, &length, 8), IPSEC_NOT_FOUND);  // nothing writes the queue
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(IPSec_get_parameter(nullptr, 1, value, &length, 4), 0u);
  std::uint32_t level;
  std::memcpy(&level, value, 4);
  EXPECT_EQ(level, 0x0FFFFFFFu);
  EXPECT_EQ(IPSec_get_parameter(nullptr, 1, value, &length, 8), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(IPSec_get_parameter(nullptr, 3, value, &length, 4), 0u);
  EXPECT_EQ(value[0], 0u);
  EXPECT_EQ(IPSec_get_parameter(nullptr, 2, value, &length, 4), IPSEC_BAD_ARGUMENT);

  std::uint32_t newLevel = 0x40;
  EXPECT_EQ(IPSec_set_parameter(nullptr, 1, &newLevel, 4), 0u);
  EXPECT_EQ(os_get_log_level(), 0x40u);
  EXPECT_TRUE(Logged(":       727:LogLevel Set to 00000040"));
  EXPECT_EQ(IPSec_set_parameter(nullptr, 3, &newLevel, 4), 0u);
  EXPECT_EQ(IPSec_set_parameter(nullptr, 0, &newLevel, 4), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPSec_set_parameter(nullptr, 1, &newLevel, 2), IPSEC_BAD_ARGUMENT);
}

TEST_F(ContextTest, CapabilitiesReportTheCatalogueAndTheLengthNeeded) {
  std::uint32_t count = 0;
  const AlgorithmDescriptor* catalogue = crypto_algorithm_catalogue(&count);
  ASSERT_EQ(count, 12u);
  std::uint32_t full = 4;
  for (std::uint32_t i = 0; i < count; ++i) full += 16 + static_cast<std::uint32_t>(std::strlen(catalogue[i].name));

  std::uint8_t small[24];
  std::memset(small, 0xEE, sizeof small);
  std::uint32_t used = 0;
  EXPECT_EQ(IPSecEngine_get_capabilites(nullptr, small, 16, &used), IPSEC_BUFFER_TOO_SMALL);
  EXPECT_EQ(used, full);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(small[i], 0xEE) << "written past the buffer at " << i;

  std::vector<std::uint8_t> list(full);
  ASSERT_EQ(IPSecEngine_get_capabilites(nullptr, list.data(), full, &used), 0u);
  EXPECT_EQ(used, full);
  std::size_t at = 0;
  std::vector<std::uint32_t> classes;
  for (;;) {
    std::uint32_t words[4];
    std::memcpy(words, list.data() + at, 4);
    if (words[0] == 0) break;
    std::memcpy(words, list.data() + at, 16);
    classes.push_back(words[0]);
    std::string name(reinterpret_cast<const char*>(list.data() + at + 16), words[3]);
    if (classes.size() == 1) {
      EXPECT_EQ(name, "HMAC MD5-96 RFC 2403 Compliant");
    }
    at += 16 + words[3];
  }
  EXPECT_EQ(at + 4, full);
  EXPECT_EQ(classes, (std::vector<std::uint32_t>{3, 3, 3, 2, 2, 2, 2, 1, 1, 4, 4, 4}));
  EXPECT_EQ(IPSecEngine_get_capabilites(nullptr, list.data(), full, nullptr), IPSEC_BAD_ARGUMENT);
}

TEST_F(ContextTest, VersionAndSubContexts) {
  IPSecEngineVersion version{};
  ASSERT_EQ(IPSecEngine_get_version(nullptr, &version), 0u);
  EXPECT_EQ(version.major, 3);
  EXPECT_EQ(version.minor, 2);
  EXPECT_EQ(version.build, 193);
  EXPECT_STREQ(version.date, "Feb 22 2006 18:35:52");
  EXPECT_EQ(IPSecEngine_get_version(nullptr, nullptr), IPSEC_BAD_ARGUMENT);

  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  SAD* sad = nullptr;
  SPD* spd = nullptr;
  EventEngine* events = nullptr;
  ASSERT_EQ(IPSecEngine_get_sub_contexts(context, &sad, &spd, nullptr, nullptr, &events), 0u);
  EXPECT_EQ(sad, context->sad);
  EXPECT_EQ(spd, context->spd);
  EXPECT_EQ(events, context->events);
  EXPECT_EQ(IPSecEngine_get_sub_contexts(nullptr, &sad, nullptr, nullptr, nullptr, nullptr), IPSEC_BAD_ARGUMENT);
}

TEST_F(ContextTest, ContextThatCannotBeBuiltLeavesNothingBehind) {
  FakeAdapter* adapter = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  std::uint32_t before = os_allocation_total();
  os_set_allocation_cap(before / 1024 + 1);  // room for less than a whole context
  EXPECT_EQ(driver_.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0xC0000001u);
  os_set_allocation_cap(0);
  EXPECT_EQ(adapter->context, nullptr);
  EXPECT_EQ(os_allocation_total(), before);
}

TEST_F(ContextTest, StatisticsSnapshotWithoutMemory) {
  IPSecEngineContext* context = Make(driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac), KVIPSEC_MEDIUM_802_3, u"eth0");
  IPSecEngineStatistics statistics{};
  os_set_allocation_cap(os_allocation_total() / 1024 + 1);
  EXPECT_EQ(IPSecEngine_get_statistics(context, &statistics), IPSEC_OUT_OF_MEMORY);
  os_set_allocation_cap(0);
  engine_count(engine_counters(context).udp_encapsulation_too_short, std::uint64_t{9});
  engine_count(engine_counters(context).replay_seen, std::uint32_t{4});
  ASSERT_EQ(IPSecEngine_get_statistics(context, &statistics), 0u);
  EXPECT_EQ(statistics.time, clock_.NowMs());
  std::uint64_t at496;
  std::uint32_t at476;
  std::memcpy(&at496, reinterpret_cast<const std::uint8_t*>(&statistics) + 496, 8);
  std::memcpy(&at476, reinterpret_cast<const std::uint8_t*>(&statistics) + 476, 4);
  EXPECT_EQ(at496, 9u);
  EXPECT_EQ(at476, 4u);
  for (std::uint8_t byte : statistics.driver) EXPECT_EQ(byte, 0);
}

}  // namespace
