// The packet engine's databases at size: SAD lookups with 10 to 100,000 SAs (each SA in turn, in
// a random order), and SPD lookups of a repeated flow (a cache hit) and of a new flow (the ordered
// list walk) with 10 to 100,000 policies. The policies keep their order: a new flow walks the list
// to the entry that matches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"

namespace {

sa_index Index(std::uint32_t i) { return {0x1000 + i * 7919, {10, static_cast<std::uint8_t>(i >> 16), 0, 1}, 3}; }

SADescription Esp(std::uint32_t i) {
  SADescription d{};
  d.index = Index(i);
  d.mode = SA_MODE_TUNNEL;
  d.ipsec.authentication_algorithm = 2;
  d.ipsec.authentication_key_length = 20;
  d.ipsec.cipher = 12;
  d.ipsec.cipher_key_length = 16;
  d.ipsec.iv_length = 16;
  d.ipsec.alignment = 4;
  return d;
}

void SadLookup(benchmark::State& state) {
  auto count = static_cast<std::uint32_t>(state.range(0));
  SAD* sad = nullptr;
  if (SAD_create(&sad, nullptr, nullptr, nullptr) != 0) std::abort();
  for (std::uint32_t i = 0; i < count; ++i) {
    SADescription d = Esp(i);
    if (SAD_insert_sa(sad, &d, i, nullptr) != 0) std::abort();
  }
  // Every SA once in a fixed random order, so the lookups spread over the whole table (and its
  // memory) however many SAs it holds.
  std::vector<sa_index> keys;
  for (std::uint32_t i = 0; i < count; ++i) keys.push_back(Index(i));
  std::mt19937 random(1);
  std::shuffle(keys.begin(), keys.end(), random);
  std::size_t next = 0;
  for (auto _ : state) {
    SADEntry* entry = nullptr;
    if (SAD_lookup(&entry, sad, &keys[next]) != 0) std::abort();
    benchmark::DoNotOptimize(entry);
    SADEntry_release(sad, entry);
    next = (next + 1) % keys.size();
  }
  SAD_destroy(sad);
}

// N policies for single destinations 172.16.x.y, then a last bypass entry that catches the rest.
SPD* Policies(std::uint32_t count) {
  SPD* spd = nullptr;
  if (SPD_create(&spd) != 0) std::abort();
  Selector any{};
  SPDEntry* last = nullptr;
  if (SPD_insert(spd, SPD_OUTBOUND, &any, SPD_ACTION_BYPASS, 0, nullptr, &last) != 0) std::abort();
  SPDEntry_release(spd, last);
  for (std::uint32_t i = 0; i < count; ++i) {
    Selector s{};
    s.destination[0] = 172;
    s.destination[1] = 16;
    s.destination[2] = static_cast<std::uint8_t>(i >> 8);
    s.destination[3] = static_cast<std::uint8_t>(i);
    s.destination_kind = SELECTOR_SINGLE;
    s.protocol = static_cast<std::uint8_t>(i >> 16);
    s.presence = SELECTOR_HAS_DESTINATION | SELECTOR_HAS_PROTOCOL;
    if (SPD_insert(spd, SPD_OUTBOUND, &s, SPD_ACTION_DISCARD, i, nullptr, nullptr) != 0) std::abort();
  }
  return spd;
}

Selector Flow(std::uint32_t i) {
  Selector s{};
  s.destination[0] = 192;
  s.destination[1] = 0;
  s.destination[2] = 2;
  s.destination[3] = 9;
  s.source[0] = 10;
  s.protocol = 6;
  s.source_port = static_cast<std::uint16_t>(i);
  s.destination_port = static_cast<std::uint16_t>(i >> 16);
  s.presence = 0x1F;
  return s;
}

void Lookup(SPD* spd, const Selector& flow) {
  SPDEntry* entry = nullptr;
  SABundleEntry* bundle = nullptr;
  std::uint32_t event = 0;
  if (SPD_lookup(&entry, &bundle, spd, &flow, &event, nullptr, 0) != 0) std::abort();
  benchmark::DoNotOptimize(entry);
  SPDEntry_release(spd, entry);
}

// A repeated flow (of 64 that take turns) is answered from the cache.
void SpdCacheHit(benchmark::State& state) {
  SPD* spd = Policies(static_cast<std::uint32_t>(state.range(0)));
  std::vector<Selector> flows;
  for (std::uint32_t i = 0; i < 64; ++i) {
    flows.push_back(Flow(i));
    Lookup(spd, flows.back());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    Lookup(spd, flows[next]);
    next = (next + 1) % flows.size();
  }
  SPD_destroy(spd);
}

// Every lookup is a new flow: the list is walked past every policy to the last entry.
void SpdFirstLookup(benchmark::State& state) {
  SPD* spd = Policies(static_cast<std::uint32_t>(state.range(0)));
  std::uint32_t flow = 0;
  for (auto _ : state) Lookup(spd, Flow(++flow));
  SPD_destroy(spd);
}

}  // namespace

BENCHMARK(SadLookup)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(SpdCacheHit)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(SpdFirstLookup)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK_MAIN();
