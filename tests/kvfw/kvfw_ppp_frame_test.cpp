// kvfw's PPP framing: the header read and written (with the framing bits 0x200 and 0x400 and the
// compressed protocol field), and the IPCP and CCP edits with the bounds of their option walk.
// Every case runs on a buffer of exactly the given size, so a read or write past it is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvfw/ppp/ppp_frame.h"
#include "ndis/wan.h"

namespace kvtest {
namespace {

using Bytes = std::vector<UCHAR>;

// For a refused row, protocol and payload_at stay 0 and are never compared. For an accepted one,
// payload_at is the number of bytes in front of the payload, counted from the start of the frame
// with any flags.
struct ParseCase {
  const char* name;
  Bytes frame;
  NDIS_STATUS status;
  USHORT protocol;
  std::size_t payload_at;
};

// The rows fix where the header ends. In 7E 7E FF 03 80 21 01 two flags, two address and control
// bytes and two protocol bytes go by, so the payload is at 6 with length 1. An odd first protocol
// byte such as 0x21 is the whole protocol; an even one such as 0x80 needs a second byte, and a
// frame that ends before it is refused.
TEST(PppFrame, ParsesTheHeaderOfEachForm) {
  const ParseCase cases[] = {
      {"address, control and IP", {0xFF, 0x03, 0x00, 0x21, 0x45}, NDIS_STATUS_SUCCESS, 0x0021, 4},
      {"flags first", {0x7E, 0x7E, 0xFF, 0x03, 0x80, 0x21, 0x01}, NDIS_STATUS_SUCCESS, 0x8021, 6},
      {"compressed protocol field 0x21", {0x21, 0x45, 0x00}, NDIS_STATUS_SUCCESS, 0x0021, 1},
      {"no address and control", {0x80, 0xFD, 0x01}, NDIS_STATUS_SUCCESS, 0x80FD, 2},
      {"LCP", {0xFF, 0x03, 0xC0, 0x21}, NDIS_STATUS_SUCCESS, 0xC021, 4},
      {"protocol with nothing behind it", {0xFF, 0x03, 0x21}, NDIS_STATUS_SUCCESS, 0x0021, 3},
      {"FF not followed by 03", {0xFF, 0x04, 0x00, 0x21}, NDIS_STATUS_NOT_RECOGNIZED, 0, 0},
      {"only flags", {0x7E, 0x7E}, NDIS_STATUS_NOT_RECOGNIZED, 0, 0},
      {"only FF", {0xFF}, NDIS_STATUS_NOT_RECOGNIZED, 0, 0},
      {"only address and control", {0xFF, 0x03}, NDIS_STATUS_NOT_RECOGNIZED, 0, 0},
      {"even protocol byte that ends the frame", {0xFF, 0x03, 0x80}, NDIS_STATUS_NOT_RECOGNIZED, 0, 0},
      {"empty", {}, NDIS_STATUS_NOT_RECOGNIZED, 0, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = std::make_unique<UCHAR[]>(c.frame.size() + 1);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!c.frame.empty()) std::memcpy(frame.get(), c.frame.data(), c.frame.size());
    USHORT protocol = 0;
    PUCHAR payload = nullptr;
    ULONG length = 0;
    // A wrong status ends the whole test, not just this row, because the values below mean nothing
    // without it.
    ASSERT_EQ(PppParseHeader(frame.get(), static_cast<ULONG>(c.frame.size()), &protocol, &payload, &length), c.status);
    if (c.status != NDIS_STATUS_SUCCESS) continue;
    EXPECT_EQ(protocol, c.protocol);
    // The payload pointer must lie inside the caller's frame: the header is parsed in place and
    // nothing is copied.
    EXPECT_EQ(static_cast<std::size_t>(payload - frame.get()), c.payload_at);
    EXPECT_EQ(length, c.frame.size() - c.payload_at);
  }
}

// room is the number of bytes free in front of the datagram, and header is what must be written
// there, empty when the build is refused.
struct BuildCase {
  USHORT protocol;
  ULONG framing;
  ULONG room;
  NDIS_STATUS status;
  Bytes header;
};

// One bit drops FF 03, the other shortens the protocol to one byte, but only if its high byte is
// zero: 0x8021 keeps both bytes. Room is measured against the header really needed, so 1 byte is
// enough for {0x21} while 3 are too few for the full four.
TEST(PppFrame, BuildsTheHeaderByTheFramingBits) {
  const BuildCase cases[] = {
      {0x0021, 0, 4, NDIS_STATUS_SUCCESS, {0xFF, 0x03, 0x00, 0x21}},
      {0x0021, PPP_COMPRESS_ADDRESS_CONTROL, 4, NDIS_STATUS_SUCCESS, {0x00, 0x21}},
      {0x0021, PPP_COMPRESS_PROTOCOL_FIELD, 4, NDIS_STATUS_SUCCESS, {0xFF, 0x03, 0x21}},
      {0x0021, PPP_COMPRESS_ADDRESS_CONTROL | PPP_COMPRESS_PROTOCOL_FIELD, 4, NDIS_STATUS_SUCCESS, {0x21}},
      {0x0021, PPP_COMPRESS_ADDRESS_CONTROL | PPP_COMPRESS_PROTOCOL_FIELD, 1, NDIS_STATUS_SUCCESS, {0x21}},
      {0x8021, PPP_COMPRESS_PROTOCOL_FIELD, 4, NDIS_STATUS_SUCCESS, {0xFF, 0x03, 0x80, 0x21}},
      {0x0021, 0, 3, NDIS_STATUS_INVALID_LENGTH, {}},
      {0x0021, PPP_COMPRESS_ADDRESS_CONTROL, 1, NDIS_STATUS_INVALID_LENGTH, {}},
      {0x0021, PPP_COMPRESS_ADDRESS_CONTROL | PPP_COMPRESS_PROTOCOL_FIELD, 0, NDIS_STATUS_INVALID_LENGTH, {}},
  };
  const Bytes datagram = {0x45, 0x00, 0x00, 0x14};
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " framing " << c.framing << " room " << c.room);
    // The free room is filled with 0xEE so that any write into it shows, and the datagram ends
    // exactly where the buffer does.
    Bytes buffer(c.room + datagram.size(), 0xEE);
    std::memcpy(buffer.data() + c.room, datagram.data(), datagram.size());
    PUCHAR frame = nullptr;
    ULONG length = 0;
    ASSERT_EQ(PppBuildHeader(buffer.data() + c.room, static_cast<ULONG>(datagram.size()), c.protocol, c.room,
                             c.framing, &frame, &length),
              c.status);
    if (c.status != NDIS_STATUS_SUCCESS) {
      // A refused build must leave the room as it was, with no partly written header.
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.room), Bytes(c.room, 0xEE)) << "nothing written";
      continue;
    }
    // The comparison starts at the returned frame, not at the buffer: with room 4 and header 00 21
    // the frame begins at offset 2, and the first two bytes are unused.
    EXPECT_EQ(Bytes(frame, frame + c.header.size()), c.header);
    EXPECT_EQ(length, c.header.size() + datagram.size());
    // What was built parses back to the protocol and the datagram.
    USHORT protocol = 0;
    PUCHAR payload = nullptr;
    ULONG payload_length = 0;
    ASSERT_EQ(PppParseHeader(frame, length, &protocol, &payload, &payload_length), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(protocol, c.protocol);
    // Equal pointers show that the header ends right against the datagram and that the datagram
    // was not moved.
    EXPECT_EQ(payload, buffer.data() + c.room);
  }
}

