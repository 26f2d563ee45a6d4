// Opening archives: paths and the base path, the header search, views, folder archives, and loading
// the tables.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Platform/StandardError.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

using Kestrune::Thread::ScopedLock;

constexpr uint32_t kSearchWindow = 4096;
// An open or table load that failed on bytes that can be fetched again is tried this often in all.
constexpr int kOpenAttempts = 3;
constexpr uint32_t kMinHeaderBytes = kHeaderSizeV1;  // 44: no header can stand in fewer bytes
constexpr uint32_t kBasePathMax = 259;               // base paths of this length or more are refused

// Whether the calling thread's error chain holds a record of category (and code, unless code < 0).
bool ChainHolds(uint32_t category, int32_t code) {
  std::vector<Kestrune::File::ErrorRecord*> records;
  if (!Kestrune::File::FindErrorsByCategory(Kestrune::File::GetErrorChain(), category, &records)) return false;
  if (code < 0) return true;
  for (const Kestrune::File::ErrorRecord* record : records)
    if (record->code == code) return true;
  return false;
}

void CopyPath(char* dest, const char* text) {
  size_t n = text ? strnlen(text, kArchivePathSize - 1) : 0;
  if (n) memcpy(dest, text, n);
  dest[n] = 0;
}

// The file layer's absolute form of path into out (size bytes); false when it cannot be made or does
// not fit.
bool MakeAbsolute(const char* path, char* out, uint32_t size) {
  Kestrune::File::FileParams params{};
  params.op = Kestrune::File::kOpMakeAbsolutePath;
  params.path = path;
  params.outBuffer = out;
  params.outSize = static_cast<int32_t>(size);
  out[0] = 0;
  if (!Kestrune::File::CallTop(&params)) {
    out[0] = 0;
    return false;
  }
  return true;
}

void ToBackslashes(Kestrune::CoreString* text) {
  for (char& c : *text)
    if (c == '/') c = '\\';
}

// A view's name prefix from a relative archive-internal name: its components joined with '\\' and a
// trailing '\\'; "" for an empty name. False for absolute names and ".." components.
bool MakeViewPrefix(const char* name, Kestrune::CoreString* prefix) {
  prefix->clear();
  if (!name || !name[0]) return true;
  char joined[kArchivePathSize];
  if (!Kestrune::File::JoinPathContained(joined, sizeof(joined), "", name)) return false;
  prefix->assign(joined);
  ToBackslashes(prefix);
  prefix->push_back('\\');
  return true;
}

// The extent of the archive file read by the open or the table load running on this thread, so that
// a failure can have exactly those bytes fetched again.
struct ReadExtent {
  uint64_t first = UINT64_MAX;
  uint64_t end = 0;
  // A header's own MD5 failed: its repair has made its attempts already.
  bool digestRepaired = false;
  void Add(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    first = std::min(first, offset);
    end = std::max(end, offset + length);
  }
  bool Empty() const { return end <= first; }
};
thread_local ReadExtent* tReads = nullptr;

void NoteRead(uint64_t offset, uint64_t length) {
  if (tReads) tReads->Add(offset, length);
}

// Records the reads of one attempt while it lives (attempts nest: a table load inside an open).
class ReadRecorder {
 public:
  ReadRecorder() : outer_(tReads) { tReads = &extent_; }
  ~ReadRecorder() {
    tReads = outer_;
    if (outer_ && !extent_.Empty()) outer_->Add(extent_.first, extent_.end - extent_.first);
    if (outer_ && extent_.digestRepaired) outer_->digestRepaired = true;
  }
  ReadRecorder(const ReadRecorder&) = delete;
  ReadRecorder& operator=(const ReadRecorder&) = delete;
  const ReadExtent& Extent() const { return extent_; }
  void Add(uint64_t offset, uint64_t length) { extent_.Add(offset, length); }
  void MarkDigestRepaired() { extent_.digestRepaired = true; }

 private:
  ReadExtent* outer_;
  ReadExtent extent_;
};

// After a failed attempt: the bytes it read are forgotten for a fresh one, when the archive file
// can give other bytes (a streamed file) and attempts remain.
bool ForgetForAnotherAttempt(IOUnit* archiveFile, const ReadExtent& reads, int attempt) {
  ArchiveSeams& seams = GetArchiveSeams();
  if (reads.Empty() || reads.digestRepaired || !archiveFile || GetArchiveLibraryState().noHeaderRepair ||
      !seams.forgetArchiveRange)
    return false;
  if (attempt + 1 >= kOpenAttempts) {
    if (seams.archiveBytesRefused) seams.archiveBytesRefused(archiveFile);
    return false;
  }
  return seams.forgetArchiveRange(archiveFile, reads.first, reads.end - reads.first);
}

