// Patch chains: reading a delta file (Kestrune/Vekka/Patches/DeltaFile.h) yields the patched file.
//
// The delta layer (0x400) of a delta unit opens the file its patch applies to, its source: the same
// name, searched in the archives after the delta file's own, in the version whose MD5 is the patch's
// source MD5. The source may be a delta file itself, so a read follows the patch chain down to a plain
// file and applies every level in turn, oldest first:
//
//   newest delta (chain[0]) -> its source (chain[1], a delta) -> ... -> the oldest delta -> plain file
//
// Every level checks what it uses: the source bytes against the patch's source MD5, the patch data
// against the header's MD5, the result against the patch's target MD5. A failed check asks the repair
// function (when one is installed) to fetch the file again, and checks once more.
//
// A read of the whole patched file at offset 0 applies the chain straight into the caller's buffer.
// Any other read keeps the patched file in memory for the unit's life (DeltaContext::applied), so that
// sequential partial reads apply the chain once. Files taking part are held in memory whole; each
// (source, patch data, patched file) is at most kMaxDeltaFileSize bytes, checked before allocating.
//
// Chains come from the network: every size is checked before it is used, a chain is at most
// kMaxPatchChainLength levels long, and a malformed chain fails with its error record, never with an
// access outside the buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace System_Vekka {

inline constexpr uint64_t kMaxDeltaFileSize = uint64_t{1} << 30;
inline constexpr uint32_t kMaxPatchChainLength = 64;

// --- Hook words. Read without a lock, so both are atomic.

// Applies one patch: (patch, patch length, target, target size, source, source size, source CRC).
using ApplyPatchFunction = bool (*)(const void* patch, uint32_t patchLength, void* target, uint32_t targetSize,
                                    const void* source, uint32_t sourceSize, uint32_t sourceCRC);
// Receives every patched file a chain produces: (bytes, size, a handle on the delta unit, target MD5).
using PatchedDataFunction = void (*)(const void* data, uint64_t size, IOUnit* deltaUnit, const uint8_t* targetMD5);

// Always ApplyPatchFromBuffer (Kestrune/Util/Patch.h) in the running system.
extern std::atomic<ApplyPatchFunction> ApplyPatchHook;
// Null except while patch-on-demand runs; called after every successful PatchIntoBuffer.
extern std::atomic<PatchedDataFunction> PatchedDataHook;

// --- Repair. The repair code installs the function that fetches a damaged file again and reopens it
// (true when the unit may be read again). Without one, a failed check is final.
using RepairAndReopenFunction = bool (*)(IOUnit* unit);
void SetRepairAndReopenFunction(RepairAndReopenFunction function);
// Runs the installed function on the unit; false without one.
bool RepairAndReopen(IOUnit* unit);

// The delta layer's template (registered with the IO stack at start-up).
const IOLayer* DeltaLayerTemplate();

// --- The read path. next is the delta layer's own record in the unit's chain: requests for the patch
// data go to the layer below it.

// Serves request (buffer, offset, count) from the patched file.
bool ReadDelta(DeltaContext* context, IOLayer* next, IOParams* request);
// Builds DeltaContext::applied (patchedSize bytes) through PatchIntoBuffer; released again on failure.
bool PatchIntoAppliedBuffer(DeltaContext* context, IOLayer* next);
// Applies the whole chain; output receives patchedSize bytes.
bool PatchIntoBuffer(DeltaContext* context, IOLayer* next, uint8_t* output);
// Applies one level: target receives the level's patchedSize bytes from source (sourceSize bytes, which
// must be the size of the level's source unit).
bool PatchLevel(DeltaContext* context, IOLayer* next, uint8_t* target, const uint8_t* source, uint32_t sourceSize);
// Reads the whole source (size bytes from offset 0) and checks it against md5Before.
bool ReadSource(DeltaContext* context, uint8_t* buffer, uint32_t size);
// Opens the source version when it is not open yet.
bool OpenSrcFile(DeltaContext* context);
// LoadDeltaMD5s and OpenSrcFile; forReading also InitializeDeltaSources (whose failure lets the source
// go again).
bool PrepareDelta(DeltaContext* context, IOLayer* next, bool forReading);
// The chain from this context (the newest) to the one whose source is a plain file; the CRC of every
// source entry that is a delta file is set to 0. False for a chain longer than kMaxPatchChainLength or
// a level without its source.
bool CollectPatchChain(DeltaContext* context, std::vector<DeltaContext*>* out);

// --- Streamed archives

// Makes the stored data of a streamed delta file and of every source in its chain local. The
// streaming layer installs the function that does so; until then there is nothing to fetch (every
// archive is local) and the call answers true.
using DeltaPrefetchFunction = bool (*)(IOUnit* unit, uint32_t queueIndex, bool wait, void* status);
void SetDeltaPrefetchFunction(DeltaPrefetchFunction function);
bool PrefetchDeltaChain(IOUnit* unit, uint32_t queueIndex, bool wait, void* status);

}  // namespace System_Vekka

// Makes a streamed file's stored data (and its patch chain's) local at the download priority: without
// wait the downloads are queued (false when that failed), with wait they are waited for (status: the
// streaming layer's DownloadStatus or null; its budget may stop them early). True at once for files
// that are not streamed.
bool SFilePrefetchFile(IOUnit* unit, uint32_t priority, bool wait, void* status);
