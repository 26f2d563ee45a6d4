/*
 * Answers questions about the host: processor features and counts, memory, machine name, data
 * folder, bundle paths and process id. Numeric values go through one replaceable reader function,
 * and a failed read comes back as 0. Processor features and counts are kept in atomics after the
 * first answer, so swapping the reader has no effect on them until the caches are reset. Path
 * functions copy into the caller's buffer and return false when the whole path does not fit.
 */
#include "Kestrune/Sys/SystemInfo.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Platform/Host.h"

namespace Kestrune::System {

namespace {

// Marks the feature cache as empty. Zero cannot serve, because a processor with none of the listed
// features gives 0 as a real answer.
constexpr uint32_t kNotAsked = 0xFFFFFFFFu;

std::atomic<Testing::ValueReader> gReader{&Platform::ReadHostValue};
std::atomic<uint32_t> gFeatures{kNotAsked};
std::atomic<uint32_t> gProcessorCount{0};
std::atomic<uint32_t> gLogicalCount{0};

uint32_t Read32(const char* name) {
  uint32_t value = 0;
  return gReader.load()(name, &value, sizeof value) ? value : 0;
}

uint64_t Read64(const char* name) {
  uint64_t value = 0;
  return gReader.load()(name, &value, sizeof value) ? value : 0;
}

// The size must cover the terminator too: a 10-character path needs a buffer of at least 11. On
// false the buffer is left untouched.
bool CopyOut(const std::string& text, char* buffer, size_t size) {
  if (text.empty() || text.size() >= size) return false;  // a cut path would name another folder
  memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Threads racing on the first call may each do the reads; they store the same bits, so no lock is
// needed.
uint32_t GetCpuFeatures() {
  uint32_t cached = gFeatures.load();
  if (cached != kNotAsked) return cached;
  static const struct {
    uint32_t bit;
    const char* name;
  } kFeatures[] = {
      {kCpuMMX, "hw.optional.mmx"},   {kCpuSSE, "hw.optional.sse"},   {kCpuSSE2, "hw.optional.sse2"},
      {kCpuSSE3, "hw.optional.sse3"}, {kCpuSSE4, "hw.optional.sse4"}, {kCpuAltivec, "hw.optional.altivec"},
  };
  uint32_t bits = 0;
  for (const auto& f : kFeatures)
    if (Read32(f.name) != 0) bits |= f.bit;
  gFeatures.store(bits);
  return bits;
}

uint32_t GetProcessorCount() {
  uint32_t cached = gProcessorCount.load();
  if (cached) return cached;
  uint32_t count = Read32("hw.physicalcpu");
  if (!count) count = Read32("hw.ncpu");
  // A failed read is not stored, so the next call asks again.
  if (count) gProcessorCount.store(count);
  return count;
}

uint64_t GetCpuFrequency() { return Read64("hw.cpufrequency"); }

uint64_t GetPhysicalMemory() { return Read64("hw.memsize"); }

bool GetCpuInfo(CpuInfo* out) {
  if (!gLogicalCount.load()) gLogicalCount.store(Read32("hw.ncpu"));
  CpuInfo info{1, GetCpuFeatures(), GetProcessorCount(), gLogicalCount.load()};
  if (out) *out = info;
  return true;
}

char* GetMachineName(char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  AutoreleasePool pool;
  // String::Copy takes a 32-bit capacity; clamping keeps a larger size from wrapping to a small
  // one.
  uint32_t capacity = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  char name[256];
  if (!Platform::GetHostName(name, sizeof name)) String::Copy(name, "<unknown>", sizeof name);
  String::Copy(buffer, name, capacity);
  return buffer;
}

bool GetSharedUserDataFolder(char* buffer, size_t size) {
  if (!buffer || size < 1024) return false;
  return CopyOut(Platform::GetOrCreateFolder(Platform::Folder::kData), buffer, size);
}

bool GetBundlePath(char* buffer, size_t size) {
  if (!buffer || size < 1) return false;
  AutoreleasePool pool;
  return CopyOut(Platform::GetBundleRoot(), buffer, size);
}

bool GetBundleDirectory(char* buffer, size_t size) {
  if (!buffer || size < 1 || size > UINT32_MAX) return false;
  // The scratch buffer has the caller's size, so the full bundle path must fit in it, even though
  // only its directory part is returned.
  std::string work(size, '\0');
  if (!GetBundlePath(work.data(), size)) return false;
  return File::SplitPathChecked(work.c_str(), buffer, static_cast<uint32_t>(size), nullptr, 0);
}

int32_t GetProcessId() { return static_cast<int32_t>(getpid()); }

bool NetShutdown() { return true; }

namespace Testing {

// Null restores the platform reader. The previous reader is returned so that a test can put it
// back.
ValueReader SetValueReader(ValueReader reader) {
  return gReader.exchange(reader ? reader : &Platform::ReadHostValue);
}

void ResetCaches() {
  gFeatures.store(kNotAsked);
  gProcessorCount.store(0);
  gLogicalCount.store(0);
}

}  // namespace Testing

}  // namespace Kestrune::System
