// Delta files: files stored in an archive as a patch (block flag kFilePatch), their 28-byte header, the
// metadata layer (0x200) that reads the header on first use, and the delta context the delta layer
// (0x400, Kestrune/Vekka/Patches/PatchChain.h) works with.
//
// Delta file header, at the start of the file's stored bytes (all fields little-endian):
//
//   offset 0   u32  header size, 28; byte 2 of this word must be 0 (the other bytes are not checked)
//   offset 4   u32  marker 0x80000000, exactly
//   offset 8   u32  delta size: length of the patch data that follows the header
//   offset 12  16   MD5 of the patch data
//
// The patch data (a chunked "PTCH" patch, Kestrune/Util/Patch.h) starts at byte 28. The entry of a
// delta file describes the patched file (size, md5, patch bit). While a delta unit is open on the delta
// chain its entry is moved onto the patch data instead (offset + 28, stored size - 28, size = delta
// size), so that the layers below read the patch data.
//
// A unit opened for reading starts on the chain {archived file, metadata}. Its first Read (or its Open,
// with kIOOpenMetadataAtOpen or an archive opened with kArchiveOpenRawDeltas) reads the whole header,
// checks it, and moves the unit to the same chain with the metadata layer replaced by the delta layer,
// re-opened with kIOOpenRedispatch. A failed check leaves the metadata chain in place, so the next Read
// tries again.
//
// Writing a delta file: the unit made by SFileCreateFile with kFilePatch, for the patch's size, sits on
// {archived file, delta} (plus checksum and locking). Its first write must hold the whole patch. That
// write (StartDeltaWrite) reads the patch's sizes and digests, takes the room for the header and the
// patch at the end of the archive's data, and places the patch data behind the room for the header.
// The Close (FinishDeltaWrite) writes the header and turns the entry into the patched file's (size and
// MD5 of the result, stored size with the header, patch bit). A delta write that did not complete is
// never recorded: its entry is removed and its room given back (AbandonDeltaWrite), so the archive
// reads as it did before, and the Close fails.
//
// Headers and patches come from the network: the whole header is read before any field is used, the
// delta size must fit the stored bytes, and nothing is allocated from a size before it is checked.
#pragma once

#include <cstdint>

#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace System_Vekka {

inline constexpr uint32_t kDeltaHeaderSize = 28;
inline constexpr uint32_t kDeltaHeaderMarker = 0x80000000u;
// The metadata layer reads at most this much of a delta file's start.
inline constexpr uint32_t kDeltaHeaderReadSize = 256;

struct DeltaFileHeader {
  uint32_t headerSize = kDeltaHeaderSize;
  uint32_t marker = kDeltaHeaderMarker;
  uint32_t deltaSize = 0;
  uint8_t patchDataMD5[16] = {};
};

enum DeltaHeaderCheck : int {
  kDeltaHeaderValid = 0,
  kDeltaHeaderShort = 1,      // fewer than 28 bytes
  kDeltaHeaderCorrupted = 2,  // byte 2 not 0, or not the marker
};

// Checks and decodes the header at the start of count bytes.
DeltaHeaderCheck DecodeDeltaHeader(const uint8_t* bytes, uint32_t count, DeltaFileHeader* out);
// Writes the 28 header bytes {28, marker, deltaSize, md5}.
void EncodeDeltaHeader(uint32_t deltaSize, const uint8_t* patchDataMD5, uint8_t* out);

// The state of a delta unit (IOUnitObject::delta), made by InitializeDeltaData.
struct DeltaContext {
  uint32_t deltaSize = 0;      // header field 8 (0 when made without a header)
  uint64_t patchedSize = 0;    // the entry's size when the context was made
  uint32_t writeStarted = 0;   // result of the first write passed down
  uint8_t* applied = nullptr;  // the patched file kept after a partial read; freed with the context
  uint32_t appliedSize = 0;
  IOUnitObject* unit = nullptr;
  IOUnit* source = nullptr;    // the version the patch applies to, opened by OpenSrcFile
  uint64_t base = 0;           // data offset of the delta file (the header's position)
  uint32_t sizeBefore = 0;     // from a written patch's "PTCH" header
  uint32_t sizeAfter = 0;
  uint8_t md5Before[16] = {};  // the patch's source and target MD5 ("MD5_" chunk)
  uint8_t md5After[16] = {};
  uint8_t patchDataMD5[16] = {};  // header field 12
  // Writing only:
  uint64_t reserved = 0;   // room for header and patch from base (0: the first write did not start)
  uint8_t allocated = 0;   // that room was taken at the end of data by StartDeltaWrite
  uint8_t writer = 0;      // made for a unit being created (InitializeDeltaData without a header)
  uint8_t writeFailed = 0; // a write passed down failed: the file is not recorded
};

