// Hands the engine and the repack-target scopes the targets of this library: the scopes make them
// through SetRepackTargetCalls, the installer state releases them through its repack services.
#include "Engine/InstallerState.h"
#include "Engine/RunCalls.h"
#include "Operations/RepackTargetScopes.h"
#include "Repack/FileTarget.h"
#include "Repack/ForkTarget.h"
#include "Repack/JobGraphs.h"
#include "Repack/MD5Lists.h"
#include "Repack/StreamedArchiveFilling.h"
#include "Repack/StreamVKATarget.h"
#include "Repack/VKATarget.h"

namespace {

RepackTarget* CreateTarget(const RepackTargetRequest& request) {
  switch (request.type) {
    case OpenRepackTarget::kArchive:
      return VKATarget::Create(request.path.c_str(), request.vkaVersion, request.conflict, request.uninstall,
                               request.options.c_str());
    case OpenRepackTarget::kFile:
      return FileTarget::Create(request.conflict, request.uninstall);
    case OpenRepackTarget::kFork:
      return ForkTarget::Create(request.conflict, request.uninstall);
    case OpenRepackTarget::kStreamedArchive:
      return RandomAccessVKATarget::Create(request.path.c_str(), request.conflict, request.uninstall);
    default:
      return nullptr;
  }
}

InstallerStatus ConflictCheckTarget(RepackTarget* target) { return target->ConflictCheckTarget(); }

InstallerStatus ReleaseTarget(RepackTarget* target) {
  InstallerStatus status = SettleWriteTurns(*target);
  return KeepWorstStatus(status, target->ReleaseTarget());
}

struct RegisterRepackTargets {
  RegisterRepackTargets() {
    RepackTargetCalls calls;
    calls.create = &CreateTarget;
    calls.conflictCheckTarget = &ConflictCheckTarget;
    calls.fillStreamedArchive = &FillStreamedArchive;
    calls.hasStreamingInfo = &HasStreamingInfo;
    SetRepackTargetCalls(calls);
    // The bit fields of the streamed archives last for one install.
    SetClearBitFieldsFunction([] { ClearBitFields(GetBitFieldRegistry()); });
    // Only the release is this file's: whatever else the services hold stays.
    RepackServices services = GetRepackServices();
    services.releaseTarget = &ReleaseTarget;
    SetRepackServices(services);
  }
} registerRepackTargets;

}  // namespace
