/*
 * Derives a stable 16-byte identity by packing machine facts into a fixed-layout record and
 * hashing it. ReadMachineIdentitySources gathers the facts, BuildMachineIdentityRecord places them
 * at fixed offsets, and HashMachineIdentityRecord reduces the result to the identity. The offsets,
 * the zero fill and the order of the fields are all part of the identity: changing one changes the
 * result on an unchanged machine. The root paths and the random source are shared by the process
 * and can be replaced by tests.
 */
#include "Shared/Reporting/MachineIdentity.h"

#include <netinet/ether.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Kestrune/Sys/Hash.h"
#include "Platform/NetworkIdentity.h"

namespace {

constexpr size_t kHostNameSize = 256;
// The fields end at 262, 280, 288 and 296, so the two bytes after the hardware address stay zero
// and the last field closes the record exactly.
constexpr size_t kHardwareOffset = 256;
constexpr size_t kCpuOffset = 264;
constexpr size_t kMemoryOffset = 280;
constexpr size_t kVolumeOffset = 288;
static_assert(sizeof(Kestrune::System::CpuInfo) == 16);

std::mutex gRootsMutex;
std::string gProcRoot = "/proc";
std::string gSysRoot = "/sys";

std::atomic<Reporting::RandomSource> gRandom{nullptr};

// Copies both roots under one lock, so a caller gets a matching pair and does its file reads
// without holding the mutex.
void Roots(std::string* proc, std::string* sys) {
  std::lock_guard<std::mutex> lock(gRootsMutex);
  *proc = gProcRoot;
  *sys = gSysRoot;
}

}  // namespace

namespace Reporting {

void SetRandomSourceForTesting(RandomSource source) { gRandom.store(source, std::memory_order_release); }

int DrawRandom() {
  const RandomSource source = gRandom.load(std::memory_order_acquire);
  return source != nullptr ? source() : rand();
}

}  // namespace Reporting

void SetMachineSourceRootsForTesting(const char* procRoot, const char* sysRoot) {
  std::lock_guard<std::mutex> lock(gRootsMutex);
  gProcRoot = procRoot != nullptr ? procRoot : "/proc";
  gSysRoot = sysRoot != nullptr ? sysRoot : "/sys";
}

void BuildMachineIdentityRecord(const MachineIdentitySources& sources, uint8_t record[kMachineIdentityRecordSize]) {
  memset(record, 0, kMachineIdentityRecordSize);
  const std::string name = sources.hostNameKnown ? sources.hostName : std::string("<unknown>");
  // At most 255 bytes are copied, so the zero fill leaves at least one zero before the hardware
  // address.
  memcpy(record, name.data(), std::min(name.size(), kHostNameSize - 1));
  memcpy(record + kHardwareOffset, sources.hardwareAddress, 6);
  memcpy(record + kCpuOffset, &sources.cpu, sizeof sources.cpu);
  memcpy(record + kMemoryOffset, &sources.physicalMemory, 8);
  memcpy(record + kVolumeOffset, &sources.volumeCapacity, 8);
}

// SHA-1 yields 20 bytes; the last four are dropped.
void HashMachineIdentityRecord(const uint8_t record[kMachineIdentityRecordSize], uint8_t out[kMachineIdSize]) {
  uint8_t digest[Kestrune::Hash::kSHA1DigestSize];
  Kestrune::Hash::SHA1(digest, record, static_cast<uint32_t>(kMachineIdentityRecordSize));
  memcpy(out, digest, kMachineIdSize);
}

void GetPrimaryMacAddress(uint8_t out[6]) {
  std::string proc, sys;
  Roots(&proc, &sys);
  if (Kestrune::Platform::ReadPrimaryHardwareAddress(proc.c_str(), sys.c_str(), out)) return;
  ether_addr address{};
  if (ether_hostton("localhost", &address) == 0) {
    memcpy(out, address.ether_addr_octet, 6);
    return;
  }
  // Each draw gives one byte, its low eight bits: 0x1234 becomes 0x34. A later call draws again
  // and may return another address.
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(Reporting::DrawRandom() & 0xFF);
}

uint64_t GetVolumeCapacity() {
  std::string proc, sys;
  Roots(&proc, &sys);
  return Kestrune::Platform::GetVolumeCapacityOf(Kestrune::Platform::GetWorkingFolderPath(proc.c_str()));
}

// If gethostname fails, hostNameKnown stays false and the record gets the placeholder name
// instead.
MachineIdentitySources ReadMachineIdentitySources() {
  MachineIdentitySources sources;
  char name[kHostNameSize] = {};
  // gethostname need not terminate a name it had to cut.
  if (gethostname(name, kHostNameSize - 1) == 0) {
    name[kHostNameSize - 1] = '\0';
    sources.hostNameKnown = true;
    sources.hostName = name;
  }
  GetPrimaryMacAddress(sources.hardwareAddress);
  Kestrune::System::GetCpuInfo(&sources.cpu);
  sources.physicalMemory = Kestrune::System::GetPhysicalMemory();
  sources.volumeCapacity = GetVolumeCapacity();
  return sources;
}

// Reads the sources anew on each call and keeps nothing; GetPeerId caches what it derives from the
// result.
void BuildMachineIdentity(uint8_t out[kMachineIdSize]) {
  uint8_t record[kMachineIdentityRecordSize];
  BuildMachineIdentityRecord(ReadMachineIdentitySources(), record);
  HashMachineIdentityRecord(record, out);
}

bool GetMachineId(uint8_t out[kMachineIdSize]) {
  BuildMachineIdentity(out);
  return true;
}
