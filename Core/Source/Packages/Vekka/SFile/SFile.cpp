// Finding and reading files: lookups by name (and MD5) in one archive or across the registry, loose
// files on disk and in folder archives, opening archived files, reading, loading whole files, the name
// list of bit-packed archives and the handle-based entry points.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <strings.h>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Sys/Sync.h"
#include "Status/FormatIntoBuffer.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
constexpr uint32_t kPathSize = 1024;
constexpr uint32_t kMaxListedName = 259;

// One reference to an archive for a scope (dropped by the destructor).
class ArchivePtr {
 public:
  ArchivePtr() = default;
  explicit ArchivePtr(SFileArchive* referenced) : archive_(referenced) {}
  ~ArchivePtr() { ReleaseArchivePtr(archive_); }
  ArchivePtr(const ArchivePtr&) = delete;
  ArchivePtr& operator=(const ArchivePtr&) = delete;
  void Reset(SFileArchive* referenced) {
    ReleaseArchivePtr(archive_);
    archive_ = referenced;
  }
  SFileArchive* get() const { return archive_; }
  SFileArchive* operator->() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }

 private:
  SFileArchive* archive_ = nullptr;
};

// The registry's archives in search order, each with a reference of its own, taken under the registry
// mutex (archives whose last reference is already gone are left out: they are being torn down).
struct ArchiveSnapshot {
  static constexpr size_t kInline = 16;
  SFileArchive* inlineSlots[kInline];
  std::vector<SFileArchive*> more;
  size_t count = 0;

  ArchiveSnapshot() = default;
  ArchiveSnapshot(const ArchiveSnapshot&) = delete;
  ArchiveSnapshot& operator=(const ArchiveSnapshot&) = delete;
  ~ArchiveSnapshot() {
    for (size_t i = 0; i < count; ++i) DereferenceArchive(At(i));
  }
  SFileArchive* At(size_t i) const { return i < kInline ? inlineSlots[i] : more[i - kInline]; }

  // after: start behind this archive (nothing when it is not registered); else from the first.
  void Take(SFileArchive* after) {
    ArchiveLibraryState& state = GetArchiveLibraryState();
    Kestrune::Thread::ScopedLock hold(&state.registryMutex);
    auto it = state.registry.begin();
    if (after) {
      if (state.registered.find(after) == state.registered.end()) return;
      it = state.registry.find(after);
      if (it == state.registry.end()) return;
      ++it;
    }
    for (; it != state.registry.end(); ++it) {
      SFileArchive* archive = *it;
      if (!TryAddArchiveReference(archive)) continue;
      if (count < kInline)
        inlineSlots[count] = archive;
      else
        more.push_back(archive);
      ++count;
    }
  }
};

uint32_t EntryCount(const SFileArchive* archive) {
  if (archive->betTable) return archive->betTable->fileCount;
  return static_cast<uint32_t>(archive->fileEntries.size());
}

bool KeyIsEmpty(const uint8_t* key) {
  if (!key) return true;
  for (int i = 0; i < 16; ++i)
    if (key[i]) return false;
  return true;
}

// true when a name taken from outside stays below any root it is joined to: relative, no ".."
// component, no NUL, something left once "." and empty components are dropped.
bool IsContainedName(const char* name) {
  char scratch[kPathSize];
  return Kestrune::File::JoinPathContained(scratch, sizeof scratch, "/", name);
}

bool IsLooseFile(const char* path) { return Kestrune::File::GetPathType(path) == Kestrune::File::kPathFile; }

// Looks for a loose file: mode 0x2 the name's last component under the base path, then mode 0x1 the
// name itself when rooted (the caller asked for a disk path) or the name under the base path. Relative
// names with ".." components are never joined.
bool FindLooseFile(const char* name, uint32_t mode, char* outPath) {
  outPath[0] = '\0';
  if (!name || !name[0]) return false;
  if (mode & kFindLooseByFileName) {
    const char* last = Kestrune::File::FindFileName(name);
    if (last[0] && IsContainedName(last) && ResolveDiskPathByFileName(name, outPath) && IsLooseFile(outPath))
      return true;
    outPath[0] = '\0';
  }
  if (mode & kFindLooseByName) {
    if (Kestrune::File::GetRootLength(name) != 0) {
      if (Kestrune::String::Length(name) >= kPathSize) return false;  // refused, never cut
      Kestrune::String::Copy(outPath, name, kPathSize);
    } else if (!IsContainedName(name) || !ResolveDiskPath(name, outPath)) {
      outPath[0] = '\0';
      return false;
    }
    if (IsLooseFile(outPath)) return true;
    outPath[0] = '\0';
  }
  return false;
}

// A loose file at the prefixed name of a folder archive (the prefix is the folder's absolute path).
bool FindLooseInFolder(const SFileArchive* archive, const char* name, char* outPath) {
  outPath[0] = '\0';
  const Kestrune::CoreString& prefix = archive->namePrefix;
  if (prefix.empty()) return false;
  if (!Kestrune::File::JoinPathContained(outPath, kPathSize, prefix.c_str(), name)) return false;
  if (IsLooseFile(outPath)) return true;
  outPath[0] = '\0';
  return false;
}

