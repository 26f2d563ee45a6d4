/*
 * Four outcomes of library calls are kept apart here: a held handle, a clean end, a miss and an
 * error. The archive, enumerator and file wrappers store a handle only after the library call
 * succeeded, so a zero handle or null pointer reliably means closed, and Close can be repeated.
 * File opens all pass through OpenFromArchive, which decides between a loose disk file and the
 * archives; OpenChecked then takes ownership of the unit, and LoadFileFromArchive chains open,
 * size and read on a temporary wrapper.
 */
#include "Repack/VKAWrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/FileOperation.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/OperationAttributes.h"
#include "Operations/OperationStatus.h"
#include "Platform/Unfollowed.h"

namespace {

constexpr uint32_t kNameBufferSize = 1024;
constexpr uint64_t kFourGB = 0x100000000ull;

int LastArchiveError() { return static_cast<int>(SFileGetLastError()); }

// Gives the library a 16-byte key to read even when the caller has none. The array is static, so
// the pointer stays valid after the return.
const uint8_t* NoKeyIfNull(const uint8_t* key) {
  static const uint8_t kNoKey[16] = {0};
  return key != nullptr ? key : kNoKey;
}

}  // namespace

// --- VKAArchive.

VKAArchive::~VKAArchive() { Close(); }

InstallerStatus VKAArchive::AlreadyOpen(const char* path) const {
  return InstallerStatus(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (VKAArchive::Open)",
                                               ToNativePath(path != nullptr ? path : "").c_str(),
                                               GetArchiveDisplayName(handle_).c_str()));
}

InstallerStatus VKAArchive::Open(const char* path, uint32_t priority, uint32_t flags) {
  // Going on would overwrite the held handle, and that archive could then no longer be closed
  // through this wrapper.
  if (handle_ != 0) return AlreadyOpen(path);
  ArchiveHandle opened = 0;
  if (!SFileOpenArchive(path, static_cast<int32_t>(priority), flags | kArchiveOpenDiskFlag, &opened)) {
    return FileOperationError(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (VKAArchive::Open)",
                                                    LastArchiveError(),
                                                    ToNativePath(path != nullptr ? path : "").c_str()));
  }
  handle_ = opened;
  return InstallerStatus();
}

InstallerStatus VKAArchive::OpenWithKey(const char* path, const uint8_t* key, int32_t keyLength, uint32_t priority,
                                        uint32_t flags) {
  if (handle_ != 0) return AlreadyOpen(path);
  IOUnit* unit = nullptr;
  ArchiveHandle opened = 0;
  // The archive is opened only once the media file is; if the first step fails, opened stays 0 and
  // the second never runs.
  const bool ok = IOUnit::OpenMediaFile(path, kMediaReadMode, keyLength > 0 ? key : nullptr, keyLength, &unit) &&
                  SFileOpenArchiveFromIOUnit(unit, path, static_cast<int32_t>(priority), flags, &opened);
  // Read before the release below, so that nothing the release does can change the error code
  // reported.
  const int error = LastArchiveError();
  // The archive keeps a reference of its own.
  IOUnit::Release(unit);
  if (!ok) {
    return FileOperationError(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (VKAArchive::Open)", error,
                                                    ToNativePath(path != nullptr ? path : "").c_str()));
  }
  handle_ = opened;
  return InstallerStatus();
}

InstallerStatus VKAArchive::Close() {
  if (handle_ == 0) return InstallerStatus();
  // The name has to be fetched while the handle is still valid, as the error message needs it
  // after the close.
  const std::string name = GetArchiveDisplayName(handle_);
  const bool closed = SFileCloseArchive(handle_);
  // Cleared even when the close failed: otherwise the destructor would close the same handle a
  // second time.
  handle_ = 0;
  if (closed) return InstallerStatus();
  return FileOperationError(
      FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport} (VKAArchive::Close/SFileCloseArchive)",
                            LastArchiveError(), name.c_str()));
}

// --- VKAEnumerator.

VKAEnumerator::~VKAEnumerator() { Close(); }

InstallerStatus VKAEnumerator::Open(ArchiveHandle archive, const char* mask, uint32_t flags) {
  if (enumerator_ != nullptr) {
    return InstallerStatus(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (VKAEnumerator::Open)",
                                                 GetArchiveDisplayName(archive).c_str(),
                                                 GetArchiveDisplayName(archive_).c_str()));
  }
  Kestrune::Vekka::Enumerator* opened = nullptr;
  // A success that yields no enumerator counts as a failure too, so a non-null enumerator_ is the
  // whole test for being open.
  if (!SFileOpenArchiveEnumerator(archive, mask, flags, &opened) || opened == nullptr) {
    return InstallerStatus(FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (VKAEnumerator::Open)",
                                                 GetArchiveDisplayName(archive).c_str()));
  }
  enumerator_ = opened;
  // Kept only to name the archive in messages. The enumerator does not own it, and Close leaves it
  // open.
  archive_ = archive;
  return InstallerStatus();
}

