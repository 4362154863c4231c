// UDP sockets on the loopback interface: binding, datagrams whole, empty and too long, ICMP
// answers, time-outs and the table of socket errors.
#include <string>

#include <gtest/gtest.h>

#include "mlib/socket/mdatagramsocket.h"
#include "socket_test_support.h"

namespace {

using namespace sockettest;

class DatagramSocketTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ASSERT_EQ(DatagramSocketImpl::CreateBound(apReceiver_, Loopback(), 0), MSUCCESS);
    receiverPort_ = apReceiver_->GetLocalPort();
    ASSERT_NE(receiverPort_, 0);
    ASSERT_EQ(DatagramSocketImpl::Create(apSender_, 0), MSUCCESS);
  }
  void TearDown() override {
    apSender_ = nullptr;
    apReceiver_ = nullptr;
    SocketTest::TearDown();
  }
  StatusCode Send(const std::string& bytes) {
    return apSender_->SendTo(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())), Loopback(),
                             receiverPort_);
  }

  TAutoPointer<DatagramSocketImpl> apReceiver_;
  TAutoPointer<DatagramSocketImpl> apSender_;
  std::uint16_t receiverPort_ = 0;
};

TEST_F(DatagramSocketTest, PortZeroIsNotBoundUntilTheFirstSend) {
  EXPECT_EQ(apSender_->GetLocalPort(), 0);
  EXPECT_EQ(apSender_->GetLocalAddress(), IPAddress());
  EXPECT_TRUE(Logged("SocketImpl getsockname() failed (10022)"));
  ASSERT_EQ(Send("hello"), MSUCCESS);
  EXPECT_NE(apSender_->GetLocalPort(), 0);
  EXPECT_EQ(apReceiver_->GetLocalAddress(), Loopback());
}

TEST_F(DatagramSocketTest, RoundTripGivesTheSource) {
  ASSERT_EQ(Send("hello"), MSUCCESS);
  uint8_t buffer[64];
  uint32_t count = 0;
  IPAddress from;
  std::uint16_t fromPort = 0;
  ASSERT_EQ(apReceiver_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort, 1000), MSUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello");
  EXPECT_EQ(from, Loopback());
  EXPECT_EQ(fromPort, apSender_->GetLocalPort());

  // The answer goes back to where the request came from.
  ASSERT_EQ(apReceiver_->SendTo(ConstByteArray("back", 4), from, fromPort), MSUCCESS);
  ASSERT_EQ(apSender_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort, 1000), MSUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(fromPort, receiverPort_);
}

TEST_F(DatagramSocketTest, EmptyAndOversizedDatagramsFail) {
  ASSERT_EQ(Send(""), MSUCCESS);
  ASSERT_EQ(Send(std::string(100, 'z')), MSUCCESS);
  ASSERT_EQ(Send("ok"), MSUCCESS);

  uint8_t buffer[10];
  uint32_t count = 99;
  IPAddress from(9, 9, 9, 9);
  std::uint16_t fromPort = 9;
  EXPECT_EQ(apReceiver_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort, 1000), MERR_IO);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Logged("DatagramSocketImpl UDP::recvfrom() failed (0)"));

  // Too long for the view: a failure, not its first ten bytes passed on as a datagram.
  EXPECT_EQ(apReceiver_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort, 1000), MERR_IO);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Logged("DatagramSocketImpl UDP::recvfrom() failed (10040)"));
  EXPECT_EQ(from, IPAddress(9, 9, 9, 9));

  ASSERT_EQ(apReceiver_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort, 1000), MSUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "ok");
}

TEST_F(DatagramSocketTest, ReceiveTimesOutWithTheSocketsOwnTimeout) {
  EXPECT_EQ(apReceiver_->GetReceiveTimeout(), -1);
  apReceiver_->SetReceiveTimeout(30);
  uint8_t buffer[8];
  uint32_t count = 0;
  IPAddress from;
  std::uint16_t fromPort = 0;
  auto start = Clock::now();
  EXPECT_EQ(apReceiver_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort), MERR_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 30);
}

