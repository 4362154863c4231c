// The engine's operating-system layer: memory, the address parser, the log, byte helpers,
// pointer checks, the stubs and select.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "mlib/ipaddress.h"
#include "numeric_lookup.h"

namespace {

TEST(OsMemory, RoundsTo16AndCountsWhatIsOut) {
  std::uint32_t before = os_allocation_total();
  void* one = os_malloc(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(os_allocation_total() - before, 16u);
  void* seventeen = os_malloc(17);
  EXPECT_EQ(os_allocation_total() - before, 48u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(one) % 8, 0u);
  os_free(one);
  EXPECT_EQ(os_allocation_total() - before, 32u);
  os_free(seventeen);
  os_free(nullptr);
  EXPECT_EQ(os_allocation_total(), before);

  os_set_allocation_cap(1);
  void* fits = os_malloc(1000);
  EXPECT_NE(fits, nullptr);
  EXPECT_EQ(os_malloc(100), nullptr);  // 1008 + 100 passes 1024
  os_set_allocation_cap(0);
  os_free(fits);
}

TEST(OsAddress, StrictDottedAddresses) {
  struct Case {
    const char* text;
    std::uint32_t length;
    std::uint8_t bytes[4];
  };
  const Case cases[] = {
      {"127.0.0.1", 9, {0x7F, 0, 0, 1}},
      {"127.0.0.1 ", 10, {0x7F, 0, 0, 1}},     // ended by a blank
      {"10.1.2.3 junk", 13, {10, 1, 2, 3}},    // the blank ends the text
      {"192.168.100.254", 15, {192, 168, 100, 254}},
      {"127.0.0.15", 9, {0x7F, 0, 0, 1}},      // the length ends the text
      {"0.0.0.0", 7, {0, 0, 0, 0}},
      {"10.0.0.1", 8, {10, 0, 0, 1}},
      {"010.0.0.1", 9, {0, 0, 0, 0}},          // a leading zero
      {"10.00.0.1", 9, {0, 0, 0, 0}},
      {"10.0.0.01", 9, {0, 0, 0, 0}},
      {"1270.0.0.1", 10, {0, 0, 0, 0}},        // a part of four digits
      {"256.0.0.1", 9, {0, 0, 0, 0}},          // above 255
      {"1.2.3", 5, {0, 0, 0, 0}},              // three parts
      {"1.2.3.4.5", 9, {0, 0, 0, 0}},          // five parts
      {"1..3.4", 6, {0, 0, 0, 0}},             // an empty part
      {"1.2.3.", 6, {0, 0, 0, 0}},
      {"a.b.c.d", 7, {0, 0, 0, 0}},
      {"1.2.3.4x", 8, {0, 0, 0, 0}},
      {"", 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::uint32_t address = os_ip_address_from_string(c.text, c.length);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    EXPECT_EQ(std::memcmp(bytes, c.bytes, 4), 0) << "\"" << c.text << "\" gave " << int{bytes[0]} << "." << int{bytes[1]}
                                                 << "." << int{bytes[2]} << "." << int{bytes[3]};
  }
  EXPECT_EQ(os_ip_address_from_string(nullptr, 5), 0u);
}

// What the Windows Sockets layer's own lookup gives for a numeric text, without a name server.
int NumericLookup(const char* name, std::uint8_t address[4]) {
  return SystemNumericLookup(name, address) == 0 ? 0 : winsock::WSAHOST_NOT_FOUND;
}

// One text, one address: the engine's parser, the base library's ResolveName and the Windows
// Sockets look-up either give the same address for a text or all refuse it.
TEST(OsAddress, EveryDottedReaderAgrees) {
  struct Case {
    const char* text;
    std::uint32_t address;  // in dotted order; 0 where every reader refuses the text
  };
  const Case cases[] = {
      {"10.0.0.1", 0x0A000001}, {"192.168.1.20", 0xC0A80114}, {"010.0.0.1", 0},
      {"10.00.0.1", 0},         {"10.0.0.010", 0},            {"300.1.2.3", 0},
  };
  winsock::WSADATA data;
  ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(1, 1), &data), 0);
  winsock::HostLookup previous = winsock::SetHostLookup(NumericLookup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(c.address >> 24), static_cast<std::uint8_t>(c.address >> 16),
                                   static_cast<std::uint8_t>(c.address >> 8), static_cast<std::uint8_t>(c.address)};
    std::uint32_t wire;
    std::memcpy(&wire, bytes, 4);
    EXPECT_EQ(os_ip_address_from_string(c.text, static_cast<std::uint32_t>(std::strlen(c.text))), wire);

    IPAddress resolved(9, 9, 9, 9);
    EXPECT_EQ(resolved.ResolveName(c.text), c.address != 0 ? MSUCCESS : MERR_NOT_FOUND);
    if (c.address != 0) {
      EXPECT_EQ(resolved, IPAddress(bytes));
    }

    winsock::hostent* host = winsock::gethostbyname(c.text);
    ASSERT_EQ(host != nullptr, c.address != 0);
    if (host != nullptr) {
      EXPECT_EQ(std::memcmp(host->h_addr_list[0], bytes, 4), 0);
    }
  }
  winsock::SetHostLookup(previous);
  winsock::WSACleanup();
}