int CheckLooseFile(SFileArchive* archive, const char* prefixedName, const char* name, bool prefixApplied,
                   uint32_t flags, LookupState* state) {
  if (archive->archiveFile || archive->baseArchive) {
    if (prefixApplied && (flags & kFindLooseByName) && FindLooseFile(prefixedName, kFindLooseByName, state->diskPath))
      return kLookupOnDisk;
    return kLookupInArchive;  // go on with the tables
  }
  // Folder archive.
  if (!state->diskChecked || prefixApplied) {
    if (FindLooseInFolder(archive, name, state->diskPath)) {
      state->holder = archive;
      return kLookupInFolderArchive;
    }
    if (!prefixApplied) state->diskChecked = true;
  }
  return kLookupNotFound;
}

// Builds the archive's MD5 index (under the archive lock) from its loaded tables: the MD5 of every
// existing entry, the lowest block index kept for duplicates. Built again when the tables changed
// since (a file added, rewritten or removed) or when a lookup found an entry of it stale.
void EnsureMD5Index(SFileArchive* archive) {
  ArchiveLockGuard guard(archive);
  const uint64_t changes = archive->tablesChanges.load(std::memory_order_acquire);
  if (archive->md5IndexBuilt && archive->md5IndexChanges == changes) return;
  TablesReadGuard read(archive);
  archive->md5Index.clear();
  const uint32_t count = EntryCount(archive);
  for (uint32_t i = 0; i < count; ++i) {
    VKAFileEntry entry;
    if (!GetFileEntry(archive, i, &entry) || !(entry.flags & kFileExists)) continue;
    MD5Key key;
    std::memcpy(key.bytes, entry.md5, 16);
    if (KeyIsEmpty(key.bytes)) continue;
    archive->md5Index.emplace(key, i);  // keeps the first, lowest index
  }
  archive->md5IndexChanges = changes;
  archive->md5IndexBuilt = 1;
}

uint32_t FindInMD5Index(SFileArchive* archive, const uint8_t* key) {
  EnsureMD5Index(archive);
  MD5Key k;
  std::memcpy(k.bytes, key, 16);
  ArchiveLockGuard guard(archive);
  auto it = archive->md5Index.find(k);
  return it == archive->md5Index.end() ? kNoIndex : it->second;
}

// The block index of an existing entry with the MD5, or none. The tables are loaded first (a fresh
// archive's index is never built from tables not read yet); a hit whose entry no longer holds that
// MD5 (changed where no change was counted) has the index built again once.
uint32_t LookupMD5(SFileArchive* archive, const uint8_t* key) {
  // A folder archive has no entries (its files are loose files).
  if (!archive->archiveFile || !LoadArchiveTables(archive)) return kNoIndex;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint32_t blockIndex = FindInMD5Index(archive, key);
    if (blockIndex == kNoIndex) return kNoIndex;
    VKAFileEntry entry;
    bool current = false;
    {
      TablesReadGuard read(archive);
      current = GetFileEntry(archive, blockIndex, &entry) && (entry.flags & kFileExists) &&
                std::memcmp(entry.md5, key, 16) == 0;
    }
    if (current) return blockIndex;
    ArchiveLockGuard guard(archive);
    archive->md5IndexBuilt = 0;
  }
  return kNoIndex;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Entries

bool GetFileEntry(SFileArchive* archive, uint32_t blockIndex, VKAFileEntry* entry) {
  *entry = VKAFileEntry{};
  if (archive->betTable) {
    const BetTable& bet = *archive->betTable;
    if (blockIndex >= bet.fileCount) return false;
    if (!ReadBetRecord(bet, blockIndex, entry)) {
      *entry = VKAFileEntry{};
      return true;
    }
    const uint32_t flags = archive->openFlags;
    if ((flags & kOpenKeepCRC) && blockIndex < bet.crcs.size()) entry->crc = bet.crcs[blockIndex];
    if ((flags & kOpenKeepMD5) && (blockIndex + 1ull) * 16 <= bet.md5s.size())
      std::memcpy(entry->md5, &bet.md5s[blockIndex * 16ull], 16);
    if ((flags & kOpenKeepTime) && blockIndex < bet.times.size()) entry->time = bet.times[blockIndex];
    if ((flags & kOpenKeepPatchBit) && (blockIndex >> 3) < bet.patchBits.size())
      entry->patchBit = (bet.patchBits[blockIndex >> 3] >> (7 - (blockIndex & 7))) & 1;
    if (!bet.verifyBits.empty() && blockIndex < bet.fileCount) {
      const Kestrune::BitField& bits = bet.verifyBits.field;
      entry->verifyFlag = (bits.bytes[blockIndex >> 3] >> (blockIndex & 7)) & 1;
    }
    return true;
  }
  if (blockIndex >= archive->fileEntries.size()) return false;
  *entry = archive->fileEntries[blockIndex];
  return true;
}

