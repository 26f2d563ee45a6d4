// The streaming file layer, the streamed-file records and the engine's start and stop.
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/ChunkDigests.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/ManifestReaders.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace Kestrune::Streaming {

namespace M = Manifests;
using File::FileLayer;
using File::FileParams;
using File::PosixFile;

namespace {

// What a streamed handle's streamRecord points at. The record pointer comes first: the POSIX layer
// reads the first word to tell a streamed handle (it then leaves the size alone).
struct OpenStream {
  StreamedFile* file = nullptr;
  std::string canonical;
  std::recursive_mutex mutex;
  int32_t openCount = 0;  // opens made or under way; changed under the table mutex only
};

struct StreamedFileTable {
  std::recursive_mutex mutex;
  std::map<std::string, PosixFile*> handles;
};

std::atomic<bool> gInitialized{false};
std::atomic<bool> gLayerPushed{false};

// The streamed-file map; null while storage is not made. Guarded by the streaming mutex.
std::map<std::string, StreamedFile*>* gFiles = nullptr;

std::mutex gTableMutex;  // guards the creation and deletion of the table itself
StreamedFileTable* gTable = nullptr;

StreamedFileTable* GetStreamedFileTable() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  if (!gTable) gTable = new StreamedFileTable();
  return gTable;
}

void DestroyStreamedFileTable() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  delete gTable;
  gTable = nullptr;
}

void Push(const char* text, int32_t code = 0) { File::PushError(code, text, File::kCategoryStreaming); }

OpenStream* StreamOf(const PosixFile* handle) {
  return handle && IsStreamHandle(handle) ? static_cast<OpenStream*>(handle->streamRecord) : nullptr;
}

// A streamed handle that has its record (every handle after a successful open).
bool IsStreamedHandle(const PosixFile* handle) {
  const OpenStream* stream = StreamOf(handle);
  return stream && stream->file;
}

PosixFile* CreateStreamHandle(const char* path, const std::string& canonical) {
  const size_t length = strlen(path);
  void* block = ::operator new(sizeof(PosixFile) + length + 1);
  memset(block, 0, sizeof(PosixFile) + length + 1);
  auto* handle = static_cast<PosixFile*>(block);
  memcpy(handle->pathText, path, length);
  handle->path = handle->pathText;
  auto* stream = new OpenStream();
  stream->canonical = canonical;
  handle->streamRecord = stream;
  return handle;
}

void FreeStreamHandle(PosixFile* handle) {
  delete static_cast<OpenStream*>(handle->streamRecord);
  ::operator delete(handle);
}

// The caller holds the table mutex.
PosixFile* FindOrCreateStreamHandle(StreamedFileTable* table, const std::string& canonical, const char* path) {
  auto it = table->handles.find(canonical);
  if (it != table->handles.end()) return it->second;
  PosixFile* handle = CreateStreamHandle(path, canonical);
  table->handles.emplace(canonical, handle);
  return handle;
}

// Gives back an open count taken by an open or a close; the last one frees the handle.
void ReleaseOpenCount(PosixFile* handle) {
  StreamedFileTable* table = GetStreamedFileTable();
  std::lock_guard<std::recursive_mutex> tableLock(table->mutex);
  OpenStream* stream = static_cast<OpenStream*>(handle->streamRecord);
  StreamedFile* file = nullptr;
  {
    std::lock_guard<std::recursive_mutex> streamLock(stream->mutex);
    if (--stream->openCount > 0) return;
    auto it = table->handles.find(stream->canonical);
    if (it != table->handles.end() && it->second == handle) table->handles.erase(it);
    file = stream->file;
    stream->file = nullptr;
  }
  ReleaseStreamedFile(file);
  FreeStreamHandle(handle);
}

bool Refuse() {
  File::SetLastError(File::kErrorFailed);
  return false;
}

// A disposable store as this open takes it: one of a file the medium does not pin records the digest
// of each block it writes. A killed run's local copy keeps only the blocks whose bytes the medium's
// pins give or, without pins, whose digest the killed run recorded; without either nothing of it can
// be told right, and it is fetched again whole.
// Blocks kept of a file without pins are noted: the file on the server may have changed since.
void PrepareDisposableStore(Storage::PartialFile* store, const M::FileItem& item, uint64_t size,
                            const std::string& canonical) {
  const std::shared_ptr<const std::string> pins = item.chunkDigests;
  const bool pinned = pins && ChunkDigestsFit(*pins, size);
  const bool recording = !pinned && store->RecordBlockDigests();
  if (!store->TakenUp()) return;
  if (pinned) {
    store->CheckTakenUpBlocks([&pins, size](uint64_t offset, const uint8_t* bytes, uint32_t length) {
      uint64_t bad = 0;
      return CheckChunks(*pins, size, offset, bytes, length, &bad);
    });
  } else if (recording) {
    const uint32_t kept = store->CheckTakenUpBlocks([store](uint64_t offset, const uint8_t* bytes, uint32_t length) {
      return store->HasRecordedDigest(offset, bytes, length);
    });
    if (kept > 0) Storage::NoteCopyTakenUp(canonical);
  } else {
    store->CheckTakenUpBlocks(nullptr);
  }
}

