// The repack target scope of the file list: "repack_into" makes a repack target of its type
// (OpenRepackTarget) and makes it the installer state's current target for the repacks inside; its end
// (CloseRepackTarget) releases it. Both act in every phase but validation, so each phase works with a
// fresh target, and the engine's end-of-phase reset releases a target a failed phase left current.
//
// The targets belong to the repack pipeline, a library above this one: it installs the calls that make
// a target of a type and register its file (SetRepackTargetCalls). A type it cannot make gives
// "Unable to create a RepackTarget!".
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

class RepackTarget;
class OpenRepackTarget;

// What a scope asks the repack pipeline to make.
struct RepackTargetRequest {
  int32_t type = 0;        // OpenRepackTarget::Type
  std::string path;        // the archive file of the archive kinds (target folder and container)
  int32_t vkaVersion = 0;  // the format a new archive is created with
  ConflictResolution conflict;
  const UninstallInfo* uninstall = nullptr;  // the scope's record, which outlives the target
  std::string options;
};

struct RepackTargetCalls {
  // A new target on the heap, or null when the type cannot be made.
  RepackTarget* (*create)(const RepackTargetRequest& request) = nullptr;
  // The target's registration of its own file with the conflict manager.
  InstallerStatus (*conflictCheckTarget)(RepackTarget* target) = nullptr;
  // Fills a "streamvka" scope's streamed archive from local sources once its target is current.
  InstallerStatus (*fillStreamedArchive)(OpenRepackTarget& scope) = nullptr;
  // Whether the manifests stream the container (its full path), as the filling looks it up.
  bool (*hasStreamingInfo)(const std::string& containerPath) = nullptr;
};
void SetRepackTargetCalls(const RepackTargetCalls& calls);
RepackTargetCalls GetRepackTargetCalls();

class OpenRepackTarget : public FileOperation {
 public:
  enum Type : int32_t { kNoType = 0, kArchive = 1, kFile = 2, kFork = 3, kStreamedArchive = 4 };
  static constexpr uint32_t kNoSize = 0xFFFFFFFFu;

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<OpenRepackTarget>& GetAttributeParser();

  InstallerStatus SetRepackType(const char* value);
  InstallerStatus SetContainer(const char* value);
  InstallerStatus SetConflict(const char* value);
  InstallerStatus SetUninstall(const char* value);
  InstallerStatus SetOptions(const char* value);
  InstallerStatus SetVKACopy(const char* value);
  InstallerStatus SetSize(const char* value);
  InstallerStatus SetFileRange(const char* value);
  InstallerStatus SetVKAVersion(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;
  // The scope pushes no progress range of its own and is not counted.
  void AdvanceProgress(bool& pushed) override;
  void CountOperation() override;

  // Makes the target of the type and makes it current.
  // sizing: the disk-space phase, in which the target scopes set no folder (see the .cpp).
  InstallerStatus InternalExecute(bool sizing = false);

  int32_t type = kNoType;
  ConflictResolution conflict;
  UninstallInfo uninstall;
  std::string container;
  std::string options;
  uint32_t size = kNoSize;
  bool sizeEstimated = false;
  std::string vkacopy;
  uint64_t totalStoredSize = 0;
  uint32_t fileRangeFirst = 0;
  uint32_t fileRangeLast = 0xFFFFFFFFu;
  int32_t vkaVersion = 0;

 private:
  // The archive file of the archive kinds: the target folder and the container, never outside it.
  InstallerStatus GetContainerPath(std::string& out) const;
};

class CloseRepackTarget : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  // Empties the write-cache backup path and releases the current target; an error when there is none
  // (inside a non-fatal block after the creation failed).
  InstallerStatus Release();
};
