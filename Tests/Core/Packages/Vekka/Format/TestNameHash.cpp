// Name hashes, file keys and the table cipher; golden values pin the project's constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Vekka/Format/VekkaConstants.h"

namespace {

using namespace System_Vekka;

// The documented generation procedure, written out again independently of the header.
std::vector<uint32_t> RegenerateConstantWords() {
  std::vector<uint32_t> words;
  uint64_t state = 0x4B45535452554E45ull;  // "KESTRUNE"
  // 1280 table words followed by 5 single constants. Everything comes from one sequence, so
  // changing the count or order of the draws would shift all the words after it.
  for (int i = 0; i < 1285; ++i) {
    state += 0x9E3779B97F4A7C15ull;
    // This is the SplitMix64 generator: the state advances by a fixed step and the mixing is done
    // on a copy, so it never feeds back into the state.
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Only the upper half of each 64-bit result is kept.
    words.push_back(static_cast<uint32_t>(z >> 32));
  }
  return words;
}

TEST(VekkaConstants, FollowTheDocumentedProcedure) {
  const std::vector<uint32_t> words = RegenerateConstantWords();
  for (uint32_t i = 0; i < Constants::kCryptTableSize; ++i) ASSERT_EQ(words[i], Constants::kCryptTable[i]) << i;
  // The single constants continue where the table stops, at index 1280, in this fixed order.
  EXPECT_EQ(words[1280], Constants::kNameHashSeed1);
  EXPECT_EQ(words[1281], Constants::kNameHashSeed2);
  EXPECT_EQ(words[1282], Constants::kCipherAddend);
  EXPECT_EQ(words[1283], Constants::kHashTableKey);
  EXPECT_EQ(words[1284], Constants::kBlockTableKey);
}

TEST(VekkaConstants, GoldenValues) {
  // Literal values catch a change made to the procedure and the header together, which the
  // comparison above would accept.
  EXPECT_EQ(0xAC638465u, Constants::kCryptTable[0]);
  EXPECT_EQ(0x8EF34E64u, Constants::kCryptTable[255]);
  EXPECT_EQ(0x37A26C91u, Constants::kCryptTable[256]);
  EXPECT_EQ(0xEB647D13u, Constants::kCryptTable[1279]);
  EXPECT_EQ(0xBC4A35E9u, Constants::kNameHashSeed1);
  EXPECT_EQ(0xEEFF73C5u, Constants::kNameHashSeed2);
  EXPECT_EQ(0xE65113B2u, Constants::kCipherAddend);
  EXPECT_EQ(0x43526E15u, Constants::kHashTableKey);
  EXPECT_EQ(0x28E49A72u, Constants::kBlockTableKey);
  uint64_t sum = 0;
  // A polynomial sum modulo 2^64 that weights each word by its position. The multiplier is odd, so
  // changing any single word changes the result, including the words not listed above.
  for (uint32_t w : Constants::kCryptTable) sum = sum * 1000003u + w;
  EXPECT_EQ(0x6E1E76F05988E007ull, sum);
}

TEST(VekkaNameHash, GoldenHashes) {
  EXPECT_EQ(0xA2F6008Au, HashString("(listfile)", 0));
  EXPECT_EQ(0x66C903F5u, HashString("(listfile)", 1));
  EXPECT_EQ(0x2729955Au, HashString("(listfile)", 2));
  EXPECT_EQ(0xA2540380u, HashString("(listfile)", 3));
  // With no characters to mix in, the hash is its starting value, the first seed.
  EXPECT_EQ(0xBC4A35E9u, HashString("", 0));
  EXPECT_EQ(0x3BC43BB0B2F3866Aull, HashName64("(listfile)"));
  // lookup3 over no bytes returns its initial words: b = 0xDEADBEEF + 2, c = b + 1.
  EXPECT_EQ(0xDEADBEF1DEADBEF2ull, HashName64(""));
  EXPECT_EQ(0x9EB19798A2F135Eull, HashName64("Data\\Sound\\Music.ogg"));
  // HashNameAB packs two banks into one value: bank 2 in the upper 32 bits, bank 1 in the lower.
  EXPECT_EQ((static_cast<uint64_t>(HashString("x", 2)) << 32) | HashString("x", 1), HashNameAB("x"));
}

// Names that differ only in ASCII case or in the kind of slash must reach the same file, so both
// hash families have to fold them alike.
TEST(VekkaNameHash, CaseAndSeparatorsHashAlike) {
  const char* variants[] = {"Data\\Sound\\Music.ogg", "data/sound/music.OGG", "DATA\\SOUND/MUSIC.OGG"};
  for (const char* v : variants) {
    SCOPED_TRACE(v);
    for (uint32_t bank = 0; bank < 4; ++bank) EXPECT_EQ(HashString(variants[0], bank), HashString(v, bank));
    EXPECT_EQ(HashName64(variants[0]), HashName64(v));
  }
  // Bytes 0x80 and above are not folded by either family.
  EXPECT_NE(HashString("a\xC3\xA9", 1), HashString("a\xC3\x89", 1));
  // Guards against folding too much: names that really differ must still hash apart.
  EXPECT_NE(HashString("Data\\A", 1), HashString("Data\\B", 1));
}

TEST(VekkaNameHash, NullNamesHashAsEmpty) {
  EXPECT_EQ(HashString("", 1), HashString(nullptr, 1));
  EXPECT_EQ(HashName64(""), HashName64(nullptr));
  // The bank has no effect without characters, so bank 2 returns the same seed as bank 0.
  EXPECT_EQ(Constants::kNameHashSeed1, HashString("", 2));
}

TEST(VekkaNameHash, LongNames) {
  std::string longName(300, 'q');
  // Varies every seventh character. Index 259 = 37 * 7 is one of them and becomes 'z' (259 % 26 =
  // 25); it is the first character that the cut below drops.
  for (size_t i = 0; i < longName.size(); i += 7) longName[i] = static_cast<char>('a' + (i % 26));
  const std::string cut = longName.substr(0, 259);
  // HashName64 reads at most 259 characters, so longer names that agree that far share a hash. The
  // 258-character check shows the limit is not lower.
  EXPECT_EQ(HashName64(cut.c_str()), HashName64(longName.c_str()));
  EXPECT_NE(HashName64(longName.substr(0, 258).c_str()), HashName64(longName.c_str()));
  // HashString has no such limit at this length, so its banks still tell the two names apart.
  for (uint32_t bank = 0; bank < 4; ++bank) EXPECT_NE(HashString(cut.c_str(), bank), HashString(longName.c_str(), bank));
}

TEST(VekkaNameHash, OnePassSlotHashMatchesTheThreeBanks) {
  const std::string longName(600, 'q');
  // The bytes 0xFF and 0x80 are negative where char is signed, so they show up a hash that extends
  // the sign when indexing its table.
  for (const char* name : {"", "a", "Data\\Sound\\Music.ogg", "data/sound/MUSIC.OGG", "\xff\x80~", longName.c_str()}) {
    uint32_t home = 0;
    uint64_t ab = 0;
    HashNameSlot(name, &home, &ab);
    EXPECT_EQ(home, HashString(name, 0)) << name;
    EXPECT_EQ(ab, HashNameAB(name)) << name;
  }
  // Both outputs start at 1, which is not the expected result, so a null name must still write
  // them.
  uint32_t home = 1;
  uint64_t ab = 1;
  HashNameSlot(nullptr, &home, &ab);
  EXPECT_EQ(home, HashString("", 0));
  EXPECT_EQ(ab, HashNameAB(""));
}

TEST(VekkaCipher, GoldenBlock) {
  uint8_t block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i);
  EncipherBlock(block, sizeof block, kHashTableKey);
  // Fixed ciphertext for the first and last word. Round trips alone would still pass if both
  // directions changed in the same way.
  EXPECT_EQ(0xDFE0C915u, LoadLE32(block));
  EXPECT_EQ(0xF501B24Cu, LoadLE32(block + 12));
}

