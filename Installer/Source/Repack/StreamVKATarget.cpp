/*
 * Fills a streamed archive in place: the first call that needs the archive opens it at its working
 * path, and later calls share that archive handle and its file unit. Output reaches the file in
 * two ways, either as raw writes at explicit offsets through the shared unit, or through a
 * compressor stream that OpenPlaced redirects to a fixed place in the file. The lock guards the
 * lazy opening and the handle comparisons, while the writes themselves run outside it.
 * ReleaseTarget must come last, because it waits for the jobs, closes or discards the archive,
 * drops the manifest entry and deletes the object.
 */
#include "Repack/StreamVKATarget.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/FileFailures.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationStatus.h"

namespace {

namespace M = Kestrune::Streaming::Manifests;

// Opened for change (0x10), with the library's bit 0x4.
constexpr uint32_t kStreamedArchiveOpenFlags = kArchiveOpenForChange | 0x4;
// The same bit that CompressUnlessIncompressible adds, so both rules in GetFileFlags give the same
// kind of answer.
constexpr uint32_t kCompressFlag = 0x200;

// Sound files of this kind that are stored compressed in the streamed archives, although sound files
// are otherwise stored as they are.
constexpr const char* kCompressedSoundFiles[] = {
    "Emitter_RMC_PaleBastion_OneShot.10.ogg", "Emitter_RMC_PaleBastion_OneShot.9.ogg",
    "Emitter_RMC_PaleBastion_OneShot.8.ogg",  "Emitter_RMC_PaleBastion_OneShot.7.ogg",
    "Emitter_RMC_PaleBastion_OneShot.6.ogg",  "Emitter_RMC_PaleBastion_OneShot.5.ogg",
    "Emitter_RMC_PaleBastion_OneShot.4.ogg",  "Emitter_RMC_PaleBastion_OneShot.3.ogg",
    "Emitter_RMC_PaleBastion_OneShot.2.ogg",  "Emitter_RMC_PaleBastion_OneShot.1.ogg",
    "UndeadIceTrollDeath.1.ogg"};

int LastArchiveError() { return static_cast<int>(SFileGetLastError()); }

}  // namespace

RandomAccessVKATarget* RandomAccessVKATarget::Create(const char* path, const ConflictResolution& conflict,
                                                     const UninstallInfo* uninstall) {
  return new RandomAccessVKATarget(path, conflict, uninstall);
}

// A null path is stored as an empty string. The archive is not touched here; GetVKAArchive opens
// it on first use.
RandomAccessVKATarget::RandomAccessVKATarget(const char* path, const ConflictResolution& conflict,
                                             const UninstallInfo* uninstall)
    : RepackTarget(conflict, uninstall), path_(path != nullptr ? path : "") {}

RandomAccessVKATarget::~RandomAccessVKATarget() = default;

InstallerStatus RandomAccessVKATarget::ConflictCheck(const char*) { return InstallerStatus(); }
InstallerStatus RandomAccessVKATarget::Close(IOUnit* handle) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The shared archive unit belongs to the target and must survive each output's Close, since
    // other outputs still write through it; ReleaseTarget lets it go.
    if (handle == nullptr || handle == archiveFile_) return InstallerStatus();
  }
  // What remains is a stream from OpenPlaced. Releasing it finishes the file, so a failed release
  // is reported as a write error. This happens after the lock is dropped, so a slow finish does
  // not hold up GetVKAArchive on another thread.
  if (IOUnit::Release(handle)) return InstallerStatus();
  return FileOperationError(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (RandomAccessVKATarget::Close)",
                                                  ToNativePath(path_).c_str()));
}
InstallerStatus RandomAccessVKATarget::Abort(IOUnit*) { return InstallerStatus(); }
InstallerStatus RandomAccessVKATarget::Preflight(const char*) { return InstallerStatus(); }
InstallerStatus RandomAccessVKATarget::Postflight(const char*) { return InstallerStatus(); }

