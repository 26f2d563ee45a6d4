// Preparing archives for change, the write-cache backup and its restore, removing names, file times.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/SFile/SFileCopy.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Platform/StandardError.h"
#include "Platform/Unfollowed.h"
#include "System/FilePosix.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

using Kestrune::File::PosixFile;
using Kestrune::Thread::ScopedLock;

constexpr uint32_t kBackupCreateMode = 0xC03;  // read, write, created anew
constexpr uint32_t kBackupOpenMode = 0x1001;   // read, existing only
constexpr uint32_t kDiskReadWrite = 0x4;  // IOUnit::OpenDiskFile: read and write
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(INT64_MAX);

// A saturating a + b: an end beyond any file position stays beyond it.
uint64_t EndOf(uint64_t offset, uint64_t size) { return offset > kMaxFileOffset - std::min(size, kMaxFileOffset) ? kNoFileOffset : offset + size; }

bool ReadFileExact(PosixFile* file, uint8_t* buffer, uint64_t offset, uint32_t count) {
  uint32_t got = count;
  return Kestrune::File::ReadAt(file, buffer, static_cast<int64_t>(offset), &got, 0) && got == count;
}

bool WriteFileExact(PosixFile* file, const uint8_t* buffer, uint64_t offset, uint32_t count) {
  uint32_t put = count;
  return Kestrune::File::WriteAt(file, buffer, static_cast<int64_t>(offset), &put, 0) && put == count;
}

// The header and the tail, from the archive unit to the backup or back (a tail can be large: the
// copier moves it in pieces).
bool CopyUnitToFile(IOUnit* from, uint64_t fromOffset, PosixFile* to, uint64_t toOffset, uint32_t size) {
  RangeCopier copier;
  copier.Init(from, to);
  return copier.CopyRange(fromOffset, toOffset, size);
}

bool CopyFileToUnit(PosixFile* from, uint64_t fromOffset, IOUnit* to, uint64_t toOffset, uint32_t size) {
  RangeCopier copier;
  copier.Init(from, to);
  return copier.CopyRange(fromOffset, toOffset, size);
}

bool SyncFile(PosixFile* file) {
  Kestrune::File::FileParams params{};
  params.op = Kestrune::File::kOpFlush;
  params.file = file;
  return Kestrune::File::CallTop(&params);
}

uint64_t FileSize(PosixFile* file) {
  Kestrune::File::FileInfo info{};
  if (!Kestrune::File::GetFileInfo(file, &info) || info.size == Kestrune::File::kNoSize) return kNoFileOffset;
  return info.size;
}

// Whether a record read from a backup can be applied to an archive file of fileSize bytes: the saved
// sizes match the backup's length, the header lies in front of the tail, and the tail starts inside
// the archive file (a backup of another, longer file is never applied to this one).
bool RecordIsSound(const WriteCacheBackupRecord& r, uint64_t backupSize, uint64_t fileSize) {
  if (r.headerSize != 32 && r.headerSize != 44 && r.headerSize != 208) return false;
  if (backupSize != uint64_t{kWriteCacheBackupRecordSize} + r.headerSize + r.tailSize) return false;
  if (r.headerOffset > kMaxFileOffset - r.headerSize || r.tailOffset > kMaxFileOffset - r.tailSize) return false;
  if (r.headerOffset + r.headerSize > r.tailOffset) return false;
  return fileSize != kNoFileOffset && r.tailOffset <= fileSize;
}

void ClearExistsAndStore(SFileArchive* archive, uint32_t blockIndex, VKAFileEntry* entry) {
  entry->flags &= ~kFileExists;
  StoreFileEntry(archive, blockIndex, *entry);
}

// A handle of the POSIX layer, with a descriptor of its own (streamed handles have none).
bool HasDescriptor(const PosixFile* file) { return file && !file->streamRecord && file->fd >= 0; }

