/*
 * Answers questions about the machine by name: ReadHostValue matches the name, calls one helper
 * that asks the system, and copies the result out through Store. The helpers report an unknown
 * value as 0, which ReadHostValue turns into false, while HasFeature reports success apart from
 * its value because 0 is a real answer there. Nothing is cached, so each call asks the system
 * again.
 */
#include "Platform/Host.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace Kestrune::Platform {

namespace {

bool ReadFile(const char* path, std::string* out) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  fclose(f);
  return true;
}

uint32_t AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call gives 0, which LogicalCount takes as "no limit known", not as "no processors".
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<uint32_t>(CPU_COUNT(&set));
}

uint32_t LogicalCount() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  uint32_t count = online > 0 ? static_cast<uint32_t>(online) : 0;
  uint32_t allowed = AllowedProcessors();
  // With 16 processors online and 4 allowed the result is 4. When sysconf tells nothing, the
  // allowed count stands alone.
  if (allowed && (count == 0 || allowed < count)) count = allowed;
  return count;
}

uint32_t PhysicalCount() {
  std::string text;
  if (!ReadFile("/proc/cpuinfo", &text)) return 0;
  uint32_t count = CountPhysicalCores(text.c_str());
  uint32_t logical = LogicalCount();
  // The text can list processors this process may not use, so 8 cores parsed with 4 logical
  // processors allowed gives 4.
  if (logical && count > logical) count = logical;
  return count;
}

uint64_t CpuFrequency() {
  std::string text;
  if (ReadFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &text)) {
    unsigned long long khz = strtoull(text.c_str(), nullptr, 10);
    // The kernel gives this value in kHz: 3600000 becomes 3600000000 Hz. A missing file or a zero
    // falls through to the "cpu MHz" line.
    if (khz) return static_cast<uint64_t>(khz) * 1000;
  }
  // ReadFile appends, so text left from the first file would otherwise be searched too.
  text.clear();
  if (!ReadFile("/proc/cpuinfo", &text)) return 0;
  const char* p = strstr(text.c_str(), "cpu MHz");
  if (!p || !(p = strchr(p, ':'))) return 0;
  double mhz = strtod(p + 1, nullptr);
  return mhz > 0 ? static_cast<uint64_t>(mhz * 1e6) : 0;
}

uint64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

bool HasFeature(const char* feature, uint32_t* value) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (!strcmp(feature, "mmx")) return *value = __builtin_cpu_supports("mmx") ? 1 : 0, true;
  if (!strcmp(feature, "sse")) return *value = __builtin_cpu_supports("sse") ? 1 : 0, true;
  if (!strcmp(feature, "sse2")) return *value = __builtin_cpu_supports("sse2") ? 1 : 0, true;
  if (!strcmp(feature, "sse3")) return *value = __builtin_cpu_supports("sse3") ? 1 : 0, true;
  if (!strcmp(feature, "sse4")) return *value = __builtin_cpu_supports("sse4.1") ? 1 : 0, true;
#endif
  // On x86 only "altivec" gets this far among the known names; on other processors all six do and
  // read as 0.
  if (!strcmp(feature, "mmx") || !strcmp(feature, "sse") || !strcmp(feature, "sse2") ||
      !strcmp(feature, "sse3") || !strcmp(feature, "sse4") || !strcmp(feature, "altivec")) {
    *value = 0;  // a known feature this processor lacks
    return true;
  }
  return false;
}

template <typename T>
bool Store(void* out, size_t size, T value) {
  // The size must match exactly, so a 4-byte count is never left half filling an 8-byte buffer.
  // The memcpy lets out have any alignment.
  if (size != sizeof(T)) return false;
  memcpy(out, &value, sizeof(T));
  return true;
}

}  // namespace

uint32_t CountPhysicalCores(const char* cpuinfo) {
  std::set<std::pair<long, long>> cores;
  long physical = -1;
  long core = -1;
  // Closes one processor's block. Hardware threads of one core repeat the same pair and merge in
  // the set: (0,0), (0,1), (0,0), (0,1) count as 2. The reset keeps ids from leaking into the next
  // block.
  auto flush = [&] {
    if (physical >= 0 || core >= 0) cores.emplace(physical, core);
    physical = core = -1;
  };
  for (const char* line = cpuinfo; line && *line;) {
    const char* end = strchr(line, '\n');
    size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    if (length == 0 || strspn(line, " \t") == length) {
      flush();  // a blank line ends a processor's block
    } else if (colon) {
      if (!strncmp(line, "physical id", 11)) physical = strtol(colon + 1, nullptr, 10);
      if (!strncmp(line, "core id", 7)) core = strtol(colon + 1, nullptr, 10);
    }
    line = end ? end + 1 : nullptr;
  }
  // The text may end without a blank line; after one, both ids are -1 and this adds nothing.
  flush();
  return static_cast<uint32_t>(cores.size());
}

bool ReadHostValue(const char* name, void* out, size_t size) {
  if (!name || !out) return false;
  if (!strcmp(name, "hw.ncpu")) {
    uint32_t n = LogicalCount();
    return n && Store(out, size, n);
  }
  if (!strcmp(name, "hw.physicalcpu")) {
    uint32_t n = PhysicalCount();
    return n && Store(out, size, n);
  }
  if (!strcmp(name, "hw.cpufrequency")) {
    uint64_t hz = CpuFrequency();
    return hz && Store(out, size, hz);
  }
  if (!strcmp(name, "hw.memsize")) {
    uint64_t bytes = PhysicalMemory();
    return bytes && Store(out, size, bytes);
  }
  static const char kOptional[] = "hw.optional.";
  if (!strncmp(name, kOptional, sizeof kOptional - 1)) {
    uint32_t value;
    return HasFeature(name + sizeof kOptional - 1, &value) && Store(out, size, value);
  }
  return false;
}

bool GetHostName(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  // The call may use all but the last byte, which stays zero and ends a name that was cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) {
    buffer[0] = '\0';
    return false;
  }
  // A longer name is cut, not refused: "server" with size 4 gives "ser" and true.
  size_t n = strnlen(name, size - 1);
  memcpy(buffer, name, n);
  buffer[n] = '\0';
  return true;
}

}  // namespace Kestrune::Platform
