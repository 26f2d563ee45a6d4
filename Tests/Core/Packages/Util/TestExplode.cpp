// The implode decoder, on bit streams assembled by hand.
//
// How the fixtures are made: StreamBuilder writes the two header bytes, then tokens into a bit stream
// filled least significant bit first. A literal is a 0 bit and either 8 plain bits or the literal's
// code; a match is a 1 bit, the length symbol's code and its extra bits, then the distance symbol's code
// and its low bits (2 bits for length 2, else as many as the dictionary size code). Codes are canonical
// Huffman codes built here from per-symbol code lengths (shorter codes first, then by symbol), written
// most significant bit first with every bit inverted. The end is the length 519 (symbol 15, extra 255).
// The length and distance tables below are written out symbol by symbol; the first test checks the
// builder against a small reference stream of the published format.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Core/Packages/Util/CompressionTestData.h"
#include "Kestrune/Util/Compression.h"

namespace {

using CompressionTestData::Bytes;
namespace SC = System_SComp;

// Both vectors are indexed by symbol. A code value sits in the low bits and can only be written
// together with its length, because leading zeros count.
struct Code {
  std::vector<uint32_t> code, length;
};

Code Canonical(const std::vector<uint32_t>& lengths) {
  Code c;
  c.code.assign(lengths.size(), 0);
  c.length = lengths;
  uint32_t next = 0;
  // Codes of one length are consecutive, and the shift after each pass makes room for the next
  // length. In LengthCode symbol 0 gets 0 in 2 bits, next goes from 1 to 2, and symbols 1 to 3 get
  // 2, 3 and 4 in 3 bits. A length of 0 matches no pass and leaves the code at 0.
  for (uint32_t len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == len) c.code[s] = next++;
    }
    next <<= 1;
  }
  return c;
}

// Each pair is a count followed by a length: {4, 5} appends 5, 5, 5, 5. Swapped pairs would still
// compile and give a different table.
std::vector<uint32_t> Repeat(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
  std::vector<uint32_t> v;
  for (auto [count, length] : runs) v.insert(v.end(), count, length);
  return v;
}

const Code& LengthCode() {
  static const Code c = Canonical({2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7});
  return c;
}
const uint32_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
// A symbol covers 1 << extra lengths from its base: symbol 8 covers 10 and 11, symbol 15 covers
// 264 to 519. The ranges do not overlap, so each length from 2 to 519 has exactly one symbol.
const uint32_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

const Code& DistanceCode() {
  // The counts add up to 64 symbols, so a symbol carries the upper six bits of distance - 1.
  static const Code c = Canonical(Repeat({{1, 2}, {2, 4}, {4, 5}, {15, 6}, {26, 7}, {16, 8}}));
  return c;
}

