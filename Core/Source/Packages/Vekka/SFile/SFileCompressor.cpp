// The compressor stream (an archived-file writer for an entry that is placed nowhere, used to produce a
// file's stored form into a unit of the caller's choosing) and the commit of an appended file from
// outside its handler.
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Vekka/SFile/SFileArchive.h"

using namespace System_Vekka;

namespace {

// Flags that only choose how the stream is opened; they are not part of the entry.
constexpr uint32_t kOpenOnlyFlags = 0x1u | 0x2u | 0x4u | 0x20u | 0x400u;
// The flags that become open flags of the stream (locking, raw).
constexpr uint32_t kStreamOpenFlags = 0x424u;

}  // namespace

bool SFileOpenVekkaCompressor(ArchiveHandle handle, uint64_t size, uint32_t flags, IOUnit** out) {
  if (out) *out = nullptr;
  IOUnit* stream = nullptr;
  {
    ArchiveLockGuard archive(handle);
    // Only an archive open for change gives a writer; any other would give a stream that cannot write.
    if (archive && out && archive->IsWritable()) {
      VKAFileEntry entry{};
      entry.offset = ~uint64_t{0};
      entry.size = size;
      entry.flags = flags & ~kOpenOnlyFlags;
      const uint32_t openFlags = (flags & kStreamOpenFlags) | kIOOpenWriter;
      uint32_t mask = kLayerArchivedFile;
      if (archive->checksumFlags & (kChecksumCRC | kChecksumMD5)) mask |= kLayerChecksum;
      if (openFlags & kIOOpenLocking) mask |= kLayerLocking;
      if (entry.flags & kFilePatch) mask |= kLayerDelta;
      if (IOUnit::OpenArchivedFile("", archive.Get(), openFlags, &entry, kNoBlockIndex, mask, &stream) && stream) {
        // The stream does not keep the archive alive, and so must never reach it again: every layer
        // and the handler see a unit without an archive from here on (a write that is not redirected
        // finds no space to take and fails; no entry is ever stored).
        IOUnitObject* object = stream->Object();
        object->archive = nullptr;
        archive->Dereference();
      }
    }
  }
  if (!stream) {
    ReportError(kSFileErrorFileInvalid, "SFileOpenVekkaCompressor - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  *out = stream;
  return true;
}

bool IOUnit::CommitAppend(IOUnit* unit) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  if (!object || !object->archive) return false;
  auto* archive = dynamic_cast<SFileArchive*>(object->archive);
  auto* handler = dynamic_cast<SectorReadWriteHandler*>(object->handler);
  if (!archive || !handler || !handler->holdsSpaceLock) return false;
  // The reservation's holder is the handler itself; one that no longer holds it changes nothing.
  const bool committed = CommitAtEnd(archive, handler, object->entry.storedSize, object->entry.size);
  handler->holdsSpaceLock = 0;
  return committed;
}