InstallerStatus RandomAccessVKATarget::ConflictCheckTarget() {
  // The existence test needs the native path, while the conflict manager is given the path as the
  // scope wrote it.
  if (!Conditions::IsSet("UpgradeInstall") &&
      Kestrune::File::GetPathType(ToNativePath(path_).c_str()) != Kestrune::File::kPathMissing) {
    return InstallerStatus();
  }
  return ConflictManager::Get().RegisterFile(GetInstallerState().passNumber, path_, uninstall, &conflict, false);
}

uint32_t RandomAccessVKATarget::GetFileFlags(const char* name, uint32_t flags) {
  const char* text = name != nullptr ? name : "";
  const uint32_t compressed = CompressUnlessIncompressible(text, flags);
  // A changed value means the base rule already chose compression. Otherwise only "ogg" names go
  // on to the exception list: "UndeadIceTrollDeath.1.ogg" with flags 0 is left at 0 by the base
  // rule and leaves here as 0x200.
  if (compressed != flags || !Kestrune::String::EqualI(Kestrune::File::GetExtension(text), "ogg")) return compressed;
  for (const char* sound : kCompressedSoundFiles) {
    // The listed name may stand anywhere in the text, so a leading directory does not prevent the
    // match.
    if (Kestrune::String::FindI(text, sound, 0xFFFFFFFFu) != nullptr) return flags | kCompressFlag;
  }
  return flags;
}

namespace {

// Opens the archive file at a working path for change in place, through the descriptor the conflict
// manager's disk takes on it (never by another look at the path: see FileTarget::OpenWorkingFile). A
// file not yet on the disk is the streaming layer's to make as its partial file.
bool OpenInPlace(const std::string& working, ArchiveHandle* archive) {
  const int fd = ConflictManager::Get().OpenForWriting(working);
  // errno has to be read directly after OpenForWriting, before another call can overwrite it. Just
  // the missing-file case may fall back to opening by path; other failures are refused below.
  if (fd < 0 && errno == ENOENT) return SFileOpenArchive(working.c_str(), 0, kStreamedArchiveOpenFlags, archive);
  if (fd < 0) return false;
  bool opened = false;
  {
    // The inner block ends the life of reopen before the descriptor it was given is closed.
    Kestrune::File::OpenWithDescriptor reopen(fd, working.c_str());
    opened = SFileOpenArchive(working.c_str(), 0, kStreamedArchiveOpenFlags, archive);
  }
  // The descriptor is closed here whether or not the archive opened, so neither outcome leaks it.
  close(fd);
  return opened;
}

}  // namespace

// Opens in two steps, each skipped once its member is set, so repeated calls are cheap and return
// the same handle. On failure the caller's handle stays 0.
InstallerStatus RandomAccessVKATarget::GetVKAArchive(ArchiveHandle* out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (out != nullptr) *out = 0;
  const std::string native = ToNativePath(path_);
  if (archive_ == 0) {
    // The working path depends on the current pass, so it is asked for at the time of opening and
    // not in the constructor.
    const std::string working =
        ToNativePath(ConflictManager::Get().GetWorkingPath(GetInstallerState().passNumber, path_));
    ArchiveHandle archive = 0;
    if (!OpenInPlace(working, &archive) || archive == 0) {
      return FileOperationError(FormatLocalizedString(
          "{Error%dOpening%s} {ContactTechSupport} (RandomAccessVKATarget::GetVKAArchive)", LastArchiveError(),
          native.c_str()));
    }
    // Remembered because ReleaseTarget has to reopen exactly this file after a discard.
    workingPath_ = working;
    static const uint16_t kCompression[] = {0x0002};
    // Both settings are applied before archive_ is assigned, so a handle that later calls find
    // there is already configured.
    SFileSetChecksumFlags(archive, 5);
    SFileSetCompressionList(archive, 1, kCompression);
    archive_ = archive;
  }
  // Kept apart from the open: a failure here leaves the archive held and the next call retries only this.
  if (archiveFile_ == nullptr) {
    IOUnit* unit = nullptr;
    if (!SFileGetArchiveFileHandle(archive_, &unit) || unit == nullptr) {
      return FileOperationError(FormatLocalizedString(
          "{Error%dOpening%s} {ContactTechSupport} (RandomAccessVKATarget::GetVKAArchive 2)", LastArchiveError(),
          native.c_str()));
    }
    archiveFile_ = unit;
  }
  if (out != nullptr) *out = archive_;
  return InstallerStatus();
}

