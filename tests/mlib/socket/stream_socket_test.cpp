// TCP sockets on the loopback interface, read and written as streams: connecting, the buffered
// output, reads that flush pending writes, time-outs, the end of the stream and a vanished peer.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/socket/mstreamsocket.h"
#include "socket_test_support.h"

namespace {

using namespace sockettest;

class StreamSocketTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    listener_ = std::make_unique<Listener>();
    ASSERT_EQ(StreamSocketImpl::Create(apClient_, Loopback(), listener_->Port()), MSUCCESS);
    server_ = listener_->Accept(&peerAddress_, &peerPort_);
  }
  void TearDown() override {
    apClient_ = nullptr;
    if (server_ != winsock::INVALID_SOCKET) winsock::closesocket(server_);
    listener_.reset();
    SocketTest::TearDown();
  }
  void ServerSends(const std::string& bytes) {
    ASSERT_EQ(winsock::send(server_, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
  }

  std::unique_ptr<Listener> listener_;
  TAutoPointer<StreamSocketImpl> apClient_;
  winsock::SOCKET server_ = winsock::INVALID_SOCKET;
  IPAddress peerAddress_;
  std::uint16_t peerPort_ = 0;
};

TEST_F(StreamSocketTest, BothEndsKnowEachOther) {
  EXPECT_EQ(apClient_->GetRemoteAddress(), Loopback());
  EXPECT_EQ(apClient_->GetRemotePort(), listener_->Port());
  EXPECT_EQ(apClient_->GetLocalAddress(), Loopback());
  EXPECT_EQ(apClient_->GetLocalPort(), peerPort_);
  EXPECT_EQ(peerAddress_, Loopback());
}

TEST_F(StreamSocketTest, AReadSendsThePendingWritesBeforeItWaits) {
  OutputStream& out = apClient_->GetOutputStream();
  ASSERT_EQ(out.WriteU32BE(0x01020304), MSUCCESS);
  ASSERT_EQ(out.WriteU16BE(0x0506), MSUCCESS);
  ASSERT_EQ(out.WriteByte(0x07), MSUCCESS);
  EXPECT_EQ(ReceiveAvailable(server_, 20), "") << "small writes wait in the buffer";

  apClient_->SetReceiveTimeout(30);
  uint8_t byte = 0;
  auto start = Clock::now();
  EXPECT_EQ(apClient_->GetInputStream().ReadByte(byte), MERR_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 30);
  EXPECT_EQ(ReceiveBytes(server_, 7), std::string("\x01\x02\x03\x04\x05\x06\x07", 7));

  ServerSends("answer");
  uint8_t answer[6];
  ASSERT_EQ(apClient_->GetInputStream().ReadFully(MutableByteArray(answer, 6)), MSUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 6), "answer");
}

TEST_F(StreamSocketTest, LargeWritesGoOutWithoutAFlush) {
  std::string large(2000, 'L');
  ASSERT_EQ(apClient_->GetOutputStream().Write(ConstByteArray(large.data(), 2000)), MSUCCESS);
  EXPECT_EQ(ReceiveBytes(server_, 2000), large);
}

TEST_F(StreamSocketTest, EndOfStream) {
  winsock::closesocket(server_);
  server_ = winsock::INVALID_SOCKET;
  uint8_t byte = 0;
  EXPECT_EQ(apClient_->GetInputStream().ReadByte(byte), MERR_END_OF_DATA);
  EXPECT_TRUE(Logged("StreamSocketImpl TCP::recv() End of stream reached"));
}

