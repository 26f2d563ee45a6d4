// Creating archives and files, delete markers, removing files, and the hash-table and space operations
// of writable archives.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Platform/StandardError.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

using Kestrune::Thread::ScopedLock;

constexpr uint32_t kNameBufferSize = 1024;

void CopyName(char* dest, const char* text, uint32_t size) {
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memcpy(dest, text, n);
  dest[n] = 0;
}

// A disk file for kCreateDiskFile or a folder archive: name contained under root (or, rooted, used as
// given when it has no ".." component).
bool CreateLooseFile(const char* root, const char* name, uint32_t flags, IOUnit** outFile) {
  char path[kArchivePathSize];
  bool placed = false;
  const uint32_t rootLength = Kestrune::File::GetRootLength(name);
  if (root) {
    placed = Kestrune::File::JoinPathContained(path, sizeof(path), root, name);
  } else if (rootLength != 0) {
    char scratch[kArchivePathSize];
    placed = strlen(name) < sizeof(path) &&
             Kestrune::File::JoinPathContained(scratch, sizeof(scratch), "/", name + rootLength);
    if (placed) CopyName(path, name, sizeof(path));
  } else {
    placed = ResolveDiskPath(name, path);
  }
  if (!placed || !IOUnit::CreateDiskFileWithFolders(path, flags & (uint32_t{kCreateReplace} | uint32_t{kIOOpenLocking}), outFile)) {
    SetLastError(kSFileErrorFileInvalid);
    return false;
  }
  return true;
}

// Removes the slot of a file whose creation failed after it was inserted, and its record.
void UndoInsert(SFileArchive* archive, uint32_t slot, uint32_t blockIndex) {
  TablesWriteGuard change = LockTablesForChange(archive);
  if (blockIndex < archive->fileEntries.size()) archive->fileEntries[blockIndex].flags &= ~kFileExists;
  if (slot < archive->hashTable.size()) {
    const uint32_t n = static_cast<uint32_t>(archive->hashTable.size());
    const bool nextEmpty = archive->hashTable[(slot + 1) & (n - 1)].blockIndex == kHashEntryEmpty;
    archive->hashTable[slot].blockIndex = nextEmpty ? kHashEntryEmpty : kHashEntryDeleted;
  }
}

int32_t ProbeFreeSlot(const FormatVector<VKAHashEntry>& table, uint32_t home) {
  const uint32_t n = static_cast<uint32_t>(table.size());
  if (n == 0) return -1;
  uint32_t i = home & (n - 1);
  for (uint32_t probes = 0; probes < n; ++probes, i = (i + 1) & (n - 1))
    if (table[i].blockIndex >= kHashEntryDeleted) return static_cast<int32_t>(i);
  return -1;
}

bool IsFillerSlot(const SFileArchive* archive, const VKAHashEntry& e) {
  return e.nameCheckA == 0xFFFFFFFFu && e.nameCheckB == 0xFFFFFFFFu && e.blockIndex < archive->fileEntries.size() &&
         !(archive->fileEntries[e.blockIndex].flags & kFileExists);
}

// Names the write-back makes itself (and the signature it drops), and the empty name: no file may
// take them, whatever list it comes from.
bool IsReservedName(const char* name) {
  if (!name[0]) return true;
  for (const char* reserved : {kListfileName, kAttributesName, kSignatureName})
    if (strcasecmp(name, reserved) == 0) return true;
  return false;
}

// The entries the write-back adds of its own: "(listfile)", "(attributes)" and one filler entry.
constexpr uint32_t kWriteBackEntries = 3;

// Whether one more file leaves the archive within the number of files whose tables a reader accepts.
// The file entries are an upper bound of the files (entries of removed files are dropped at close);
// only when that bound is reached are the names that stay counted. A caller's file leaves room for the
// entries the write-back still adds; the write-back's own files take that room.
bool HasRoomForAnotherFile(const SFileArchive* archive, bool specialFile) {
  const uint64_t limit = specialFile ? kMaxArchiveFiles : kMaxArchiveFiles - kWriteBackEntries;
  if (archive->fileEntries.size() < limit) return true;
  uint64_t named = 0;
  for (const VKAHashEntry& e : archive->hashTable)
    if (e.blockIndex < kHashEntryDeleted && !IsFillerSlot(archive, e)) ++named;
  return named < limit;
}

