// The archive object and the registry of open archives (private to the archive library).
//
// Every open archive, view and folder archive is an SFileArchive known to the registry. Its address is
// its handle. A handle is turned into the object only by GetArchivePtr, which finds it among the
// registered objects first, so an unknown handle is never dereferenced.
//
// Life of an archive: an open gives it one use (open count 1, reference count 1). Handles that are
// turned into objects for the length of an operation, views (on their base), and the IO stacks of open
// files each hold a reference. The reference count is never revived once it has reached 0: lookups take
// a reference only from an object whose count is still above 0, so the thread that drops the count to
// 0 is alone with the object, removes it from the registry and frees it. Before the last reference
// goes, the pre-close callback (the write-back of a changed archive) runs once on the releasing
// thread, outside the registry mutex, while that reference still keeps the archive alive and
// reachable by its handle.
//
// Lock order: the registry mutex, then an archive's lock, then the base-path mutex, then an archive's
// space mutex. Nothing here takes the registry mutex while holding an archive's lock, and no disk read
// of this code runs under the registry mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "Kestrune/Sys/Allocator_STL.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"

namespace System_Vekka {

struct SFileArchive;

// Run when the last reference goes (the write-back of a changed archive); false reports a failure.
using PreCloseCallback = bool (*)(SFileArchive* archive);

// A name from "(listfile)" (bit-packed archives) or of the writer's name list.
struct FileNameRecord {
  char name[260];
  uint32_t blockIndex;
};

struct MD5Key {
  uint8_t bytes[16];
  bool operator<(const MD5Key& other) const;
};

// A file created to replace an existing entry of the same name. The old entry stays in the tables, and
// the only one that lookups find, until the new file is complete; then it is removed. A new file that
// is not completed is removed instead, and the old entry is left as it was.
struct PendingReplacement {
  uint32_t newBlockIndex;
  uint32_t oldBlockIndex;  // kNoBlockIndex once the old entry is gone
  uint8_t held;            // resolved by the creator (ResolveReplacement), not by the writer's close
  char name[260];          // the name as the tables hold it
};

inline constexpr uint64_t kEndOfDataUnknown = ~uint64_t{0};
inline constexpr uint32_t kArchivePathSize = 1024;

struct SFileArchive final : public ArchiveIO, public ChecksumArchive {
  Kestrune::Thread::Mutex lock;     // recursive; serialises table loading and changes
  IOUnit* archiveFile = nullptr;    // own handle; null for a folder archive
  int32_t priority = 0;
  int32_t openSequence = 0;
  ArchiveHandle baseArchive = 0;    // a view's base
  VKAHeader header{};
  uint64_t archiveStart = 0;
  uint64_t archiveEnd = 0;
  uint64_t userDataStart = 0;
  uint32_t userDataSize = 0;
  uint32_t openFlags = 0;
  CreateArchiveParams createParams{};  // sectorSize is 512 << shift once a header was read
  char path[kArchivePathSize] = {};
  // A view's name with '\\' separators and a trailing '\\', or a folder archive's absolute folder in
  // '\\' form with a trailing '\\'; empty otherwise.
  Kestrune::CoreString namePrefix;
  std::unique_ptr<BetTable> betTable;
  std::unique_ptr<HetTable> hetTable;
  FormatVector<VKAFileEntry> fileEntries;
  FormatVector<VKAHashEntry> hashTable;
  std::map<MD5Key, uint32_t, std::less<MD5Key>, Kestrune::Memory::AllocSTL<std::pair<const MD5Key, uint32_t>>>
      md5Index;
  uint8_t md5IndexBuilt = 0;
  // The count of table changes (every LockTablesForChange and the write-back) when the MD5 index was
  // built: an index built before the last change is built again before a lookup trusts a miss.
  uint64_t md5IndexChanges = 0;
  std::atomic<uint64_t> tablesChanges{0};
  std::atomic<uint8_t> tablesLoaded{0};
  // The tables could not be read (the archive then has empty tables): it must never be changed, since
  // its write-back would store those empty tables over every old file.
  uint8_t tablesUnreadable = 0;
  // Lookups of an archive open for change run beside its writers without the archive's lock: they
  // read the hash table, the file entries and the pending replacements under this lock, shared; every
  // change to those takes it exclusively, on top of the archive's lock. It is the innermost lock:
  // nothing is waited for while it is held. Archives not open for change never change their tables
  // once loaded, and their lookups take no lock.
  mutable std::shared_mutex tablesMutex;
  // Set while the write-back runs: lookups pass the archive by.
  std::atomic<uint8_t> writingBack{0};
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint32_t checksumFlags = 0;
  FormatVector<uint16_t> compressionList;
  uint32_t userDataWord = 0;
  // A local cache of files found in other archives (SFileSetArchiveIsCache): repair may drop a damaged
  // file from it and load it again from the next archive. Other archives keep their files.
  std::atomic<uint8_t> isCache{0};
  std::atomic<PreCloseCallback> preCloseCallback{nullptr};
  FormatVector<FileNameRecord> nameList;
  // Replacements whose new file is still being written; changed under the archive's lock and the
  // tables lock. The count mirrors the list's size, so that lookups of archives without any need not
  // search the list.
  FormatVector<PendingReplacement> pendingReplacements;
  std::atomic<uint32_t> pendingReplacementCount{0};
  uint8_t namesLoaded = 0;
  int32_t namesAcquireCount = 0;
  uint64_t endOfData = kEndOfDataUnknown;
  int64_t reservedBytes = 0;
  Kestrune::Thread::Mutex spaceMutex;
  // The compressed file being appended that holds the space (null: none) and the thread that took it;
  // both guarded by spaceMutex (ArchiveSpaceLock, Kestrune/Vekka/SFile/SFileWrite.h).
  const void* spaceHolder = nullptr;
  std::thread::id spaceHolderThread;
  // Where the tail saved in the write-cache backup begins (0: no backup): the end of data never moves
  // back below it, so that new data cannot go over bytes that only the old tables refer to.
  uint64_t backupTailOffset = 0;
  std::atomic<uint32_t> referenceCount{0};
  std::atomic<uint32_t> openCount{0};
  // The archive file this archive changes, claimed in the library state (ClaimFileForChange) while the
  // archive lives (until its write-back and the backup's removal are done), so that no second change
  // of it starts in this process and no open restores a write-cache backup under it.
  uint8_t changeClaimed = 0;
  uint64_t fileDevice = 0;
  uint64_t fileInode = 0;
  // Bookkeeping of the last release: a pre-close callback ran, and what it reported.
  uint8_t preCloseRan = 0;
  uint8_t preCloseSucceeded = 0;

