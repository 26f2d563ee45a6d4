// The name list and "(listfile)", and "(attributes)": building, parsing and applying them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/StandardError.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

constexpr uint32_t kReadPiece = 4096;
constexpr const char* kSpecialNames[] = {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName};

// The seams of the opener that this code serves.
struct InstallSeams {
  InstallSeams() {
    ArchiveSeams& seams = GetArchiveSeams();
    seams.readAttributeFile = &ReadAttributeFile;
    seams.buildBitPackedTables = &BuildBitPackedTables;
  }
} gInstallSeams;

uint64_t NameKey(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(b) << 32) | a; }

// The block index of a special file of the archive (classic or bit-packed tables), or kHashEntryEmpty.
uint32_t FindSpecialFile(SFileArchive* archive, const char* name) {
  if (!archive->hashTable.empty()) {
    const int32_t slot = FindHashEntry(archive, name, true);
    return slot < 0 ? kHashEntryEmpty : archive->hashTable[static_cast<uint32_t>(slot)].blockIndex;
  }
  if (archive->hetTable && archive->betTable) {
    const int64_t index = HetFindName(*archive->hetTable, name, *archive->betTable);
    return index < 0 ? kHashEntryEmpty : static_cast<uint32_t>(index);
  }
  return kHashEntryEmpty;
}

// Opens a special file of the archive itself, without a registry lookup (the callers may hold the
// archive's lock). 1 opened, 0 the archive has no such file, -1 it has one that cannot be opened.
int OpenSpecialFile(SFileArchive* archive, const char* name, IOUnit** unit) {
  *unit = nullptr;
  const uint32_t blockIndex = FindSpecialFile(archive, name);
  if (blockIndex == kHashEntryEmpty) return 0;
  VKAFileEntry entry;
  if (!GetFileEntry(archive, blockIndex, &entry)) return -1;
  if (!(entry.flags & kFileExists) || (entry.flags & kFileDeleteMarker)) return 0;
  if (!(entry.flags & kFileTransformMask) && entry.storedSize != entry.size) return -1;
  // The special files are written whole, never as delta files: a delta entry's size is the claim of a
  // patch result, which no stored size backs.
  if (entry.flags & kFileMetadataMask) return -1;
  return OpenArchivedFile(name, archive->Handle(), archive, entry, blockIndex, 0, unit) ? 1 : -1;
}

struct KeyState {
  uint32_t firstSlot;
  uint32_t entries;
  bool seen;
};

struct NameLoad {
  SFileArchive* archive;
  std::unordered_map<uint64_t, KeyState>* keys;
  uint64_t* unresolved;
};

void MarkSeen(std::unordered_map<uint64_t, KeyState>& keys, uint64_t key, uint64_t* unresolved) {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.seen) return;
  it->second.seen = true;
  *unresolved -= it->second.entries;
}

void TakeListedName(void* context, const char* name, size_t) {
  NameLoad* load = static_cast<NameLoad*>(context);
  const uint64_t ab = HashNameAB(name);
  auto it = load->keys->find(ab);
  if (it == load->keys->end()) {
    Kestrune::Platform::PrintStandardError("Listfile references unknown file \"%s\"!\n", name);
    return;
  }
  FileNameRecord record{};
  std::strncpy(record.name, name, sizeof(record.name) - 1);
  record.blockIndex = load->archive->hashTable[it->second.firstSlot].blockIndex;
  load->archive->nameList.push_back(record);
  MarkSeen(*load->keys, ab, load->unresolved);
}

}  // namespace

// --- The "(listfile)" parser

bool ListfileParser::Feed(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count && !ended_; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '\r' || c == '\n') {
      if (length_ > 0) {
        name_[length_] = '\0';
        ++taken_;
        sink_(context_, name_, length_);
        length_ = 0;
      }
      continue;
    }
    name_[length_++] = c;
    if (length_ >= kMaxName) {
      // A name of 1024 bytes or more ends the parse; the rest of the file is ignored.
      ended_ = true;
      length_ = 0;
    }
  }
  return !ended_;
}

// --- The name list

namespace {

// A compact copy of the name list's names and block indexes, for ordering and listing them without
// walking the large records again: the names as stored, one after the other, the same folded to lower
// case (strcasecmp's order is the byte order of the folded names), where each begins. Eight zero bytes
// follow the folded names, so that eight bytes can be read from anywhere inside them.
struct NameCopy {
  std::string bytes;
  std::string folded;
  FormatVector<uint32_t> start;
  FormatVector<uint32_t> block;

