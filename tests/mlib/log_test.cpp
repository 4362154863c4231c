// Status codes, interlocked counters and the module log.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/coredll.h"
#include "mlib/log.h"
#include "mlib/mstatus.h"
#include "mlib_test_support.h"

namespace {

using mlibtest::DeviceRootTest;
using mlibtest::ReadHostFile;
using mlibtest::SplitLines;

// "%S Thread: %08x Process: %08x Level: %02X Msg: %08u " and the text; the time is the 24-hour
// form of the device locale.
const std::regex kModuleLine(R"(^(\d{2}):(\d{2}):(\d{2}) Thread: ([0-9a-f]{8}) Process: ([0-9a-f]{8}) Level: ([0-9A-F]{2}) Msg: (\d{8,10}) (.*)$)");

std::string Hex8(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

TEST(StatusCodeTest, ComparesAndConvertsAsItsValue) {
  StatusCode status = -5;
  EXPECT_TRUE(status == MERR_NOT_FOUND);
  EXPECT_TRUE(status != MSUCCESS);
  EXPECT_FALSE(status >= 0);
  EXPECT_LT(status, 0);
  StatusCode copy = status;
  status = MSUCCESS;
  EXPECT_TRUE(status >= 0);
  EXPECT_EQ(static_cast<std::int32_t>(copy), -5);
  status = copy;
  EXPECT_EQ(static_cast<std::int32_t>(status), -5);
}

TEST(AtomicCounterTest, ReturnsTheValueBeforeTheChange) {
  std::int32_t counter = 0;
  EXPECT_EQ(AtomicIncrement(counter), 0);
  EXPECT_EQ(AtomicIncrement(counter), 1);
  EXPECT_EQ(counter, 2);
  EXPECT_EQ(AtomicDecrement(counter), 2);
  EXPECT_EQ(AtomicDecrement(counter), 1);
  EXPECT_EQ(counter, 0);
}

TEST(GlobalLogTest, ExistsOnlyBetweenCreateAndDestroy) {
  EXPECT_EQ(GetGlobalLog(), nullptr);
  ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
  ASSERT_NE(GetGlobalLog(), nullptr);
  EXPECT_EQ(GetGlobalLog()->Level(), 0x20);
  EXPECT_FALSE(static_cast<FileLog*>(GetGlobalLog())->HasFile());
  DestroyGlobalLog();
  EXPECT_EQ(GetGlobalLog(), nullptr);
  DestroyGlobalLog();  // nothing to destroy
  // Logging without a log writes nothing and does not fail.
  LogError(GetGlobalLog(), 1, "dropped");
}

class ModuleLogTest : public DeviceRootTest {};

TEST_F(ModuleLogTest, LineHeaderFollowsTheFormat) {
  StartLog(0x20);
  LogError(GetGlobalLog(), 1234, "value %d text %s", 42, "abc");
  LogCritical(GetGlobalLog(), 4294967295u, "big number");

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kModuleLine)) << lines[0];
  EXPECT_LT(std::stoi(m[1]), 24);
  EXPECT_LT(std::stoi(m[2]), 60);
  EXPECT_LT(std::stoi(m[3]), 60);
  EXPECT_EQ(m[4], Hex8(GetCurrentThreadId()));
  EXPECT_EQ(m[5], Hex8(static_cast<unsigned>(getpid())));
  EXPECT_EQ(m[6], "20");
  EXPECT_EQ(m[7], "00001234");
  EXPECT_EQ(m[8], "value 42 text abc");
  ASSERT_TRUE(std::regex_match(lines[1], m, kModuleLine)) << lines[1];
  EXPECT_EQ(m[6], "10");
  EXPECT_EQ(m[7], "4294967295");
}

TEST_F(ModuleLogTest, LevelThresholdDecidesWhatIsWritten) {
  struct Case {
    int configured;
    std::vector<std::string> expectedLevels;  // of the lines written, in order
  };
  const Case cases[] = {
      {0x20, {"10", "20", "00"}},
      {0x10, {"10", "00"}},
      {0x30, {"10", "20", "30", "00"}},
      {0x40, {"10", "20", "30", "40", "00"}},
      {0xFF, {"10", "20", "30", "40", "00"}},
      {0, {"00"}},
      {-1, {"00"}},  // signed comparison: below zero suppresses all but LogAlways
  };
  for (const Case& c : cases) {
    StartLog(c.configured);
    Log* log = GetGlobalLog();
    LogCritical(log, 1, "critical");
    LogError(log, 2, "error");
    LogWarning(log, 3, "warning");
    LogInfo(log, 4, "info");
    LogAlways(log, 5, "always");
    std::vector<std::string> levels;
    for (const std::string& line : LogLines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kModuleLine)) << line;
      levels.push_back(m[6]);
    }
    EXPECT_EQ(levels, c.expectedLevels) << "configured level " << c.configured;
    DestroyGlobalLog();
  }
}