// Needs a successful Open first, as enumerator_ is passed on unchecked. Callers loop until name
// comes back empty.
InstallerStatus VKAEnumerator::Enumerate(std::string& name, bool& isDeleteMarker) {
  char buffer[kNameBufferSize] = {0};
  const uint32_t result = SFileEnumeratorNext(enumerator_, buffer, sizeof buffer);
  switch (result) {
    case kEnumerateFile:
      name = buffer;
      isDeleteMarker = false;
      return InstallerStatus();
    case kEnumerateDeleteMarker:
      name = buffer;
      isDeleteMarker = true;
      return InstallerStatus();
    // The end is reported as success, so a loop that tests only the status would not stop here.
    case kEnumerateEnd:
      name.clear();
      return InstallerStatus();
    default:
      return InstallerStatus(FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (VKAEnumerator::Enumerate)",
                                                   static_cast<int>(result), GetArchiveDisplayName(archive_).c_str()));
  }
}

// The flag is dropped, so a caller cannot tell a delete marker from a file; use Enumerate where
// that matters.
InstallerStatus VKAEnumerator::GetNext(std::string& name) {
  bool ignored = false;
  return Enumerate(name, ignored);
}

InstallerStatus VKAEnumerator::Close() {
  if (enumerator_ != nullptr) {
    SFileCloseArchiveEnumerator(enumerator_);
    enumerator_ = nullptr;
  }
  return InstallerStatus();
}

// --- VKAFile.

VKAFile::~VKAFile() { Close(); }

InstallerStatus VKAFile::OpenFromArchive(const char* name, const uint8_t* key, const ArchiveHandle* archive,
                                         uint32_t flags, IOUnit** out) {
  // A null pointer means the same as a handle of 0: search the open archives.
  const ArchiveHandle handle = archive != nullptr ? *archive : 0;
  *out = nullptr;
  // Across all archives a full path is tried as a loose file first: it reads a disk file, so it is
  // taken only inside the install folder or the installer's folder. A relative name is looked for in
  // the archives only (as a loose file it would be found below the program's base path, the top of
  // the file system).
  // The loose file is opened from the top of the file system without following a link that another
  // user may have made (a folder of the path renamed aside and replaced by a link after the check
  // would otherwise have root read whatever the link names), and the archive library reads that
  // descriptor. When no regular file is there the name is looked for in the archives only.
  std::string loose;
  // Stays -1 unless a regular file is opened; the flag, the descriptor handed to the library and
  // the close below all depend on it.
  int looseFile = -1;
  if (handle == 0 && name != nullptr && ToNativePath(name).c_str()[0] == '/') {
    // A refused path ends the call here and is not looked for in the archives either.
    const InstallerStatus joined = JoinSourcePath(name, loose);
    if (joined.IsError()) return joined;
    loose = ToNativePath(loose);
    // name now points into loose, which is why loose is declared outside this block: it must live
    // until the library call. A fallback to the archives searches for this joined path, not the
    // caller's text.
    name = loose.c_str();
    std::string link;
    struct stat info {};
    looseFile = Kestrune::Platform::OpenPathUnfollowed(loose, O_RDONLY, &info, &link);
    // A failed open with a link named is a refusal; one without a link only means that there is no
    // loose file, and the search goes on in the archives.
    if (looseFile < 0 && !link.empty()) {
      return FileOperationError(FormatLocalizedString(
          "The path \"%s\" leads through the symbolic link \"%s\", which another user may have made or may change, "
          "so the installer does not read it. {ContactTechSupport} (VKAFile::OpenFromArchive)",
          loose.c_str(), link.c_str()));
    }
    // Opening for reading also succeeds on a directory, so the type is checked before the
    // descriptor counts as a file.
    if (looseFile >= 0 && !S_ISREG(info.st_mode)) {
      close(looseFile);
      looseFile = -1;
    }
    if (looseFile >= 0) flags |= kFindLooseByName;
  }
  int opened = kOpenFailed;
  {
    // The inner block ends this object before the descriptor it was given is closed.
    const Kestrune::File::OpenWithDescriptor reopen(looseFile, loose.c_str());
    opened = SFileOpenFileEx(handle, name, NoKeyIfNull(key), flags, out);
  }
  if (looseFile >= 0) close(looseFile);
  if (opened != kOpenFailed) return InstallerStatus();
  *out = nullptr;
  return FileOperationError(
      FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (VKAFile::OpenFromArchive)",
                            LastArchiveError(), name != nullptr ? name : "", GetArchiveDisplayName(handle).c_str()));
}

InstallerStatus VKAFile::OpenDetached(const char* name, const uint8_t* key, const ArchiveHandle* archive,
                                      uint32_t flags, IOUnit** out) {
  InstallerStatus status = OpenFromArchive(name, key, archive, flags, out);
  // Detaching needs a unit, so it is skipped after an error, when *out is null.
  if (status.code <= StatusWarning && *out != nullptr) System_Vekka::ClearArchivePtr((*out)->Object());
  return status;
}

