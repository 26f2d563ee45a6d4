// The checksum layer (0x8): a CRC-32 and/or an MD5 of a file's whole content, accumulated while the
// bytes stream through in order, and stored into the file's entry when the last byte has passed.
//
// A writer that keeps its bytes alive past the write (OfferChecksumHold) has them hashed beside it: a
// thread of the file's own takes them in the order of the writes, so the writing thread only queues
// them, and the write that brings the last byte waits for that thread before it stores the digests.
#include <cstring>
#include <new>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/SideWorker.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Vekka/IO/IOLayersInternal.h"

namespace System_Vekka {

namespace {

using Kestrune::Hash::ChecksumAccumulator;
using Kestrune::Jobs::JobData;
using Kestrune::Jobs::RefPtr;

struct ChecksumState;
using UpdateFunction = void (*)(ChecksumAccumulator* acc, const void* data, uint32_t length);
using FinishFunction = bool (*)(ChecksumState* state, IOUnitObject* unit);

// Writes queued for the hashing thread at most, beside the one it hashes: a writer further ahead waits
// for it, so the bytes it holds stay within a few writes (the hashing is the slower of the two).
constexpr size_t kMaxQueuedWrites = 2;

struct ChecksumState {
  ChecksumAccumulator acc;  // crc (from 0) and the MD5 context
  uint64_t processed = 0;   // bytes taken so far
  uint64_t total = 0;       // the file's size
  UpdateFunction update = nullptr;
  FinishFunction finish = nullptr;
  // The bytes the next write may leave to the hashing thread, and what keeps them alive.
  const uint8_t* offered = nullptr;
  uint32_t offeredCount = 0;
  RefPtr<JobData> offeredHold;
  // The hashing thread, started by the first write that leaves bytes to it.
  Kestrune::Thread::SideWorker* beside = nullptr;
  // The digests the plain bytes are known to have (TakeKnownMD5): only the CRC-32 is taken, and the MD5
  // is stored once it matches (before the last bytes are written).
  uint32_t knownCRC = 0;
  uint8_t knownMD5[16] = {};