TEST_F(ModuleLogTest, PiecesUnderTheLineLockMakeOneLine) {
  StartLog();
  Log* log = GetGlobalLog();
  {
    SyncLock lock(log->LineLock());
    log->Write(true, 0x50, 7, "first %d", 1);
    log->Write(false, 0x50, 7, ", second %s", "2");
    log->EndLine();
  }
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kModuleLine)) << lines[0];
  EXPECT_EQ(m[6], "50");
  EXPECT_EQ(m[8], "first 1, second 2");
}

TEST_F(ModuleLogTest, FlushPushesOutTheUnendedPieceOnce) {
  StartLog();
  Log* log = GetGlobalLog();
  SyncLock lock(log->LineLock());
  log->Flush();  // nothing pending: nothing written
  EXPECT_EQ(ReadHostFile(Host("/log.txt")), "");
  log->Write(true, 0x40, 5, "started %d", 1);
  log->Flush();
  std::string flushed = ReadHostFile(Host("/log.txt"));
  EXPECT_NE(flushed.find("Msg: 00000005 started 1"), std::string::npos) << flushed;
  EXPECT_EQ(flushed.find('\n'), std::string::npos);
  log->Flush();
  EXPECT_EQ(ReadHostFile(Host("/log.txt")), flushed);  // not written twice
  log->Write(false, 0x40, 5, ", ended");
  log->EndLine();
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kModuleLine)) << lines[0];
  EXPECT_EQ(m[8], "started 1, ended");
}

TEST_F(ModuleLogTest, MessageReachesFileAndStandardOutputIntact) {
  // The arguments serve twice (file and console); both copies must carry the same text.
  StartLog();
  testing::internal::CaptureStdout();
  LogWarning(GetGlobalLog(), 9, "%s-%d-%s-%x-%c", "alpha", 12345, "omega", 0xBEEFu, 'z');
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "alpha-12345-omega-beef-z\n");
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(Logged("Msg: 00000009 alpha-12345-omega-beef-z"));
}

TEST_F(ModuleLogTest, LogWithoutFileWritesOnlyToStandardOutput) {
  ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
  testing::internal::CaptureStdout();
  LogError(GetGlobalLog(), 1, "console only %d", 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "console only 3\n");
}

TEST_F(ModuleLogTest, AllocationFailureReportNamesVariableFileAndLine) {
  StartLog(0x20);
  LogAllocationFailure("rpThread", "mlib/threadpool.cpp", 77);
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(Logged("Level: 20 Msg: 63297604 Allocation Failed for rpThread in file mlib/threadpool.cpp line 77"));
}

TEST_F(ModuleLogTest, FileIsEmptiedAtOpenWhenNoOtherWriterHasIt) {
  StartLog();
  LogError(GetGlobalLog(), 1, "old run");
  DestroyGlobalLog();
  StartLog();
  LogError(GetGlobalLog(), 2, "new run");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Logged("new run"));
}

TEST_F(ModuleLogTest, SecondCopyInTheProcessNeitherEmptiesNorMixesTheFile) {
  // kvvpn's log and the log of the IKE service it hosts are two FileLog objects on one file.
  FileLog host;
  host.SetLevel(0x40);
  host.OpenFile("\\shared.txt");
  ASSERT_TRUE(host.HasFile());
  LogError(&host, 1, "host started");

  FileLog service;
  service.SetLevel(0x40);
  service.OpenFile("\\shared.txt");
  ASSERT_TRUE(service.HasFile());

  constexpr int kLines = 200;
  std::thread hostWriter([&] {
    for (int i = 0; i < kLines; ++i) LogInfo(&host, 2, "host line %d with some padding text", i);
  });
  std::thread serviceWriter([&] {
    for (int i = 0; i < kLines; ++i) LogInfo(&service, 3, "service line %d with other padding", i);
  });
  hostWriter.join();
  serviceWriter.join();

  std::vector<std::string> lines = SplitLines(ReadHostFile(Host("/shared.txt")));
  ASSERT_EQ(lines.size(), 1u + 2 * kLines);
  EXPECT_NE(lines[0].find("host started"), std::string::npos);
  int hostLines = 0, serviceLines = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kModuleLine)) << line;
    hostLines += m[8].str().rfind("host line", 0) == 0;
    serviceLines += m[8].str().rfind("service line", 0) == 0;
  }
  EXPECT_EQ(hostLines, kLines);
  EXPECT_EQ(serviceLines, kLines);
}