const Code& LiteralCode() {
  // The literal code lengths in runs: each byte is ((count - 1) << 4) | length.
  static const uint8_t runs[] = {
      11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,
      7,  6,   7,  8,  7,  6,  55,  8,   23,  24,  12,  11,  7,  9,  11, 12, 6,  7,  22, 5,
      7,  24,  6,  11, 9,  6,  7,   22,  7,   11,  38,  7,   9,  8,  25, 11, 8,  11, 9,  12,
      8,  12,  5,  38, 5,  38, 5,   11,  7,   5,   6,   21,  6,  10, 53, 8,  7,  24, 10, 27,
      44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
  static const Code c = [] {
    std::vector<uint32_t> lengths;
    // A nibble holds 0 to 15, hence the + 1: one entry covers 1 to 16 symbols and longer runs need
    // several entries. The order matters, because the position in the result is the literal byte
    // itself.
    for (uint8_t r : runs) lengths.insert(lengths.end(), (r >> 4) + 1u, r & 15u);
    return Canonical(lengths);
  }();
  return c;
}

class StreamBuilder {
 public:
  // Both values go into the header unchecked. Any literalCoding other than 1 makes Literal write
  // plain bytes, and dictionary later serves as the number of low distance bits.
  StreamBuilder(uint8_t literalCoding, uint8_t dictionary) : coded_(literalCoding == 1), dictionary_(dictionary) {
    bytes_ = {literalCoding, dictionary};
  }

  StreamBuilder& Literal(uint8_t byte) {
    Bits(0, 1);
    if (coded_) {
      Huffman(LiteralCode(), byte);
    } else {
      Bits(byte, 8);
    }
    return *this;
  }
  StreamBuilder& Literals(const Bytes& data) {
    for (uint8_t b : data) Literal(b);
    return *this;
  }
  // With dictionary 4, distance 2 is stored as 1: symbol 0, then the low bits of 1 in four places.
  // The length must stay below 519, which is the end code, and the distance within 64 << low, or
  // the symbol would index past the 64 distance codes.
  StreamBuilder& Match(uint32_t length, uint32_t distance) {
    Bits(1, 1);
    Length(length);
    const uint32_t low = length == 2 ? 2 : dictionary_;
    Huffman(DistanceCode(), (distance - 1) >> low);
    Bits((distance - 1) & ((1u << low) - 1), low);
    return *this;
  }
  StreamBuilder& End() {
    Bits(1, 1);
    Length(519);
    return *this;
  }
  // The last byte is padded with zero bits; a stream that ends on a byte boundary gets no extra
  // byte. The padding goes into a copy, so the builder keeps its state.
  Bytes Finish() {
    Bytes out = bytes_;
    if (count_) out.push_back(static_cast<uint8_t>(acc_));
    return out;
  }

 private:
  void Length(uint32_t length) {
    for (uint32_t s = 0; s < 16; ++s) {
      // Length 11 fails for symbols 0 to 7 and stops at symbol 8: 11 - 10 = 1 is below 1 << 1, so
      // one extra bit of value 1 follows the code.
      if (length >= kLengthBase[s] && length - kLengthBase[s] < (1u << kLengthExtra[s])) {
        Huffman(LengthCode(), s);
        Bits(length - kLengthBase[s], kLengthExtra[s]);
        return;
      }
    }
    ADD_FAILURE() << "length " << length;
  }
  void Huffman(const Code& code, uint32_t symbol) {
    // The index runs from length - 1 down to 0. Symbol 15 of LengthCode has code 127 in 7 bits, so
    // after the inversion it is written as seven 0 bits.
    for (uint32_t i = code.length[symbol]; i-- > 0;) Bits(((code.code[symbol] >> i) & 1) ^ 1, 1);
  }
  // A count of 0 writes nothing, which the length symbols without extra bits rely on.
  void Bits(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      acc_ |= ((value >> i) & 1) << count_;
      if (++count_ == 8) {
        bytes_.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        count_ = 0;
      }
    }
  }

  bool coded_;
  uint32_t dictionary_;
  Bytes bytes_;
  // The bits not yet moved to bytes_ and their number, which is 0 to 7 between calls.
  uint32_t acc_ = 0, count_ = 0;
};

struct Sink {
  Bytes data;
  // Sizes of the accepted calls. The number of entries is also the index of the current call,
  // which Collect compares with refuseAt.
  std::vector<uint32_t> chunks;
  int refuseAt = -1;  // refuse the n-th call
};

struct Source {
  const Bytes* data;
  bool given = false;
};

// The whole stream is handed over in the first call; the 0 returned after that marks the end of
// the input. The pointer leads straight into the vector, so the stream must stay alive while
// decoding runs.
uint32_t Feed(void* context, const uint8_t** data) {
  auto* s = static_cast<Source*>(context);
  if (s->given) return 0;
  s->given = true;
  *data = s->data->data();
  return static_cast<uint32_t>(s->data->size());
}

int Collect(void* context, const uint8_t* bytes, uint32_t count) {
  auto* s = static_cast<Sink*>(context);
  // The index counts from 0, so refuseAt 1 lets one call through, and the default -1 never
  // matches. A refused call leaves no entry, so a repeated call would be refused as well.
  if (static_cast<int>(s->chunks.size()) == s->refuseAt) return 1;
  s->chunks.push_back(count);
  s->data.insert(s->data.end(), bytes, bytes + count);
  return 0;
}

