// The implode decoder on arbitrary streams: no read or write outside the buffers, no hang, the block
// decoder within its capacity, and the same result whether the input comes whole or in pieces.
//
// Input: bytes 0-1 the capacity (little-endian), byte 2 the seed of the piece sizes, then the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Util/Compression.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Pieces {
  const uint8_t* data;
  uint32_t left;
  uint32_t state;
  std::vector<uint8_t> piece;  // each piece in its own exact-size buffer
};

uint32_t NextPiece(void* context, const uint8_t** out) {
  auto* p = static_cast<Pieces*>(context);
  if (p->left == 0) return 0;
  p->state = p->state * 1103515245u + 12345u;
  uint32_t n = 1 + (p->state >> 16) % 7;
  if (n > p->left) n = p->left;
  p->piece.assign(p->data, p->data + n);
  p->data += n;
  p->left -= n;
  *out = p->piece.data();
  return n;
}

struct Whole {
  const uint8_t* data;
  uint32_t size;
  bool given = false;
};

uint32_t WholeInput(void* context, const uint8_t** out) {
  auto* w = static_cast<Whole*>(context);
  if (w->given) return 0;
  w->given = true;
  *out = w->data;
  return w->size;
}

struct Collected {
  std::vector<uint8_t> bytes;
};

int Collect(void* context, const uint8_t* bytes, uint32_t count) {
  auto* c = static_cast<Collected*>(context);
  if (c->bytes.size() + count > (4u << 20)) return 1;
  c->bytes.insert(c->bytes.end(), bytes, bytes + count);
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  const uint32_t capacity = data[0] | (uint32_t{data[1]} << 8);
  const std::vector<uint8_t> stream(data + 3, data + size);
  const uint32_t streamSize = static_cast<uint32_t>(stream.size());

  std::vector<uint8_t> out(capacity);
  uint32_t produced = capacity;
  if (System_SComp::DecompressImplode(out.data(), &produced, stream.data(), streamSize)) Check(produced <= capacity);

  Whole whole{stream.data(), streamSize};
  Collected a;
  const int wholeStatus = System_SComp::Explode(WholeInput, &whole, Collect, &a);
  Pieces pieces{stream.data(), streamSize, data[2], {}};
  Collected b;
  const int pieceStatus = System_SComp::Explode(NextPiece, &pieces, Collect, &b);
  Check(wholeStatus == pieceStatus && a.bytes == b.bytes);
  return 0;
}
