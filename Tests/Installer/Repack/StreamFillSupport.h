// Fixtures of the streamed-archive filling: version-3 archives with per-block MD5s written by the
// archive library, the "-md5.lst" that lists those digests by file offset (stored inside the archive
// itself, as the servers hold it), and the entry facts the tests compare against.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace StreamFill {

struct Entry {
  std::string name;
  std::string data;
  uint32_t flags = 0;  // 0x200 for a compressed entry
};

struct Placed {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t stored = 0;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Md5Of(const std::string& data) {
  uint8_t digest[16];
  Kestrune::Hash::MD5(digest, data.data(), static_cast<uint32_t>(data.size()));
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

inline std::string Hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Offset, size and stored size of every file of the archive at path.
inline std::map<std::string, Placed> PlacedEntries(const std::string& path) {
  std::map<std::string, Placed> out;
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) return out;
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  if (SFileOpenArchiveEnumerator(archive, "", kEnumerateFiles | kEnumerateRecursive, &enumerator)) {
    char name[1024];
    while (SFileEnumeratorNext(enumerator, name, sizeof name) == kEnumerateFile) {
      IOUnit* unit = nullptr;
      if (!SFileOpenFile(archive, name, 0, &unit)) continue;
      out[name] = {IOUnit::GetFileOffset(unit), SFileGetFileSize(unit), IOUnit::GetFileCompressedSize(unit)};
      IOUnit::Release(unit);
    }
    SFileCloseArchiveEnumerator(enumerator);
  }
  SFileCloseArchive(archive);
  return out;
}

inline void PutLE32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The "-md5.lst" image of an archive made with 16 KB MD5 blocks: for each file the digests that stand
// behind its stored bytes, keyed by its offset.
inline std::string MD5ListImage(const std::string& path) {
  const std::string bytes = ReadWhole(path);
  std::string body;
  uint32_t groups = 0, digests = 0;
  for (const auto& [name, placed] : PlacedEntries(path)) {
    if (placed.stored == 0) continue;
    const uint32_t n = static_cast<uint32_t>((placed.stored + 16383) / 16384);
    PutLE32(body, static_cast<uint32_t>(placed.offset));
    PutLE32(body, 0);
    PutLE32(body, n);
    body += bytes.substr(static_cast<size_t>(placed.offset + placed.stored), size_t{n} * 16);
    ++groups;
    digests += n;
  }
  std::string image;
  PutLE32(image, 0);
  PutLE32(image, groups);
  PutLE32(image, digests);
  return image + body;
}

inline bool AddFiles(ArchiveHandle archive, const std::vector<Entry>& files) {
  bool ok = true;
  for (const Entry& file : files) {
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.data.size()), file.flags, &unit);
    ok = ok && (file.data.empty() || SFileWriteFile(unit, file.data.data(), static_cast<uint32_t>(file.data.size())));
    ok = IOUnit::Release(unit) && ok;
  }
  return ok;
}

// A version-3 archive with 16 KB MD5 blocks and the files; with listName, the archive also holds its
// own MD5 list under that name (written last, so the other files keep their places).
inline bool WriteArchive(const std::string& path, const std::vector<Entry>& files, const std::string& listName = "") {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.md5BlockSize = 16384;
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return false;
  bool ok = AddFiles(archive, files);
  ok = SFileCloseArchive(archive) && ok;
  if (!ok || listName.empty()) return ok;
  const std::string image = MD5ListImage(path);
  if (!SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive)) return false;
  ok = AddFiles(archive, {{listName, image, 0}});
  return SFileCloseArchive(archive) && ok;
}

}  // namespace StreamFill
