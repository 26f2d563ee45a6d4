/*
 * Judges a candidate install folder by a chain of checks in which the first failure decides the
 * result code. Validate runs the chain and keeps both the code and the text naming a refused
 * folder, and GetMessage turns that pair into a localised sentence, so Validate has to run first.
 * The static functions keep no state, so a caller can check a folder or look up a message without
 * an object.
 */
#include "Engine/FolderValidator.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "Foundation/InstallPaths.h"
#include "Foundation/Permissions.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/String.h"

namespace {

// Whether the folder (its final link followed) carries the immutable attribute; a folder whose
// attributes cannot be read is not immutable.
bool IsImmutable(const std::string& folder) {
  // An empty name stands for the root, since open would fail on it and the folder would count as
  // not immutable.
  const int fd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool read = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  close(fd);
  // The flags count only if the ioctl succeeded; a file system that doesn't support it yields
  // false.
  return read && (flags & FS_IMMUTABLE_FL) != 0;
}

int CheckOriginalInstall(const std::string& path) {
  std::string original = GetSymbols().Expand("{OriginalInstallPath}");
  // With no original install there is nothing to be inside of, so the path passes.
  if (original.empty()) return FolderValidator::kValid;
  AppendCharIfMissing(original, '\\');
  original = ToNativePath(original);
  std::string candidate = path;
  AppendCharIfMissing(candidate, '/');
  // Both sides end in a separator, so the prefix matches whole folder names: with an original of
  // "/opt/app/", the candidate "/opt/app2/" differs at the ninth character and passes, while
  // "/opt/app" becomes "/opt/app/" and is refused.
  if (Kestrune::String::CompareNI(candidate.c_str(), original.c_str(), static_cast<uint32_t>(original.size())) == 0) {
    return FolderValidator::kInsideOriginalInstall;
  }
  return FolderValidator::kValid;
}

}  // namespace

int FolderValidator::Validate(const char* path, uint64_t requiredBytes, int rule) {
  // CheckFolder fills this only for kUntrustedFolder, so text from an earlier call must be dropped
  // first.
  refused_.clear();
  result_ = CheckFolder(path, requiredBytes, rule, &refused_);
  return result_;
}

std::string FolderValidator::GetMessage() const {
  return result_ == kUntrustedFolder ? UntrustedFolderMessage(refused_) : GetResultMessage(result_);
}

std::string FolderValidator::UntrustedFolderMessage(const std::string& refused) {
  return FormatLocalizedString("The folder %s, so the install does not write in it.", refused.c_str());
}

std::string FolderValidator::GetResultMessage(int code) {
  switch (code) {
    case kInvalidCharacters: return FormatLocalizedString("{Win32_InvalidDirectory}");
    case kNotEnoughSpace: return FormatLocalizedString("{Win32_NotEnoughSpace}");
    case kMustExist: return FormatLocalizedString("{Win32_DirectoryDoesNotExist}");
    case kMustNotExist: return FormatLocalizedString("{Win32_DirectoryExists}");
    case kInsideOriginalInstall: return FormatLocalizedString("{CantInstallUnderLoFFolder}");
    case kNotWritable: return FormatLocalizedString("{CannotWriteToDestination}");
    case kFileSystemRoot: return FormatLocalizedString("{CannotInstallInRootFolder}");
    case kHomeFolder: return FormatLocalizedString("{CannotInstallInHomeFolder}");
    case kSystemFolder: return FormatLocalizedString("{CannotInstallInSystemDirectory}");
    default: return std::string();
  }
}

int FolderValidator::CheckPlace(const char* path) {
  switch (GetInstallPlace(ToNativePath(path != nullptr ? path : ""))) {
    case InstallPlace::kFileSystemRoot: return kFileSystemRoot;
    case InstallPlace::kHomeFolder: return kHomeFolder;
    case InstallPlace::kSystemFolder: return kSystemFolder;
    case InstallPlace::kOrdinary: break;
  }
  return kValid;
}

int FolderValidator::CheckFolder(const char* path, uint64_t requiredBytes, int rule, std::string* refused) {
  const std::string native = ToNativePath(path != nullptr ? path : "");
  if (native.find_first_of(";#") != std::string::npos) return kInvalidCharacters;
  // Places that never hold an install, whatever the user may write there.
  if (const int place = CheckPlace(path); place != kValid) return place;
  // Free space equal to the requirement passes, and a requirement of 0 never fails here.
  if (Kestrune::File::GetFreeSpace(native.c_str()) < requiredBytes) return kNotEnoughSpace;
  // The chosen folder may not exist yet, so the permission and ownership checks look at its
  // nearest existing folder.
  const std::string existing = FindExistingParentFolder(native.c_str());
  if (!HasPosixPermissions(existing.c_str(), kAccessWrite, kPermissionOwner)) return kNotWritable;
  // The user's own rights: a folder of another user, or a read-only volume, refuses even when its
  // owner could write.
  if (!IsWritableFolder(existing)) return kNotWritable;
  if (IsImmutable(existing)) return kNotWritable;
  // The folders that the run would refuse before it writes anything are refused here already.
  const std::string why = RefusedFolderOnTheWay(existing);
  if (!why.empty()) {
    if (refused != nullptr) *refused = why;
    return kUntrustedFolder;
  }
  const bool exists = Kestrune::File::IsDirectory(native.c_str());
  // Rule 4 joins rules 2 and 3: an existing folder gives kMustNotExist even inside the original
  // install, and a new one there gives kInsideOriginalInstall. Values outside 1 to 4 add no
  // condition.
  switch (rule) {
    case 1: return exists ? kValid : kMustExist;
    case 2: return exists ? kMustNotExist : kValid;
    case 3: return CheckOriginalInstall(native);
    case 4: return exists ? kMustNotExist : CheckOriginalInstall(native);
    default: return kValid;
  }
}
