// The databases' fuzz target run over its seed corpus and over seeded mutations of it, so that
// every build checks what the fuzzer starts from.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "engine_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using DatabaseFuzzReplayTest = EngineTest;

TEST_F(DatabaseFuzzReplayTest, SeedsAndTheirMutationsRunClean) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& file : std::filesystem::directory_iterator(KVTP_DATABASE_CORPUS)) {
    std::ifstream in(file.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 3u);
  std::mt19937 random(12);
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> input = seed;
      for (int flips = 1 + static_cast<int>(random() % 8); flips > 0; --flips)
        input[random() % input.size()] = static_cast<std::uint8_t>(random());
      input.resize(random() % (input.size() + 1));
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
}

}  // namespace