// A new backup is readable where the archive is, and writable by its owner alone.
mode_t BackupMode(const PosixFile* archiveFile) {
  struct stat info {};
  if (!HasDescriptor(archiveFile) || fstat(archiveFile->fd, &info) != 0) return 0600;
  return 0600 | (info.st_mode & 044);
}


void LogIgnoredBackup(const char* backupPath, const std::string& why) {
  Kestrune::Platform::PrintStandardError("Write-cache backup not restored, %s: \"%s\"\n", why.c_str(), backupPath);
}

// The backup and the archive file as they were found at their names.
struct TrustedPair {
  struct stat backupInfo {};
  struct stat archiveInfo {};
};

// Whether the file layer's handle is the object that was checked. A handle without a descriptor of its
// own (a streamed file) is the layer's, which resolves names itself; the names were checked.
bool IsCheckedObject(const PosixFile* file, const struct stat& checked) {
  if (!file) return false;
  if (!HasDescriptor(file)) return file->streamRecord != nullptr;
  struct stat info {};
  return fstat(file->fd, &info) == 0 && info.st_dev == checked.st_dev && info.st_ino == checked.st_ino;
}

// Whether the backup beside the archive may be applied to it. Another user may have put a backup, or a
// link in the archive's place, into a folder they can write: both are opened without following a link
// at their names and judged on the descriptors. Both must be regular files of one owner, the backup
// writable by nobody else, and the archive the file the unit has open. Anything else is logged and
// left alone. No backup at all is no restore, silently.
bool CheckBackup(IOUnit* unit, const char* archivePath, const char* backupPath, TrustedPair* out) {
  namespace P = Kestrune::Platform;
  const int backupFd = P::OpenUnfollowed(AT_FDCWD, OnDiskName(backupPath).c_str(), O_RDONLY, &out->backupInfo);
  if (backupFd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) LogIgnoredBackup(backupPath, "the backup is " + P::OpenFailureReason(errno));
    return false;
  }
  close(backupFd);
  const int archiveFd = P::OpenUnfollowed(AT_FDCWD, OnDiskName(archivePath).c_str(), O_RDONLY, &out->archiveInfo);
  if (archiveFd < 0) {
    LogIgnoredBackup(backupPath, "the archive is " + P::OpenFailureReason(errno));
    return false;
  }
  close(archiveFd);
  std::string why = P::UntrustedReason(out->backupInfo, P::kTrustRegularFile | P::kTrustNotGroupWritable | P::kTrustNotOthersWritable);
  if (!why.empty()) {
    why = "the backup is " + why;
  } else if (!(why = P::UntrustedReason(out->archiveInfo, P::kTrustRegularFile)).empty()) {
    why = "the archive is " + why;
  } else if (out->backupInfo.st_uid != out->archiveInfo.st_uid) {
    why = "the backup is owned by user " + std::to_string(out->backupInfo.st_uid) + ", the archive by user " +
          std::to_string(out->archiveInfo.st_uid);
  } else if (!IsCheckedObject(IOUnit::GetStreamHandle(unit), out->archiveInfo)) {
    why = "the archive at its name is not the file that was opened";
  }
  if (why.empty()) return true;
  LogIgnoredBackup(backupPath, why);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The backup record

void EncodeWriteCacheBackupRecord(const WriteCacheBackupRecord& record, uint8_t* out) {
  StoreLE64(out, record.headerOffset);
  StoreLE32(out + 8, record.headerSize);
  StoreLE64(out + 12, record.tailOffset);
  StoreLE32(out + 20, record.tailSize);
}

WriteCacheBackupRecord DecodeWriteCacheBackupRecord(const uint8_t* bytes) {
  WriteCacheBackupRecord record;
  record.headerOffset = LoadLE64(bytes);
  record.headerSize = LoadLE32(bytes + 8);
  record.tailOffset = LoadLE64(bytes + 12);
  record.tailSize = LoadLE32(bytes + 20);
  return record;
}

uint32_t BackupHeaderSize(uint16_t formatVersion) {
  if (formatVersion == 0) return 32;
  return formatVersion < 3 ? 44 : 208;
}

