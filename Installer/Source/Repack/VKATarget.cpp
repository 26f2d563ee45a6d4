/*
 * Writes installer output into a VKA archive, as one kind of repack target. GetVKAArchive opens or
 * creates the archive at first need and keeps its handle in archive_; the calls that open an
 * entry, open a compressor or copy from another archive all go through it. An entry runs through
 * Open, Write or WriteEncoded, and then Close, or Abort to drop it. ReleaseTarget ends the
 * target's life: it waits for the jobs, flushes and closes the archive or discards it after a
 * stop, books the change in size and deletes the object. Nothing may use the target after that.
 */
#include "Repack/VKATarget.h"

#include <strings.h>

#include <unistd.h>

#include <cstring>

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/RunCalls.h"
#include "Foundation/FileFailures.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/SFile/SFileCopy.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationStatus.h"
#include "Platform/Mounts.h"
#include "Repack/VKAWrappers.h"

namespace {

// Disk open flags of the archive file: read and write, no system caching, verified aligned writes;
// only read and write in the non-destructive and no-verify modes.
constexpr uint32_t kDiskOpenFlags = 0xC4;
constexpr uint32_t kDiskOpenFlagsPlain = 0x04;
constexpr uint32_t kArchivePriority = 2000;
constexpr uint32_t kNewArchiveMD5BlockSize = 16384;
constexpr uint32_t kNewArchiveHashTableSize = 16384;
constexpr int32_t kMD5BlockFormatVersion = 3;
constexpr uint32_t kCopyCompressed = 0x200;
constexpr uint64_t kNoSize = ~0ull;

// Has to be read straight after the failed archive call, before another one can replace the value.
int LastArchiveError() { return static_cast<int>(SFileGetLastError()); }

bool OptionGiven(int slot) { return *InstallerMain::GetOption(slot) != '\0'; }

// The keywords of the per-file options.
enum class OptionKeyword { kNone, kDeleteMarker };

// Unknown keys map to kNone, which Open passes over without an error.
OptionKeyword LookUpOption(const std::string& key) {
  return key == "delete_marker" ? OptionKeyword::kDeleteMarker : OptionKeyword::kNone;
}

}  // namespace

// The object must come from new, because ReleaseTarget ends with delete this. The options are not
// used.
VKATarget* VKATarget::Create(const char* path, int32_t vkaVersion, const ConflictResolution& conflict,
                             const UninstallInfo* uninstall, const char* /*options*/) {
  return new VKATarget(path, vkaVersion, conflict, uninstall);
}

VKATarget::VKATarget(const char* path, int32_t vkaVersion, const ConflictResolution& conflict,
                     const UninstallInfo* uninstall)
    : RepackTarget(conflict, uninstall), path_(path != nullptr ? path : ""), vkaVersion_(vkaVersion) {}

VKATarget::~VKATarget() = default;

InstallerStatus VKATarget::ConflictCheck(const char*) { return InstallerStatus(); }
InstallerStatus VKATarget::Preflight(const char*) { return InstallerStatus(); }
InstallerStatus VKATarget::Postflight(const char*) { return InstallerStatus(); }

InstallerStatus VKATarget::ConflictCheckTarget() {
  return ConflictManager::Get().RegisterFile(GetInstallerState().passNumber, path_, uninstall, &conflict, false);
}

uint32_t VKATarget::GetFileFlags(const char* name, uint32_t flags) { return CompressUnlessIncompressible(name, flags); }

