/*
 * Turns the calling thread's error chain into a short reason and builds the localised messages
 * that carry it. The chain is shared state: it has to be cleared before the operation and read
 * after the failure, or an older record may supply the reason. The reason then goes to one of the
 * message builders, which split a native path into name and folder. The message for an archive
 * entry takes its reason from the archive library's last error instead of the chain.
 */
#include "Foundation/FileFailures.h"

#include <cstdlib>
#include <cstring>

#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"

namespace {
constexpr const char* kShorterThanItsHeader = "it is shorter than its header says";
constexpr const char* kStoredFormTooLarge = "its stored form would exceed the 4 GiB an archive entry can hold";
}  // namespace

void ClearFileFailures() { Kestrune::File::SetErrorChain(nullptr); }

std::string FileFailureReason() {
  // A failed read of the system, or a header whose sectors are too large, tells more than a file that
  // ends early: the search for an archive's header goes on past a refused one, and may meet the
  // header of an archive stored inside it, which then reads as cut short.
  bool shorter = false;
  // An end-of-file record is only remembered while the walk goes on through the previous records;
  // a system error or a sector-size record returns at once and so wins over it.
  for (const Kestrune::File::ErrorRecord* record = Kestrune::File::GetErrorChain(); record != nullptr;
       record = record->previous) {
    if (record->category == Kestrune::File::kCategoryFile) {
      // System errors are stored as the base plus errno, so subtracting the base gives strerror
      // its number; a code equal to the base would mean errno 0 and is passed over.
      if (record->code > Kestrune::File::kErrorSystemBase) return std::strerror(record->code - Kestrune::File::kErrorSystemBase);
      if (record->code == Kestrune::File::kErrorEndOfFile) shorter = true;
    } else if (record->category == Kestrune::File::kCategoryArchive &&
               record->code == static_cast<int32_t>(kSFileErrorHandleEOF)) {
      shorter = true;
    } else if (record->category == Kestrune::File::kCategoryArchive &&
               record->code == static_cast<int32_t>(kSFileErrorNotArchive) && record->text != nullptr &&
               strncmp(record->text, kSFileSectorsTooLargeText, strlen(kSFileSectorsTooLargeText)) == 0) {
      // The number is read directly behind the fixed text, and parsing stops at the first
      // character that is no digit.
      const unsigned long long mib = strtoull(record->text + strlen(kSFileSectorsTooLargeText), nullptr, 10);
      return "its sectors of " + std::to_string(mib) + " MiB are larger than the 16 MiB that the installer reads";
    }
  }
  return shorter ? kShorterThanItsHeader : std::string();
}

namespace {

// The file's name and its folder, of a native path.
struct NameAndFolder {
  std::string name;
  std::string folder;
  explicit NameAndFolder(const std::string& nativePath) {
    const size_t slash = nativePath.rfind('/');
    name = slash == std::string::npos ? nativePath : nativePath.substr(slash + 1);
    // "/opt/a.dat" gives "/opt", "/a.dat" gives "/", and a bare "a.dat" gives ".", so the message
    // always has a folder to name.
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : nativePath.substr(0, slash);
  }
};

}  // namespace

std::string UnreadableFileMessage(const std::string& nativePath, const std::string& reason) {
  const NameAndFolder file(nativePath);
  // The key doubles as the format, so its three %s must stay matched by three C strings in this
  // order.
  return FormatLocalizedString("{CouldntRead%sIn%sBecause%s}", file.name.c_str(), file.folder.c_str(), reason.c_str());
}

std::string UnwritableFileMessage(const std::string& nativePath, const std::string& reason) {
  const NameAndFolder file(nativePath);
  return FormatLocalizedString("{CouldntWrite%sIn%sBecause%s}", file.name.c_str(), file.folder.c_str(), reason.c_str());
}

std::string TooLargeArchiveEntryMessage(const std::string& archivePath, const std::string& entryName) {
  if (!System_Vekka::LastErrorIsStoredFormTooLarge()) return std::string();
  // The archive's whole path stands in the folder's place, unsplit.
  return FormatLocalizedString("{CouldntWrite%sIn%sBecause%s}", entryName.c_str(), archivePath.c_str(),
                               kStoredFormTooLarge);
}

std::string UncreatableFileMessage(const std::string& nativePath, const std::string& reason) {
  const NameAndFolder file(nativePath);
  return FormatLocalizedString("{CouldntCreateFile%sIn%sBecause%s}", file.name.c_str(), file.folder.c_str(),
                               reason.c_str());
}

std::string UncreatableFolderMessage(const std::string& nativePath, const std::string& reason) {
  const NameAndFolder folder(nativePath);
  return FormatLocalizedString("{CouldntCreateFolder%sIn%sBecause%s}", folder.name.c_str(), folder.folder.c_str(),
                               reason.c_str());
}
