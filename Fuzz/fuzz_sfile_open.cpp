// Opening a mutated archive file and reading every file it lists. The input is written to a file of
// its own (the archive opener works on paths), opened with SFileOpenArchive under flags taken from the
// input's last byte, and every name of its "(listfile)" (plus a few fixed names) is opened and read in
// parts through SFileReadFile. Nothing may crash, hang or read outside its buffers; every failure must
// come back as a result.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IOUnit.h"
#include "Kestrune/Vekka/SFile.h"
#include "Kestrune/Vekka/SFileFiles.h"

namespace {

std::string InputPath() {
  static const std::string path = "/tmp/fuzz_sfile_open." + std::to_string(getpid()) + ".vka";
  return path;
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Reads the file in parts of a few sizes; stops after a bounded amount so hostile sizes cannot stall.
void ReadFile(ArchiveHandle archive, const char* name) {
  IOUnit* unit = nullptr;
  if (!SFileOpenFileEx(archive, name, nullptr, 0, &unit)) return;
  const uint64_t size = SFileGetFileSize(unit);
  // Files claiming more than this are opened but not read: the sector reader's buffers follow the
  // claimed sizes, and those limits are the sector reader's own.
  if (size > (16u << 20)) {
    IOUnit::Release(unit);
    return;
  }
  static uint8_t buffer[70000];
  const uint32_t parts[] = {1, 511, 4096, 65536};
  uint64_t total = 0;
  for (uint32_t part : parts) {
    SFileSetFilePointer(unit, static_cast<int32_t>(size > 3 ? size / 3 : 0), nullptr, 0);
    uint32_t read = 0;
    SFileReadFile(unit, buffer, part, &read);
    total += read;
  }
  SFileSetFilePointer(unit, 0, nullptr, 0);
  uint32_t read = 0;
  while (total < (1u << 22) && SFileReadFile(unit, buffer, sizeof buffer, &read) && read > 0) total += read;
  char nameCopy[64];
  SFileGetFileName(unit, nameCopy, sizeof nameCopy);
  uint8_t md5[16];
  SFileGetFileMD5(unit, md5);
  IOUnit::Release(unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = InputPath();
  if (!WriteInput(path, data, size)) return 0;
  // The last byte picks the open flags: bit-packed tables, last header, tables at open.
  const uint8_t selector = size ? data[size - 1] : 0;
  uint32_t flags = 0;
  if (selector & 1) flags |= kArchiveOpenBitPacked;
  if (selector & 2) flags |= kArchiveOpenLastHeader;
  if (selector & 4) flags |= kArchiveOpenLoadTables;
  ArchiveHandle archive = 0;
  if (SFileOpenArchive(path.c_str(), 0, flags, &archive)) {
    void* listfile = nullptr;
    uint32_t listSize = 0;
    if (SFileLoadFile(archive, "(listfile)", &listfile, &listSize, 1, 0)) {
      System_Vekka::ListfileLineReader reader(static_cast<char*>(listfile), listSize);
      bool added = false;
      int names = 0;
      while (const char* line = reader.Next(&added)) {
        if (++names > 256) break;
        ReadFile(archive, line);
      }
      Kestrune::Memory::Free(listfile, 0, __FILE__, __LINE__, "fuzz");
    }
    for (const char* name : {"a.txt", "data\\b.bin", "packed.bin"}) ReadFile(archive, name);
    uint8_t key[16] = {1};
    IOUnit* unit = nullptr;
    if (SFileOpenFileEx(0, "a.txt", key, 0, &unit)) IOUnit::Release(unit);
    SFileCloseArchive(archive);
  }
  Kestrune::File::SetErrorChain(nullptr);
  unlink(path.c_str());
  return 0;
}