inline DeltaContext* GetDeltaContext(IOUnitObject* unit) {
  return unit ? static_cast<DeltaContext*>(unit->delta) : nullptr;
}

// The metadata layer's template (registered with the IO stack at start-up).
const IOLayer* MetadataLayerTemplate();

// Reads the header of a unit still on the metadata chain and moves it to the delta chain (true at once
// when that happened already). Failures push (category 4): "%s - fail in readFunc ", "%s - fail in
// Read", "%s - read incomplete %d" (104), "%s - meta corrupted %u %d" (131).
bool ReadAndInitializeMetadata(IOUnitObject* unit);

// Makes the unit's delta context from header (or, for a unit being created, without one).
bool InitializeDeltaData(IOUnitObject* unit, const DeltaFileHeader* header);
// Moves the unit's entry onto the patch data. "%s - m_deltaSize is 0" (87) for an empty patch;
// "%s - m_deltaSize %u beyond stored size %llu" (87) when stored patch data does not fit the stored
// bytes, or compressed patch data would be larger than kMaxDeltaFileSize.
bool AdjustHandleBlockEntry(DeltaContext* context);
// The first write of a delta file (buffer: the whole patch, count: the file's size): reads the "PTCH"
// sizes and the "MD5_" digests, takes the room at the end of data for a new entry, and moves the entry
// (and the handler) onto the patch data behind the room for the header. Refused, with nothing taken,
// when the write is not the whole patch, the patch has no "PTCH" or "MD5_" chunk, a size is beyond
// what the read path accepts, the two digests are equal, or no space is given.
bool StartDeltaWrite(DeltaContext* context, const uint8_t* buffer, uint32_t count);
// Ends the unit's delta state. A delta file being written gets its header (written through the
// handler's unit at the data offset) and its final entry: offset of the header, size and md5 of the
// patched file, stored size with the header, patch bit; the room it did not use goes back. Then the
// patched copy is freed, the source let go (IOUnit::Reset, then IOUnit::Release) and IOUnitObject::delta
// cleared. False for a delta file being written that did not complete (never written whole, a write
// failed, the header could not be written): the caller passes the Close on and then calls
// AbandonDeltaWrite.
bool FinishDeltaWrite(IOUnitObject* unit, ArchiveIO* archive);

// What a delta write that did not complete leaves to undo, taken before FinishDeltaWrite.
struct PendingDeltaWrite {
  uint32_t blockIndex = 0;
  uint64_t base = 0;
  uint64_t reserved = 0;  // 0: no room of the archive's to give back
};
bool TakePendingDeltaWrite(IOUnitObject* unit, PendingDeltaWrite* out);
// Removes the entry of the unfinished delta file (hash slot, name, exists flag) and gives its room at
// the end of data back. Runs after the unit's Close went down, so no write of it can follow.
void AbandonDeltaWrite(ArchiveIO* archive, const char* name, const PendingDeltaWrite& pending);

enum DeltaDigest : int { kDigestBefore = 0, kDigestAfter = 1, kDigestPatchData = 2 };
// The MD5 of the bytes equals md5Before, md5After or patchDataMD5; false for any other which.
bool CompareDeltaMD5(const DeltaContext* context, const void* data, uint32_t length, int which);

// Runs ReadAndInitializeMetadata down the chain of sources, starting with the context's source, until
// a source that is not a delta file. A delta source without a source of its own fails.
bool InitializeDeltaSources(DeltaContext* context);

// Loads md5Before and md5After from the patch's "MD5_" chunk, read through read (deltaSize bytes of
// patch data); true at once when md5Before is already set. Fails when the chunk is missing or its two
// digests are equal.
bool LoadDeltaMD5s(DeltaContext* context, Kestrune::Patch::ChunkReadFunction read, void* readContext);

}  // namespace System_Vekka

// The source and result MD5 of the patch of a delta unit (loaded from the patch when not yet known);
// false when the unit has no stack object or no patch.
bool SFileGetPatchMD5s(IOUnit* unit, uint8_t* sourceMD5, uint8_t* targetMD5);
