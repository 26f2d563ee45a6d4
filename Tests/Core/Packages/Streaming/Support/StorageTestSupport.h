// Shared by the partial-file tests and benchmarks: a clock that never waits, and file helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Kestrune/Streaming/PartialFile.h"

namespace StreamingTest {

// Time moves only when a test moves it, or by the length of every sleep.
class ManualClock final : public Kestrune::Storage::StorageClock {
 public:
  uint32_t NowMilliseconds() override { return now; }
  void SleepMilliseconds(uint32_t milliseconds) override {
    now += milliseconds;
    slept += milliseconds;
  }
  uint32_t now = 1000;
  uint64_t slept = 0;
};

// Installs a clock for a scope.
class ScopedStorageClock {
 public:
  explicit ScopedStorageClock(Kestrune::Storage::StorageClock* clock)
      : previous_(Kestrune::Storage::SetStorageClock(clock)) {}
  ~ScopedStorageClock() { Kestrune::Storage::SetStorageClock(previous_); }

 private:
  Kestrune::Storage::StorageClock* previous_;
};

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// md5sum's digest of a file's first `length` bytes (length 0: the whole file).
inline std::string Md5sumOf(const std::string& path, uint64_t length = 0) {
  std::string command = length ? "head -c " + std::to_string(length) + " '" + path + "' | md5sum"
                               : "md5sum < '" + path + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
  }
  return out.substr(0, 32);
}

}  // namespace StreamingTest
