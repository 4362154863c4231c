// Frames through the engine table's slots: who owns each packet, and that every given packet
// comes back exactly once.
#include <gtest/gtest.h>

#include <numeric>

#include "engine_fixture.h"
#include "kvtp/engine_context.h"

namespace {

// Plays the driver's side of the engine table: a frame goes in through the receive or the send
// slot, the fake driver records what the engine hands on, and the matching completion slot gives
// the engine's packet back. The tests compare the packet handed in with the one handed on and
// count frees, returns and completions between these steps, so a lost or doubly freed packet
// shows. What is still in use at the end counts as a leak, so a test has to free the packets it
// made itself.
const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A frame for the adapter's MAC, cut to the length asked for. Its ether type is none the engine
// handles, so it goes through the road unchanged.
std::vector<UCHAR> EthernetFrame(std::size_t length) {
  // At least 14 bytes, so that the writes of the MAC and the ether type stay in bounds for a short
  // frame too. For length 10 the vector is filled as 14 bytes and the last resize keeps the MAC
  // and four bytes after it.
  std::vector<UCHAR> frame(length < 14 ? 14 : length);
  // Neighbouring bytes differ, so pieces joined in the wrong order or shifted by one show up when
  // the bytes are compared.
  std::iota(frame.begin(), frame.end(), static_cast<UCHAR>(1));
  std::copy(kMac, kMac + 6, frame.begin());
  frame[12] = 0x88;
  frame[13] = 0xB5;
  frame.resize(length);
  return frame;
}

class RoadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
    adapter_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
    ASSERT_EQ(driver_.CreateContext(adapter_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    table_ = driver_.Table();
  }
  // The counts are read after Deregister, so whatever the engine has not given up by then fails
  // the test.
  void TearDown() override {
    EXPECT_EQ(driver_.Deregister(), 0u);
    EXPECT_EQ(driver_.PacketsInUse(), 0u) << "a packet of the driver was not freed";
    EXPECT_EQ(driver_.BuffersInUse(), 0u) << "a buffer of the driver was not freed";
    EngineTest::TearDown();
  }
  std::uint32_t Receive(PNDIS_PACKET packet, PVOID context = nullptr) {
    return table_->driver_receive_from_adapter(driver_.Handle(), adapter_->context, packet, context);
  }
  std::uint32_t Send(PNDIS_PACKET packet, PVOID context = nullptr) {
    return table_->driver_send_from_stack(driver_.Handle(), adapter_->context, packet, context);
  }
  IPSecEngineContext* Engine() { return EngineOf(adapter_->context); }

  FakeDriver driver_;
  FakeAdapter* adapter_ = nullptr;
  const KVIPSecEngineTable* table_ = nullptr;
};

TEST_F(RoadTest, ReceivedFrameIsIndicatedAndTheDriversPacketComesBackOnce) {
  int marker = 0;
  std::vector<UCHAR> frame = EthernetFrame(60);
  // The pieces add up to 60, and the 14-byte link header crosses the first two (5 bytes, then 9 of
  // the 10), so the header cannot be read from the first buffer alone.
  PNDIS_PACKET packet = driver_.MakeFrame(frame, {5, 10, 45});
  ASSERT_EQ(Receive(packet, &marker), 0u);  // the engine keeps the frame for now
  ASSERT_EQ(driver_.Indicated().size(), 1u);
  FakeDriver::Handed up = driver_.Indicated()[0];
  EXPECT_NE(up.packet, packet);  // an engine packet that wraps the driver's
  EXPECT_EQ(up.bytes, frame);
  EXPECT_EQ(up.header_size, 14u);
  EXPECT_EQ(up.context, &marker);
  // Until the stack is done the engine still holds the driver's packet, because the indicated
  // packet wraps it.
  EXPECT_TRUE(driver_.Returned().empty());
  EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::frames_received), 1u);

  // The completion is given the engine's packet, not the driver's: from it the engine finds the
  // original to return and then frees its own.
  table_->driver_indicate_receive_complete(driver_.Handle(), adapter_->context, up.packet);
  EXPECT_EQ(driver_.Returned(), std::vector<PNDIS_PACKET>{packet});
  EXPECT_EQ(driver_.FreedCount(up.packet), 1);
  driver_.Free(packet);
}

