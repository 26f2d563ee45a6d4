// Platform queries: the machine (processors, clock, memory, name), the shared user data folder and the
// application bundle's location. Values come from the platform stand-ins under Platform/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::System {

// Processor feature bits of GetCpuFeatures.
enum CpuFeature : uint32_t {
  kCpuMMX = 0x002,
  kCpuSSE = 0x004,
  kCpuSSE2 = 0x010,
  kCpuAltivec = 0x020,
  kCpuSSE3 = 0x080,
  kCpuSSE4 = 0x100,
};

struct CpuInfo {
  uint32_t version;         // always 1
  uint32_t features;        // GetCpuFeatures
  uint32_t processorCount;  // GetProcessorCount
  uint32_t logicalCount;    // the logical processor count
};

// Feature bits; read once, then cached.
uint32_t GetCpuFeatures();
// Physical cores, else logical processors when that is unknown; 0 when neither is known. Cached once
// non-zero.
uint32_t GetProcessorCount();
// Clock frequency in Hz; 0 when the system does not tell it. Not cached.
uint64_t GetCpuFrequency();
// Memory size in bytes; 0 when the system does not tell it. Not cached.
uint64_t GetPhysicalMemory();
// Fills out with the cached record; true.
bool GetCpuInfo(CpuInfo* out);
// The machine's name, bounded copy; "<unknown>" when the system has none. Returns buffer.
char* GetMachineName(char* buffer, size_t size);
// The shared user data folder (created when missing). false when buffer is null, size is below 1024,
// or the folder cannot be had.
bool GetSharedUserDataFolder(char* buffer, size_t size);
// The application bundle's path, bounded copy; false when buffer is null, size < 1 or it is unknown.
bool GetBundlePath(char* buffer, size_t size);
// The folder that contains the bundle, with its trailing separator.
bool GetBundleDirectory(char* buffer, size_t size);
int32_t GetProcessId();

// Kept for the callers that wrap platform calls in a pool; there is nothing to release here.
class AutoreleasePool {
 public:
  AutoreleasePool() { Init(); }
  ~AutoreleasePool() = default;
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
  void Init() {}
};

namespace Testing {
// The reader of named system values ("hw.ncpu", "hw.physicalcpu", "hw.cpufrequency", "hw.memsize",
// "hw.optional.<feature>"): fills size bytes at out, false when the value is unknown. Tests replace
// it to watch the caching; null restores the platform's. Returns the reader installed before.
using ValueReader = bool (*)(const char* name, void* out, size_t size);
ValueReader SetValueReader(ValueReader reader);
// Forgets the cached values.
void ResetCaches();
}  // namespace Testing

// Called by the communication client when it disconnects; nothing to do. true.
bool NetShutdown();

}  // namespace Kestrune::System
