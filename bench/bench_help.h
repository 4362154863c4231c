// The --help of our benchmark programs: what the program measures, then the benchmark library's
// own flags. The library prints the help and exits with status 0.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

namespace kvbench {

inline const char*& Description() {
  static const char* text = "";
  return text;
}

inline void PrintHelp() {
  std::fputs(Description(), stdout);
  std::fputs("Flags of the benchmark library:\n", stdout);
  benchmark::PrintDefaultHelp();
}

// Initialises the library with the program's help; the flags it does not know stay in argv.
inline void Initialize(int* argc, char** argv, const char* description) {
  Description() = description;
  benchmark::Initialize(argc, argv, PrintHelp);
}

}  // namespace kvbench

// BENCHMARK_MAIN with the program's help.
#define KV_BENCHMARK_MAIN(description)                                      \
  int main(int argc, char** argv) {                                         \
    kvbench::Initialize(&argc, argv, description);                          \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;       \
    benchmark::RunSpecifiedBenchmarks();                                    \
    benchmark::Shutdown();                                                  \
    return 0;                                                               \
  }
