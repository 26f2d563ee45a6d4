// Opening a mutated archive file and reading every file it lists. The input is written to a file of
// its own (the archive opener works on paths), opened with SFileOpenArchive under flags taken from the
// input's last byte, and every name of its "(listfile)" (plus a few fixed names) is opened and read in
// parts through SFileReadFile. Nothing may crash, hang or read outside its buffers; every failure must
// come back as a result.
//
// Built with KESTRUNE_FUZZ_KEEP_LARGE_CLAIMS (fuzz_sfile_claims), files are read whatever size their
// entries claim, a few bytes at a time, under a malloc limit well below those claims: an allocation
// sized from a claim that the archive's stored bytes cannot back ends the run as a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

#ifndef KESTRUNE_FUZZ_KEEP_LARGE_CLAIMS
#define KESTRUNE_FUZZ_KEEP_LARGE_CLAIMS 0
#endif

namespace {

constexpr bool kKeepLargeClaims = KESTRUNE_FUZZ_KEEP_LARGE_CLAIMS != 0;

std::string InputPath() {
  static const std::string path =
      std::string(kKeepLargeClaims ? "/tmp/fuzz_sfile_claims." : "/tmp/fuzz_sfile_open.") + std::to_string(getpid()) +
      ".vka";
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
  static uint8_t buffer[70000];
  if (kKeepLargeClaims) {
    // A byte at the start, the middle and the end, then one larger piece: the reads are small, so any
    // large allocation comes from the claimed size alone.
    for (uint64_t at : {uint64_t{0}, size / 2, size ? size - 1 : 0}) {
      SFileSetFilePointer(unit, static_cast<int32_t>(at > INT32_MAX ? INT32_MAX : at), nullptr, 0);
      uint32_t read = 0;
      SFileReadFile(unit, buffer, 1, &read);
    }
    SFileSetFilePointer(unit, 0, nullptr, 0);
    uint32_t read = 0;
    SFileReadFile(unit, buffer, 4096, &read);
    IOUnit::Release(unit);
    return;
  }
  // Files claiming more than this are opened but not read: the sector reader's buffers follow the
  // claimed sizes (the claims mode covers them).
  if (size > (16u << 20)) {
    IOUnit::Release(unit);
    return;
  }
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

// In the claims mode a malloc limit applies unless the command line sets one: far below the sizes a
// few hundred bytes of archive can claim, above what honest small archives need.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (!kKeepLargeClaims) return 0;
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-malloc_limit_mb=", 17) == 0) return 0;
  static std::vector<char*> args;
  static char limit[] = "-malloc_limit_mb=160";
  args.assign(*argv, *argv + *argc);
  args.push_back(limit);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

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
