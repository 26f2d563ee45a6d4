// The delta layer (0x400): reading a delta file applies its patch chain, oldest patch first, and checks
// every level by MD5.
#include "Kestrune/Vekka/Patches/PatchChain.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <utility>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

std::atomic<ApplyPatchFunction> ApplyPatchHook{&ApplyPatchFromBuffer};
std::atomic<PatchedDataFunction> PatchedDataHook{nullptr};

namespace {

std::atomic<RepairAndReopenFunction> gRepairAndReopen{nullptr};
std::atomic<DeltaPrefetchFunction> gDeltaPrefetch{nullptr};

// A whole-file buffer of one level, released on every path.
class Block {
 public:
  Block() = default;
  explicit Block(uint64_t size)
      : data_(static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(size), 0))), size_(static_cast<uint32_t>(size)) {}
  ~Block() { Reset(); }
  Block(Block&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  void Reset() {
    if (data_) KESTRUNE_FREE(data_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

SFileArchive* ArchiveOf(IOUnitObject* unit) {
  return unit && unit->archive ? dynamic_cast<SFileArchive*>(unit->archive) : nullptr;
}

bool ReadsRawDeltas(IOUnitObject* unit) {
  SFileArchive* archive = ArchiveOf(unit);
  return archive && (archive->openFlags & kArchiveOpenRawDeltas) != 0;
}

bool Repair(IOUnit* unit) {
  RepairAndReopenFunction repair = gRepairAndReopen.load(std::memory_order_acquire);
  return repair && unit && !unit->Empty() && repair(unit);
}

// A read of the patch data of unit through the layer below the delta layer.
bool ReadBelow(IOLayer* next, IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t count, uint32_t* got) {
  IOParams params{};
  params.op = kIORead;
  params.unit = unit;
  params.buffer = static_cast<uint8_t*>(buffer);
  params.offset = offset;
  params.count = count;
  if (!PassDown(next, &params)) return false;
  *got = params.count;
  return true;
}

struct PatchDataReader {
  IOLayer* next;
  IOUnitObject* unit;
};

bool ReadPatchBytes(void* context, uint64_t offset, void* destination, uint32_t count) {
  auto* reader = static_cast<PatchDataReader*>(context);
  uint32_t got = 0;
  return ReadBelow(reader->next, reader->unit, destination, offset, count, &got) && got == count;
}

// The patch data of a level, read whole and checked against the header's MD5.
bool ReadPatchData(DeltaContext* level, IOLayer* next, uint8_t* buffer) {
  uint32_t got = 0;
  return ReadBelow(next, level->unit, buffer, 0, level->deltaSize, &got) && got == level->deltaSize &&
         CompareDeltaMD5(level, buffer, level->deltaSize, kDigestPatchData);
}

bool ServeApplied(const DeltaContext* context, IOParams* request) {
  if (request->offset > context->appliedSize || request->count > context->appliedSize - request->offset) return false;
  if (request->count) std::memcpy(request->buffer, context->applied + request->offset, request->count);
  return true;
}

// ---- Delta layer (0x400)

bool DeltaRead(IOLayer* self, IOParams* p);

// Every layer that can stand above the delta layer implements both Open and Read or neither, so the
// delta layer's Open and Read share one record of the chain, whose next layer serves the patch data.
IOLayer* ReadRecord(IOLayer* openSelf) { return openSelf && openSelf->ops[kIORead] == DeltaRead ? openSelf : nullptr; }

// Any failure of the delta Open: the unit is closed through its chain and left on the chain of mask 0,
// on which every later operation fails. A unit with a mutex keeps the locking layer above it, so that
// the mutex (which the Read switching the unit may hold) is destroyed at the unit's last release.
bool FailOpen(IOUnitObject* unit) {
  ReportError(kSFileErrorMetaCorrupted, "%s - error and close", "delta_open");
  if (IOLayer* top = unit->top; top && top->ops[kIOClose]) {
    // The mutex may be held by the Read that is switching the unit: it stays with the unit.
    Kestrune::Thread::Mutex* mutex = unit->mutex;
    unit->mutex = nullptr;
    IOParams params{};
    params.op = kIOClose;
    params.unit = unit;
    top->ops[kIOClose](top, &params);
    unit->mutex = mutex;
  }
  unit->top = IOStackManager::Get(unit->mutex ? uint32_t{kLayerLocking} : 0u);
  return false;
}

bool DeltaOpen(IOLayer* self, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!p->buffer) {
    // A unit being created.
    if (!PassDown(self, p)) {
      ReportError(kSFileErrorMetaCorrupted, "%s - stack open error", "delta_open");
      return FailOpen(unit);
    }
    return InitializeDeltaData(unit, nullptr) || FailOpen(unit);
  }

  // Re-opened by the metadata layer with the header it read.
  DeltaFileHeader header;
  if (DecodeDeltaHeader(p->buffer, kDeltaHeaderSize, &header) != kDeltaHeaderValid ||
      !InitializeDeltaData(unit, &header)) {
    ReportError(kSFileErrorMetaCorrupted, "%s - InitializeDeltaData error", "delta_open");
    return FailOpen(unit);
  }
  DeltaContext* context = GetDeltaContext(unit);
  const uint32_t sectorSize = unit->archive ? unit->archive->GetSectorSize() : 0;
  if (sectorSize && context->deltaSize >= sectorSize && context->patchedSize < (uint64_t{1} << 32) &&
      context->deltaSize > context->patchedSize && context->deltaSize / sectorSize > context->patchedSize / sectorSize)
    p->flags |= kIOOpenSmallInlineTable;  // the patch data needs a longer sector table than the block holds

  // The handler that read the header (through the MD5 validation unit) gives its data unit to the
  // handler built now.
  IOHandler* headerHandler = unit->handler;
  unit->handler = nullptr;
  const bool opened = PassDown(self, p);
  if (headerHandler) {
    if (opened && unit->handler) IOUnit::Assign(&unit->handler->unit, &headerHandler->unit);
    delete headerHandler;
  }
  if (!unit->handler) {
    unit->readFunction = nullptr;
    unit->writeFunction = nullptr;
  }
  if (!opened) return FailOpen(unit);
  if (ReadsRawDeltas(unit)) return true;
  return PrepareDelta(context, ReadRecord(self), false) || FailOpen(unit);
}

bool DeltaClose(IOLayer* self, IOParams* p) {
  IOUnitObject* unit = p->unit;
  ArchiveLockGuard hold(ArchiveOf(unit), false);  // the archive outlives the close of its file
  ArchiveIO* archive = unit->archive;
  PendingDeltaWrite pending;
  const bool writing = TakePendingDeltaWrite(unit, &pending);
  if (FinishDeltaWrite(unit, archive)) return PassDown(self, p);
  // A delta file that was not written whole is not recorded. The Close still goes down, so that the
  // handler and the archive reference are given up (the unit is freed after its Close); the entry goes
  // only then, when no write of the handler can follow.
  PassDown(self, p);
  if (writing) AbandonDeltaWrite(archive, unit->name, pending);
  return false;
}

bool DeltaRead(IOLayer* self, IOParams* p) {
  DeltaContext* context = GetDeltaContext(p->unit);
  if (!context) return false;
  if (!ReadsRawDeltas(p->unit) && !PrepareDelta(context, self, true)) return false;
  return ReadDelta(context, self, p);
}

// A delta file being written: its first write holds the whole patch (StartDeltaWrite places it);
// later writes are refused and leave the file as it is. A failed first write may be tried again while
// it took nothing; once bytes went down and failed, the file is not recorded.
bool DeltaWrite(IOLayer* self, IOParams* p) {
  DeltaContext* context = GetDeltaContext(p->unit);
  if (!context || !context->writer || context->writeFailed || context->writeStarted) return false;
  if (!StartDeltaWrite(context, p->buffer, p->count)) return false;
  const bool ok = PassDown(self, p);
  context->writeStarted = ok ? 1 : 0;
  context->writeFailed = ok ? 0 : 1;
  return ok;
}

bool DeltaGetSize(IOLayer*, IOParams* p) {
  DeltaContext* context = GetDeltaContext(p->unit);
  if (!context)
    p->offset = p->unit->entry.size;
  else
    p->offset = ReadsRawDeltas(p->unit) ? context->deltaSize : context->patchedSize;
  return true;
}

const IOLayer kDeltaLayer = {
    kLayerDelta,
    nullptr,
    {DeltaOpen, DeltaClose, DeltaRead, DeltaWrite, nullptr, DeltaGetSize, nullptr, nullptr, nullptr, nullptr}};

[[maybe_unused]] const bool kRegistered = RegisterLayerTemplate(kLayerDelta, &kDeltaLayer);

}  // namespace

const IOLayer* DeltaLayerTemplate() { return &kDeltaLayer; }

void SetRepairAndReopenFunction(RepairAndReopenFunction function) {
  gRepairAndReopen.store(function, std::memory_order_release);
}

bool RepairAndReopen(IOUnit* unit) { return Repair(unit); }

bool ReadDelta(DeltaContext* context, IOLayer* next, IOParams* request) {
  if (!context || !request) return false;
  if (ReadsRawDeltas(context->unit)) return PassDown(next, request);  // the caller reads the raw patch data
  if (context->applied) return ServeApplied(context, request);
  if (request->offset == 0 && request->count == context->patchedSize)
    return PatchIntoBuffer(context, next, request->buffer);  // no copy stays in memory
  if (!PatchIntoAppliedBuffer(context, next)) {
    ReportError(kSFileErrorMetaCorrupted, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                static_cast<long long>(request->offset), static_cast<int>(request->count),
                static_cast<unsigned long long>(context->patchedSize));
    return false;
  }
  return ServeApplied(context, request);
}

bool PatchIntoAppliedBuffer(DeltaContext* context, IOLayer* next) {
  if (!context || context->patchedSize > kMaxDeltaFileSize) return false;
  context->appliedSize = static_cast<uint32_t>(context->patchedSize);
  context->applied = static_cast<uint8_t*>(KESTRUNE_ALLOC(context->appliedSize, 0));
  if (PatchIntoBuffer(context, next, context->applied)) return true;
  KESTRUNE_FREE(context->applied);
  context->applied = nullptr;
  context->appliedSize = 0;
  return false;
}

bool CollectPatchChain(DeltaContext* context, std::vector<DeltaContext*>* out) {
  out->clear();
  for (DeltaContext* level = context; level;) {
    if (out->size() >= kMaxPatchChainLength) return false;
    out->push_back(level);
    IOUnitObject* source = level->source ? level->source->Object() : nullptr;
    if (!source) return false;
    level = GetDeltaContext(source);
    if (level) source->entry.crc = 0;
  }
  return !out->empty();
}

bool PatchIntoBuffer(DeltaContext* context, IOLayer* next, uint8_t* output) {
  if (!context || !output) return false;
  std::vector<DeltaContext*> chain;
  if (!CollectPatchChain(context, &chain)) return false;

  // The oldest level's source is a plain file: read and check it whole.
  DeltaContext* oldest = chain.back();
  const uint64_t sourceSize = IOUnit::GetSize(oldest->source);
  if (sourceSize > kMaxDeltaFileSize) return false;  // also a size that cannot be read
  Block current(sourceSize);
  if (!ReadSource(oldest, current.data(), current.size())) return false;

  if (chain.size() == 1) {
    if (!PatchLevel(context, next, output, current.data(), current.size())) return false;
  } else {
    for (size_t i = chain.size(); i-- > 0;) {
      DeltaContext* level = chain[i];
      bool ok = level->patchedSize <= kMaxDeltaFileSize;
      Block target;
      if (ok) {
        target = Block(level->patchedSize);
        ok = PatchLevel(level, next, target.data(), current.data(), current.size());
      }
      if (!ok) {
        ReportError(kSFileErrorMetaCorrupted, "%s - PatchLevel error", "PatchIntoBuffer");
        return false;
      }
      current = std::move(target);
    }
    if (current.size() != context->patchedSize) return false;
    if (current.size()) std::memcpy(output, current.data(), current.size());
  }

  if (PatchedDataFunction hook = PatchedDataHook.load(std::memory_order_acquire)) {
    IOUnit deltaUnit(context->unit);  // held for the call
    hook(output, context->patchedSize, &deltaUnit, context->md5After);
  }
  return true;
}

bool PatchLevel(DeltaContext* context, IOLayer* next, uint8_t* target, const uint8_t* source, uint32_t sourceSize) {
  if (!context || !context->source || !target || !source) return false;
  if (context->deltaSize > kMaxDeltaFileSize || context->patchedSize > UINT32_MAX) return false;
  Block patch(context->deltaSize);
  if (!ReadPatchData(context, next, patch.data())) {
    ReportError(kSFileErrorCannotOpenFile, "%s - Read delta error %lld %u", "PatchLevel", 0LL, context->deltaSize);
    IOUnit deltaUnit(context->unit);
    if (!Repair(&deltaUnit) || !ReadPatchData(context, next, patch.data())) return false;
  }
  // The source bytes are the whole source unit.
  if (IOUnit::GetSize(context->source) != sourceSize) return false;
  IOUnitObject* sourceObject = context->source->Object();
  const uint32_t sourceCRC = sourceObject ? sourceObject->entry.crc : 0;
  ApplyPatchFunction apply = ApplyPatchHook.load(std::memory_order_acquire);
  const uint32_t targetSize = static_cast<uint32_t>(context->patchedSize);
  if (!apply || !apply(patch.data(), context->deltaSize, target, targetSize, source, sourceSize, sourceCRC))
    return false;
  return CompareDeltaMD5(context, target, targetSize, kDigestAfter);
}

bool ReadSource(DeltaContext* context, uint8_t* buffer, uint32_t size) {
  if (!context || !context->source || !buffer) return false;
  auto attempt = [&]() {
    uint32_t got = 0;
    return IOUnit::Read(context->source, buffer, 0, size, &got) && got == size &&
           CompareDeltaMD5(context, buffer, size, kDigestBefore);
  };
  if (attempt()) return true;
  ReportError(kSFileErrorCannotOpenFile, "%s - Read source error %u", "ReadSource", size);
  return Repair(context->source) && attempt();
}

bool OpenSrcFile(DeltaContext* context) {
  if (!context || !context->unit) return false;
  if (context->source) return true;
  IOUnitObject* unit = context->unit;
  ArchiveHandle handle = reinterpret_cast<ArchiveHandle>(unit->requestedArchive);
  if (!handle) {
    SFileArchive* own = ArchiveOf(unit);
    handle = own ? own->Handle() : 0;
  }
  IOUnit* source = nullptr;
  // The source lives in the archives searched after the delta file's own.
  if (!handle || !SFileOpenFileEx(handle, unit->name, context->md5Before, kFindAfterHandle, &source) || !source) {
    ReportError(kSFileErrorFileInvalid, "%s - fail to open ", "OpenSrcFile");
    return false;
  }
  context->source = source;
  return true;
}

bool PrepareDelta(DeltaContext* context, IOLayer* next, bool forReading) {
  if (!context || !next) return false;
  PatchDataReader reader{next, context->unit};
  if (!LoadDeltaMD5s(context, ReadPatchBytes, &reader) || !OpenSrcFile(context)) return false;
  if (forReading && !InitializeDeltaSources(context)) {
    IOUnit::Release(context->source);
    context->source = nullptr;
    return false;
  }
  return true;
}

void SetDeltaPrefetchFunction(DeltaPrefetchFunction function) {
  gDeltaPrefetch.store(function, std::memory_order_release);
}

bool PrefetchDeltaChain(IOUnit* unit, uint32_t queueIndex, bool wait, void* status) {
  DeltaPrefetchFunction prefetch = gDeltaPrefetch.load(std::memory_order_acquire);
  return prefetch ? prefetch(unit, queueIndex, wait, status) : true;
}

}  // namespace System_Vekka

bool SFilePrefetchFile(IOUnit* unit, uint32_t priority, bool wait, void* status) {
  return System_Vekka::PrefetchDeltaChain(unit, priority, wait, status);
}
