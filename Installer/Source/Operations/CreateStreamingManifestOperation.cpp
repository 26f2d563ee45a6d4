/*
 * Writes the streaming manifest file for one installer element and holds the text that start-up
 * also uses. ConflictCheck registers the full path with the conflict manager, and the operation's
 * Execute later asks the manager for the working path of the same pass and path and writes there.
 * The text comes from the static Execute, which builds it through the manifest builder and keeps
 * it under a mutex for later callers. Static objects connect the pieces: one gives the builder its
 * posting function and the engine its start-up calls, the other registers the element's name.
 */
#include "Operations/CreateStreamingManifestOperation.h"

#include <cstdint>
#include <mutex>

#include "Engine/InstallerState.h"
#include "Engine/StreamingServices.h"
#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Streaming/ManifestBuilder.h"
#include "Kestrune/Sys/Sync.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationAttributes.h"
#include "Shared/Reporting/VersionRecords.h"
#include "Shared/Version/ComponentCatalog.h"

namespace {

using Kestrune::Streaming::ComponentAnswers;
using Kestrune::Streaming::ComponentKey;
using Kestrune::Streaming::ComponentKeyList;
using Kestrune::Streaming::StreamingManifestBuilder;

constexpr const char* kProgram = "LoF";

// The text of the first successful build, kept for the process. The mutex is held for a whole build,
// so calls that meet post once.
std::mutex gTextMutex;
// Empty means not built yet: Execute tests only this, so there is no separate flag to keep in
// step.
std::string gText;
std::string gFailure;  // why the last build failed to fetch a part (the builder's Failure)

InstallerStatus UnableToInitializeStreaming() {
  return InstallerStatus(
      StatusError,
      FormatLocalizedString("{UnableToInitializeStreaming} {ContactTechSupport} (CreateStreamingManifest::Execute)"),
      InstallerStatus::Action::None());
}

// The same, saying why the version service gave no answer (its text from outside is no format): the
// service, its server and the cause in a person's words, with no method name after them.
InstallerStatus UnableToReachTheVersionService(const std::string& failure) {
  return InstallerStatus(StatusError,
                         FormatLocalizedString("{UnableToInitializeStreaming} %s {ContactTechSupport}", failure.c_str()),
                         InstallerStatus::Action::None());
}

// The builder's records go to the version service of product detection, and its answers come back.
bool PostToVersionService(Version::ComponentCatalog* catalog, const std::string& url, const ComponentKeyList& records,
                          ComponentAnswers* answers, std::string* failure) {
  Version::ComponentRecordList list;
  // The builder's keys and the catalog's records hold the same four values under different types;
  // program and component are wrapped as product codes here and turned back into text below.
  for (const ComponentKey& key : records) {
    list.emplace_back(Version::ProductCode(key.program), Version::ProductCode(key.component), key.location, key.version);
  }
  Version::ComponentTextMap texts;
  // Leaving here on failure keeps answers as the caller passed it, since it is cleared only after
  // a successful post.
  if (!Version::PostComponentRecords(catalog, url, list, &texts, failure)) return false;
  answers->clear();
  // Each answer carries the key it belongs to, so the caller need not rely on answers coming back
  // in the order the records were posted.
  for (const auto& [record, text] : texts) {
    answers->emplace_back(
        ComponentKey{record.program.ToString(), record.component.ToString(), record.path, record.version}, text);
  }
  return true;
}

// Forwards to the static overload that fills a text, not to the operation's own Execute(), which
// needs a path and a registered file.
InstallerStatus ExecuteForStartup(std::string& text) { return CreateStreamingManifest::Execute(text); }
std::string FailureForStartup() { return CreateStreamingManifest::Failure(); }

// The constructor runs during static initialization and only hands over function addresses.
// Nothing is built or posted until one of them is called.
struct Registration {
  Registration() {
    Kestrune::Streaming::SetComponentRecordPoster(&PostToVersionService);
    StreamingManifestCalls calls;
    calls.execute = &ExecuteForStartup;
    calls.writeFile = &CreateStreamingManifest::WriteManifestFile;
    calls.failure = &FailureForStartup;
    SetStreamingManifestCalls(calls);
  }
} gRegistration;

const FileOperationRegistration registerCreateStreamingManifest("create_streaming_manifest",
                                                                &CreateStreamingManifest::Create);

}  // namespace