// With NDIS_STATUS_RESOURCES the driver takes its packet back as soon as the slot returns, so the
// engine has to indicate a copy and leave nothing that points at the original.
TEST_F(RoadTest, FrameWithResourcesStatusIsNeverKept) {
  std::vector<UCHAR> frame = EthernetFrame(80);
  PNDIS_PACKET packet = driver_.MakeFrame(frame, {30, 50});
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
  NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
  ASSERT_EQ(Receive(packet), 0u);
  // The slot is done with the driver's packet: it may go at once.
  driver_.Free(packet);

  ASSERT_EQ(driver_.Indicated().size(), 1u);
  PNDIS_PACKET copy = driver_.Indicated()[0].packet;
  EXPECT_NE(copy, packet);
  EXPECT_EQ(driver_.Indicated()[0].bytes, frame);
  // The copy does not inherit the RESOURCES status, so the stack may keep it until the completion
  // below.
  EXPECT_EQ(NDIS_GET_PACKET_STATUS(copy), NDIS_STATUS_SUCCESS);
  // The original-packet pointer names the copy itself; the driver's packet is already freed here,
  // so a pointer to it would dangle.
  EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(copy, OriginalPacketInfo), copy);
  table_->driver_indicate_receive_complete(driver_.Handle(), adapter_->context, copy);
  EXPECT_TRUE(driver_.Returned().empty());  // nothing of the driver's was held
  EXPECT_EQ(driver_.FreedCount(copy), 1);
}

TEST_F(RoadTest, EnginesCopyIsFreedOnceWhateverFailsAfterIt) {
  // One failure after the copy is made. A refusal by the stack still gives 0, as the driver's
  // packet is finished with either way; without the RESOURCES status the same refusal is reported
  // to the driver.
  struct Case {
    const char* what;
    std::size_t length;
    NDIS_STATUS indicate;
    std::uint32_t result;
  };
  for (const Case& c : {Case{"frame shorter than its link header", 10, NDIS_STATUS_SUCCESS, IPSEC_BAD_HEADER},
                        Case{"stack refuses the frame", 60, NDIS_STATUS_FAILURE, 0}}) {
    // The counter runs on across both cases, so only the difference belongs to this one.
    int frees = driver_.TotalFrees();
    driver_.indicate_result = c.indicate;
    PNDIS_PACKET packet = driver_.MakeFrame(EthernetFrame(c.length));
    NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Receive(packet), c.result) << c.what;
    EXPECT_EQ(driver_.TotalFrees() - frees, 1) << c.what;  // the copy, once
    EXPECT_EQ(driver_.PacketsInUse(), 1u) << c.what;      // only the driver's own packet
    driver_.Free(packet);
  }
  driver_.indicate_result = NDIS_STATUS_SUCCESS;

  // No buffer for the copy: its packet goes back and the allocation's status is reported.
  PNDIS_PACKET packet = driver_.MakeFrame(EthernetFrame(60));
  // Set after MakeFrame, which needs buffers of its own for the test's frame.
  driver_.fail_buffers = true;
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(Receive(packet), static_cast<std::uint32_t>(NDIS_STATUS_RESOURCES));
  driver_.fail_buffers = false;
  EXPECT_EQ(driver_.PacketsInUse(), 1u);
  driver_.Free(packet);
}

// No completion will follow a failed receive, so the engine must neither return the packet nor
// keep its wrapper; the failure status tells the driver that the packet is still its own.
TEST_F(RoadTest, RefusedIndicationLeavesTheFrameWithTheDriver) {
  driver_.indicate_result = NDIS_STATUS_FAILURE;
  PNDIS_PACKET packet = driver_.MakeFrame(EthernetFrame(60));
  EXPECT_EQ(Receive(packet), static_cast<std::uint32_t>(NDIS_STATUS_FAILURE));
  EXPECT_TRUE(driver_.Returned().empty());
  EXPECT_EQ(driver_.PacketsInUse(), 1u);  // the engine's wrapper is gone
  driver_.Free(packet);

  driver_.indicate_result = NDIS_STATUS_SUCCESS;
  packet = driver_.MakeFrame(EthernetFrame(13));  // no room for the link header
  // Counted afresh, so the check holds whether or not the refused frame above was recorded as
  // indicated.
  std::size_t indicated = driver_.Indicated().size();
  EXPECT_EQ(Receive(packet), IPSEC_BAD_HEADER);
  EXPECT_EQ(driver_.Indicated().size(), indicated);
  driver_.Free(packet);
}