  explicit NameCopy(const SFileArchive* archive) {
    const auto& records = archive->nameList;
    const size_t count = records.size();
    start.resize(count + 1);
    block.resize(count);
    bytes.reserve(count * 32);
    for (size_t i = 0; i < count; ++i) {
      start[i] = static_cast<uint32_t>(bytes.size());
      block[i] = records[i].blockIndex;
      bytes.append(records[i].name, strnlen(records[i].name, sizeof(records[i].name)));
    }
    start[count] = static_cast<uint32_t>(bytes.size());
    folded.resize(bytes.size() + 8, '\0');
    const unsigned char* __restrict from = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char* __restrict to = reinterpret_cast<unsigned char*>(folded.data());
    for (size_t k = 0, n = bytes.size(); k < n; ++k) {
      const unsigned char c = from[k];
      to[k] = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
    }
  }
  uint32_t Length(uint32_t i) const { return start[i + 1] - start[i]; }
  // The folded bytes depth to depth + 7 of name i as a big-endian number, zero past the name's end:
  // numbers compare as the bytes do, and a name that ends compares below every longer one (names hold
  // no zero byte).
  uint64_t Key(uint32_t i, uint32_t depth) const {
    const uint32_t length = Length(i);
    if (depth >= length) return 0;
    uint64_t key;
    std::memcpy(&key, folded.data() + start[i] + depth, 8);
    key = __builtin_bswap64(key);
    const uint32_t left = length - depth;
    return left >= 8 ? key : key & ~(~uint64_t{0} >> (8 * left));
  }
};

struct SortItem {
  uint64_t key;
  uint32_t name;
};

bool KeyThenName(const SortItem& x, const SortItem& y) { return x.key != y.key ? x.key < y.key : x.name < y.name; }

// Orders items by key, keeping the order of equal keys (least significant byte first, each byte's
// pass a stable counting sort; a byte all keys share is skipped). scratch holds n items. Never inlined
// into the recursion below, so that its counts stand on the stack once, not once per level.
__attribute__((noinline)) void SortByKey(SortItem* items, SortItem* scratch, size_t n) {
  if (n < 64) {
    // The items come in name order, so ordering equal keys by name keeps that order.
    std::sort(items, items + n, KeyThenName);
    return;
  }
  uint32_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i)
    for (uint32_t b = 0; b < 8; ++b) ++counts[b][(items[i].key >> (8 * b)) & 0xFF];
  SortItem* from = items;
  SortItem* to = scratch;
  for (uint32_t b = 0; b < 8; ++b) {
    uint32_t* count = counts[b];
    if (count[(items[0].key >> (8 * b)) & 0xFF] == n) continue;
    uint32_t sum = 0;
    for (uint32_t v = 0; v < 256; ++v) {
      const uint32_t c = count[v];
      count[v] = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[(from[i].key >> (8 * b)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != items) std::memcpy(items, from, n * sizeof(SortItem));
}

// Orders items, each keyed by its name's folded bytes from depth on and coming in name order, by the
// whole folded names; names equal in folded form go by block index, then by their place in the list.
// Each level orders by eight bytes and passes on only the groups of equal keys whose names go on, so
// every name is read once per eight bytes of the prefix it shares with others, whatever the names.
void SortNames(const NameCopy& names, SortItem* items, SortItem* scratch, size_t n, uint32_t depth) {
  SortByKey(items, scratch, n);
  for (size_t first = 0; first < n;) {
    size_t last = first + 1;
    while (last < n && items[last].key == items[first].key) ++last;
    if (last - first > 1) {
      uint32_t longest = 0;
      for (size_t k = first; k < last; ++k) longest = std::max(longest, names.Length(items[k].name));
      if (longest <= depth + 8) {
        // The names of the group are equal.
        std::sort(items + first, items + last, [&](const SortItem& x, const SortItem& y) {
          const uint32_t bx = names.block[x.name], by = names.block[y.name];
          return bx != by ? bx < by : x.name < y.name;
        });
      } else {
        for (size_t k = first; k < last; ++k) items[k].key = names.Key(items[k].name, depth + 8);
        SortNames(names, items + first, scratch + first, last - first, depth + 8);
      }
    }
    first = last;
  }
}

// The indexes of the name list's records in their listed order: names in strcasecmp order, then by
// block index; records equal in both keep their order in the list.
FormatVector<uint32_t> SortedNameOrder(const NameCopy& names) {
  const uint32_t count = static_cast<uint32_t>(names.block.size());
  FormatVector<SortItem> items(count);
  FormatVector<SortItem> scratch(count);
  for (uint32_t i = 0; i < count; ++i) items[i] = SortItem{names.Key(i, 0), i};
  SortNames(names, items.data(), scratch.data(), count, 0);
  FormatVector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = items[i].name;
  return order;
}

// The listfile text of the names in the given order: every name whose block index is not 0xFFFFFFFF,
// each followed by CR LF.
std::string ListedText(const NameCopy& names, const uint32_t* order, size_t count) {
  size_t size = 0;
  for (size_t k = 0; k < count; ++k)
    if (names.block[order[k]] != kHashEntryEmpty) size += names.Length(order[k]) + 2;
  std::string text(size, '\0');
  char* out = text.data();
  for (size_t k = 0; k < count; ++k) {
    const uint32_t i = order[k];
    if (names.block[i] == kHashEntryEmpty) continue;
    std::memcpy(out, names.bytes.data() + names.start[i], names.Length(i));
    out += names.Length(i);
    *out++ = '\r';
    *out++ = '\n';
  }
  return text;
}

}  // namespace

void SortNameList(SFileArchive* archive) {
  const FormatVector<uint32_t> order = SortedNameOrder(NameCopy(archive));
  FormatVector<FileNameRecord> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(archive->nameList[i]);
  archive->nameList.swap(sorted);
}

std::string BuildSortedListfileText(const SFileArchive* archive) {
  const NameCopy names(archive);
  const FormatVector<uint32_t> order = SortedNameOrder(names);
  return ListedText(names, order.data(), order.size());
}

void LoadListfileNames(SFileArchive* archive) {
  archive->nameList.clear();
  archive->namesLoaded = 0;

  // Every hash entry that names a file, by its 64-bit name key. Filler slots written in place of
  // deleted ones (both name checks all ones, pointing at an entry that is no file) name nothing.
  std::unordered_map<uint64_t, KeyState> keys;
  uint64_t unresolved = 0;
  for (uint32_t i = 0; i < archive->hashTable.size(); ++i) {
    const VKAHashEntry& e = archive->hashTable[i];
    if (e.blockIndex >= kHashEntryDeleted) continue;
    if (e.nameCheckA == 0xFFFFFFFFu && e.nameCheckB == 0xFFFFFFFFu && e.blockIndex < archive->fileEntries.size() &&
        !(archive->fileEntries[e.blockIndex].flags & kFileExists))
      continue;
    auto inserted = keys.emplace(NameKey(e.nameCheckA, e.nameCheckB), KeyState{i, 0, false});
    ++inserted.first->second.entries;
    ++unresolved;
  }

  for (const char* special : kSpecialNames) {
    const uint64_t key = HashNameAB(special);
    if (keys.find(key) == keys.end()) continue;
    FileNameRecord record{};
    std::strncpy(record.name, special, sizeof(record.name) - 1);
    record.blockIndex = kHashEntryEmpty;
    archive->nameList.push_back(record);
    MarkSeen(keys, key, &unresolved);
  }

  IOUnit* unit = nullptr;
  if (OpenSpecialFile(archive, kListfileName, &unit) == 1) {
    const uint64_t size = IOUnit::GetSize(unit);
    // Room for the names the size suggests, but never for more than the hash table has files to name:
    // the size is the entry's claim.
    const uint64_t expected = size == ~0ull ? 0 : std::min<uint64_t>(size / 40, unresolved);
    if (expected < kMaxTableEntries) archive->nameList.reserve(archive->nameList.size() + expected);
    NameLoad load{archive, &keys, &unresolved};
    ListfileParser parser(&TakeListedName, &load);
    FormatVector<uint8_t> piece(kReadPiece);
    uint64_t offset = 0;
    for (;;) {
      uint32_t got = 0;
      if (!IOUnit::Read(unit, piece.data(), offset, kReadPiece, &got) || got == 0) break;
      if (!parser.Feed(piece.data(), got)) break;
      offset += got;
      if (got < kReadPiece) break;
    }
    IOUnit::Release(unit);
  }

  SortNameList(archive);
  if (unresolved == 0) {
    archive->namesLoaded = 1;
  } else {
    Kestrune::Platform::PrintStandardError("Archive \"%s\" has an incomplete listfile!\n", archive->path);
  }
}

std::string BuildListfileText(const SFileArchive* archive) {
  const NameCopy names(archive);
  FormatVector<uint32_t> order(names.block.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  return ListedText(names, order.data(), order.size());
}

// --- "(attributes)"

AttributeBlocks BuildAttributeBlocks(const SFileArchive* archive) {
  const uint32_t count = static_cast<uint32_t>(archive->fileEntries.size()) + 1;
  AttributeBlocks blocks;
  blocks.crcs.assign(count, 0);
  blocks.times.assign(count, 0);
  blocks.md5s.assign(static_cast<size_t>(count) * 16, 0);
  blocks.deltaBits.assign((static_cast<size_t>(count) + 6) / 8, 0);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const VKAFileEntry& e = archive->fileEntries[i];
    blocks.crcs[i] = e.crc;
    blocks.times[i] = e.time;
    std::memcpy(&blocks.md5s[i * 16ull], e.md5, 16);
    if (e.crc) blocks.flags |= kAttributeCRC;
    if (e.time) blocks.flags |= kAttributeTime;
    for (uint8_t b : e.md5)
      if (b) blocks.flags |= kAttributeMD5;
    if (e.patchBit) {
      blocks.deltaBits[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
      blocks.flags |= kAttributeDeltaFlag;
    }
  }
  return blocks;
}

FormatVector<uint8_t> SerializeAttributes(const AttributeBlocks& blocks, uint32_t count) {
  const size_t n = count;
  const size_t deltaSize = (n + 6) / 8;
  size_t size = 8;
  if (blocks.flags & kAttributeCRC) size += 4 * n;
  if (blocks.flags & kAttributeTime) size += 8 * n;
  if (blocks.flags & kAttributeMD5) size += 16 * n;
  if (blocks.flags & kAttributeDeltaFlag) size += deltaSize;
  // Laid out in place, zero where a block holds fewer values than files.
  FormatVector<uint8_t> out(size, 0);
  StoreLE32(out.data(), kAttributesVersion);
  StoreLE32(out.data() + 4, blocks.flags);
  uint8_t* p = out.data() + 8;
  if (blocks.flags & kAttributeCRC) {
    const size_t have = std::min(n, blocks.crcs.size());
    for (size_t i = 0; i < have; ++i) StoreLE32(p + 4 * i, blocks.crcs[i]);
    p += 4 * n;
  }
  if (blocks.flags & kAttributeTime) {
    const size_t have = std::min(n, blocks.times.size());
    for (size_t i = 0; i < have; ++i) StoreLE64(p + 8 * i, blocks.times[i]);
    p += 8 * n;
  }
  if (blocks.flags & kAttributeMD5) {
    const size_t have = std::min(16 * n, blocks.md5s.size());
    if (have) std::memcpy(p, blocks.md5s.data(), have);
    p += 16 * n;
  }
  if (blocks.flags & kAttributeDeltaFlag) {
    const size_t have = std::min(deltaSize, blocks.deltaBits.size());
    if (have) std::memcpy(p, blocks.deltaBits.data(), have);
  }
  return out;
}

bool ParseAttributes(const uint8_t* bytes, uint64_t size, uint32_t fileCount, ParsedAttributes* out) {
  *out = ParsedAttributes{};
  const uint64_t n = fileCount;
  if (!bytes || size < 8 || size > 512 * n + 8) return false;
  const uint32_t flags = LoadLE32(bytes + 4);
  const uint64_t payload = size - 8;
  uint64_t expected = 0;
  if (flags & kAttributeCRC) expected += 4 * n;
  if (flags & kAttributeTime) expected += 8 * n;
  if (flags & kAttributeMD5) expected += 16 * n;
  uint64_t deltaBytes = 0;
  if (flags & kAttributeDeltaFlag) {
    if (payload == expected + (n + 6) / 8) {
      deltaBytes = (n + 6) / 8;
      expected = payload;
    } else {
      deltaBytes = 4 * n;
      expected += 4 * n;
    }
  }
  const bool unknownBits = (flags & ~0xFu) != 0;
  if (!(expected == payload || (expected < payload && unknownBits))) return false;

  const uint8_t* p = bytes + 8;
  out->flags = flags;
  if (flags & kAttributeCRC) {
    out->crcs = p;
    p += 4 * n;
  }
  if (flags & kAttributeTime) {
    out->times = p;
    p += 8 * n;
  }
  if (flags & kAttributeMD5) {
    out->md5s = p;
    p += 16 * n;
  }
  if (flags & kAttributeDeltaFlag) {
    out->deltaBits = p;
    // The bit block holds the first n - 1 files (the last entry is "(attributes)" itself); a block of
    // the older four-bytes-per-file size holds them all. Only bits inside the block are read.
    const uint64_t bits = deltaBytes * 8;
    out->deltaBitCount = static_cast<uint32_t>(std::min<uint64_t>(bits, n));
  }
  return true;
}

void SetFileCRC(SFileArchive* archive, uint32_t blockIndex, uint32_t value) {
  if (archive->betTable) {
    BetTable& bet = *archive->betTable;
    if ((archive->openFlags & kOpenKeepCRC) && blockIndex < bet.crcs.size()) bet.crcs[blockIndex] = value;
  } else if (blockIndex < archive->fileEntries.size()) {
    archive->fileEntries[blockIndex].crc = value;
  }
}

void SetFileTimeValue(SFileArchive* archive, uint32_t blockIndex, uint64_t value) {
  if (archive->betTable) {
    BetTable& bet = *archive->betTable;
    if ((archive->openFlags & kOpenKeepTime) && blockIndex < bet.times.size()) bet.times[blockIndex] = value;
  } else if (blockIndex < archive->fileEntries.size()) {
    archive->fileEntries[blockIndex].time = value;
  }
}

void SetFileMD5Value(SFileArchive* archive, uint32_t blockIndex, const uint8_t* value) {
  if (archive->betTable) {
    BetTable& bet = *archive->betTable;
    if ((archive->openFlags & kOpenKeepMD5) && (blockIndex + 1ull) * 16 <= bet.md5s.size())
      std::memcpy(&bet.md5s[blockIndex * 16ull], value, 16);
  } else if (blockIndex < archive->fileEntries.size()) {
    std::memcpy(archive->fileEntries[blockIndex].md5, value, 16);
  }
}

void SetFileDeltaFlag(SFileArchive* archive, uint32_t blockIndex, uint8_t value) {
  if (archive->betTable) {
    BetTable& bet = *archive->betTable;
    if ((archive->openFlags & kOpenKeepPatchBit) && blockIndex / 8 < bet.patchBits.size()) {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (blockIndex & 7));
      if (value)
        bet.patchBits[blockIndex / 8] |= mask;
      else
        bet.patchBits[blockIndex / 8] &= static_cast<uint8_t>(~mask);
    }
  } else if (blockIndex < archive->fileEntries.size()) {
    archive->fileEntries[blockIndex].patchBit = value ? 1 : 0;
  }
}

bool ReadAttributeFile(SFileArchive* archive) {
  IOUnit* unit = nullptr;
  const int opened = OpenSpecialFile(archive, kAttributesName, &unit);
  if (opened != 1) return opened == 0;
  const uint32_t n = archive->header.blockTableCount;
  const uint64_t size = IOUnit::GetSize(unit);
  // The claimed size must also be one the entry's stored bytes can back before it is allocated.
  bool ok = size != ~0ull && size >= 8 && size <= 512ull * n + 8 &&
            size <= LargestBackedSize(unit->Object()->entry, archive->GetSectorSize(),
                                      AvailableStoredBytes(unit->Object()));
  FormatVector<uint8_t> bytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    uint32_t got = 0;
    ok = IOUnit::Read(unit, bytes.data(), 0, static_cast<uint32_t>(size), &got) && got == size;
  }
  IOUnit::Release(unit);
  ParsedAttributes parsed;
  if (!ok || !ParseAttributes(bytes.data(), bytes.size(), n, &parsed)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (parsed.crcs) SetFileCRC(archive, i, LoadLE32(parsed.crcs + 4ull * i));
    if (parsed.times) SetFileTimeValue(archive, i, LoadLE64(parsed.times + 8ull * i));
    if (parsed.md5s) SetFileMD5Value(archive, i, parsed.md5s + 16ull * i);
    if (parsed.deltaBits && i < parsed.deltaBitCount)
      SetFileDeltaFlag(archive, i, (parsed.deltaBits[i / 8] >> (7 - (i % 8))) & 1);
  }
  for (VKAFileEntry& entry : archive->fileEntries) entry.verifyFlag = 0;
  return true;
}

}  // namespace System_Vekka
