// Small archives for tests, written by the archive library's own writer: each entry a name and its
// bytes, stored as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace TestSupport {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a new archive at path (nothing may be there yet); false when any step failed.
inline bool WriteArchive(const std::string& path, const ArchiveEntries& entries) {
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) return false;
  bool ok = true;
  for (const auto& [name, data] : entries) {
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), 0, &unit);
    ok = ok && (data.empty() || SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  }
  return SFileCloseArchive(archive) && ok;
}

}  // namespace TestSupport
