// The checksum layer (0x8): a CRC-32 and/or an MD5 of a file's whole content, accumulated while the
// bytes stream through in order, and stored into the file's entry when the last byte has passed.
#include <new>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IOLayers.h"

namespace System_Vekka {

namespace {

using Kestrune::Hash::ChecksumAccumulator;

// Open works out once which digests the archive wants and hangs a state with matching update and
// finish functions on the unit; Read and Write feed it after the lower layers have succeeded, and
// Close frees it. The digests depend on byte order, so only data that continues the run from
// offset 0 is taken. Reads and writes share the one state and its progress count.
struct ChecksumState;
using UpdateFunction = void (*)(ChecksumAccumulator* acc, const void* data, uint32_t length);
using FinishFunction = bool (*)(ChecksumState* state, IOUnitObject* unit);

struct ChecksumState {
  ChecksumAccumulator acc;  // crc (from 0) and the MD5 context
  uint64_t processed = 0;   // bytes taken so far
  uint64_t total = 0;       // the file's size
  UpdateFunction update = nullptr;
  FinishFunction finish = nullptr;
};

// Gives null both for a unit with no archive and for an archive that does not implement
// ChecksumArchive.
ChecksumArchive* ArchiveOf(IOUnitObject* unit) {
  return unit->archive ? dynamic_cast<ChecksumArchive*>(unit->archive) : nullptr;
}

bool StoreEntry(IOUnitObject* unit) {
  ChecksumArchive* archive = ArchiveOf(unit);
  // Without such an archive the digest stays in the unit's own entry, and that counts as success.
  return archive ? archive->StoreChecksumEntry(unit->blockIndex, unit->entry) : true;
}

bool FinishCRC(ChecksumState* state, IOUnitObject* unit) {
  unit->entry.crc = state->acc.crc;
  return StoreEntry(unit);
}

bool FinishMD5(ChecksumState* state, IOUnitObject* unit) {
  Kestrune::Hash::MD5Final(&state->acc.md5, unit->entry.md5);
  return StoreEntry(unit);
}

bool FinishBoth(ChecksumState* state, IOUnitObject* unit) {
  unit->entry.crc = state->acc.crc;
  Kestrune::Hash::MD5Final(&state->acc.md5, unit->entry.md5);
  return StoreEntry(unit);
}

bool ChecksumFeed(ChecksumState* state, IOUnitObject* unit, const uint8_t* buffer, uint64_t offset, uint32_t count) {
  if (!state->update) return true;  // the archive keeps no whole-file checksums
  // A piece beyond the run leaves a gap, so it is ignored without failing the I/O; the digest can
  // go on only once the missing bytes pass.
  if (offset > state->processed) return true;
  if (offset + count <= state->processed) return true;
  // An overlapping piece gives only its new tail: with 100 bytes processed, offset 80 and count
  // 50, skip is 20, n is 30 and processed becomes 130.
  const uint64_t skip = state->processed - offset;
  const uint32_t n = count - static_cast<uint32_t>(skip);
  state->update(&state->acc, buffer + skip, n);
  state->processed += n;
  // Past the checks above n is at least 1, so processed only grows and equals total at most once;
  // MD5Final therefore runs once per state.
  if (state->processed == state->total) return state->finish(state, unit);
  return true;
}

bool ChecksumOpen(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  IOUnitObject* unit = p->unit;
  auto* state = new (std::nothrow) ChecksumState();
  if (!state) Kestrune::Memory::FatalStop("Out of memory");
  state->total = p->entry ? p->entry->size : unit->entry.size;
  ChecksumArchive* archive = ArchiveOf(unit);
  // Flags of 0 leave both function pointers null, which turns ChecksumFeed into a no-op.
  const uint32_t flags = archive ? archive->GetChecksumFlags() & (kChecksumCRC | kChecksumMD5) : 0;
  if (flags == kChecksumCRC) {
    state->update = Kestrune::Hash::AccumulateCRC;
    state->finish = FinishCRC;
  } else if (flags == kChecksumMD5) {
    state->update = Kestrune::Hash::AccumulateMD5;
    state->finish = FinishMD5;
  } else if (flags == (kChecksumCRC | kChecksumMD5)) {
    state->update = Kestrune::Hash::AccumulateCRCAndMD5;
    state->finish = FinishBoth;
  }
  unit->checksum = state;
  return true;
}

bool ChecksumClose(IOLayer* self, IOParams* p) {
  delete static_cast<ChecksumState*>(p->unit->checksum);
  // Clearing the pointer lets a later Read or Write on the unit skip the checksum step.
  p->unit->checksum = nullptr;
  return PassDown(self, p);
}

bool ChecksumRead(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  auto* state = static_cast<ChecksumState*>(p->unit->checksum);
  // A failure to store the finished digest makes the read that completed it fail, though its data
  // arrived.
  return state ? ChecksumFeed(state, p->unit, p->buffer, p->offset, p->count) : true;
}

bool ChecksumWrite(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  auto* state = static_cast<ChecksumState*>(p->unit->checksum);
  return state ? ChecksumFeed(state, p->unit, p->buffer, p->offset, p->count) : true;
}

const IOLayer kChecksumLayer = {
    kLayerChecksum,
    nullptr,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

// The variable exists for its initializer, which registers the layer during static initialization.
[[maybe_unused]] const bool kRegistered = RegisterLayerTemplate(kLayerChecksum, &kChecksumLayer);

}  // namespace

const IOLayer* ChecksumLayerTemplate() { return &kChecksumLayer; }

}  // namespace System_Vekka
