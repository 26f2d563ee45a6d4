// What the benchmark programs share: running every registered benchmark with a short default run time
// and keeping what each run measured, so the program can print its ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Kestrune::Bench {

struct Results {
  std::map<std::string, double> bytesPerSecond;  // runs that set bytes processed
  std::map<std::string, double> realTime;        // adjusted real time per iteration, in the run's unit

  bool Has(const std::map<std::string, double>& values, const std::string& a, const std::string& b) const {
    return values.count(a) && values.count(b);
  }
};

// Keeps each run's measures by name while the console reporter prints as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  Results results;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations <= 0) continue;
      results.realTime[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) results.bytesPerSecond[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the registered benchmarks; --benchmark_min_time defaults to defaultMinTime seconds unless the
// command line gives one. Prints an empty line after the runs, before the caller's ratio lines.
inline Results RunAll(int argc, char** argv, const char* defaultMinTime) {
  std::vector<char*> args(argv, argv + argc);
  std::string minTime = std::string("--benchmark_min_time=") + defaultMinTime;
  bool hasMinTime = false;
  for (int i = 1; i < argc; ++i) hasMinTime |= std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  if (!hasMinTime) args.push_back(minTime.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\n");
  return collector.results;
}

}  // namespace Kestrune::Bench