const AttributeParser<CreateStreamingManifest>& CreateStreamingManifest::GetAttributeParser() {
  // Built on the first call and shared by all operations of this type; it holds member pointers,
  // so one table serves every instance.
  static const AttributeParser<CreateStreamingManifest> table{
      {"path", &CreateStreamingManifest::SetPath},
      {"optional", &CreateStreamingManifest::SetOptional},
      {"conflict", &CreateStreamingManifest::SetConflict},
  };
  return table;
}

InstallerStatus CreateStreamingManifest::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<CreateStreamingManifest>(op, attributes);
}

InstallerStatus CreateStreamingManifest::SetPath(const char* value) { return SetTextAttribute(path, value); }
InstallerStatus CreateStreamingManifest::SetOptional(const char* value) {
  return SetBooleanAttribute(optional, value);
}
InstallerStatus CreateStreamingManifest::SetConflict(const char* value) {
  return SetConflictAttribute(conflict, value);
}

InstallerStatus CreateStreamingManifest::Execute(std::string& text) {
  std::lock_guard<std::mutex> lock(gTextMutex);
  // Only a successful build fills gText, so after a failed one the next caller gets past this test
  // and posts again.
  if (!gText.empty()) {
    text = gText;
    return InstallerStatus();
  }
  InstallerProductData& product = GetInstallerProductData();
  const std::string locale = product.Expand("{ProductLocaleCode}");
  const std::string serviceURL = product.Expand("{VRAX}");
  const std::string version = product.Contains("VRAXVersionCode") ? product.Expand("{VRAXVersionCode}") : "1";

  StreamingManifestBuilder* builder = nullptr;
  StreamingManifestBuilder::Create(&builder, Version::ComponentCatalog::Get(0), kProgram);
  // The locale goes into the component field: with the locale "enUS" and version "1" the first
  // record is {"LoF", "enUS", "", "1"}. The second does not depend on the locale but shares the
  // version.
  const ComponentKeyList records = {ComponentKey{kProgram, locale, "", version}, ComponentKey{"Velm", "Win", "", version}};
  InstallerStatus status;
  if (builder->LoadComponentLists(records, serviceURL)) {
    // Built into a local and copied out only in this branch, so a failed load changes neither the
    // kept text nor the caller's.
    std::string built;
    builder->BuildText(kProgram, locale, version, built);
    gText = built;
    text = built;
  } else {
    status = UnableToReachTheVersionService(builder->Failure());
  }
  // Must come before Destroy, since the reason is read from the builder. It is taken after a
  // success too, so the reason of an earlier failed attempt does not outlive it.
  gFailure = builder->Failure();
  StreamingManifestBuilder::Destroy(builder);
  return status;
}

std::string CreateStreamingManifest::Failure() {
  // Shares the build's mutex, so a call made during a build waits for it and then gives that
  // build's result.
  std::lock_guard<std::mutex> lock(gTextMutex);
  return gFailure;
}

void CreateStreamingManifest::ResetTextForTesting() {
  std::lock_guard<std::mutex> lock(gTextMutex);
  // With the text gone the next Execute builds and posts again; the failure goes too, so neither
  // outlives the other.
  gText.clear();
  gFailure.clear();
}

InstallerStatus CreateStreamingManifest::WriteManifestFile(const std::string& path, const std::string& text,
                                                           bool create) {
  InstallerStatus status;
  // The file calls below take a 32-bit length, and the cast would wrap: 4294967296 bytes would
  // become 0. Testing before the file is opened leaves it untouched on this error.
  if (text.size() > UINT32_MAX) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (CreateStreamingManifest::"
                                                 "WriteManifestFile)",
                                                 ToNativePath(path).c_str()),
                           InstallerStatus::Action(kActionGenericError, ""));
  }
  InstallerFile file;
  // Opened from its folder's held descriptor, never through a link at its name.
  StatusMerge(status, ConflictManager::Get().OpenWorkingFile(path, create, "CreateStreamingManifest::WriteManifestFile",
                                                             [&] { return file.Open(path.c_str()); }));
  if (status.code < StatusError) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    // Overwrite comes before Resize: 900 bytes written over a file of 1500 leave 600 old ones at
    // the end, which the cut then removes. After a failed write the cut is skipped.
    StatusMerge(status, file.Overwrite(length, text.data()));
    // A longer file that stood there keeps no bytes after the text.
    if (status.code < StatusError) StatusMerge(status, file.Resize(length));
    // Reached after a failed write as well, so the file is closed on either path and an error from
    // closing is merged into the result.
    StatusMerge(status, file.Close());
  }
  return status;
}

