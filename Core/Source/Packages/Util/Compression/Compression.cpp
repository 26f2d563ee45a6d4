// The compression dispatch: the method byte, the order of the stages of the two-stage methods, which
// candidate result is kept, and the scratch buffers.
#include <algorithm>
#include <cstdint>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"
#include "OutputRoom.h"
#include "Status/FormatIntoBuffer.h"

namespace System_SComp {

namespace {

thread_local bool tOutputFull = false;

}  // namespace

void Internal::NoteOutputFull() { tOutputFull = true; }

bool Internal::TakeOutputFull() {
  const bool full = tOutputFull;
  tOutputFull = false;
  return full;
}

namespace {

using DecompressFn = bool (*)(void*, uint32_t*, const void*, uint32_t);
using CompressFn = bool (*)(void*, uint32_t*, const void*, uint32_t, uint32_t*, uint8_t);

// One method: its decompression stages in order, and its compression stages in order (the reverse).
struct Method {
  uint8_t byte;
  uint8_t stageCount;
  DecompressFn decompress[2];
  CompressFn compress[2];
  bool ownIntegrityCheck;  // the codec checks its own data, so the sector needs no checksum
};

constexpr Method kMethods[] = {
    {kMethodZlib, 1, {DecompressZlib, nullptr}, {CompressZlib, nullptr}, true},
    {kMethodImplode, 1, {DecompressImplode, nullptr}, {CompressImplode, nullptr}, false},
    {kMethodBzip2, 1, {DecompressBzip2, nullptr}, {CompressBzip2, nullptr}, true},
    {kMethodLzma, 1, {DecompressLzma, nullptr}, {CompressLzma, nullptr}, true},
    {kMethodSparse, 1, {DecompressSparse, nullptr}, {CompressSparse, nullptr}, false},
    {kMethodSparseZlib, 2, {DecompressZlib, DecompressSparse}, {CompressSparse, CompressZlib}, false},
    {kMethodSparseBzip2, 2, {DecompressBzip2, DecompressSparse}, {CompressSparse, CompressBzip2}, false},
};

const Method* FindMethod(uint8_t byte) {
  for (const Method& m : kMethods) {
    if (m.byte == byte) return &m;
  }
  return nullptr;
}

bool Overlaps(const void* a, uint64_t aSize, const void* b, uint64_t bSize) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return aSize && bSize && pa < pb + bSize && pb < pa + aSize;
}

void PushArchive(int32_t code, const char* text) {
  Kestrune::File::PushError(code, text, Kestrune::File::kCategoryArchive);
}

void CopyUnlessSame(void* dest, const void* src, uint32_t count) {
  if (dest != src && count) Kestrune::Memory::Copy(dest, src, count);
}

}  // namespace

bool Decompress(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  const uint32_t capacity = *size;
  const auto* in = static_cast<const uint8_t*>(src);
  if (srcSize == 0 || capacity < srcSize) {
    char text[kFormatBufferSize];
    FormatIntoBuffer1024(text, "%s - size error %u %u %u", "Decompress", capacity, srcSize,
                         srcSize ? unsigned{in[0]} : 0u);
    PushArchive(87, text);
    return false;
  }
  if (capacity == srcSize) {  // a stored block
    CopyUnlessSame(dest, src, srcSize);
    return true;
  }

  const Method* method = FindMethod(in[0]);
  if (!method) {
    PushArchive(in[0], "System_SComp::Decompress - Unrecognized Compression Type");
    return false;
  }
  const uint8_t* input = in + 1;
  uint32_t inputSize = srcSize - 1;
  auto* out = static_cast<uint8_t*>(dest);

  const bool overlap = Overlaps(out, capacity, input, inputSize);
  const uint32_t n = method->stageCount;
  Kestrune::Util::Buffer<16384> scratch(n == 2 || overlap ? capacity : 0);

  // The last stage writes to dest; a stage whose target overlaps its input uses the other buffer.
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* target = (n - i) % 2 == 1 ? out : scratch.data;
    if (Overlaps(target, capacity, input, inputSize)) target = target == out ? scratch.data : out;
    uint32_t produced = capacity;
    if (!method->decompress[i](target, &produced, input, inputSize)) return false;
    input = target;
    inputSize = produced;
  }
  CopyUnlessSame(out, input, inputSize);
  *size = inputSize;
  return true;
}

bool DecompressClaimed(const void* src, uint32_t srcSize, uint32_t claimedSize, uint8_t** out) {
  *out = nullptr;
  if (srcSize == 0 || claimedSize < srcSize) return false;
  if (claimedSize == srcSize) {  // a stored block
    *out = static_cast<uint8_t*>(KESTRUNE_ALLOC(srcSize, 0));
    Kestrune::Memory::Copy(*out, src, srcSize);
    return true;
  }
  // A first guess of what honest blocks of these methods expand to; each later attempt has four times
  // the room of the one before, so the work and the memory stay within a few times the true output.
  constexpr uint64_t kFirstGuess = 64 << 10;
  constexpr uint64_t kGuessRatio = 8;
  uint64_t capacity = std::min<uint64_t>(claimedSize, std::max<uint64_t>(kFirstGuess, kGuessRatio * srcSize));
  for (;;) {
    auto* block = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(capacity), 0));
    uint32_t produced = static_cast<uint32_t>(capacity);
    Internal::TakeOutputFull();
    const bool decoded = Decompress(block, &produced, src, srcSize);
    const bool full = Internal::TakeOutputFull();
    if (decoded && produced == claimedSize) {
      *out = block;
      return true;
    }
    KESTRUNE_FREE(block);
    // Only a block that filled its room (a codec that stops at the end of the room, or one that said it
    // ran out of it) may have more to give.
    if (!(decoded ? produced == capacity : full) || capacity == claimedSize) return false;
    capacity = std::min<uint64_t>(claimedSize, capacity * 4);
  }
}

