// The record log: files read back by an independent reader (tests/kvfw/read_binlog.py), sizes,
// the lock, rotation through the shared flag word, write failures, and the time stamps with their
// daylight-saving rules (checked against the C library's zone database through date(1)).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "tests/kvfw/filter_fixture.h"

namespace kvtest {
namespace {

// The calendar clock the time stamps read (time(2) may run on a coarser clock a tick behind).
long Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long>(now.tv_sec);
}

std::string Reader(const std::string& file) {
  return Shell(std::string("python3 ") + KVFW_TEST_DIR + "/read_binlog.py '" + file + "'");
}

class BinLogTest : public FilterTest {
 protected:
  // One decision record through the filter: profile 1 without a rule file logs every datagram.
  void FilterUdp500() {
    const std::vector<std::uint8_t> frame = Frame({"", 17, {192, 0, 2, 7}, {198, 51, 100, 9}, 500, 4500});
    kvfw::KvFw_FilterPacket(state_, frame.data() + 14, static_cast<UINT>(frame.size() - 14));
  }
  void SetUp() override {
    FilterTest::SetUp();
    SetProfile(1);
  }
  void RequestRotation(std::int32_t value) {
    char flag[512];
    ASSERT_TRUE(kvfw::BinLog_FlagPath(kvfw::kFilterLog, flag, sizeof flag));
    const int fd = open(flag, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4), 0);
    auto* word = static_cast<std::int32_t*>(mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(word, MAP_FAILED);
    *word = value;
    munmap(word, 4);
  }
  std::int32_t RotationFlag() {
    char flag[512];
    kvfw::BinLog_FlagPath(kvfw::kFilterLog, flag, sizeof flag);
    std::int32_t value = -1;
    const int fd = open(flag, O_RDONLY);
    if (fd >= 0 && read(fd, &value, 4) != 4) value = -1;
    if (fd >= 0) close(fd);
    return value;
  }
};

TEST_F(BinLogTest, FilterRecordsAsAnIndependentReaderSeesThem) {
  kvfw::BinLog* log = kvfw::BinLog_Open(kvfw::kFilterLog, 'w');
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(kvfw::BinLog_RecordCount(log), 0);
  kvfw::BinLog_Close(log);
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 76u);
  EXPECT_EQ(Reader(LogPath()), "file size=76 version=1 state=0 device=9999999999999999 count=0 last=0\n");

  const long before = Now();
  FilterUdp500();
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 138u);
  FilterUdp500();
  const long after = Now();
  const std::string read = Reader(LogPath());
  const std::regex line(
      "record kind=1 length=62 previous=(0|42) stamp=([0-9]+) b=0 a=0x3 presence=0x007f "
      "srcmac=00:00:00:00:00:00 src=192.0.2.7 sport=500 dstmac=00:00:00:00:00:00 dst=198.51.100.9 dport=4500 "
      "text=UDP =101 A     ~\n");
  std::smatch match;
  std::string rest = read;
  ASSERT_TRUE(rest.starts_with("file size=200 version=1 state=0 device=9999999999999999 count=2 last=42\n")) << read;
  int records = 0;
  std::string previous = "0";
  while (std::regex_search(rest, match, line)) {
    EXPECT_EQ(match[1].str(), previous) << read;
    previous = "42";
    const long stamp = std::stol(match[2].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    rest = match.suffix();
    ++records;
  }
  EXPECT_EQ(records, 2) << read;
}

// The header's device identifier: the setting's first 16 bytes.
TEST_F(BinLogTest, DeviceIdentifierFromTheSetting) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const char16_t id[] = u"KV-0123456789ABCDEF";
  RegSetValueExW(key, u"DeviceId", 0, REG_SZ, reinterpret_cast<const BYTE*>(id), sizeof id);
  RegCloseKey(key);
  FilterUdp500();
  EXPECT_TRUE(Reader(LogPath()).starts_with("file size=138 version=1 state=0 device=KV-0123456789ABC count=1"))
      << Reader(LogPath());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN");
}