int ExplodeInto(const Bytes& stream, Sink* sink) {
  Source source{&stream};
  return SC::Explode(Feed, &source, Collect, sink);
}

Bytes AsBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

TEST(CompressionExplode, ReferenceStreamAndTheBuilderAgree) {
  const Bytes reference = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  Sink sink;
  ASSERT_EQ(ExplodeInto(reference, &sink), SC::kExplodeOk);
  EXPECT_EQ(sink.data, AsBytes("AIAIAIAIAIAIA"));
  // 'A' is 0x41: its flag 0 and its low seven bits 1 0 0 0 0 0 1 fill the first data byte as 0x82.
  // The two literals and the match of 11 make the 13 characters above.
  EXPECT_EQ(StreamBuilder(0, 4).Literal('A').Literal('I').Match(11, 2).End().Finish(), reference);
}

TEST(CompressionExplode, HeaderAndEndOfInput) {
  // Dictionary codes 3 and 7 lie just outside 4 to 6, the values used by the other tests. The last
  // case is a valid header with no token after it.
  const struct {
    Bytes stream;
    int status;
  } cases[] = {
      {{}, SC::kExplodeInputEnded},
      {{0x00}, SC::kExplodeInputEnded},
      {{0x02, 0x04}, SC::kExplodeBadLiteralCoding},
      {{0x00, 0x07}, SC::kExplodeBadDictionarySize},
      {{0x01, 0x03}, SC::kExplodeBadDictionarySize},
      {{0x00, 0x04}, SC::kExplodeInputEnded},
  };
  for (const auto& c : cases) {
    Sink sink;
    EXPECT_EQ(ExplodeInto(c.stream, &sink), c.status);
  }
  // Without the end code: status 2, and what was decoded is still handed over.
  Sink sink;
  // Three plain literals take 27 bits. The 5 padding bits are too few for a fourth literal of 9
  // bits, so no stray byte is decoded from them.
  EXPECT_EQ(ExplodeInto(StreamBuilder(0, 5).Literals(AsBytes("abc")).Finish(), &sink), SC::kExplodeInputEnded);
  EXPECT_EQ(sink.data, AsBytes("abc"));
}

TEST(CompressionExplode, DistancesBeforeTheStartAreRefused) {
  Sink sink;
  // Nothing has been decoded yet, so even distance 1 points before the start.
  EXPECT_EQ(ExplodeInto(StreamBuilder(0, 4).Match(3, 1).End().Finish(), &sink), SC::kExplodeDistanceTooFar);
  Sink sink2;
  EXPECT_EQ(ExplodeInto(StreamBuilder(0, 4).Literals(AsBytes("ab")).Match(4, 3).End().Finish(), &sink2),
            SC::kExplodeDistanceTooFar);
  Sink sink3;
  // After two bytes distance 2 is the farthest allowed. The match is longer than its distance and
  // reads its own output, which repeats "ab".
  ASSERT_EQ(ExplodeInto(StreamBuilder(0, 4).Literals(AsBytes("ab")).Match(4, 2).End().Finish(), &sink3), SC::kExplodeOk);
  EXPECT_EQ(sink3.data, AsBytes("ababab"));
}

TEST(CompressionExplode, LengthTwoTakesTwoLowDistanceBits) {
  for (uint8_t dictionary : {4, 5, 6}) {
    Sink sink;
    // Distance 7 is stored as 6: with two low bits that is symbol 1 and low bits 2, while four low
    // bits would give symbol 0 and 6. The first match copies "bc" from index 1, the second doubles
    // the last 'c'.
    ASSERT_EQ(ExplodeInto(StreamBuilder(0, dictionary).Literals(AsBytes("abcdefgh")).Match(2, 7).Match(2, 1).End().Finish(),
                  &sink),
              SC::kExplodeOk);
    EXPECT_EQ(sink.data, AsBytes("abcdefghbccc"));
  }
}

// A reference model of the decoder's output for a token list.
struct Token {
  bool match;
  uint32_t value;     // literal byte, or length
  uint32_t distance;  // for matches
};