TEST(OsBytes, HelpersAndPointerChecks) {
  const std::uint8_t zeros[5] = {};
  const std::uint8_t mixed[3] = {0xFF, 0xFF, 0xFE};
  EXPECT_EQ(os_bytes_equal(zeros, 0, 5), 1u);
  EXPECT_EQ(os_bytes_equal(mixed, 0xFF, 3), 0u);
  EXPECT_EQ(os_bytes_equal(mixed, 0xFF, 2), 1u);
  EXPECT_EQ(os_bytes_equal(nullptr, 7, 0), 1u);
  EXPECT_LT(os_memcmp(mixed + 2, mixed, 1), 0);

  int local = 0;
  EXPECT_EQ(os_check_read(&local, sizeof local), 1u);
  EXPECT_EQ(os_check_write(&local, sizeof local), 1u);
  EXPECT_EQ(os_check_read(nullptr, 0), 1u);
  EXPECT_EQ(os_check_read(nullptr, 4), 0u);
  EXPECT_EQ(os_check_read(reinterpret_cast<void*>(0x10), 4), 0u);  // the first page is never mapped
  EXPECT_EQ(os_check_read(reinterpret_cast<void*>(~std::uintptr_t{0} - 2), 8), 0u);  // wraps

  volatile std::uint32_t counter = 5;
  EXPECT_EQ(os_counter_increment(&counter), 5u);
  EXPECT_EQ(os_counter_decrement(&counter), 6u);
  EXPECT_EQ(counter, 5u);
}

// Four pages: read-write, read-only, no access, unmapped.
class PageKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(map);
    std::memset(base_, 0x5A, 2 * page_);
    ASSERT_EQ(mprotect(Page(1), page_, PROT_READ), 0);
    ASSERT_EQ(mprotect(Page(2), page_, PROT_NONE), 0);
    ASSERT_EQ(munmap(Page(3), page_), 0);
  }
  void TearDown() override { munmap(base_, 3 * page_); }
  std::uint8_t* Page(int index) { return base_ + index * page_; }

  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST_F(PageKinds, ChecksTellReadableWritableAndNeitherApart) {
  struct Case {
    const char* name;
    std::ptrdiff_t offset;  // from the start of the read-write page
    std::uint32_t n;
    std::uint32_t readable;
    std::uint32_t writable;
  };
  const auto page = static_cast<std::ptrdiff_t>(page_);
  const Case cases[] = {
      {"read-write", 0, 16, 1, 1},
      {"read-write to its last byte", page - 4, 4, 1, 1},
      {"read-only", page + 8, 16, 1, 0},
      {"read-write into read-only", page - 2, 4, 1, 0},
      {"unaligned in read-only", page + 3, 1, 1, 0},
      {"no access", 2 * page, 4, 0, 0},
      {"read-only into no access", 2 * page - 1, 2, 0, 0},
      {"unmapped", 3 * page + 100, 8, 0, 0},
      {"across all four", 0, static_cast<std::uint32_t>(4 * page), 0, 0},
      {"nothing of a no-access page", 2 * page, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_check_read(base_ + c.offset, c.n), c.readable);
    EXPECT_EQ(os_check_write(base_ + c.offset, c.n), c.writable);
  }
  // The checks changed nothing.
  for (std::size_t i = 0; i < 2 * page_; ++i) ASSERT_EQ(base_[i], 0x5A) << i;
}

