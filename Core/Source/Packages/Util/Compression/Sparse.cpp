// The sparse run-length codec (method 0x20): a big-endian u32 uncompressed size, then runs. A control
// byte with bit 7 set copies (c & 0x7F) + 1 literal bytes that follow it; with bit 7 clear it stands
// for (c & 0x7F) + 3 zero bytes. The decoder clips every run to the bytes still missing, which the
// encoder relies on at the end of the data.
#include <cstring>

#include "Kestrune/Util/Compression.h"
#include "OutputRoom.h"

namespace System_SComp {

namespace {

constexpr uint32_t kHeaderSize = 4;

// Output cursor of the encoder: every emission first checks that the output still ends strictly
// before the end of the capacity.
struct SparseWriter {
  uint8_t* out;
  uint32_t used;
  uint32_t capacity;

  bool Fits(uint32_t count) const { return static_cast<uint64_t>(used) + count < capacity; }
  bool Control(uint8_t c) {
    if (!Fits(1)) return false;
    out[used++] = c;
    return true;
  }
  bool Literal(const uint8_t* bytes, uint32_t count) {
    if (!Fits(1 + count)) return false;
    out[used++] = static_cast<uint8_t>((count - 1) | 0x80);
    std::memcpy(out + used, bytes, count);
    used += count;
    return true;
  }
};

}  // namespace

bool DecompressSparse(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dest);
  if (srcSize <= kHeaderSize) return false;
  const uint32_t total = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  // The stated size is a claim: the runs are decoded into the room there is, and a block fails for want
  // of room only once its runs have truly filled it.
  const uint32_t room = total < *size ? total : *size;

  uint32_t pos = kHeaderSize;
  uint32_t written = 0;
  while (pos < srcSize) {
    if (written == room && room < total) {
      Internal::NoteOutputFull();
      return false;
    }
    const uint8_t c = in[pos++];
    const uint32_t missing = room - written;
    if (c & 0x80) {
      uint32_t run = (c & 0x7Fu) + 1;
      if (run > missing) run = missing;
      if (run > srcSize - pos) return false;  // the run would end past the input
      if (run) std::memcpy(out + written, in + pos, run);
      pos += run;
      written += run;
    } else {
      uint32_t run = (c & 0x7Fu) + 3;
      if (run > missing) run = missing;
      if (run) std::memset(out + written, 0, run);
      written += run;
    }
  }
  // A block whose runs end before the promised size is truncated: never report bytes that were not
  // written.
  if (written != total) {
    if (written == room && room < total) Internal::NoteOutputFull();
    return false;
  }
  *size = total;
  return true;
}

bool CompressSparse(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                    uint8_t /*parameter*/) {
  if (reserved) *reserved = 0;
  const auto* data = static_cast<const uint8_t*>(src);
  SparseWriter w{static_cast<uint8_t*>(dest), 0, *size};
  if (w.capacity <= kHeaderSize) return false;
  w.out[0] = static_cast<uint8_t>(srcSize >> 24);
  w.out[1] = static_cast<uint8_t>(srcSize >> 16);
  w.out[2] = static_cast<uint8_t>(srcSize >> 8);
  w.out[3] = static_cast<uint8_t>(srcSize);
  w.used = kHeaderSize;

  uint32_t p = 0;
  while (srcSize - p > 3) {
    // The literal span: grows over non-zero bytes and over runs of at most two zeros between them;
    // it stops before three or more zeros that are followed by a non-zero byte, and at the end.
    uint32_t spanEnd = p;
    uint32_t zeros = 0;
    for (uint32_t q = p; q < srcSize; ++q) {
      if (data[q] == 0) {
        ++zeros;
        continue;
      }
      if (zeros > 2) break;
      spanEnd = q + 1;
      zeros = 0;
    }
    uint32_t literal = spanEnd - p;
    while (literal > 129) {
      if (!w.Literal(data + p, 128)) return false;
      p += 128;
      literal -= 128;
    }
    if (literal == 129) {
      if (!w.Literal(data + p, 1)) return false;
      p += 1;
      literal = 128;
    }
    if (literal > 0) {
      if (!w.Literal(data + p, literal)) return false;
      p += literal;
    }

    // The zero run after the span (up to the next non-zero byte or the end of the data).
    uint32_t z = 0;
    while (p + z < srcSize && data[p + z] == 0) ++z;
    while (z > 133) {
      if (!w.Control(0x7F)) return false;
      p += 130;
      z -= 130;
    }
    if (z > 130) {
      if (!w.Control(0x00)) return false;
      p += 3;
      z -= 3;
    }
    if (z > 2) {
      if (!w.Control(static_cast<uint8_t>(z - 3))) return false;
      p += z;
    }
    // At most two zeros remain, only at the end of the data: the tail takes them.
  }

  const uint32_t rest = srcSize - p;
  if (rest > 0) {
    bool allZero = true;
    for (uint32_t i = p; i < srcSize; ++i) allZero &= data[i] == 0;
    if (allZero) {
      if (!w.Control(0x7F)) return false;
    } else {
      if (!w.Fits(1 + rest)) return false;
      w.out[w.used++] = 0xFF;  // a full literal run, clipped by the decoder to what is missing
      std::memcpy(w.out + w.used, data + p, rest);
      w.used += rest;
    }
  }
  *size = w.used;
  return true;
}

}  // namespace System_SComp