  ArchiveHandle Handle() const { return reinterpret_cast<ArchiveHandle>(this); }
  bool IsView() const { return baseArchive != 0; }
  bool IsFolderArchive() const { return archiveFile == nullptr && baseArchive == 0; }
  // Whether lookups must take tablesMutex (the tables may change while they read).
  bool TablesMayChange() const { return (openFlags & kArchiveOpenForChange) != 0; }

  // ArchiveIO (what the IO stack asks of the archive that holds an archived file).
  IOUnit* GetArchiveFile() override { return archiveFile; }
  uint32_t GetSectorSize() override { return createParams.sectorSize; }
  uint32_t GetMD5BlockSize() override { return header.md5BlockSize; }
  uint64_t GetArchiveStart() override { return archiveStart; }
  bool IsWritable() override { return (openFlags & kArchiveOpenForChange) != 0; }
  void AddReference() override;
  bool Dereference() override;
  bool AwaitsWriterClose(uint32_t blockIndex) override;
  void WriterClosed(uint32_t blockIndex, bool closed) override;

  // ChecksumArchive (the whole-file CRC-32 and MD5 of files written through the checksum layer).
  // The flags are read under the archive's lock. The store puts only the crc and md5 into block entry
  // blockIndex: the rest of that entry is the file handler's, which stored it as the last byte passed.
  uint32_t GetChecksumFlags() override;
  bool StoreChecksumEntry(uint32_t blockIndex, const VKAFileEntry& entry) override;