Bytes Expected(const std::vector<Token>& tokens) {
  Bytes out;
  for (const Token& t : tokens) {
    if (!t.match) {
      out.push_back(static_cast<uint8_t>(t.value));
    } else {
      // Going byte by byte lets a match read what it has just written: after "x", length 3 at
      // distance 1 gives "xxxx". The distance must be between 1 and out.size(), or the index
      // wraps.
      for (uint32_t i = 0; i < t.value; ++i) out.push_back(out[out.size() - t.distance]);
    }
  }
  return out;
}

Bytes Build(uint8_t literalCoding, uint8_t dictionary, const std::vector<Token>& tokens) {
  StreamBuilder b(literalCoding, dictionary);
  for (const Token& t : tokens) {
    if (t.match) {
      b.Match(t.value, t.distance);
    } else {
      b.Literal(static_cast<uint8_t>(t.value));
    }
  }
  return b.End().Finish();
}

TEST(CompressionExplode, RandomTokenStreamsOverEveryModeAndDictionary) {
  // The fixed seed gives the same tokens in every run, so a failure can be repeated.
  std::mt19937 rng(17);
  for (uint8_t literalCoding : {0, 1}) {
    for (uint8_t dictionary : {4, 5, 6}) {
      // The 64 distance symbols times the low bits: 1024, 2048 or 4096 bytes.
      const uint32_t window = 64u << dictionary;
      std::vector<Token> tokens;
      uint32_t produced = 0;
      while (produced < 20000) {
        // The first token has to be a literal: a match would have nothing to copy, and the modulo
        // by min(reach, produced) below would divide by zero.
        if (produced == 0 || rng() % 3 == 0) {
          tokens.push_back({false, static_cast<uint32_t>(rng() % 256), 0});
          ++produced;
        } else {
          const uint32_t length = 2 + rng() % 517;  // 2 .. 518
          // Length 2 always has two low bits, so its reach is 64 * 4 = 256 for any dictionary.
          const uint32_t reach = length == 2 ? 256 : window;
          uint32_t distance = 1 + rng() % std::min(reach, produced);
          if (rng() % 8 == 0) distance = std::min(reach, produced);  // the farthest allowed
          tokens.push_back({true, length, distance});
          produced += length;
        }
      }
      SCOPED_TRACE("coding " + std::to_string(literalCoding) + " dictionary " + std::to_string(dictionary));
      Sink sink;
      ASSERT_EQ(ExplodeInto(Build(literalCoding, dictionary, tokens), &sink), SC::kExplodeOk);
      EXPECT_EQ(sink.data, Expected(tokens));
      // Output comes in whole windows and one final flush.
      for (size_t i = 0; i + 1 < sink.chunks.size(); ++i) EXPECT_EQ(sink.chunks[i], 4096u);
      // For 20100 bytes this expects four chunks of 4096 and a last one of 3716. A total that
      // divides evenly ends with a full chunk, not an empty one.
      EXPECT_EQ(sink.chunks.back(), sink.data.size() % 4096 ? sink.data.size() % 4096 : 4096);
    }
  }
}

TEST(CompressionExplode, EveryLiteralCodes) {
  std::vector<Token> tokens;
  for (uint32_t b = 0; b < 256; ++b) tokens.push_back({false, b, 0});
  Sink sink;
  ASSERT_EQ(ExplodeInto(Build(1, 6, tokens), &sink), SC::kExplodeOk);
  EXPECT_EQ(sink.data, Expected(tokens));
}

TEST(CompressionExplode, OutputRefusalStops) {
  std::vector<Token> tokens = {{false, 'x', 0}, {true, 518, 1}};
  for (int i = 0; i < 20; ++i) tokens.push_back({true, 518, 1});
  Sink sink;
  // The tokens make 1 + 21 * 518 = 10879 bytes, so a second window is due, and that call is the
  // one refused.
  sink.refuseAt = 1;
  EXPECT_EQ(ExplodeInto(Build(0, 6, tokens), &sink), SC::kExplodeOutputRefused);
  EXPECT_EQ(sink.data.size(), 4096u);
  Sink atEnd;
  atEnd.refuseAt = 0;
  // A single byte never fills a window, so the refusal can only come from the final flush.
  EXPECT_EQ(ExplodeInto(StreamBuilder(0, 4).Literal('x').End().Finish(), &atEnd), SC::kExplodeOutputRefused);
}