void StoreFileEntry(SFileArchive* archive, uint32_t blockIndex, const VKAFileEntry& entry) {
  TablesWriteGuard change = LockTablesForChange(archive);
  if (blockIndex < archive->fileEntries.size()) archive->fileEntries[blockIndex] = entry;
}

bool GetFileEntryShared(SFileArchive* archive, uint32_t blockIndex, VKAFileEntry* entry) {
  TablesReadGuard read(archive);
  return GetFileEntry(archive, blockIndex, entry);
}

uint32_t SFileArchive::GetChecksumFlags() {
  Kestrune::Thread::ScopedLock guard(&lock);
  return checksumFlags;
}

bool SFileArchive::StoreChecksumEntry(uint32_t blockIndex, const VKAFileEntry& entry) {
  Kestrune::Thread::ScopedLock guard(&lock);
  TablesWriteGuard change = LockTablesForChange(this);
  if (blockIndex >= fileEntries.size()) return blockIndex == kNoBlockIndex;
  VKAFileEntry& stored = fileEntries[blockIndex];
  stored.crc = entry.crc;
  std::memcpy(stored.md5, entry.md5, sizeof(stored.md5));
  return true;
}

void SetVerifyFlag(SFileArchive* archive, uint32_t blockIndex, uint8_t value) {
  TablesWriteGuard change = LockTablesForChange(archive);
  if (blockIndex < archive->fileEntries.size()) {
    archive->fileEntries[blockIndex].verifyFlag = value;
  } else if (archive->betTable && (archive->openFlags & kOpenVerifyBits)) {
    SetBetVerifyBit(*archive->betTable, blockIndex, value != 0);
  }
}

// ---------------------------------------------------------------------------------------------------
// Lookups

int32_t FindHashEntry(SFileArchive* archive, const char* name, bool allowFallback) {
  if (!LoadArchiveTables(archive)) return -1;
  const auto& table = archive->hashTable;
  const uint32_t count = static_cast<uint32_t>(table.size());
  if (count == 0 || (count & (count - 1)) != 0) return -1;
  uint32_t homeHash = 0;
  uint64_t ab = 0;
  HashNameSlot(name, &homeHash, &ab);
  const uint32_t home = homeHash & (count - 1);
  if (table[home].blockIndex == kHashEntryEmpty) return -1;
  const uint32_t a = static_cast<uint32_t>(ab), b = static_cast<uint32_t>(ab >> 32);
  int32_t candidate = -1;
  uint32_t i = home;
  do {
    const VKAHashEntry& e = table[i];
    if (e.blockIndex == kHashEntryEmpty) break;
    // A file that replaces this name is not found until it is complete: the entry it replaces is.
    if (e.nameCheckA == a && e.nameCheckB == b && e.blockIndex != kHashEntryDeleted &&
        !IsUnfinishedReplacement(archive, e.blockIndex)) {
      if (e.locale == archive->locale && e.platform == archive->platform) return static_cast<int32_t>(i);
      if (allowFallback && (e.locale == 0 || e.locale == archive->locale) &&
          (e.platform == 0 || e.platform == archive->platform))
        candidate = static_cast<int32_t>(i);
    }
    i = (i + 1) & (count - 1);
  } while (i != home);
  return candidate;
}

namespace {
// The entry at blockIndex as a lookup's result: its MD5 checked against the key, the delete marker told
// apart. Under the tables' read guard.
int TakeFoundEntry(SFileArchive* tables, uint32_t blockIndex, bool haveKey, const uint8_t* extraKey,
                   LookupState* state);
}  // namespace

bool JoinNamePrefix(const char* prefix, const char* name, char* out, uint32_t outSize) {
  const uint32_t p = Kestrune::String::Length(prefix), n = Kestrune::String::Length(name);
  if (static_cast<uint64_t>(p) + n >= outSize) return false;  // refused, never cut
  std::memcpy(out, prefix, p);
  std::memcpy(out + p, name, n);
  out[p + n] = '\0';
  return true;
}