// --- Layer operations.

bool StreamingOpen(FileLayer* self, FileParams* p) {
  if (!p->path || !IsStorageInitialized()) return File::PassDown(self, p);
  const std::string canonical(GetCanonicalPath(p->path).c_str());
  if (canonical.empty()) return File::PassDown(self, p);
  const auto item = M::GetManifestSet()->FindFileItem(M::Text(canonical.c_str()));
  if (!item || item->size < 0 || item->size > M::kMaxManifestFileSize) return File::PassDown(self, p);
  const uint64_t size = static_cast<uint64_t>(item->size);

  // The open is counted under the table mutex, so a last close can never free a handle found here.
  StreamedFileTable* table = GetStreamedFileTable();
  PosixFile* handle;
  {
    std::lock_guard<std::recursive_mutex> tableLock(table->mutex);
    handle = FindOrCreateStreamHandle(table, canonical, p->path);
    std::lock_guard<std::recursive_mutex> streamLock(static_cast<OpenStream*>(handle->streamRecord)->mutex);
    ++static_cast<OpenStream*>(handle->streamRecord)->openCount;
  }
  OpenStream* stream = static_cast<OpenStream*>(handle->streamRecord);
  bool ready;
  {
    std::lock_guard<std::recursive_mutex> streamLock(stream->mutex);
    if (!stream->file) {
      StreamedFile* file = AcquireStreamedFile(canonical);
      if (file) {
        const uint32_t version = static_cast<uint32_t>(item->GetFileVersion());
        bool matches;
        {
          std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
          matches = file->store && file->store->Matches(p->path, size, version);
          // A store that does not fit is closed before its successor opens: it holds the lock file.
          if (!matches && file->store) SetStreamBackingStore(file, nullptr, size);
        }
        if (!matches) {
          Storage::PartialFile* store = Storage::OpenStorageFile(self->next, p->path, size, version);
          if (store && Storage::IsDisposableStorePath(p->path)) PrepareDisposableStore(store, *item, size, canonical);
          if (!store) {
            Push("FileStack_Streaming::StreamingOpen - Unable to open the storage file");
            ReleaseStreamedFile(file);
            file = nullptr;
          } else {
            SetStreamBackingStore(file, store, size);
            AttachCacheSource(file);
            AttachHttpSource(file, canonical, size);
          }
        }
      }
      if (file) {
        handle->info = {handle->path, size, File::kAttributeFile, {0, 0, 0}, File::kPathMissing, 1};
        handle->infoValid = 1;
        stream->file = file;  // the reference taken above now belongs to the handle
      }
    }
    ready = stream->file != nullptr;
  }
  if (!ready) {
    ReleaseOpenCount(handle);
    return File::PassDown(self, p);
  }
  p->file = handle;
  return true;
}

bool StreamingClose(FileLayer* self, FileParams* p) {
  // Scratch data (a disposable store's) is not made durable on its way out.
  if (p->file && !(p->file->openMode & File::kOpenScratch)) {
    FileParams flush{};
    flush.op = File::kOpFlush;
    flush.file = p->file;
    File::CallTop(&flush);
  }
  if (!StreamOf(p->file)) return File::PassDown(self, p);
  ReleaseOpenCount(p->file);
  return true;
}

bool StreamingFlush(FileLayer* self, FileParams* p) {
  if (StreamOf(p->file)) return true;
  return File::PassDown(self, p);
}

