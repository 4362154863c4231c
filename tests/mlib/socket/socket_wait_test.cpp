// The wait for readable data: time-out conversion, finite and endless waits, refused sockets.
#include <thread>

#include <gtest/gtest.h>

#include "mlib/socket/mdatagramsocket.h"
#include "socket_test_support.h"

namespace {

using namespace sockettest;

TEST(SocketTimeoutTest, Conversion) {
  struct Case {
    std::int32_t milliseconds;
    long seconds;
    long microseconds;
  };
  const Case cases[] = {{2500, 2, 500000}, {-1, 10, 0}, {0, 0, 0}, {999, 0, 999000}, {1000, 1, 0}, {300000, 300, 0}};
  for (const Case& c : cases) {
    winsock::timeval converted = ToTimeval(c.milliseconds);
    EXPECT_EQ(converted.tv_sec, c.seconds) << c.milliseconds;
    EXPECT_EQ(converted.tv_usec, c.microseconds) << c.milliseconds;
  }
}

// A socket object of a kind other than BSD sockets.
class OtherSocket : public Socket {
 public:
  OtherSocket() : Socket(1) {}
  void Close() override {}
  IPAddress GetLocalAddress() override { return IPAddress(); }
  std::uint16_t GetLocalPort() override { return 0; }
  std::int32_t GetReceiveTimeout() override { return -1; }
  void SetReceiveTimeout(std::int32_t) override {}
};

class SocketWaitTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ASSERT_EQ(DatagramSocketImpl::CreateBound(apSocket_, Loopback(), 0), MSUCCESS);
    port_ = apSocket_->GetLocalPort();
  }
  void TearDown() override {
    SetUnlimitedWaitStep(10000);
    apSocket_ = nullptr;
    SocketTest::TearDown();
  }
  void SendToSocket() {
    TAutoPointer<DatagramSocketImpl> apSender;
    ASSERT_EQ(DatagramSocketImpl::Create(apSender, 0), MSUCCESS);
    ASSERT_EQ(apSender->SendTo(ConstByteArray("x", 1), Loopback(), port_), MSUCCESS);
  }

  TAutoPointer<DatagramSocketImpl> apSocket_;
  std::uint16_t port_ = 0;
};

TEST_F(SocketWaitTest, FiniteWaitTimesOutOrSeesData) {
  auto start = Clock::now();
  EXPECT_EQ(SocketImpl::waitForData(*apSocket_, 30), MERR_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 30);

  SendToSocket();
  EXPECT_EQ(SocketImpl::waitForData(*apSocket_, 1000), MSUCCESS);
  EXPECT_EQ(SocketImpl::waitForData(*apSocket_, 0), MSUCCESS) << "the data is still there";
}

TEST_F(SocketWaitTest, EndlessWaitGoesOnStepAfterStep) {
  // With steps of 10 ms, data that comes after many steps still ends the wait with success.
  SetUnlimitedWaitStep(10);
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    SendToSocket();
  });
  auto start = Clock::now();
  EXPECT_EQ(SocketImpl::waitForData(*apSocket_, -1), MSUCCESS);
  EXPECT_GE(ElapsedMs(start), 100);
  sender.join();
}

TEST_F(SocketWaitTest, RefusedSockets) {
  OtherSocket other;
  EXPECT_EQ(SocketImpl::waitForData(other, 1000), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("Socket type 1 is incorrect. Expecting E_BSD_SOCKET."));

  apSocket_->Close();
  auto start = Clock::now();
  EXPECT_EQ(SocketImpl::waitForData(*apSocket_, 5000), MERR_INVALID_ARGUMENT);
  EXPECT_LT(ElapsedMs(start), 1000) << "a closed socket is refused at once";
  EXPECT_TRUE(Logged("Closed socket passed ot waitForData()"));
}

}  // namespace