TEST(CompressionExplode, BlockDecoderKeepsToTheCapacity) {
  std::vector<Token> tokens = {{false, 'k', 0}, {false, 'v', 0}, {true, 300, 2}};
  // The first two bytes and the match of 300 make 302, so the first of these matches starts
  // copying at index 0.
  for (int i = 0; i < 12; ++i) tokens.push_back({true, 500, 302});
  const Bytes stream = Build(1, 5, tokens);
  const Bytes expected = Expected(tokens);  // 6302 bytes

  Bytes out(expected.size() + 10, 0xCC);
  uint32_t size = static_cast<uint32_t>(out.size());
  ASSERT_TRUE(SC::DecompressImplode(out.data(), &size, stream.data(), static_cast<uint32_t>(stream.size())));
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), expected);
  EXPECT_EQ(out[size], 0xCC);

  // One byte less than the first window, exactly that window, and one byte less than the whole
  // output. The 16 bytes behind the capacity show any write past it.
  for (uint32_t capacity : {uint32_t{4095}, uint32_t{4096}, static_cast<uint32_t>(expected.size() - 1)}) {
    Bytes small(capacity + 16, 0xCC);
    uint32_t smallSize = capacity;
    EXPECT_FALSE(SC::DecompressImplode(small.data(), &smallSize, stream.data(), static_cast<uint32_t>(stream.size())));
    for (uint32_t i = capacity; i < small.size(); ++i) ASSERT_EQ(small[i], 0xCC);
  }
  // Truncated streams fail.
  for (size_t cut = 1; cut < stream.size(); cut += 97) {
    uint32_t cutSize = static_cast<uint32_t>(out.size());
    EXPECT_FALSE(SC::DecompressImplode(out.data(), &cutSize, stream.data(), static_cast<uint32_t>(stream.size() - cut)));
  }
}

TEST(CompressionExplode, ImplodedFileSectorsAndTheDispatch) {
  const Bytes text = CompressionTestData::Text(3000);
  std::vector<Token> tokens;
  for (size_t i = 0; i < 64; ++i) tokens.push_back({false, text[i], 0});
  tokens.push_back({true, 400, 64});
  const Bytes stream = Build(0, 6, tokens);
  const Bytes expected = Expected(tokens);

  // Stored: equal sizes copy the bytes.
  Bytes stored(stream.size());
  uint32_t storedSize = static_cast<uint32_t>(stream.size());
  ASSERT_TRUE(SC::DecompressImplodeFile(stored.data(), &storedSize, stream.data(), storedSize));
  EXPECT_EQ(stored, stream);

  // In place: the stored bytes at the tail of the output area.
  Bytes area(expected.size(), 0);
  // The match writes up to the last byte of the area, where the end code is stored. Decoding in
  // place therefore works only if those bytes are read before the output covers them.
  std::memcpy(area.data() + area.size() - stream.size(), stream.data(), stream.size());
  uint32_t size = static_cast<uint32_t>(area.size());
  ASSERT_TRUE(SC::DecompressImplodeFile(area.data(), &size, area.data() + area.size() - stream.size(),
                                        static_cast<uint32_t>(stream.size())));
  EXPECT_EQ(area, expected);

  // Through the dispatch with the method byte 0x08.
  Bytes block = {0x08};
  block.insert(block.end(), stream.begin(), stream.end());
  Bytes out(expected.size());
  uint32_t outSize = static_cast<uint32_t>(out.size());
  ASSERT_TRUE(SC::Decompress(out.data(), &outSize, block.data(), static_cast<uint32_t>(block.size())));
  EXPECT_EQ(out, expected);
}

}  // namespace
