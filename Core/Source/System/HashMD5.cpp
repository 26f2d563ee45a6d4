// MD5 (RFC 1321), the per-block digests and the checksum accumulator.
#include <cstring>

#include <libdeflate.h>

#include "Kestrune/Sys/Hash.h"
#include "System/HashInternal.h"

namespace Kestrune::Hash {

namespace Internal {

namespace {

// Computes MD5 digests in one go, piece by piece or per fixed-size block, and running CRC-32 and
// Adler-32 checksums through libdeflate. Data passes from MD5Update through the shared
// BufferedUpdate into MD5BlocksGeneric, which compresses 64-byte blocks; MD5Final sends padding
// and length down the same route. A context must be in its initial state before the first update,
// and MD5Final puts it back there. The accumulator functions keep a CRC and an MD5 context side by
// side for data that arrives in pieces.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The four round functions, written so that the compiler can overlap the additions:
// F = (x & y) | (~x & z), G = (x & z) | (y & ~z), H = x ^ y ^ z, I = y ^ (x | ~z).
#define KESTRUNE_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// One term is masked by z and the other by ~z, so they share no set bit and + gives the same
// result as |, without a carry.
#define KESTRUNE_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define KESTRUNE_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KESTRUNE_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Replaces a and only reads b, c and d. The calls rotate the order of the arguments instead of
// moving values between variables. It expands to two statements, so it cannot be the unbraced body
// of an if or a loop.
#define KESTRUNE_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);            \
  (a) = Rotl((a), (s)) + (b)

void MD5BlocksGeneric(uint32_t* state, const uint8_t* data, size_t blockCount) {
  // The state stays in locals across all blocks and is written back once at the end; a blockCount
  // of 0 leaves it unchanged.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blockCount; --blockCount, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Round 1 takes the words in order. Each round uses all 16 words once, and the pairing of
    // word, constant and shift is fixed by the standard: one changed entry alters the digests.
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

    // Round 2 goes through the words in steps of 5 from 1, modulo 16: 1, 6, 11, 0, 5 and so on.
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

    // Round 3 goes in steps of 3 from 5: 5, 8, 11, 14, 1 and so on.
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

    // Round 4 goes in steps of 7 from 0: 0, 7, 14, 5, 12 and so on.
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    KESTRUNE_MD5_STEP(KESTRUNE_MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

    // The 64 steps alone could be run backwards; adding the state from before the block prevents
    // that.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef KESTRUNE_MD5_F
#undef KESTRUNE_MD5_G
#undef KESTRUNE_MD5_H
#undef KESTRUNE_MD5_I
#undef KESTRUNE_MD5_STEP

}  // namespace Internal

void MD5Init(MD5Context* ctx) { *ctx = MD5Context{}; }

void MD5Update(MD5Context* ctx, const void* data, uint32_t length) {
  if (length == 0) return;
  auto* in = static_cast<const uint8_t*>(data);
  // Bits divided by 8, modulo 64, give the bytes waiting in the buffer. This must be read before
  // count moves on.
  uint32_t used = (ctx->count[0] >> 3) & 63;
  const uint32_t lowBits = length << 3;
  ctx->count[0] += lowBits;
  // count is a 64-bit number of bits in two words. A sum below its addend shows a carry, and
  // length >> 29 supplies the bits that the shift by 3 pushed out: a length of 0x20000000 adds 0
  // to the low word and 1 to the high one.
  if (ctx->count[0] < lowBits) ++ctx->count[1];
  ctx->count[1] += length >> 29;
  Internal::BufferedUpdate(ctx->state, ctx->buffer, used, in, length, Internal::MD5BlocksGeneric);
}

// Reads exactly 64 bytes and leaves count and buffer alone, so the block is not part of the length
// that MD5Final appends.
void MD5Transform(MD5Context* ctx, const uint8_t* block) { Internal::MD5BlocksGeneric(ctx->state, block, 1); }

void MD5Final(MD5Context* ctx, uint8_t* digest) {
  uint8_t bits[8];
  // The length is stored before padding, because MD5Update counts the padding bytes as well.
  Internal::StoreLE32(bits, ctx->count[0]);
  Internal::StoreLE32(bits + 4, ctx->count[1]);
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t used = (ctx->count[0] >> 3) & 63;
  // Fills up to 56 bytes modulo 64, leaving eight for the length. With 3 bytes waiting it adds 53,
  // with 55 just the 0x80 byte. With 56 the length no longer fits, so 120 - 56 = 64 bytes run into
  // another block; that is the most ever needed and the size of kPadding.
  MD5Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) Internal::StoreLE32(digest + 4 * i, ctx->state[i]);
  *ctx = MD5Context{};
}

void MD5(uint8_t* digest, const void* data, uint32_t length) {
  // No MD5Init call here: the start values have to come from the type's own member defaults.
  MD5Context ctx;
  MD5Update(&ctx, data, length);
  MD5Final(&ctx, digest);
}

bool MD5Blocks(MD5BlockTable* table, const void* data, int64_t offset, int32_t length) {
  if (!table || table->blockSize <= 0 || offset < 0) return false;
  // An empty range succeeds before data and digests are checked, so both may be null then.
  if (length <= 0) return true;
  if (!data || !table->digests) return false;
  const int64_t blockSize = table->blockSize;
  // Rounded down, while the data is cut from its own start: the digests line up with the table's
  // blocks only when offset is a multiple of blockSize.
  const int64_t first = offset / blockSize;
  const int64_t blockCount = (static_cast<int64_t>(length) + blockSize - 1) / blockSize;
  // Subtracting avoids the sum first + blockCount, which could overflow. With blockSize 1000,
  // offset 3000 and length 2500, first and blockCount are both 3, so the table needs at least 6
  // digests.
  if (first > static_cast<int64_t>(table->digestCount) ||
      blockCount > static_cast<int64_t>(table->digestCount) - first)
    return false;
  auto* in = static_cast<const uint8_t*>(data);
  uint8_t* out = table->digests + first * kMD5DigestSize;
  for (int64_t left = length; left > 0; left -= blockSize) {
    // The last piece may be shorter and is hashed at its real length; 2500 bytes give 1000, 1000
    // and 500.
    const uint32_t n = static_cast<uint32_t>(left < blockSize ? left : blockSize);
    MD5(out, in, n);
    in += n;
    out += kMD5DigestSize;
  }
  return true;
}

uint32_t CRC32(uint32_t crc, const void* data, size_t length) {
  // libdeflate answers a null buffer with the initial value, which would discard the running
  // checksum. Start with 0 and pass the previous result to continue.
  if (length == 0) return crc;
  return libdeflate_crc32(crc, data, length);
}

uint32_t Adler32(uint32_t adler, const void* data, size_t length) {
  // The same guard as in CRC32, but a new Adler-32 starts from 1.
  if (length == 0) return adler;
  return libdeflate_adler32(adler, data, length);
}

void AccumulateCRC(ChecksumAccumulator* acc, const void* data, uint32_t length) {
  acc->crc = CRC32(acc->crc, data, length);
}

void AccumulateMD5(ChecksumAccumulator* acc, const void* data, uint32_t length) {
  MD5Update(&acc->md5, data, length);
}

// Goes through the data twice, once per checksum. Pieces must arrive in order, since both running
// values depend on it.
void AccumulateCRCAndMD5(ChecksumAccumulator* acc, const void* data, uint32_t length) {
  AccumulateCRC(acc, data, length);
  AccumulateMD5(acc, data, length);
}

}  // namespace Kestrune::Hash
