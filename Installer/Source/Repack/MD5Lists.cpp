/*
 * Reads digest lists and a patch list out of archives and keeps one bit field per name, each
 * record held in a process-wide object behind a getter. A digest list passes the header check, is
 * read or copied into one heap block and goes to MD5List::AdoptBody, which indexes the groups in
 * place; archive files and memory images share those steps. The patch list is text, split line by
 * line into entries keyed by an MD5. Lookups answer from these maps alone, so loading has to come
 * first.
 */
#include "Repack/MD5Lists.h"

#include <algorithm>
#include <cstring>

#include "Foundation/StringUtils.h"
#include "Foundation/TextReader.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Repack/VKAWrappers.h"

namespace {

uint32_t ReadLittleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The lists that may stand under another name in older archives.
const char* FindMD5ListFallback(const char* name) {
  // Each row holds the name asked for, then the name tried when that one does not open.
  static const char* const kFallbacks[][2] = {
      {"expansion1-speech-zhTW-md5.lst", "expansion1-speech2-zhTW-md5.lst"},
      {"expansion2-speech-zhTW-md5.lst", "expansion2-speech2-zhTW-md5.lst"},
      {"expansion3-speech-zhTW-md5.lst", "expansion3-speech2-zhTW-md5.lst"},
      {"speech-zhTW-md5.lst", "speech2-zhTW-md5.lst"},
  };
  for (const auto& pair : kFallbacks) {
    if (Kestrune::String::EqualI(name, pair[0])) return pair[1];
  }
  return nullptr;
}

// The body behind the header, read into a block of the core allocator that grows with what the file
// gives: the file's size and the header's counts are claims, so a short file that claims a large body
// costs what it holds. Null when the file ends before the body does.
uint8_t* ReadBody(IOUnit* file, uint64_t bodySize) {
  constexpr uint64_t kFirstPiece = 1 << 20;
  uint64_t capacity = std::min(bodySize, kFirstPiece);
  // The cast to 32 bits loses nothing, because CheckMD5ListHeader has already capped bodySize at
  // 256 MiB. A body of 3 MiB is read with capacities of 1, 2 and then 3 MiB, the last step being
  // cut to bodySize.
  auto* body = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(capacity), 0));
  uint64_t have = 0;
  while (have < bodySize) {
    if (have == capacity) {
      capacity = std::min(bodySize, capacity * 2);
      body = static_cast<uint8_t*>(KESTRUNE_REALLOC(body, static_cast<uint32_t>(capacity)));
    }
    uint32_t got = 0;
    // A read that succeeds but gives nothing must end the loop as well, or a file shorter than its
    // claim would keep it turning forever.
    if (!SFileReadFile(file, body + have, static_cast<uint32_t>(capacity - have), &got) || got == 0) break;
    have += got;
  }
  if (have == bodySize) return body;
  KESTRUNE_FREE(body);
  return nullptr;
}

// The name shown is the one the caller asked for, even when the fallback file was the one opened;
// where tells the header read from the later checks.
InstallerStatus MD5ListError(const char* where, const char* name) {
  return InstallerStatus(StatusError, FormatLocalizedString("{CouldntOpenFile%s} (ReadInterleavedMD5List-%s)", name, where),
                         InstallerStatus::Action());
}

}  // namespace

// The first four header bytes are not looked at. With 2 groups and 5 digests the body is 2 * 12 +
// 5 * 16 = 104 bytes. Both outputs are written even when the result is false.
bool CheckMD5ListHeader(const uint8_t* header, uint64_t available, uint64_t* bodySize, uint32_t* digestCount) {
  // 64-bit arithmetic: both counts come from the file. The body must be there to be read.
  const uint64_t groupCount = ReadLittleEndian32(header + 4);
  *digestCount = ReadLittleEndian32(header + 8);
  *bodySize = groupCount * 12 + uint64_t{*digestCount} * 16;
  return *bodySize <= kMaxMD5ListBodySize && *bodySize <= available;
}