// The lock covers the test and the whole opening, so two threads asking at once cannot open the
// archive twice. Once archive_ is set, later calls return the same handle.
InstallerStatus VKATarget::GetVKAArchive(ArchiveHandle* out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (archive_ != 0) {
    if (out != nullptr) *out = archive_;
    return InstallerStatus();
  }
  // Cleared before anything can fail, so a caller that gets an error also gets handle 0.
  if (out != nullptr) *out = 0;
  const std::string native = ToNativePath(path_);
  // The file opened is the working path of this pass; most messages name the target's own path
  // instead.
  const std::string working =
      ToNativePath(ConflictManager::Get().GetWorkingPath(GetInstallerState().passNumber, path_));
  const bool nondestructive = OptionGiven(InstallerMain::kOptionNondestructive);
  const bool noverify = OptionGiven(InstallerMain::kOptionNoVerify);

  // The archive file is opened through the descriptor the conflict manager's disk takes on it, never
  // by another look at its path (see FileTarget::OpenWorkingFile); a missing one is made, as the disk
  // file's open makes it.
  IOUnit* unit = nullptr;
  const int fd = ConflictManager::Get().OpenForWriting(working, true);
  bool unitOpened = false;
  if (fd >= 0) {
    Kestrune::File::OpenWithDescriptor reopen(fd, working.c_str());
    unitOpened = IOUnit::OpenDiskFile(working.c_str(), nondestructive || noverify ? kDiskOpenFlagsPlain : kDiskOpenFlags,
                                      nullptr, 0, &unit);
    // The descriptor is this function's own and is closed whether or not the open succeeded.
    close(fd);
  }
  if (!unitOpened || unit == nullptr) {
    IOUnit::Release(unit);
    return FileOperationError(
        FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (VKATarget::Open/IOUnit)", native.c_str()));
  }
  const uint64_t size = SFileGetFileSize(unit);
  if (size == kNoSize) {
    // Read before the release, since closing the file could replace the last error.
    const int error = static_cast<int>(Kestrune::File::GetLastError());
    IOUnit::Release(unit);
    return FileOperationError(FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (VKATarget::Open)",
                                                    error, native.c_str()));
  }
  // The baseline for ReportConsumedDiskSpace: 0 for a new archive, so its whole final size counts
  // as consumed.
  sizeAtOpen_ = size;

  ArchiveHandle archive = 0;
  bool opened;
  // An empty file, including one just made by the open above, becomes a new archive; anything else
  // is opened for change.
  if (size == 0) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.reserved = 0;
    params.compressTables = 0;
    // Version 3 gets MD5 blocks of 16384 bytes, any other version gets 0. This matters just for
    // new archives, as an existing one is opened without these parameters.
    params.md5BlockSize = vkaVersion_ == kMD5BlockFormatVersion ? kNewArchiveMD5BlockSize : 0;
    params.hashTableSize = kNewArchiveHashTableSize;
    opened = SFileCreateArchiveOnIOUnit(unit, working.c_str(), kArchivePriority, 0, &archive, &params);
  } else {
    opened = SFileOpenArchiveFromIOUnit(unit, working.c_str(), kArchivePriority, kArchiveOpenForChange, &archive);
  }
  // The archive keeps a reference of its own.
  IOUnit::Release(unit);
  if (!opened || archive == 0) {
    return FileOperationError(
        FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (VKATarget::Open/SFile)", native.c_str()));
  }

  if (nondestructive) {
    SFileSetChecksumFlags(archive, 1);
    SFileSetCompressionList(archive, 0, nullptr);
  } else {
    static const uint16_t kCompression[] = {0x0002};
    SFileSetChecksumFlags(archive, 5);
    SFileSetCompressionList(archive, 1, kCompression);
  }
  // Stored last, so a failed attempt leaves archive_ at 0 and the next call tries again from the
  // start.
  archive_ = archive;
  if (out != nullptr) *out = archive;
  return InstallerStatus();
}