int FindFileInArchive(SFileArchive* archive, const char* name, uint64_t nameHash, const uint8_t* extraKey,
                      uint32_t flags, LookupState* state) {
  if (!(flags & kFindClosedArchives) && archive->openCount.load() < 1) return kLookupNotFound;
  const bool haveKey = !KeyIsEmpty(extraKey);
  uint32_t blockIndex = kNoIndex;
  // The archive's own index: a view holds no entries, so through a view a file is found by name only.
  if (haveKey && !archive->baseArchive) blockIndex = LookupMD5(archive, extraKey);

  ArchivePtr base;  // the base of a view, held for the rest of the search
  SFileArchive* tables = archive;
  if (archive->baseArchive) {
    base.Reset(GetArchivePtr(archive->baseArchive, true));
    if (!base) return kLookupNotFound;
    tables = base.get();
  }

  if (blockIndex != kNoIndex) {
    // An index hit is taken when its entry is still there; otherwise the name decides.
    int code = kLookupNotFound;
    {
      TablesReadGuard read(tables);
      if (tables->writingBack.load(std::memory_order_acquire)) return kLookupNotFound;
      code = TakeFoundEntry(tables, blockIndex, haveKey, extraKey, state);
    }
    if (code != kLookupNotFound) return code;
    blockIndex = kNoIndex;
  }
  if (name) {
    const bool prefixApplied = !archive->namePrefix.empty();
    char prefixed[kPathSize];
    const char* lookupName = name;
    if (prefixApplied) {
      if (!JoinNamePrefix(archive->namePrefix.c_str(), name, prefixed, sizeof prefixed)) return kLookupNotFound;
      lookupName = prefixed;
    }
    const int loose = CheckLooseFile(archive, lookupName, name, prefixApplied, flags, state);
    if (loose != kLookupInArchive) return loose;
    if (!LoadArchiveTables(tables)) return kLookupNotFound;
    // The tables of an archive being changed are read under its tables lock (a writer may be adding
    // entries or growing the hash table meanwhile); the entry is copied before the lock goes.
    TablesReadGuard read(tables);
    if (tables->writingBack.load(std::memory_order_acquire)) return kLookupNotFound;
    if (tables->hashTable.empty()) {
      if (!tables->hetTable || !tables->betTable) return kLookupNotFound;
      uint64_t hash = nameHash;
      if (prefixApplied) {
        hash = HashName64(lookupName);
      } else if (hash == 0) {
        if (!state->haveNameHash64) {
          state->nameHash64 = HashName64(name);
          state->haveNameHash64 = true;
        }
        hash = state->nameHash64;
      }
      const int64_t index = HetFind(*tables->hetTable, hash, *tables->betTable);
      if (index >= 0) blockIndex = static_cast<uint32_t>(index);
    } else {
      const int32_t slot = FindHashEntry(tables, lookupName, true);
      if (slot >= 0) blockIndex = tables->hashTable[static_cast<uint32_t>(slot)].blockIndex;
    }
    if (blockIndex == kNoIndex) return kLookupNotFound;
    return TakeFoundEntry(tables, blockIndex, haveKey, extraKey, state);
  }
  return kLookupNotFound;
}

namespace {

int TakeFoundEntry(SFileArchive* tables, uint32_t blockIndex, bool haveKey, const uint8_t* extraKey,
                   LookupState* state) {
  VKAFileEntry entry;
  if (!GetFileEntry(tables, blockIndex, &entry)) return kLookupNotFound;
  if (haveKey && std::memcmp(entry.md5, extraKey, 16) != 0) return kLookupNotFound;
  if (!(entry.flags & kFileExists)) return kLookupNotFound;
  state->holder = tables;
  state->blockIndex = blockIndex;
  return (entry.flags & kFileDeleteMarker) ? kLookupDeleteMarker : kLookupInArchive;
}

}  // namespace

int FindFileInOpenArchives(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags,
                           ArchiveHandle* outHandle, SFileArchive** outArchive, uint32_t* outBlockIndex, char* diskPath) {
  if (outHandle) *outHandle = 0;
  if (outArchive) *outArchive = nullptr;
  if (outBlockIndex) *outBlockIndex = kNoIndex;
  if (diskPath) diskPath[0] = '\0';

  ArchivePtr given;
  if (handle) {
    given.Reset(GetArchivePtr(handle, true));
    if (!given) return kLookupNotFound;
  }

  LookupState state;
  int code = kLookupNotFound;
  if ((flags & (kFindLooseByName | kFindLooseByFileName)) && FindLooseFile(name, flags & 0x3u, state.diskPath))
    code = kLookupOnDisk;
  ArchiveHandle foundUnder = 0;
  ArchiveSnapshot snapshot;
  if (code == kLookupNotFound && !(flags & kFindLooseOnly) && name) {
    const uint64_t hash = 0;  // worked out by the first archive with bit-packed tables (LookupState)
    if (given && !(flags & kFindAfterHandle)) {
      code = FindFileInArchive(given.get(), name, hash, extraKey, flags, &state);
      foundUnder = handle;
    } else {
      // The registry's archives in order, each with a reference, taken under the registry mutex; the
      // search runs outside it, so loading an archive's tables never waits for the registry mutex while
      // another thread holds that mutex and waits for the archive's lock.
      snapshot.Take(given ? given.get() : nullptr);
      for (size_t i = 0; i < snapshot.count; ++i) {
        SFileArchive* archive = snapshot.At(i);
        state.holder = nullptr;
        code = FindFileInArchive(archive, name, hash, extraKey, flags, &state);
        if (code != kLookupNotFound) {
          foundUnder = archive->Handle();
          break;
        }
      }
    }
  }
  if (code == kLookupInArchive || code == kLookupInFolderArchive || code == kLookupDeleteMarker) {
    if (outArchive && state.holder) {
      state.holder->AddReference();
      *outArchive = state.holder;
    }
    if (outHandle) *outHandle = foundUnder;
    if (code == kLookupInArchive && outBlockIndex) *outBlockIndex = state.blockIndex;
  }
  if (diskPath) Kestrune::String::Copy(diskPath, state.diskPath, kPathSize);
  return code;
}