bool MD5List::ParseImage(const uint8_t* bytes, uint64_t size) {
  Clear();
  uint64_t bodySize = 0;
  uint32_t digestCount = 0;
  // The size test comes first: it keeps size - 12 from wrapping round and the header read inside
  // the image.
  if (size < 12 || !CheckMD5ListHeader(bytes, size - 12, &bodySize, &digestCount)) return false;
  auto* body = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(bodySize), 0));
  if (bodySize) std::memcpy(body, bytes + 12, static_cast<size_t>(bodySize));
  // AdoptBody owns the copy from here on, whatever it returns, so there is nothing to free.
  return AdoptBody(body, bodySize, digestCount);
}

MD5List& GetMD5List() {
  static MD5List list;
  return list;
}

// The clearing matters when the list file is missing: ReadInterleavedMD5List then returns success
// without touching the list, and the groups of the archive before would still answer.
InstallerStatus MD5List::Load(ArchiveHandle archive, const char* name) {
  if (!groups_.empty() || block_ != nullptr) Clear();
  return ReadInterleavedMD5List(*this, archive, name);
}

// The group comes back by value, but its digests point into block_, so they hold only until the
// next Clear, Load or AdoptBody.
MD5List::Group MD5List::Find(uint32_t key) const {
  auto found = groups_.find(key);
  return found == groups_.end() ? Group{} : found->second;
}

void MD5List::Clear() {
  groups_.clear();
  if (block_) KESTRUNE_FREE(block_);
  // Resetting the pointer lets Clear run again, as it does in the destructor, without a second
  // free.
  block_ = nullptr;
}

// Ownership passes at once: on failure Clear frees the body through block_. For digestCount 3, a
// group of 1 digest (12 + 16 bytes) and one of 2 (12 + 32) move position to 28 and then 72, and
// the walk stops with seen at 3.
bool MD5List::AdoptBody(uint8_t* body, uint64_t size, uint32_t digestCount) {
  Clear();
  block_ = body;
  uint64_t position = 0;
  uint64_t seen = 0;
  while (seen < digestCount) {
    // Every group must lie whole inside the body; one that does not ends the list as damaged.
    if (size - position < 12) {
      Clear();
      return false;
    }
    const uint8_t* group = body + position;
    const uint32_t key = ReadLittleEndian32(group);
    const uint32_t count = ReadLittleEndian32(group + 8);
    // Widened before multiplying, since a damaged count could overflow 32 bits. The test below
    // compares with what is left behind the group's 12 bytes; as position never passes size,
    // neither subtraction wraps.
    const uint64_t digestBytes = uint64_t{count} * 16;
    if (digestBytes > size - position - 12) {
      Clear();
      return false;
    }
    groups_.emplace(key, Group{count, group + 12});  // an existing key keeps its first group
    // The digests of a repeated key count too, although they are not indexed. A group without
    // digests adds nothing here but still moves position by 12, so the loop always ends.
    seen += count;
    position += 12 + digestBytes;
  }
  return true;
}

InstallerStatus ReadInterleavedMD5List(MD5List& list, ArchiveHandle archive, const char* name) {
  if (name == nullptr) name = "";
  IOUnit* file = nullptr;
  if (!SFileOpenFile(archive, name, 0, &file)) {
    const char* fallback = FindMD5ListFallback(name);
    // A list under neither name is no error: the status is a success and the list stays as it was.
    if (fallback == nullptr || !SFileOpenFile(archive, fallback, 0, &file)) return InstallerStatus();
  }
  uint8_t header[12];
  uint32_t got = 0;
  if (!SFileReadFile(file, header, sizeof(header), &got) || got != sizeof(header)) {
    IOUnit::Release(file);
    return MD5ListError("Header", name);
  }
  uint64_t bodySize = 0;
  uint32_t digestCount = 0;
  const uint64_t fileSize = SFileGetFileSize(file);
  // An all-ones size is taken as a failed size query and must be caught before 12 is subtracted
  // from it.
  if (fileSize == ~uint64_t{0} || !CheckMD5ListHeader(header, fileSize - 12, &bodySize, &digestCount)) {
    IOUnit::Release(file);
    return MD5ListError("MD5 Count", name);
  }
  uint8_t* body = ReadBody(file, bodySize);
  IOUnit::Release(file);
  // One message covers a body that ends early and groups that do not fit. In the second case
  // AdoptBody has already freed the body.
  if (!body || !list.AdoptBody(body, bodySize, digestCount)) return MD5ListError("MD5 Count", name);
  return InstallerStatus();
}