void MakeWriteCacheBackupName(Kestrune::CoreString* out, const char* archiveFilePath) {
  out->assign(archiveFilePath ? archiveFilePath : "");
  out->append(kWriteCacheBackupSuffix);
}

std::string OnDiskName(const char* path) {
  std::string slashed = path != nullptr ? path : "";
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string resolved;
  return Kestrune::File::Posix::ResolveCase(slashed.c_str(), &resolved, false) ? resolved : slashed;
}

bool DeleteDiskFile(const char* path) {
  const std::string onDisk = OnDiskName(path);
  return !onDisk.empty() && Kestrune::Platform::DeleteUnfollowed(onDisk);
}

void DeleteWriteCacheBackup(const char* archiveFilePath) {
  Kestrune::CoreString name;
  MakeWriteCacheBackupName(&name, archiveFilePath);
  DeleteDiskFile(name.c_str());
}

// ---------------------------------------------------------------------------------------------------
// Offsets and the end of data

uint64_t GetFileOffsetByName(SFileArchive* archive, const char* name) {
  uint32_t blockIndex = kHashEntryEmpty;
  if (!archive->hashTable.empty()) {
    const int32_t slot = FindHashEntry(archive, name, true);
    if (slot < 0) return kNoFileOffset;
    blockIndex = archive->hashTable[static_cast<size_t>(slot)].blockIndex;
  } else {
    if (!archive->hetTable || !archive->betTable) return kNoFileOffset;
    const int64_t index = HetFindName(*archive->hetTable, name, *archive->betTable);
    if (index < 0 || index > static_cast<int64_t>(UINT32_MAX)) return kNoFileOffset;
    blockIndex = static_cast<uint32_t>(index);
  }
  VKAFileEntry entry;
  if (!GetFileEntry(archive, blockIndex, &entry)) return kNoFileOffset;
  return entry.offset;
}

uint64_t GetSpecialFilesStart(SFileArchive* archive) {
  int64_t start = static_cast<int64_t>(kNoFileOffset);
  for (const char* name : {kAttributesName, kListfileName, kSignatureName})
    start = std::min(start, static_cast<int64_t>(GetFileOffsetByName(archive, name)));
  return static_cast<uint64_t>(start);
}

uint64_t FindEndOfData(SFileArchive* archive, uint32_t headerSize) {
  uint64_t end = EndOf(archive->archiveStart, headerSize);
  const uint32_t md5BlockSize = archive->header.md5BlockSize;
  auto take = [&](const VKAFileEntry& entry) {
    if (!(entry.flags & kFileExists)) return;
    uint64_t stored = entry.storedSize;
    if (md5BlockSize >= 1 && stored > 0) stored += 16 * ((stored - 1) / md5BlockSize) + 16;
    // Every existing entry's data lies below the end (also when entries overlap or come unordered).
    end = std::max(end, EndOf(entry.offset, stored));
  };
  if (archive->betTable) {
    for (uint32_t i = 0; i < archive->betTable->fileCount; ++i) {
      VKAFileEntry entry;
      if (GetFileEntry(archive, i, &entry)) take(entry);
    }
  } else {
    for (const VKAFileEntry& entry : archive->fileEntries) take(entry);
  }
  return end;
}

void ComputeEndOfData(SFileArchive* archive, uint32_t headerSize) {
  ArchiveSpaceLock space(archive);
  if (!space.Held() || archive->endOfData != kEndOfDataUnknown) return;
  archive->reservedBytes = 0;
  archive->endOfData = FindEndOfData(archive, headerSize);
}

// ---------------------------------------------------------------------------------------------------
// The write-cache backup

