// The MD5 validation layer (0x4000): the validation unit between an archived file's handler and the
// archive file. Every block a read touches is checked against the region's digest table; a writer keeps
// the digests of the blocks it writes and stores the table behind the data at Close.
//
// Every size here comes from an archive entry and is untrusted: the block size must be one we accept,
// the digest table is bounded, and a request must lie inside the region, so no digest outside the
// table is ever read or written.
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Vekka/IO/IOLayersInternal.h"

namespace System_Vekka {

namespace {

using Internal::PushArchiveError;
using Kestrune::Vekka::VkaErrorHandler;

// Size of one table slot: the digest of block i sits at byte i * kDigest of the table, both in
// memory and in the archive.
constexpr uint32_t kDigest = Kestrune::Hash::kMD5DigestSize;
// MD5Blocks takes 32-bit signed lengths; longer ranges are digested in pieces of whole blocks.
constexpr uint64_t kDigestPiece = uint64_t{1} << 30;

std::atomic<MD5RepairHandlerMaker> gRepairMaker{nullptr};

MD5BlockValidator* ValidatorOf(IOUnitObject* unit) {
  return unit ? static_cast<MD5BlockValidator*>(unit->md5Validator) : nullptr;
}

// A stored size of zero means the entry gives none, and the plain size is used instead.
uint64_t RegionSize(const VKAFileEntry& entry) { return entry.storedSize ? entry.storedSize : entry.size; }

// Rounds up without adding to size first, which could overflow near the 64-bit limit. 250 bytes in
// blocks of 100 give 2 + 1 = 3 blocks; 200 bytes give 2.
uint64_t BlocksFor(uint64_t size, uint64_t blockSize) { return size / blockSize + (size % blockSize != 0); }

// Sets the region's size and the block count; the digest table (when it exists or must) follows with
// zero digests for new blocks. False when the table would pass its bound.
bool SetDataSize(MD5BlockValidator* v, uint64_t size, bool growTable) {
  // The bound is tested before any field changes, so a refused size leaves the validator as it
  // was.
  const uint64_t blocks = BlocksFor(size, static_cast<uint64_t>(v->blockSize));
  if (blocks * kDigest > kMaxDigestTableBytes) return false;
  v->dataSize = size;
  v->blockCount = static_cast<uint32_t>(blocks);
  // Growing must keep the digests already in the table, so only the bytes behind them are zeroed.
  // A reader passes false and its table stays empty, which is how LoadDigestTable knows that it
  // still has to be read.
  if (growTable) {
    const uint32_t oldBytes = v->digestTable.size;
    const uint32_t newBytes = v->blockCount * kDigest;
    v->digestTable.Resize(newBytes);
    if (newBytes > oldBytes) std::memset(v->digestTable.data + oldBytes, 0, newBytes - oldBytes);
  }
  return true;
}

void EnsureBlockBuffer(MD5BlockValidator* v, uint32_t bytes) {
  if (v->blockBuffer.size < bytes) v->blockBuffer.Resize(bytes);
}

// Reads through the validation unit's own handler; the read must deliver every byte.
bool ReadRegion(MD5BlockValidator* v, void* dest, uint64_t rel, uint32_t count) {
  if (count == 0) return true;
  IOUnitObject* unit = v->unit;
  if (!unit->handler || !unit->readFunction) return false;
  uint32_t got = count;
  return unit->readFunction(unit->handler, dest, rel, &got) && got == count;
}

bool WriteRegion(MD5BlockValidator* v, const void* src, uint64_t rel, uint32_t count) {
  IOUnitObject* unit = v->unit;
  if (!unit->handler || !unit->writeFunction) return false;
  return unit->writeFunction(unit->handler, src, rel, count);
}

// ReadRegion and WriteRegion hand the handler offsets counted from v->base, so its base is set
// again before a request uses it. This also lets a base changed by SetMD5ValidatorBase take effect
// at the next request.
void ResetHandlerBase(MD5BlockValidator* v) {
  if (v->unit->handler) v->unit->handler->base = v->base;
}

// Digests length bytes at region offset (a block start) into the table.
bool DigestRange(MD5BlockValidator* v, const uint8_t* data, uint64_t offset, uint64_t length) {
  Kestrune::Hash::MD5BlockTable table;
  table.digests = v->digestTable.data;
  table.digestCount = v->digestTable.size / kDigest;
  table.blockSize = v->blockSize;
  // The largest multiple of the block size within kDigestPiece, so that each piece starts on a
  // block boundary and its length fits an int32_t. With blocks of 3000 bytes it is 1073739000. A
  // block size above kDigestPiece would make it 0 and the loop endless, so the accepted maximum
  // has to stay at or below that.
  const uint64_t piece = kDigestPiece - kDigestPiece % static_cast<uint64_t>(v->blockSize);
  while (length > 0) {
    const uint64_t n = length < piece ? length : piece;
    // The offset goes on as a signed 64-bit value, so one that would turn negative is refused. A
    // length of 0 never gets here and counts as success, which UpdateDigests relies on when no
    // whole block lies between head and tail.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        !Kestrune::Hash::MD5Blocks(&table, data, static_cast<int64_t>(offset), static_cast<int32_t>(n)))
      return false;
    data += n;
    offset += n;
    length -= n;
  }
  return true;
}

// -1 out of the region, 0 the whole region, 1 one block, 2 several blocks.
int ClassifyRequest(MD5BlockValidator* v, uint64_t rel, bool negative) {
  const uint64_t count = v->count;
  // Comparing count with what is left behind rel avoids computing rel + count before it is known
  // not to overflow. The callers deal with a count of 0 themselves, since end - 1 below would wrap
  // for an empty request at offset 0.
  if (negative || rel > v->dataSize || count > v->dataSize - rel) return -1;
  // The partial flags keep their values from an earlier request here; the code for mode 0 must not
  // read them.
  if (rel == 0 && count == v->dataSize) return 0;
  const uint64_t b = static_cast<uint64_t>(v->blockSize);
  const uint64_t end = rel + count;
  v->headPartial = rel % b != 0;
  v->tailPartial = 0;
  v->lastShort = 0;
  // A short last block ends at the region's end, not on a block boundary. With blocks of 100 and a
  // region of 250, a request ending at 250 touches the short block but has no partial tail, while
  // one ending at 230 has.
  if (v->dataSize % b != 0 && end > static_cast<uint64_t>(v->blockCount - 1) * b) {
    v->lastShort = 1;
    v->tailPartial = end != v->dataSize;
  } else {
    v->tailPartial = end % b != 0;
  }
  EnsureBlockBuffer(v, v->blockSize);
  return rel / b == (end - 1) / b ? 1 : 2;
}

// Zero when the region is a whole number of blocks, so callers test lastShort or the result itself
// before using it as a length.
uint32_t LastLength(const MD5BlockValidator* v) {
  return static_cast<uint32_t>(v->dataSize % static_cast<uint64_t>(v->blockSize));
}

// Brings in the whole of each block the request touches, since a digest can only be checked over a
// full block. Bytes of whole blocks go straight to the caller's buffer; blocks touched in part are
// put together in blockBuffer, where ValidateRequest expects them. Mode -1 falls to the default
// and fails the read.
bool ReadForValidation(MD5BlockValidator* v, int mode, uint64_t rel) {
  const uint32_t b = static_cast<uint32_t>(v->blockSize);
  switch (mode) {
    case 0:
      return ReadRegion(v, v->buffer, 0, v->count);
    case 1: {
      const uint32_t h = static_cast<uint32_t>(rel % b);
      return ReadRegion(v, v->blockBuffer.data, rel - h, v->lastShort ? LastLength(v) : b);
    }
    case 2: {
      const uint32_t h = static_cast<uint32_t>(rel % b);
      // Only the h bytes in front of the request are read here; the rest of the head block is
      // copied from the caller's buffer after the main read, so no byte is read twice.
      if (v->headPartial && !ReadRegion(v, v->blockBuffer.data, rel - h, h)) return false;
      if (!ReadRegion(v, v->buffer, rel, v->count)) return false;
      if (v->headPartial) std::memcpy(v->blockBuffer.data + h, v->buffer, b - h);
      if (v->tailPartial) {
        // The tail block goes behind the head block, which is already in the buffer, so this
        // growth has to keep the buffer's contents. ValidateRequest finds the tail by the same
        // rule: at b with a partial head, else at 0.
        if (v->headPartial) EnsureBlockBuffer(v, 2 * b);
        uint8_t* tail = v->blockBuffer.data + (v->headPartial ? b : 0);
        const uint64_t end = rel + v->count;
        const uint32_t t = static_cast<uint32_t>(end % b);
        const uint32_t length = v->lastShort ? LastLength(v) : b;
        // Reads the part of the tail block behind the request. With blocks of 100 and a request
        // for 50 to 270 in a region of 300, t is 70 and the 30 bytes from 270 are read; the 70
        // before them come from the caller's buffer.
        if (!ReadRegion(v, tail + t, end, length - t)) return false;
        std::memcpy(tail, v->buffer + v->count - t, t);
      }
      return true;
    }
    default:
      return false;
  }
}

bool AllZero(const uint8_t* digest) {
  for (uint32_t i = 0; i < kDigest; ++i)
    if (digest[i]) return false;
  return true;
}

// Compares one block with its slot in the table. On a mismatch the unit's error handler gets up to
// three chances to mend the bytes in place, and the digest is taken again after each attempt it
// reports as done. The caller learns through repaired that data changed and must copy it wherever
// else those bytes are held.
bool ValidateBlock(MD5BlockValidator* v, uint8_t* data, uint32_t index, uint32_t length, bool* repaired) {
  if (repaired) *repaired = false;
  if (index >= v->blockCount || (static_cast<uint64_t>(index) + 1) * kDigest > v->digestTable.size) return false;
  uint8_t* expected = v->digestTable.data + static_cast<size_t>(index) * kDigest;
  // An all-zero slot in a writer's table stands for a block not digested yet, so there is nothing
  // to compare. For a reader the same slot is an ordinary digest and has to match.
  if (v->writer && AllZero(expected)) return true;
  uint8_t actual[kDigest];
  Kestrune::Hash::MD5(actual, data, length);
  if (std::memcmp(actual, expected, kDigest) == 0) return true;
  VkaErrorHandler* handler = v->unit->errorHandler;
  if (!handler) return false;
  for (int32_t attempt = 1; attempt <= 3; ++attempt) {
    bool ok = false;
    if (handler->OnMD5BlockError(v->unit, data, v->dataSize, index, static_cast<uint32_t>(v->blockSize), length,
                                 expected)) {
      Kestrune::Hash::MD5(actual, data, length);
      ok = std::memcmp(actual, expected, kDigest) == 0;
    }
    PushArchiveError(1006, "%s - ValidateBlock fail %d %d %d %d", "ValidateBlock", static_cast<int32_t>(index),
                     static_cast<int32_t>(length), attempt, ok ? 1 : 0);
    if (ok) {
      if (repaired) *repaired = true;
      return true;
    }
  }
  return false;
}

// Reads the table on the first validated read, from directly behind the region's data. A table
// already present, loaded or built by a writer, is kept, so a writer's digests are not replaced by
// what the archive holds.
bool LoadDigestTable(MD5BlockValidator* v) {
  if (v->digestTable.size != 0 || v->blockCount == 0) return true;
  const uint32_t bytes = v->blockCount * kDigest;
  v->digestTable.Resize(bytes);
  return ReadRegion(v, v->digestTable.data, v->dataSize, bytes);
}

bool ValidateRequest(MD5BlockValidator* v, int mode, uint64_t rel) {
  const uint32_t b = static_cast<uint32_t>(v->blockSize);
  const uint64_t bb = b;
  const uint64_t end = rel + v->count;
  bool repaired = false;
  switch (mode) {
    case 0: {
      const uint64_t whole = v->dataSize / bb;
      for (uint64_t i = 0; i < whole; ++i)
        if (!ValidateBlock(v, v->buffer + i * bb, static_cast<uint32_t>(i), b, nullptr)) return false;
      if (LastLength(v) && !ValidateBlock(v, v->buffer + whole * bb, static_cast<uint32_t>(whole), LastLength(v), nullptr))
        return false;
      return true;
    }
    case 1: {
      const uint32_t length = v->lastShort ? LastLength(v) : b;
      if (!ValidateBlock(v, v->blockBuffer.data, static_cast<uint32_t>(rel / bb), length, nullptr)) return false;
      // The copy comes after the check, so the caller gets only bytes that passed, including any
      // the error handler mended.
      std::memcpy(v->buffer, v->blockBuffer.data + rel % bb, v->count);
      return true;
    }
    case 2: {
      const uint32_t h = static_cast<uint32_t>(rel % bb);
      if (v->headPartial) {
        if (!ValidateBlock(v, v->blockBuffer.data, static_cast<uint32_t>(rel / bb), b, &repaired)) return false;
        // The caller's buffer was filled before the check, so mended bytes have to be copied over
        // it. Whole blocks need no such copy, as they are checked in the caller's buffer itself.
        if (repaired) std::memcpy(v->buffer, v->blockBuffer.data + h, b - h);
      }
      // For a request from 50 to 270 with blocks of 100, first is 100 and wholeEnd is 200, so the
      // loop checks block 1 at buffer + 50. Blocks 0 and 2 are the partial head and tail.
      const uint64_t first = v->headPartial ? rel - h + bb : rel;
      const uint64_t wholeEnd = end - end % bb;
      for (uint64_t at = first; at + bb <= wholeEnd; at += bb)
        if (!ValidateBlock(v, v->buffer + (at - rel), static_cast<uint32_t>(at / bb), b, nullptr)) return false;
      // The request runs to the end of the region, so the short last block lies complete in the
      // caller's buffer. The loop above skipped it because it is not a full block.
      if (v->lastShort && !v->tailPartial) {
        const uint64_t lastStart = static_cast<uint64_t>(v->blockCount - 1) * bb;
        if (!ValidateBlock(v, v->buffer + (lastStart - rel), v->blockCount - 1, LastLength(v), nullptr)) return false;
      } else if (v->tailPartial) {
        uint8_t* tail = v->blockBuffer.data + (v->headPartial ? b : 0);
        const uint32_t t = static_cast<uint32_t>(end % bb);
        const uint32_t length = v->lastShort ? LastLength(v) : b;
        if (!ValidateBlock(v, tail, static_cast<uint32_t>(end / bb), length, &repaired)) return false;
        if (repaired) std::memcpy(v->buffer + v->count - t, tail, t);
      }
      return true;
    }
    default:
      return false;
  }
}

// Runs after the data has been read. A table that cannot be loaded and a block that does not match
// are reported alike, under the same message.
bool ValidateRead(MD5BlockValidator* v, int mode, uint64_t rel) {
  if (LoadDigestTable(v) && ValidateRequest(v, mode, rel)) return true;
  PushArchiveError(1006, "%s - InitializeMD5Buffer fail %d %" PRId64, "ValidateRead", mode, static_cast<int64_t>(rel));
  v->digestTable.Resize(0);  // loaded again by the next read
  return false;
}

// The block at region offset s as written so far, in blockBuffer (zeros behind the written bytes);
// what was written is checked against its digest first.
bool ReadExistingBlock(MD5BlockValidator* v, uint64_t s) {
  const uint32_t b = static_cast<uint32_t>(v->blockSize);
  std::memset(v->blockBuffer.data, 0, b);
  // Nothing of this block has been written yet, so zeros are its contents and there is no digest
  // to check.
  if (v->written <= s) return true;
  const uint64_t have = v->written - s;
  const uint32_t n = have < b ? static_cast<uint32_t>(have) : b;
  return ReadRegion(v, v->blockBuffer.data, s, n) &&
         ValidateBlock(v, v->blockBuffer.data, static_cast<uint32_t>(s / b), n, nullptr);
}

// Length to digest of a partially written block at s: its length, cut to what exists once the
// request is written when the block reaches beyond the bytes written so far.
uint32_t PartialBlockLength(const MD5BlockValidator* v, uint64_t s, uint64_t end) {
  // With blocks of 100, a region of 200 and 30 bytes written, a write of 20 bytes at 30 gives
  // reach = 50, so the digest covers 50 bytes, not 100. ReadExistingBlock later checks the block
  // over the same 50 bytes, so the two lengths must follow the same rule.
  uint64_t length = v->lastShort ? LastLength(v) : static_cast<uint32_t>(v->blockSize);
  if (s + length > v->written) {
    const uint64_t reach = (v->written > end ? v->written : end) - s;
    if (reach < length) length = reach;
  }
  return static_cast<uint32_t>(length);
}

// Brings the table up to date for a write that has not happened yet. Whole blocks are digested
// straight from the caller's data; a block covered in part is first rebuilt from its earlier
// contents, with the new bytes laid over them.
bool UpdateDigests(MD5BlockValidator* v, int mode, const uint8_t* data, uint64_t rel) {
  const uint32_t b = static_cast<uint32_t>(v->blockSize);
  const uint64_t bb = b;
  const uint32_t count = v->count;
  const uint64_t end = rel + count;
  const uint32_t h = static_cast<uint32_t>(rel % bb);
  switch (mode) {
    case 0:
      return DigestRange(v, data, 0, count);
    case 1: {
      if (!v->headPartial && !v->tailPartial) return DigestRange(v, data, rel, count);
      const uint64_t s = rel - h;
      if (!ReadExistingBlock(v, s)) return false;
      std::memcpy(v->blockBuffer.data + h, data, count);
      return DigestRange(v, v->blockBuffer.data, s, PartialBlockLength(v, s, end));
    }
    case 2: {
      uint64_t at = rel;
      const uint8_t* src = data;
      if (v->headPartial) {
        const uint64_t s = rel - h;
        if (!ReadExistingBlock(v, s)) return false;
        std::memcpy(v->blockBuffer.data + h, data, b - h);
        if (!DigestRange(v, v->blockBuffer.data, s, b)) return false;
        at = s + bb;
        src += b - h;
      }
      if (!v->tailPartial) return DigestRange(v, src, at, end - at);
      const uint64_t tailStart = end - end % bb;
      if (!DigestRange(v, src, at, tailStart - at)) return false;
      const uint32_t t = static_cast<uint32_t>(end - tailStart);
      // The head block has already been digested, so its place in blockBuffer can be reused and
      // one block of space is enough, unlike for a read.
      if (!ReadExistingBlock(v, tailStart)) return false;
      std::memcpy(v->blockBuffer.data, data + count - t, t);
      return DigestRange(v, v->blockBuffer.data, tailStart, PartialBlockLength(v, tailStart, end));
    }
    default:
      return false;
  }
}

// One write inside the region: digests of the touched blocks, then the bytes.
bool WriteRange(MD5BlockValidator* v, const uint8_t* data, uint64_t rel, uint32_t count) {
  v->count = count;
  const int mode = ClassifyRequest(v, rel, false);
  // The digests must come first: ReadExistingBlock reads the old bytes back and checks them
  // against the old digest, which would fail once the new bytes were in place.
  if (mode < 0 || !UpdateDigests(v, mode, data, rel)) return false;
  if (!WriteRegion(v, data, rel, count)) return false;
  if (rel + count > v->written) v->written = rel + count;
  return true;
}

bool ValidateWrite(MD5BlockValidator* v, uint8_t* buffer, uint64_t offset, uint32_t count) {
  // An offset before the base would wrap when subtracted, and the next test does the same for the
  // end of the write.
  if (offset < v->base) return false;
  const uint64_t rel = offset - v->base;
  if (rel > UINT64_MAX - count) return false;
  const uint64_t end = rel + count;
  // The first write makes the validator a writer, whatever flags it was opened with, so that
  // MD5Close stores the table.
  v->writer = 1;
  // Once a table exists, a write that ends inside the region leaves its size alone, and one that
  // reaches its end or beyond sets the size to that end. The region therefore grows but does not
  // shrink.
  if (!(v->digestTable.size != 0 && end < v->dataSize) && !SetDataSize(v, end, true)) return false;
  ResetHandlerBase(v);
  if (count == 0) return true;
  // A gap behind the bytes written so far is filled with zeros first, digested like any write, so
  // the table covers every block of the region.
  if (rel > v->written) {
    const uint32_t b = static_cast<uint32_t>(v->blockSize);
    Kestrune::Util::Buffer<0, uint8_t> zeros(b);
    std::memset(zeros.data, 0, b);
    while (v->written < rel) {
      const uint64_t at = v->written;
      // Each piece stops at a block boundary, so the one block of zeros is enough. With blocks of
      // 100, 130 bytes written and a write at 350, the pieces are 70, 100 and 50 bytes; WriteRange
      // moves v->written forward, which ends the loop.
      const uint64_t toBoundary = b - at % b;
      const uint64_t gap = rel - at;
      const uint32_t n = static_cast<uint32_t>(gap < toBoundary ? gap : toBoundary);
      if (!WriteRange(v, zeros.data, at, n)) return false;
    }
  }
  v->buffer = buffer;
  return WriteRange(v, buffer, rel, count);
}

// Stores the digests directly behind the bytes really written, which may be fewer than the region
// was opened for. With 250 bytes written in blocks of 100, 3 digests are stored at region offset
// 250.
bool WriteDigestTable(MD5BlockValidator* v) {
  if (v->digestTable.size == 0 || !v->writer) return true;
  ResetHandlerBase(v);
  const uint64_t blocks = BlocksFor(v->written, static_cast<uint64_t>(v->blockSize));
  uint64_t bytes = blocks * kDigest;
  if (bytes > v->digestTable.size) bytes = v->digestTable.size;
  return WriteRegion(v, v->digestTable.data, v->written, static_cast<uint32_t>(bytes));
}

// ---- Layer operations

bool MD5Open(IOLayer*, IOParams* p) {
  // For this layer's open, the count field carries the block size.
  const int32_t blockSize = static_cast<int32_t>(p->count);
  if (!p->entry || p->count > static_cast<uint32_t>(INT32_MAX) || !IsValidMD5BlockSize(blockSize)) return false;
  auto* v = new (std::nothrow) MD5BlockValidator();
  if (!v) return true;  // no validator: the unit passes requests down
  v->blockSize = blockSize;
  v->writer = (p->flags & kIOOpenWriter) ? 1 : 0;
  if (!SetDataSize(v, RegionSize(*p->entry), v->writer != 0)) {
    delete v;
    return false;
  }
  v->unit = p->unit;
  p->unit->md5Validator = v;
  return true;
}

bool MD5Close(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  MD5BlockValidator* v = ValidatorOf(unit);
  if (!v) return true;
  // The table is written through the unit's handler, so this has to come before the handler and
  // the validator are deleted. A failed write still frees everything and is reported through the
  // result.
  const bool ok = WriteDigestTable(v);
  delete v;
  unit->md5Validator = nullptr;
  delete unit->handler;
  unit->handler = nullptr;
  delete unit->errorHandler;
  unit->errorHandler = nullptr;
  return ok;
}

bool MD5Read(IOLayer* self, IOParams* p) {
  MD5BlockValidator* v = ValidatorOf(p->unit);
  if (!v) return PassDown(self, p);
  v->buffer = p->buffer;
  v->count = p->count;
  if (p->count == 0) return true;
  // The subtraction below wraps for an offset before the base, so that case is noted first and
  // ClassifyRequest turns it into -1.
  const bool negative = p->offset < v->base;
  const uint64_t rel = p->offset - v->base;
  ResetHandlerBase(v);
  const int mode = ClassifyRequest(v, rel, negative);
  if (!ReadForValidation(v, mode, rel)) return false;
  return ValidateRead(v, mode, rel);
}

bool MD5Write(IOLayer* self, IOParams* p) {
  MD5BlockValidator* v = ValidatorOf(p->unit);
  if (!v) return PassDown(self, p);
  return ValidateWrite(v, p->buffer, p->offset, p->count);
}

const IOLayer kMD5ValidationLayer = {
    kLayerMD5Validation,
    nullptr,
    {MD5Open, MD5Close, MD5Read, MD5Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

[[maybe_unused]] const bool kRegistered = RegisterLayerTemplate(kLayerMD5Validation, &kMD5ValidationLayer);

// Falls back to a plain VkaErrorHandler when no maker is set or the maker returns null. The unit
// owns the result, and MD5Close deletes it.
VkaErrorHandler* MakeRepairHandler() {
  MD5RepairHandlerMaker maker = gRepairMaker.load(std::memory_order_acquire);
  VkaErrorHandler* handler = maker ? maker() : nullptr;
  if (!handler) handler = new (std::nothrow) VkaErrorHandler();
  if (!handler) Kestrune::Memory::FatalStop("Out of memory");
  return handler;
}

}  // namespace

const IOLayer* MD5ValidationLayerTemplate() { return &kMD5ValidationLayer; }

bool IsValidMD5BlockSize(int64_t blockSize) { return blockSize >= kMinMD5BlockSize && blockSize <= kMaxMD5BlockSize; }

// Affects only units attached from now on, as the maker is asked once per attachment; null brings
// back the default handler.
void SetMD5RepairHandlerMaker(MD5RepairHandlerMaker maker) { gRepairMaker.store(maker, std::memory_order_release); }

// The unit comes back without a handler, so its reads and writes fail until one is given to it, as
// AttachMD5Validation does. On failure the object is freed and null is returned.
IOUnitObject* OpenMD5ValidationUnit(const VKAFileEntry* entry, int32_t blockSize, uint32_t openFlags) {
  if (!entry) return nullptr;
  IOUnitObject* object = Internal::AllocateObject(sizeof(IOUnitObject));
  object->top = IOStackManager::Get(kLayerMD5Validation);
  IOParams params{};
  params.op = kIOOpen;
  params.unit = object;
  params.entry = entry;
  params.count = static_cast<uint32_t>(blockSize);
  params.flags = openFlags;
  IOLayer* top = object->top;
  if (blockSize <= 0 || !top || !top->ops[kIOOpen] || !top->ops[kIOOpen](top, &params)) {
    Internal::FreeObject(object);
    return nullptr;
  }
  return object;
}

bool AttachMD5Validation(IOUnitObject* fileUnit, int32_t blockSize, uint32_t openFlags) {
  if (!fileUnit || !fileUnit->handler) return false;
  IOUnitObject* validation = OpenMD5ValidationUnit(&fileUnit->entry, blockSize, openFlags);
  if (!validation) return false;
  IOHandler* fileHandler = fileUnit->handler;
  // The new handler takes over the unit and base the file's handler has now, so it must be built
  // before Assign below puts the validation unit in their place. Afterwards requests run from the
  // file's handler to the validation unit and from there to the former unit.
  auto* handler = new (std::nothrow) IOHandler(validation, fileHandler->unit, fileHandler->base);
  if (!handler) Kestrune::Memory::FatalStop("Out of memory");
  validation->handler = handler;
  validation->errorHandler = MakeRepairHandler();
  if (!validation->archive) validation->archive = fileUnit->archive;
  if (!validation->name) validation->name = fileUnit->name;
  {
    IOUnit handle(validation);
    IOUnit::Assign(&fileHandler->unit, &handle);
  }  // the file's handler now holds the one reference
  if (MD5BlockValidator* v = ValidatorOf(validation)) v->base = fileUnit->entry.offset;
  return true;
}

// The pointer is borrowed: the unit owns the validator, and MD5Close deletes it. Null when the
// unit has none.
MD5BlockValidator* GetMD5Validator(const IOUnit& unit) { return ValidatorOf(unit.Object()); }

void SetMD5ValidatorBase(const IOUnit& unit, uint64_t base) {
  if (MD5BlockValidator* v = ValidatorOf(unit.Object())) v->base = base;
}

// Digests a region held whole in memory and writes only the table, at position. The table is
// normally built inside the caller's buffer, so the start of the data is lost: 250 bytes in blocks
// of 100 lose their first 48.
bool WriteRegionDigests(IOUnit* unit, uint8_t* buffer, uint64_t position, uint64_t length, int32_t blockSize) {
  if (length == 0) return true;
  if (!buffer || !IsValidMD5BlockSize(blockSize)) return false;
  const uint64_t b = static_cast<uint64_t>(blockSize);
  const uint64_t n = (length - 1) / b + 1;
  if (n * kDigest > kMaxDigestTableBytes) return false;
  const uint32_t bytes = static_cast<uint32_t>(n * kDigest);
  // Digest i goes to buffer + 16 i once block i is hashed; it never reaches a block still to hash.
  // A region shorter than its table gets a separate table.
  Kestrune::Util::Buffer<0, uint8_t> separate;
  uint8_t* table = buffer;
  // For example 10 bytes make one block whose 16-byte digest would run past the end of the buffer.
  if (bytes > length) {
    separate.Resize(bytes);
    table = separate.data;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t start = i * b;
    const uint64_t stop = start + b < length ? start + b : length;
    // The digest goes to a local array first because its slot may overlap the block being hashed,
    // as it does for block 0.
    uint8_t digest[kDigest];
    Kestrune::Hash::MD5(digest, buffer + start, static_cast<uint32_t>(stop - start));
    std::memcpy(table + i * kDigest, digest, kDigest);
  }
  return IOUnit::Write(unit, table, position, bytes);
}

}  // namespace System_Vekka