RepackTarget::OpenResult RandomAccessVKATarget::Open(const char*, const char*, uint32_t, const char*, uint32_t) {
  OpenResult result;
  result.status = GetVKAArchive(nullptr);
  if (!result.status.IsError()) {
    // GetVKAArchive has given up the lock by now, so it is taken again to read the member.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    result.handle = archiveFile_;
  }
  return result;
}

InstallerStatus RandomAccessVKATarget::Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) {
  // Every write names its own offset; there is no current position to write at.
  if (handle != nullptr && offset >= 0 && IOUnit::Write(handle, data, static_cast<uint64_t>(offset), count)) {
    return InstallerStatus();
  }
  const std::string name = ToNativePath(handle != nullptr ? IOUnit::GetFileName(handle) : path_.c_str());
  return FileOperationError(
      FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (RandomAccessVKATarget::Write)", name.c_str()));
}

// Makes a compressor stream whose output lands inside the archive file. For offset 4096 and room
// 500, the stored form may occupy bytes 4096 to 4595 and no more.
RepackTarget::OpenResult RandomAccessVKATarget::OpenPlaced(int64_t offset, uint32_t size, uint32_t flags, uint64_t room) {
  OpenResult result;
  IOUnit* stream = nullptr;
  if (offset >= 0) {
    // This call also opens the archive if needed, which is what sets archiveFile_ for the
    // redirection below. A negative offset skips it, leaves stream null and so fails in the next
    // test.
    result.status = OpenCompressor(size, flags, &stream);
    if (result.status.IsError()) return result;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The order matters: the null tests protect the dereference of archiveFile_, and the plain size
  // is declared before the stream is tied to its place.
  if (stream == nullptr || archiveFile_ == nullptr || !SFileSetFileSize(stream, size) ||
      !IOUnit::RedirectHandler(stream, *archiveFile_, static_cast<uint64_t>(offset), room)) {
    IOUnit::Release(stream);
    result.status = FileOperationError(FormatLocalizedString(
        "{ErrorWriting%s} {ContactTechSupport} (RandomAccessVKATarget::OpenPlaced)", ToNativePath(path_).c_str()));
    return result;
  }
  result.handle = stream;
  return result;
}

InstallerStatus RandomAccessVKATarget::WriteEncoded(IOUnit* handle, const void* data, uint32_t count,
                                                    const System_Vekka::EncodedSectors* sectors,
                                                    Kestrune::Jobs::JobData* hold) {
  bool placed = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The shared archive unit is refused here because this call carries no offset; raw bytes for
    // it go through Write.
    placed = handle != nullptr && handle != archiveFile_;
  }
  if (placed && SFileWriteFileHeld(handle, data, count, sectors, hold)) return InstallerStatus();
  // The entry name is asked for only when placed is true, since the handle may otherwise be null.
  // An empty message means that size was not the cause, and the general write error follows.
  const std::string tooLarge =
      placed ? TooLargeArchiveEntryMessage(ToNativePath(path_), IOUnit::GetName(handle)) : std::string();
  if (!tooLarge.empty()) return FileOperationError(tooLarge + " (RandomAccessVKATarget::Write)");
  return FileOperationError(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (RandomAccessVKATarget::Write)",
                                                  ToNativePath(path_).c_str()));
}

