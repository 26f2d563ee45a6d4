// SHA-1 (FIPS 180-1): a portable compression routine and one on the processor's SHA instructions,
// chosen once at first use; the update that holds back a trailing signature.
#include <cstring>
#include <utility>

#include "Kestrune/Sys/Hash.h"
#include "System/HashInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KESTRUNE_SHA1_HARDWARE 1
#endif

namespace Kestrune::Hash {

namespace Internal {

namespace {

// n must be from 1 to 31, since 0 would shift right by 32, which is undefined here; the callers
// pass 1, 5 and 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round functions of the four groups of twenty rounds.
inline uint32_t Choose(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t Parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

constexpr uint32_t kK0 = 0x5A827999u, kK1 = 0x6ED9EBA1u, kK2 = 0x8F1BBCDCu, kK3 = 0xCA62C1D6u;

}  // namespace

// The message schedule is kept as a rolling window of sixteen words.
#define KESTRUNE_SHA1_W(t) \
  (w[(t) & 15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// The five variables do not move along after a round; e becomes the new a, and the next round is
// given the names turned by one place. These are two bare statements, so braces are needed under
// an if.
#define KESTRUNE_SHA1_ROUND(f, k, x, a, b, c, d, e) \
  (e) += Rotl((a), 5) + f((b), (c), (d)) + (k) + (x); \
  (b) = Rotl((b), 30)
// After five rounds the names are back where they began. KESTRUNE_SHA1_W writes the window as it
// reads it, so each t must be taken once and in rising order.
#define KESTRUNE_SHA1_FIVE(f, k, t, get)                     \
  KESTRUNE_SHA1_ROUND(f, k, get((t) + 0), a, b, c, d, e);    \
  KESTRUNE_SHA1_ROUND(f, k, get((t) + 1), e, a, b, c, d);    \
  KESTRUNE_SHA1_ROUND(f, k, get((t) + 2), d, e, a, b, c);    \
  KESTRUNE_SHA1_ROUND(f, k, get((t) + 3), c, d, e, a, b);    \
  KESTRUNE_SHA1_ROUND(f, k, get((t) + 4), b, c, d, e, a)
#define KESTRUNE_SHA1_LOADED(t) w[(t)]

void SHA1BlocksGeneric(uint32_t* state, const uint8_t* data, size_t blockCount) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; blockCount; --blockCount, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(data + 4 * i);
    // Kept to be added back after round 79, which chains each block's result to the one before it.
    const uint32_t aa = a, bb = b, cc = c, dd = d, ee = e;
    KESTRUNE_SHA1_FIVE(Choose, kK0, 0, KESTRUNE_SHA1_LOADED);
    KESTRUNE_SHA1_FIVE(Choose, kK0, 5, KESTRUNE_SHA1_LOADED);
    KESTRUNE_SHA1_FIVE(Choose, kK0, 10, KESTRUNE_SHA1_LOADED);
    // Rounds 15 to 19 are written out because the source of words changes among them: 15 uses the
    // last loaded word, 16 the first computed one. KESTRUNE_SHA1_W(16) mixes w[13], w[8], w[2] and
    // w[0] and replaces w[0].
    KESTRUNE_SHA1_ROUND(Choose, kK0, w[15], a, b, c, d, e);
    KESTRUNE_SHA1_ROUND(Choose, kK0, KESTRUNE_SHA1_W(16), e, a, b, c, d);
    KESTRUNE_SHA1_ROUND(Choose, kK0, KESTRUNE_SHA1_W(17), d, e, a, b, c);
    KESTRUNE_SHA1_ROUND(Choose, kK0, KESTRUNE_SHA1_W(18), c, d, e, a, b);
    KESTRUNE_SHA1_ROUND(Choose, kK0, KESTRUNE_SHA1_W(19), b, c, d, e, a);
    KESTRUNE_SHA1_FIVE(Parity, kK1, 20, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK1, 25, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK1, 30, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK1, 35, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Majority, kK2, 40, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Majority, kK2, 45, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Majority, kK2, 50, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Majority, kK2, 55, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK3, 60, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK3, 65, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK3, 70, KESTRUNE_SHA1_W);
    KESTRUNE_SHA1_FIVE(Parity, kK3, 75, KESTRUNE_SHA1_W);
    a += aa;
    b += bb;
    c += cc;
    d += dd;
    e += ee;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

#undef KESTRUNE_SHA1_W
#undef KESTRUNE_SHA1_ROUND
#undef KESTRUNE_SHA1_FIVE
#undef KESTRUNE_SHA1_LOADED

#if KESTRUNE_SHA1_HARDWARE

#define KESTRUNE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline))

namespace {

// Four rounds (group G of twenty) plus the schedule work that group G can overlap. e[G & 1] enters
// holding the A word saved before the previous group (or E itself for group 0).
template <int G>
KESTRUNE_SHA_TARGET inline void ShaGroup(__m128i& abcd, __m128i* e, __m128i* m) {
  constexpr int cur = G & 1;
  // Group 0 has the plain E in the top lane and only adds the words. Later groups hold an earlier
  // abcd, whose A becomes E when rotated by 30; sha1nexte does that together with the addition.
  if constexpr (G == 0)
    e[0] = _mm_add_epi32(e[0], m[0]);
  else
    e[cur] = _mm_sha1nexte_epu32(e[cur], m[G & 3]);
  e[cur ^ 1] = abcd;
  // G / 5 picks the round function and constant: groups 0 to 4 give 0, and so on up to 3 for
  // groups 15 to 19.
  abcd = _mm_sha1rnds4_epu32(abcd, e[cur], G / 5);
  // Each new set of four words takes three steps, spread over three groups. For words 16 to 19, in
  // m[0], group 1 runs msg1 with m[1], group 2 xors in m[2] and group 3 runs msg2 with m[3], in
  // time for group 4. The upper bounds end the steps once m[3] has the words for group 19.
  if constexpr (G >= 3 && G <= 18) m[(G + 1) & 3] = _mm_sha1msg2_epu32(m[(G + 1) & 3], m[G & 3]);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) & 3] = _mm_sha1msg1_epu32(m[(G + 3) & 3], m[G & 3]);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) & 3] = _mm_xor_si128(m[(G + 2) & 3], m[G & 3]);
}

template <int... G>
KESTRUNE_SHA_TARGET inline void ShaAllGroups(__m128i& abcd, __m128i* e, __m128i* m,
                                             std::integer_sequence<int, G...>) {
  (ShaGroup<G>(abcd, e, m), ...);
}

}  // namespace

// Leaves the same state as SHA1BlocksGeneric. Call it only where SHA1HasHardware is true, as other
// processors fault on these instructions.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA1BlocksHardware(uint32_t* state, const uint8_t* data,
                                                                    size_t blockCount) {
  // Reversing all sixteen bytes turns the big-endian words into native ones and also puts the
  // first word in the top lane, where the SHA instructions expect it.
  const __m128i kReverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blockCount; --blockCount, data += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), kReverse);
    // The second entry is only a filler: group 0 overwrites e[1] before group 1 reads it.
    __m128i e[2] = {e0, e0};
    ShaAllGroups(abcd, e, m, std::make_integer_sequence<int, 20>{});
    // Group 19 left the abcd from before its rounds in e[0]. Its A rotated by 30 is the last E, to
    // which the saved E is added in the same step.
    e0 = _mm_sha1nexte_epu32(e[0], eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool SHA1HasHardware() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Taken out now, since the second query overwrites c.
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
  }();
  return has;
}