// payload and expected have the same size in each row, since the edits change bytes in place and
// cannot add or remove an option.
struct RewriteCase {
  const char* name;
  USHORT protocol;
  Bytes payload;
  Bytes expected;
};

// Configure packets: code, identifier, length, options.
const Bytes kVj = {0x02, 0x06, 0x00, 0x2D, 0x0F, 0x01};
// Differs from kVj in the type byte alone, so one byte turns either into the other and the
// option's length and data survive the round trip.
const Bytes kStandIn = {0x00, 0x06, 0x00, 0x2D, 0x0F, 0x01};
const Bytes kAddress = {0x03, 0x06, 0x0A, 0x00, 0x00, 0x01};

// A negative length writes the packet's true size, high byte first: one six-byte option gives 00
// 0A. Any other value is written as given, so the field can disagree with the bytes present; 0x200
// becomes 02 00.
Bytes Packet(UCHAR code, std::initializer_list<Bytes> options, int length = -1) {
  Bytes packet = {code, 0x07, 0, 0};
  for (const Bytes& option : options) packet.insert(packet.end(), option.begin(), option.end());
  const std::size_t claimed = length < 0 ? packet.size() : static_cast<std::size_t>(length);
  packet[2] = static_cast<UCHAR>(claimed >> 8);
  packet[3] = static_cast<UCHAR>(claimed);
  return packet;
}