RepackTarget::OpenResult VKATarget::Open(const char* name, const char* /*sourceName*/, uint32_t size,
                                         const char* options, uint32_t openFlags) {
  ArchiveHandle archive = 0;
  InstallerStatus status = GetVKAArchive(&archive);
  // kCreateReplace is added whatever the caller passed in openFlags.
  uint32_t flags = openFlags | kCreateReplace;
  if (status.code <= StatusInfo) {
    flags = GetFileFlags(name, flags);
    // '/'-separated key and value pairs, up to the first empty key or value.
    const char* list = options != nullptr ? options : "";
    // For "delete_marker/1/foo/bar", pair 0 makes the marker, pair 1 has an unknown key and does
    // nothing, and pair 2 is empty and ends the loop. The value just has to be there:
    // "delete_marker/0" makes a marker as well.
    for (int pair = 0;; ++pair) {
      const std::string key = GetDelimitedField(list, '/', 2 * pair);
      const std::string value = GetDelimitedField(list, '/', 2 * pair + 1);
      if (key.empty() || value.empty()) break;
      if (LookUpOption(key) == OptionKeyword::kDeleteMarker && name != nullptr && *name != '\0') {
        SFileCreateDeleteMarker(archive, name);
      }
    }
  }

  OpenResult result;
  if (name == nullptr || *name == '\0') {
    status.Update(FileOperationError(
        FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (VKATarget::Open/path)", "<unknown>")));
  } else if (!SFileCreateFile(archive, name, size, flags, &result.handle)) {
    // Reset so that a failed create does not hand the caller a handle to write to.
    result.handle = nullptr;
    const std::string what = ToNativePath(path_) + " : " + name;
    status.Update(FileOperationError(
        FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (VKATarget::Write/SFileCreateFile)",
                              LastArchiveError(), what.c_str())));
  }
  result.status.Update(status);
  return result;
}

namespace {

InstallerStatus WriteFailed(const std::string& path, IOUnit* handle) {
  // Size is asked about first because it has its own message; an empty string means that this was
  // not the cause, and the general write error is used.
  const std::string tooLarge = TooLargeArchiveEntryMessage(ToNativePath(path), IOUnit::GetName(handle));
  if (!tooLarge.empty()) return FileOperationError(tooLarge + " (VKATarget::Write/SFileWriteFile)");
  const std::string what = ToNativePath(path) + " : " + IOUnit::GetName(handle);
  return FileOperationError(
      FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (VKATarget::Write/SFileWriteFile)", what.c_str()));
}

}  // namespace

// The offset is ignored: SFileWriteFile takes none, so the bytes of an entry have to arrive in
// order.
InstallerStatus VKATarget::Write(IOUnit* handle, const void* data, uint32_t count, int64_t /*offset*/) {
  if (SFileWriteFile(handle, data, count)) return InstallerStatus();
  return WriteFailed(path_, handle);
}

InstallerStatus VKATarget::WriteEncoded(IOUnit* handle, const void* data, uint32_t count,
                                        const System_Vekka::EncodedSectors* sectors, Kestrune::Jobs::JobData* hold) {
  // Differs from Write in passing on the sectors already encoded and the job data to hold;
  // failures are reported the same way.
  if (SFileWriteFileHeld(handle, data, count, sectors, hold)) return InstallerStatus();
  return WriteFailed(path_, handle);
}

InstallerStatus VKATarget::Close(IOUnit* handle) {
  // The text is built before the release, because the handle must not be read afterwards.
  const std::string what = ToNativePath(path_) + " : " + IOUnit::GetName(handle);
  // The last release finishes the entry; a file that could not be completed is not recorded, which
  // must not pass for a written file.
  if (IOUnit::Release(handle)) return InstallerStatus();
  return FileOperationError(
      FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (VKATarget::Close)", what.c_str()));
}

InstallerStatus VKATarget::Abort(IOUnit* handle) {
  // The name is copied first for the same reason. The release comes before the removal because the
  // last release finishes the entry, which is then taken out of the archive. The status is success
  // in either case.
  const std::string name = IOUnit::GetName(handle);
  IOUnit::Release(handle);
  if (!name.empty()) SFileRemoveFile(archive_, name.c_str(), 0);
  return InstallerStatus();
}

InstallerStatus VKATarget::OpenCompressor(uint32_t size, uint32_t flags, IOUnit** out) {
  // Cleared first, so the caller sees null if the archive cannot be opened.
  if (out != nullptr) *out = nullptr;
  ArchiveHandle archive = 0;
  InstallerStatus status = GetVKAArchive(&archive);
  if (status.IsError()) return status;
  if (!SFileOpenVekkaCompressor(archive, size, flags | kIOOpenWriter, out)) {
    status.Update(
        FileOperationError(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (VKATarget::OpenCompressor)",
                                                 LastArchiveError(), ToNativePath(path_).c_str())));
  }
  return status;
}

InstallerStatus VKATarget::DoVKACopy(VKAFile& source, const char* name) {
  ArchiveHandle archive = 0;
  InstallerStatus status = GetVKAArchive(&archive);
  if (status.IsError()) return status;
  uint32_t size = 0;
  // The size itself is not used further; the call makes a source whose size cannot be read fail
  // before anything is copied.
  StatusMerge(status, source.GetFileSize(&size));
  if (status.IsError()) return status;
  if (SFileCopyFile(source.GetHandle(), archive, name, kCopyCompressed, 0, 0)) return status;
  // An entry that is too large is reported as such, ahead of the messages chosen by error code.
  const std::string tooLarge = TooLargeArchiveEntryMessage(ToNativePath(path_), name != nullptr ? name : "");
  if (!tooLarge.empty()) return FileOperationError(tooLarge + " (VKATarget::DoVKACopy)");
  const uint32_t error = SFileGetLastError();
  const std::string what = ToNativePath(path_) + " : " + (name != nullptr ? name : "");
  // Read and write failures get separate messages, so that a bad source medium is not reported as
  // trouble with the target.
  if (error == kSFileErrorCopyReadFailed) {
    const std::string display = GetArchiveDisplayName(archive);
    return FileOperationError(FormatLocalizedString(
        "{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (VKATarget::DoVKACopy)", static_cast<int>(error),
        source.GetName().c_str(), display.c_str(), GetVolumeRoot(display).c_str()));
  }
  if (error == kSFileErrorCopyWriteFailed) {
    return FileOperationError(
        FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (VKATarget::DoVKACopy)", what.c_str()));
  }
  return FileOperationError(FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (VKATarget::DoVKACopy)",
                                                  static_cast<int>(error), what.c_str()));
}

std::string VKATarget::GetProgressName() const {
  const std::string display = GetArchiveDisplayName(archive_);
  char name[1024] = {0};
  // Copies at most 1023 characters into the zeroed buffer, so the text is terminated even when the
  // name is longer.
  strncpy(name, Kestrune::File::FindFileName(display.c_str()), sizeof name - 1);
  for (char* at = name; *at != '\0'; ++at) {
    // Cuts whatever follows the first ".vka", in any case: "Data.VKA.new" becomes "Data.VKA". A
    // name without it is shown whole.
    if (strncasecmp(at, ".vka", 4) == 0) {
      at[4] = '\0';
      break;
    }
  }
  return name;
}

InstallerStatus VKATarget::ReportConsumedDiskSpace(IOUnit* unit) {
  const uint64_t size = SFileGetFileSize(unit);
  if (size == kNoSize) {
    return FileOperationError(
        FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (VKATarget::ReportConsumedDiskSpace)",
                              static_cast<int>(Kestrune::File::GetLastError()), ToNativePath(path_).c_str()));
  }
  InstallerState& state = GetInstallerState();
  if (size >= sizeAtOpen_) {
    // With 100 bytes at open and 150 now, 50 are added. The sum is held at the largest 64-bit
    // value instead of wrapping.
    const uint64_t grown = size - sizeAtOpen_;
    state.consumedDiskSpace = grown > ~0ull - state.consumedDiskSpace ? ~0ull : state.consumedDiskSpace + grown;
  } else {
    // An archive that shrank gives space back, but the total never goes below nothing.
    const uint64_t shrunk = sizeAtOpen_ - size;
    // Going from 100 bytes to 40 gives back 60; if the total is 30, it becomes 0.
    state.consumedDiskSpace = shrunk > state.consumedDiskSpace ? 0 : state.consumedDiskSpace - shrunk;
  }
  // The new size becomes the baseline, so a second report counts just what changed since this one.
  sizeAtOpen_ = size;
  return InstallerStatus();
}

InstallerStatus VKATarget::ReleaseTarget() {
  InstallerStatus result;
  // A target whose archive was never opened has nothing to flush or book and is simply deleted.
  if (archive_ != 0) {
    InstallerEngine& engine = GetInstallerEngine();
    // Jobs may still be writing entries, so they have to end before the archive is flushed, closed
    // or discarded.
    result.Update(engine.WaitForJobs(false));
    // Taken while archive_ is still open, since the name is read from the archive.
    const std::string progressName = GetProgressName();
    GetFrontEndBridge().ProgressSheetSetMessage(progressName.c_str(), "{Installing%s}", 0);
    AtArchiveRelease(path_);
    if (engine.IsStopRequested()) {
      // After a stop the archive is discarded rather than closed, and no change in size is booked.
      SFileDiscardArchive(archive_);
    } else {
      const std::string native = ToNativePath(path_);
      IOUnit* unit = nullptr;
      // This reference keeps the file's unit alive past the close, so that its final size can
      // still be read.
      if (!SFileGetArchiveFileHandle(archive_, &unit) || unit == nullptr) {
        unit = nullptr;
        result = FileOperationError(FormatLocalizedString(
            "Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (VKATarget::ReleaseTarget)",
            native.c_str()));
      }
      // The flush runs in any case, but its error is taken only while the result is no worse than
      // a warning. The close below follows the same rule, so the first error is the one returned.
      if (!SFileFlushArchive(archive_) && result.code <= StatusWarning) {
        // The disk named is the file system the archive is on (the one that filled, say), not the
        // root of the path.
        std::string disk;
        if (!Kestrune::Platform::FindMountPoint(native.c_str(), &disk)) disk = GetVolumeRoot(native);
        result = FileOperationError(FormatLocalizedString("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                          native.c_str(), disk.c_str()));
      }
      // Closed also after a failed flush: it writes the tables and the special files.
      if (!SFileCloseArchive(archive_) && result.code <= StatusWarning) {
        result = FileOperationError(
            FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport}", LastArchiveError(), native.c_str()));
      }
      // Measured after the close, because closing still writes to the file and changes its size.
      // Skipped after an error, or if a stop came in meanwhile.
      if (unit != nullptr && result.code <= StatusWarning && !engine.IsStopRequested()) {
        InstallerStatus reported = ReportConsumedDiskSpace(unit);
        if (reported.code >= result.code) result = reported;
      }
      IOUnit::Release(unit);
    }
    archive_ = 0;
  }
  // From here on no member may be touched; result is a local and can still be returned.
  delete this;
  return result;
}