TEST_F(BinLogTest, FilesThatAreNotLogsAreRefused) {
  EXPECT_EQ(kvfw::BinLog_Open(u"\\other.kvl", 'w'), nullptr);  // no lock name
  EXPECT_EQ(kvfw::BinLog_Open(kvfw::kFilterLog, 'x'), nullptr);
  EXPECT_EQ(kvfw::BinLog_RecordCount(nullptr), -1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> busy(76, 0);
  busy[0] = 1;
  busy[1] = 1;
  const Case cases[] = {{"75 bytes", std::vector<std::uint8_t>(75, 0)}, {"empty", {}}, {"state byte set", busy}};
  for (const Case& c : cases) {
    WriteFile(LogPath(), c.bytes);
    EXPECT_EQ(kvfw::BinLog_Open(kvfw::kFilterLog, 'w'), nullptr) << c.name;
    EXPECT_EQ(kvfw::BinLog_Open(kvfw::kFilterLog, 'r'), nullptr) << c.name;
    FilterUdp500();
    EXPECT_EQ(std::filesystem::file_size(LogPath()), c.bytes.size()) << c.name;
  }
}

TEST_F(BinLogTest, RotationThroughTheSharedFlag) {
  FilterUdp500();
  FilterUdp500();
  RequestRotation(1);
  FilterUdp500();
  EXPECT_EQ(RotationFlag(), 0);
  const std::string rotated = root_.path() + "/kvlfl.kvl";
  EXPECT_TRUE(Reader(rotated).starts_with("file size=200 version=1 state=0 device=9999999999999999 count=2"))
      << Reader(rotated);
  EXPECT_TRUE(Reader(LogPath()).starts_with("file size=138 version=1 state=0 device=9999999999999999 count=1"))
      << Reader(LogPath());
  // The rotated file is still there: no record, no move, the request stays.
  RequestRotation(1);
  FilterUdp500();
  EXPECT_EQ(RotationFlag(), 1);
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 138u);
  EXPECT_EQ(std::filesystem::file_size(rotated), 200u);
  // Once a reader has taken the rotated file away, the next record rotates.
  std::filesystem::remove(rotated);
  FilterUdp500();
  EXPECT_EQ(RotationFlag(), 0);
  EXPECT_EQ(std::filesystem::file_size(rotated), 138u);
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 138u);
}

// The lock is held by its holder's open file: busy while another process holds it, free again
// the moment that process dies.
TEST_F(BinLogTest, LockIsHeldAcrossProcessesAndGoesWithItsHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    kvfw::BinLogLock* lock = kvfw::BinLog_AcquireLock(kvfw::kFilterLog);
    char byte = lock != nullptr ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kvfw::BinLog_Open(kvfw::kFilterLog, 'w'), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  FilterUdp500();
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  FilterUdp500();
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 138u);
}

// A record the file system does not take is not counted, and the file stays whole.
TEST_F(BinLogTest, FailedWriteIsNotCounted) {
  FilterUdp500();
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{150, 150};
    setrlimit(RLIMIT_FSIZE, &limit);
    kvfw::BinLog* log = kvfw::BinLog_Open(kvfw::kFilterLog, 'w');
    kvfw::BinLogRecordHeader header{};
    header.kind = 1;
    kvfw::BinLogFilterEntry entry{};
    entry.presence = kvfw::kFilterEntryAll;
    const int written = kvfw::BinLog_Append(&header, &entry, log);
    const long count = kvfw::BinLog_RecordCount(log);
    kvfw::BinLog_Close(log);
    _exit(log != nullptr && written == 0 && count == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Reader(LogPath()).starts_with("file size=138 version=1 state=0 device=9999999999999999 count=1 last=42"))
      << Reader(LogPath());
  FilterUdp500();
  EXPECT_TRUE(Reader(LogPath()).starts_with("file size=200 version=1 state=0 device=9999999999999999 count=2"));
}

TEST_F(BinLogTest, FixedBodiesAndOtherKinds) {
  kvfw::BinLog* log = kvfw::BinLog_Open(u"\\kvlsa.kvl", 'W');
  ASSERT_NE(log, nullptr);
  std::uint8_t body[48];
  for (int i = 0; i < 48; ++i) body[i] = static_cast<std::uint8_t>(i);
  kvfw::BinLogRecordHeader header{};
  header.kind = 3;
  header.code_a = 0x1234;
  header.code_b = 0x89ABCDEFu;
  EXPECT_EQ(kvfw::BinLog_Append(&header, body, log), 1);
  header.kind = 2;
  EXPECT_EQ(kvfw::BinLog_Append(&header, body, log), 0);
  header.kind = 4;
  EXPECT_EQ(kvfw::BinLog_Append(&header, body, log), 1);
  EXPECT_EQ(kvfw::BinLog_RecordCount(log), 2);
  kvfw::BinLog_Close(log);
  const std::string read = Reader(root_.path() + "/kvlsa.kvl");
  EXPECT_NE(read.find("file size=212 "), std::string::npos) << read;
  EXPECT_NE(read.find("record kind=3 length=68 previous=0 stamp=0 b=2309737967 a=0x1234 body=000102"), std::string::npos)
      << read;
  EXPECT_NE(read.find("record kind=4 length=68 previous=48 "), std::string::npos) << read;
}

// The zone of the time-stamp tests: daylight saving from the last Sunday in March at 02:00 to the
// last Sunday in October at 03:00 daylight time, one hour east of UTC (Central Europe).
TIME_ZONE_INFORMATION CentralEurope() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -60;
  zone.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
  zone.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  zone.DaylightBias = -60;
  return zone;
}

