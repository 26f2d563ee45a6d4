// The implode decoder (method 0x08 and the sectors of imploded files).
//
// Stream: byte 0 the literal coding (0 plain 8-bit literals, 1 literals through the fixed literal
// code), byte 1 the dictionary size code (4, 5 or 6: a window of 1,024, 2,048 or 4,096 bytes), then
// a bit stream read least significant bit first. Each token starts with one bit: 0 a literal, 1 a
// match (a length code plus extra bits, then a distance code plus low bits). The length 519 ends the
// stream. The three fixed codes are canonical Huffman codes whose bits are stored inverted; a code is
// read first bit first as its most significant bit.
#include <cstring>

#include "Kestrune/Util/Compression.h"
#include "OutputRoom.h"

namespace System_SComp {

namespace {

constexpr uint32_t kWindowSize = 4096;
constexpr uint32_t kMaxCodeBits = 13;
constexpr uint32_t kEndLength = 519;

// Code lengths in a compact form: each byte stands for ((byte >> 4) + 1) consecutive symbols whose
// code length is (byte & 15).
constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,  8,  7,  6,  55,  8,   23,  24,  12,  11,  7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,  11, 9,  6,  7,   22,  7,   11,  38,  7,   9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,  38, 5,  38, 5,   11,  7,   5,   6,   21,  6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

// Length symbol -> base length and number of extra bits.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// A canonical code as counts per length and the symbols ordered by (length, symbol).
struct Huffman {
  uint16_t count[kMaxCodeBits + 1] = {};
  uint16_t symbol[256] = {};
};

template <size_t N>
constexpr Huffman Build(const uint8_t (&compact)[N]) {
  uint8_t lengths[256] = {};
  uint32_t symbols = 0;
  for (uint8_t b : compact) {
    for (uint32_t i = 0; i <= static_cast<uint32_t>(b >> 4); ++i) lengths[symbols++] = b & 15;
  }
  Huffman h;
  for (uint32_t s = 0; s < symbols; ++s) h.count[lengths[s]]++;
  uint16_t offsets[kMaxCodeBits + 2] = {};
  for (uint32_t len = 1; len <= kMaxCodeBits; ++len) offsets[len + 1] = offsets[len] + h.count[len];
  for (uint32_t s = 0; s < symbols; ++s) h.symbol[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
  return h;
}

constexpr Huffman kLiteralCode = Build(kLiteralLengths);
constexpr Huffman kLengthCode = Build(kLengthLengths);
constexpr Huffman kDistanceCode = Build(kDistanceLengths);

class Decoder {
 public:
  Decoder(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext)
      : input_(input), inputContext_(inputContext), output_(output), outputContext_(outputContext) {}

  int Run() {
    uint32_t literalCoding = 0, dictionary = 0;
    if (!Bits(8, &literalCoding)) return kExplodeInputEnded;
    if (literalCoding > 1) return kExplodeBadLiteralCoding;
    if (!Bits(8, &dictionary)) return kExplodeInputEnded;
    if (dictionary < 4 || dictionary > 6) return kExplodeBadDictionarySize;

    int status = Tokens(literalCoding == 1, dictionary);
    if (status != kExplodeOutputRefused && next_ > 0 && output_(outputContext_, window_, next_) != 0 &&
        status == kExplodeOk) {
      status = kExplodeOutputRefused;
    }
    return status;
  }

 private:
  int Tokens(bool codedLiterals, uint32_t dictionary) {
    for (;;) {
      uint32_t isMatch = 0;
      if (!Bits(1, &isMatch)) return kExplodeInputEnded;
      if (!isMatch) {
        uint32_t literal = 0;
        if (codedLiterals ? !Decode(kLiteralCode, &literal) : !Bits(8, &literal)) return kExplodeInputEnded;
        if (!Put(static_cast<uint8_t>(literal))) return kExplodeOutputRefused;
        continue;
      }
      uint32_t symbol = 0, extra = 0;
      if (!Decode(kLengthCode, &symbol) || !Bits(kLengthExtra[symbol], &extra)) return kExplodeInputEnded;
      uint32_t length = kLengthBase[symbol] + extra;
      if (length == kEndLength) return kExplodeOk;

      const uint32_t lowBits = length == 2 ? 2 : dictionary;
      uint32_t high = 0, low = 0;
      if (!Decode(kDistanceCode, &high) || !Bits(lowBits, &low)) return kExplodeInputEnded;
      const uint32_t distance = (high << lowBits) + low + 1;
      if (first_ && distance > next_) return kExplodeDistanceTooFar;

      // Copy from distance back in the window; the copy may overlap itself.
      uint32_t from = next_ >= distance ? next_ - distance : next_ + kWindowSize - distance;
      while (length-- > 0) {
        if (!Put(window_[from])) return kExplodeOutputRefused;
        if (++from == kWindowSize) from = 0;
      }
    }
  }

  bool Put(uint8_t byte) {
    window_[next_++] = byte;
    if (next_ < kWindowSize) return true;
    next_ = 0;
    first_ = false;
    return output_(outputContext_, window_, kWindowSize) == 0;
  }

  // Takes count bits (at most 8) least significant first; false when the input has ended.
  bool Bits(uint32_t count, uint32_t* value) {
    while (bitCount_ < count) {
      if (left_ == 0) {
        left_ = input_(inputContext_, &in_);
        if (left_ == 0 || !in_) {
          left_ = 0;
          return false;
        }
      }
      bitBuffer_ |= uint32_t{*in_++} << bitCount_;
      --left_;
      bitCount_ += 8;
    }
    *value = bitBuffer_ & ((1u << count) - 1);
    bitBuffer_ >>= count;
    bitCount_ -= count;
    return true;
  }

  // Decodes one symbol of a canonical code stored with inverted bits.
  bool Decode(const Huffman& h, uint32_t* symbol) {
    uint32_t code = 0, first = 0, index = 0;
    for (uint32_t len = 1; len <= kMaxCodeBits; ++len) {
      uint32_t bit = 0;
      if (!Bits(1, &bit)) return false;
      code |= bit ^ 1;
      const uint32_t count = h.count[len];
      if (code < first + count) {
        *symbol = h.symbol[index + (code - first)];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;  // not reached: the fixed codes are complete
  }

  ExplodeInput input_;
  void* inputContext_;
  ExplodeOutput output_;
  void* outputContext_;
  const uint8_t* in_ = nullptr;
  uint32_t left_ = 0;
  uint32_t bitBuffer_ = 0;
  uint32_t bitCount_ = 0;
  uint32_t next_ = 0;
  bool first_ = true;
  uint8_t window_[kWindowSize];
};

struct BlockInput {
  const uint8_t* data;
  uint32_t size;
  bool given;
};

uint32_t ReadBlock(void* context, const uint8_t** data) {
  auto* in = static_cast<BlockInput*>(context);
  if (in->given) return 0;
  in->given = true;
  *data = in->data;
  return in->size;
}

struct BlockOutput {
  uint8_t* dest;
  uint32_t capacity;
  uint32_t used;
};

int WriteBlock(void* context, const uint8_t* bytes, uint32_t count) {
  auto* out = static_cast<BlockOutput*>(context);
  if (count > out->capacity - out->used) {
    Internal::NoteOutputFull();
    return 1;
  }
  std::memcpy(out->dest + out->used, bytes, count);
  out->used += count;
  return 0;
}

}  // namespace

int Explode(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext) {
  Decoder decoder(input, inputContext, output, outputContext);
  return decoder.Run();
}

bool DecompressImplode(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  BlockInput in{static_cast<const uint8_t*>(src), srcSize, false};
  BlockOutput out{static_cast<uint8_t*>(dest), *size, 0};
  if (Explode(ReadBlock, &in, WriteBlock, &out) != kExplodeOk) return false;
  *size = out.used;
  return true;
}

bool CompressImplode(void* /*dest*/, uint32_t* size, const void* /*src*/, uint32_t srcSize, uint32_t* reserved,
                     uint8_t /*parameter*/) {
  if (reserved) *reserved = 0;
  *size = srcSize;
  return false;
}

}  // namespace System_SComp
