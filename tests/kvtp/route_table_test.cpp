// The engine's route-table operations over IP Helper's in-memory table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/engine_context.h"
#include "kvtp/device/route_table.h"
#include "kvtp/os/os_route.h"

namespace {

// Runs the engine's route operations against an in-memory route table and checks the status, the
// rows left behind and the log. The fixture puts in three rows and one adapter record, and the
// tests rely on the order of those rows. Most operations act for the interface index held by an
// engine context, so a test first has the context learn it through Learn; before that they are
// refused. Table reads the rows back through IP Helper itself, so a result is not judged by the
// engine's own reading. The last test makes one IP Helper call fail at a time.
const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

DWORD Address(const char* text) { return Dotted(text); }

iphlpapi::MIB_IPFORWARDROW Row(const char* destination, const char* mask, const char* hop, DWORD index,
                               DWORD metric = 1) {
  iphlpapi::MIB_IPFORWARDROW row{};
  row.dwForwardDest = Address(destination);
  row.dwForwardMask = Address(mask);
  row.dwForwardNextHop = Address(hop);
  row.dwForwardIfIndex = index;
  row.dwForwardType = 4;
  row.dwForwardMetric1 = metric;
  return row;
}

RouteTableEntry Entry(const char* destination, const char* mask, const char* hop, std::uint32_t metric) {
  // The address words are copied byte for byte, so an entry holds the same four bytes in memory as
  // a row made from the same text by Row.
  RouteTableEntry e{};
  DWORD words[3] = {Address(destination), Address(mask), Address(hop)};
  std::memcpy(e.destination, &words[0], 4);
  std::memcpy(e.mask, &words[1], 4);
  std::memcpy(e.next_hop, &words[2], 4);
  e.metric = metric;
  return e;
}

std::vector<iphlpapi::MIB_IPFORWARDROW> Table() {
  DWORD size = 0;
  // The first call has no buffer and only asks for the size, so its status is not checked; the
  // second one fills the table.
  iphlpapi::GetIpForwardTable(nullptr, &size, FALSE);
  // Raw bytes, because the row array at the end of the table structure has a length known only at
  // run time. The rows are copied out before this buffer goes.
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<iphlpapi::MIB_IPFORWARDTABLE*>(buffer.data());
  EXPECT_EQ(iphlpapi::GetIpForwardTable(table, &size, FALSE), 0u);
  return std::vector<iphlpapi::MIB_IPFORWARDROW>(table->table, table->table + table->dwNumEntries);
}

class RouteTableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The route table is shared by the whole process, so rows or failures left by another test
    // must go before this one adds its own.
    iphlpapi::fake::Reset();
    ASSERT_EQ(driver_.Register(), 0u);
    adapter_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
    ASSERT_EQ(driver_.CreateContext(adapter_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    // The tests index these by position: row 0 is the default route, row 1 the subnet and row 2
    // the loopback, the only one on an interface other than kIndex.
    for (const auto& row : {Row("0.0.0.0", "0.0.0.0", "192.168.1.1", kIndex),
                            Row("192.168.1.0", "255.255.255.0", "192.168.1.10", kIndex),
                            Row("127.0.0.0", "255.0.0.0", "127.0.0.1", 1)})
      iphlpapi::CreateIpForwardEntry(&row);
    // Only interface 108 gets an adapter record. The complete table takes that interface's address
    // from it, while the loopback's interface 1 has none.
    iphlpapi::AdapterRecord record;
    record.name = "eth0";
    record.mac.assign(kMac, kMac + 6);
    record.index = kIndex;
    record.address = Address("192.168.1.10");
    record.mask = Address("255.255.255.0");
    iphlpapi::fake::SetAdapters({record});
  }
  void TearDown() override {
    iphlpapi::fake::Reset();
    driver_.Deregister();
    EngineTest::TearDown();
  }
  IPSecEngineContext* Context() { return EngineOf(adapter_->context); }
  // The address and an enumeration, which learns the interface index.
  void Learn(DWORD index) {
    adapter_->context->interface_index = index;
    IPSecEngineIPInfo info{{192, 168, 1, 10}, {255, 255, 255, 0}};
    IPSecEngine_set_ip_info(Context(), &info);
    IPSecEngineContext* walk = nullptr;
    // The last context found is passed back as the place to go on from, until a non-zero status
    // ends the walk. The body is empty because the visit itself is what is wanted.
    while (IPSecEngine_enumerate_contexts(nullptr, &walk, nullptr, nullptr, walk) == 0) {
    }
  }

  // 108 is what the wire shows for "no address"; here it is an ordinary interface index.
  static constexpr DWORD kIndex = 108;
  FakeDriver driver_;
  FakeAdapter* adapter_ = nullptr;
};

TEST_F(RouteTableTest, OperationsWaitForTheInterfaceIndexToBeLearned) {
  IPSecEngineIPInfo info{{192, 168, 1, 10}, {255, 255, 255, 0}};
  IPSecEngine_set_ip_info(Context(), &info);
  RouteTableEntry entry = Entry("10.0.0.0", "255.0.0.0", "192.168.1.1", 5);
  // Setting the address alone is not enough: the interface index is still unknown, so the add is
  // refused.
  EXPECT_EQ(RouteTable_add_route_table_entry(Context(), &entry), IPSEC_NOT_INITIALISED) << "before any enumeration";
  EXPECT_EQ(RouteTable_add_route_table_entry(nullptr, &entry), IPSEC_BAD_ARGUMENT);
  Learn(kIndex);
  EXPECT_EQ(RouteTable_add_route_table_entry(Context(), &entry), 0u) << "index 108 learned from the adapter";
  // Three rows from SetUp and one added: the two refused adds left nothing behind.
  EXPECT_EQ(Table().size(), 4u);
}

TEST_F(RouteTableTest, GetNeedsCapacityForEveryRow) {
  Learn(kIndex);
  RouteTableEntry entries[3];
  // A value no call here would give, so that a count written on the failing path is noticed.
  std::uint32_t count = 77;
  EXPECT_EQ(RouteTable_get_route_table(Context(), entries, &count, 2), IPSEC_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 77u) << "count not written";
  ASSERT_EQ(RouteTable_get_route_table(Context(), entries, &count, 3), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(entries[1].metric, 1u);

  CompleteRouteTableEntry complete[3];
  // The complete table takes no engine context: it covers every interface, not the one of a single
  // adapter.
  ASSERT_EQ(RouteTable_get_complete_route_table(nullptr, complete, &count, 3), 0u);
  // Row 2 is on interface 1, which has no adapter record, and must still show 127.0.0.1.
  EXPECT_EQ(std::memcmp(complete[2].interface_address, "\x7F\x00\x00\x01", 4), 0) << "loopback";
  DWORD own = Address("192.168.1.10");
  EXPECT_EQ(std::memcmp(complete[0].interface_address, &own, 4), 0);
}

// An update that differs in the metric alone sets the row where it stands, while a new next hop
// makes another route, so the old row is deleted and the new one goes to the end.
TEST_F(RouteTableTest, UpdateChangesTheMetricInPlaceOrReplacesTheRoute) {
  Learn(kIndex);
  RouteTableEntry old_entry = Entry("0.0.0.0", "0.0.0.0", "192.168.1.1", 1);
  RouteTableEntry metric = Entry("0.0.0.0", "0.0.0.0", "192.168.1.1", 9);
  ASSERT_EQ(RouteTable_update_route_table_entry(Context(), &old_entry, &metric), 0u);
  auto rows = Table();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dwForwardMetric1, 9u) << "in place, first row still";
  RouteTableEntry hop = Entry("0.0.0.0", "0.0.0.0", "192.168.1.2", 9);
  // The entry with metric 9 is now the old one, since the first update put it in the table.
  ASSERT_EQ(RouteTable_update_route_table_entry(Context(), &metric, &hop), 0u);
  rows = Table();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back().dwForwardNextHop, Address("192.168.1.2")) << "deleted and added anew";
  RouteTableEntry absent = Entry("172.16.0.0", "255.240.0.0", "192.168.1.1", 1);
  EXPECT_EQ(RouteTable_update_route_table_entry(Context(), &absent, &absent), IPSEC_NOT_FOUND);
}