TEST_F(StreamSocketTest, AVanishedPeerFailsTheSendAndRaisesNoSignal) {
  winsock::closesocket(server_);
  server_ = winsock::INVALID_SOCKET;
  OutputStream& out = apClient_->GetOutputStream();
  StatusCode status = MSUCCESS;
  // The first bytes may still be taken by the system; the peer's reset fails a later send.
  for (int i = 0; i < 200 && status >= 0; ++i) {
    status = out.WriteByte(1);
    if (status >= 0) status = out.Flush();
    if (status >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, MERR_IO);
  EXPECT_TRUE(Logged("StreamSocketImpl TCP::send() failed (10054)"));
}

TEST_F(StreamSocketTest, AClosedSocketTakesBytesAndFailsAtTheFlush) {
  apClient_->Close();
  OutputStream& out = apClient_->GetOutputStream();
  EXPECT_EQ(out.WriteByte(1), MSUCCESS);
  EXPECT_EQ(out.Flush(), MERR_IO);
  EXPECT_TRUE(Logged("StreamSocketImpl TCP::send() failed (10038)"));
  uint8_t byte = 0;
  EXPECT_EQ(apClient_->GetInputStream().ReadByte(byte), MERR_INVALID_ARGUMENT);
  EXPECT_FALSE(apClient_->GetInputStream().IsOpen());
}

TEST_F(StreamSocketTest, DestructionSendsWhatIsHeld) {
  ASSERT_EQ(apClient_->GetOutputStream().Write(ConstByteArray("bye", 3)), MSUCCESS);
  apClient_ = nullptr;
  EXPECT_EQ(ReceiveBytes(server_, 3), "bye");
  char rest[4];
  EXPECT_EQ(winsock::recv(server_, rest, sizeof rest, 0), 0) << "then the connection is closed";
}

TEST_F(StreamSocketTest, AcceptedConnectionServesBothWays) {
  StatusCode status = MSUCCESS;
  StreamSocketImpl served(status, server_, peerAddress_, peerPort_);
  server_ = winsock::INVALID_SOCKET;  // the socket object owns it now
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(served.GetRemotePort(), apClient_->GetLocalPort());
  EXPECT_EQ(served.GetLocalPort(), listener_->Port());
  served.SetReceiveTimeout(1000);
  apClient_->SetReceiveTimeout(1000);

  ASSERT_EQ(apClient_->GetOutputStream().WriteU32BE(42), MSUCCESS);
  uint32_t request = 0;
  ASSERT_EQ(apClient_->GetOutputStream().Flush(), MSUCCESS);
  ASSERT_EQ(served.GetInputStream().ReadU32BE(request), MSUCCESS);
  EXPECT_EQ(request, 42u);
  ASSERT_EQ(served.GetOutputStream().WriteU16BE(7), MSUCCESS);
  // The reply is flushed by the server's own next read, which then times out.
  served.SetReceiveTimeout(10);
  uint8_t none = 0;
  EXPECT_EQ(served.GetInputStream().ReadByte(none), MERR_TIMEOUT);
  std::uint16_t reply = 0;
  ASSERT_EQ(apClient_->GetInputStream().ReadU16BE(reply), MSUCCESS);
  EXPECT_EQ(reply, 7);
}

TEST_F(StreamSocketTest, ConnectRefused) {
  // A port that is bound but not listening refuses every connection.
  winsock::SOCKET bound = winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP);
  winsock::sockaddr_in name = ToSocketAddress(Loopback(), 0);
  int length = sizeof name;
  ASSERT_EQ(winsock::bind(bound, reinterpret_cast<winsock::sockaddr*>(&name), length), 0);
  ASSERT_EQ(winsock::getsockname(bound, reinterpret_cast<winsock::sockaddr*>(&name), &length), 0);

  TAutoPointer<StreamSocketImpl> apRefused;
  ASSERT_EQ(StreamSocketImpl::Create(apRefused, Loopback(), listener_->Port()), MSUCCESS);
  EXPECT_EQ(StreamSocketImpl::Create(apRefused, Loopback(), winsock::ntohs(name.sin_port)), MERR_CONNECT_FAILED);
  EXPECT_EQ(apRefused.Get(), nullptr);
  EXPECT_TRUE(Logged("StreamSocketImpl TCP::connect() failed (10061)"));
  winsock::closesocket(bound);
}

}  // namespace