namespace {

enum class BackupOutcome { kWritten, kNotNeeded, kFailed };

// The backup of WriteCacheBackup. kNotNeeded: the archive file has no name on disk (a unit made by the
// caller, such as a memory file), so no crash can leave a half-changed file behind that a backup could
// restore. A failed backup is deleted; the file layer's last error stays the failing step's.
BackupOutcome WriteBackup(SFileArchive* archive) {
  IOUnit* file = archive->archiveFile;
  if (!file || file->Empty() || archive->preCloseCallback.load() || !(archive->openFlags & kArchiveOpenForChange))
    return BackupOutcome::kFailed;
  if (!*IOUnit::GetName(file)) return BackupOutcome::kNotNeeded;
  Kestrune::CoreString path;
  MakeWriteCacheBackupName(&path, IOUnit::GetName(file));

  WriteCacheBackupRecord record;
  record.headerOffset = archive->archiveStart;
  record.headerSize = BackupHeaderSize(archive->header.formatVersion);
  // The tail is everything that new data and the new tables may cover: from the first special file, or
  // from the end of the entries' data when that comes first (the tables lie behind it), to the end.
  const uint64_t archiveEnd = std::max(archive->archiveEnd, EndOf(archive->archiveStart, record.headerSize));
  uint64_t tail = std::min(GetSpecialFilesStart(archive), FindEndOfData(archive, archive->header.headerSize));
  tail = std::max(std::min(tail, archiveEnd), EndOf(archive->archiveStart, record.headerSize));
  record.tailOffset = tail;
  if (archiveEnd - tail > UINT32_MAX) return BackupOutcome::kFailed;  // the record cannot describe such a tail
  record.tailSize = static_cast<uint32_t>(archiveEnd - tail);

  // The archive's folder may be one that other users can write (a shared install's): the backup is made
  // without following a link on the way to it or at its name, and written only when what lies at its
  // name is a regular file of this user with no other name, so a planted link or file never takes the
  // archive's bytes elsewhere.
  const std::string onDisk = OnDiskName(path.c_str());
  struct stat info {};
  const int made = Kestrune::Platform::OpenPathUnfollowed(onDisk, O_RDWR | O_CREAT, &info, nullptr, 0600);
  if (made >= 0 && (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_nlink != 1)) {
    close(made);
    Kestrune::File::SetLastError(Kestrune::File::kErrorOpenRefused);
    return BackupOutcome::kFailed;
  }
  if (made < 0) {
    Kestrune::File::SetLastError(Kestrune::File::kErrorOpenRefused);
    return BackupOutcome::kFailed;
  }
  PosixFile* backup = nullptr;
  bool opened = false;
  {
    const Kestrune::File::OpenWithDescriptor reopen(made, onDisk.c_str());
    opened = Kestrune::File::Open(onDisk.c_str(), kBackupCreateMode, &backup) && backup;
  }
  close(made);
  if (!opened) return BackupOutcome::kFailed;
  // Only the owner may write it, whatever the umask: a restore trusts no backup that others can write.
  if (HasDescriptor(backup)) fchmod(backup->fd, BackupMode(IOUnit::GetStreamHandle(file)));
  uint8_t bytes[kWriteCacheBackupRecordSize];
  EncodeWriteCacheBackupRecord(record, bytes);
  // The record goes last, after the bytes behind it reached the disk: a backup whose record is
  // present is complete.
  bool ok = CopyUnitToFile(file, record.headerOffset, backup, kWriteCacheBackupRecordSize, record.headerSize) &&
            CopyUnitToFile(file, record.tailOffset, backup, uint64_t{kWriteCacheBackupRecordSize} + record.headerSize,
                           record.tailSize) &&
            SyncFile(backup) && WriteFileExact(backup, bytes, 0, kWriteCacheBackupRecordSize) && SyncFile(backup);
  const int32_t writeError = ok ? 0 : Kestrune::File::GetLastError();
  ok = Kestrune::File::Close(backup) && ok;
  if (!ok) {
    const int32_t error = writeError ? writeError : Kestrune::File::GetLastError();
    DeleteDiskFile(path.c_str());
    Kestrune::File::SetLastError(error);
    return BackupOutcome::kFailed;
  }
  archive->backupTailOffset = record.tailOffset;
  return BackupOutcome::kWritten;
}

}  // namespace