// InsertHashEntry, answering the slot taken (-1 when none).
int32_t InsertHashEntrySlot(SFileArchive* archive, const char* name, const VKAFileEntry& entry, uint32_t blockIndex);

}  // namespace

// --- Space

bool ReserveArchiveSpace(SFileArchive* archive, uint64_t size) {
  ArchiveSpaceLock hold(archive);
  if (!hold.Held() || archive->endOfData == kEndOfDataUnknown) return false;
  size = AddMD5Room(archive, size);
  const int64_t maximum = archive->header.formatVersion > 0 ? (int64_t{1} << 48) - 1 : int64_t{0xFFFFFFFF};
  const int64_t limit = maximum - 58 * static_cast<int64_t>(archive->fileEntries.size()) -
                        16 * static_cast<int64_t>(archive->hashTable.size()) -
                        262 * static_cast<int64_t>(archive->nameList.size()) -
                        static_cast<int64_t>(archive->endOfData) - archive->reservedBytes - 0x10000;
  if (limit < 0 || size > static_cast<uint64_t>(limit)) return false;
  archive->reservedBytes += static_cast<int64_t>(size);
  return true;
}

uint64_t AllocateAtEnd(SFileArchive* archive, uint64_t size, bool raw) {
  ArchiveSpaceLock hold(archive);
  if (!hold.Held() || archive->endOfData == kEndOfDataUnknown) return kEndOfDataUnknown;
  const uint64_t start = archive->endOfData;
  if (!raw) size = AddMD5Room(archive, size);
  archive->reservedBytes -= static_cast<int64_t>(size);
  archive->endOfData += size;
  return start;
}

// --- Hash table

bool InsertHashEntry(SFileArchive* archive, const char* name, const VKAFileEntry& entry, uint32_t blockIndex) {
  return InsertHashEntrySlot(archive, name, entry, blockIndex) >= 0;
}