long DateSeconds(const char* zone, const std::string& local) {
  return std::stol(Shell(std::string("TZ=") + zone + " date -d '" + local + "' +%s"));
}

TEST(BinLogTimestamp, DaylightSavingTable) {
  struct Case {
    kvfw::BinLogLocalTime local;
    bool use_dst;
    const char* text;  // the same local time for date(1)
  };
  const Case cases[] = {
      {{2026, 7, 1, 12, 0, 0}, true, "2026-07-01 12:00:00"},
      {{2026, 12, 1, 12, 0, 0}, true, "2026-12-01 12:00:00"},
      {{2026, 3, 29, 1, 59, 59}, true, "2026-03-29 01:59:59"},
      {{2026, 3, 29, 3, 0, 0}, true, "2026-03-29 03:00:00"},
      {{2026, 10, 25, 1, 59, 0}, true, "2026-10-25 01:59:00 CEST"},
      // The repeated hour of the end day: the end rule's 03:00 daylight time is 02:00 standard time.
      {{2026, 10, 25, 2, 30, 0}, true, "2026-10-25 02:30:00 CET"},
      {{2026, 10, 25, 3, 0, 0}, true, "2026-10-25 03:00:00"},
      {{2026, 3, 28, 23, 0, 0}, true, "2026-03-28 23:00:00"},
      {{2026, 10, 26, 0, 30, 0}, true, "2026-10-26 00:30:00"},
      {{2028, 2, 29, 8, 0, 0}, true, "2028-02-29 08:00:00"},
  };
  const TIME_ZONE_INFORMATION zone = CentralEurope();
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<long>(kvfw::BinLog_TimestampOf(c.local, &zone, c.use_dst)), DateSeconds("Europe/Berlin", c.text))
        << c.text;
  // Without daylight saving a summer stamp is shifted by the bias only, as a winter one.
  const kvfw::BinLogLocalTime july{2026, 7, 1, 12, 0, 0};
  const kvfw::BinLogLocalTime december{2026, 12, 1, 12, 0, 0};
  EXPECT_EQ(static_cast<long>(kvfw::BinLog_TimestampOf(july, &zone, false)),
            DateSeconds("UTC", "2026-07-01 11:00:00"));
  EXPECT_EQ(kvfw::BinLog_TimestampOf(december, &zone, false) - kvfw::BinLog_TimestampOf(december, &zone, true), 0u);
  // A southern zone (Sydney): daylight saving across the new year.
  TIME_ZONE_INFORMATION south{};
  south.Bias = -600;
  south.StandardDate = {0, 4, 0, 1, 3, 0, 0, 0};
  south.DaylightDate = {0, 10, 0, 1, 2, 0, 0, 0};
  south.DaylightBias = -60;
  EXPECT_EQ(static_cast<long>(kvfw::BinLog_TimestampOf({2026, 1, 15, 12, 0, 0}, &south, true)),
            DateSeconds("Australia/Sydney", "2026-01-15 12:00:00"));
  EXPECT_EQ(static_cast<long>(kvfw::BinLog_TimestampOf({2026, 7, 15, 12, 0, 0}, &south, true)),
            DateSeconds("Australia/Sydney", "2026-07-15 12:00:00"));
  // An absolute date (a year in the rule) and a zone without a daylight date: no daylight saving.
  TIME_ZONE_INFORMATION absolute = zone;
  absolute.DaylightDate.wYear = 2026;
  EXPECT_EQ(kvfw::BinLog_TimestampOf(july, &absolute, true), kvfw::BinLog_TimestampOf(july, &zone, false));
  TIME_ZONE_INFORMATION plain{};
  plain.Bias = 300;
  EXPECT_EQ(static_cast<long>(kvfw::BinLog_TimestampOf(july, &plain, true)), DateSeconds("UTC", "2026-07-01 17:00:00"));
}

TEST(BinLogTimestamp, ZoneRulesFromTheLocalZone) {
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  TIME_ZONE_INFORMATION zone{};
  const DWORD id = GetTimeZoneInformation(&zone);
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
  EXPECT_EQ(zone.Bias, -60);
  EXPECT_EQ(zone.DaylightBias, -60);
  EXPECT_EQ(zone.StandardBias, 0);
  const SYSTEMTIME& on = zone.DaylightDate;
  const SYSTEMTIME& off = zone.StandardDate;
  EXPECT_EQ((std::vector<int>{on.wMonth, on.wDay, on.wDayOfWeek, on.wHour}), (std::vector<int>{3, 5, 0, 2}));
  EXPECT_EQ((std::vector<int>{off.wMonth, off.wDay, off.wDayOfWeek, off.wHour}), (std::vector<int>{10, 5, 0, 3}));
}

TEST(BinLogTimestamp, NowIsUtc) {
  const long before = Now();
  const auto stamp = static_cast<long>(kvfw::BinLog_Timestamp());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, Now());
}

}  // namespace
}  // namespace kvtest