bool WriteCacheBackup(SFileArchive* archive) { return WriteBackup(archive) == BackupOutcome::kWritten; }

bool RestoreWriteCacheBackup(IOUnit* unit) {
  const char* name = IOUnit::GetName(unit);
  if (!name || !*name) return false;
  Kestrune::CoreString path;
  MakeWriteCacheBackupName(&path, name);
  TrustedPair checked;
  if (!CheckBackup(unit, name, path.c_str(), &checked)) return false;
  PosixFile* backup = nullptr;
  if (!Kestrune::File::Open(path.c_str(), kBackupOpenMode, &backup) || !backup) return false;
  if (!IsCheckedObject(backup, checked.backupInfo)) {
    LogIgnoredBackup(path.c_str(), "it was replaced while it was checked");
    Kestrune::File::Close(backup);
    return false;
  }

  uint8_t bytes[kWriteCacheBackupRecordSize];
  const WriteCacheBackupRecord record = ReadFileExact(backup, bytes, 0, kWriteCacheBackupRecordSize)
                                            ? DecodeWriteCacheBackupRecord(bytes)
                                            : WriteCacheBackupRecord{};
  // A backup that is incomplete or does not fit this file is left alone, and so is the archive.
  if (!RecordIsSound(record, FileSize(backup), IOUnit::GetSize(unit))) {
    Kestrune::File::Close(backup);
    return false;
  }
  // The restore writes through a unit of its own, which must reach the archive file that was checked.
  IOUnit* target = nullptr;
  const uint64_t tailAt = uint64_t{kWriteCacheBackupRecordSize} + record.headerSize;
  bool ok = IOUnit::OpenDiskFile(name, kDiskReadWrite, nullptr, 0, &target) && target;
  if (ok && !IsCheckedObject(IOUnit::GetStreamHandle(target), checked.archiveInfo)) {
    LogIgnoredBackup(path.c_str(), "the archive was replaced while it was checked");
    ok = false;
  }
  ok = ok && CopyFileToUnit(backup, tailAt, target, record.tailOffset, record.tailSize) &&
       CopyFileToUnit(backup, kWriteCacheBackupRecordSize, target, record.headerOffset, record.headerSize) &&
       IOUnit::SetSize(target, record.tailOffset + record.tailSize) && IOUnit::Flush(target);
  if (target) ok = IOUnit::Release(target) && ok;
  ok = Kestrune::File::Close(backup) && ok;
  // Deleted only once the archive file holds the old state on disk; a restore cut short is done again.
  if (ok) DeleteDiskFile(path.c_str());
  return ok;
}

bool WriteCacheBackupLiesBeside(const char* archiveFilePath) {
  Kestrune::CoreString path;
  MakeWriteCacheBackupName(&path, archiveFilePath);
  struct stat info {};
  return lstat(OnDiskName(path.c_str()).c_str(), &info) == 0;
}

// ---------------------------------------------------------------------------------------------------
// Preparing for change

