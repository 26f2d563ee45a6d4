// The registry of open archives: handles, references and uses, the archive lock guard, closing and
// listing open archives.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <sys/stat.h>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Module.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/StandardError.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

using Kestrune::Thread::ScopedLock;

std::atomic<ArchiveLibraryState*> gState{nullptr};
Kestrune::Thread::OnceFlag gStateOnce;

void CreateLibraryState(uintptr_t) {
  void* block = Kestrune::Memory::Allocate(sizeof(ArchiveLibraryState), Kestrune::Memory::kZeroFill, __FILE__,
                                           __LINE__, "ArchiveLibraryState");
  auto* state = new (block) ArchiveLibraryState();
  Kestrune::Thread::InitializeMutex(&state->registryMutex);
  Kestrune::Thread::InitializeMutex(&state->basePathMutex);
  if (!Kestrune::System::GetBundleDirectory(state->basePath, sizeof(state->basePath))) state->basePath[0] = 0;
  gState.store(state, std::memory_order_release);
}

// The library's module shutdown: tears the state down (both mutexes and the registry's sets). An
// archive still open keeps it (its close needs the registry); the process is ending then anyway.
void ShutdownLibraryState() {
  ArchiveLibraryState* state = gState.load(std::memory_order_acquire);
  if (!state) return;
  {
    ScopedLock hold(&state->registryMutex);
    if (!state->registered.empty() || !state->registry.empty()) return;
  }
  gState.store(nullptr, std::memory_order_release);
  Kestrune::Thread::DestroyMutex(&state->basePathMutex);
  Kestrune::Thread::DestroyMutex(&state->registryMutex);
  state->~ArchiveLibraryState();
  Kestrune::Memory::Free(state, 0, __FILE__, __LINE__, "ArchiveLibraryState");
}

// The "Kestrune::Vekka" module: shut down before the memory, file and thread-local storage modules it
// reads through, and before the IO-stack manager whose chains its archives use.
struct VekkaModule {
  Kestrune::Using::ModuleRegistration registration{"Kestrune::Vekka", &ShutdownLibraryState};
  VekkaModule() {
    Kestrune::Using::AddDependency("Kestrune::Vekka", "Kestrune::Memory");
    Kestrune::Using::AddDependency("Kestrune::Vekka", "Kestrune::File");
    Kestrune::Using::AddDependency("Kestrune::Vekka", "Kestrune::ThreadLocalStorage");
    Kestrune::Using::AddDependency("Kestrune::Vekka", "System_Vekka::IOStackManager");
    Kestrune::Using::AddDependency("Kestrune::ThreadLocalStorage", "Kestrune::Memory");
  }
};
VekkaModule gVekkaModule;

// The starting value of the open sequence, 0x80000000, as the signed value it is compared as.
std::atomic<uint32_t> gOpenSequence{0x80000000u};

ArchiveSeams gSeams;

// Copies text into buffer (size > 0), cut to size - 1 characters.
void CopyBounded(char* buffer, uint32_t size, const char* text) {
  if (!buffer || size == 0) return;
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(buffer, text, n);
  buffer[n] = 0;
}

// Removes the archive from the registry, tears it down and frees it. The reference count is 0 and no
// callback is pending: nothing can reach the object any more once it is out of the registry.
void DestroyArchive(SFileArchive* archive) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  {
    ScopedLock hold(&state.registryMutex);
    if (state.registered.erase(archive)) state.registry.erase(archive);
  }
  // The backup of an archive that was prepared for change goes once its write-back succeeded.
  Kestrune::CoreString backupOf;
  if (archive->preCloseRan && archive->preCloseSucceeded && archive->archiveFile)
    backupOf = IOUnit::GetName(archive->archiveFile);
  archive->betTable.reset();
  archive->hetTable.reset();
  if (archive->archiveFile) {
    IOUnit::Release(archive->archiveFile);
    archive->archiveFile = nullptr;
  }
  if (!backupOf.empty() && gSeams.deleteWriteCacheBackup) gSeams.deleteWriteCacheBackup(backupOf.c_str());
  // Only now, with the backup settled, may another change of the file begin.
  ReleaseFileClaim(archive);
  archive->~SFileArchive();
  Kestrune::Memory::Free(archive, 0, __FILE__, __LINE__, "SFileArchive");
}