// Reads one table region from the archive file into buffer. When the header carries MD5 blocks, the
// bytes must have the expected MD5; a mismatch is handed to the repair seam (unless header repair is
// switched off).
bool ReadTableBytes(SFileArchive* archive, uint8_t* buffer, uint64_t offset, uint32_t length,
                    const uint8_t expectedMD5[16]) {
  uint32_t got = 0;
  NoteRead(offset, length);
  if (!IOUnit::Read(archive->archiveFile, buffer, offset, length, &got) || got != length) return false;
  if (archive->header.md5BlockSize == 0) return true;
  uint8_t digest[Kestrune::Hash::kMD5DigestSize];
  Kestrune::Hash::MD5(digest, buffer, length);
  if (memcmp(digest, expectedMD5, sizeof(digest)) == 0) return true;
  ArchiveSeams& seams = GetArchiveSeams();
  if (GetArchiveLibraryState().noHeaderRepair || !seams.repairTableRegion) return false;
  return seams.repairTableRegion(archive->archiveFile, buffer, offset, length, expectedMD5);
}

// The data of one bit-packed table record: the record as read, and its table once expanded.
struct ExtTableData {
  uint8_t* record = nullptr;  // owned
  ExpandedTable table;
  ExtTableData() = default;
  ExtTableData(const ExtTableData&) = delete;
  ExtTableData& operator=(const ExtTableData&) = delete;
  ~ExtTableData() { Reset(); }
  void Reset() {
    table.Reset();
    if (record) KESTRUNE_FREE(record);
    record = nullptr;
  }
};

// Reads and decodes one bit-packed table record (its 12-byte header included). The record is read into
// memory that is not filled first (the read writes all of it); data stored plainly is deciphered where
// it was read, compressed data is expanded into a block that grows with what the decoder gives (the
// header's data size is a claim).
bool ReadExtTable(SFileArchive* archive, uint32_t signature, uint64_t fileSize, ExtTableData* out) {
  out->Reset();
  TableRegion region;
  if (!GetExtTableRegion(archive->header, signature, archive->archiveStart, fileSize, &region)) return false;
  // A stored table is never larger than its header and its largest accepted data.
  if (region.storedSize > kMaxExtTableDataSize + kExtTableHeaderSize || region.storedSize <= kExtTableHeaderSize)
    return false;
  out->record = static_cast<uint8_t*>(KESTRUNE_ALLOC(region.storedSize, 0));
  const uint8_t* md5 = signature == kHetSignature ? archive->header.md5HetTable : archive->header.md5BetTable;
  if (!ReadTableBytes(archive, out->record, region.position, region.storedSize, md5)) return false;
  const VKAExtTableHeader h = DecodeExtTableHeader(out->record);
  if (h.signature != signature || h.dataSize > kMaxExtTableDataSize) return false;
  const uint32_t key = signature == kHetSignature ? kHashTableKey : kBlockTableKey;
  if (!ExpandTableBytes(out->record + kExtTableHeaderSize, region.storedSize - kExtTableHeaderSize, h.dataSize, key,
                        &System_SComp::DecompressClaimed, &out->table))
    return false;
  // A compressed table's record is done with once it is expanded.
  if (out->table.compressed) {
    KESTRUNE_FREE(out->record);
    out->record = nullptr;
  }
  return true;
}

// The stored bit-packed tables; true when both were read (the classic tables are then dropped).
bool LoadStoredBitPackedTables(SFileArchive* archive, uint64_t fileSize) {
  ExtTableData data;
  std::unique_ptr<BetTable> bet;
  std::unique_ptr<HetTable> het;
  if (ReadExtTable(archive, kBetSignature, fileSize, &data))
    bet = LoadBetTable(data.table.data, data.table.size, archive->openFlags);
  if (!bet) return false;
  if (ReadExtTable(archive, kHetSignature, fileSize, &data)) {
    if (data.table.compressed) archive->createParams.compressTables = 1;
    het = LoadHetTable(data.table.data, data.table.size);
  }
  if (!het) return false;
  archive->betTable = std::move(bet);
  archive->hetTable = std::move(het);
  archive->hashTable.clear();
  archive->hashTable.shrink_to_fit();
  archive->fileEntries.clear();
  archive->fileEntries.shrink_to_fit();
  return true;
}

// The in-memory hash entry is the stored entry's layout on this (little-endian) machine, so a table
// stored plainly is read and deciphered straight into the entry array.
static_assert(sizeof(VKAHashEntry) == kHashEntrySize && offsetof(VKAHashEntry, nameCheckB) == 4 &&
                  offsetof(VKAHashEntry, locale) == 8 && offsetof(VKAHashEntry, platform) == 10 &&
                  offsetof(VKAHashEntry, reserved) == 11 && offsetof(VKAHashEntry, blockIndex) == 12,
              "hash entries are read in place");
static_assert(std::endian::native == std::endian::little, "hash entries are read in place");

