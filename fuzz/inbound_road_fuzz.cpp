// libFuzzer target: frames from the adapter through the inbound road of one engine context with
// installed SAs and policies. The first byte chooses the form of the rest: even, an IPv4 packet
// (an Ethernet header for the adapter is put in front); odd, a whole frame. The SAs: ESP with
// AES-128-CBC and no authentication (SPI 0x1001, tunnel), ESP with 3DES and HMAC-SHA1-96 (SPI
// 0x1002, transport) and AH with HMAC-MD5-96 (SPI 0x1003, transport), all to 192.168.1.10; inbound
// policies bypass plain packets and protect with each SA alone and with AH around ESP.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvtp/engine_context.h"
#include "kvtp/db/sad.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/db/spd.h"
#include "ndis/clock.h"
#include "support/road_driver.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kAddress[4] = {192, 168, 1, 10};

SADescription Sa(std::uint32_t spi, std::uint32_t type, std::uint32_t mode, std::uint32_t cipher,
                 std::uint32_t authentication) {
  SADescription d{};
  d.index.spi = spi;
  std::memcpy(d.index.destination, kAddress, 4);
  d.index.sa_type = type;
  d.mode = mode;
  SAProtectionInfo& p = d.ipsec;
  p.authentication_algorithm = authentication;
  p.anti_replay = authentication == SA_AUTHENTICATION_NONE ? 0 : 1;
  p.replay_window = 64;
  p.authentication_key_length = authentication == 2 ? 16 : 20;
  for (int i = 0; i < 20; ++i) p.authentication_key[i] = static_cast<UCHAR>(0xA0 + i);
  if (type == SA_TYPE_ESP) {
    p.cipher = cipher;
    p.cipher_key_length = cipher == 12 ? 16 : 24;
    for (int i = 0; i < 24; ++i) p.cipher_key[i] = static_cast<UCHAR>(0x10 + i);
    p.iv_length = cipher == 12 ? 16 : 8;
    p.padding_kind = 2;
    p.alignment = cipher == 12 ? 16 : 8;
  }
  return d;
}

struct Road {
  // Time stands still: the engine's tick thread never runs a time-out that would send from it
  // while the driver's records are read here.
  ndis::ManualClock clock{1000};
  kvroad::RoadDriver driver{kMac, 256, 2048};
  Road() {
    if (!driver.ok()) __builtin_trap();
    os_set_clock(&clock);
    driver.keep_bytes = false;
    IPSecEngineContext* engine = driver.Engine();
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kAddress, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    IPSecEngine_set_ip_info(engine, &info);
    SADescription sas[] = {Sa(0x1001, SA_TYPE_ESP, SA_MODE_TUNNEL, 12, SA_AUTHENTICATION_NONE),
                           Sa(0x1002, SA_TYPE_ESP, SA_MODE_TRANSPORT, 3, 3),
                           Sa(0x1003, SA_TYPE_AH, SA_MODE_TRANSPORT, 0, 2)};
    for (const SADescription& sa : sas)
      if (SAD_insert_sa(engine->sad, &sa, 1, nullptr) != 0) __builtin_trap();
    Selector any{};
    std::vector<std::vector<sa_index>> bundles = {
        {sas[0].index}, {sas[1].index}, {sas[2].index}, {sas[2].index, sas[1].index}};
    for (auto& references : bundles) {
      SPDEntry* entry = nullptr;
      SPD_insert(engine->spd, SPD_INBOUND, &any, SPD_ACTION_PROTECT, 2, nullptr, &entry);
      SABundle_insert(engine->spd, entry, &any, references.data(), static_cast<std::uint32_t>(references.size()), 3,
                      nullptr, nullptr);
      SPDEntry_release(engine->spd, entry);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Road road;
  if (size == 0 || size > 4000) return 0;
  std::vector<UCHAR> frame;
  if ((data[0] & 1) == 0) {
    frame.assign(kMac, kMac + 6);
    const UCHAR source[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
    frame.insert(frame.end(), source, source + 6);
    frame.push_back(0x08);
    frame.push_back(0x00);
  }
  frame.insert(frame.end(), data + 1, data + size);
  std::size_t back_before = road.driver.given_back;
  std::uint32_t status = road.driver.Receive(frame.data(), static_cast<UINT>(frame.size()));
  road.driver.Complete();
  // A frame the slot took is given back exactly once; one it refused stays with the driver.
  std::size_t back = road.driver.given_back - back_before;
  if (static_cast<std::int32_t>(status) < 0 ? back != 0 : back != 1) __builtin_trap();
  return 0;
}