SFileArchive* FindRegistered(ArchiveLibraryState& state, ArchiveHandle handle) {
  auto* candidate = reinterpret_cast<const SFileArchive*>(handle);
  if (state.registered.find(candidate) == state.registered.end()) return nullptr;
  return const_cast<SFileArchive*>(candidate);
}

void ReportInvalidHandle() { ReportError(kSFileErrorInvalidHandle, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE"); }

// The display name: "path#prefix" for an archive with a name prefix, else the path.
void FormatDisplayName(const SFileArchive* archive, char* buffer, uint32_t size) {
  if (archive->namePrefix.empty()) {
    CopyBounded(buffer, size, archive->path);
    return;
  }
  Kestrune::CoreString text(archive->path);
  text.push_back('#');
  text += archive->namePrefix;
  CopyBounded(buffer, size, text.c_str());
}

}  // namespace

ArchiveLibraryState& GetArchiveLibraryState() {
  Kestrune::Thread::CallOnce(&gStateOnce, &CreateLibraryState, 0);
  ArchiveLibraryState* state = gState.load(std::memory_order_acquire);
  // Only after the module's shutdown (at process exit, one thread left): a late caller gets a new state.
  if (!state) {
    CreateLibraryState(0);
    state = gState.load(std::memory_order_acquire);
  }
  return *state;
}

bool ArchiveLibraryStateExists() { return gState.load(std::memory_order_acquire) != nullptr; }

ArchiveSeams& GetArchiveSeams() { return gSeams; }

bool MD5Key::operator<(const MD5Key& other) const { return memcmp(bytes, other.bytes, sizeof(bytes)) < 0; }

// --- The archive object

SFileArchive::SFileArchive() {
  Kestrune::Thread::InitializeMutex(&lock);
  Kestrune::Thread::InitializeMutex(&spaceMutex);
}

SFileArchive::~SFileArchive() {
  Kestrune::Thread::DestroyMutex(&spaceMutex);
  Kestrune::Thread::DestroyMutex(&lock);
}

void SFileArchive::AddReference() { referenceCount.fetch_add(1, std::memory_order_acq_rel); }

bool SFileArchive::Dereference() { return DereferenceArchive(this); }

SFileArchive* AllocateArchiveObject() {
  GetArchiveLibraryState();
  void* block =
      Kestrune::Memory::Allocate(sizeof(SFileArchive), Kestrune::Memory::kZeroFill, __FILE__, __LINE__, "SFileArchive");
  return new (block) SFileArchive();
}

int32_t NextOpenSequence() {
  return static_cast<int32_t>(gOpenSequence.fetch_add(1, std::memory_order_relaxed));
}

// --- References and uses

bool TryAddArchiveReference(SFileArchive* archive) {
  uint32_t count = archive->referenceCount.load(std::memory_order_acquire);
  while (count != 0) {
    if (archive->referenceCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

SFileArchive* GetArchivePtr(ArchiveHandle handle, bool addReference) {
  if (handle == 0) return nullptr;
  ArchiveLibraryState& state = GetArchiveLibraryState();
  {
    ScopedLock hold(&state.registryMutex);
    SFileArchive* archive = FindRegistered(state, handle);
    if (archive) {
      if (!addReference) return archive;
      if (TryAddArchiveReference(archive)) return archive;
    }
  }
  ReportInvalidHandle();
  return nullptr;
}

bool DereferenceArchive(SFileArchive* archive) {
  if (!archive) return false;
  bool result = true;
  uint32_t count = archive->referenceCount.load(std::memory_order_acquire);
  for (;;) {
    if (count == 0) {
      // More releases than references: a caller's fault. The object is left alone.
      Kestrune::Platform::PrintStandardError("Potential race condition in client code for archive \"%s\"!\n",
                                             archive->path);
      return true;
    }
    if (count == 1 && archive->preCloseCallback.load(std::memory_order_acquire)) {
      // The last reference, with a write-back pending: run it while this reference keeps the archive
      // alive and reachable by its handle. The registry mutex is not held (the write-back uses the disk).
      PreCloseCallback callback = archive->preCloseCallback.exchange(nullptr, std::memory_order_acq_rel);
      if (callback) {
        {
          // Lookups that began before see the tables as they were; later ones pass the archive by
          // while the write-back reorders them.
          TablesWriteGuard change = LockTablesForChange(archive);
          archive->writingBack.store(1, std::memory_order_release);
        }
        result = callback(archive);
        // The write-back may have moved block indices (and the entries into bit-packed tables).
        archive->tablesChanges.fetch_add(1, std::memory_order_acq_rel);
        archive->writingBack.store(0, std::memory_order_release);
        archive->preCloseRan = 1;
        archive->preCloseSucceeded = result ? 1 : 0;
      }
      count = archive->referenceCount.load(std::memory_order_acquire);
      continue;
    }
    if (archive->referenceCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) break;
  }
  // The count reached 0 here and is never raised again (lookups take references only from counts above
  // 0), so this thread is alone with the archive.
  if (count == 1) DestroyArchive(archive);
  return result;
}

bool ReleaseArchivePtr(SFileArchive* archive) { return archive ? DereferenceArchive(archive) : false; }

void ClearArchivePtr(IOUnitObject* stack) {
  if (!stack || !stack->archive) return;
  ArchiveIO* archive = stack->archive;
  // The MD5 validation unit below the file's handler borrows the pointer without a reference of its
  // own: it goes with the file's.
  IOUnitObject* below = stack->handler ? stack->handler->unit.Object() : nullptr;
  if (below && below->md5Validator && below->archive == archive) below->archive = nullptr;
  stack->archive = nullptr;
  archive->Dereference();
}

void AddArchiveUse(SFileArchive* archive) {
  archive->openCount.fetch_add(1, std::memory_order_acq_rel);
  archive->referenceCount.fetch_add(1, std::memory_order_acq_rel);
}

bool CloseArchiveUse(SFileArchive* archive) {
  if (!archive) return false;
  archive->openCount.fetch_sub(1, std::memory_order_acq_rel);
  return DereferenceArchive(archive);
}

void InsertArchive(SFileArchive* archive) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.registryMutex);
  if (state.registered.insert(archive).second) state.registry.insert(archive);
}

bool GetFileIdentity(const char* path, uint64_t* device, uint64_t* inode) {
  struct stat info {};
  if (!path || !path[0] || stat(OnDiskName(path).c_str(), &info) != 0) return false;
  *device = static_cast<uint64_t>(info.st_dev);
  *inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool ClaimFileForChange(uint64_t device, uint64_t inode) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.registryMutex);
  return state.filesBeingChanged.emplace(device, inode).second;
}

void ReleaseFileForChange(uint64_t device, uint64_t inode) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.registryMutex);
  state.filesBeingChanged.erase({device, inode});
}