// The wrapper must be closed because OpenFromArchive first sets unit_ to null: a unit still held
// would be lost without a release.
InstallerStatus VKAFile::OpenChecked(const char* name, const uint8_t* key, ArchiveHandle archive) {
  InstallerStatus status = OpenFromArchive(name, key, &archive, 0, &unit_);
  if (status.IsError()) return status;
  // This is the archive asked for, not the one where the file was found. After a search with 0,
  // GetArchiveName therefore answers "<unknown>".
  archive_ = archive;
  return InstallerStatus();
}

InstallerStatus VKAFile::Open(const char* name, ArchiveHandle archive) { return OpenChecked(name, nullptr, archive); }

// Searches across the open archives. The key is a copy owned by this call, so its data outlives
// the lookup.
InstallerStatus VKAFile::OpenWithMD5(const char* name, MD5 key) { return OpenChecked(name, key.data(), 0); }

// Looks the name up without opening a unit. On a miss *out keeps its old value, and out may be
// null when only the answer matters.
InstallerStatus VKAFile::FindInArchive(ArchiveHandle* out, const char* name, const uint8_t* key,
                                       ArchiveHandle archive) {
  if (SFileFindFileEx(archive, name, NoKeyIfNull(key), 0, nullptr) != kLookupNotFound) {
    if (out != nullptr) *out = archive;
    return InstallerStatus();
  }
  return InstallerStatus(StatusError, "", InstallerStatus::Action(kActionFileOperation, ""));
}

InstallerStatus VKAFile::GetUnitSize(uint32_t* out, IOUnit* unit) {
  // Read as signed, so that a failure value with the top bit set shows up as negative.
  const int64_t size = static_cast<int64_t>(SFileGetFileSize(unit));
  if (size < 0) {
    return InstallerStatus(FormatLocalizedString("{Error%dGettingSizeOf%s} (VKAFile::GetFileSize)", LastArchiveError(),
                                                 IOUnit::GetFileName(unit)));
  }
  // The result has 32 bits: 0xFFFFFFFF still fits, while 0x100000000 would be cut to 0 and look
  // like an empty file. On either failure *out is not written.
  if (static_cast<uint64_t>(size) >= kFourGB) {
    return InstallerStatus(
        FormatLocalizedString("{File%sIsOver4GB} (VKAFile::GetCompressedFileSize)", IOUnit::GetFileName(unit)));
  }
  *out = static_cast<uint32_t>(size);
  return InstallerStatus();
}

// The buffer must have room for count bytes. No byte count is asked back, so the library's true or
// false alone decides the result.
InstallerStatus VKAFile::Read(uint32_t count, void* buffer) {
  if (SFileReadFile(unit_, buffer, count, nullptr)) return InstallerStatus();
  const std::string archivePath = GetArchiveName();
  return InstallerStatus(
      FormatLocalizedString("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (VKAFile::Read)",
                            static_cast<int>(Kestrune::File::GetLastError()), GetName().c_str(), archivePath.c_str(),
                            GetVolumeRoot(archivePath).c_str()));
}

InstallerStatus VKAFile::LoadFileFromArchive(const char* name, ArchiveHandle archive,
                                             Kestrune::Util::Buffer<0, uint8_t>& buffer) {
  // Local, so its destructor releases the unit on each way out.
  VKAFile file;
  InstallerStatus status = file.OpenChecked(name, nullptr, archive);
  if (status.IsError()) return status;
  uint32_t size = 0;
  StatusMerge(status, GetUnitSize(&size, file.unit_));
  if (status.IsError()) return status;
  buffer.Resize(size);
  // An empty file succeeds without a read, leaving a buffer of size 0.
  if (size != 0) {
    StatusMerge(status, file.Read(size, buffer.data));
    if (status.IsError()) buffer.Resize(0);
  }
  return status;
}

VKAFile::MD5 VKAFile::GetMD5() const {
  // Zeroed first, because the library's result is not checked: bytes it does not write read as
  // zero.
  MD5 md5{};
  SFileGetFileMD5(unit_, md5.data());
  return md5;
}

std::string VKAFile::GetName() const {
  char buffer[kNameBufferSize] = {0};
  SFileGetFileName(unit_, buffer, sizeof buffer);
  return buffer;
}

std::string VKAFile::GetArchiveName() const {
  char buffer[kNameBufferSize] = {0};
  // The handle is tested first, so the library is not asked about archive 0.
  if (archive_ == 0 || !SFileGetArchiveName(archive_, buffer, sizeof buffer)) return "<unknown>";
  return buffer;
}

// Clearing both fields makes a second Close, or the destructor after it, do nothing, and lets the
// wrapper be opened again.
InstallerStatus VKAFile::Close() {
  if (unit_ != nullptr) {
    IOUnit::Release(unit_);
    unit_ = nullptr;
  }
  archive_ = 0;
  return InstallerStatus();
}
