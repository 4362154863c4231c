// The IKE service's plain functions, the log's hex dump, the wait on a set of sockets and the
// server's port setting.
#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/ike/servicefunctions.h"
#include "mlib/ike/socket/mserversocket.h"
#include "mlib/ike/socket/streamsocketserver.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib/socket/mdatagramsocket.h"
#include "socket/socket_test_support.h"

namespace {

// An independent count of the seconds: the C library's own calendar.
std::int64_t Timegm(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return static_cast<std::int64_t>(timegm(&t));
}

TEST(DateToUnixSecondsTest, AgreesWithTheCLibraryCalendar) {
  struct Case {
    int year, month, day;
  };
  const Case cases[] = {{1970, 1, 1},  {2000, 1, 1},  {2000, 2, 29}, {1900, 3, 1}, {1969, 12, 31}, {1601, 1, 1},
                        {2038, 1, 19}, {2038, 1, 20}, {2100, 3, 1},  {2400, 2, 29}, {9999, 12, 31}};
  for (const Case& c : cases)
    EXPECT_EQ(DateToUnixSeconds(c.year, c.month, c.day), Timegm(c.year, c.month, c.day))
        << c.year << "-" << c.month << "-" << c.day;
  EXPECT_EQ(DateToUnixSeconds(1970, 1, 1), 0);
  EXPECT_EQ(DateToUnixSeconds(2000, 1, 1), 946684800);
}

TEST(DateToUnixSecondsTest, NoSuchDateGivesMinusOne) {
  struct Case {
    int year, month, day;
  };
  const Case cases[] = {{2001, 13, 1}, {2001, 0, 1}, {2001, 2, 29}, {2000, 4, 31}, {1600, 12, 31}, {2000, 1, 0},
                        {70000, 1, 1}, {-1, 1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(DateToUnixSeconds(c.year, c.month, c.day), -1) << c.year << "-" << c.month << "-" << c.day;
}

TEST(BytesToHexStringTest, AppendsUpperCaseDigitsAndStopsWhenFull) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  TStaticString<16> text;
  ASSERT_EQ(text.Append(TStringRef("x=")), MSUCCESS);
  ASSERT_EQ(BytesToHexString(ConstByteArray(bytes, 3), text), MSUCCESS);
  EXPECT_STREQ(text.CStr(), "x=00AB7F");

  TStaticString<6> small;  // room for two bytes' digits and a half
  EXPECT_EQ(BytesToHexString(ConstByteArray(bytes, 3), small), MERR_TOO_LARGE);
  EXPECT_STREQ(small.CStr(), "00AB");
}

TEST(GetOSVersionStringTest, NamesTheDevicePlatformWithTheVersionNumbers) {
  TStaticString<256> text;
  std::uint32_t platform = 9, major = 0, minor = 0, build = 0;
  ASSERT_EQ(GetOSVersionString(text, platform, major, minor, build), MSUCCESS);
  EXPECT_EQ(platform, 0u);
  char expected[128];
  std::snprintf(expected, sizeof expected, "Windows ? Version %u.%u Build %u SP=''", major, minor, build);
  EXPECT_STREQ(text.CStr(), expected);
  EXPECT_GT(major, 0u);
}

class FileFunctionsTest : public mlibtest::DeviceRootTest {
 protected:
  void Write(const std::string& devicePath, const std::string& text) {
    FILE* file = std::fopen(Host(devicePath).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  bool Exists(const std::string& devicePath) const {
    struct stat info {};
    return ::stat(Host(devicePath).c_str(), &info) == 0;
  }
};

TEST_F(FileFunctionsTest, ReplaceTakesTheSourcesPlaceWithOrWithoutATarget) {
  Write("/store.new", "new");
  Write("/store", "old");
  EXPECT_NE(ReplaceFile("\\store.new", "\\store"), 0);
  EXPECT_EQ(mlibtest::ReadHostFile(Host("/store")), "new");
  EXPECT_FALSE(Exists("/store.new"));

  Write("/first.new", "first");  // no target yet
  EXPECT_NE(ReplaceFile("\\first.new", "\\first"), 0);
  EXPECT_EQ(mlibtest::ReadHostFile(Host("/first")), "first");
}

TEST_F(FileFunctionsTest, MissingSourceLeavesTheTarget) {
  Write("/store", "old");
  EXPECT_EQ(ReplaceFile("\\missing", "\\store"), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(mlibtest::ReadHostFile(Host("/store")), "old");
}

TEST_F(FileFunctionsTest, TheTargetNameNeverGoesMissingWhileItIsReplaced) {
  // A reader that looks at the target all the time never finds it missing, nor half written.
  Write("/store", "version 0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = mlibtest::ReadHostFile(Host("/store"));
      if (!Exists("/store")) missing.fetch_add(1);
      if (text.rfind("version ", 0) != 0) torn.fetch_add(1);
    }
  });
  for (int i = 1; i <= 200; ++i) {
    Write("/store.new", "version " + std::to_string(i));
    ASSERT_NE(ReplaceFile("\\store.new", "\\store"), 0);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(mlibtest::ReadHostFile(Host("/store")), "version 200");
}

TEST_F(FileFunctionsTest, RemoveDeletesOnlyWhatIsThere) {
  Write("/old", "x");
  EXPECT_NE(RemoveFile("\\old"), 0);
  EXPECT_FALSE(Exists("/old"));
  EXPECT_EQ(RemoveFile("\\old"), 0);
}

TEST_F(FileFunctionsTest, PathsTooLongAreRefusedNotCut) {
  // Cut at 255 characters, the long name would be the name of the file that is there.
  const std::string name(255, 'a');
  Write("/" + name.substr(0, 254), "keep");
  const std::string longPath = "\\" + name + "b";
  EXPECT_EQ(RemoveFile(longPath.c_str()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(ReplaceFile(longPath.c_str(), ("\\" + name.substr(0, 254)).c_str()), 0);
  EXPECT_TRUE(Exists("/" + name.substr(0, 254)));
}

class HexDumpTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_INFO);
  }
  // The log's lines without their headers (the text after "Msg: nnnnnnnn ").
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const std::string& line : LogLines()) {
      const std::size_t at = line.find("Msg: ");
      bodies.push_back(at == std::string::npos ? line : line.substr(at + 14));
    }
    return bodies;
  }
  static std::string Address(const void* data) {
    char text[32];
    std::snprintf(text, sizeof text, "%8.8" PRIxPTR, reinterpret_cast<std::uintptr_t>(data));
    return text;
  }
};

TEST_F(HexDumpTest, LinesOfSixteenAfterALabelLine) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 7, ConstByteArray(bytes, 20), "cookie");
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_NE(line.find("Level: 40 Msg: 00000007 "), std::string::npos) << line;
  const std::vector<std::string> bodies = Bodies();
  EXPECT_EQ(bodies[0], "cookie = " + Address(bytes) + " 20");
  EXPECT_EQ(bodies[1], "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ");
  EXPECT_EQ(bodies[2], "00 01 02 03 ");
}