bool LoadHashTable(SFileArchive* archive, const TableRegion& region) {
  const uint32_t count = archive->header.hashTableCount;
  if (!region.compressed() && region.storedSize == static_cast<uint64_t>(count) * kHashEntrySize) {
    // The stored bytes are the entries: the file holds them all (the region lies inside it).
    archive->hashTable.assign(count, VKAHashEntry{0, 0, 0, 0, 0, 0});
    auto* bytes = reinterpret_cast<uint8_t*>(archive->hashTable.data());
    if (!ReadTableBytes(archive, bytes, region.position, region.storedSize, archive->header.md5HashTable))
      return false;
    // Deciphered a piece at a time, and each piece's entries, decoded already, checked (a set reserved
    // byte cleared) while the piece is still in the cache.
    constexpr uint32_t kPieceEntries = 2048;
    const uint32_t blockCount = archive->header.blockTableCount;
    CipherStream cipher = StartCipher(kHashTableKey);
    VKAHashEntry* entries = archive->hashTable.data();
    bool bad = false;
    for (uint32_t first = 0; first < count; first += kPieceEntries) {
      const uint32_t n = std::min(kPieceEntries, count - first);
      DecipherWords(entries + first, n * kHashEntrySize, &cipher);
      for (uint32_t i = first; i < first + n; ++i) {
        VKAHashEntry& e = entries[i];
        if (e.reserved) e.reserved = 0;
        bad |= e.blockIndex != kHashEntryEmpty && e.blockIndex >= blockCount;
      }
    }
    return !bad;
  }
  // Compressed: the count is a claim, so the entries are made only once the table has expanded to it.
  FormatVector<uint8_t> stored(region.storedSize);
  if (!ReadTableBytes(archive, stored.data(), region.position, region.storedSize, archive->header.md5HashTable))
    return false;
  ExpandedTable expanded;
  if (!ExpandTableBytes(stored.data(), region.storedSize, region.expandedSize, kHashTableKey,
                        &System_SComp::DecompressClaimed, &expanded))
    return false;
  if (region.compressed()) archive->createParams.compressTables = 1;
  archive->hashTable.assign(count, VKAHashEntry{0, 0, 0, 0, 0, 0});
  return DecodeHashTable(expanded.data, count, archive->header.blockTableCount, archive->hashTable.data());
}

bool LoadBlockTable(SFileArchive* archive, const TableRegion& region) {
  const uint32_t count = archive->header.blockTableCount;
  if (!region.compressed()) {
    // Read and deciphered into memory of its own, then each entry is made once from its block entry
    // (no pass that fills the entry array first).
    if (region.storedSize != static_cast<uint64_t>(count) * kBlockEntrySize) return false;
    auto* bytes = static_cast<uint8_t*>(KESTRUNE_ALLOC(region.storedSize, 0));
    const bool read =
        ReadTableBytes(archive, bytes, region.position, region.storedSize, archive->header.md5BlockTable);
    if (read) {
      // Deciphered a piece at a time, each piece expanded while it is still in the cache.
      constexpr uint32_t kPieceEntries = 2048;
      CipherStream cipher = StartCipher(kBlockTableKey);
      archive->fileEntries.clear();
      archive->fileEntries.reserve(count);
      for (uint32_t first = 0; first < count; first += kPieceEntries) {
        const uint32_t n = std::min(kPieceEntries, count - first);
        uint8_t* piece = bytes + static_cast<size_t>(first) * kBlockEntrySize;
        DecipherWords(piece, n * kBlockEntrySize, &cipher);
        for (uint32_t i = 0; i < n; ++i) {
          const VKABlockEntry b = DecodeBlockEntry(piece + static_cast<size_t>(i) * kBlockEntrySize);
          VKAFileEntry& e = archive->fileEntries.emplace_back();
          e.offset = archive->archiveStart + b.position;
          e.storedSize = b.storedSize;
          e.size = b.fileSize;
          e.flags = b.flags;
        }
      }
    }
    KESTRUNE_FREE(bytes);
    return read;
  }
  // Compressed: the count is a claim, so the entries are made only once the table has expanded to it,
  // then widened from the expanded bytes, copied into the start of the entry array.
  FormatVector<uint8_t> stored(region.storedSize);
  ExpandedTable expanded;
  if (!ReadTableBytes(archive, stored.data(), region.position, region.storedSize, archive->header.md5BlockTable) ||
      !ExpandTableBytes(stored.data(), region.storedSize, region.expandedSize, kBlockTableKey,
                        &System_SComp::DecompressClaimed, &expanded))
    return false;
  archive->fileEntries.assign(count, VKAFileEntry{});
  auto* entryBytes = reinterpret_cast<uint8_t*>(archive->fileEntries.data());
  std::memcpy(entryBytes, expanded.data, expanded.size);
  ExpandBlockTable(entryBytes, count, archive->archiveStart, archive->fileEntries.data());
  return true;
}

bool LoadExtendedBlockTable(SFileArchive* archive, const TableRegion& region) {
  FormatVector<uint8_t> bytes(region.storedSize);
  if (!ReadTableBytes(archive, bytes.data(), region.position, region.storedSize, archive->header.md5ExtBlockTable))
    return false;
  ApplyExtendedBlockTable(bytes.data(), archive->header.blockTableCount, archive->fileEntries.data());
  return true;
}