  SFileArchive();
  ~SFileArchive();
  SFileArchive(const SFileArchive&) = delete;
  SFileArchive& operator=(const SFileArchive&) = delete;
};

// The library-wide state, created on first use of any archive operation and torn down at process exit
// by the "Kestrune::Vekka" module's shutdown (unless an archive is still open); a caller after that
// gets a new one.
// Search order of the registry: higher priority first, then the higher open sequence (signed), so
// that among equal priorities the most recently opened archive comes first.
struct ArchiveOrder {
  bool operator()(const SFileArchive* a, const SFileArchive* b) const {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->openSequence > b->openSequence;
  }
};

struct ArchiveLibraryState {
  // The open archives in search order, and the same set by identity (for handle lookups). Both are read
  // and changed only under registryMutex.
  std::set<SFileArchive*, ArchiveOrder> registry;
  std::unordered_set<const SFileArchive*> registered;
  Kestrune::Thread::Mutex registryMutex;  // recursive
  uint32_t verificationReportEnabled = 0;  // the verification report hook: never enabled here
  void (*verificationReport)(const char* fileName, const char* report) = nullptr;
  char basePath[260] = {};
  uint8_t skipAttributes = 0;
  uint8_t readRetryOff = 0;
  uint8_t noHeaderRepair = 0;
  Kestrune::Thread::Mutex basePathMutex;  // recursive
  // The archive files (device, inode) that an archive of this process is changing; under registryMutex.
  std::set<std::pair<uint64_t, uint64_t>> filesBeingChanged;
};
ArchiveLibraryState& GetArchiveLibraryState();
// Whether the state exists (made on first use, torn down by the "Kestrune::Vekka" module's shutdown).
bool ArchiveLibraryStateExists();

// ---------------------------------------------------------------------------------------------------
// Seams for later parts of the library. Each is null until the part that provides it installs it
// (from a static initialiser, before the first archive is opened); null means "nothing to do".

struct ArchiveSeams {
  // Restores a pending write-cache backup into an archive file before its header is searched.
  bool (*restoreWriteCacheBackup)(IOUnit* archiveFile) = nullptr;
  // Deletes the write-cache backup of the archive file at path (after a successful write-back).
  void (*deleteWriteCacheBackup)(const char* archiveFilePath) = nullptr;
  // A version-3 header at offset whose MD5 failed: re-fetch and re-check it into buffer (length
  // bytes). True when the buffer now holds a sound header. Null: no repair.
  bool (*repairHeaderV3)(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length) = nullptr;
  // A table region whose MD5 failed: re-fetch it into buffer and check it again. Null: no repair.
  bool (*repairTableRegion)(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length,
                            const uint8_t expectedMD5[16]) = nullptr;
  // An open whose header or tables did not validate, on bytes read from [offset, offset + length) of
  // the archive file: forgets that range so that the next read fetches it again (a streamed file).
  // True when it was forgotten and reading again may give other bytes. Null: no second attempt.
  bool (*forgetArchiveRange)(IOUnit* archiveFile, uint64_t offset, uint64_t length) = nullptr;
  // The last attempt of an open whose header or tables did not validate, on a file whose range was
  // forgotten before: its bytes stay refused (a streamed file names it in the run's messages). Null:
  // nothing is told.
  void (*archiveBytesRefused)(IOUnit* archiveFile) = nullptr;
  // Builds the bit-packed tables in memory from the classic ones (archives opened with 0x0400 that
  // have none stored). Null: the classic tables stay in use.
  void (*buildBitPackedTables)(SFileArchive* archive) = nullptr;
  // Applies "(attributes)" to the loaded tables; false only reports (the tables stay loaded).
  bool (*readAttributeFile)(SFileArchive* archive) = nullptr;
};
ArchiveSeams& GetArchiveSeams();

// ---------------------------------------------------------------------------------------------------
// Objects, uses and references

// A new archive object: zero state, its mutexes made, sector size 16384, no reference yet.
SFileArchive* AllocateArchiveObject();
// The next value of the process-wide open sequence (0x80000000 first, then upwards).
int32_t NextOpenSequence();

// The registered archive of handle, or null. An unknown handle (or one whose archive is already being
// torn down) sets last error 6 and pushes "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE"; 0 gives null
// without an error. With addReference the caller owns one reference (release with ReleaseArchivePtr).
SFileArchive* GetArchivePtr(ArchiveHandle handle, bool addReference);
// Drops one reference; the last one runs the pre-close callback and frees the archive. False only when
// the callback reported failure.
bool DereferenceArchive(SFileArchive* archive);
// false for null, else DereferenceArchive.
bool ReleaseArchivePtr(SFileArchive* archive);
// Under the registry mutex, for an archive found in the registry: one reference more, unless its count
// already reached 0 (it is being torn down and must not come back); false then.
bool TryAddArchiveReference(SFileArchive* archive);
// Open count + 1, reference count + 1 (every open does this once).
void AddArchiveUse(SFileArchive* archive);
// Open count - 1, then DereferenceArchive.
bool CloseArchiveUse(SFileArchive* archive);
// Puts the archive into the registry (search order: priority, then open sequence, both higher first).
void InsertArchive(SFileArchive* archive);

// The identity (device, inode) of the file at path; false when it cannot be had.
bool GetFileIdentity(const char* path, uint64_t* device, uint64_t* inode);
// Claims the file (device, inode) for a change: false when an archive of this process is changing it
// already. The claim is handed to the archive that makes the change (HandFileClaimTo: released at
// once when the handle is not valid), which releases it when it is torn down (ReleaseFileClaim);
// a change that never got an archive releases it with ReleaseFileForChange.
bool ClaimFileForChange(uint64_t device, uint64_t inode);
void ReleaseFileForChange(uint64_t device, uint64_t inode);
void HandFileClaimTo(ArchiveHandle handle, uint64_t device, uint64_t inode);
void ReleaseFileClaim(SFileArchive* archive);
// Whether an archive of this process is changing the file (device, inode).
bool IsFileBeingChanged(uint64_t device, uint64_t inode);

// The lookup-side view of an archive's tables: a shared hold of tablesMutex for archives open for
// change, nothing for others. Never held while waiting for the archive's lock or for space.
class TablesReadGuard {
 public:
  explicit TablesReadGuard(const SFileArchive* archive)
      : archive_(archive && archive->TablesMayChange() ? archive : nullptr) {
    if (archive_) archive_->tablesMutex.lock_shared();
  }
  ~TablesReadGuard() {
    if (archive_) archive_->tablesMutex.unlock_shared();
  }
  TablesReadGuard(const TablesReadGuard&) = delete;
  TablesReadGuard& operator=(const TablesReadGuard&) = delete;

