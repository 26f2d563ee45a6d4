// Reading back what an archive holds, for tests that check an archive some code under test wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace VekkaTest {

// What a writer does after a change of the archive at path may have stopped half way: an open for
// change restores it from its write-cache backup (an open for reading never does), and closing it
// unchanged writes nothing. False when the archive does not open for change.
inline bool RecoverUnfinishedChange(const std::string& path) {
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive)) return false;
  return SFileCloseArchive(archive);
}

// Every file of the archive at path with its bytes as SFileLoadFile gives them; empty when the archive
// does not open.
inline std::map<std::string, std::vector<uint8_t>> ArchiveContents(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> out;
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) return out;
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  EXPECT_TRUE(SFileOpenArchiveEnumerator(archive, "", 0x3, &enumerator));
  char name[1025];
  while (enumerator != nullptr && SFileEnumeratorNext(enumerator, name, 1024) == kEnumerateFile) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive, name, &buffer, &size, 0, 0)) {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      out[name] = std::vector<uint8_t>(bytes, bytes + size);
      Kestrune::Memory::FreePlain(buffer);
    }
  }
  SFileCloseArchiveEnumerator(enumerator);
  SFileCloseArchive(archive);
  return out;
}

}  // namespace VekkaTest