InstallerStatus CreateStreamingManifest::Validate() {
  if (path.empty()) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("Streaming manifest path for \"%s\" not specified. {ContactTechSupport} "
                                                 "(CreateStreamingManifest::Validate)",
                                                 ToNativePath(path).c_str()),
                           InstallerStatus::Action(kActionGenericError, ""));
  }
  // Without this key there is no service address to post to, so the element is refused here,
  // before its Execute would need one.
  if (!GetInstallerProductData().Contains("VRAX")) return UnableToInitializeStreaming();
  return UninstallInfo::ValidateForFile(uninstall);
}

InstallerStatus CreateStreamingManifest::CalculateDiskSpaceAndInstallDuration() {
  weight = 32768.0f;
  // A fixed figure, because the text is not built in this step; Execute adds the real size,
  // rounded up, to the consumed space.
  diskSize = 2048;
  return InstallerStatus();
}

// ConflictCheck and Execute both take their path from here. They must agree, because the manager
// is asked about the file by pass and full path.
InstallerStatus CreateStreamingManifest::BuildFullPath(std::string& out) const {
  return JoinOperationPath(GetInstallerState().targetPath, path, out);
}

InstallerStatus CreateStreamingManifest::ConflictCheck() {
  std::string full;
  InstallerStatus status = BuildFullPath(full);
  if (!status.IsError()) {
    status = ConflictManager::Get().RegisterFile(GetInstallerState().passNumber, full, &uninstall, &conflict, optional);
  }
  // For an optional manifest, warnings as well as errors become StatusOk without an action,
  // including a path that could not be joined. Only the code and action change; the message stays
  // in the status.
  if (optional && status.code >= StatusWarning) {
    status.code = StatusOk;
    status.action = InstallerStatus::Action::None();
  }
  return status;
}

InstallerStatus CreateStreamingManifest::Execute() {
  std::string full;
  InstallerStatus status = BuildFullPath(full);
  if (status.IsError()) return status;
  ConflictManager& manager = ConflictManager::Get();
  const uint32_t pass = GetInstallerState().passNumber;
  // An optional manifest whose registration the conflict manager refused is skipped: nothing was made
  // for it, and the file that stands at its name stays as it is.
  if (optional && !manager.IsCreatedFile(pass, full)) return status;
  // The text goes to the path the manager names for this pass, which need not be the final one.
  const std::string working = manager.GetWorkingPath(pass, full);
  std::string text;
  status = Execute(text);
  // With create false the file is opened as it stands at the working path and not made here.
  if (status.code < StatusError) StatusMerge(status, WriteManifestFile(working, text, false));
  if (status.code < StatusError) {
    const uint64_t bytes = text.size();
    // Rounds up to whole 4096-byte blocks: 5000 + 4095 = 9095, and clearing the low 12 bits gives
    // 8192. Exactly 4096 stays 4096, and 0 stays 0.
    const uint64_t rounded = (bytes + 4095) & ~uint64_t{4095};
    InstallerState& state = GetInstallerState();
    // The total is shared installer state, so reading it and storing the new sum happen under one
    // lock; otherwise two operations could lose one of the additions.
    Kestrune::Thread::ScopedLock lock(&state.mutex);
    // The room left is compared before adding, because the unsigned sum would wrap to a small
    // number; at the limit the total stays at the largest value.
    state.consumedDiskSpace = rounded > ~0ull - state.consumedDiskSpace ? ~0ull : state.consumedDiskSpace + rounded;
  }
  return status;
}