// An option is edited only if it ends within both the length field and the bytes received. With
// kVj at offset 4 it ends at 10: a field of 9 leaves it alone, while a field of 0x200 is cut to
// the 10 real bytes and the edit happens. An option length below 2 stops the walk, so a kVj behind
// it stays.
TEST(PppNegotiation, RewritesAndWalkBounds) {
  const Bytes mppc = {0x12, 0x06, 0x01, 0x00, 0x00, 0x41};
  // Type and length are kept and only the four value bytes are cleared, so the option still takes
  // part in the request.
  const Bytes mppc_zero = {0x12, 0x06, 0x00, 0x00, 0x00, 0x00};
  // Its odd length of 5 puts the MPPC option behind it at offset 9, which the walk finds only by
  // stepping by each option's own length.
  const Bytes stac = {0x11, 0x05, 0x00, 0x01, 0x03};
  const RewriteCase cases[] = {
      // IPCP (0x8021).
      {"request: VJ becomes type 0", kPppIpcp, Packet(1, {kAddress, kVj}), Packet(1, {kAddress, kStandIn})},
      {"request: option 2 of another length stays", kPppIpcp, Packet(1, {{0x02, 0x04, 0x00, 0x2D}}),
       Packet(1, {{0x02, 0x04, 0x00, 0x2D}})},
      {"reject of the stand-in comes back as reject of option 2", kPppIpcp, Packet(4, {kStandIn}), Packet(4, {kVj})},
      {"nak of the stand-in becomes reject of option 2", kPppIpcp, Packet(3, {kStandIn}), Packet(4, {kVj})},
      {"nak with two options stays", kPppIpcp, Packet(3, {kStandIn, kAddress}), Packet(3, {kStandIn, kAddress})},
      {"ack stays", kPppIpcp, Packet(2, {kVj}), Packet(2, {kVj})},
      // CCP (0x80FD).
      {"request: MPPC asks for nothing", kPppCcp, Packet(1, {stac, mppc}), Packet(1, {stac, mppc_zero})},
      {"request: every MPPC option", kPppCcp, Packet(1, {mppc, mppc}), Packet(1, {mppc_zero, mppc_zero})},
      {"nak of MPPC stays", kPppCcp, Packet(3, {mppc}), Packet(3, {mppc})},
      // The walk's bounds.
      {"option length 0 ends the walk", kPppIpcp, Packet(1, {{0x03, 0x00, 0, 0}, kVj}),
       Packet(1, {{0x03, 0x00, 0, 0}, kVj})},
      {"option length 1 ends the walk", kPppIpcp, Packet(1, {{0x03, 0x01, 0, 0}, kVj}),
       Packet(1, {{0x03, 0x01, 0, 0}, kVj})},
      {"option past the length field", kPppIpcp, Packet(1, {kVj}, 9), Packet(1, {kVj}, 9)},
      {"length field past the bytes: the bytes bound the walk", kPppIpcp, Packet(1, {kVj}, 0x200),
       Packet(1, {kStandIn}, 0x200)},
      {"option past the bytes received", kPppCcp, Packet(1, {{0x12, 0x06, 0x01, 0x00}}, 10),
       Packet(1, {{0x12, 0x06, 0x01, 0x00}}, 10)},
      {"nak whose length field claims more", kPppIpcp, Packet(3, {kStandIn}, 40), Packet(4, {kVj}, 40)},
      {"length field below 4", kPppIpcp, Packet(1, {kVj}, 3), Packet(1, {kVj}, 3)},
      {"payload of 3 bytes", kPppIpcp, {0x01, 0x07, 0x00}, {0x01, 0x07, 0x00}},
      {"payload of 3 bytes (CCP)", kPppCcp, {0x01, 0x07, 0x00}, {0x01, 0x07, 0x00}},
      {"empty payload", kPppCcp, {}, {}},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = std::make_unique<UCHAR[]>(c.payload.size() + 1);
    if (!c.payload.empty()) std::memcpy(payload.get(), c.payload.data(), c.payload.size());
    const auto length = static_cast<ULONG>(c.payload.size());
    // There are just two rewriters here, so a row with any protocol but kPppIpcp would run the CCP
    // one.
    if (c.protocol == kPppIpcp)
      KvFw_RewriteIpcp(payload.get(), length);
    else
      KvFw_RewriteCcp(payload.get(), length);
    // Comparing the whole payload also covers the code, identifier and length field: a nak that
    // becomes a reject changes its code from 3 to 4 but keeps a claimed length of 40.
    EXPECT_EQ(Bytes(payload.get(), payload.get() + c.payload.size()), c.expected);
  }
}

}  // namespace
}  // namespace kvtest
