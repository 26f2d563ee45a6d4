// The machine's load beside a benchmark's ratios: rates measured against a baseline in the same run
// still move with what else the machine runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace Kestrune::Bench {

// "load 3.20 (1 min) on 15 processors", from /proc/loadavg; "load unknown" without it.
inline std::string MachineLoad() {
  double one = 0;
  FILE* f = std::fopen("/proc/loadavg", "r");
  const bool read = f && std::fscanf(f, "%lf", &one) == 1;
  if (f) std::fclose(f);
  if (!read) return "load unknown";
  char text[96];
  std::snprintf(text, sizeof text, "load %.2f (1 min) on %ld processors", one, sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

}  // namespace Kestrune::Bench
