// The prefetch of a streamed delta file's patch chain: the stored bytes of the delta file and of every
// source below it are made local ahead of the read that applies the chain. Installed into the archive
// library's prefetch hook when this library loads.
#include "Kestrune/Streaming/DeltaPrefetch.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Vekka/SFile/SFileArchive.h"

namespace Kestrune::Streaming {

namespace {

using System_Vekka::SFileArchive;

// Ranges are asked for in pieces that a 32-bit length holds.
constexpr uint64_t kPiece = uint64_t{1} << 30;

bool IsDelta(const System_Vekka::VKAFileEntry& entry) {
  return entry.patchBit != 0 || (entry.flags & System_Vekka::kFilePatch) != 0;
}

// The stored range of the request's entry with the per-block MD5s behind it.
void StoredRange(const DeltaFetchRequest& request, uint64_t* offset, uint64_t* length) {
  *offset = request.entry.offset;
  *length = System_Vekka::GetStoredSizeWithBlockMD5s(request.entry.storedSize, request.archive);
}

// FetchRange over a range of any length; the callback's reference is given back in every case.
bool FetchPieces(File::PosixFile* handle, uint64_t offset, uint64_t length, uint32_t queue, CompletionCallback* callback) {
  if (length <= kPiece) return FetchRange(handle, offset, static_cast<uint32_t>(length), queue, callback);
  bool ok = true;
  for (uint64_t at = 0; at < length; at += kPiece) {
    callback->AddReference();
    ok = FetchRange(handle, offset + at, static_cast<uint32_t>(std::min(kPiece, length - at)), queue, callback) && ok;
  }
  callback->Release();
  return ok;
}

// The fetch of one level whose completion goes on with the level below.
bool FetchLevel(const DeltaFetchRequest& request, uint32_t queue, const std::string& name) {
  uint64_t offset, length;
  StoredRange(request, &offset, &length);
  if (!request.streamHandle || !IsStreamHandle(request.streamHandle) || length == 0) return true;
  auto* callback = new DeltaCompletionCallback(request, queue, name);
  return FetchPieces(request.streamHandle, offset, length, queue, callback);
}

}  // namespace

int32_t CheckDeltaSource(DeltaFetchRequest* request, const char* name) {
  if (!request || !name || !IsDelta(request->entry)) return 0;
  IOUnit* unit = nullptr;
  if (!SFileOpenFileEx(request->archive, name, request->entry.md5, kIOOpenMetadataAtOpen, &unit)) {
    IOUnit::Release(unit);
    return 2;
  }
  uint8_t sourceMD5[16], targetMD5[16];
  const bool digests = SFileGetPatchMD5s(unit, sourceMD5, targetMD5);
  IOUnit::Release(unit);
  if (!digests || std::memcmp(sourceMD5, targetMD5, sizeof sourceMD5) == 0) return 2;
  // The source version lies in an archive searched after the request's.
  System_Vekka::FoundFile found;
  ArchiveHandle holder = 0;
  if (!System_Vekka::FindFileAndArchive(request->archive, name, sourceMD5, kFindAfterHandle, &found) ||
      !SFileFindFileEx(request->archive, name, sourceMD5, kFindAfterHandle, &holder) || holder == 0)
    return 2;
  request->archive = holder;
  request->streamHandle = found.streamHandle;
  request->entry = found.entry;
  return 1;
}

DeltaCompletionCallback::DeltaCompletionCallback(const DeltaFetchRequest& request, uint32_t queue, std::string name)
    : request_(request), queue_(queue), name_(std::move(name)) {}

void DeltaCompletionCallback::Complete() {
  if (success.load() != 0 && CheckDeltaSource(&request_, name_.c_str()) == 1) FetchLevel(request_, queue_, name_);
  delete this;
}

bool PrefetchDeltaChain(IOUnit* unit, uint32_t queue, bool wait, DownloadStatus* status) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  if (!object) return true;
  DeltaFetchRequest request;
  auto* owner = object->archive ? dynamic_cast<SFileArchive*>(object->archive) : nullptr;
  const ArchiveHandle requested = reinterpret_cast<ArchiveHandle>(object->requestedArchive);
  request.archive = requested ? requested : owner ? owner->Handle() : 0;
  request.streamHandle = owner ? IOUnit::GetStreamHandle(owner->archiveFile) : object->file;
  request.entry = object->entry;
  if (!request.streamHandle || !IsStreamHandle(request.streamHandle) || request.entry.storedSize == 0) return true;
  const std::string name = IOUnit::GetFileName(unit);
  if (!wait) return FetchLevel(request, queue, name);

  for (uint32_t level = 0; level <= System_Vekka::kMaxPatchChainLength; ++level) {
    uint64_t offset, length;
    StoredRange(request, &offset, &length);
    if (request.streamHandle && IsStreamHandle(request.streamHandle)) {
      for (uint64_t at = 0; at < length; at += kPiece) {
        const uint32_t piece = static_cast<uint32_t>(std::min(kPiece, length - at));
        if (!DownloadRangeAndWait(request.streamHandle, offset + at, piece, queue, status)) return false;
        // The byte budget stopped some downloads: the rest is for a later call.
        if (status && status->status == 1) return true;
      }
    }
    switch (CheckDeltaSource(&request, name.c_str())) {
      case 0:
        return true;
      case 1:
        continue;
      default:
        return false;
    }
  }
  return false;  // longer than any chain the reader applies
}

namespace {

bool PrefetchHook(IOUnit* unit, uint32_t queue, bool wait, void* status) {
  return PrefetchDeltaChain(unit, queue, wait, static_cast<DownloadStatus*>(status));
}

struct Registration {
  Registration() { System_Vekka::SetDeltaPrefetchFunction(&PrefetchHook); }
} gRegistration;

}  // namespace

}  // namespace Kestrune::Streaming