bool Compress(void* dest, uint32_t* size, uint8_t* needsChecksum, const void* src, uint32_t srcSize,
              uint32_t entryCount, const uint16_t* compressionList) {
  *needsChecksum = 0;
  if (entryCount == 0) {
    CopyUnlessSame(dest, src, srcSize);
    *size = srcSize;
    return true;
  }

  bool anyTwoStage = false;
  for (uint32_t e = 0; e < entryCount; ++e) {
    const uint8_t byte = static_cast<uint8_t>(compressionList[e] & 0xFF);
    const Method* method = FindMethod(byte);
    if (!method) {
      PushArchive(byte, "System_SComp::Compress - Unrecognized Compression Type");
      return false;
    }
    anyTwoStage |= method->stageCount == 2;
  }

  auto* out = static_cast<uint8_t*>(dest);
  const auto* in = static_cast<const uint8_t*>(src);
  const uint8_t* best = in;  // the stored data until a method wins
  uint32_t bestSize = srcSize;
  const Method* bestMethod = nullptr;

  // A compressed result is at least two bytes shorter than the data plus its method byte, which
  // blocks of fewer than two bytes can never be: store them (and never hand out a capacity of
  // srcSize - 1 that wraps).
  if (srcSize >= 2) {
    // Slots of srcSize bytes: one while dest overlaps src, one to hold the best result while the next
    // candidate is made, one for the sparse stage of the two-stage methods.
    const bool overlap = Overlaps(out, srcSize, in, srcSize);
    const uint32_t candidateSlots = (overlap ? 1 : 0) + (entryCount > 1 ? 1 : 0);
    const uint32_t slotCount = candidateSlots + (anyTwoStage ? 1 : 0);
    const uint64_t scratchBytes = uint64_t{slotCount} * srcSize;
    Kestrune::Util::Buffer<16384> scratch(scratchBytes <= UINT32_MAX ? static_cast<uint32_t>(scratchBytes) : 0);
    Kestrune::Util::Buffer<0> hugeSlots[3];
    uint8_t* slots[3] = {};
    for (uint32_t s = 0; s < slotCount; ++s) {
      if (scratchBytes <= UINT32_MAX) {
        slots[s] = scratch.data + uint64_t{s} * srcSize;
      } else {
        hugeSlots[s].Resize(srcSize);
        slots[s] = hugeSlots[s].data;
      }
    }
    uint8_t* sparseSlot = anyTwoStage ? slots[candidateSlots] : nullptr;
    uint8_t* pool[3] = {};
    uint32_t poolSize = 0;
    if (!overlap) pool[poolSize++] = out;
    for (uint32_t s = 0; s < candidateSlots; ++s) pool[poolSize++] = slots[s];

    for (uint32_t e = 0; e < entryCount; ++e) {
      const uint8_t byte = static_cast<uint8_t>(compressionList[e] & 0xFF);
      const uint8_t parameter = static_cast<uint8_t>(compressionList[e] >> 8);
      const Method* method = FindMethod(byte);
      uint8_t* target = nullptr;
      for (uint32_t p = 0; p < poolSize && !target; ++p) {
        if (pool[p] != best) target = pool[p];
      }
      uint32_t reserved = 0;
      uint32_t produced = srcSize - 1;
      if (method->stageCount == 1) {
        method->compress[0](target + 1, &produced, in, srcSize, &reserved, parameter);
        if (produced >= srcSize - 1) continue;
      } else {
        uint32_t sparse = srcSize - 1;
        method->compress[0](sparseSlot, &sparse, in, srcSize, &reserved, parameter);
        if (sparse >= srcSize - 1) continue;
        produced = sparse - 1;
        method->compress[1](target + 1, &produced, sparseSlot, sparse, &reserved, parameter);
        if (produced >= sparse - 1) continue;
      }
      if (produced < bestSize) {  // among equal sizes the later entry wins
        target[0] = byte;
        best = target;
        bestSize = produced + 1;
        bestMethod = method;
      }
    }
    CopyUnlessSame(out, best, bestSize);
  } else {
    CopyUnlessSame(out, in, srcSize);
  }

  *size = bestSize;
  *needsChecksum = bestMethod && bestMethod->ownIntegrityCheck ? 0 : 1;
  return true;
}

bool DecompressImplodeFile(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  if (*size == srcSize) {  // a stored sector
    CopyUnlessSame(dest, src, srcSize);
    return true;
  }
  // The decoder writes its output while it still reads: an output area over the input would destroy
  // bytes not yet read, so such input is decoded from a copy.
  if (Overlaps(dest, *size, src, srcSize)) {
    Kestrune::Util::Buffer<16384> copy(srcSize);
    Kestrune::Memory::Copy(copy.data, src, srcSize);
    return DecompressImplode(dest, size, copy.data, srcSize);
  }
  return DecompressImplode(dest, size, src, srcSize);
}

}  // namespace System_SComp