bool FindFileEntry(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, ArchiveHandle* outHandle,
                   VKAFileEntry* entry) {
  SFileArchive* archive = nullptr;
  uint32_t blockIndex = kNoIndex;
  ArchiveHandle found = 0;
  const int code = FindFileInOpenArchives(handle, name, extraKey, flags, &found, &archive, &blockIndex, nullptr);
  bool ok = false;
  if (code == kLookupInArchive && archive) ok = GetFileEntryShared(archive, blockIndex, entry);
  if (archive) ReleaseArchivePtr(archive);
  if (outHandle) *outHandle = ok ? found : 0;
  return ok;
}

bool FindFileAndArchive(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, FoundFile* out) {
  *out = FoundFile{};
  SFileArchive* archive = nullptr;
  uint32_t blockIndex = kNoIndex;
  ArchiveHandle found = 0;
  const int code = FindFileInOpenArchives(handle, name, extraKey, flags, &found, &archive, &blockIndex, nullptr);
  bool ok = false;
  if (code == kLookupInArchive && archive && GetFileEntryShared(archive, blockIndex, &out->entry)) {
    ok = true;
    out->archiveHandle = handle ? handle : archive->Handle();
    out->streamHandle = IOUnit::GetStreamHandle(archive->archiveFile);
  }
  if (archive) ReleaseArchivePtr(archive);
  return ok;
}

// ---------------------------------------------------------------------------------------------------
// Opening

bool OpenArchivedFile(const char* name, ArchiveHandle handleUsed, SFileArchive* archive, const VKAFileEntry& entry,
                      uint32_t blockIndex, uint32_t flags, IOUnit** out) {
  *out = nullptr;
  const bool keepsChecksums = (archive->checksumFlags & 0x5u) != 0;
  uint32_t mask = IOUnit::ReadMask(flags, entry, keepsChecksums);
  IOUnit* unit = nullptr;
  if (!IOUnit::OpenArchivedFile(name, archive, flags, &entry, blockIndex, mask, &unit)) return false;
  // In an archive with MD5 blocks every block read is checked against the digests behind the file's
  // stored bytes; files with metadata (delta files) set up their own validation.
  const uint32_t blockSize = archive->header.md5BlockSize;
  if (blockSize > 0 && !(entry.flags & kFileMetadataMask) && (entry.storedSize > 0 || entry.size > 0) &&
      !AttachMD5Validation(unit->Object(), static_cast<int32_t>(blockSize), flags & ~uint32_t{kIOOpenWriter})) {
    IOUnit::Release(unit);
    return false;
  }
  if (handleUsed != archive->Handle()) unit->Object()->requestedArchive = reinterpret_cast<void*>(handleUsed);
  *out = unit;
  return true;
}

}  // namespace System_Vekka

using namespace System_Vekka;

int SFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, IOUnit** out) {
  if (out) *out = nullptr;
  if (!out) return kOpenFailed;
  SFileArchive* holder = nullptr;
  ArchiveHandle found = 0;
  uint32_t blockIndex = kNoIndex;
  char diskPath[kPathSize];
  const int code = FindFileInOpenArchives(handle, name, extraKey, flags, &found, &holder, &blockIndex, diskPath);
  int result = kOpenFailed;
  uint32_t error = kSFileErrorFileNotFound;
  IOUnit* unit = nullptr;
  if (code == kLookupInArchive && holder) {
    VKAFileEntry entry;
    if (!GetFileEntryShared(holder, blockIndex, &entry) || !(entry.flags & kFileExists) ||
        (!(entry.flags & kFileTransformMask) && entry.storedSize != entry.size)) {
      error = kSFileErrorFileInvalid;
    } else if (OpenArchivedFile(name, found, holder, entry, blockIndex, flags, &unit)) {
      result = kOpenedFromArchive;
    } else {
      error = kSFileErrorCannotOpenFile;
    }
  } else if (code == kLookupInFolderArchive || code == kLookupOnDisk) {
    if (IOUnit::OpenDiskFile(name, flags, diskPath, 0, &unit)) {
      result = kOpenedFromDisk;
    } else {
      error = kSFileErrorCannotOpenFile;
    }
  }
  const bool released = holder ? ReleaseArchivePtr(holder) : true;
  if (unit && released) {
    *out = unit;
    return result;
  }
  if (unit) IOUnit::Release(unit);
  if (name && name[0])
    ReportError(error, "SFileOpenFileEx - %s", name);
  else
    SetLastError(error);
  return kOpenFailed;
}

int SFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, IOUnit** out) {
  return SFileOpenFileEx(handle, name, nullptr, flags, out);
}

int SFileFindFileEx(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, ArchiveHandle* outHandle) {
  ArchiveHandle found = 0;
  int code = FindFileInOpenArchives(handle, name, extraKey, flags, &found, nullptr, nullptr, nullptr);
  if (code == kLookupDeleteMarker) code = kLookupNotFound;
  if (outHandle) *outHandle = code == kLookupNotFound ? 0 : found;
  return code;
}

namespace {
bool ReadRetryOff() {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  Kestrune::Thread::ScopedLock hold(&state.basePathMutex);
  return state.readRetryOff != 0;
}
}  // namespace

bool SFileReadFile(IOUnit* unit, void* buffer, uint32_t count, uint32_t* read) {
  if (unit == nullptr) {
    if (read) *read = 0;
    SetLastError(kSFileErrorInvalidHandle);
    return false;
  }
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  const uint64_t position = object ? object->position : ~0ull;
  uint32_t got = 0;
  bool ok = IOUnit::Read(unit, buffer, position, count, &got);
  // A failed read is tried once more when the repair fetched the file again (or swapped the unit onto
  // another archive's copy), else when retries are on.
  if (!ok && (RepairAndReopen(unit) || !ReadRetryOff())) {
    got = 0;
    object = unit->Object();
    ok = IOUnit::Read(unit, buffer, position, count, &got);
  }
  if (!ok) got = 0;
  // The archived-file layer moves the position itself; set it from the start of this read so that a
  // unit of any kind ends exactly behind the bytes read.
  if (object) object->position = position + got;
  if (read) *read = got;
  if (got < count) SetLastError(kSFileErrorHandleEOF);
  if (!ok) {
    auto* owner = object ? dynamic_cast<SFileArchive*>(object->archive) : nullptr;
    const char* fileName = IOUnit::GetFileName(unit);
    if (owner)
      PushError(kSFileErrorReadFailed, "SFileReadFile - %s - %s", owner->path, fileName);
    else
      PushError(kSFileErrorReadFailed, "SFileReadFile - %s", fileName);
  }
  return ok;
}

bool SFileSetReadRetry(bool on) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  Kestrune::Thread::ScopedLock hold(&state.basePathMutex);
  state.readRetryOff = on ? 0 : 1;
  return true;
}

namespace {

// Opens the file and checks that size + extra bytes can be held in memory.
bool OpenForLoad(ArchiveHandle handle, const char* name, uint32_t extra, uint32_t flags, IOUnit** unit, uint32_t* size) {
  *unit = nullptr;
  if (!SFileOpenFileEx(handle, name, nullptr, flags, unit)) return false;
  const uint64_t fileSize = IOUnit::GetSize(*unit);
  // An archived file's claimed size must be one its stored bytes can back: it is allocated below.
  IOUnitObject* object = (*unit)->Object();
  const bool backed = !object || !object->archive ||
                      fileSize <= LargestBackedSize(object->entry, object->archive->GetSectorSize(),
                                                    AvailableStoredBytes(object));
  // "(listfile)" and "(attributes)" are written whole, never as delta files: a delta entry's size would
  // be the claim of a patch result, which no stored size backs.
  const bool specialDelta = object && object->archive && (object->entry.flags & kFileMetadataMask) &&
                            (strcasecmp(name, kListfileName) == 0 || strcasecmp(name, kAttributesName) == 0);
  if (fileSize == ~0ull || fileSize + extra > kMaxLoadFileSize || !backed || specialDelta) {
    SetLastError(kSFileErrorFileInvalid);
    IOUnit::Release(*unit);
    *unit = nullptr;
    return false;
  }
  *size = static_cast<uint32_t>(fileSize);
  return true;
}

bool ReadWhole(IOUnit* unit, uint8_t* buffer, uint32_t size) {
  uint32_t got = 0;
  if (!SFileReadFile(unit, buffer, size, &got)) return false;
  return got == size;
}

}  // namespace

bool SFileLoadFile(ArchiveHandle handle, const char* name, void** buffer, uint32_t* size, uint32_t extra, uint32_t flags) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  if (!buffer) return false;
  IOUnit* unit = nullptr;
  uint32_t fileSize = 0;
  if (!OpenForLoad(handle, name, extra, flags, &unit, &fileSize)) return false;
  auto* block = static_cast<uint8_t*>(Kestrune::Memory::Allocate(fileSize + extra, 0, __FILE__, __LINE__, "SFileLoadFile"));
  const bool ok = ReadWhole(unit, block, fileSize);
  if (ok) {
    std::memset(block + fileSize, 0, extra);
    *buffer = block;
    if (size) *size = fileSize;
  } else {
    Kestrune::Memory::Free(block, 0, __FILE__, __LINE__, "SFileLoadFile");
  }
  IOUnit::Release(unit);
  return ok;
}

