// Reassembly of one datagram cut into tiny fragments (8 data bytes each), through the adapter side
// of one engine context, with 8, 64 and 800 fragments, in order and in reverse order. The cost of
// a fragment should stay flat as the count grows (at worst grow in step with it): "time/fragment"
// is the time of one fragment. A datagram holds at most 128 fragments, so of 800 the 129th drops
// what was held and the rest wait in reassemblies that never complete; each round ends with the
// state emptied.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvtp/engine_context.h"
#include "kvtp/road/ip_frag.h"
#include "support/road_driver.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeerMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
const UCHAR kDevice[4] = {192, 168, 1, 10};
const UCHAR kRemote[4] = {10, 1, 2, 3};
constexpr std::size_t kFragmentData = 8;

// Fragment `index` of `count` of a UDP datagram from the remote host to the device, as an
// Ethernet frame from the peer.
std::vector<UCHAR> FragmentFrame(std::size_t index, std::size_t count) {
  std::vector<UCHAR> frame(14 + 20 + kFragmentData, static_cast<UCHAR>(index));
  std::memcpy(frame.data(), kMac, 6);
  std::memcpy(frame.data() + 6, kPeerMac, 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  UCHAR* ip = frame.data() + 14;
  const UCHAR header[20] = {0x45, 0, 0, 20 + kFragmentData, 0x51, 0x52, 0, 0, 64, 17};
  std::memcpy(ip, header, 20);
  std::memcpy(ip + 12, kRemote, 4);
  std::memcpy(ip + 16, kDevice, 4);
  const auto word = static_cast<std::uint16_t>(index * kFragmentData / 8 | (index + 1 < count ? 0x2000 : 0));
  ip[6] = static_cast<UCHAR>(word >> 8);
  ip[7] = static_cast<UCHAR>(word);
  const std::uint16_t sum = kvroad::IPChecksum(ip, 20);
  ip[10] = static_cast<UCHAR>(sum >> 8);
  ip[11] = static_cast<UCHAR>(sum);
  return frame;
}

struct Road {
  kvroad::RoadDriver driver{kMac, 1024, 8192, true};
  Road() {
    if (!driver.ok()) std::abort();
    driver.keep_bytes = false;
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kDevice, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    IPSecEngine_set_ip_info(driver.Engine(), &info);
  }
};

Road& TheRoad() {
  static Road road;
  return road;
}

void Reassembly(benchmark::State& state, bool reverse) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<UCHAR>> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back(FragmentFrame(i, count));
  if (reverse) std::reverse(frames.begin(), frames.end());
  Road& road = TheRoad();
  IPFragState* fragments = road.driver.Engine()->adapter_fragments;
  for (auto _ : state) {
    for (const std::vector<UCHAR>& frame : frames)
      benchmark::DoNotOptimize(road.driver.Receive(frame.data(), static_cast<UINT>(frame.size())));
    IPFrag_flush(fragments);
    road.driver.Complete();
  }
  IPFragStatistics s{};
  IPFrag_get_statistics(fragments, &s);
  if (s.held_fragments != 0) std::abort();
  state.counters["time/fragment"] = benchmark::Counter(static_cast<double>(count),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void InOrder(benchmark::State& state) { Reassembly(state, false); }
void Reversed(benchmark::State& state) { Reassembly(state, true); }

BENCHMARK(InOrder)->Arg(8)->Arg(64)->Arg(800);
BENCHMARK(Reversed)->Arg(8)->Arg(64)->Arg(800);

}  // namespace

BENCHMARK_MAIN();