InstallerStatus RandomAccessVKATarget::OpenCompressor(uint32_t size, uint32_t flags, IOUnit** out) {
  if (out != nullptr) *out = nullptr;
  ArchiveHandle archive = 0;
  // Goes first because the compressor is created from the open archive; its failure is passed on
  // unchanged.
  InstallerStatus status = GetVKAArchive(&archive);
  if (status.IsError()) return status;
  if (!SFileOpenVekkaCompressor(archive, size, flags | kIOOpenWriter, out)) {
    return FileOperationError(
        FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (RandomAccessVKATarget::OpenCompressor)",
                              LastArchiveError(), ToNativePath(path_).c_str()));
  }
  return status;
}

// If the archive was never opened, there is nothing to wait for or close, and just the manifest
// entry and the object itself go.
InstallerStatus RandomAccessVKATarget::ReleaseTarget() {
  InstallerStatus result;
  if (archive_ != 0) {
    InstallerEngine& engine = GetInstallerEngine();
    // Queued jobs may still write through the archive and its unit, so they have to end before
    // either is closed.
    result.Update(engine.WaitForJobs(false));
    if (engine.IsStopRequested()) {
      SFileDiscardArchive(archive_);
      // The discarded change leaves the archive's header cleared and its write-cache backup beside it;
      // only an open for change restores that, so one is made here and readers find the old archive.
      ArchiveHandle restored = 0;
      if (OpenInPlace(workingPath_, &restored)) SFileCloseArchive(restored);
    } else if (!SFileCloseArchive(archive_) && result.code <= StatusWarning) {
      result = FileOperationError(FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport}", LastArchiveError(),
                                                        ToNativePath(path_).c_str()));
    }
    archive_ = 0;
    IOUnit::Release(archiveFile_);
    archiveFile_ = nullptr;
  }
  RemoveManifestFileItem();
  // The result is a local, so it can still be returned; no member may be touched from here on.
  delete this;
  return result;
}

void RandomAccessVKATarget::ForgetWritten(uint64_t offset, uint64_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (archiveFile_ == nullptr || length == 0) return;
  Kestrune::Streaming::StreamedFile* streamed =
      Kestrune::Streaming::RetainStreamedFileOf(IOUnit::GetStreamHandle(archiveFile_));
  // Without a streamed file behind the unit there are no chunk states to reset. One that is found
  // is retained and must be released at the end.
  if (streamed == nullptr) return;
  // The chunk states go back to missing with the store's blocks, in pieces the call's length takes.
  constexpr uint64_t kPiece = 1u << 30;
  // The range call takes a 32-bit length, so a 64-bit range is cut up: 2.5 GiB goes as 1 GiB, 1
  // GiB and 0.5 GiB.
  for (uint64_t done = 0; done < length; done += kPiece) {
    Kestrune::Streaming::RaiseChunkStateRange(streamed, offset + done,
                                              static_cast<uint32_t>(std::min(kPiece, length - done)), 0);
  }
  Kestrune::Streaming::ReleaseStreamedFile(streamed);
}

void RandomAccessVKATarget::AddManifestFileItem(const char* path, const M::FileItem* item) {
  if (path == nullptr || item == nullptr) return;
  // Kept as given, since RemoveManifestFileItem derives the same canonical key from it. One name
  // is held, so a target keeps track of one item at a time.
  manifestName_ = path;
  const M::Text key = Kestrune::Streaming::GetCanonicalPath(path);
  // The copy is the item of the local path; it keeps the item's server name, which its downloads ask for.
  M::FileItem copy = *item;
  copy.key = M::Text(path);
  copy.absolutePath = M::MakeAbsolutePath(M::Text(path));
  M::GetManifestSet()->AddFileItem(key, copy);
}

void RandomAccessVKATarget::RemoveManifestFileItem() {
  // An empty name means nothing is registered. Clearing it below makes a repeated call harmless,
  // such as the one from ReleaseTarget after an earlier removal.
  if (manifestName_.empty()) return;
  M::GetManifestSet()->RemoveFileItem(Kestrune::Streaming::GetCanonicalPath(manifestName_.c_str()));
  manifestName_.clear();
}
