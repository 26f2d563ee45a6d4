// The name list and "(listfile)", and "(attributes)": building, parsing and applying them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IOHandler.h"
#include "Kestrune/Vekka/NameHash.h"
#include "Kestrune/Vekka/SFileCreate.h"
#include "Kestrune/Vekka/SFileFiles.h"
#include "Vekka/SFileArchive.h"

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
    fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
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

// Names folded to lower case, one after the other, and where each begins.
struct FoldedNames {
  std::string bytes;
  FormatVector<uint32_t> start;
  // The byte at depth of name i, or -1 past its end.
  int At(uint32_t i, uint32_t depth) const {
    const uint32_t at = start[i] + depth;
    return at < start[i + 1] ? static_cast<unsigned char>(bytes[at]) : -1;
  }
  std::string_view Key(uint32_t i) const { return std::string_view(bytes.data() + start[i], start[i + 1] - start[i]); }
};

// Multikey quicksort of name indexes by their folded bytes from depth on: names that share long
// prefixes (folders) are told apart without comparing the prefixes again. Names come from archives: the
// two smaller parts are sorted by recursion and the largest in the loop (so the recursion stays within
// log2 n levels), and after budget partitions a part is left to std::sort, so that no order of names
// makes the sort quadratic.
void SortFolded(const FoldedNames& names, uint32_t* a, size_t n, uint32_t depth, uint32_t budget) {
  while (n > 12) {
    if (budget == 0) {
      std::sort(a, a + n,
                [&](uint32_t x, uint32_t y) { return names.Key(x).substr(depth) < names.Key(y).substr(depth); });
      return;
    }
    --budget;
    // The median of three bytes as the pivot.
    int p0 = names.At(a[0], depth), p1 = names.At(a[n / 2], depth), p2 = names.At(a[n - 1], depth);
    if (p0 > p1) std::swap(p0, p1);
    if (p1 > p2) std::swap(p1, p2);
    if (p0 > p1) std::swap(p0, p1);
    const int pivot = p1;
    size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = names.At(a[i], depth);
      if (c < pivot)
        std::swap(a[lt++], a[i++]);
      else if (c > pivot)
        std::swap(a[i], a[--gt]);
      else
        ++i;
    }
    struct Part {
      uint32_t* a;
      size_t n;
      uint32_t depth;
    };
    // The middle names all end here when the pivot is the end of a name: nothing is left to sort there.
    Part parts[3] = {{a, lt, depth}, {a + lt, pivot < 0 ? 0 : gt - lt, depth + 1}, {a + gt, n - gt, depth}};
    size_t largest = 0;
    for (size_t k = 1; k < 3; ++k)
      if (parts[k].n > parts[largest].n) largest = k;
    for (size_t k = 0; k < 3; ++k)
      if (k != largest) SortFolded(names, parts[k].a, parts[k].n, parts[k].depth, budget);
    a = parts[largest].a;
    n = parts[largest].n;
    depth = parts[largest].depth;
  }
  std::sort(a, a + n, [&](uint32_t x, uint32_t y) { return names.Key(x).substr(depth) < names.Key(y).substr(depth); });
}

}  // namespace

namespace {

// The indexes of the name list's records in their listed order: names in strcasecmp order, then by
// block index. Worked out on a compact copy of the names folded to lower case (strcasecmp's order is
// the byte order of the folded names), so the large records are not moved about.
FormatVector<uint32_t> SortedNameOrder(const SFileArchive* archive) {
  const auto& names = archive->nameList;
  const uint32_t count = static_cast<uint32_t>(names.size());
  FoldedNames folded;
  folded.start.assign(count + 1, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = names[i].name;
    const size_t length = strnlen(name, sizeof(names[i].name));
    for (size_t k = 0; k < length; ++k)
      folded.bytes.push_back(name[k] >= 'A' && name[k] <= 'Z' ? static_cast<char>(name[k] - 'A' + 'a') : name[k]);
    folded.start[i + 1] = static_cast<uint32_t>(folded.bytes.size());
  }
  FormatVector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  uint32_t budget = 64;  // partitions before std::sort takes over: 2 log2 n and a margin
  for (size_t m = order.size(); m > 1; m >>= 1) budget += 2;
  SortFolded(folded, order.data(), order.size(), 0, budget);
  // Equal names stand side by side: they go by block index.
  for (size_t first = 0; first < order.size();) {
    size_t last = first + 1;
    while (last < order.size() && folded.Key(order[last]) == folded.Key(order[first])) ++last;
    if (last - first > 1)
      std::sort(order.begin() + first, order.begin() + last,
                [&](uint32_t x, uint32_t y) { return names[x].blockIndex < names[y].blockIndex; });
    first = last;
  }
  return order;
}

void AppendListedName(std::string* text, const FileNameRecord& record) {
  if (record.blockIndex == kHashEntryEmpty) return;
  text->append(record.name, strnlen(record.name, sizeof(record.name)));
  text->append("\r\n");
}

}  // namespace

void SortNameList(SFileArchive* archive) {
  const FormatVector<uint32_t> order = SortedNameOrder(archive);
  FormatVector<FileNameRecord> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(archive->nameList[i]);
  archive->nameList.swap(sorted);
}

std::string BuildSortedListfileText(const SFileArchive* archive) {
  const FormatVector<uint32_t> order = SortedNameOrder(archive);
  std::string text;
  text.reserve(archive->nameList.size() * 32);
  for (uint32_t i : order) AppendListedName(&text, archive->nameList[i]);
  return text;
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
    if (size != ~0ull && size / 40 < kMaxTableEntries) archive->nameList.reserve(archive->nameList.size() + size / 40);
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
    fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->path);
  }
}

std::string BuildListfileText(const SFileArchive* archive) {
  std::string text;
  text.reserve(archive->nameList.size() * 32);
  for (const FileNameRecord& record : archive->nameList) AppendListedName(&text, record);
  return text;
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
  FormatVector<uint8_t> out(8, 0);
  StoreLE32(out.data(), kAttributesVersion);
  StoreLE32(out.data() + 4, blocks.flags);
  if (blocks.flags & kAttributeCRC) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t v[4];
      StoreLE32(v, i < blocks.crcs.size() ? blocks.crcs[i] : 0);
      out.insert(out.end(), v, v + 4);
    }
  }
  if (blocks.flags & kAttributeTime) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t v[8];
      StoreLE64(v, i < blocks.times.size() ? blocks.times[i] : 0);
      out.insert(out.end(), v, v + 8);
    }
  }
  if (blocks.flags & kAttributeMD5) {
    const size_t size = static_cast<size_t>(count) * 16;
    const size_t have = std::min(size, blocks.md5s.size());
    out.insert(out.end(), blocks.md5s.begin(), blocks.md5s.begin() + static_cast<std::ptrdiff_t>(have));
    out.resize(out.size() + (size - have), 0);
  }
  if (blocks.flags & kAttributeDeltaFlag) {
    const size_t size = (static_cast<size_t>(count) + 6) / 8;
    const size_t have = std::min(size, blocks.deltaBits.size());
    out.insert(out.end(), blocks.deltaBits.begin(), blocks.deltaBits.begin() + static_cast<std::ptrdiff_t>(have));
    out.resize(out.size() + (size - have), 0);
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
