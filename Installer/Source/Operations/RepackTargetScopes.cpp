/*
 * Opens and closes the scope in which a repack target is current. The opening operation turns its
 * attributes into a request, has a replaceable callback create the target and stores it in the
 * installer state; the closing operation pops it again. This happens anew in each phase except
 * validation, so every phase that opens a target must also release it. Streamed archives take
 * extra steps: stricter validation, their own disk space estimate and a fill during execution.
 */
#include "Operations/RepackTargetScopes.h"

#include <cstdlib>
#include <mutex>

#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationAttributes.h"

namespace {

// Guards gCalls for both functions below. Readers get a copy and call through it after the lock is
// gone, so a callback may itself ask for the table without deadlocking.
std::mutex gCallsMutex;
RepackTargetCalls gCalls;

}  // namespace

// Replaces the whole table and merges nothing, so a member left null in the argument becomes null
// for everyone. A null create makes opening a target fail; the other callbacks are skipped when
// null.
void SetRepackTargetCalls(const RepackTargetCalls& calls) {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  gCalls = calls;
}

RepackTargetCalls GetRepackTargetCalls() {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  return gCalls;
}

// --- OpenRepackTarget.

const AttributeParser<OpenRepackTarget>& OpenRepackTarget::GetAttributeParser() {
  static const AttributeParser<OpenRepackTarget> table{
      {"type", &OpenRepackTarget::SetRepackType},
      {"container", &OpenRepackTarget::SetContainer},
      {"conflict", &OpenRepackTarget::SetConflict},
      {"uninstall", &OpenRepackTarget::SetUninstall},
      {"options", &OpenRepackTarget::SetOptions},
      {"vkacopy", &OpenRepackTarget::SetVKACopy},
      {"size", &OpenRepackTarget::SetSize},
      {"filerange", &OpenRepackTarget::SetFileRange},
      {"vkaversion", &OpenRepackTarget::SetVKAVersion},
  };
  return table;
}

InstallerStatus OpenRepackTarget::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<OpenRepackTarget>(op, attributes);
}