// The candidate buffer of the header search: a window of the file from start, valid bytes.
struct SearchWindow {
  uint8_t bytes[kSearchWindow];
  uint64_t start = 0;
  uint32_t valid = 0;
  bool filled = false;

  // Bytes following the candidate inside the window (0 when it lies outside).
  uint32_t After(uint64_t candidate) const {
    if (!filled || candidate < start || candidate - start >= valid) return 0;
    return static_cast<uint32_t>(valid - (candidate - start));
  }
};

enum class ReadOutcome { kRead, kHttpFailure };

ReadOutcome FillWindow(IOUnit* file, SearchWindow* window, uint64_t candidate) {
  memset(window->bytes, 0, sizeof(window->bytes));
  window->start = candidate;
  window->filled = true;
  NoteRead(candidate, kSearchWindow);
  uint32_t got = 0;
  if (!IOUnit::Read(file, window->bytes, candidate, kSearchWindow, &got)) {
    window->valid = 0;
    return ChainHolds(Kestrune::File::kCategoryRangeDownload, -1) ? ReadOutcome::kHttpFailure : ReadOutcome::kRead;
  }
  window->valid = got > kSearchWindow ? kSearchWindow : got;
  return ReadOutcome::kRead;
}

// Validates the header candidate in the window; on success fills the archive's header.
bool ValidateHeader(SFileArchive* archive, SearchWindow* window, uint64_t candidate, uint64_t fileSize) {
  uint8_t* bytes = window->bytes + (candidate - window->start);
  const uint32_t count = window->After(candidate);
  const uint64_t available = fileSize - candidate;
  VKAHeader header;
  HeaderCheck check = ParseArchiveHeader(bytes, count, available, &header, true);
  if (check == HeaderCheck::kBadMD5) {
    if (tReads) tReads->digestRepaired = true;
    ArchiveSeams& seams = GetArchiveSeams();
    if (GetArchiveLibraryState().noHeaderRepair || !seams.repairHeaderV3) return false;
    if (!seams.repairHeaderV3(archive->archiveFile, bytes, candidate, count)) return false;
    check = ParseArchiveHeader(bytes, count, available, &header, false);
  }
  if (check == HeaderCheck::kBadLayout) {
    // A header that places the archive's tables or data beyond the file's end, and that would be valid
    // in a longer file: the file was cut short (a copy or download that stopped), which its reader says.
    VKAHeader whole;
    if (ParseArchiveHeader(bytes, count, UINT64_MAX - candidate, &whole, false) == HeaderCheck::kValid) {
      PushError(kSFileErrorHandleEOF, "OpenArchive - the archive is shorter than its header says - %s", archive->path);
    }
  }
  if (check == HeaderCheck::kBadSectorShift) {
    // A header of the format whose sectors this system does not read (more than 16 MiB each): said, so
    // that the archive is not taken for a file of another kind.
    PushError(kSFileErrorNotArchive, "%s%llu MiB - %s", kSFileSectorsTooLargeText,
              static_cast<unsigned long long>((uint64_t{512} << (header.sectorSizeShift & 31u)) >> 20), archive->path);
  }
  if (check != HeaderCheck::kValid) return false;
  if (header.archiveSize64 > UINT64_MAX - candidate) return false;
  archive->header = header;
  archive->archiveStart = candidate;
  archive->archiveEnd = candidate + header.archiveSize64;
  return true;
}

}  // namespace

// --- Paths

bool ResolveDiskPath(const char* name, char* out) {
  out[0] = 0;
  if (!name) return false;
  ArchiveLibraryState& state = GetArchiveLibraryState();
  char joined[kArchivePathSize];
  {
    ScopedLock hold(&state.basePathMutex);
    if (!Kestrune::File::JoinPathContained(joined, sizeof(joined), state.basePath, name)) return false;
  }
  return MakeAbsolute(joined, out, kArchivePathSize);
}

bool ResolveDiskPathByFileName(const char* name, char* out) {
  return ResolveDiskPath(Kestrune::File::FindFileName(name), out);
}

// --- Opening

