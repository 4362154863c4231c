// The control client's OS port: the pointer checks on every kind of page, the component's log
// level at start-up, the level table of os_log, registry reads by size, and threads.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstring>

#include "client_fixture.h"
#include "mlib/log.h"
#include "q2control/client/os_port.h"

namespace {

using namespace q2control;
using q2test::ClientTest;

// Exercises the OS port directly, without a control server. The pointer checks need only a memory
// map, while the other tests use the ClientTest frame for its registry and log file. Registry
// values that steer the start-up are set before the port starts. Tests that call Start leave the
// terminate to the frame; those that call Q2ControlLib_initialize themselves must pair each call
// with a terminate.
TEST(OsPortPointerChecks, TellUnmappedReadOnlyAndWritableMemoryApart) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One mapping of four pages keeps the neighbours known: writable, read-only, no access,
  // unmapped. Ranges that cross a page border depend on that order.
  void* map = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map);
  // The fill has to come before mprotect, because the second page cannot be written afterwards.
  std::memset(base, 0x5A, 2 * page);
  ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
  ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
  ASSERT_EQ(munmap(base + 3 * page, page), 0);
  // A range is only as good as its worst byte. Sixteen bytes from base + page - 8 put eight in the
  // writable page and eight in the read-only one, so they are readable but not writable. The
  // wrapping range has three bytes left before the top of the address space and asks for eight.
  // Null passes only with length 0.
  const struct {
    const char* what;
    const void* at;
    std::uint32_t length;
    std::uint32_t readable;
    std::uint32_t writable;
  } cases[] = {
      {"writable page", base, 16, 1, 1},
      {"read-only page", base + page, 16, 1, 0},
      {"no-access page", base + 2 * page, 16, 0, 0},
      {"unmapped page", base + 3 * page, 16, 0, 0},
      {"writable into read-only", base + page - 8, 16, 1, 0},
      {"read-only into no-access", base + 2 * page - 4, 8, 0, 0},
      {"null with a length", nullptr, 4, 0, 0},
      {"null without a length", nullptr, 0, 1, 1},
      {"range that wraps", reinterpret_cast<void*>(~std::uintptr_t{0} - 2), 8, 0, 0},
  };
  for (const auto& c : cases) {
    // Only zero or nonzero counts here, so the checks may return any nonzero value for yes.
    EXPECT_EQ(os_is_readable(c.at, c.length) != 0, c.readable != 0) << c.what;
    EXPECT_EQ(os_is_writable(c.at, c.length) != 0, c.writable != 0) << c.what;
  }
  // The checks change nothing.
  EXPECT_EQ(base[page], 0x5A);
  EXPECT_EQ(base[0], 0x5A);
  munmap(base, 3 * page);
}

// The level comes from the component's own key, is 16 without a value, and 0 silences the start-up
// lines. A component named like the program uses the module key's own value instead.
TEST_F(ClientTest, StartUpLinesShowTheComponentsLogLevel) {
  std::string program = q2test::ProgramName();
  std::string shouted = program;
  // The upper-case name shows that this match ignores case. The cast is needed because toupper is
  // undefined for negative characters.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  q2test::SetModuleDword("IPSec/LogLevel", 0x30);
  q2test::SetModuleDword("Silent/LogLevel", 0);
  q2test::SetModuleDword("LogLevel", 0x22);  // the module key's own value
  const struct {
    std::string component;
    const char* level_line;  // null: no start-up lines
  } cases[] = {
      {"Q2Connect2IPSec", "LogLevel Set to 00000010"},  // no value: 16
      {"IPSec", "LogLevel Set to 00000030"},
      {"Silent", nullptr},
      {shouted, "LogLevel Set to 00000022"},
  };
  for (const auto& c : cases) {
    // Each round starts without a log, so a line from an earlier component cannot satisfy the
    // search.
    std::filesystem::remove(root_.path() + "/Windows/" + program + ".txt");
    ASSERT_EQ(Q2ControlLib_initialize(c.component.c_str(), "\\Windows\\any.exe"), 0u) << c.component;
    std::string log = Log();
    if (c.level_line == nullptr) {
      EXPECT_EQ(log.find("started at"), std::string::npos) << log;
      EXPECT_EQ(log.find("LogLevel Set to"), std::string::npos) << log;
    } else {
      // Line pads the number to eight digits, so the search is for "Msg: 00000715 IPSec started at
      // <UNKNOWN>" in the second round.
      EXPECT_NE(log.find(q2test::Line(715, c.component + " started at <UNKNOWN>")), std::string::npos) << log;
      EXPECT_NE(log.find(q2test::Line(716, c.level_line)), std::string::npos) << log;
    }
    // The global mutex exists (and is recursive) while the port runs.
    EXPECT_EQ(os_global_lock(), 0u);
    EXPECT_EQ(os_global_lock(), 0u);
    os_global_unlock();
    os_global_unlock();
    EXPECT_EQ(Q2ControlLib_terminate(), 0u);
  }
}

