// The machine identity: 16 bytes that are the same on every run of an unchanged machine, the first 16
// bytes of a SHA-1 over a 296-byte record of the host name, the primary network interface's hardware
// address, the processor record, the memory size and the size of the working folder's volume. Nothing
// of the record leaves the process; only digest bytes do. It is never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Kestrune/Sys/SystemInfo.h"

constexpr size_t kMachineIdentityRecordSize = 296;
constexpr size_t kMachineIdSize = 16;

// What the record is made of.
struct MachineIdentitySources {
  bool hostNameKnown = false;
  std::string hostName;  // at most 255 bytes are kept
  uint8_t hardwareAddress[6] = {};
  Kestrune::System::CpuInfo cpu = {};
  uint64_t physicalMemory = 0;
  uint64_t volumeCapacity = 0;
};

// The record laid out from the sources (zero-filled first; "<unknown>" for an unknown host name).
void BuildMachineIdentityRecord(const MachineIdentitySources& sources, uint8_t record[kMachineIdentityRecordSize]);
// The first 16 bytes of the SHA-1 of the record.
void HashMachineIdentityRecord(const uint8_t record[kMachineIdentityRecordSize], uint8_t out[kMachineIdSize]);

// The sources of this machine.
MachineIdentitySources ReadMachineIdentitySources();
// The identity of this machine.
void BuildMachineIdentity(uint8_t out[kMachineIdSize]);
// Fills out with the identity; always true.
bool GetMachineId(uint8_t out[kMachineIdSize]);

// The primary interface's hardware address: the default route's interface, else the first Ethernet
// interface by name, else the ethers entry of "localhost", else six random bytes.
void GetPrimaryMacAddress(uint8_t out[6]);
// The total byte count of the working folder's volume (its nearest existing parent when the folder
// was removed); 0 when it cannot be read.
uint64_t GetVolumeCapacity();

// The /proc and /sys roots the sources are read from; null restores "/proc" and "/sys".
void SetMachineSourceRootsForTesting(const char* procRoot, const char* sysRoot);

namespace Reporting {
// The pseudo-random draw of the reports and the identity's last fallback (rand() unless a test put
// another function in its place; null restores rand()).
using RandomSource = int (*)();
void SetRandomSourceForTesting(RandomSource source);
int DrawRandom();
}  // namespace Reporting