bool StreamingGetInfo(FileLayer* self, FileParams* p) {
  if (p->path) {
    const std::string canonical(GetCanonicalPath(p->path).c_str());
    const auto item = canonical.empty() ? std::nullopt : M::GetManifestSet()->FindFileItem(M::Text(canonical.c_str()));
    if (!item || !IsStorageInitialized()) return File::PassDown(self, p);
    if (!p->info) p->info = &p->infoStorage;
    *p->info = {p->path, item->size > 0 ? static_cast<uint64_t>(item->size) : 0, File::kAttributeFile, {0, 0, 0},
                item->size <= 0 ? File::kPathDirectory : File::kPathFile, 1};
    return true;
  }
  if (!File::PassDown(self, p)) return false;
  if (const OpenStream* stream = StreamOf(p->file)) {
    const auto item = M::GetManifestSet()->FindFileItem(M::Text(stream->canonical.c_str()));
    // The handle, and the information it keeps, is shared by every opener of the file: it was given the
    // size at its open, and is written only when the manifest now says otherwise.
    if (item && p->info && item->size >= 0 && p->info->size != static_cast<uint64_t>(item->size))
      p->info->size = static_cast<uint64_t>(item->size);
  }
  return true;
}

bool StreamingGetPathType(FileLayer* self, FileParams* p) {
  if (!p->path) {
    if (p->info) p->info->type = File::kPathMissing;
    return true;
  }
  const std::string canonical(GetCanonicalPath(p->path).c_str());
  const auto item = canonical.empty() ? std::nullopt : M::GetManifestSet()->FindFileItem(M::Text(canonical.c_str()));
  if (!item || !IsStorageInitialized()) return File::PassDown(self, p);
  if (!p->info) p->info = &p->infoStorage;
  p->info->type = item->size == 0 ? File::kPathDirectory : File::kPathFile;
  return true;
}

struct Collector {
  std::map<std::string, uint8_t> entries;
};

bool Collect(File::EnumerateEntry* entry) {
  static_cast<Collector*>(entry->context)->entries.emplace(entry->name, entry->isDirectory);
  return true;
}

bool StreamingEnumerate(FileLayer* self, FileParams* p) {
  if (!p->callback) return File::PassDown(self, p);
  Collector collector;
  FileParams lower = *p;
  lower.context = &collector;
  lower.callback = &Collect;
  if (!File::PassDown(self, &lower)) return false;

  if (IsStorageInitialized() && p->path) {
    // The folder's real path in '/' form with a trailing separator; manifest files directly inside it
    // (compared ignoring case) are listed as files.
    char real[1024], slash[1024];
    FileParams abs{};
    abs.op = File::kOpMakeAbsolutePath;
    abs.path = p->path;
    abs.outBuffer = real;
    abs.outSize = sizeof real;
    abs.resolveLinks = 1;
    if (File::CallTop(&abs) && real[0] && File::ToPosixPathChecked(real, slash, sizeof slash)) {
      std::string folder(slash);
      if (folder.empty() || folder.back() != '/') folder += '/';
      for (const auto& [canonical, item] : M::GetManifestSet()->Files()) {
        if (item.size <= 0) continue;
        const std::string path(item.absolutePath.c_str());
        if (path.size() <= folder.size() || strncasecmp(path.c_str(), folder.c_str(), folder.size()) != 0) continue;
        const std::string name = path.substr(folder.size());
        if (name.find('/') != std::string::npos) continue;
        collector.entries.emplace(name, 0);
      }
    }
  }
  for (const auto& [name, isDirectory] : collector.entries) {
    File::EnumerateEntry entry{p->path, name.c_str(), p->context, isDirectory};
    if (!p->callback(&entry)) return false;
  }
  return true;
}

bool StreamingDelete(FileLayer* self, FileParams* p) {
  if (IsStreamedPath(p->path)) return true;  // a streamed file is not deleted through the stack
  return File::PassDown(self, p);
}

bool StreamingReadSequential(FileLayer* self, FileParams* p) {
  if (IsStreamedHandle(p->file)) return Refuse();
  return File::PassDown(self, p);
}

// The handle operations that would reach a descriptor: a streamed handle has none.
bool RefuseOnStreamedHandle(FileLayer* self, FileParams* p) {
  if (StreamOf(p->file)) return Refuse();
  return File::PassDown(self, p);
}

bool StreamingWrite(FileLayer* self, FileParams* p) {
  // A streamed handle has no position, so only positioned writes can go into its store.
  if (p->op == File::kOpWriteAt && IsStreamedHandle(p->file) && AreStreamingWritesEnabled()) {
    const uint32_t count = p->count;
    p->count = 0;
    if (p->offset < 0 || (!p->buffer && count > 0)) return Refuse();
    if (count == 0) return true;
    if (!WriteStreamedRange(StreamOf(p->file)->file, p->buffer, static_cast<uint64_t>(p->offset), count))
      return Refuse();
    p->count = count;
    return true;
  }
  return RefuseOnStreamedHandle(self, p);
}

