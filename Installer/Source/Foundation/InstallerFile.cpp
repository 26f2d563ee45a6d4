/*
 * Keeps one disk file's IOUnit handle and native path together and turns failed operations into
 * statuses with localised messages. Create and Open set handle_ and path_ only once the file is
 * open, the data operations test handle_ first, and Close empties both. CloseSilently drops the
 * handle alone, so IsOpen, which looks at path_, stays true until Close. The Finder setters need
 * an open handle but work through path_: EditFinderInfo reads the whole record, changes some bytes
 * and writes it back. LoadFileIntoBuffer runs the full sequence of open, size, read and close on
 * an object of its own.
 */
#include "Foundation/InstallerFile.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/AppleDouble.h"

namespace {

// Open flags of SFileOpenFile for a path on disk: the name is the path, never looked for in an archive.
constexpr uint32_t kOpenOnDisk = kFindLooseByName | kFindLooseOnly;
// Set on Open's first attempt only; the second attempt leaves it out to get a read-only handle.
constexpr uint32_t kOpenForWriting = 0x4;
constexpr uint32_t kCreateOrTruncate = 0x1;
// All 64 bits set, which is -1 when taken as signed.
constexpr uint64_t kSizeQueryFailed = ~0ull;

// The action text is data that goes with the action code, apart from the message: Read passes the
// path, Resize the missing byte count, and the other callers an empty text.
InstallerStatus Failure(int code, int actionCode, const char* actionText, const std::string& message) {
  return InstallerStatus(code, message, InstallerStatus::Action(actionCode, actionText));
}

// The Finder information of the file at path, changed by edit and written back. The steps that fail
// report the platform's error code (an errno value) with the messages of the catalog calls.
enum class FinderStep { None, MakeRef, GetInfo, SetInfo };

// The whole record is read before edit runs, so bytes that edit leaves alone go back as they were.
// resultCode is set only when a step fails, and the returned step tells the caller which message
// to build.
template <typename Edit>
FinderStep EditFinderInfo(const std::string& path, int* resultCode, Edit edit) {
  char posix[1024];
  if (!Kestrune::File::ToPosixPathChecked(path.c_str(), posix, sizeof posix)) {
    *resultCode = ENAMETOOLONG;
    return FinderStep::MakeRef;
  }
  // Tested before the read because absent Finder information reads as zeros: a missing file would
  // otherwise look like one with a blank record, and the write would go ahead.
  if (Kestrune::File::GetPathType(posix) == 0) {
    *resultCode = ENOENT;
    return FinderStep::MakeRef;
  }
  uint8_t info[Kestrune::Platform::AppleDouble::kFinderInfoSize];
  // A file without Finder information reads as zeros.
  Kestrune::Platform::AppleDouble::ReadFinderInfo(posix, info);
  edit(info);
  // Cleared so that a value left by an earlier call is not taken for the write's error. If the
  // write fails without setting errno, EIO stands in, so a failure never reports code 0.
  errno = 0;
  if (!Kestrune::Platform::AppleDouble::WriteFinderInfo(posix, info)) {
    *resultCode = errno ? errno : EIO;
    return FinderStep::SetInfo;
  }
  return FinderStep::None;
}

// Stores the most significant byte first whatever the machine's byte order: 0x54455854 becomes the
// bytes 54 45 58 54.
void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

// The status of this Close is lost, so a caller that must know whether the release worked calls
// Close itself first.
InstallerFile::~InstallerFile() { Close(); }

std::string InstallerFile::GetDisplayName() const { return path_.empty() ? "<unknown>" : path_; }

InstallerStatus InstallerFile::Create(const char* path) {
  // Creating over an open file would lose its handle: close it first.
  Close();
  // Converted after Close has emptied path_, so path must not point into this object's own path. A
  // null path is treated as an empty one.
  const std::string native = ToNativePath(path ? path : "");
  IOUnit* unit = nullptr;
  // Success without a unit counts as a failure too, so handle_ is never set to null beside a
  // recorded path here.
  if (!IOUnit::CreateDiskFile(native.c_str(), kCreateOrTruncate, 0, 0, &unit) || !unit) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                         native.c_str()));
  }
  handle_ = unit;
  path_ = native;
  return InstallerStatus();
}

InstallerStatus InstallerFile::Open(const char* path) {
  const std::string native = ToNativePath(path ? path : "");
  // Goes by path_, not by the handle: after CloseSilently the object still counts as open, and
  // Close must be called before another Open.
  if (IsOpen()) {
    return InstallerStatus(FormatLocalizedString(
        "{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)", native.c_str(), path_.c_str()));
  }
  IOUnit* unit = nullptr;
  // An empty path fails without asking the library. Otherwise writing is tried first and reading
  // alone second; which of the two worked is not recorded in the object.
  if (native.empty() || (!SFileOpenFile(0, native.c_str(), kOpenOnDisk | kOpenForWriting, &unit) &&
                         !SFileOpenFile(0, native.c_str(), kOpenOnDisk, &unit)) ||
      !unit) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)",
                                         native.c_str()));
  }
  handle_ = unit;
  path_ = native;
  return InstallerStatus();
}