 private:
  const SFileArchive* archive_;
};
// GetFileEntry under the tables' read guard (for callers that hold neither lock).
bool GetFileEntryShared(SFileArchive* archive, uint32_t blockIndex, VKAFileEntry* entry);
// The change side: tablesMutex held exclusively (the caller holds the archive's lock as well).
using TablesWriteGuard = std::unique_lock<std::shared_mutex>;
inline TablesWriteGuard LockTablesForChange(SFileArchive* archive) {
  TablesWriteGuard guard(archive->tablesMutex);
  archive->tablesChanges.fetch_add(1, std::memory_order_acq_rel);
  return guard;
}
// Appends the source of an open file: the display name of the view it was opened through, else its
// archive's path, else "<<Direct File>>"; then "\n".
void AppendOpenFileSource(IOUnitObject* stack, std::string* text);

// A reference to an archive (and, when asked, its lock) for a scope. The lock is taken only after the
// registry lookup has finished.
class ArchiveLockGuard {
 public:
  ArchiveLockGuard() = default;
  // Looks the handle up (GetArchivePtr with a reference); empty when it is not valid.
  explicit ArchiveLockGuard(ArchiveHandle handle, bool lock = true);
  // For an archive the caller already holds a reference to: one more reference, no registry lookup.
  explicit ArchiveLockGuard(SFileArchive* held, bool lock = true);
  ~ArchiveLockGuard();
  ArchiveLockGuard(const ArchiveLockGuard&) = delete;
  ArchiveLockGuard& operator=(const ArchiveLockGuard&) = delete;

