// libFuzzer target: IPComp decompression and UDP decapsulation of ESP on the inbound road of one
// engine context. The first byte chooses how the rest is framed: 0 to 2, the payload of an
// IPComp packet (next header and flags from the rest, then the compressed data) to the own
// address under CPI 2 (DEFLATE), CPI 0x300 (DEFLATE by the SA, level byte 12) or CPI 3 (LZS);
// 3, the payload of a UDP datagram to port 4500; 4, a whole IPv4 packet; 5, a whole frame; 6, as
// 0 to 2 under CPI 0x301 (LZS by the SA, parameter bytes 1 and 2). The SAs: those four IPComp
// SAs (transport, 0x300 and 0x301 tunnel) and ESP with NULL encryption and
// HMAC-SHA1-96 (SPI 0x2001, tunnel, in UDP); inbound policies bypass plain packets and protect
// with each SA alone and with IPComp inside the ESP SA.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvtp/engine_context.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "ndis/clock.h"
#include "support/road_driver.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeerMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
const UCHAR kAddress[4] = {192, 168, 1, 10};
const UCHAR kPeer[4] = {192, 168, 1, 1};
const std::uint16_t kCpis[4] = {2, 0x300, 3, 0x301};

SADescription Compression(std::uint32_t cpi, std::uint32_t algorithm, UCHAR level, std::uint32_t mode,
                          UCHAR second = 0) {
  SADescription d{};
  d.index.spi = cpi;
  std::memcpy(d.index.destination, kAddress, 4);
  d.index.sa_type = SA_TYPE_IPCOMP;
  d.mode = mode;
  d.compression_info.algorithm = algorithm;
  d.compression_info.parameter[0] = level;
  d.compression_info.parameter[1] = second;
  return d;
}

SADescription EspInUdp() {
  SADescription d{};
  d.index.spi = 0x2001;
  std::memcpy(d.index.destination, kAddress, 4);
  d.index.sa_type = SA_TYPE_ESP;
  d.mode = SA_MODE_TUNNEL;
  d.flags = SA_FLAG_UDP_ENCAPSULATION | SA_FLAG_RECOMPUTE_CHECKSUMS;
  SAProtectionInfo& p = d.ipsec;
  p.authentication_algorithm = 3;
  p.authentication_key_length = 20;
  for (int i = 0; i < 20; ++i) p.authentication_key[i] = static_cast<UCHAR>(0xA0 + i);
  p.anti_replay = 1;
  p.replay_window = 64;
  p.cipher = SA_CIPHER_NULL;
  p.padding_kind = 2;
  p.alignment = 4;
  return d;
}

struct Road {
  // Time stands still: the engine's tick thread never runs a time-out that would send from it
  // while the driver's records are read here.
  ndis::ManualClock clock{1000};
  kvroad::RoadDriver driver{kMac, 256, 4096};
  Road() {
    if (!driver.ok()) __builtin_trap();
    os_set_clock(&clock);
    driver.keep_bytes = false;
    IPSecEngineContext* engine = driver.Engine();
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kAddress, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    IPSecEngine_set_ip_info(engine, &info);
    SADescription sas[] = {Compression(kCpis[0], 0, 0, SA_MODE_TRANSPORT),
                           Compression(kCpis[1], 2, 12, SA_MODE_TUNNEL),
                           Compression(kCpis[2], 0, 0, SA_MODE_TRANSPORT), EspInUdp(),
                           Compression(kCpis[3], 3, 1, SA_MODE_TUNNEL, 2)};
    for (const SADescription& sa : sas)
      if (SAD_insert_sa(engine->sad, &sa, 1, nullptr) != 0) __builtin_trap();
    Selector any{};
    std::vector<std::vector<sa_index>> bundles = {{sas[0].index}, {sas[1].index}, {sas[2].index}, {sas[3].index},
                                                  {sas[3].index, sas[0].index}, {sas[4].index}};
    for (auto& references : bundles) {
      SPDEntry* entry = nullptr;
      SPD_insert(engine->spd, SPD_INBOUND, &any, SPD_ACTION_PROTECT, 2, nullptr, &entry);
      SABundle_insert(engine->spd, entry, &any, references.data(), static_cast<std::uint32_t>(references.size()), 3,
                      nullptr, nullptr);
      SPDEntry_release(engine->spd, entry);
    }
    SPD_insert(engine->spd, SPD_INBOUND, &any, SPD_ACTION_BYPASS, 2, nullptr, nullptr);
  }
};

void PutIp(std::vector<UCHAR>& frame, UCHAR protocol, std::size_t payload) {
  std::size_t total = 20 + payload;
  UCHAR ip[20] = {0x45, 0, static_cast<UCHAR>(total >> 8), static_cast<UCHAR>(total), 0, 1, 0, 0, 64, protocol};
  std::memcpy(ip + 12, kPeer, 4);
  std::memcpy(ip + 16, kAddress, 4);
  frame.insert(frame.end(), ip, ip + 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Road road;
  if (size == 0 || size > 8000) return 0;
  std::uint8_t form = data[0] % 7;
  const std::uint8_t* rest = data + 1;
  std::size_t length = size - 1;
  std::vector<UCHAR> frame;
  if (form != 5) {
    frame.assign(kMac, kMac + 6);
    frame.insert(frame.end(), kPeerMac, kPeerMac + 6);
    frame.push_back(0x08);
    frame.push_back(0x00);
  }
  if (form <= 2 || form == 6) {
    if (length < 2) return 0;
    std::uint16_t cpi = kCpis[form == 6 ? 3 : form];
    PutIp(frame, 108, 4 + length - 2);
    const UCHAR header[4] = {rest[0], rest[1], static_cast<UCHAR>(cpi >> 8), static_cast<UCHAR>(cpi)};
    frame.insert(frame.end(), header, header + 4);
    frame.insert(frame.end(), rest + 2, rest + length);
  } else if (form == 3) {
    PutIp(frame, 17, 8 + length);
    std::size_t udp_length = 8 + length;
    const UCHAR udp[8] = {0x11, 0x94, 0x11, 0x94, static_cast<UCHAR>(udp_length >> 8), static_cast<UCHAR>(udp_length),
                          0, 0};
    frame.insert(frame.end(), udp, udp + 8);
    frame.insert(frame.end(), rest, rest + length);
  } else {
    frame.insert(frame.end(), rest, rest + length);
  }
  std::size_t back_before = road.driver.given_back;
  std::uint32_t status = road.driver.Receive(frame.data(), static_cast<UINT>(frame.size()));
  road.driver.Complete();
  // A frame the slot took is given back exactly once; one it refused stays with the driver.
  std::size_t back = road.driver.given_back - back_before;
  if (static_cast<std::int32_t>(status) < 0 ? back != 0 : back != 1) __builtin_trap();
  return 0;
}