#else

bool SHA1HasHardware() { return false; }
void SHA1BlocksHardware(uint32_t* state, const uint8_t* data, size_t blockCount) {
  SHA1BlocksGeneric(state, data, blockCount);
}

#endif

void SHA1Blocks(uint32_t* state, const uint8_t* data, size_t blockCount) {
  if (SHA1HasHardware())
    SHA1BlocksHardware(state, data, blockCount);
  else
    SHA1BlocksGeneric(state, data, blockCount);
}

}  // namespace Internal

void SHA1Init(SHA1Context* ctx) { *ctx = SHA1Context{}; }

void SHA1Update(SHA1Context* ctx, const void* data, uint32_t length) {
  if (length == 0) return;
  auto* in = static_cast<const uint8_t*>(data);
  // count is in bits, so this is the number of bytes waiting in the buffer; it must be read before
  // count moves on.
  const uint32_t used = static_cast<uint32_t>((ctx->count >> 3) & 63);
  // Widened before the shift, or a length of 2^29 bytes or more would lose its top bits.
  ctx->count += static_cast<uint64_t>(length) << 3;
  Internal::BufferedUpdate(ctx->state, ctx->buffer, used, in, length, Internal::SHA1Blocks);
}

void SHA1Transform(uint32_t* state, const uint8_t* block) { Internal::SHA1Blocks(state, block, 1); }

