// The layer stack and the facades of the file API.
#include "Kestrune/Sys/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Module.h"
#include "Platform/Unfollowed.h"

namespace Kestrune::File {

namespace {

// Declared ahead because the bootstrap record below stores its address, while its body needs that
// record and the stack builder.
bool InitializeStack(FileLayer* self, FileParams* params);
// The end of the chain: an operation that no higher layer implements lands here and fails, so
// callers need no null check on a slot.
bool RootRefuse(FileLayer*, FileParams*) { return false; }
// Shutdown succeeds at the bottom, so a layer that passes it down gets true back.
bool RootShutdown(FileLayer*, FileParams*) { return true; }

// Being constexpr, it lets the records below be constinit: a file call from another unit's static
// constructor already finds a filled table.
constexpr FileLayer FilledLayer(const FileLayer* self, LayerOperation op) {
  FileLayer layer{self, nullptr, {}};
  for (auto& slot : layer.ops) slot = op;
  return layer;
}

constexpr FileLayer RootLayer(const FileLayer* self) {
  FileLayer layer = FilledLayer(self, &RootRefuse);
  layer.ops[kOpShutdown] = &RootShutdown;
  return layer;
}

// Until the first call the top is this record, whose every operation builds the stack and then serves
// the call. It is never freed and never reachable again afterwards.
constinit FileLayer gBootstrap = FilledLayer(&gBootstrap, &InitializeStack);
constinit FileLayer gRootTemplate = RootLayer(&gRootTemplate);

// The top of the stack. A layer is complete before it is published here (release), and every call
// reads it with acquire, so other threads never see a half-built layer.
std::atomic<FileLayer*> gTop{&gBootstrap};

// The copy lives on the heap and is released with free. Its next stays null until the caller links
// it.
FileLayer* CopyTemplate(const FileLayer* layerTemplate) {
  auto* layer = static_cast<FileLayer*>(KESTRUNE_ALLOC(sizeof(FileLayer), 0));
  memcpy(layer, layerTemplate, sizeof(FileLayer));
  layer->next = nullptr;
  return layer;
}

// Copies the function pointers from the layer below, which must itself be filled already, so a
// call needs one lookup instead of a walk. An inherited function receives the upper layer as self,
// not the layer it came from.
void FillEmptySlots(FileLayer* layer) {
  if (!layer->next) return;
  for (uint32_t i = 0; i < kOperationCount; ++i)
    if (!layer->ops[i]) layer->ops[i] = layer->next->ops[i];
}

// Builds the root and POSIX layers unless the stack is built already (or shut down). Returns the top.
FileLayer* BuildStack() {
  FileLayer* root = CopyTemplate(&gRootTemplate);
  FileLayer* posix = CopyTemplate(PosixLayerTemplate());
  posix->next = root;
  FillEmptySlots(posix);
  FileLayer* expected = &gBootstrap;
  // Succeeds only while the bootstrap record is still on top. Otherwise expected receives the
  // present top, or null after a shutdown, and the two private copies are dropped.
  if (gTop.compare_exchange_strong(expected, posix, std::memory_order_acq_rel, std::memory_order_acquire))
    return posix;
  free(posix);
  free(root);
  return expected;  // built by another thread meanwhile, or shut down
}

bool InitializeStack(FileLayer*, FileParams* params) {
  // The top is read again instead of trusting self, since another thread may have replaced the
  // bootstrap record after this call fetched it.
  FileLayer* top = gTop.load(std::memory_order_acquire);
  if (top == &gBootstrap) top = BuildStack();
  if (!top || params->op >= kOperationCount) return false;
  return top->ops[params->op](top, params);
}

// Stores op in params as well as indexing with it, because InitializeStack and PassDown find the
// operation there. After Shutdown the top is null and calls fail here.
inline bool Call(FileParams* params, Operation op) {
  FileLayer* top = gTop.load(std::memory_order_acquire);
  if (!top) return false;
  params->op = op;
  return top->ops[op](top, params);
}

// Stands in for a handle's info when the query fails, so GetFileInfoPtr can return a usable
// pointer with type kPathMissing.
const FileInfo kEmptyInfo = {nullptr, kNoSize, 0, {0, 0, 0}, kPathMissing, 0};

void ShutdownModule() { Shutdown(); }

// The member is initialised before the constructor body, so the module is registered before its
// dependencies are added. Layers are allocated through Memory, and the file errors keep their
// state in thread-local storage.
struct FileModule {
  Using::ModuleRegistration registration{"Kestrune::File", &ShutdownModule};
  FileModule() {
    Using::AddDependency("Kestrune::File", "Kestrune::Memory");
    Using::AddDependency("Kestrune::File", "Kestrune::ThreadLocalStorage");
  }
};
FileModule gFileModule;

}  // namespace

FileLayer* GetTopLayer() {
  FileLayer* top = gTop.load(std::memory_order_acquire);
  return top == &gBootstrap ? BuildStack() : top;
}

// Returns the new top, or null for a null template or after Shutdown. Slots the template leaves
// null are taken from the layer beneath.
FileLayer* PushLayer(const FileLayer* layerTemplate) {
  if (!layerTemplate) return nullptr;
  FileLayer* below = GetTopLayer();
  FileLayer* layer = CopyTemplate(layerTemplate);
  while (below) {
    // Each attempt starts from the template's slots again. Slots filled from an earlier below are
    // no longer null, so without this they would bypass a layer pushed in between.
    memcpy(layer->ops, layerTemplate->ops, sizeof layer->ops);
    layer->next = below;
    FillEmptySlots(layer);
    if (gTop.compare_exchange_weak(below, layer, std::memory_order_acq_rel, std::memory_order_acquire))
      return layer;
  }
  free(layer);  // the stack was shut down
  return nullptr;
}

// Refills only the top layer, for slots that are null after it was pushed; lower layers stay as
// they are.
void InheritSlots() {
  FileLayer* top = gTop.load(std::memory_order_acquire);
  if (top && top != &gBootstrap) FillEmptySlots(top);
}

// Lets a layer hand a request to the one beneath it. The same params travel on, so changes made to
// them are seen below.
bool PassDown(FileLayer* self, FileParams* params) {
  if (!self || !self->next || params->op >= kOperationCount) return false;
  return self->next->ops[params->op](self->next, params);
}

// The caller sets params->op first. OpSetSize and OpSetCacheMode use this so that their seek and
// flush also pass through layers above the POSIX one.
bool CallTop(FileParams* params) {
  if (params->op >= kOperationCount) return false;
  return Call(params, static_cast<Operation>(params->op));
}

// The shutdown operation runs while the layers are still linked; only then is the top cleared and
// the chain freed. No other thread may be inside a file call by then. A second call finds a null
// top and does nothing.
void Shutdown() {
  FileParams p{};
  Call(&p, kOpShutdown);
  FileLayer* layer = gTop.exchange(nullptr, std::memory_order_acq_rel);
  while (layer && layer != &gBootstrap) {
    FileLayer* next = layer->next;
    free(layer);
    layer = next;
  }
}

bool Open(const char* path, uint32_t mode, PosixFile** out) {
  FileParams p{};
  p.path = path;
  p.mode = mode;
  if (!Call(&p, kOpOpen)) return false;
  if (out) *out = p.file;
  return true;
}

bool Close(PosixFile* file) {
  FileParams p{};
  p.file = file;
  return Call(&p, kOpClose);
}

// Zeroing *count first makes a failed read report 0 bytes. Reaching the end of the file is no
// failure: asking for 100 with 40 left returns true and 40.
bool Read(PosixFile* file, void* buffer, uint32_t* count) {
  FileParams p{};
  p.file = file;
  p.buffer = buffer;
  p.offset = -1;
  if (count) {
    p.count = *count;
    *count = 0;
  }
  if (!Call(&p, kOpRead)) return false;
  if (count) *count = p.count;
  return true;
}

bool ReadExact(PosixFile* file, void* buffer, uint32_t count) {
  FileParams p{};
  p.file = file;
  p.buffer = buffer;
  p.count = count;
  p.offset = -1;
  // A short read also returns true, so the count decides: 16 wanted with 10 left gives false,
  // though the position has moved by 10.
  return Call(&p, kOpRead) && p.count == count;
}

bool ReadAt(PosixFile* file, void* buffer, int64_t offset, uint32_t* count, uint32_t ioFlags) {
  FileParams p{};
  p.file = file;
  p.buffer = buffer;
  p.offset = offset;
  p.ioFlags = ioFlags;
  if (count) {
    p.count = *count;
    *count = 0;
  }
  if (!Call(&p, kOpReadAt)) return false;
  if (count) *count = p.count;
  return true;
}

bool WriteAt(PosixFile* file, const void* buffer, int64_t offset, uint32_t* count, uint32_t ioFlags) {
  FileParams p{};
  p.file = file;
  // FileParams has one buffer field for both directions; the POSIX write only reads from it.
  p.buffer = const_cast<void*>(buffer);
  p.offset = offset;
  p.ioFlags = ioFlags;
  if (count) p.count = *count;
  // On failure *count keeps the requested size, so only the return value tells the outcome.
  if (!Call(&p, kOpWriteAt)) return false;
  if (count) *count = p.count;
  return true;
}

bool WriteBytesAt(PosixFile* file, const void* buffer, int64_t offset, uint32_t count, uint32_t ioFlags) {
  return WriteAt(file, buffer, offset, &count, ioFlags);
}

bool SetPos(PosixFile* file, int64_t offset, uint32_t whence) {
  FileParams p{};
  p.file = file;
  p.offset = offset;
  p.whence = whence;
  return Call(&p, kOpSetPos);
}

bool GetPos(PosixFile* file, uint64_t* out) {
  FileParams p{};
  p.file = file;
  if (!Call(&p, kOpGetPos)) return false;
  if (out) *out = static_cast<uint64_t>(p.offset);
  return true;
}

bool GetFileInfo(PosixFile* file, FileInfo* out) {
  FileParams p{};
  p.file = file;
  if (!Call(&p, kOpGetInfo) || !p.info) return false;
  if (out) *out = *p.info;
  return true;
}

// In the POSIX layer the result points into the handle, so it ends with Close and later queries
// may refresh it.
const FileInfo* GetFileInfoPtr(PosixFile* file) {
  FileParams p{};
  p.file = file;
  if (!Call(&p, kOpGetInfo) || !p.info) return &kEmptyInfo;
  return p.info;
}

bool GetPathInfo(const char* path, FileInfo* out) {
  FileParams p{};
  p.path = path;
  // The same operation serves handles and paths, chosen by whether path is set. The result goes to
  // storage inside p, hence the copy before returning.
  p.info = &p.infoStorage;
  if (!Call(&p, kOpGetInfo)) return false;
  if (out) *out = *p.info;
  return true;
}

uint32_t GetPathType(const char* path) {
  if (!path) return kPathMissing;
  FileParams p{};
  p.path = path;
  p.info = &p.infoStorage;
  if (!Call(&p, kOpGetPathType)) return kPathMissing;
  return p.info->type;
}

// False also covers a missing path or a failed query, so it doesn't imply a directory.
bool IsFile(const char* path) { return GetPathType(path) == kPathFile; }
bool IsDirectory(const char* path) { return GetPathType(path) == kPathDirectory; }

bool IsFileLocked(const char* path) {
  FileParams p{};
  p.path = path;
  return Call(&p, kOpIsFileLocked);
}

// The result travels in offset; 0 can mean a full volume or a failed query.
uint64_t GetFreeSpace(const char* path) {
  FileParams p{};
  p.path = path;
  if (!Call(&p, kOpGetFreeSpace)) return 0;
  return static_cast<uint64_t>(p.offset);
}

uint32_t GetRootLength(const char* path) {
  FileParams p{};
  p.path = path;
  if (!Call(&p, kOpGetRootLength)) return 0;
  return static_cast<uint32_t>(p.offset);
}

bool EnumerateDirectory(const char* path, void* context, EnumerateCallback callback, bool noFollowLinks) {
  FileParams p{};
  p.path = path;
  p.context = context;
  p.callback = callback;
  p.mode = noFollowLinks ? 1 : 0;
  return Call(&p, kOpEnumerateDirectory);
}

bool CreateDirectoryEx(const char* path, bool recursive, uint8_t createFlag) {
  FileParams p{};
  p.path = path;
  p.recursive = recursive;
  p.createFlag = createFlag;
  return Call(&p, kOpCreateDirectory);
}

bool CreateDirectory(const char* path, bool recursive) { return CreateDirectoryEx(path, recursive, 0); }

bool RemoveDirectory(const char* path) {
  FileParams p{};
  p.path = path;
  return Call(&p, kOpRemoveDirectory);
}

bool Delete(const char* path) {
  FileParams p{};
  p.path = path;
  return Call(&p, kOpDelete);
}

bool Move(const char* from, const char* to) {
  FileParams p{};
  p.path = from;
  p.newPath = to;
  return Call(&p, kOpMove);
}

bool GetWorkingDirectory(char* buffer, int32_t size) {
  // A failed call thus leaves an empty string, not old contents.
  if (buffer && size > 0) buffer[0] = 0;
  FileParams p{};
  p.outBuffer = buffer;
  p.outSize = size;
  return Call(&p, kOpGetWorkingDirectory);
}

bool SetWorkingDirectory(const char* path) {
  FileParams p{};
  p.path = path;
  return Call(&p, kOpSetWorkingDirectory);
}

// Works on its own descriptor, outside the layer stack. It is all or nothing: true means count
// bytes were read, while a failure may leave the buffer partly filled.
bool ReadFileUrlRange(const FileUrlSource* source, void* buffer, uint32_t, uint32_t, int64_t offset,
                      uint32_t count) {
  static constexpr char kPrefix[] = "file://";
  if (!source || !source->url || strncmp(source->url, kPrefix, sizeof kPrefix - 1) != 0) return false;
  // The file may lie where others can write: no link another user may have made is followed, a FIFO
  // is never waited on, and only a regular file is read.
  struct stat info {};
  const int fd = Platform::OpenPathUnfollowed(source->url + sizeof kPrefix - 1, O_RDONLY, &info);
  if (fd < 0) return false;
  bool ok = S_ISREG(info.st_mode) && offset >= 0;
  uint32_t got = 0;
  while (ok && got < count) {
    const ssize_t n = pread(fd, static_cast<uint8_t*>(buffer) + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // The end of the file before count bytes is a failure too. After a partial read of 60 out of
    // 100, the next round asks for 40 at offset + 60.
    if (n <= 0) ok = false;
    else got += static_cast<uint32_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace Kestrune::File