// Two users of the port in one process (the VPN client core and the IKE service it hosts): the
// first one's terminate leaves the second with a working global mutex, and a thread holding it
// keeps the same mutex across the other user's start.
TEST_F(ClientTest, ASecondStartSharesTheMutexesUntilTheLastTerminate) {
  ASSERT_EQ(Q2ControlLib_initialize("Q2Connect2IPSec", "\\Windows\\any.exe"), 0u);
  ASSERT_EQ(os_global_lock(), 0u);
  ASSERT_EQ(Q2ControlLib_initialize("IPSec", "\\Windows\\any.exe"), 0u);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    os_global_lock();
    entered.store(true);
    os_global_unlock();
  });
  // Gives the other thread time to reach the lock. If the second start had replaced the mutex, it
  // would get in now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load()) << "the second start made a new mutex beside the held one";
  // Must come before the join, which would otherwise wait forever for a thread blocked on this
  // mutex.
  os_global_unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(Q2ControlLib_terminate(), 0u);
  EXPECT_EQ(os_global_lock(), 0u) << "the mutex went with the first of two terminates";
  os_global_unlock();
  EXPECT_EQ(Q2ControlLib_terminate(), 0u);
}

// Levels 0x00, 0x10, 0x30 and 0x40 are written once the threshold reaches them: 0x40 fails at 0x3F
// and passes at 0x40. Levels 0x20, 0x15 and those from 0x50 up stay out in every row, even at
// 0xFF.
TEST_F(ClientTest, LogLevelTableAndTheProcessLogsThreshold) {
  Start();
  const struct {
    std::uint32_t level;
    int threshold;
    bool written;
  } cases[] = {
      {0x00, 0x10, true},  {0x10, 0x10, true},  {0x20, 0x10, false}, {0x30, 0x30, true},
      {0x40, 0x3F, false}, {0x40, 0x40, true},  {0x40, 0xFF, true},  {0x50, 0xFF, false},
      {0x60, 0xFF, false}, {0x70, 0xFF, false}, {0x0FFFFFFF, 0xFF, false}, {0x15, 0xFF, false},
  };
  int line = 0;
  for (const auto& c : cases) {
    GetGlobalLog()->SetLevel(c.threshold);
    const std::string text = "row " + std::to_string(line++);
    os_log(c.level, 4321, "%s", text.c_str());
    GetGlobalLog()->Flush();
    // The line end is part of the search, or "row 1" would also be found in "row 10". Either style
    // of line end is accepted.
    EXPECT_EQ(Logged(q2test::Line(4321, text) + "\n") || Logged(q2test::Line(4321, text) + "\r\n"), c.written)
        << std::hex << c.level << " at threshold " << c.threshold << "\n"
        << Log();
  }
}

TEST_F(ClientTest, RegistryReadsBySize) {
  q2test::SetModuleDword("Glue/Word", 0xA1B2C3D4);
  Start();
  os_registry_key key = nullptr;
  ASSERT_EQ(os_registry_open_key(&key, "Glue"), 0u);
  std::uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  std::uint32_t length = 0;
  // A short read succeeds and gives the low bytes first: two bytes of 0xA1B2C3D4 are D4 C3. The
  // 0xEE filler shows where the copy stopped.
  ASSERT_EQ(os_registry_read_value(key, "Word", bytes, 2, &length), 0u);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(bytes[0], 0xD4);
  EXPECT_EQ(bytes[1], 0xC3);
  EXPECT_EQ(bytes[2], 0xEE) << "nothing past the two bytes";
  ASSERT_EQ(os_registry_read_value(key, "Word", bytes, 4, &length), 0u);
  EXPECT_EQ(length, 4u);
  const std::uint8_t little[4] = {0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::memcmp(bytes, little, 4), 0);
  EXPECT_EQ(os_registry_read_value(key, "Missing", bytes, 4, &length), Q2_NOT_FOUND);
  os_registry_close_key(&key);
  EXPECT_EQ(key, nullptr);
}

TEST_F(ClientTest, ThreadGetsACopyOfItsDataAndALengthOfZero) {
  Start();
  // Static, so that the routine can use them without a capture and still convert to a plain
  // function pointer. The length starts at 99 to tell a real 0 from no call.
  static std::atomic<int> calls{0};
  static std::atomic<std::uint32_t> seen_length{99};
  static std::atomic<bool> had_pointer{false};
  static std::atomic<std::uint32_t> seen_word{0};
  auto routine = [](void* data, std::uint32_t length) {
    had_pointer = data != nullptr;
    seen_length = length;
    if (length == 4) {
      std::uint32_t word;
      std::memcpy(&word, data, 4);
      seen_word = word;
    }
    // Counted last, because the test reads the other values as soon as it sees the count change.
    ++calls;
  };
  ASSERT_EQ(os_thread_start(routine, nullptr, 0), 0u);
  ASSERT_TRUE(q2test::Eventually([] { return calls.load() == 1; }));
  // Even without data the routine is handed a pointer that is not null, so length is what tells it
  // there is nothing to read.
  EXPECT_TRUE(had_pointer.load());
  EXPECT_EQ(seen_length.load(), 0u);
  std::uint32_t word = 0x12345678;
  ASSERT_EQ(os_thread_start(routine, &word, 4), 0u);
  word = 0;  // the caller's data may change at once
  ASSERT_TRUE(q2test::Eventually([] { return calls.load() == 2; }));
  EXPECT_EQ(seen_word.load(), 0x12345678u);
}

}  // namespace