InstallerStatus OpenRepackTarget::SetRepackType(const char* value) {
  // The raw value, compared exactly.
  const std::string text = value != nullptr ? value : "";
  if (text == "vka") {
    type = kArchive;
  } else if (text == "file") {
    type = kFile;
  } else if (text == "fork") {
    type = kFork;
  } else if (text == "streamvka") {
    type = kStreamedArchive;
  } else {
    return InstallerStatus(FormatLocalizedString(
        "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", text.c_str()));
  }
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetContainer(const char* value) { return SetTextAttribute(container, value); }
InstallerStatus OpenRepackTarget::SetConflict(const char* value) { return SetConflictAttribute(conflict, value); }
InstallerStatus OpenRepackTarget::SetUninstall(const char* value) { return SetUninstallAttribute(uninstall, value); }
InstallerStatus OpenRepackTarget::SetOptions(const char* value) { return SetTextAttribute(options, value); }
InstallerStatus OpenRepackTarget::SetVKACopy(const char* value) { return SetTextAttribute(vkacopy, value); }

InstallerStatus OpenRepackTarget::SetSize(const char* value) {
  std::string text;
  SetTextAttribute(text, value);
  // A trailing question mark flags the size as an estimate: "1200?" sets sizeEstimated, "1200"
  // does not. The text is handed on to the number reader with the mark still in it.
  if (!text.empty() && text.back() == '?') sizeEstimated = true;
  // The low 32 bits of the number.
  size = static_cast<uint32_t>(static_cast<uint64_t>(ReadDecimalAttribute(text.c_str())));
  return InstallerStatus();
}

// Splits at the first dash, and an omitted side keeps its current value. "3-7" sets 3 and 7, "5"
// sets only the first number, "-7" only the last, and "3-" and "3-*" both leave the end as it was.
// With no dash, substr gets npos as its length and takes the whole text.
InstallerStatus OpenRepackTarget::SetFileRange(const char* value) {
  const std::string text = value != nullptr ? value : "";
  const size_t dash = text.find('-');
  const std::string first = text.substr(0, dash);
  if (!first.empty())
    fileRangeFirst = static_cast<uint32_t>(static_cast<uint64_t>(ReadDecimalAttribute(first.c_str())));
  if (dash != std::string::npos) {
    const std::string last = text.substr(dash + 1);
    if (!last.empty() && last != "*") {
      fileRangeLast = static_cast<uint32_t>(static_cast<uint64_t>(ReadDecimalAttribute(last.c_str())));
    }
  }
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetVKAVersion(const char* value) {
  vkaVersion = static_cast<int32_t>(ReadDecimalAttribute(value));
  return InstallerStatus();
}

// Joined anew on every call, because the target folder is shared state that depends on the phase
// and the surrounding scope. The output is meaningful only if the returned status is no error.
InstallerStatus OpenRepackTarget::GetContainerPath(std::string& out) const {
  // Below a target folder the container never leaves it; without one (the root location) it is a full
  // path, taken only inside the install folder.
  return JoinOperationPath(GetInstallerState().targetPath, container, out);
}

// The common opening step of the phases. The error returns come before the state is changed, so a
// failed opening sets no target and records no new backup path.
InstallerStatus OpenRepackTarget::InternalExecute(bool sizing) {
  InstallerState& state = GetInstallerState();
  const RepackTargetCalls calls = GetRepackTargetCalls();
  RepackTargetRequest request;
  request.type = type;
  request.vkaVersion = vkaVersion;
  request.conflict = conflict;
  // Passed by address, so a target that holds on to the pointer depends on this operation
  // outliving it.
  request.uninstall = &uninstall;
  request.options = options;
  // Only the two archive kinds have a container file. For file and fork the request path is left
  // unset and no backup name is made.
  const bool archiveKind = type == kArchive || type == kStreamedArchive;
  if (archiveKind) {
    InstallerStatus joined = GetContainerPath(request.path);
    if (joined.IsError()) {
      // While the disk space is worked out the target scopes set no folder: the container then stands
      // as it is, for a target that only reports its factors and writes nothing in that phase.
      if (!sizing) return joined;
      request.path = container;
    }
  }
  // A missing callback and a callback that returns null end in the same error.
  RepackTarget* target = calls.create != nullptr ? calls.create(request) : nullptr;
  if (target == nullptr) {
    return InstallerStatus(FormatLocalizedString(
        "Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
  }
  // From here on the state holds the target, until CloseRepackTarget::Release pops it.
  state.SetRepackTarget(target);
  if (archiveKind) {
    // The backup the archive library keeps beside the archive being written; a roll-back deletes it.
    const std::string working = ConflictManager::Get().GetWorkingPath(state.passNumber, request.path);
    System_Vekka::MakeWriteCacheBackupName(&state.writeCacheBackupPath, working.c_str());
  }
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::Validate() {
  if (type == kNoType) {
    return InstallerStatus(
        FormatLocalizedString("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
  }
  if (type == kStreamedArchive) {
    const std::string native = ToNativePath(container);
    // A missing size only warns, but it ends validation here. The disk space phase then falls back
    // to token figures of 1.
    if (size == kNoSize) {
      return InstallerStatus(StatusWarning,
                             FormatString("No size was given for \"%s\". (OpenRepackTarget::Validate)", native.c_str()),
                             InstallerStatus::Action::None());
    }
    if (!IsStreamingInitialized()) {
      return InstallerStatus(FormatString(
          "Stream tag for \"%s\" encountered and Installer is not streaming ready. (OpenRepackTarget::Validate)",
          native.c_str()));
    }
    // The archive is filled from what the manifests say of it: one they do not stream cannot be.
    const RepackTargetCalls calls = GetRepackTargetCalls();
    std::string path;
    // The order of the conditions matters: GetContainerPath fills path before hasStreamingInfo
    // reads it. With no callback, or with a path that cannot be joined, the check is skipped and
    // not failed.
    if (calls.hasStreamingInfo != nullptr && !GetContainerPath(path).IsError() && !calls.hasStreamingInfo(path)) {
      return InstallerStatus(
          FormatLocalizedString("{UnableToFindStreamingInfoFor%s} (OpenRepackTarget::Validate)", native.c_str()));
    }
  }
  return UninstallInfo::ValidateForFile(uninstall);
}

InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  diskSize = 0;
  // The status is kept until the end so that the figures below are set even when opening the
  // target failed.
  InstallerStatus status = InternalExecute(true);
  if (type == kStreamedArchive) {
    if (size == kNoSize) {
      diskSize = 1;
      weight = 1.0f;
    } else {
      weight = static_cast<float>(size) * 9.0f;
      std::string path;
      const bool exists = !GetContainerPath(path).IsError() && Kestrune::File::IsFile(ToNativePath(path).c_str());
      // The full size is charged for an upgrade or when the archive is not there yet. With size
      // 1000 the weight is 9000 either way, but the disk space is 1000 for a new archive and 0 for
      // one already present outside an upgrade. A path that cannot be joined counts as not
      // present.
      if (Conditions::IsSet("UpgradeInstall") || !exists) diskSize = size;
    }
  }
  return status;
}

InstallerStatus OpenRepackTarget::ConflictCheck() {
  InstallerStatus status = InternalExecute();
  // Stops only at error level. Past this point the status of the callback is returned in place of
  // this one.
  if (status.code >= StatusError) return status;
  const RepackTargetCalls calls = GetRepackTargetCalls();
  RepackTarget* target = GetInstallerState().GetRepackTarget();
  if (calls.conflictCheckTarget == nullptr || target == nullptr) return status;
  return calls.conflictCheckTarget(target);
}

InstallerStatus OpenRepackTarget::Preflight() { return InternalExecute(); }
InstallerStatus OpenRepackTarget::Preload() { return InternalExecute(); }
InstallerStatus OpenRepackTarget::Execute() {
  InstallerStatus status = InternalExecute();
  if (type != kStreamedArchive || status.IsError()) return status;
  // A streamed archive is filled in place from what the machine already holds.
  const RepackTargetCalls calls = GetRepackTargetCalls();
  // The fill runs while the target opened above is still current, before the closing operation
  // releases it. Merging the two results keeps a failed fill from being hidden by the successful
  // opening.
  if (calls.fillStreamedArchive != nullptr) KeepWorstStatus(status, calls.fillStreamedArchive(*this));
  return status;
}
InstallerStatus OpenRepackTarget::Postflight() { return InternalExecute(); }
// Both overrides are empty: opening a target adds nothing to the operation count and leaves the
// progress flag untouched.
void OpenRepackTarget::AdvanceProgress(bool&) {}
void OpenRepackTarget::CountOperation() {}

// --- CloseRepackTarget.

InstallerStatus CloseRepackTarget::Create(FileOperation*& op) { return CreateCloser<CloseRepackTarget>(op); }

InstallerStatus CloseRepackTarget::Release() {
  InstallerState& state = GetInstallerState();
  // This is the case when the opening operation of the same phase failed before it stored a
  // target. The backup path is dropped, as no archive is open that it could belong to.
  if (state.GetRepackTarget() == nullptr) {
    state.writeCacheBackupPath.clear();
    return InstallerStatus(FormatLocalizedString(
        "No repack target is open at the end of its scope. {ContactTechSupport} (CloseRepackTarget)"));
  }
  // A release that failed (its flush, say) leaves the archive library's backup beside the archive, and
  // so does one that discarded the archive after a stop: the roll-back that follows deletes it, so its
  // path stays known until then.
  InstallerStatus released = state.PopRepackTarget();
  if (!released.IsError() && !GetInstallerEngine().IsStopRequested()) state.writeCacheBackupPath.clear();
  return released;
}

// Must not release anything: the opening operation sets no target during validation, so Release
// would report an error here.
InstallerStatus CloseRepackTarget::Validate() { return InstallerStatus(); }
// The cost of the scope is charged at its opening, so the figures here are zero. The release is
// still needed, because sizing opens a target too.
InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  diskSize = 0;
  weight = 0.0f;
  return Release();
}
// Each of these phases undoes the opening made in the same phase. Leaving one out would keep the
// target current for the operations after the scope.
InstallerStatus CloseRepackTarget::ConflictCheck() { return Release(); }
InstallerStatus CloseRepackTarget::Preflight() { return Release(); }
InstallerStatus CloseRepackTarget::Preload() { return Release(); }
InstallerStatus CloseRepackTarget::Execute() { return Release(); }
InstallerStatus CloseRepackTarget::Postflight() { return Release(); }

namespace {
// Registers both ends of the scope under one element name, so the closing operation is created
// along with the opening one's registration and needs no attributes of its own.
const FileOperationRegistration registerRepackInto("repack_into", &OpenRepackTarget::Create,
                                                   &CloseRepackTarget::Create);
}  // namespace