TEST_F(DatagramSocketTest, PortUnreachableIsReported) {
  // A port nobody listens on: bind one, then give it up.
  TAutoPointer<DatagramSocketImpl> apGone;
  ASSERT_EQ(DatagramSocketImpl::CreateBound(apGone, Loopback(), 0), MSUCCESS);
  std::uint16_t gonePort = apGone->GetLocalPort();
  apGone = nullptr;

  ASSERT_EQ(apSender_->SendTo(ConstByteArray("probe", 5), Loopback(), gonePort), MSUCCESS);
  uint8_t buffer[8];
  uint32_t count = 0;
  IPAddress from;
  std::uint16_t fromPort = 0;
  EXPECT_EQ(apSender_->ReceiveFrom(MutableByteArray(buffer, sizeof buffer), count, from, fromPort, 1000),
            MERR_PORT_UNREACHABLE);
  EXPECT_TRUE(Logged("DatagramSocketImpl UDP::recvfrom() received ICMP Port Unreachable (10061)"));
}

TEST_F(DatagramSocketTest, BindFailureClosesAndLeavesTheOwnerEmpty) {
  TAutoPointer<DatagramSocketImpl> apSecond;
  ASSERT_EQ(DatagramSocketImpl::Create(apSecond, 0), MSUCCESS);
  EXPECT_EQ(DatagramSocketImpl::CreateBound(apSecond, Loopback(), receiverPort_), MERR_BIND_FAILED);
  EXPECT_EQ(apSecond.Get(), nullptr);
  EXPECT_TRUE(Logged("SocketImpl bind(127.0.0.1:" + std::to_string(receiverPort_) + ") failed (10048)"));

  // A socket whose bind failed is closed: it cannot be waited on.
  StatusCode status = MSUCCESS;
  DatagramSocketImpl direct(status, Loopback(), receiverPort_);
  EXPECT_EQ(status, MERR_BIND_FAILED);
  EXPECT_EQ(direct.GetSocketImpl()->GetHandle(), winsock::INVALID_SOCKET);
  EXPECT_EQ(SocketImpl::waitForData(direct, 10), MERR_INVALID_ARGUMENT);
}

TEST_F(DatagramSocketTest, ClosedSocketSendFails) {
  apSender_->Close();
  EXPECT_EQ(Send("late"), MERR_IO);
  EXPECT_TRUE(Logged("DatagramSocketImpl UDP::sendto() failed (10038)"));
}

TEST_F(DatagramSocketTest, ErrorTable) {
  struct Case {
    int error;
    std::int32_t status;
    const char* text;  // between "UDP::<call>()" and the number
  };
  const Case cases[] = {
      {winsock::WSAENETUNREACH, MERR_NET_UNREACHABLE, " received Net Unreachable("},
      {winsock::WSAECONNRESET, MERR_CONNECTION_RESET, " received connection Reset ("},
      {winsock::WSAETIMEDOUT, MERR_SOCKET_TIMEOUT, " received timed out ("},
      {winsock::WSAECONNREFUSED, MERR_PORT_UNREACHABLE, " received ICMP Port Unreachable ("},
      {winsock::WSAEHOSTDOWN, MERR_HOST_DOWN, " received Host Down ("},
      {winsock::WSAEHOSTUNREACH, MERR_HOST_UNREACHABLE, " received Host Unreachable ("},
      {winsock::WSAEMSGSIZE, MERR_IO, " failed ("},
      {winsock::WSAENOBUFS, MERR_IO, " failed ("},
  };
  for (const char* call : {"sendto", "recvfrom"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(DatagramSocketImpl::ReportSocketError(c.error, call), c.status) << call << " " << c.error;
      std::string line = std::string("DatagramSocketImpl UDP::") + call + "()" + c.text + std::to_string(c.error) + ")";
      EXPECT_TRUE(Logged(line)) << line;
    }
  }
  // The mapped errors are warnings, every other error a critical line.
  std::string lines;
  for (const std::string& line : LogLines()) lines += line + "\n";
  EXPECT_NE(lines.find("Level: 30 Msg: 00000000 DatagramSocketImpl UDP::sendto() received Host Down (10064)"),
            std::string::npos);
  EXPECT_NE(lines.find("Level: 10 Msg: 00000000 DatagramSocketImpl UDP::recvfrom() failed (10040)"), std::string::npos);
}

}  // namespace