TEST_F(PageKinds, EngineCallRefusesAReadOnlyBuffer) {
  std::uint32_t used = 0;
  EXPECT_EQ(IPSecEngine_get_capabilites(nullptr, Page(1), 64, &used), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPSecEngine_get_capabilites(nullptr, Page(0), 64, reinterpret_cast<std::uint32_t*>(Page(1))),
            IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPSecEngine_get_capabilites(nullptr, Page(2), 64, &used), IPSEC_BAD_ARGUMENT);
  std::uint32_t status = IPSecEngine_get_capabilites(nullptr, Page(0), static_cast<std::uint32_t>(page_), &used);
  EXPECT_TRUE(status == IPSEC_SUCCESS || status == IPSEC_BUFFER_TOO_SMALL) << std::hex << status;
}

// A synchronize returns only once the readers that entered before it have left (sections nest and
// leave in any order); without readers it does not wait, nor for a reader that came after it.
TEST(OsReadSections, SynchronizeWaitsForTheReadersBeforeIt) {
  os_read_domain domain{};
  os_read_domain_init(&domain);
  os_read_synchronize(&domain);
  std::uint32_t first = os_read_enter(&domain);
  std::uint32_t second = os_read_enter(&domain);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    os_read_synchronize(&domain);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  os_read_leave(&domain, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done.load()) << "one reader is still in";
  os_read_leave(&domain, second);
  writer.join();
  EXPECT_TRUE(done.load());
  // A reader that came in while a synchronize waited does not hold it.
  std::uint32_t before = os_read_enter(&domain);
  const std::uint32_t epoch = std::atomic_ref<std::uint32_t>(domain.epoch).load();
  done = false;
  std::thread waiting([&] {
    os_read_synchronize(&domain);
    done = true;
  });
  while (std::atomic_ref<std::uint32_t>(domain.epoch).load() == epoch) std::this_thread::yield();
  std::uint32_t after = os_read_enter(&domain);
  os_read_leave(&domain, before);
  waiting.join();
  EXPECT_TRUE(done.load());
  os_read_leave(&domain, after);
  os_read_synchronize(&domain);
}

