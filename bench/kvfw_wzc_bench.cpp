// The filter drivers' copy of an adapter's wireless zero-configuration values to its virtual
// adapter (the in-memory registry), with 1,000, 10,000 and 20,000 values in the source key. The
// copy's time should grow in step with the count: "time/value", the time of one value, should
// stay flat across the three rows.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_help.h"
#include "coredll/registry.h"
#include "kvfw/im_driver/im_driver.h"

namespace {

constexpr const char16_t* kSourcePath = u"SOFTWARE\\Microsoft\\WZCSVC\\Parameters\\Interfaces\\WLAN1";

void FillSource(int count) {
  coredll::UseInMemoryRegistry();
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourcePath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  for (int i = 0; i < count; ++i) {
    std::string ascii = "Value" + std::to_string(i);
    const std::u16string name(ascii.begin(), ascii.end());
    const DWORD data = static_cast<DWORD>(i);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), 4);
  }
  RegCloseKey(key);
}

void BM_CopyWzcValues(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  FillSource(count);
  for (auto _ : state) kvfw::ImDriver_CopyWzcValues(u"WLAN1", nullptr, u"WLAN1", u"KVFL\\");
  state.counters["time/value"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CopyWzcValues)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

KV_BENCHMARK_MAIN(
    "The copy of an adapter's wireless zero-configuration values to its virtual adapter, with\n"
    "1,000, 10,000 and 20,000 values; time/value should stay flat across the rows.\n\n")
