// libFuzzer target: arbitrary IPv4 fragments through the reassembly of both sides of one engine
// context (from the adapter and from the stack), with time moving on between them. The input is
// a list of records: a control byte (bits 0-1 the identification, bit 2 more fragments, bit 3
// tick 600 ms later, bits 4-5 the source, bit 6 a broken header checksum, bit 7
// from the stack), the 13-bit offset in 8-byte units (2 bytes, big-endian), a data length byte
// and that many data bytes (zeros where the input ends). Every frame a slot took comes back once,
// every frame handed on has a consistent IPv4 header, and nothing is held after a flush.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvtp/engine_context.h"
#include "kvtp/road/ip_frag.h"
#include "kvtp/os/os_layer.h"
#include "ndis/clock.h"
#include "support/road_driver.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeerMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
const UCHAR kAddress[4] = {192, 168, 1, 10};

// The engine's clock stands still, so its tick thread never sends while the driver's records are
// read here; time moves on for the reassembly by ticking it with a later time.
struct Road {
  ndis::ManualClock clock{1000};
  std::uint64_t now = 1000;
  kvroad::RoadDriver driver{kMac, 512, 8192};
  Road() {
    if (!driver.ok()) __builtin_trap();
    os_set_clock(&clock);
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kAddress, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    IPSecEngine_set_ip_info(driver.Engine(), &info);
  }
};

std::uint16_t Sum(const UCHAR* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A frame handed on carries an IPv4 header whose total length fits its bytes; towards the stack
// (where every header was checked on the way in, or built by the engine) its checksum is right
// too. The stack side does not check, so what it sends down may keep a broken checksum.
void CheckHandedOn(const std::vector<kvroad::RoadDriver::Handed>& frames, bool checksum) {
  for (const auto& h : frames) {
    const std::vector<UCHAR>& f = h.bytes;
    if (f.size() < 14 + 20 || f[12] != 0x08 || f[13] != 0x00) continue;
    const UCHAR* ip = f.data() + 14;
    std::size_t header = (ip[0] & 0x0F) * 4u;
    std::size_t total = (ip[2] << 8) | ip[3];
    if (total != f.size() - 14 || header < 20 || header > total) __builtin_trap();
    if (checksum && Sum(ip, header) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Road road;
  IPSecEngineContext* engine = road.driver.Engine();
  std::size_t at = 0;
  int records = 0;
  // Up to 256 records: enough for one datagram to pass its bound of 128 fragments.
  while (at + 4 <= size && records++ < 256) {
    UCHAR control = data[at];
    std::uint16_t offset = static_cast<std::uint16_t>(((data[at + 1] << 8) | data[at + 2]) & 0x1FFF);
    std::size_t length = data[at + 3];
    at += 4;
    bool stack = (control & 0x80) != 0;
    std::vector<UCHAR> frame(stack ? kPeerMac : kMac, (stack ? kPeerMac : kMac) + 6);
    frame.insert(frame.end(), stack ? kMac : kPeerMac, (stack ? kMac : kPeerMac) + 6);
    frame.push_back(0x08);
    frame.push_back(0x00);
    UCHAR ip[20] = {0x45, 0, 0, 0, 0x12, static_cast<UCHAR>(control & 3), 0, 0, 64, 17, 0, 0,
                    10, 1, 2, static_cast<UCHAR>((control >> 4) & 3), 192, 168, 1, 10};
    if (stack) {
      std::memcpy(ip + 12, kAddress, 4);
      ip[16] = 10;
      ip[17] = 1;
      ip[18] = 2;
      ip[19] = static_cast<UCHAR>((control >> 4) & 3);
    }
    std::size_t total = 20 + length;
    ip[2] = static_cast<UCHAR>(total >> 8);
    ip[3] = static_cast<UCHAR>(total);
    std::uint16_t word = static_cast<std::uint16_t>(offset | ((control & 4) ? 0x2000 : 0));
    ip[6] = static_cast<UCHAR>(word >> 8);
    ip[7] = static_cast<UCHAR>(word);
    std::uint16_t sum = Sum(ip, 20);
    if (control & 0x40) sum ^= 0x0101;
    ip[10] = static_cast<UCHAR>(sum >> 8);
    ip[11] = static_cast<UCHAR>(sum);
    frame.insert(frame.end(), ip, ip + 20);
    for (std::size_t i = 0; i < length; ++i) frame.push_back(at + i < size ? data[at + i] : 0);
    at += length;

    std::size_t back_before = road.driver.given_back;
    auto n = static_cast<UINT>(frame.size());
    std::uint32_t status = stack ? road.driver.Send(frame.data(), n) : road.driver.Receive(frame.data(), n);
    CheckHandedOn(road.driver.Sent(), false);
    CheckHandedOn(road.driver.Indicated(), true);
    road.driver.Complete();
    std::size_t back = road.driver.given_back - back_before;
    if (static_cast<std::int32_t>(status) < 0 ? back != 0 : back != 1) __builtin_trap();
    if (control & 8) {
      road.now += 600;
      IPFrag_tick(engine->adapter_fragments, road.now);
      IPFrag_tick(engine->stack_fragments, road.now);
      road.driver.Complete();
    }
  }
  IPFrag_flush(engine->adapter_fragments);
  IPFrag_flush(engine->stack_fragments);
  for (IPFragState* state : {engine->adapter_fragments, engine->stack_fragments}) {
    IPFragStatistics s{};
    IPFrag_get_statistics(state, &s);
    if (s.held_fragments != 0 || s.held_reassemblies != 0) __builtin_trap();
  }
  return 0;
}