// Makes the open check itself so that the message names the file the caller gave, not its fork
// path. On success path_ holds the fork path, and later messages show that.
InstallerStatus InstallerFile::OpenRF(const char* path) {
  if (IsOpen()) {
    return InstallerStatus(FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                                                 path ? path : "", path_.c_str()));
  }
  const std::string forkPath = FormatString("%s/..namedfork/rsrc", path ? path : "");
  return Open(forkPath.c_str());
}

InstallerStatus InstallerFile::Read(uint32_t count, void* buffer) {
  if (!handle_) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Read)"));
  }
  // A short read (the file ended early) is a failure too: the caller asked for count bytes.
  uint32_t read = 0;
  if (!SFileReadFile(handle_, buffer, count, &read) || read != count) {
    return Failure(StatusError, kActionFileUnreadable, path_.c_str(),
                   FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                         static_cast<int>(Kestrune::File::GetLastError()), path_.c_str(),
                                         GetVolumeRoot(path_).c_str()));
  }
  return InstallerStatus();
}

InstallerStatus InstallerFile::Overwrite(uint32_t count, const void* buffer) {
  if (!handle_) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Overwrite)"));
  }
  return OverwriteHandle(handle_, count, buffer);
}

// Has no object to take a path from, so the message gets its file name from the handle. Overwrite
// uses it for the object's own handle.
InstallerStatus InstallerFile::OverwriteHandle(IOUnit* handle, uint32_t count, const void* buffer) {
  InstallerStatus result;
  if (!handle || !SFileWriteFile(handle, buffer, count)) {
    const std::string name = ToNativePath(IOUnit::GetFileName(handle));
    KeepWorstStatus(result, Failure(StatusError, kActionWriteFailed, "",
                                    FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                                          name.c_str())));
  }
  return result;
}

InstallerStatus InstallerFile::GetFileSize(uint32_t& size) {
  if (!handle_) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::GetFileSize)"));
  }
  const uint64_t fileSize = SFileGetFileSize(handle_);
  // A size with its top bit set is negative as a signed number and is treated as a failed query.
  // The caller's size is left unchanged in that case.
  if (fileSize == kSizeQueryFailed || static_cast<int64_t>(fileSize) < 0) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                         static_cast<int>(Kestrune::File::GetLastError()), path_.c_str()));
  }
  // A file of exactly 4,294,967,295 bytes still succeeds; one byte more gives the same size with a
  // warning. Callers must therefore tell the two apart by the status, not by the size.
  if (fileSize > UINT32_MAX) {
    size = UINT32_MAX;
    return InstallerStatus(StatusWarning,
                           FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                                 path_.c_str()),
                           InstallerStatus::Action::None());
  }
  size = static_cast<uint32_t>(fileSize);
  return InstallerStatus();
}

InstallerStatus InstallerFile::Resize(uint32_t size) {
  if (!handle_) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Resize)"));
  }
  if (!SFileSetFileSize(handle_, size)) {
    // Taken before the free-space query, which may replace the last error.
    const int lastError = static_cast<int>(Kestrune::File::GetLastError());
    // Signed, so that a volume with room to spare does not wrap round: size 1,000 with 4,000 bytes
    // free gives -3,000, reported as 0, while size 4,000 with 1,000 free gives 3,000.
    int64_t shortfall = static_cast<int64_t>(size) - static_cast<int64_t>(Kestrune::File::GetFreeSpace(path_.c_str()));
    if (shortfall < 0) shortfall = 0;
    char detail[kFormatBufferSize];
    FormatIntoBuffer1024(detail, "%lld", static_cast<long long>(shortfall));
    return Failure(StatusError, kActionDiskSpace, detail,
                   FormatLocalizedString("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                         lastError, path_.c_str(), static_cast<int>(size)));
  }
  // Asks the handle again after the change: a failed query, or an answer beyond 32 bits, fails the
  // resize even though setting the size succeeded.
  const uint64_t readBack = SFileGetFileSize(handle_);
  if (readBack == kSizeQueryFailed || readBack > UINT32_MAX) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                         static_cast<int>(Kestrune::File::GetLastError()), path_.c_str(),
                                         static_cast<int>(size)));
  }
  return InstallerStatus();
}