bool OpenArchiveObject(SFileArchive* archive, uint32_t flags, ArchiveHandle* outArchive) {
  *outArchive = 0;
  IOUnit* file = archive->archiveFile;
  const uint64_t fileSize = file ? IOUnit::GetSize(file) : Kestrune::File::kNoSize;
  const bool sizeKnown = fileSize != Kestrune::File::kNoSize;
  // The window lives on the heap: header searches may run on threads with small stacks.
  std::unique_ptr<SearchWindow> window(new SearchWindow());

  uint64_t candidate = archive->archiveStart;
  uint64_t remembered = 0;
  bool foundEarlier = false;
  bool finalPass = false;  // the remembered header is read again and ends the search
  bool valid = false;

  while (sizeKnown && !valid) {
    // Step 2: bring the candidate into the window.
    uint32_t after = window->After(candidate);
    if (after == 0 || (window->start != candidate && after < kHeaderCopySize)) {
      if (FillWindow(file, window.get(), candidate) == ReadOutcome::kHttpFailure) {
        ReportError(kSFileErrorNotArchive, "OpenArchive - HTTP error - %s", archive->path);
        return false;
      }
      after = window->After(candidate);
    }
    const bool possible = after >= kMinHeaderBytes && candidate <= fileSize && fileSize - candidate >= kMinHeaderBytes;
    if (!possible) {
      // Step 6: no header can stand here.
      if ((flags & kArchiveOpenLastHeader) && foundEarlier && !finalPass) {
        candidate = remembered;
        window->filled = false;
        finalPass = true;
        continue;
      }
      break;
    }

    // Step 3: what stands at the candidate.
    const uint8_t* at = window->bytes + (candidate - window->start);
    const uint32_t word = LoadLE32(at);
    bool headerValid = false;
    if (word == kUserDataSignature && !finalPass) {
      VKAUserDataHeader userData;
      if (DecodeUserDataHeader(at, after, &userData) && userData.headerOffset <= fileSize - candidate) {
        archive->userDataStart = candidate + kUserDataHeaderSize;
        archive->userDataSize = userData.userDataSize;
        candidate += userData.headerOffset;
        continue;
      }
    } else if (word == kHeaderSignature) {
      headerValid = ValidateHeader(archive, window.get(), candidate, fileSize);
    }

    if (headerValid) {
      if (finalPass || !(flags & kArchiveOpenLastHeader)) {
        valid = true;
        break;
      }
      remembered = candidate;
      foundEarlier = true;
    } else if (finalPass) {
      break;  // the remembered header did not hold a second time: the search ends
    }

    // Step 5: not valid (or a later header is wanted).
    if (flags & kArchiveOpenHeaderAtStart) {
      if (foundEarlier) {
        candidate = remembered;
        window->filled = false;
        finalPass = true;
        continue;
      }
      break;
    }
    if (candidate > UINT64_MAX - kHeaderAlignment) break;
    candidate += kHeaderAlignment;
  }

  if (!valid) {
    ReportError(kSFileErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", archive->path);
    return false;
  }

  // Step 7.
  archive->createParams.sectorSize = archive->header.SectorSize();
  archive->createParams.md5BlockSize = 0;
  archive->createParams.setSizeOnClose = (flags & kArchiveOpenKeepFileSize) ? 0 : 1;
  archive->checksumFlags = 5;
  archive->compressionList.assign(1, 0x0002);
  InsertArchive(archive);

  // Step 8.
  if ((flags & kArchiveOpenLoadTables) && !LoadArchiveTables(archive)) {
    ReportError(kSFileErrorNotArchive, "OpenArchive - INIT TABLE ERROR - %s", archive->path);
    return false;
  }
  *outArchive = archive->Handle();
  return true;
}

namespace {
// Tables that could not be read: empty ones that find nothing, and the mark that keeps the archive
// from being changed.
void ResetUnreadableTables(SFileArchive* archive) {
  archive->tablesUnreadable = 1;
  ResetArchiveTables(archive, 1);
}
}  // namespace

namespace {
// Every existing file's entry can be read: its data lies inside the archive file, and a plain file is
// stored at its size (the file open refuses any other). A block table without a digest of its own
// that breaks this was most likely damaged on its way.
bool EntriesCanBeRead(const FormatVector<VKAFileEntry>& entries, uint64_t fileSize) {
  // The flag bits the format defines: an entry with others is damaged, whatever else it says (damage
  // that sets the deletion bit would otherwise hide the file, and its open fail as "not found").
  constexpr uint32_t kDefinedFlags = kFileCompressMask | kFileCipherMask | kFileMetadataMask | kFileSingleUnit |
                                     kFileDeleteMarker | kFileSectorChecksums | kFileExists;
  for (const VKAFileEntry& e : entries) {
    if ((e.flags & kFileExists) && (e.flags & ~kDefinedFlags)) return false;
    if (!(e.flags & kFileExists) || (e.flags & kFileDeleteMarker)) continue;
    if (e.offset > fileSize || fileSize - e.offset < e.storedSize) return false;
    if (!(e.flags & kFileTransformMask) && e.storedSize != e.size) return false;
  }
  return true;
}

// One load of the tables the header places; false (with the reason in *why) when they cannot be
// read or do not validate. *doubtful tells of classic tables of an archive without MD5 blocks whose
// entries cannot all be read: they are loaded, but fetching their bytes again may mend them.
bool LoadTablesAttempt(SFileArchive* archive, bool* doubtful, const char** why) {
  *doubtful = false;
  VKAHeader& header = archive->header;
  if (header.hashTableCount == 0 || header.blockTableCount == 0) {
    *why = "Unable to read archive hash/block table";
    return false;
  }
  const uint64_t fileSize = IOUnit::GetSize(archive->archiveFile);
  ClassicTableRegions regions;
  const bool regionsValid =
      fileSize != Kestrune::File::kNoSize &&
      GetClassicTableRegions(header, archive->archiveStart, archive->archiveEnd, fileSize, &regions);
  if (!regionsValid) {
    *why = "Unable to read archive hash table";
    // Tables that a longer file would hold: the file was cut short, which its reader says.
    ClassicTableRegions whole;
    if (fileSize != Kestrune::File::kNoSize &&
        GetClassicTableRegions(header, archive->archiveStart, archive->archiveEnd, UINT64_MAX, &whole)) {
      PushError(kSFileErrorHandleEOF, "OpenArchive - the archive is shorter than its header says - %s", archive->path);
    }
    return false;
  }

  const uint32_t flags = archive->openFlags;
  const bool bitPacked = header.formatVersion > 1 && (flags & kArchiveOpenBitPacked) && !(flags & kArchiveOpenForChange);
  bool usingBitPacked = false;
  if (bitPacked) {
    usingBitPacked = LoadStoredBitPackedTables(archive, fileSize);
    if (!usingBitPacked) {
      archive->betTable.reset();
      archive->hetTable.reset();
    }
  }

  if (!usingBitPacked) {
    // The classic tables are made only when they are used (the bit-packed ones replace them).
    if (!LoadHashTable(archive, regions.hashTable)) {
      *why = "Unable to read archive hash table";
      return false;
    }
    if (!LoadBlockTable(archive, regions.blockTable)) {
      *why = "Unable to read archive block table";
      return false;
    }
    if (regions.extBlockTable.storedSize && !LoadExtendedBlockTable(archive, regions.extBlockTable)) {
      *why = "Unable to read extended block table";
      return false;
    }
    *doubtful = header.md5BlockSize == 0 && !EntriesCanBeRead(archive->fileEntries, fileSize);
    ArchiveSeams& seams = GetArchiveSeams();
    if (bitPacked && seams.buildBitPackedTables) seams.buildBitPackedTables(archive);
  }

  return true;
}

// The header at the archive's start read and validated again (after its bytes were forgotten).
bool RereadHeader(SFileArchive* archive) {
  const uint64_t fileSize = IOUnit::GetSize(archive->archiveFile);
  if (fileSize == Kestrune::File::kNoSize) return false;
  std::unique_ptr<SearchWindow> window(new SearchWindow());
  if (FillWindow(archive->archiveFile, window.get(), archive->archiveStart) != ReadOutcome::kRead) return false;
  const uint64_t start = archive->archiveStart;
  if (window->After(start) < kMinHeaderBytes || start > fileSize || fileSize - start < kMinHeaderBytes ||
      LoadLE32(window->bytes) != kHeaderSignature)
    return false;
  return ValidateHeader(archive, window.get(), start, fileSize);
}
}  // namespace

bool LoadArchiveTables(SFileArchive* archive) {
  if (!archive) return false;
  if (archive->tablesLoaded.load(std::memory_order_acquire)) return true;

  if (archive->IsView()) {
    // The base is looked up before any archive lock is taken.
    SFileArchive* base = GetArchivePtr(archive->baseArchive, true);
    if (!base) return false;
    const bool loaded = LoadArchiveTables(base);
    archive->tablesLoaded.store(loaded ? 1 : 0, std::memory_order_release);
    ReleaseArchivePtr(base);
    return loaded;
  }

  ArchiveLockGuard guard(archive, true);
  if (archive->tablesLoaded.load(std::memory_order_acquire)) return true;
  if (!archive->archiveFile) {
    // A folder archive has no tables: its files are loose files.
    ResetArchiveTables(archive, 1);
    return true;
  }
  if (!archive->hashTable.empty() || archive->betTable) return true;

  for (int attempt = 0;; ++attempt) {
    ReadRecorder reads;
    bool doubtful = false;
    // Said once the tables cannot be had, not for an attempt that is followed by another.
    const char* why = "Unable to read archive hash table";
    const bool loaded = LoadTablesAttempt(archive, &doubtful, &why);
    // Tables (or the header fields that place them) that do not validate: when their bytes can be
    // fetched again, the header is read anew and the tables once more. Tables with MD5s of their own
    // have had their repair already. Doubtful entries are kept when their bytes cannot be fetched again
    // (a file of the disk, or the last attempt): only the files concerned then fail, as they always did.
    if (loaded && !doubtful) break;
    reads.Add(archive->archiveStart, kSearchWindow);
    if (archive->header.md5BlockSize != 0) reads.MarkDigestRepaired();
    const bool again = ForgetForAnotherAttempt(archive->archiveFile, reads.Extent(), attempt);
    if (loaded && !again) break;
    archive->betTable.reset();
    archive->hetTable.reset();
    archive->hashTable.clear();
    archive->fileEntries.clear();
    if (!again || !RereadHeader(archive)) {
      if (!loaded) Kestrune::Platform::PrintStandardError("%s: \"%s\"\n", why, archive->path);
      ResetUnreadableTables(archive);
      return false;
    }
  }

  ArchiveSeams& seams = GetArchiveSeams();
  if (!GetArchiveLibraryState().skipAttributes && seams.readAttributeFile && !seams.readAttributeFile(archive))
    Kestrune::Platform::PrintStandardError("Unable to read extra attributes: \"%s\"\n", archive->path);

  archive->md5IndexBuilt = 0;
  archive->tablesLoaded.store(1, std::memory_order_release);
  return true;
}

void ResetArchiveTables(SFileArchive* archive, uint32_t hashCount) {
  archive->fileEntries.clear();
  archive->betTable.reset();
  archive->hetTable.reset();
  archive->header.blockTableCount = 0;
  VKAHashEntry empty{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty};
  archive->hashTable.assign(hashCount, empty);
  archive->header.hashTableCount = hashCount;
  archive->md5Index.clear();
  archive->md5IndexBuilt = 1;
  archive->tablesLoaded.store(1, std::memory_order_release);
}

bool OpenDirectoryArchive(const char* folder, int32_t priority, uint32_t flags, ArchiveHandle* outArchive) {
  SFileArchive* archive = AllocateArchiveObject();
  archive->priority = priority;
  archive->openSequence = NextOpenSequence();
  archive->openFlags = flags;
  AddArchiveUse(archive);
  char absolute[kArchivePathSize];
  if (!MakeAbsolute(folder, absolute, sizeof(absolute))) CopyPath(absolute, folder);
  archive->namePrefix.assign(absolute);
  ToBackslashes(&archive->namePrefix);
  if (archive->namePrefix.empty() || archive->namePrefix.back() != '\\') archive->namePrefix.push_back('\\');
  InsertArchive(archive);
  *outArchive = archive->Handle();
  return true;
}

}  // namespace System_Vekka