namespace {

int32_t InsertHashEntrySlot(SFileArchive* archive, const char* name, const VKAFileEntry& entry, uint32_t blockIndex) {
  const uint32_t home = HashString(name, 0);
  int32_t slot = ProbeFreeSlot(archive->hashTable, home);
  if (slot < 0) {
    const uint32_t n = static_cast<uint32_t>(archive->hashTable.size());
    const uint64_t grown = 2ull * n > kInitialHashTableSize ? 2ull * n : kInitialHashTableSize;
    if (grown > 0xFFFFF)
      Kestrune::Platform::WriteStandardError("SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    if (grown <= (1ull << 31) && GrowHashTable(archive, static_cast<uint32_t>(grown)))
      slot = ProbeFreeSlot(archive->hashTable, home);
  }
  if (slot < 0) {
    Kestrune::Platform::WriteStandardError("SFileCreateFile: unable to insert an entry into the hash table!\n");
    return -1;
  }
  const uint64_t ab = HashNameAB(name);
  TablesWriteGuard change = LockTablesForChange(archive);
  VKAHashEntry& e = archive->hashTable[static_cast<uint32_t>(slot)];
  e.nameCheckA = static_cast<uint32_t>(ab);
  e.nameCheckB = static_cast<uint32_t>(ab >> 32);
  e.locale = archive->locale;
  e.platform = archive->platform;
  e.reserved = 0;
  e.blockIndex = blockIndex;
  archive->fileEntries.push_back(entry);
  return slot;
}

}  // namespace

bool GrowHashTable(SFileArchive* archive, uint32_t newSize) {
  if (newSize == 0 || (newSize & (newSize - 1)) != 0) return false;
  if (!EnsureFileNames(archive)) {
    ReleaseFileNames(archive);
    return false;
  }
  // Each slot's name, found through its block index: the name list's records carry the block index
  // of their file, and the name checks of the slot confirm the record. A slot no record confirms is
  // looked up by its name checks among all names (built only when one is needed).
  const FormatVector<VKAHashEntry>& old = archive->hashTable;
  const uint32_t blocks = static_cast<uint32_t>(archive->fileEntries.size());
  constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
  FormatVector<uint32_t> slotOfBlock(blocks, kNoSlot);
  for (uint32_t i = 0; i < old.size(); ++i) {
    const VKAHashEntry& e = old[i];
    if (e.blockIndex < blocks && !IsFillerSlot(archive, e)) slotOfBlock[e.blockIndex] = i;
  }
  FormatVector<VKAHashEntry> table(newSize, VKAHashEntry{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
  FormatVector<uint8_t> placed(old.size(), 0);
  auto place = [&](uint32_t from, uint32_t home) {
    const int32_t slot = ProbeFreeSlot(table, home);
    if (slot < 0) return false;
    table[static_cast<uint32_t>(slot)] = old[from];
    placed[from] = 1;
    return true;
  };
  bool ok = true;
  // In batches: the slots a batch reads and writes are fetched while its names are hashed, so the
  // cache misses of the two tables overlap instead of following one another.
  constexpr size_t kBatch = 16;
  struct Pending {
    uint32_t from;
    uint32_t home;
    uint64_t ab;
  };
  Pending batch[kBatch];
  const auto& records = archive->nameList;
  for (size_t first = 0; ok && first < records.size(); first += kBatch) {
    size_t n = 0;
    for (size_t r = first; r < records.size() && r < first + kBatch; ++r) {
      const FileNameRecord& record = records[r];
      if (record.blockIndex >= blocks) continue;
      const uint32_t from = slotOfBlock[record.blockIndex];
      if (from == kNoSlot) continue;
      __builtin_prefetch(&old[from]);
      Pending& p = batch[n++];
      p.from = from;
      HashNameSlot(record.name, &p.home, &p.ab);
      __builtin_prefetch(&table[p.home & (newSize - 1)], 1);
    }
    for (size_t k = 0; k < n; ++k) {
      const Pending& p = batch[k];
      const VKAHashEntry& e = old[p.from];
      if (placed[p.from] || ((static_cast<uint64_t>(e.nameCheckB) << 32) | e.nameCheckA) != p.ab) continue;
      if (!place(p.from, p.home)) {
        ok = false;
        break;
      }
    }
  }
  std::unordered_map<uint64_t, const char*> names;
  for (uint32_t i = 0; ok && i < old.size(); ++i) {
    const VKAHashEntry& e = old[i];
    if (placed[i] || e.blockIndex >= kHashEntryDeleted || IsFillerSlot(archive, e)) continue;
    if (names.empty()) {
      names.reserve(archive->nameList.size());
      for (const FileNameRecord& record : archive->nameList) names.emplace(HashNameAB(record.name), record.name);
    }
    auto it = names.find((static_cast<uint64_t>(e.nameCheckB) << 32) | e.nameCheckA);
    ok = it != names.end() && place(i, HashString(it->second, 0));
  }
  if (ok) {
    TablesWriteGuard change = LockTablesForChange(archive);
    archive->hashTable.swap(table);
    archive->header.hashTableCount = newSize;
  }
  ReleaseFileNames(archive);
  return ok;
}

// --- Writers of archive structures

bool WriteUserDataHeader(SFileArchive* archive, uint32_t userDataSize) {
  const uint32_t b = archive->header.md5BlockSize;
  if (userDataSize != 0 && b < 512) return false;
  archive->userDataStart = kUserDataHeaderSize;
  archive->userDataSize = userDataSize;
  uint64_t stored = userDataSize;
  uint64_t headerOffset = (stored + kUserDataHeaderSize + 511) & ~uint64_t{511};
  if (b > 0 && headerOffset > b) {
    stored = userDataSize + 16 * ((headerOffset - 1) / b) + 16;
    headerOffset = (stored + kUserDataHeaderSize + 511) & ~uint64_t{511};
  }
  if (stored > UINT32_MAX || headerOffset > UINT32_MAX) return false;
  archive->archiveStart = headerOffset;
  {
    ArchiveSpaceLock hold(archive);
    archive->endOfData = headerOffset + archive->header.headerSize;
  }
  VKAUserDataHeader record;
  record.signature = kUserDataSignature;
  record.userDataSize = static_cast<uint32_t>(stored);
  record.headerOffset = static_cast<uint32_t>(headerOffset);
  uint8_t bytes[kUserDataHeaderSize];
  EncodeUserDataHeader(record, bytes);
  return IOUnit::Write(archive->archiveFile, bytes, 0, sizeof(bytes));
}

bool OpenFileForWrite(const char* name, SFileArchive* archive, uint32_t openFlags, const VKAFileEntry& entry,
                      uint32_t blockIndex, IOUnit** out) {
  *out = nullptr;
  openFlags |= kIOOpenWriter;
  uint32_t mask = kLayerArchivedFile;
  if ((archive->checksumFlags & 0x5u) && !(openFlags & kIOOpenRaw)) mask |= kLayerChecksum;
  if (openFlags & kIOOpenLocking) mask |= kLayerLocking;
  if (entry.flags & kFilePatch) mask |= kLayerDelta;
  IOUnit* unit = nullptr;
  if (!IOUnit::OpenArchivedFile(name, archive, openFlags, &entry, blockIndex, mask, &unit)) return false;
  const uint32_t blockSize = archive->header.md5BlockSize;
  if (blockSize > 0 && (entry.storedSize > 0 || entry.size > 0) &&
      !AttachMD5Validation(unit->Object(), static_cast<int32_t>(blockSize), openFlags)) {
    IOUnit::Release(unit);
    return false;
  }
  *out = unit;
  return true;
}

}  // namespace System_Vekka

using namespace System_Vekka;

void InitCreateArchiveParams(CreateArchiveParams* params) {
  if (params) *params = CreateArchiveParams{};
}

bool SFileCreateArchive(const char* path, uint32_t priority, uint32_t userDataSize, ArchiveHandle* outArchive,
                        const CreateArchiveParams* params) {
  if (outArchive) *outArchive = 0;
  IOUnit* io = nullptr;
  if (!path || !outArchive || !IOUnit::CreateDiskFile(path, 0, 0, 0, &io) || !io) {
    ReportError(kSFileErrorInvalidParameters, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s",
                path ? path : "");
    return false;
  }
  // The new file is this archive's to change: no other open of this process changes it meanwhile.
  uint64_t device = 0, inode = 0;
  const bool claimed = GetFileIdentity(path, &device, &inode) && ClaimFileForChange(device, inode);
  const bool created = SFileCreateArchiveOnIOUnit(io, path, priority, userDataSize, outArchive, params);
  IOUnit::Release(io);
  if (claimed) {
    if (created)
      HandFileClaimTo(*outArchive, device, inode);
    else
      ReleaseFileForChange(device, inode);
  }
  if (!created) {
    ReportError(kSFileErrorInvalidParameters, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path);
    DeleteDiskFile(path);
    return false;
  }
  return true;
}

bool SFileCreateArchiveOnIOUnit(IOUnit* io, const char* name, uint32_t priority, uint32_t userDataSize,
                                ArchiveHandle* outArchive, const CreateArchiveParams* params) {
  if (!outArchive) return false;
  *outArchive = 0;
  if (!io || io->Empty()) return false;
  // Nothing here is seen by other threads before InsertArchive, so the header and backup writes run
  // without the registry mutex.
  SFileArchive* archive = AllocateArchiveObject();
  archive->priority = static_cast<int32_t>(priority);
  archive->openSequence = NextOpenSequence();
  archive->openFlags = kArchiveOpenForChange;
  AddArchiveUse(archive);
  CopyName(archive->path, name, kArchivePathSize);
  archive->archiveFile = new IOUnit(*io);

  if (params) {
    archive->createParams = *params;
  } else {
    archive->createParams = CreateArchiveParams{};
    archive->createParams.sectorSize = 4096;
  }
  if (!IsValidSectorSize(archive->createParams.sectorSize)) {
    CloseArchiveUse(archive);
    return false;
  }
  VKAHeader& header = archive->header;
  header.md5BlockSize = archive->createParams.md5BlockSize;
  header.formatVersion = (archive->createParams.forceVersion3 || header.md5BlockSize > 0) ? 3 : 1;
  header.headerSize = header.formatVersion == 3 ? kHeaderSizeV3 : kHeaderSizeV1;
  archive->checksumFlags = 5;
  archive->compressionList.assign(1, 0x0002);

  archive->archiveStart = 0;
  archive->endOfData = header.headerSize;
  if (userDataSize != 0 && !WriteUserDataHeader(archive, userDataSize)) {
    CloseArchiveUse(archive);
    return false;
  }
  header.hashTablePos = header.headerSize;
  header.blockTablePos = header.headerSize;
  header.hashTablePosHi = 0;
  header.blockTablePosHi = 0;
  header.hashTableCount = 0;
  header.blockTableCount = 0;
  header.extBlockTablePos = 0;
  archive->archiveEnd = archive->archiveStart + header.headerSize;
  // The header goes to disk without its signature: only the write-back at close, once the tables are
  // on disk, signs it. A writer that fails or stops before then leaves no file that passes for an
  // archive (and the write-cache backup, which holds this header, cannot bring one back).
  if (!WriteHeaderBytes(archive, false)) {
    CloseArchiveUse(archive);
    return false;
  }
  WriteCacheBackup(archive);

  archive->preCloseCallback.store(&WriteArchiveChanges, std::memory_order_release);
  archive->namesLoaded = 1;
  archive->namesAcquireCount = 1;
  const uint32_t asked = archive->createParams.hashTableSize;
  const bool usable = asked >= 4 && asked <= kMaxTableEntries && (asked & (asked - 1)) == 0;
  archive->hashTable.assign(usable ? asked : kInitialHashTableSize,
                            VKAHashEntry{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
  archive->fileEntries.clear();
  archive->tablesLoaded.store(1, std::memory_order_release);
  archive->md5IndexBuilt = 0;
  {
    ArchiveSpaceLock space(archive);
    archive->endOfData = kEndOfDataUnknown;
  }
  ComputeEndOfData(archive, header.headerSize);
  InsertArchive(archive);
  *outArchive = archive->Handle();
  return true;
}

bool SFileCreateFile(ArchiveHandle handle, const char* name, uint32_t size, uint32_t flags, IOUnit** outFile) {
  return System_Vekka::CreateArchiveFile(handle, name, size, flags, outFile, false);
}

bool System_Vekka::CreateArchiveFile(ArchiveHandle handle, const char* name, uint32_t size, uint32_t flags,
                                     IOUnit** outFile, bool specialFile) {
  if (outFile) *outFile = nullptr;
  if (!outFile || !name) return false;
  if (!name[0]) {
    ReportError(kSFileErrorInvalidParameter, "SFileCreateFile - SFILE_ERROR_INVALID_PARAMETER - %s", name);
    return false;
  }
  if (std::strpbrk(name, "\r\n")) return false;
  ArchiveLockGuard guard(handle, true);

  if (flags & kCreateDiskFile) {
    // A loose file: the caller's rooted path, or the name under the base path.
    return CreateLooseFile(nullptr, name, flags, outFile);
  }
  if (!guard) return false;
  SFileArchive* archive = guard.Get();
  char joined[kNameBufferSize];
  const char* useName = name;
  if (archive->IsView()) {
    Kestrune::File::JoinPath(joined, sizeof(joined), archive->namePrefix.c_str(), name);
    useName = joined;
    guard.Reset(archive->baseArchive);
    if (!guard) return false;
    archive = guard.Get();
  }
  if (archive->IsFolderArchive()) return CreateLooseFile(archive->namePrefix.c_str(), useName, flags, outFile);

  const uint32_t openFlags = flags & kCreateOpenFlagsMask;
  uint32_t blockFlags = flags & ~(kCreateOpenFlagsMask | kCreateDiskFile);
  if (!BeginArchiveWrite(archive)) return false;

  char stored[kNameBufferSize];
  CopyName(stored, useName, sizeof(stored));
  // The name list keeps names of up to 259 characters; a longer one could never be listed again.
  if (strlen(stored) > kMaxCreateNameLength || strlen(useName) >= sizeof(stored)) return false;
  for (char* p = stored; *p; ++p)
    if (*p == '/') *p = '\\';
  if (!specialFile && IsReservedName(stored)) {
    ReportError(kSFileErrorInvalidParameter, "SFileCreateFile - SFILE_ERROR_INVALID_PARAMETER - %s", name);
    return false;
  }

  // The entry a replacement replaces stays until the new file is complete (see PendingReplacement).
  uint32_t replacedBlock = kNoBlockIndex;
  if (blockFlags & kCreateReplace) {
    const int32_t old = FindHashEntry(archive, stored, true);
    if (old >= 0) replacedBlock = archive->hashTable[static_cast<uint32_t>(old)].blockIndex;
    blockFlags &= ~static_cast<uint32_t>(kCreateReplace);
  } else if (FindHashEntry(archive, stored, false) >= 0) {
    return false;
  }
  // A file more than the reader accepts would make the archive unreadable at close: it is refused now.
  if (!HasRoomForAnotherFile(archive, specialFile)) {
    ReportError(kSFileErrorFileInvalid, "SFileCreateFile - too many files in archive - %s", archive->path);
    return false;
  }
  if (!ReserveArchiveSpace(archive, size)) return false;

  VKAFileEntry entry;
  entry.offset = ~uint64_t{0};
  entry.storedSize = 0;
  entry.size = size;
  entry.flags = blockFlags;
  if ((blockFlags & kFileCompress) && !(blockFlags & kFileSingleUnit)) entry.flags |= kFileSectorChecksums;

  const uint32_t blockIndex = static_cast<uint32_t>(archive->fileEntries.size());
  const int32_t slot = InsertHashEntrySlot(archive, stored, entry, blockIndex);
  if (slot < 0) return false;

  VKAFileEntry unitEntry = entry;
  if (size == 0 || !(unitEntry.flags & kFileCompressMask)) unitEntry.flags &= ~kFileSingleUnit;
  IOUnit* unit = nullptr;
  if (!OpenFileForWrite(stored, archive, openFlags, unitEntry, blockIndex, &unit) || !unit) {
    // Nothing may keep pointing at an entry that never becomes a file.
    UndoInsert(archive, static_cast<uint32_t>(slot), blockIndex);
    ReportError(kSFileErrorFileInvalid, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  FileNameRecord record{};
  CopyName(record.name, stored, sizeof(record.name));
  record.blockIndex = blockIndex;
  archive->nameList.push_back(record);
  if (replacedBlock != kNoBlockIndex) AddReplacement(archive, stored, blockIndex, replacedBlock);
  *outFile = unit;
  return true;
}

bool SFileCreateDeleteMarker(ArchiveHandle handle, const char* name) {
  ArchiveLockGuard guard(handle, true);
  if (!guard || !guard->archiveFile) return false;
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(handle, name, 0, 0, &unit) || !unit) return false;
  // The marker bits go into the unit's own entry too: its close stores that copy.
  IOUnitObject* object = unit->Object();
  const uint32_t blockIndex = object->blockIndex;
  object->entry.flags |= kFileExists | kFileDeleteMarker;
  SFileArchive* archive = guard->IsView() ? GetArchivePtr(guard->baseArchive, false) : guard.Get();
  bool ok = archive && blockIndex < archive->fileEntries.size();
  IOUnit::Release(unit);
  if (ok) {
    VKAFileEntry entry = archive->fileEntries[blockIndex];
    entry.flags |= kFileExists | kFileDeleteMarker;
    StoreFileEntry(archive, blockIndex, entry);
  }
  return ok;
}

uint32_t SFileRemoveFile(ArchiveHandle handle, const char* name, uint32_t flags) {
  if ((!handle && !(flags & kFindLooseOnly)) || (flags & 0x2) || !name) {
    SetLastError(kSFileErrorInvalidParameter);
    return kRemoveFailed;
  }
  static const uint8_t kNoKey[16] = {};
  ArchiveHandle found = 0;
  SFileArchive* holder = nullptr;
  uint32_t blockIndex = kHashEntryEmpty;
  char diskPath[kArchivePathSize] = {};
  const int code = FindFileInOpenArchives(handle, name, kNoKey, flags, &found, &holder, &blockIndex, diskPath);
  uint32_t result = kRemoveFailed;
  if (code == kLookupInArchive && holder) {
    char joined[kNameBufferSize];
    const char* useName = name;
    SFileArchive* view = found ? GetArchivePtr(found, false) : nullptr;
    if (view && view->IsView()) {
      Kestrune::File::JoinPath(joined, sizeof(joined), view->namePrefix.c_str(), name);
      useName = joined;
    }
    ArchiveLockGuard lock(holder, true);
    if (BeginArchiveWrite(holder) && RemoveHashEntry(holder, useName, -1))
      result = kRemovedFromArchive;
    else
      SetLastError(kSFileErrorCannotOpenFile);
  } else if (code == kLookupInFolderArchive || code == kLookupOnDisk) {
    if (diskPath[0] && DeleteDiskFile(diskPath))
      result = kRemovedFromDisk;
    else
      SetLastError(kSFileErrorCannotOpenFile);
  } else {
    SetLastError(kSFileErrorFileNotFound);
  }
  if (holder) ReleaseArchivePtr(holder);
  return result;
}

uint32_t SFileFindFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveHandle* outArchive) {
  static const uint8_t kNoKey[16] = {};
  const int code = SFileFindFileEx(handle, name, kNoKey, flags, outArchive);
  return code < 0 ? 0 : static_cast<uint32_t>(code);
}