std::array<uint8_t, 16> ParseMD5Field(const std::string& text) {
  std::array<uint8_t, 16> md5{};
  if (text.size() != 32) return md5;
  for (size_t i = 0; i < 16; ++i) {
    // The first digit of a pair is the high half of the byte: "3f" gives 3 * 16 + 15 = 63.
    md5[i] = static_cast<uint8_t>((Kestrune::String::HexDigitValue(text[2 * i]) << 4) |
                                  Kestrune::String::HexDigitValue(text[2 * i + 1]));
  }
  return md5;
}

InstallerPatchList& GetInstallerPatchListObject() {
  static InstallerPatchList list;
  return list;
}

InstallerStatus InstallerPatchList::Parse(const char* text, uint32_t size) {
  TextReader reader;
  InstallerStatus status = reader.Attach(text, size);
  if (status.code > StatusWarning) return status;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    // Empty lines and lines of a single character carry no entry.
    if (line.size() <= 1) continue;
    std::string fields[5];
    size_t start = 0;
    // The order is key MD5, base MD5, base name, patch MD5, patch name. A line with fewer fields
    // leaves the rest empty, and text behind a fifth semicolon is dropped.
    for (int i = 0; i < 5; ++i) {
      const size_t end = line.find(';', start);
      if (end == std::string::npos) {
        fields[i] = line.substr(start);
        break;
      }
      fields[i] = line.substr(start, end - start);
      start = end + 1;
    }
    InstallerPatchEntry entry;
    entry.keyMD5 = ParseMD5Field(fields[0]);
    entry.baseMD5 = ParseMD5Field(fields[1]);
    entry.baseName = fields[2];
    entry.patchMD5 = ParseMD5Field(fields[3]);
    entry.patchName = fields[4];
    entries_[entry.keyMD5] = std::move(entry);
  }
  return status;
}

InstallerStatus InstallerPatchList::Read(ArchiveHandle archive) {
  Kestrune::Util::Buffer<0, uint8_t> buffer;
  InstallerStatus status = VKAFile::LoadFileFromArchive("installerpatch.lst", archive, buffer);
  if (status.code > StatusWarning) return status;
  InstallerStatus parsed = Parse(reinterpret_cast<const char*>(buffer.data), buffer.size);
  // A warning from loading does not stop the parse, so the worse of the two results is returned.
  return KeepWorstStatus(status, parsed);
}

bool InstallerPatchList::Find(const uint8_t* md5, InstallerPatchEntry& out) const {
  if (entries_.empty() || md5 == nullptr) return false;
  // The map is keyed by arrays, so the 16 raw bytes are copied into one first; md5 must point to
  // at least that many. out is written only on a hit.
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), md5, key.size());
  auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  out = found->second;
  return true;
}

BitFieldRegistry& GetBitFieldRegistry() {
  // The fields own raw byte arrays: the registry frees them when it goes at exit.
  struct Owned {
    BitFieldRegistry registry;
    ~Owned() { ClearBitFields(registry); }
  };
  static Owned owned;
  return owned.registry;
}

int GetBitFieldBit(BitFieldRegistry& registry, const std::string& name, uint32_t bit) {
  auto found = registry.find(name);
  if (found == registry.end() || bit >= found->second.bitCount) return 0;
  return found->second.field.TestBit(bit) ? 1 : 0;
}

// bitCount counts only when the field is made. After a first call with 8, a call for bit 10 with
// bitCount 16 still returns false, as the field does not grow.
bool SetBitFieldBit(BitFieldRegistry& registry, const std::string& name, uint32_t bit, uint32_t bitCount) {
  auto found = registry.find(name);
  if (found == registry.end()) {
    found = registry.emplace(name, RegisteredBitField{}).first;
    found->second.field.Create(bitCount);
    found->second.bitCount = bitCount;
  }
  if (bit >= found->second.bitCount) return false;
  return found->second.field.SetBit(bit);
}

void ClearBitFields(BitFieldRegistry& registry) {
  // The arrays are freed before the entries go, because the entries hold the pointers to them.
  for (auto& entry : registry) Kestrune::Memory::FreeIndirect(&entry.second.field.bytes);
  registry.clear();
}