bool StreamReadAt(FileLayer* self, FileParams* p) {
  OpenStream* stream = StreamOf(p->file);
  if (!stream || !stream->file) return File::PassDown(self, p);
  StreamedFile* file = stream->file;
  const uint32_t asked = p->count;
  p->count = 0;
  if (p->offset < 0 || !p->buffer) return Refuse();
  const uint64_t offset = static_cast<uint64_t>(p->offset);
  // A read that runs past the end moves the bytes up to the end.
  const uint32_t count = offset >= file->size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(asked, file->size - offset));
  if (count == 0) {
    if (asked == 0) return true;
    File::SetLastError(File::kErrorEndOfFile);
    return false;
  }
  if (ReadStreamedRange(file, p->file->path, p->buffer, offset, count)) {
    p->count = count;
    return true;
  }
  File::SetLastError(File::kErrorFailed);
  return false;
}

bool StreamingShutdown(FileLayer* self, FileParams* p) {
  ShutdownStreamingAndCloseHandles();
  DestroyStreamedFileTable();
  return File::PassDown(self, p);
}

const FileLayer& LayerTemplate() {
  static FileLayer layer = [] {
    FileLayer l{};
    for (auto& op : l.ops) op = &File::PassDown;
    l.ops[File::kOpClose] = &StreamingClose;
    l.ops[File::kOpEnumerateDirectory] = &StreamingEnumerate;
    l.ops[File::kOpGetPathType] = &StreamingGetPathType;
    l.ops[File::kOpFlush] = &StreamingFlush;
    l.ops[File::kOpGetInfo] = &StreamingGetInfo;
    l.ops[File::kOpGetPos] = &RefuseOnStreamedHandle;
    l.ops[File::kOpOpen] = &StreamingOpen;
    l.ops[File::kOpRead] = &StreamingReadSequential;
    l.ops[File::kOpReadAt] = &StreamReadAt;
    l.ops[File::kOpSetCacheMode] = &RefuseOnStreamedHandle;
    l.ops[File::kOpSetSize] = &RefuseOnStreamedHandle;
    l.ops[File::kOpSetAttributes] = &RefuseOnStreamedHandle;
    l.ops[File::kOpSetPos] = &RefuseOnStreamedHandle;
    l.ops[File::kOpDelete] = &StreamingDelete;
    l.ops[File::kOpWrite] = &StreamingWrite;
    l.ops[File::kOpWriteAt] = &StreamingWrite;
    l.ops[File::kOpShutdown] = &StreamingShutdown;
    return l;
  }();
  layer.layerTemplate = &layer;
  return layer;
}

void DestroyRecord(StreamedFile* file) {
  // The record's address may be given to another: its downloads kept in memory go with it.
  ForgetRecentDownloads(file, 0, 0);
  delete file;
}

}  // namespace

// Only this layer gives handles a streamRecord.
bool IsStreamHandle(const PosixFile* handle) { return handle && handle->streamRecord; }

const FileLayer* StreamingLayerTemplate() { return &LayerTemplate(); }

std::recursive_mutex& StreamingMutex() {
  static auto* mutex = new std::recursive_mutex();  // lives for the process: handles may close late
  return *mutex;
}

bool InitializeStorage() {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  if (!gFiles) gFiles = new std::map<std::string, StreamedFile*>();
  return true;
}

void ShutdownStorage() {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  // Every record in the map is held by someone (an open handle): it goes with its last reference.
  delete gFiles;
  gFiles = nullptr;
}

bool IsStorageInitialized() {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  return gFiles != nullptr;
}

bool IsStreamingInitialized() { return gInitialized.load(); }