void SHA1Final(SHA1Context* ctx, uint8_t* digest) {
  uint8_t bits[8];
  // Stored before the padding, because the updates below raise count.
  Internal::StoreBE32(bits, static_cast<uint32_t>(ctx->count >> 32));
  Internal::StoreBE32(bits + 4, static_cast<uint32_t>(ctx->count));
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t used = static_cast<uint32_t>((ctx->count >> 3) & 63);
  // Pads to 56 bytes modulo 64, so that the 8 length bytes end a block: 3 bytes used take 53,
  // while 56 used take 64 and run into a further block. The amount is from 1 to 64, so the 0x80
  // always goes in and kPadding is long enough.
  SHA1Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  SHA1Update(ctx, bits, 8);
  for (int i = 0; i < 5; ++i) Internal::StoreBE32(digest + 4 * i, ctx->state[i]);
  *ctx = SHA1Context{};
}

void SHA1(uint8_t* digest, const void* data, uint32_t length) {
  SHA1Context ctx;
  SHA1Update(&ctx, data, length);
  SHA1Final(&ctx, digest);
}

void SHA1TailRecord::Reset(uint32_t tail) {
  tailLength = tail;
  held.Resize(tail);
  heldCount = 0;
  SHA1Init(&sha);
}

// After each call held has the last tailLength bytes seen, or all of them while fewer have come,
// and sha has taken in everything before them. When the data ends, the signature is in held and
// not in the hash.
void SHA1UpdateExceptTail(SHA1TailRecord* record, const void* data, uint32_t length) {
  const uint32_t tail = record->tailLength;
  // A record whose held buffer was not sized to its tail length is brought in line, so the copies
  // below stay inside it.
  if (record->held.size != tail) record->held.Resize(tail);
  if (record->heldCount > tail) record->heldCount = tail;
  uint8_t* held = record->held.data;
  auto* in = static_cast<const uint8_t*>(data);
  uint32_t h = record->heldCount;
  if (length < tail) {
    const uint64_t total = static_cast<uint64_t>(length) + h;
    if (total > tail) {
      // As length is below tail, excess is less than h. With tail 20, 15 held and 10 new bytes,
      // the 5 oldest are hashed, 10 move to the front and the new ones fill held to 20.
      const uint32_t excess = static_cast<uint32_t>(total - tail);
      SHA1Update(&record->sha, held, excess);
      std::memmove(held, held + excess, h - excess);
      h -= excess;
    }
    if (length) std::memcpy(held + h, in, length);
    record->heldCount = h + length;
    return;
  }
  // The new bytes alone can fill the tail, so the held ones are all hashed, and first, to keep the
  // order of the data.
  SHA1Update(&record->sha, held, h);
  SHA1Update(&record->sha, in, length - tail);
  if (tail) std::memcpy(held, in + (length - tail), tail);
  record->heldCount = tail;
}

}  // namespace Kestrune::Hash
