// ForkTarget: the repack target of "repack_into" type "fork": every output goes into one fork of the
// file at the target folder joined with the output name (never outside it). The source file's name
// chooses the fork: "DF." in front of it (any letter case) the data fork, "RF." the resource fork; two
// outputs of one name, one of each, write both forks of one file. On this platform the resource fork
// and the Finder information live in the file layer's AppleDouble sidecar beside the file.
//
// A data-fork write may end with a 32-byte trailer that carries the file's type and creator codes and
// its Finder flags (all words little-endian):
//   0  ":VER" (0x5245563A)   4  reserved   8  flags: 0x1 leave the trailer out of the file,
//   0x2 set type and creator, 0x8 set the Finder flags (bits 16 to 31)   12  type   16  creator
//   20  reserved (12 bytes)
// Only the end of each buffer one Write receives is looked at.
//
// Registration, preflight, release and the rest behave as those of the file target. One fork is open
// at a time, which the single write thread gives.
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/InstallerFile.h"
#include "Repack/RepackTarget.h"

class ForkTarget : public RepackTarget {
 public:
  static constexpr uint32_t kTrailerMagic = 0x5245563A;
  static constexpr uint32_t kTrailerSize = 32;
  static constexpr uint32_t kTrailerOmit = 0x1;
  static constexpr uint32_t kTrailerTypeAndCreator = 0x2;
  static constexpr uint32_t kTrailerFinderFlags = 0x8;

  static ForkTarget* Create(const ConflictResolution& conflict, const UninstallInfo* uninstall);

  bool WritesNamedOutputs() override { return false; }
  bool TakesCompressedData() override { return false; }
  bool ToleratesErrors() override { return false; }
  InstallerStatus ConflictCheck(const char* name) override;
  InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
  InstallerStatus Preflight(const char* name) override;
  // The fork named by the source's prefix, at the output's working path; options and flags unused.
  OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                  uint32_t openFlags) override;
  // Writes at the handle's position; the offset is not used.
  InstallerStatus Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) override;
  // Counts the declared size, taken up to whole 4096-byte pages, then closes.
  InstallerStatus Close(IOUnit* handle) override;
  // Empties the open fork and closes it; nothing is counted.
  InstallerStatus Abort(IOUnit* handle) override;
  InstallerStatus Postflight(const char* name) override { (void)name; return InstallerStatus(); }
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() override { return 1.0f; }
  float GetDiskSizeFactor() override { return 1.0f; }

  enum ForkKind : uint32_t { kDataFork = 0, kResourceFork = 1 };

 private:
  ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall) : RepackTarget(conflict, uninstall) {}

  InstallerFile file_;
  uint32_t forkKind_ = kDataFork;
  uint32_t declaredSize_ = 0;
};