void HandFileClaimTo(ArchiveHandle handle, uint64_t device, uint64_t inode) {
  SFileArchive* archive = GetArchivePtr(handle, false);
  if (!archive) {
    ReleaseFileForChange(device, inode);
    return;
  }
  archive->fileDevice = device;
  archive->fileInode = inode;
  archive->changeClaimed = 1;
}

void ReleaseFileClaim(SFileArchive* archive) {
  if (!archive || !archive->changeClaimed) return;
  archive->changeClaimed = 0;
  ReleaseFileForChange(archive->fileDevice, archive->fileInode);
}

bool IsFileBeingChanged(uint64_t device, uint64_t inode) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.registryMutex);
  return state.filesBeingChanged.count({device, inode}) != 0;
}

void AppendOpenFileSource(IOUnitObject* stack, std::string* text) {
  if (!text) return;
  char name[kArchivePathSize + 1024];
  name[0] = 0;
  bool found = false;
  if (stack && stack->requestedArchive) {
    // The view the file was opened through (when it is still open).
    ArchiveHandle requested = reinterpret_cast<ArchiveHandle>(stack->requestedArchive);
    ArchiveLibraryState& state = GetArchiveLibraryState();
    ScopedLock hold(&state.registryMutex);
    if (SFileArchive* view = FindRegistered(state, requested)) {
      FormatDisplayName(view, name, sizeof(name));
      found = true;
    }
  }
  if (!found && stack && stack->archive) {
    CopyBounded(name, sizeof(name), static_cast<SFileArchive*>(stack->archive)->path);
    found = true;
  }
  text->append(found ? name : "<<Direct File>>");
  text->append("\n");
}

