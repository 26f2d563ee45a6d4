#include "Foundation/FileFailures.h"

#include <cstring>

#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"

namespace {
constexpr const char* kShorterThanItsHeader = "it is shorter than its header says";
}  // namespace

void ClearFileFailures() { Kestrune::File::SetErrorChain(nullptr); }

std::string FileFailureReason() {
  for (const Kestrune::File::ErrorRecord* record = Kestrune::File::GetErrorChain(); record != nullptr;
       record = record->previous) {
    if (record->category == Kestrune::File::kCategoryFile) {
      if (record->code > Kestrune::File::kErrorSystemBase) return std::strerror(record->code - Kestrune::File::kErrorSystemBase);
      if (record->code == Kestrune::File::kErrorEndOfFile) return kShorterThanItsHeader;
    } else if (record->category == Kestrune::File::kCategoryArchive &&
               record->code == static_cast<int32_t>(kSFileErrorHandleEOF)) {
      return kShorterThanItsHeader;
    }
  }
  return std::string();
}

std::string UnreadableFileMessage(const std::string& nativePath, const std::string& reason) {
  const size_t slash = nativePath.rfind('/');
  const std::string name = slash == std::string::npos ? nativePath : nativePath.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : nativePath.substr(0, slash);
  return FormatLocalizedString("{CouldntRead%sIn%sBecause%s}", name.c_str(), folder.c_str(), reason.c_str());
}