TEST(OsStubs, RegistryAlwaysFailsAndParametersDoNothing) {
  os_registry_key key = reinterpret_cast<os_registry_key>(1);
  EXPECT_EQ(os_registry_open_key(&key, "anything"), IPSEC_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  std::uint32_t value = 0;
  EXPECT_EQ(os_registry_read_value(key, "FragmentTimeout", &value, 4), IPSEC_NOT_FOUND);
  os_registry_close_key(key);
  os_reserved_set(9);
  EXPECT_EQ(os_reserved_get(), 0u);
  const std::uint8_t address[4] = {1, 2, 3, 4};
  EXPECT_EQ(os_address_hook(address), address);
  os_event event = reinterpret_cast<os_event>(1);
  EXPECT_EQ(os_event_create(&event), 0u);
  os_event_set(event);
  os_event_reset(event);
  os_event_destroy(event);
}

TEST(OsSocket, SelectWaitsForReadability) {
  winsock::WSADATA data;
  ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(1, 1), &data), 0);
  // A connected pair on the loopback address.
  winsock::sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = winsock::htonl(0x7F000001);
  os_socket_t listener = os_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, OS_INVALID_SOCKET);
  const int one = 1;
  EXPECT_EQ(os_setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  ASSERT_EQ(os_bind(listener, reinterpret_cast<winsock::sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(os_listen(listener, 1), 0);
  int length = sizeof address;
  ASSERT_EQ(winsock::getsockname(listener, reinterpret_cast<winsock::sockaddr*>(&address), &length), 0);
  os_socket_t client = os_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(winsock::connect(client, reinterpret_cast<winsock::sockaddr*>(&address), sizeof address), 0);
  os_socket_t server = os_accept(listener, nullptr, nullptr);
  ASSERT_NE(server, OS_INVALID_SOCKET);

  EXPECT_EQ(os_select_read(server, 5), 0);  // time-out
  const char byte = 'x';
  ASSERT_EQ(os_send(client, &byte, 1, 0), 1);
  EXPECT_EQ(os_select_read(server, 1500), 1);  // at once, not after 1.5 s
  char read = 0;
  EXPECT_EQ(os_recv(server, &read, 1, 0), 1);
  EXPECT_EQ(read, 'x');
  for (os_socket_t s : {server, client, listener}) EXPECT_EQ(os_closesocket(s), 0);
  EXPECT_EQ(os_select_read(-1, 0), -1);
  winsock::WSACleanup();
}

TEST(OsClock, DeviceClockNeverGoesBackAndATestClockReplacesIt) {
  std::uint64_t first = os_get_time();
  std::uint64_t second = os_get_time();
  EXPECT_GE(second, first);
  ndis::ManualClock clock(42);
  os_set_clock(&clock);
  EXPECT_EQ(os_get_time(), 42u);
  os_set_clock(nullptr);
  EXPECT_GE(os_get_time(), second);
}

using OsLogTest = EngineTest;

TEST_F(OsLogTest, LinesCarryTimeAndNumberAndFollowTheThreshold) {
  SetLogLevel(32);
  DebugLogInit();
  EXPECT_EQ(os_get_log_level(), 32u);
  os_log_printf(0x30, 1, "not written %d", 1);
  os_log_printf(0x20, 2, "written %d", 2);
  os_log_printf(0x10, 3, "also %s", "written");
  std::string log = Log();
  EXPECT_EQ(log.find("not written"), std::string::npos);
  EXPECT_EQ(log,
            "KestrovaVPN---0000000000000000100000:         2:written 2\r\n"
            "KestrovaVPN---0000000000000000100000:         3:also written\r\n");
}

TEST_F(OsLogTest, LevelChangesOnlyWhileLoggingIsOn) {
  os_set_log_level(0x40);
  EXPECT_EQ(os_get_log_level(), 0x40u);
  EXPECT_TRUE(Logged(":       727:LogLevel Set to 00000040\r\n"));
  os_set_log_level(0);  // logged, then off
  EXPECT_EQ(os_get_log_level(), 0u);
  std::string before = Log();
  os_set_log_level(0x20);
  EXPECT_EQ(os_get_log_level(), 0u);
  os_log_printf(0, 1, "anything");
  EXPECT_EQ(Log(), before);
}

TEST_F(OsLogTest, SetUpReadsTheKvflKey) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvfl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  const char16_t folder[] = u"\\Logs\\Engine";
  RegSetValueExW(key, u"LogFileLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder);
  DWORD level = 0x30;
  RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
  DebugLogInit();
  EXPECT_EQ(os_get_log_level(), 0x30u);
  os_log_printf(0x30, 5, "here");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/Logs/Engine/kvfl_Log.txt"));

  // A folder that cannot be made sends the log to the root folder.
  const char16_t outside[] = u"\\..\\outside";
  RegSetValueExW(key, u"LogFileLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(outside), sizeof outside);
  RegDeleteValueW(key, u"LogLevel");
  RegCloseKey(key);
  DebugLogInit();
  EXPECT_EQ(os_get_log_level(), 32u);  // absent: 32
  os_log_printf(0x20, 6, "at the root");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/kvfl_Log.txt"));
}

// The descriptors of this process open on the file at the host path.
int DescriptorsOn(const std::string& host) {
  int n = 0;
  std::error_code error;
  const auto wanted = std::filesystem::canonical(host, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) ++n;
  }
  return n;
}

TEST_F(OsLogTest, TheFileStaysOpenBetweenLines) {
  const std::string host = root_ + "/Windows/KestrovaVPNLogs/kvfl_Log.txt";
  os_log_printf(0x20, 1, "first");
  ASSERT_TRUE(std::filesystem::exists(host));
  EXPECT_EQ(DescriptorsOn(host), 1) << "no open file kept between lines";
  for (int i = 0; i < 3; ++i) os_log_printf(0x20, 2, "line %d", i);
  EXPECT_EQ(DescriptorsOn(host), 1);
  EXPECT_EQ(Log(),
            "KestrovaVPN---0000000000000000100000:         1:first\r\n"
            "KestrovaVPN---0000000000000000100000:         2:line 0\r\n"
            "KestrovaVPN---0000000000000000100000:         2:line 1\r\n"
            "KestrovaVPN---0000000000000000100000:         2:line 2\r\n");
}

// Whoever moves, removes or replaces the file, or names another one, the next line goes to the
// file at the path, and the file that was moved away takes no more lines.
TEST_F(OsLogTest, EachLineGoesToTheFileItsPathNamesNow) {
  const std::string folder = root_ + "/Windows/KestrovaVPNLogs";
  const std::string host = folder + "/kvfl_Log.txt";
  const auto lineOf = [](const char* text) {
    return std::string("KestrovaVPN---0000000000000000100000:         7:") + text + "\r\n";
  };
  const auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  os_log_printf(0x20, 7, "before");

  std::filesystem::rename(host, folder + "/moved.txt");
  os_log_printf(0x20, 7, "after the move");
  EXPECT_EQ(read(folder + "/moved.txt"), lineOf("before"));
  EXPECT_EQ(Log(), lineOf("after the move"));

  std::filesystem::remove(host);
  os_log_printf(0x20, 7, "after the removal");
  EXPECT_EQ(Log(), lineOf("after the removal"));

  // Another file renamed over the path (as a rotation does).
  std::ofstream(folder + "/fresh.txt") << "";
  std::filesystem::rename(folder + "/fresh.txt", host);
  os_log_printf(0x20, 7, "in the replacement");
  EXPECT_EQ(Log(), lineOf("in the replacement"));

  // The set-up names another file, then this one again.
  os_log_setup(os_get_log_level(), "\\other.txt");
  os_log_printf(0x20, 7, "elsewhere");
  os_log_setup(os_get_log_level(), "\\Windows\\KestrovaVPNLogs\\kvfl_Log.txt");
  os_log_printf(0x20, 7, "back");
  EXPECT_EQ(read(root_ + "/other.txt"), lineOf("elsewhere"));
  EXPECT_EQ(Log(), lineOf("in the replacement") + lineOf("back"));

  // A device root of its own: the same device path names a file there.
  {
    kvtest::TemporaryDeviceRoot other;
    std::filesystem::create_directories(other.path() + "/Windows/KestrovaVPNLogs");
    os_log_printf(0x20, 7, "in the other root");
    EXPECT_EQ(read(other.path() + "/Windows/KestrovaVPNLogs/kvfl_Log.txt"), lineOf("in the other root"));
  }
  coredll::SetDeviceRoot(root_);
  os_log_printf(0x20, 7, "home again");
  EXPECT_EQ(Log(), lineOf("in the replacement") + lineOf("back") + lineOf("home again"));
}

TEST_F(OsLogTest, DefaultsAndAllLevels) {
  EXPECT_EQ(os_get_log_level(), 0x0FFFFFFFu);  // 255 means everything
  os_log_printf(0x60, 0, "trace");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/Windows/KestrovaVPNLogs/kvfl_Log.txt"));
  EXPECT_TRUE(Logged("trace"));
}

}  // namespace