TEST_F(HexDumpTest, EightBytesOrFewerOnOneLineAndSixteenEndExactly) {
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 0xAB};
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(eight, 8), "spi");
  uint8_t sixteen[16] = {};
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_ERROR, 0, ConstByteArray(sixteen, 16), "nat-d");
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "spi = " + Address(eight) + " 8 =01 02 03 04 05 06 07 AB ");
  EXPECT_EQ(bodies[1], "nat-d = " + Address(sixteen) + " 16");
  EXPECT_EQ(bodies[2], "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
}

TEST_F(HexDumpTest, NothingAboveTheLogsLevelOrAtTraceLevels) {
  GetGlobalLog()->SetLevel(LOG_LEVEL_ALL);
  const uint8_t bytes[4] = {};
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_TRACE, 0, ConstByteArray(bytes, 4), "x");
  GetGlobalLog()->SetLevel(LOG_LEVEL_WARNING);
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(bytes, 4), "x");
  Log::HexDump(nullptr, LOG_LEVEL_INFO, 0, ConstByteArray(bytes, 4), "x");
  EXPECT_TRUE(LogLines().empty());
}

using SocketSetTest = sockettest::SocketTest;

struct UdpSet {
  explicit UdpSet(int n) {
    for (int i = 0; i < n; ++i) {
      TAutoPointer<DatagramSocketImpl> apSocket;
      EXPECT_EQ(DatagramSocketImpl::CreateBound(apSocket, sockettest::Loopback(), 0), MSUCCESS);
      pointers.push_back(apSocket.Get());
      sockets.push_back(std::move(apSocket));
    }
  }
  void Send(int i) {
    const uint8_t byte = 1;
    EXPECT_EQ(sockets[0]->SendTo(ConstByteArray(&byte, 1), sockettest::Loopback(), sockets[i]->GetLocalPort()),
              MSUCCESS);
  }
  std::vector<TAutoPointer<DatagramSocketImpl>> sockets;
  std::vector<Socket*> pointers;
};

