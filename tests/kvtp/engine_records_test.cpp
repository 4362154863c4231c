// The native wire images of the engine's records, byte by byte: each record is filled through its
// fields and compared with a vector built from the wire offsets alone.
#include "kvtp/db/engine_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kvtp/db/audit_engine.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An expected wire image that starts as all zeros, so a byte no setter touches has to be zero in
// the record too; gaps between fields and engine-only fields are checked this way. Each setter
// returns the object, which lets a record be written as one chain. Writes go through at(), so an
// offset past the image throws and fails the test instead of spoiling memory.
struct Expected {
  explicit Expected(std::size_t size) : bytes(size, 0) {}
  // Stores the low byte first by shifting, so the result does not depend on the byte order of the
  // machine: Le(0, 0x4000, 4) writes 00 40 00 00. Addresses and keys go through Raw instead,
  // because they keep their order in memory.
  Expected& Le(std::size_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  Expected& U16(std::size_t offset, std::uint16_t value) { return Le(offset, value, 2); }
  Expected& U32(std::size_t offset, std::uint32_t value) { return Le(offset, value, 4); }
  Expected& U64(std::size_t offset, std::uint64_t value) { return Le(offset, value, 8); }
  Expected& Raw(std::size_t offset, Bytes raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) bytes.at(offset + i) = raw[i];
    return *this;
  }
  Bytes bytes;
};

template <typename T>
Bytes Image(const T& record, std::size_t size = sizeof(T)) {
  // The copy starts at the record's first byte. A smaller size cuts off the engine-only fields
  // behind the wire part, and size must not exceed sizeof(T), or memcpy would read past the
  // record.
  Bytes out(size);
  std::memcpy(out.data(), &record, size);
  return out;
}

Selector TwoSubnets() {
  Selector s{};
  s.destination_kind = SELECTOR_SUBNET;
  std::memcpy(s.destination, "\x0a\x01\x02\x00", 4);
  std::memcpy(s.destination_second, "\xff\xff\xff\x00", 4);
  s.source_kind = SELECTOR_RANGE;
  std::memcpy(s.source, "\xc0\xa8\x00\x01", 4);
  std::memcpy(s.source_second, "\xc0\xa8\x00\x09", 4);
  s.protocol = 17;
  s.source_port = 0x1234;
  s.destination_port = 0xf401;
  s.presence = 0x9F;
  return s;
}

// Writes the 36 selector bytes starting at offset at. The destination block comes before the
// source block, while the source port comes before the destination port. Ports are little-endian
// values here, so 0xf401 lies in memory as 01 F4.
Expected& SelectorBytes(Expected& e, std::size_t at) {
  return e.U32(at + 0, 2)
      .Raw(at + 4, {10, 1, 2, 0})
      .Raw(at + 8, {255, 255, 255, 0})
      .U32(at + 12, 1)
      .Raw(at + 16, {192, 168, 0, 1})
      .Raw(at + 20, {192, 168, 0, 9})
      .U32(at + 24, 17)
      .U16(at + 28, 0x1234)
      .U16(at + 30, 0xf401)
      .U32(at + 32, 0x9F);
}

// Each 64-bit limit has eight different bytes, so a swapped or shifted field shows in the
// comparison. Both key arrays are filled to 32 bytes although the key lengths say 20 and 16, since
// the image carries the whole arrays.
SADescription EspDescription() {
  SADescription d{};
  d.index = {0x11223344, {10, 0, 0, 1}, SA_TYPE_ESP};
  d.flags = SA_FLAG_UDP_ENCAPSULATION;
  d.word16 = 0x16161616;
  d.hard_flags = SA_LIMIT_BYTES | SA_LIMIT_TIME;
  d.hard_bytes = 0x0102030405060708;
  d.hard_packets = 0x1112131415161718;
  d.hard_time = 0x2122232425262728;
  d.soft_flags = SA_LIMIT_PACKETS;
  d.soft_bytes = 0x3132333435363738;
  d.soft_packets = 0x4142434445464748;
  d.soft_time = 0x5152535455565758;
  d.idle_time = 30;
  d.mode = SA_MODE_TUNNEL;
  d.dont_fragment_mode = 2;
  d.peer_port_given = 1;
  d.peer_port = 0x9411;
  d.ipsec.anti_replay = 1;
  d.ipsec.replay_window = 64;
  d.ipsec.authentication_algorithm = 2;
  d.ipsec.authentication_key_length = 20;
  std::memset(d.ipsec.authentication_key, 0xAA, 32);
  d.ipsec.cipher = 12;
  d.ipsec.cipher_key_length = 16;
  std::memset(d.ipsec.cipher_key, 0xCC, 32);
  d.ipsec.iv_mode = 0;
  d.ipsec.iv_length = 16;
  d.ipsec.padding_kind = 2;
  d.ipsec.extra_padding = 7;
  d.ipsec.alignment = 4;
  return d;
}