TEST_F(RouteTableTest, DeleteMatchesDestinationMaskAndInterface) {
  Learn(kIndex);
  // Destination and mask match row 2, but that row is on interface 1 and the context has learned
  // 108.
  RouteTableEntry loopback = Entry("127.0.0.0", "255.0.0.0", "0.0.0.0", 0);
  EXPECT_EQ(RouteTable_delete_route_table_entry(Context(), &loopback), IPSEC_NOT_FOUND) << "another interface";
  EXPECT_TRUE(Logged("os_delete_route_entry : didn't find the particular route entry"));
  RouteTableEntry subnet = Entry("192.168.1.0", "255.255.255.0", "1.2.3.4", 77);
  EXPECT_EQ(RouteTable_delete_route_table_entry(Context(), &subnet), 0u) << "next hop and metric not compared";
  // One of three rows is gone, so the refused delete above took nothing.
  EXPECT_EQ(Table().size(), 2u);
}

// Each failure of IP Helper under each operation: the status, and the operation's line with its
// message number (the platform has no message texts: the unknown-error form). The gets log no
// failed read of the table.
TEST_F(RouteTableTest, EachIpHelperFailureGivesItsLineAndMessageNumber) {
  Learn(kIndex);
  using iphlpapi::fake::Call;
  // This route is in the table and the next one differs from it in the metric alone, so the modify
  // cases reach SetIpForwardEntry instead of a delete and an add.
  RouteTableEntry present = Entry("192.168.1.0", "255.255.255.0", "192.168.1.10", 1);
  RouteTableEntry metric = Entry("192.168.1.0", "255.255.255.0", "192.168.1.10", 5);
  RouteTableEntry added = Entry("10.0.0.0", "255.0.0.0", "192.168.1.1", 5);
  struct Case {
    const char* what;
    Call call;
    // Wrapped so that operations with different arguments, two of them without an engine context,
    // run in one loop.
    std::function<std::uint32_t()> operation;
    std::uint32_t status;
    int message;  // -1: no line
    const char* line;
  };
  // Room for 8 rows where the table has 3, so a get can fail only through IP Helper and not for
  // lack of capacity.
  std::vector<RouteTableEntry> rows(8);
  std::vector<CompleteRouteTableEntry> complete(8);
  std::uint32_t count = 0;
  auto get = [&] { return RouteTable_get_route_table(Context(), rows.data(), &count, 8); };
  auto get_complete = [&] { return RouteTable_get_complete_route_table(nullptr, complete.data(), &count, 8); };
  auto modify = [&] { return RouteTable_update_route_table_entry(Context(), &present, &metric); };
  auto add = [&] { return RouteTable_add_route_table_entry(Context(), &added); };
  auto remove = [&] { return RouteTable_delete_route_table_entry(Context(), &present); };
  std::uint8_t hop[4] = {};
  std::uint8_t reserved[4] = {};
  const std::uint8_t destination[4] = {10, 9, 9, 9};
  auto next_hop = [&] { return os_router_find_next_hop(destination, hop, reserved); };
  const Case cases[] = {
      {"get, size", Call::kForwardTableSize, get, IPSEC_NO_MEMORY, -1, nullptr},
      {"get, read", Call::kForwardTableRead, get, IPSEC_NO_MEMORY, -1, nullptr},
      {"complete, size", Call::kForwardTableSize, get_complete, IPSEC_NO_MEMORY, -1, nullptr},
      {"complete, adapters", Call::kAdapters, get_complete, IPSEC_NO_MEMORY, 2216,
       "os_get_complete_route_table : GetAdaptersInfo failed, error = 31"},
      {"modify, size", Call::kForwardTableSize, modify, IPSEC_NO_MEMORY, 0,
       "os_modify_route_entry : GetIpForwardTable failed, unknown error = 31"},
      {"modify, read", Call::kForwardTableRead, modify, IPSEC_NO_MEMORY, 0,
       "os_modify_route_entry : GetIpForwardTable failed, unknown error = 31"},
      {"modify, set", Call::kSet, modify, IPSEC_NO_MEMORY, 0,
       "os_modify_route_entry : SetIpForwardEntry failed, unknown error = 31"},
      {"add", Call::kCreate, add, IPSEC_NO_MEMORY, 2218,
       "os_add_route_entry : CreateIpForwardEntry failed, unknown error = 31"},
      {"delete, size", Call::kForwardTableSize, remove, IPSEC_NO_MEMORY, 2219,
       "os_delete_route_entry : GetIpForwardTable failed, unknown error = 31"},
      {"delete, read", Call::kForwardTableRead, remove, IPSEC_NO_MEMORY, 2219,
       "os_delete_route_entry : GetIpForwardTable failed, unknown error = 31"},
      {"delete, delete", Call::kDelete, remove, IPSEC_NO_MEMORY, 2220,
       "os_delete_route_entry : DeleteIpForwardEntry failed, unknown error = 31"},
      {"next hop", Call::kBestRoute, next_hop, IPSEC_FAILURE, 2222,
       "os_router_find_next_hop : GetBestRoute failed, unknown error = 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing over the cases, so the text from this offset on is what this case
    // wrote.
    const std::size_t logged = Log().size();
    iphlpapi::fake::Fail(c.call, iphlpapi::kErrorGenFailure);
    EXPECT_EQ(c.operation(), c.status);
    // Cleared before the next case, which would otherwise meet this failure as well as its own;
    // delete, for example, reads the table before it deletes.
    iphlpapi::fake::Fail(c.call, iphlpapi::kNoError);
    const std::string lines = Log().substr(logged);
    if (c.line == nullptr) {
      EXPECT_EQ(lines.find("failed"), std::string::npos) << lines;
      continue;
    }
    char number[16];
    // The number is set right in ten columns, so 2216 becomes six spaces and four digits between
    // the colons. That is 12 characters and the ending null, which fit the 16 bytes.
    std::snprintf(number, sizeof number, ":%10d:", c.message);
    // Number, text and line end are searched as one string, so a right text under a wrong message
    // number does not pass.
    EXPECT_NE(lines.find(std::string(number) + c.line + "\r\n"), std::string::npos) << lines;
  }
  EXPECT_EQ(Table().size(), 3u) << "no failure changed the table";
}

}  // namespace