  // Releases the current archive and takes the archive of handle, locked when this guard was locked.
  void Reset(ArchiveHandle handle);
  // Unlocks (when locked) and drops the reference; returns the release's result (false when empty).
  bool Release();

  SFileArchive* Get() const { return archive_; }
  SFileArchive* operator->() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }
  bool Locked() const { return locked_; }

 private:
  void Take(SFileArchive* referenced, bool lock);
  SFileArchive* archive_ = nullptr;
  bool locked_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Replacing files (SFileCreateFile with kCreateReplace)

// Records that the new entry newBlockIndex replaces oldBlockIndex. Under the archive's lock.
void AddReplacement(SFileArchive* archive, const char* name, uint32_t newBlockIndex, uint32_t oldBlockIndex);
// The pending replacement whose new entry is blockIndex, or null. Under the archive's lock.
PendingReplacement* FindReplacement(SFileArchive* archive, uint32_t blockIndex);
// Whether blockIndex is the new entry of a pending replacement (lookups pass over it).
bool IsUnfinishedReplacement(SFileArchive* archive, uint32_t blockIndex);
// Leaves the outcome of the replacement by newBlockIndex to ResolveReplacement, called by the
// creator after the writer's release (no-op when newBlockIndex replaces nothing).
void HoldReplacement(SFileArchive* archive, uint32_t newBlockIndex);
// Ends the replacement by newBlockIndex: with keep and a complete new file, the old entry is removed;
// otherwise the new entry is, and the old one stays. No-op when newBlockIndex replaces nothing.
void ResolveReplacement(SFileArchive* archive, uint32_t newBlockIndex, bool keep);
// The hash slot that points at blockIndex, or -1.
int32_t FindHashSlotOfBlock(const SFileArchive* archive, uint32_t blockIndex);

// SFileCreateFile; with specialFile the names of the special files are accepted (the write-back
// creates "(listfile)" and "(attributes)" through it).
bool CreateArchiveFile(ArchiveHandle handle, const char* name, uint32_t size, uint32_t flags, IOUnit** outFile,
                       bool specialFile);

// ---------------------------------------------------------------------------------------------------
// Opening

// Header search, validation and registration of an archive object that has its archive file, flags and
// one use. On failure the caller drops that use (which frees the object).
bool OpenArchiveObject(SFileArchive* archive, uint32_t flags, ArchiveHandle* outArchive);
// Loads the archive's tables once (idempotent; a view loads its base's). The caller holds a reference.
// False when they could not be read: the archive then has empty tables that find nothing.
// Runs under the archive's lock and reads the disk, and what it calls (the "(attributes)" reader) may
// look handles up: never call it while holding the registry mutex. Searches across the open archives
// take references under the registry mutex, release it, and load tables afterwards.
bool LoadArchiveTables(SFileArchive* archive);
// Empty tables: hashCount empty hash entries, no file entries, no bit-packed tables; marks the tables
// loaded.
void ResetArchiveTables(SFileArchive* archive, uint32_t hashCount);
// A folder archive over folder (always true).
bool OpenDirectoryArchive(const char* folder, int32_t priority, uint32_t flags, ArchiveHandle* outArchive);
// name joined under the base path and made absolute into out (1024 bytes). False (and an empty out)
// for names that would leave the base path, or when the result does not fit.
bool ResolveDiskPath(const char* name, char* out);
// ResolveDiskPath of the part of name after its last separator.
bool ResolveDiskPathByFileName(const char* name, char* out);
// The name of the archive library's file as it lies on the disk, for a call of the system: the library
// names files in either separator form, so every '\\' becomes '/', and components that differ in letter
// case are looked up as the file layer's opens do. Every native call on a name the library was given
// (the archive's own path, its write-cache backup's) takes it through here.
std::string OnDiskName(const char* path);
// Deletes the archive library's file on disk at path (either separator form, letter case resolved as
// the file layer's opens do) through the descriptor of its folder, reached without following a link
// that another user may have made (Kestrune::Platform::DeleteUnfollowed): a folder on the way swapped
// for a link is never deleted in.
bool DeleteDiskFile(const char* path);

}  // namespace System_Vekka