// The offsets leave holes at 20, 28, 60 and 106, where the image must stay zero because the next
// field is aligned. The last field starts at 212 and ends at 216, the size of the description.
Expected& EspDescriptionBytes(Expected& e) {
  e.U32(0, 0x11223344).Raw(4, {10, 0, 0, 1}).U32(8, 3).U32(12, 2).U32(16, 0x16161616).U32(24, 5);
  e.U64(32, 0x0102030405060708).U64(40, 0x1112131415161718).U64(48, 0x2122232425262728).U32(56, 2);
  e.U64(64, 0x3132333435363738).U64(72, 0x4142434445464748).U64(80, 0x5152535455565758);
  e.U32(88, 30).U32(92, 1).U32(96, 2).U32(100, 1).U16(104, 0x9411);
  e.U32(108, 1).U32(112, 64).U32(116, 2).U32(120, 20).Raw(124, Bytes(32, 0xAA));
  e.U32(156, 12).U32(160, 16).Raw(164, Bytes(32, 0xCC));
  return e.U32(196, 0).U32(200, 16).U32(204, 2).U32(208, 7).U32(212, 4);
}

TEST(EngineRecordsTest, SaIndexAndSelectorImages) {
  sa_index index{0xA1B2C3D4, {192, 0, 2, 7}, SA_TYPE_IPCOMP};
  EXPECT_EQ(Image(index), Expected(12).U32(0, 0xA1B2C3D4).Raw(4, {192, 0, 2, 7}).U32(8, 4).bytes);
  Expected selector(36);
  EXPECT_EQ(Image(TwoSubnets()), SelectorBytes(selector, 0).bytes);
}

TEST(EngineRecordsTest, SaDescriptionImages) {
  Expected esp(216);
  EXPECT_EQ(Image(EspDescription()), EspDescriptionBytes(esp).bytes);

  SADescription ipcomp{};
  ipcomp.index = {0x4000, {10, 0, 0, 2}, SA_TYPE_IPCOMP};
  ipcomp.mode = SA_MODE_TRANSPORT;
  // The compression fields start at offset 108, where the ESP image has anti_replay, so the two
  // groups share the same bytes and sa_type decides how they are read. The rest of the 216 bytes
  // must stay zero.
  ipcomp.compression_info.algorithm = 3;
  ipcomp.compression_info.parameter[0] = 0x05;
  ipcomp.compression_info.parameter[1] = 0x80;
  EXPECT_EQ(
      Image(ipcomp),
      Expected(216).U32(0, 0x4000).Raw(4, {10, 0, 0, 2}).U32(8, 4).U32(92, 2).U32(108, 3).Raw(112, {5, 0x80}).bytes);
}

TEST(EngineRecordsTest, SaEntryWireImageIsTheFirst320Bytes) {
  SADEntry entry{};
  entry.description = EspDescription();
  entry.outbound_sequence = 0x0A0B0C0D;
  entry.window_bottom = 1;
  entry.creation_time = 0x6162636465666768;
  entry.bytes_processed = 1500;
  entry.packets_processed = 3;
  entry.path_mtu = 1400;
  entry.path_mtu_expiry = 0x7172737475767778;
  std::memset(entry.replay_bitmap, 0x5A, 32);
  entry.owner_cookie = 0xC00C1E;
  entry.last_use = 0x8182838485868788;
  entry.first_use_event_sent = 1;
  entry.idle_event_sent = 1;
  // A value of all ones would break the comparison if the handle ever moved into the first 320
  // bytes.
  entry.handle = 0xFFFFFFFF;  // engine only, past the image
  Expected e(320);
  EspDescriptionBytes(e).U32(216, 0x0A0B0C0D).U32(220, 1).U64(224, 0x6162636465666768).U64(232, 1500).U64(240, 3);
  e.U32(248, 1400).U64(256, 0x7172737475767778).Raw(264, Bytes(32, 0x5A)).U32(296, 0xC00C1E);
  e.U64(304, 0x8182838485868788).U32(312, 1).U32(316, 1);
  EXPECT_EQ(Image(entry, kSAEntryWireSize), e.bytes);
}