TEST_F(RoadTest, FrameFromTheStackIsSentAndCompletedOnce) {
  int marker = 0;
  std::vector<UCHAR> frame = EthernetFrame(100);
  PNDIS_PACKET packet = driver_.MakeFrame(frame, {14, 86});
  ASSERT_EQ(Send(packet, &marker), 0u);
  ASSERT_EQ(driver_.Sent().size(), 1u);
  FakeDriver::Handed down = driver_.Sent()[0];
  EXPECT_NE(down.packet, packet);
  EXPECT_EQ(down.bytes, frame);
  EXPECT_EQ(down.context, &marker);
  EXPECT_TRUE(driver_.Completed().empty());
  EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::frames_from_stack), 1u);
  EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::bytes_from_stack), 100u);

  // The status the driver reports here has to reach the stack together with the stack's own
  // packet.
  table_->driver_send_down_complete(driver_.Handle(), adapter_->context, down.packet, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(driver_.Completed().size(), 1u);
  EXPECT_EQ(driver_.Completed()[0].packet, packet);
  EXPECT_EQ(driver_.Completed()[0].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(driver_.FreedCount(down.packet), 1);
  driver_.Free(packet);

  // A send that fails at once is reported by the return value alone. A completion as well would
  // finish the stack's packet twice, so the count stays at the 1 left by the first send.
  driver_.send_result = NDIS_STATUS_FAILURE;
  packet = driver_.MakeFrame(frame);
  EXPECT_EQ(Send(packet), static_cast<std::uint32_t>(NDIS_STATUS_FAILURE));
  EXPECT_EQ(driver_.Completed().size(), 1u);  // the stack's send is not completed by the engine
  driver_.Free(packet);
}

using TokenRingTest = EngineTest;

// The fixture has no driver, so the test registers its own and checks for leaks itself at the end.
TEST_F(TokenRingTest, HeaderSizeOfIndicatedFramesFollowsTheRoutingBytes) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_5, kMac);
  ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_5, u"tr0"), 0u);
  struct Case {
    UCHAR byte14;
    UINT header_size;
  };
  // The two frames differ in byte 14 alone. The low five bits of 0x82 give 2 routing bytes, so the
  // header is 14 + 2 = 16; 0xAA starts the LLC header instead, so no routing bytes are added and
  // 14 remains.
  for (const Case& c : {Case{0x82, 16}, Case{0xAA, 14}}) {
    std::vector<UCHAR> frame(60, 0);
    frame[0] = 0x10;
    frame[1] = 0x40;
    // The destination address starts at byte 2 on token ring, after the access control and frame
    // control bytes.
    std::copy(kMac, kMac + 6, frame.begin() + 2);
    frame[14] = c.byte14;
    frame[15] = 0xAA;
    PNDIS_PACKET packet = driver.MakeFrame(frame);
    std::size_t before = driver.Indicated().size();
    ASSERT_EQ(driver.Table()->driver_receive_from_adapter(driver.Handle(), adapter->context, packet, nullptr), 0u);
    ASSERT_EQ(driver.Indicated().size(), before + 1);
    FakeDriver::Handed up = driver.Indicated().back();
    EXPECT_EQ(up.header_size, c.header_size) << std::hex << int{c.byte14};
    EXPECT_EQ(up.bytes, frame);
    driver.Table()->driver_indicate_receive_complete(driver.Handle(), adapter->context, up.packet);
    driver.Free(packet);
  }
  EXPECT_EQ(driver.Deregister(), 0u);
  EXPECT_EQ(driver.PacketsInUse(), 0u);
}

}  // namespace