bool ReadFileIntoBuffer(ArchiveHandle handle, const char* name, void* buffer, size_t capacity, uint32_t* size,
                        uint32_t extra, uint32_t flags) {
  if (size) *size = 0;
  IOUnit* unit = nullptr;
  uint32_t fileSize = 0;
  if (!buffer || !OpenForLoad(handle, name, extra, flags, &unit, &fileSize)) return false;
  bool ok = false;
  if (static_cast<uint64_t>(fileSize) + extra > capacity) {
    SetLastError(kSFileErrorInvalidParameter);
  } else {
    auto* bytes = static_cast<uint8_t*>(buffer);
    ok = ReadWhole(unit, bytes, fileSize);
    if (ok) {
      std::memset(bytes + fileSize, 0, extra);
      if (size) *size = fileSize;
    }
  }
  IOUnit::Release(unit);
  return ok;
}

bool SFileGetFileName(IOUnit* unit, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return true;
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  Kestrune::String::Copy(buffer, object && object->name ? object->name : "", size);
  return true;
}

bool SFileGetFileMD5(IOUnit* unit, uint8_t* md5) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  if (object)
    std::memcpy(md5, object->entry.md5, 16);
  else
    std::memset(md5, 0, 16);
  for (int i = 0; i < 16; ++i)
    if (md5[i]) return true;
  return false;
}

namespace System_Vekka {

const char* ListfileLineReader::Next(bool* added) {
  if (added) *added = false;
  if (cursor_ < end_) {
    char* line = cursor_;
    char* p = cursor_;
    while (p < end_ && *p != '\r' && *p != '\n') ++p;
    if (p < end_) {
      const bool cr = *p == '\r';
      *p++ = '\0';
      if (cr && p < end_ && *p == '\n') ++p;
      cursor_ = p;
      return line;
    }
    cursor_ = end_;  // a last line without a line end is not read
  }
  static const char* const kAdded[] = {kListfileName, kAttributesName};
  if (addedIndex_ < 2) {
    if (added) *added = true;
    return kAdded[addedIndex_++];
  }
  return nullptr;
}

bool LoadNamesFromListfile(SFileArchive* archive) {
  void* text = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive->Handle(), kListfileName, &text, &size, 1, kFindClosedArchives)) {
    archive->namesLoaded = 0;
    return false;
  }
  ListfileLineReader reader(static_cast<char*>(text), size);
  bool added = false;
  while (const char* line = reader.Next(&added)) {
    if (added) continue;
    FileNameRecord record{};
    Kestrune::String::Copy(record.name, line, kMaxListedName + 1);
    int64_t index = -1;
    if (archive->hetTable && archive->betTable) index = HetFindName(*archive->hetTable, line, *archive->betTable);
    record.blockIndex = static_cast<uint32_t>(index);
    archive->nameList.push_back(record);
  }
  Kestrune::Memory::Free(text, 0, __FILE__, __LINE__, "LoadNamesFromListfile");
  archive->namesLoaded = 1;
  return true;
}

bool EnsureFileNames(SFileArchive* archive) {
  ArchiveLockGuard guard(archive);
  if (archive->namesAcquireCount < 1) {
    LoadArchiveTables(archive);
    // Archives with classic tables get their names from the listfile reader of the name list.
    if (archive->hetTable && archive->hashTable.empty())
      LoadNamesFromListfile(archive);
    else
      LoadListfileNames(archive);
  }
  ++archive->namesAcquireCount;
  return archive->namesLoaded != 0;
}

void ReleaseFileNames(SFileArchive* archive) {
  ArchiveLockGuard guard(archive);
  if (--archive->namesAcquireCount > 0) return;
  FormatVector<FileNameRecord>().swap(archive->nameList);
  archive->namesLoaded = 0;
}

uint64_t GetStoredSizeWithBlockMD5s(uint64_t storedSize, ArchiveHandle handle) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  if (!archive) return storedSize;
  SFileArchive* tables = archive.get();
  ArchivePtr base;
  if (tables->baseArchive) {
    base.Reset(GetArchivePtr(tables->baseArchive, true));
    if (base) tables = base.get();
  }
  const uint32_t blockSize = tables->header.md5BlockSize;
  if (blockSize == 0) return storedSize;
  return storedSize + 16 * ((storedSize + blockSize - 1) / blockSize);
}

}  // namespace System_Vekka

// ---------------------------------------------------------------------------------------------------
// Handle-based entry points

bool SFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags) {
  ArchiveLockGuard guard(handle);
  if (!guard) return false;
  if (flags) *flags = guard->checksumFlags;
  return true;
}

bool SFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags) {
  ArchiveLockGuard guard(handle);
  if (!guard) return false;
  guard->checksumFlags = flags;
  return true;
}