TEST_F(SocketSetTest, MaskNamesTheReadableSockets) {
  UdpSet set(4);
  set.Send(0);
  set.Send(2);
  std::uint32_t mask = 0;
  // Both datagrams are there before the wait: loopback delivers at once.
  ASSERT_EQ(SocketImpl::waitForData(mask, set.pointers.data(), 4, 1000), MSUCCESS);
  EXPECT_EQ(mask, 5u);
  set.Send(3);
  std::uint32_t mask3 = 0;
  ASSERT_EQ(SocketImpl::waitForData(mask3, set.pointers.data() + 3, 1, 1000), MSUCCESS);
  EXPECT_EQ(mask3, 1u);
}

TEST_F(SocketSetTest, ThirtyTwoAreWaitedOnAndThirtyThreeRefused) {
  UdpSet set(32);
  std::uint32_t mask = 7;
  const auto start = sockettest::Clock::now();
  EXPECT_EQ(SocketImpl::waitForData(mask, set.pointers.data(), 32, 100), MERR_TIMEOUT);
  EXPECT_GE(sockettest::ElapsedMs(start), 90);
  EXPECT_EQ(mask, 0u);
  set.Send(31);
  ASSERT_EQ(SocketImpl::waitForData(mask, set.pointers.data(), 32, 1000), MSUCCESS);
  EXPECT_EQ(mask, 1u << 31);

  std::vector<Socket*> many(33, set.pointers[1]);
  set.Send(1);  // readable, but never looked at
  mask = 7;
  EXPECT_EQ(SocketImpl::waitForData(mask, many.data(), 33, -1), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(Logged("We only allow 32 sockets to be selected in this implementation"));
}

TEST_F(SocketSetTest, ClosedSocketIsNamedByItsIndexBeforeAnyWait) {
  UdpSet set(5);
  set.sockets[3]->Close();
  std::uint32_t mask = 0;
  const auto start = sockettest::Clock::now();
  EXPECT_EQ(SocketImpl::waitForData(mask, set.pointers.data(), 5, -1), MERR_INVALID_ARGUMENT);
  EXPECT_LT(sockettest::ElapsedMs(start), 500);
  EXPECT_TRUE(Logged("Closed socket passed ot waitForData() arg 3"));
}

TEST_F(SocketSetTest, ServerSocketListensOnLoopbackOnly) {
  TAutoPointer<ServerSocketImpl> apServer;
  ASSERT_EQ(ServerSocketImpl::Create(apServer, 0), MSUCCESS);
  EXPECT_EQ(apServer->GetLocalAddress(), sockettest::Loopback());
  EXPECT_NE(apServer->GetLocalPort(), 0);
  // Nothing to accept: the wait times out.
  TAutoPointer<StreamSocketImpl> apAccepted;
  EXPECT_EQ(apServer->Accept(apAccepted, 50), MERR_TIMEOUT);
  // The port is taken now.
  TAutoPointer<ServerSocketImpl> apSecond;
  EXPECT_EQ(ServerSocketImpl::Create(apSecond, apServer->GetLocalPort()), MERR_BIND_FAILED);
  EXPECT_FALSE(apSecond);
}

class PortServer : public StreamSocketServer {
 public:
  PortServer(StatusCode& status, const char* name) : StreamSocketServer(status, nullptr, 9877, name) {}

 protected:
  bool AcceptConnection(const IPAddress&, std::uint16_t) override { return false; }
};

TEST_F(SocketSetTest, ServerPortComesFromTheRegistryByName) {
  struct Case {
    const char* name;
    const char* path;  // the value written, or null for none
    DWORD value;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"IKERPC", nullptr, 0, 9877},
      {"IKERPC", "IKERPC/Port", 5000, 5000},
      {"IKERPC", "IKERPC/Port", 0x12345, 0x2345},
      {nullptr, "Port", 4242, 4242},
      {"Other", "IKERPC/Port", 5000, 9877},
  };
  ASSERT_EQ(SetModulePath("\\Windows\\kvvpn.exe"), MSUCCESS);
  for (const Case& c : cases) {
    coredll::UseInMemoryRegistry();
    if (c.path != nullptr) {
      ASSERT_EQ(WriteRegistryDWORD(TStringRef(c.path), c.value), MSUCCESS);
    }
    StatusCode status = MSUCCESS;
    PortServer server(status, c.name);
    EXPECT_EQ(status, MSUCCESS);
    EXPECT_EQ(server.GetPort(), c.port) << (c.name ? c.name : "(null)") << " " << (c.path ? c.path : "(none)");
  }
}

}  // namespace