bool BeginArchiveWrite(SFileArchive* archive) {
  if (!archive || !(archive->openFlags & kArchiveOpenForChange)) return false;
  ScopedLock guard(&archive->lock);
  if (!archive->archiveFile || archive->archiveFile->Empty() || archive->preCloseCallback.load()) return true;
  // Tables that could not be read are empty in memory: written back, they would lose every old file.
  if (!LoadArchiveTables(archive) || archive->tablesUnreadable) {
    ReportError(kSFileErrorNotArchive, "BeginArchiveWrite - archive tables not loaded - %s", archive->path);
    return false;
  }
  // No backup, no change: the archive is left as it was. The failing write's error (the file layer's
  // code, such as 28 for a full disk) is the library's last error and stays the file layer's.
  if (WriteBackup(archive) == BackupOutcome::kFailed) {
    const int32_t error = Kestrune::File::GetLastError();
    ReportError(error > 0 ? static_cast<uint32_t>(error) : uint32_t{kSFileErrorCannotCreateCopyFile},
                "BeginArchiveWrite - writing the write-cache backup failed - %s", archive->path);
    Kestrune::File::SetLastError(error);
    return false;
  }
  ComputeEndOfData(archive, archive->header.headerSize);
  EnsureFileNames(archive);  // released by the write-back
  RemoveHashEntry(archive, kAttributesName, -1);
  RemoveHashEntry(archive, kSignatureName, -1);
  RemoveHashEntry(archive, kListfileName, -1);
  // Until the write-back writes the header again, the file is not taken for an archive.
  const uint8_t zeros[4] = {};
  IOUnit::Write(archive->archiveFile, zeros, archive->archiveStart, sizeof zeros);
  archive->preCloseCallback.store(WriteArchiveChanges);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Replacing files

namespace {

void EraseReplacement(SFileArchive* archive, const PendingReplacement* record) {
  TablesWriteGuard change = LockTablesForChange(archive);
  auto& list = archive->pendingReplacements;
  list.erase(list.begin() + (record - list.data()));
  archive->pendingReplacementCount.store(static_cast<uint32_t>(list.size()), std::memory_order_release);
}

}  // namespace

void AddReplacement(SFileArchive* archive, const char* name, uint32_t newBlockIndex, uint32_t oldBlockIndex) {
  ScopedLock guard(&archive->lock);
  PendingReplacement record{};
  record.newBlockIndex = newBlockIndex;
  record.oldBlockIndex = oldBlockIndex;
  const size_t n = strnlen(name, sizeof(record.name) - 1);
  std::memcpy(record.name, name, n);
  record.name[n] = 0;
  TablesWriteGuard change = LockTablesForChange(archive);
  archive->pendingReplacements.push_back(record);
  archive->pendingReplacementCount.store(static_cast<uint32_t>(archive->pendingReplacements.size()),
                                         std::memory_order_release);
}

PendingReplacement* FindReplacement(SFileArchive* archive, uint32_t blockIndex) {
  for (PendingReplacement& record : archive->pendingReplacements)
    if (record.newBlockIndex == blockIndex) return &record;
  return nullptr;
}

// Asked by lookups, which hold the archive's lock or its tables' read guard (the list changes only
// under both the archive's lock and the tables lock).
bool IsUnfinishedReplacement(SFileArchive* archive, uint32_t blockIndex) {
  if (archive->pendingReplacementCount.load(std::memory_order_acquire) == 0) return false;
  return FindReplacement(archive, blockIndex) != nullptr;
}

void HoldReplacement(SFileArchive* archive, uint32_t newBlockIndex) {
  if (!archive) return;
  ScopedLock guard(&archive->lock);
  if (PendingReplacement* record = FindReplacement(archive, newBlockIndex)) record->held = 1;
}

int32_t FindHashSlotOfBlock(const SFileArchive* archive, uint32_t blockIndex) {
  const auto& table = archive->hashTable;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].blockIndex == blockIndex) return static_cast<int32_t>(i);
  return -1;
}

void ResolveReplacement(SFileArchive* archive, uint32_t newBlockIndex, bool keep) {
  if (!archive) return;
  ScopedLock guard(&archive->lock);
  PendingReplacement* record = FindReplacement(archive, newBlockIndex);
  if (!record) return;
  char name[sizeof(record->name)];
  std::memcpy(name, record->name, sizeof(name));
  VKAFileEntry entry;
  const bool complete = keep && GetFileEntry(archive, newBlockIndex, &entry) && (entry.flags & kFileExists);
  // The entry that goes: the old one when the new file is complete, else the new one.
  const uint32_t leaving = complete ? record->oldBlockIndex : newBlockIndex;
  const int32_t slot = leaving == kNoBlockIndex ? -1 : FindHashSlotOfBlock(archive, leaving);
  if (slot >= 0) RemoveHashEntry(archive, name, slot);
  // Removing the new entry ended the record already; removing the old one did not.
  if ((record = FindReplacement(archive, newBlockIndex))) EraseReplacement(archive, record);
}