bool SFileSetCompressionList(ArchiveHandle handle, uint32_t count, const uint16_t* entries) {
  ArchiveLockGuard guard(handle);
  if (!guard) return false;
  guard->compressionList.clear();
  if (entries) guard->compressionList.assign(entries, entries + count);
  return true;
}

bool SFileSetArchiveUserData(ArchiveHandle handle, uint32_t word) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  if (!archive) return false;
  archive->userDataWord = word;
  return true;
}

bool SFileSetArchiveIsCache(ArchiveHandle handle, bool isCache) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  if (!archive) return false;
  archive->isCache.store(isCache ? 1 : 0);
  return true;
}

bool SFileIsArchiveCache(ArchiveHandle handle) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  return archive && archive->isCache.load() != 0;
}

uint32_t SFileGetArchiveUserData(ArchiveHandle handle) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  return archive ? archive->userDataWord : 0;
}

bool SFileGetArchivePriority(ArchiveHandle handle, int32_t* priority) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  if (priority) *priority = archive ? archive->priority : 0;
  return static_cast<bool>(archive);
}

bool SFileIsArchiveFileBacked(ArchiveHandle handle, uint8_t* fileBacked) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  if (fileBacked) *fileBacked = archive && archive->archiveFile ? 1 : 0;
  return true;
}

bool SFileGetArchiveFileHandle(ArchiveHandle handle, IOUnit** out) {
  if (out) *out = nullptr;
  ArchivePtr archive(GetArchivePtr(handle, true));
  if (!archive || !archive->archiveFile || !out) return false;
  *out = new IOUnit(*archive->archiveFile);
  return true;
}

bool SFileReopenArchiveFile(ArchiveHandle handle) {
  ArchiveLockGuard guard(handle);
  if (!guard) return false;
  if (guard->archiveFile && guard->archiveFile->Object()) IOUnit::Reopen(guard->archiveFile->Object());
  return true;
}

uint32_t SFileGetCreateMD5BlockSize(ArchiveHandle handle) {
  ArchivePtr archive(GetArchivePtr(handle, true));
  return archive ? archive->createParams.md5BlockSize : 0;
}

bool SFileCanCopyFileFast(IOUnit* source, ArchiveHandle destination, uint32_t copyFlags, uint32_t word1, uint32_t word2) {
  if ((copyFlags & 0x100000u) || word1 || word2) return false;
  IOUnitObject* object = source ? source->Object() : nullptr;
  if (!object || (object->entry.flags & kFileCipherMask) || !object->archive) return false;
  auto* ownerArchive = dynamic_cast<SFileArchive*>(object->archive);
  if (!ownerArchive) return false;
  ArchivePtr owner(GetArchivePtr(ownerArchive->Handle(), true));
  ArchivePtr target(GetArchivePtr(destination, true));
  return owner && target && owner->archiveFile && target->archiveFile;
}

namespace {

std::atomic<RangeLocalityByName> gLocalityByName{nullptr};
std::atomic<RangeLocalityByHandle> gLocalityByHandle{nullptr};

// The locality of a range of any length, asked in pieces a 32-bit length holds: 0 when a piece is
// missing, else 2 when a piece is being fetched, else 1.
template <typename Ask>
int RangeLocality(uint64_t offset, uint64_t length, Ask ask) {
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  int result = 1;
  for (uint64_t at = 0; at < length && offset + at <= static_cast<uint64_t>(INT64_MAX); at += kPiece) {
    const int piece = ask(static_cast<int64_t>(offset + at), static_cast<uint32_t>(std::min(kPiece, length - at)));
    if (piece == 0) return 0;
    if (piece == 2) result = 2;
  }
  return result;
}

}  // namespace

void System_Vekka::SetRangeLocalityFunctions(RangeLocalityByName byName, RangeLocalityByHandle byHandle) {
  gLocalityByName.store(byName, std::memory_order_release);
  gLocalityByHandle.store(byHandle, std::memory_order_release);
}

int SFileGetFileLocality(IOUnit* unit, uint32_t request, bool force) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  if (!object) return 1;
  if (!force && object->entry.patchBit) return 0;
  (void)request;
  const VKAFileEntry& entry = object->entry;
  if (auto* owner = object->archive ? dynamic_cast<SFileArchive*>(object->archive) : nullptr) {
    RangeLocalityByName byName = gLocalityByName.load(std::memory_order_acquire);
    if (!byName) return 1;
    const uint64_t length = GetStoredSizeWithBlockMD5s(entry.storedSize, owner->Handle());
    return RangeLocality(entry.offset, length, [&](int64_t at, uint32_t n) { return byName(owner->path, at, n); });
  }
  RangeLocalityByHandle byHandle = gLocalityByHandle.load(std::memory_order_acquire);
  if (object->file && object->file->streamRecord && byHandle)
    return RangeLocality(entry.offset, entry.storedSize, [&](int64_t at, uint32_t n) { return byHandle(object->file, at, n); });
  return 1;
}