using namespace System_Vekka;

bool SFileSetBasePath(const char* path) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.basePathMutex);
  if (!path || !path[0]) {
    if (!Kestrune::System::GetBundleDirectory(state.basePath, sizeof(state.basePath))) state.basePath[0] = 0;
    return true;
  }
  const size_t length = strnlen(path, kBasePathMax);
  if (length >= kBasePathMax) {
    ReportError(kSFileErrorBadPathname, "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  memcpy(state.basePath, path, length);
  state.basePath[length] = 0;
  Kestrune::File::AddTrailingSeparator(state.basePath, sizeof(state.basePath), 0);
  return true;
}

bool SFileOpenArchiveFromIOUnit(IOUnit* unit, const char* path, int32_t priority, uint32_t flags,
                                ArchiveHandle* outArchive) {
  if (!outArchive) return false;
  *outArchive = 0;
  for (int attempt = 0;; ++attempt) {
    SFileArchive* archive = AllocateArchiveObject();
    archive->priority = priority;
    archive->openSequence = NextOpenSequence();
    archive->openFlags = flags;
    CopyPath(archive->path, path);
    if (unit && !unit->Empty()) archive->archiveFile = new IOUnit(*unit);
    AddArchiveUse(archive);
    archive->archiveStart = 0;
    archive->archiveEnd = 0;
    if (!archive->archiveFile) {
      ReportError(kSFileErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", archive->path);
      CloseArchiveUse(archive);
      return false;
    }
    ReadRecorder reads;
    if (OpenArchiveObject(archive, flags, outArchive)) return true;
    // A header was found: its tables have been tried (and fetched again) by the table load.
    const bool headerFound = archive->archiveEnd != 0;
    CloseArchiveUse(archive);
    *outArchive = 0;
    // No header found, or none that validates: when the bytes the search read can be fetched again,
    // the open is tried once more on them.
    if (headerFound || !ForgetForAnotherAttempt(unit, reads.Extent(), attempt)) return false;
  }
}

bool SFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* outArchive) {
  if (!outArchive) return false;
  *outArchive = 0;
  if (!path) {
    ReportError(kSFileErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", "");
    return false;
  }
  char resolved[kArchivePathSize];
  const char* usePath = path;
  uint32_t type = Kestrune::File::GetPathType(path);
  if (type == Kestrune::File::kPathMissing) {
    if (Kestrune::File::GetRootLength(path) != 0 || !ResolveDiskPath(path, resolved)) {
      ReportError(kSFileErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
      return false;
    }
    type = Kestrune::File::GetPathType(resolved);
    if (type == Kestrune::File::kPathMissing) {
      ReportError(kSFileErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", resolved);
      return false;
    }
    usePath = resolved;
  }

  if (type == Kestrune::File::kPathDirectory) return OpenDirectoryArchive(usePath, priority, flags, outArchive);
  if (type != Kestrune::File::kPathFile) {
    ReportError(kSFileErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", usePath);
    return false;
  }

  IOUnit* unit = nullptr;
  const uint32_t diskFlags = (flags & kArchiveOpenDiskFlag) | ((flags & kArchiveOpenForChange) ? 13u : 9u);
  if (!IOUnit::OpenDiskFile(usePath, diskFlags, nullptr, 0, &unit) || !unit) {
    if (ChainHolds(Kestrune::File::kCategoryFile, Kestrune::File::kErrorOpenRefused)) {
      SetLastError(kSFileErrorAccessDenied);
    } else {
      ReportError(kSFileErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", usePath);
    }
    return false;
  }
  // One change of an archive file at a time in this process: a second one would write its own tables
  // over the first one's at close. Only an open for change restores a write-cache backup (an open for
  // reading never writes); while an archive is being changed here, its backup is that change's, not a
  // left-over of a crash, and the claim keeps every other open for change away.
  uint64_t device = 0, inode = 0;
  const bool identified = GetFileIdentity(usePath, &device, &inode);
  const bool changing = (flags & kArchiveOpenForChange) != 0;
  if (identified && changing && !ClaimFileForChange(device, inode)) {
    IOUnit::Release(unit);
    ReportError(kSFileErrorAccessDenied, "SFileOpenArchive - already open for change in this process - %s", usePath);
    return false;
  }
  ArchiveSeams& seams = GetArchiveSeams();
  const bool changedHere = identified && !changing && IsFileBeingChanged(device, inode);
  if (seams.restoreWriteCacheBackup && changing) seams.restoreWriteCacheBackup(unit);
  const bool opened = SFileOpenArchiveFromIOUnit(unit, path, priority, flags, outArchive);
  IOUnit::Release(unit);
  // A change that did not finish leaves the header cleared and the backup beside it: say so.
  if (!opened && !changedHere && WriteCacheBackupLiesBeside(usePath)) {
    ReportError(SFileGetLastError(),
                changing ? "SFileOpenArchive - unfinished change: the write-cache backup beside the archive was not "
                           "applied - %s"
                         : "SFileOpenArchive - unfinished change: the archive is restored from its write-cache backup "
                           "only when it is opened for change - %s",
                usePath);
  }
  if (identified && changing) {
    if (opened)
      HandFileClaimTo(*outArchive, device, inode);
    else
      ReleaseFileForChange(device, inode);
  }
  return opened;
}

bool SFileOpenArchiveView(ArchiveHandle baseHandle, const char* viewName, int32_t priority, ArchiveHandle* outArchive) {
  if (!outArchive) return false;
  *outArchive = 0;
  SFileArchive* base = GetArchivePtr(baseHandle, true);
  if (!base) return false;
  const char* name = viewName ? viewName : "";
  bool result = false;

  if (base->IsFolderArchive()) {
    // A sub-folder of a folder archive.
    char joined[kArchivePathSize];
    if (Kestrune::File::JoinPathContained(joined, sizeof(joined), base->namePrefix.c_str(), name)) {
      result = SFileOpenArchive(joined, priority, base->openFlags, outArchive);
    } else {
      ReportError(kSFileErrorBadPathname, "SFileOpenArchiveView - SFILE_ERROR_BAD_PATHNAME - %s", name);
    }
  } else if (base->IsView()) {
    // A view of a view is a view of the underlying archive with the joined name.
    Kestrune::CoreString joined;
    if (MakeViewPrefix(name, &joined)) {
      joined.insert(0, base->namePrefix);
      if (!joined.empty() && joined.back() == '\\') joined.pop_back();
      result = SFileOpenArchiveView(base->baseArchive, joined.c_str(), priority, outArchive);
    } else {
      ReportError(kSFileErrorBadPathname, "SFileOpenArchiveView - SFILE_ERROR_BAD_PATHNAME - %s", name);
    }
  } else {
    Kestrune::CoreString prefix;
    if (!MakeViewPrefix(name, &prefix) || prefix.size() > kArchivePathSize - 1) {
      ReportError(kSFileErrorBadPathname, "SFileOpenArchiveView - SFILE_ERROR_BAD_PATHNAME - %s", name);
    } else {
      SFileArchive* view = AllocateArchiveObject();
      view->priority = priority;
      view->openSequence = NextOpenSequence();
      view->openFlags = base->openFlags;
      AddArchiveUse(view);
      CopyPath(view->path, base->path);
      if (base->archiveFile) view->archiveFile = new IOUnit(*base->archiveFile);
      view->baseArchive = baseHandle;
      view->namePrefix = prefix;
      {
        ArchiveLibraryState& state = GetArchiveLibraryState();
        ScopedLock hold(&state.registryMutex);
        base->AddReference();  // held by the view until it is closed
        InsertArchive(view);
      }
      *outArchive = view->Handle();
      result = true;
    }
  }
  ReleaseArchivePtr(base);
  return result;
}
