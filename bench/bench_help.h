// The --help of our benchmark programs: what the program measures, then the benchmark library's
// own flags. The library prints the help and exits with status 0.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <vector>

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

// The display reporter that --benchmark_format chooses, which also hands every run to the
// program's collector; after the last run the program's summary of them (ratios and the like)
// follows the console table, or goes to standard error when the output is JSON or CSV, so that
// standard output stays what the format says. --benchmark_out is written by the library as usual.
class SummaryReporter : public benchmark::BenchmarkReporter {
 public:
  using Collect = std::function<void(const std::vector<Run>&)>;
  using Summarise = std::function<void(std::FILE*)>;

  // After Initialize: the library's reporter follows its flags.
  SummaryReporter(Collect collect, Summarise summarise)
      : display_(benchmark::CreateDefaultDisplayReporter()),
        collect_(std::move(collect)),
        summarise_(std::move(summarise)) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    collect_(runs);
    display_->ReportRuns(runs);
  }
  void Finalize() override {
    display_->Finalize();
    const bool console = dynamic_cast<benchmark::ConsoleReporter*>(display_) != nullptr;
    display_->GetOutputStream().flush();
    summarise_(console ? stdout : stderr);
  }

 private:
  benchmark::BenchmarkReporter* display_;  // the library's own, which it keeps
  Collect collect_;
  Summarise summarise_;
};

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
