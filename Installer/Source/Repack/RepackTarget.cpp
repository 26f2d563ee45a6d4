/*
 * Supplies what the repack targets have in common. The optional operations answer with an error
 * status here, so a kind that lacks one refuses the call unless it overrides it. Each target
 * shares its write turns with the jobs, and two helpers decide on compression and add up disk use.
 */
#include "Repack/RepackTarget.h"

#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Engine/InstallerState.h"
#include "Repack/WriteTurns.h"

RepackTarget::RepackTarget() : writeTurns_(std::make_shared<WriteTurns>()) {}

RepackTarget::RepackTarget(const ConflictResolution& conflictValue, const UninstallInfo* uninstallValue)
    : conflict(conflictValue),
      uninstall(uninstallValue != nullptr ? uninstallValue : &UninstallInfo::Normal),
      writeTurns_(std::make_shared<WriteTurns>()) {}

// Held writes keep the turns alive (their jobs share them): let them go with the target.
RepackTarget::~RepackTarget() { writeTurns_->Clear(); }

InstallerStatus RepackTarget::OpenCompressor(uint32_t, uint32_t, IOUnit** out) {
  // Cleared before the refusal, so the caller is not left with a stale pointer.
  if (out != nullptr) *out = nullptr;
  return InstallerStatus("Current target is not an VKA archive. (RepackTarget::OpenCompressor)");
}

RepackTarget::OpenResult RepackTarget::OpenPlaced(int64_t, uint32_t, uint32_t, uint64_t) {
  OpenResult result;
  result.status = InstallerStatus("Current target writes no file at an offset. (RepackTarget::OpenPlaced)");
  return result;
}

InstallerStatus RepackTarget::DoVKACopy(VKAFile&, const char*) {
  return InstallerStatus("Current target is not an VKA archive. (RepackTarget::DoVKACopy)");
}

InstallerStatus RepackTarget::GetVKAArchive(ArchiveHandle* out) {
  if (out != nullptr) *out = 0;
  return InstallerStatus("Current target is not an VKA archive. (RepackTarget::GetVKAArchive)");
}

InstallerStatus RepackTarget::SetBitField() {
  return InstallerStatus("Current target does not support BitFields. (RepackTarget::SetBitField)");
}

// A null name counts as empty and gets the flag. With flags 0x10, "a.OGG" returns 0x10 and "a.txt"
// returns 0x210.
uint32_t RepackTarget::CompressUnlessIncompressible(const char* name, uint32_t flags) {
  static const char* const kStoredExtensions[] = {"vka", "wav", "smk", "bik", "avi", "gif",  "jpg", "mp3",
                                                  "ogg", "ogv", "dqz", "q3m", "png", "wav_", "bqs"};
  const char* extension = Kestrune::File::GetExtension(name != nullptr ? name : "");
  for (const char* stored : kStoredExtensions) {
    if (Kestrune::String::EqualI(extension, stored)) return flags;
  }
  return flags | 0x200;
}

void AddConsumedDiskPages(uint64_t bytes) {
  // 1 byte becomes 4096 and 4097 become 8192. Within 4095 of the 64-bit limit the addition would
  // wrap, so the last page boundary is taken instead.
  const uint64_t rounded = bytes > ~0ull - 4095 ? ~0ull & ~uint64_t{4095} : (bytes + 4095) & ~uint64_t{4095};
  InstallerState& state = GetInstallerState();
  Kestrune::Thread::ScopedLock lock(&state.mutex);
  // Comparing with the remaining room detects overflow without performing it; the total then
  // sticks at its maximum.
  state.consumedDiskSpace = rounded > ~0ull - state.consumedDiskSpace ? ~0ull : state.consumedDiskSpace + rounded;
}