InstallerStatus InstallerFile::Close() {
  InstallerStatus result;
  if (handle_) {
    IOUnit* handle = handle_;
    // Detached before the release, so that a failed release still leaves the object closed and a
    // second Close, or the destructor, does not release the same handle again.
    handle_ = nullptr;
    if (!IOUnit::Release(handle)) {
      result = InstallerStatus(FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                                     static_cast<int>(Kestrune::File::GetLastError()),
                                                     path_.c_str()));
    }
  }
  // Cleared last because the message above names the file. It runs without a handle too, which is
  // how the path kept by CloseSilently is finally dropped.
  path_.clear();
  return result;
}

// Afterwards the operations that need the handle report an error, and Close has only the path left
// to clear.
InstallerStatus InstallerFile::CloseSilently() {
  if (handle_) {
    IOUnit::Discard(handle_);
    handle_ = nullptr;
  }
  return InstallerStatus();
}

InstallerStatus InstallerFile::SetFinderFlags(uint16_t flags) {
  if (!handle_) {
    return Failure(StatusError, kActionFileOperation, "",
                   FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetFinderFlags)"));
  }
  int resultCode = 0;
  // The flags are bytes 8 and 9 of the record, high byte first: 0x4000 is stored as 40 00. The
  // type and creator in bytes 0 to 7 are kept.
  switch (EditFinderInfo(path_, &resultCode, [flags](uint8_t* info) {
    info[8] = static_cast<uint8_t>(flags >> 8);
    info[9] = static_cast<uint8_t>(flags);
  })) {
    case FinderStep::None:
      return InstallerStatus();
    case FinderStep::MakeRef:
      return Failure(StatusError, kActionFileOperation, "",
                     FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags/FSPathMakeRef)",
                                           resultCode, path_.c_str()));
    case FinderStep::GetInfo:
      return Failure(StatusError, kActionFileOperation, "",
                     FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)",
                                           resultCode, path_.c_str()));
    // Leaves the switch for the return below, which carries the write-failed action instead of the
    // general file action.
    case FinderStep::SetInfo:
      break;
  }
  return Failure(StatusError, kActionWriteFailed, "",
                 FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)",
                                       resultCode, path_.c_str()));
}

InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t fileType, uint32_t creator) {
  // Having no open file is an error, unlike the failures further down, which end as warnings.
  if (!handle_) {
    return Failure(StatusError, kActionWriteFailed, "",
                   FormatLocalizedString("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)"));
  }
  int resultCode = 0;
  std::string message;
  // Type goes to bytes 0 to 3 and creator to bytes 4 to 7, so flags set earlier by SetFinderFlags
  // survive, and the two setters can be called in either order.
  switch (EditFinderInfo(path_, &resultCode, [fileType, creator](uint8_t* info) {
    PutBigEndian32(info, fileType);
    PutBigEndian32(info + 4, creator);
  })) {
    case FinderStep::None:
      return InstallerStatus();
    case FinderStep::MakeRef:
      message = FormatLocalizedString(
          "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator/FSPathMakeRef)", resultCode,
          path_.c_str());
      break;
    case FinderStep::GetInfo:
      message = FormatLocalizedString("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)",
                                      resultCode, path_.c_str());
      break;
    case FinderStep::SetInfo:
      message = FormatLocalizedString("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)",
                                      resultCode, path_.c_str());
      break;
  }
  // The file stays usable: a failure here is only a warning.
  return InstallerStatus(StatusWarning, message, InstallerStatus::Action::None());
}

InstallerStatus LoadFileIntoBuffer(const char* path, Kestrune::Util::Buffer<0, unsigned char>& buffer) {
  InstallerFile file;
  InstallerStatus result = file.Open(path);
  if (result.code <= StatusWarning) {
    uint32_t size = 0;
    KeepWorstStatus(result, file.GetFileSize(size));
    // The limit itself, 1,073,741,824 bytes, is still accepted. The test comes before the buffer
    // is resized, so a refused file costs no memory and leaves the buffer as it was.
    if (result.code <= StatusWarning && (size > kMaxLoadFileIntoBufferSize || result.code == StatusWarning)) {
      // Too large to hold whole; above 4 GB the size is not even known. Refused rather than read in part.
      KeepWorstStatus(result, Failure(StatusError, kActionFileOperation, "",
                                      FormatLocalizedString("{File%sIsTooLargeToLoad} {ContactTechSupport} (LoadFileIntoBuffer)",
                                                            file.GetPath().c_str())));
    }
    if (result.code <= StatusWarning) {
      buffer.Resize(size);
      // An empty file has no data to read into, so Read is skipped and the result stays a success.
      if (size) KeepWorstStatus(result, file.Read(size, buffer.data));
      if (result.code > StatusWarning) buffer.Resize(0);
    }
  }
  // The status is dropped: the contents are already in the buffer, and a failed release does not
  // change them.
  file.Close();
  return result;
}