// --- ArchiveLockGuard

ArchiveLockGuard::ArchiveLockGuard(ArchiveHandle handle, bool lock) {
  SFileArchive* archive = GetArchivePtr(handle, true);
  if (archive) Take(archive, lock);
}

ArchiveLockGuard::ArchiveLockGuard(SFileArchive* held, bool lock) {
  if (!held) return;
  held->AddReference();
  Take(held, lock);
}

ArchiveLockGuard::~ArchiveLockGuard() { Release(); }

void ArchiveLockGuard::Take(SFileArchive* referenced, bool lock) {
  archive_ = referenced;
  if (lock) {
    Kestrune::Thread::LockMutex(&archive_->lock);
    locked_ = true;
  }
}

bool ArchiveLockGuard::Release() {
  if (!archive_) return false;
  SFileArchive* archive = archive_;
  if (locked_) Kestrune::Thread::UnlockMutex(&archive->lock);
  archive_ = nullptr;
  locked_ = false;
  return DereferenceArchive(archive);
}

void ArchiveLockGuard::Reset(ArchiveHandle handle) {
  bool lock = locked_;
  Release();
  SFileArchive* archive = GetArchivePtr(handle, true);
  if (archive) Take(archive, lock);
}

}  // namespace System_Vekka

using namespace System_Vekka;

// --- The SFile entry points of the registry

bool SFileCloseArchive(ArchiveHandle handle) {
  SFileArchive* archive = GetArchivePtr(handle, false);
  if (!archive) return false;
  bool baseResult = true;
  if (archive->IsView()) {
    // Drops the reference the view held on its base.
    SFileArchive* base = GetArchivePtr(archive->baseArchive, false);
    baseResult = base ? DereferenceArchive(base) : false;
  }
  if (!CloseArchiveUse(archive)) return false;
  return baseResult;
}

bool SFileDiscardArchive(ArchiveHandle handle) {
  SFileArchive* archive = GetArchivePtr(handle, true);
  if (!archive) return false;
  archive->preCloseCallback.store(nullptr, std::memory_order_release);
  if (archive->archiveFile) IOUnit::DiscardData(archive->archiveFile);
  SFileCloseArchive(handle);
  return DereferenceArchive(archive);
}

bool SFileFlushArchive(ArchiveHandle handle) {
  ArchiveLockGuard guard(handle, false);
  if (!guard) return false;
  if (!guard->archiveFile) return true;
  return IOUnit::Flush(guard->archiveFile);
}

ArchiveHandle SFileGetNextOpenArchive(ArchiveHandle handle) {
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.registryMutex);
  if (handle == 0) return state.registry.empty() ? 0 : (*state.registry.begin())->Handle();
  SFileArchive* archive = FindRegistered(state, handle);
  if (!archive) return 0;
  auto it = state.registry.find(archive);
  if (it == state.registry.end() || ++it == state.registry.end()) return 0;
  return (*it)->Handle();
}

ArchiveHandle SFileFindOpenArchive(const char* path) {
  if (!path) return 0;
  ArchiveLibraryState& state = GetArchiveLibraryState();
  ScopedLock hold(&state.registryMutex);
  for (SFileArchive* archive : state.registry)
    if (strcasecmp(archive->path, path) == 0) return archive->Handle();
  return 0;
}

bool SFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size) {
  ArchiveLockGuard guard(handle, false);
  if (!guard) {
    CopyBounded(buffer, size, "");
    return false;
  }
  CopyBounded(buffer, size, guard->path);
  return true;
}

bool SFileGetArchiveDisplayName(ArchiveHandle handle, char* buffer, uint32_t size) {
  ArchiveLockGuard guard(handle, false);
  if (!guard) {
    CopyBounded(buffer, size, "");
    return false;
  }
  FormatDisplayName(guard.Get(), buffer, size);
  return true;
}