// Asked before the close, when the writer may still hold the archive's space: without the archive's
// lock (a thread waiting for that space may hold it). WriterClosed looks the writer up.
bool SFileArchive::AwaitsWriterClose(uint32_t /*blockIndex*/) {
  return pendingReplacementCount.load(std::memory_order_acquire) != 0;
}

void SFileArchive::WriterClosed(uint32_t blockIndex, bool closed) {
  ScopedLock guard(&lock);
  const PendingReplacement* record = FindReplacement(this, blockIndex);
  if (record && !record->held) ResolveReplacement(this, blockIndex, closed);
}

// ---------------------------------------------------------------------------------------------------
// Removing names

bool RemoveHashEntry(SFileArchive* archive, const char* name, int32_t hashIndex) {
  ScopedLock guard(&archive->lock);
  if (hashIndex == -1) hashIndex = FindHashEntry(archive, name, true);
  if (hashIndex < 0 || static_cast<size_t>(hashIndex) >= archive->hashTable.size()) return false;
  VKAHashEntry& slot = archive->hashTable[static_cast<size_t>(hashIndex)];
  const uint32_t blockIndex = slot.blockIndex;
  VKAFileEntry entry;
  const bool haveEntry = GetFileEntry(archive, blockIndex, &entry);

  // A file being replaced and its replacement share the name: each keeps the other's name record.
  bool onlyOwnRecords = false;
  bool keepOther = false;
  uint32_t other = kNoBlockIndex;
  if (const PendingReplacement* record = FindReplacement(archive, blockIndex)) {
    onlyOwnRecords = true;  // an unfinished replacement goes; the entry it was to replace stays
    EraseReplacement(archive, record);
  } else {
    TablesWriteGuard change = LockTablesForChange(archive);
    for (PendingReplacement& record : archive->pendingReplacements) {
      if (record.oldBlockIndex != blockIndex) continue;
      record.oldBlockIndex = kNoBlockIndex;
      keepOther = true;
      other = record.newBlockIndex;
    }
  }

  auto& names = archive->nameList;
  for (size_t i = 0; i < names.size();) {
    const bool mine = onlyOwnRecords ? names[i].blockIndex == blockIndex : !(keepOther && names[i].blockIndex == other);
    if (name && mine && strcasecmp(names[i].name, name) == 0) {
      names[i] = names.back();
      names.pop_back();
    } else {
      ++i;
    }
  }
  if (haveEntry) ClearExistsAndStore(archive, blockIndex, &entry);

  {
    TablesWriteGuard change = LockTablesForChange(archive);
    const size_t next = (static_cast<size_t>(hashIndex) + 1) % archive->hashTable.size();
    slot.blockIndex = archive->hashTable[next].blockIndex == kHashEntryEmpty ? kHashEntryEmpty : kHashEntryDeleted;
  }

  if (haveEntry) ReleaseAtEnd(archive, entry.offset, entry.storedSize, 0, false);
  return true;
}

namespace {
const bool gSeamsInstalled = [] {
  ArchiveSeams& seams = GetArchiveSeams();
  seams.restoreWriteCacheBackup = RestoreWriteCacheBackup;
  seams.deleteWriteCacheBackup = DeleteWriteCacheBackup;
  return true;
}();
}  // namespace

}  // namespace System_Vekka

// ---------------------------------------------------------------------------------------------------
// File times

bool SFileSetFileTime(IOUnit* unit, uint64_t time) {
  using namespace System_Vekka;
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  auto* archive = object ? dynamic_cast<SFileArchive*>(object->archive) : nullptr;
  if (!archive) return false;
  BeginArchiveWrite(archive);  // an archive not opened for change takes the time in memory only
  Kestrune::Thread::ScopedLock guard(&archive->lock);
  // Entries kept only in a bit-packed table have no entry array to take the time.
  if (archive->fileEntries.empty() && archive->betTable) return false;
  object->entry.time = time;
  StoreFileEntry(archive, object->blockIndex, object->entry);
  return true;
}