TEST(VekkaCipher, RoundTripsAndLeavesTrailingBytes) {
  struct Case {
    uint32_t length;
    uint32_t key;
  };
  // Lengths 0 and 3 hold no whole word, so nothing may change; 10 gives 8 ciphered bytes and 2
  // left over, and 4097 gives 4096 and 1.
  const Case cases[] = {{0, 1}, {3, 7}, {4, kHashTableKey}, {10, kBlockTableKey}, {4097, 0xFFFFFFFFu}, {64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> plain(c.length + 1);
    for (uint32_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 37 + 11);
    // Start one byte in, so the words are not aligned.
    std::vector<uint8_t> work = plain;
    EncipherBlock(work.data() + 1, c.length, c.key);
    const uint32_t whole = c.length / 4 * 4;
    EXPECT_EQ(0, std::memcmp(work.data() + 1 + whole, plain.data() + 1 + whole, c.length - whole));
    if (whole) {
      EXPECT_NE(0, std::memcmp(work.data() + 1, plain.data() + 1, whole));
    }
    DecipherBlock(work.data() + 1, c.length, c.key);
    // Compares the whole buffer, including the byte in front of the block, which neither call may
    // touch.
    EXPECT_EQ(plain, work);
  }
}

TEST(VekkaCipher, DecipherTenBytesChangesEight) {
  uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t copy[10];
  std::memcpy(copy, bytes, 10);
  DecipherBlock(bytes, 10, 0x1234);
  EXPECT_NE(0, std::memcmp(bytes, copy, 4));
  EXPECT_NE(0, std::memcmp(bytes + 4, copy + 4, 4));
  EXPECT_EQ(9, bytes[8]);
  EXPECT_EQ(10, bytes[9]);
}

TEST(VekkaFileKey, BaseNameAndPositionMixing) {
  VKAFileEntry a;
  // The offset is absolute; ComputeFileKey's last argument, 0x1200, is where the archive starts,
  // which leaves a relative position of 0x400.
  a.offset = 0x1200 + 0x400;
  a.size = 1000;
  a.flags = kFileExists | kFileEncrypted;
  VKAFileEntry b = a;
  b.offset = 0x1200 + 0x800;
  b.size = 2000;
  EXPECT_EQ(HashString("music.ogg", 3), ComputeFileKey("Data\\Sound\\Music.ogg", a, 0x1200));
  // Without kFileFixKey only the part after the last separator counts, so folder, position and
  // size do not affect the key.
  EXPECT_EQ(ComputeFileKey("a/x/file.bin", a, 0x1200), ComputeFileKey("b\\file.bin", b, 0x1200));
  EXPECT_EQ(HashString("", 3), ComputeFileKey(nullptr, a, 0));
  // A trailing separator leaves an empty base name, which gives the same key as a null name.
  EXPECT_EQ(HashString("", 3), ComputeFileKey("dir\\", a, 0));

  a.flags |= kFileFixKey;
  b.flags |= kFileFixKey;
  const uint32_t base = HashString("file.bin", 3);
  // The relative position is added first and the size XORed in afterwards. An encrypted file with
  // this flag therefore cannot be moved or resized without enciphering it again under a new key.
  EXPECT_EQ((base + 0x400u) ^ 1000u, ComputeFileKey("a/x/file.bin", a, 0x1200));
  EXPECT_NE(ComputeFileKey("a/x/file.bin", a, 0x1200), ComputeFileKey("b\\file.bin", b, 0x1200));
}

// Deciphering in pieces of whole words gives what one pass gives, whatever the piece lengths.
TEST(NameHash, DecipheringInPiecesMatchesOnePass) {
  // 4108 bytes is a whole number of words but no multiple of 16, 1000 or 4096, so those runs end
  // in a shorter piece of 12, 108 and 12 bytes.
  std::vector<uint8_t> plain(4096 + 12);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> whole = plain;
  EncipherBlock(whole.data(), static_cast<uint32_t>(whole.size()), kHashTableKey);
  std::vector<uint8_t> once = whole;
  DecipherBlock(once.data(), static_cast<uint32_t>(once.size()), kHashTableKey);
  EXPECT_EQ(once, plain);
  for (uint32_t piece : {4u, 16u, 1000u, 4096u}) {
    std::vector<uint8_t> pieces = whole;
    // The stream carries the cipher state from one piece to the next, so it is started once per
    // run and not once per piece.
    CipherStream stream = StartCipher(kHashTableKey);
    for (uint32_t at = 0; at < pieces.size(); at += piece) {
      const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(pieces.size()) - at);
      DecipherWords(pieces.data() + at, n, &stream);
    }
    EXPECT_EQ(pieces, plain) << piece;
  }
}

}  // namespace