  ~ChecksumState() { delete beside; }
};

ChecksumArchive* ArchiveOf(IOUnitObject* unit) {
  return unit->archive ? dynamic_cast<ChecksumArchive*>(unit->archive) : nullptr;
}

bool StoreEntry(IOUnitObject* unit) {
  ChecksumArchive* archive = ArchiveOf(unit);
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

// Bytes whose CRC-32 is the one they were known by are the bytes of the known MD5; other bytes are not
// the file they were taken for, and the write of the last one fails.
bool FinishKnown(ChecksumState* state, IOUnitObject* unit) {
  if (state->acc.crc != state->knownCRC) {
    Internal::PushArchiveError(1006, "%s - CRC-32 %08x of the bytes written, %08x known", "ChecksumWrite", state->acc.crc,
                               state->knownCRC);
    return false;
  }
  unit->entry.crc = state->acc.crc;
  std::memcpy(unit->entry.md5, state->knownMD5, sizeof unit->entry.md5);
  return StoreEntry(unit);
}

// Whether [data, data + count) lies inside the bytes offered for this write.
bool InsideOffer(const ChecksumState& state, const uint8_t* data, uint32_t count) {
  return state.offered != nullptr && data >= state.offered && count <= state.offeredCount &&
         static_cast<size_t>(data - state.offered) <= state.offeredCount - count;
}

// Hashes the bytes in order: queued for the hashing thread when they were offered with a hold, else
// here, once the thread has taken everything queued before them.
void Hash(ChecksumState* state, const uint8_t* data, uint32_t count) {
  if (InsideOffer(*state, data, count)) {
    if (state->beside == nullptr) {
      state->beside = new (std::nothrow) Kestrune::Thread::SideWorker(kMaxQueuedWrites);
      if (state->beside != nullptr && !state->beside->Start("Kestrune Digest")) {
        delete state->beside;
        state->beside = nullptr;
      }
    }
    if (state->beside != nullptr) {
      state->beside->Post([acc = &state->acc, update = state->update, data, count, hold = state->offeredHold] {
        update(acc, data, count);
      });
      return;
    }
  }
  if (state->beside != nullptr) state->beside->Drain();
  state->update(&state->acc, data, count);
}

bool ChecksumFeed(ChecksumState* state, IOUnitObject* unit, const uint8_t* buffer, uint64_t offset, uint32_t count) {
  if (!state->update) return true;  // the archive keeps no whole-file checksums
  if (offset > state->processed) return true;
  if (offset + count <= state->processed) return true;
  const uint64_t skip = state->processed - offset;
  const uint32_t n = count - static_cast<uint32_t>(skip);
  Hash(state, buffer + skip, n);
  state->processed += n;
  if (state->processed != state->total) return true;
  if (state->beside != nullptr) {
    // The last byte: the digests are complete once the thread has taken every byte queued.
    state->beside->Drain();
    delete state->beside;
    state->beside = nullptr;
  }
  return state->finish(state, unit);
}

// Ends the offer of the write under way, whatever became of it.
void ClearOffer(ChecksumState* state) {
  state->offered = nullptr;
  state->offeredCount = 0;
  state->offeredHold.Reset();
}

bool ChecksumOpen(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  IOUnitObject* unit = p->unit;
  auto* state = new (std::nothrow) ChecksumState();
  if (!state) Kestrune::Memory::FatalStop("Out of memory");
  state->total = p->entry ? p->entry->size : unit->entry.size;
  ChecksumArchive* archive = ArchiveOf(unit);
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
  p->unit->checksum = nullptr;
  return PassDown(self, p);
}

bool ChecksumRead(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  auto* state = static_cast<ChecksumState*>(p->unit->checksum);
  return state ? ChecksumFeed(state, p->unit, p->buffer, p->offset, p->count) : true;
}

bool ChecksumWrite(IOLayer* self, IOParams* p) {
  auto* state = static_cast<ChecksumState*>(p->unit->checksum);
  if (state != nullptr && state->finish == FinishKnown) {
    // Bytes known by their digests are taken before they go down: a last write whose bytes are not the
    // ones known never reaches the file, which stays unfinished and is not recorded.
    const bool taken = ChecksumFeed(state, p->unit, p->buffer, p->offset, p->count);
    const bool written = taken && PassDown(self, p);
    ClearOffer(state);
    return written;
  }
  const bool written = PassDown(self, p);
  const bool ok = written && (state ? ChecksumFeed(state, p->unit, p->buffer, p->offset, p->count) : true);
  if (state) ClearOffer(state);
  return ok;
}

const IOLayer kChecksumLayer = {
    kLayerChecksum,
    nullptr,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

[[maybe_unused]] const bool kRegistered = RegisterLayerTemplate(kLayerChecksum, &kChecksumLayer);

}  // namespace

const IOLayer* ChecksumLayerTemplate() { return &kChecksumLayer; }

bool OfferChecksumHold(IOUnitObject* unit, const void* buffer, uint32_t count, Kestrune::Jobs::JobData* hold) {
  auto* state = unit ? static_cast<ChecksumState*>(unit->checksum) : nullptr;
  if (state == nullptr || state->update == nullptr || hold == nullptr) return false;
  state->offered = static_cast<const uint8_t*>(buffer);
  state->offeredCount = count;
  state->offeredHold = hold;
  return true;
}

bool TakeKnownMD5(IOUnitObject* unit, uint32_t crc, const uint8_t* md5) {
  auto* state = unit ? static_cast<ChecksumState*>(unit->checksum) : nullptr;
  if (state == nullptr || md5 == nullptr || state->finish != FinishBoth || state->processed != 0) return false;
  state->update = Kestrune::Hash::AccumulateCRC;
  state->finish = FinishKnown;
  state->knownCRC = crc;
  std::memcpy(state->knownMD5, md5, sizeof state->knownMD5);
  return true;
}

void WithdrawChecksumHold(IOUnitObject* unit) {
  auto* state = unit ? static_cast<ChecksumState*>(unit->checksum) : nullptr;
  if (state != nullptr) ClearOffer(state);
}

}  // namespace System_Vekka