TEST(EngineRecordsTest, PolicyEntryAndBundleWireImages) {
  SPDEntry entry{};
  entry.selector = TwoSubnets();
  entry.action = SPD_ACTION_BYPASS;
  entry.handle = 0x00100007;
  entry.last_match = 0x0102030405060708;
  entry.owner_cookie = 0xBEEF;
  // No expected byte is written for the tag. If it slipped into the 64-byte image, its FF bytes
  // would meet zeros and the test would fail.
  entry.tag = 0xFFFFFFFF;
  Expected e(64);
  SelectorBytes(e, 0).U32(36, 2).U32(40, 0x00100007).U64(48, 0x0102030405060708).U32(56, 0xBEEF);
  EXPECT_EQ(Image(entry, kSPDEntryWireSize), e.bytes);

  SABundleEntry bundle{};
  sa_index references[2]{};
  bundle.selector = TwoSubnets();
  bundle.handle = 0x00200003;
  bundle.last_match = 0x1112131415161718;
  bundle.owner_cookie = 0xFEED;
  bundle.reference_count = 2;
  bundle.references = references;  // engine only: the wire's array field stays 0
  Expected b(64);
  SelectorBytes(b, 0).U32(36, 0x00200003).U64(40, 0x1112131415161718).U32(48, 0xFEED).U32(52, 2).U32(56, 0);
  EXPECT_EQ(Image(bundle, kSABundleWireSize), b.bytes);
}

TEST(EngineRecordsTest, EventAuditAndVirtualAdapterImages) {
  EngineEvent event{};
  event.type = ENGINE_EVENT_POLICY_MATCH;
  event.time = 0x0102030405060708;
  // Counting from 1 keeps every data byte different from the zero fill, so a missing or moved byte
  // is seen.
  for (int i = 0; i < 32; ++i) event.data[i] = static_cast<std::uint8_t>(i + 1);
  Bytes data(32);
  for (int i = 0; i < 32; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(Image(event), Expected(48).U32(0, 11).U64(8, 0x0102030405060708).Raw(16, data).bytes);

  AuditRecord record{};
  record.time = 0x1112131415161718;
  record.type = AUDIT_SPD_DISCARD;
  std::memcpy(record.source, "\x0a\x00\x00\x01", 4);
  std::memcpy(record.destination, "\x0a\x00\x00\x02", 4);
  record.spi = 0xDEADBEEF;
  record.sequence = 42;
  record.value = 3;
  std::memcpy(record.text, "SPD Discard", 11);
  Expected a(96);
  a.U64(0, 0x1112131415161718).U32(8, 16).Raw(12, {10, 0, 0, 1}).Raw(16, {10, 0, 0, 2}).U32(20, 0xDEADBEEF);
  a.U32(24, 42).U32(28, 3).Raw(32, Bytes{'S', 'P', 'D', ' ', 'D', 'i', 's', 'c', 'a', 'r', 'd'});
  EXPECT_EQ(Image(record), a.bytes);

  VirtualAdapterConfiguration config{};
  std::memcpy(config.address, "\x0a\x08\x00\x05", 4);
  std::memcpy(config.mask, "\xff\xff\xff\x00", 4);
  std::memcpy(config.gateway, "\x0a\x08\x00\x01", 4);
  config.dns_count = 2;
  // Filling the second element proves the array's stride: the count is at 12, dns[0] at 16 stays
  // zero and dns[1] lands at 20. The WINS list is tested the same way, with its count at 104 and
  // wins[1] at 112.
  std::memcpy(config.dns[1], "\x08\x08\x08\x08", 4);
  std::memcpy(config.domain_name, "corp", 4);
  config.wins_count = 1;
  std::memcpy(config.wins[1], "\x0a\x00\x00\x09", 4);
  std::memcpy(config.netbios_scope, "s", 1);
  Expected v(180);
  v.Raw(0, {10, 8, 0, 5}).Raw(4, {255, 255, 255, 0}).Raw(8, {10, 8, 0, 1}).U32(12, 2).Raw(20, {8, 8, 8, 8});
  v.Raw(40, {'c', 'o', 'r', 'p'}).U32(104, 1).Raw(112, {10, 0, 0, 9}).Raw(116, {'s'});
  EXPECT_EQ(Image(config), v.bytes);
}

}  // namespace