TEST_F(ModuleLogTest, PathOutsideTheDeviceRootOpensNoFile) {
  FileLog log;
  log.OpenFile("\\..\\escape.txt");
  EXPECT_FALSE(log.HasFile());
  log.OpenFile("\\missing-folder\\x.txt");
  EXPECT_FALSE(log.HasFile());
}

// The gates' clock in these tests.
std::uint64_t g_now = 0;
std::uint64_t Now() { return g_now; }

class RepeatGateTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    g_now = 1000;
    SetLogRepeatClock(Now);
  }
  void TearDown() override {
    SetLogRepeatClock(nullptr);
    DeviceRootTest::TearDown();
  }
  // The texts of the log's lines, without their headers.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : LogLines()) {
      std::smatch m;
      texts.push_back(std::regex_match(line, m, kModuleLine) ? m[8].str() : line);
    }
    return texts;
  }
};

TEST_F(RepeatGateTest, OneLineAnIntervalWithTheCountLeftOut) {
  StartLog(LOG_LEVEL_ERROR);
  LogRepeatGate gate;
  auto refuse = [&](int n) { LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 7, "refused %d", n); };
  refuse(1);                                  // the first of a run is written
  for (int i = 2; i <= 4; ++i) refuse(i);     // held back within the interval
  LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_INFO, 7, "below the level %d", 0);  // not even counted
  g_now += kLogRepeatIntervalMs - 1;
  refuse(5);                                  // still within it
  g_now += 1;
  refuse(6);                                  // the interval is over: written, with the four
  refuse(7);
  g_now += 3 * kLogRepeatIntervalMs;
  refuse(8);                                  // a quiet stretch: written, with the one
  g_now += kLogRepeatIntervalMs;
  refuse(9);                                  // nothing held back since
  EXPECT_EQ(Texts(), (std::vector<std::string>{"refused 1", "refused 6 ... 4 more like it",
                                               "refused 8 ... 1 more like it", "refused 9"}));
  EXPECT_TRUE(Logged("Level: 20 Msg: 00000007 refused 6 ... 4 more like it"));

  // Each place keeps its own gate: another line is not held back by this one's.
  LogRepeatGate other;
  LogRepeated(other, GetGlobalLog(), LOG_LEVEL_ERROR, 8, "other");
  EXPECT_EQ(Texts().back(), "other");
}

// Past its limit the file is renamed once to its backup and started afresh, so the two never hold
// much more than twice the limit; a second writer of the same file follows it to the fresh one.
TEST_F(ModuleLogTest, FilePastItsLimitIsRenamedToItsBackupAndStartedAfresh) {
  constexpr std::uint32_t kLimit = 4096;
  FileLog log;
  log.SetLevel(LOG_LEVEL_ERROR);
  log.SetFileLimit(kLimit);
  log.OpenFile("\\limited.txt");
  ASSERT_TRUE(log.HasFile());
  FileLog second;  // as kvvpn and the IKE service it hosts
  second.SetFileLimit(kLimit);
  second.OpenFile("\\limited.txt");
  ASSERT_TRUE(second.HasFile());

  const std::string file = Host("/limited.txt");
  const std::string backup = Host("/limited.txt.bak");
  int written = 0;
  while (!std::filesystem::exists(backup) && written < 1000) LogError(&log, 1, "line %d of the first file", written++);
  ASSERT_TRUE(std::filesystem::exists(backup)) << "never rotated";
  const std::uint64_t backupSize = std::filesystem::file_size(backup);
  EXPECT_GT(backupSize, kLimit);
  EXPECT_LT(backupSize, kLimit + 200);  // the line that passed the limit, no more
  EXPECT_NE(ReadHostFile(backup).find("line 0 of the first file"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);

  LogError(&second, 2, "the second writer's line");  // lands in its file, now the backup, and
  LogError(&second, 3, "the second writer's next line");  // it then follows to the fresh file
  LogError(&log, 4, "the first writer's next line");
  const std::string fresh = ReadHostFile(file);
  EXPECT_NE(fresh.find("the second writer's next line"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("the first writer's next line"), std::string::npos) << fresh;

  // Many limits' worth of lines: the file and its backup stay bounded.
  for (int i = 0; i < 2000; ++i) LogError(&log, 5, "line %d of many, with padding to fill the file", i);
  EXPECT_LE(std::filesystem::file_size(file), kLimit + 200);
  EXPECT_LE(std::filesystem::file_size(backup), kLimit + 200);
  EXPECT_NE(ReadHostFile(file).find("line 1999 of many"), std::string::npos);
}

}  // namespace