bool IsStreamedPath(const char* path) {
  if (!path || !IsStreamingInitialized()) return false;
  const std::string canonical(GetCanonicalPath(path).c_str());
  if (canonical.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  return gFiles && gFiles->count(canonical) != 0;
}

StreamedFile* AcquireStreamedFile(const std::string& canonical) {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  if (!gFiles) return nullptr;
  StreamedFile*& slot = (*gFiles)[canonical];
  if (!slot) {
    slot = new StreamedFile();
    slot->canonicalPath = canonical;
  }
  slot->references.fetch_add(1);
  return slot;
}

StreamedFile* FindStreamedFile(const std::string& canonical) {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  if (!gFiles) return nullptr;
  auto it = gFiles->find(canonical);
  if (it == gFiles->end()) return nullptr;
  it->second->references.fetch_add(1);
  return it->second;
}

void ReleaseStreamedFile(StreamedFile* file) {
  if (!file) return;
  std::unique_lock<std::recursive_mutex> guard(StreamingMutex());
  if (file->references.fetch_sub(1) != 1) return;
  // The last reference: the record leaves the map under the same lock, so nobody can find it again.
  if (gFiles) {
    auto it = gFiles->find(file->canonicalPath);
    if (it != gFiles->end() && it->second == file) gFiles->erase(it);
  }
  // The store closes before anyone can make a new record of the file: a store opened while this one
  // still held the file's lock would be read-only, with the bits this one had not yet written, for as
  // long as it lives.
  file->store.reset();
  guard.unlock();
  DestroyRecord(file);
}

StreamedFile* RetainStreamedFileOf(PosixFile* handle) {
  OpenStream* stream = StreamOf(handle);
  if (!stream) return nullptr;
  std::lock_guard<std::recursive_mutex> streamLock(stream->mutex);
  if (!stream->file) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  stream->file->references.fetch_add(1);
  return stream->file;
}

void SetStreamBackingStore(StreamedFile* file, Storage::BackingStore* store, uint64_t size) {
  if (!file) return;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  file->store.reset(store);
  ++file->storeGeneration;
  ForgetRecentDownloads(file, 0, 0);
  file->size = size;
  file->chunkStates.assign((size + file->chunkSize - 1) / file->chunkSize, 0);
}

void AttachCacheSource(StreamedFile* file) {
  if (!file) return;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  file->cacheSource = std::make_unique<Storage::CacheSource>(file);
}

void AttachHttpSource(StreamedFile* file, const std::string& canonical, uint64_t size) {
  if (!file) return;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  file->remoteSource = std::make_unique<Storage::HttpSource>(canonical, size);
}

namespace {

bool RealPath(const char* path, std::string* out) {
  char real[1024];
  FileParams p{};
  p.op = File::kOpMakeAbsolutePath;
  p.path = path;
  p.outBuffer = real;
  p.outSize = sizeof real;
  p.resolveLinks = 1;
  if (!File::CallTop(&p) || !real[0]) return false;
  *out = real;
  return true;
}

}  // namespace

bool InitializeStreaming(const char* manifestPath, const char* dataPath) {
  if (gInitialized.load()) return true;
  char saved[1024];
  if (!File::GetWorkingDirectory(saved, sizeof saved)) {
    Push("InitializeStreaming - Failed to get working directory");
    return false;
  }
  std::string folder = saved;
  if (manifestPath && !IsHttpURL(manifestPath)) {
    std::string real;
    if (!RealPath(manifestPath, &real)) {
      Push("InitializeStreaming - Failed to make absolute manifest path");
      return false;
    }
    const size_t slash = real.find_last_of("/\\");
    folder = slash == std::string::npos ? real : slash == 0 ? std::string("/") : real.substr(0, slash);
  }
  if (dataPath) {
    std::string real;
    if (RealPath(dataPath, &real) && File::GetPathType(real.c_str()) == File::kPathDirectory)
      folder = real;
    else
      Push("InitializeStreaming - Invalid data path specified");
  }
  if (!File::SetWorkingDirectory(folder.c_str())) {
    Push("InitializeStreaming - Failed to change working directory");
    return false;
  }
  // Names from the manifests are joined under this folder and never leave it.
  M::GetManifestSet()->SetRoot(M::Text(folder.c_str()));
  if (!M::Initialize(manifestPath)) {
    File::SetWorkingDirectory(saved);
    Push("InitializeStreaming - Could not load manifest");
    return false;
  }
  if (!InitializeStorage()) {
    File::SetWorkingDirectory(saved);
    Push("InitializeStreaming - Could not initialize storage");
    return false;
  }
  StartDownloadThreads();
  // The layer stays on the stack for the life of the process; a later start-up reuses it.
  if (!gLayerPushed.exchange(true)) File::PushLayer(StreamingLayerTemplate());
  SFileSetReadRetry(false);
  gInitialized.store(true);
  if (!File::SetWorkingDirectory(saved)) {
    Push("InitializeStreaming - Failed to restore working directory");
    return false;
  }
  return true;
}

void ShutdownStreaming() {
  if (gInitialized.load()) {
    StopDownloadThreads();
    gInitialized.store(false);
  }
  ShutdownStorage();
  M::DestroyManifestSet();
}

void ShutdownStreamingAndCloseHandles() {
  ShutdownStreaming();
  StreamedFileTable* table = GetStreamedFileTable();
  std::map<std::string, PosixFile*> handles;
  {
    std::lock_guard<std::recursive_mutex> tableLock(table->mutex);
    handles.swap(table->handles);
  }
  for (auto& [canonical, handle] : handles) {
    ReleaseStreamedFile(static_cast<OpenStream*>(handle->streamRecord)->file);
    FreeStreamHandle(handle);
  }
}

}  // namespace Kestrune::Streaming
