// The machine: processors, clock, memory and name, read from sysconf, /proc and /sys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Platform {

// Reads a named machine value into size bytes at out; false when the name is unknown, the size does
// not match, or the system does not tell the value. Names and sizes:
//   "hw.ncpu", "hw.physicalcpu"                      4 bytes: logical processors, physical cores
//   "hw.cpufrequency", "hw.memsize"                  8 bytes: Hz, bytes
//   "hw.optional.mmx|sse|sse2|sse3|sse4|altivec"     4 bytes: 1 when the processor has it, else 0
// The counts respect the process's processor affinity (a container may allow fewer processors).
bool ReadHostValue(const char* name, void* out, size_t size);

// The host name into a buffer of size bytes (bounded, always terminated when size > 0); false when
// the system has none.
bool GetHostName(char* buffer, size_t size);

// Parses the text of /proc/cpuinfo: the number of distinct (physical id, core id) pairs, 0 when the
// text names none. Exposed for tests.
uint32_t CountPhysicalCores(const char* cpuinfo);

}  // namespace Kestrune::Platform
