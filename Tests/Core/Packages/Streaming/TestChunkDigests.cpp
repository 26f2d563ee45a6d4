// The medium's pins of a streamed file: the digests of its 16 KiB chunks, their text, and the check of
// fetched bytes against them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "Kestrune/Streaming/ChunkDigests.h"

namespace {

namespace S = Kestrune::Streaming;

// Turns a buffer into digest text, parses that text back, and checks byte ranges of the buffer
// against the parsed digests. The digests hold one entry per 16384-byte chunk in file order, so a
// check needs the file size as well, to know how long the last chunk is. The second test covers
// the widening of a range to whole chunks, the only ranges that can be checked.
TEST(ChunkDigests, TextAndChecks) {
  std::string data(2 * 16384 + 7232, '\0');
  // i * 7 alone repeats every 256 bytes and would make both full chunks equal; i / 300 sets them
  // apart, so digests in the wrong order would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 300);
  std::string digests;
  const std::string text = S::ChunkDigestsText(data);
  ASSERT_EQ(text.size(), 3u * 64);
  ASSERT_TRUE(S::ParseChunkDigests(text, &digests));
  EXPECT_TRUE(S::ChunkDigestsFit(digests, data.size()));
  // 32768 bytes need two digests and 56384 need four, so the three parsed here fit neither size.
  EXPECT_FALSE(S::ChunkDigestsFit(digests, 2 * 16384));
  EXPECT_FALSE(S::ChunkDigestsFit(digests, data.size() + 16384));

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  std::string same;
  EXPECT_TRUE(S::ParseChunkDigests(upper, &same));
  EXPECT_EQ(same, digests);
  // No text at all, 191 digits, and the full 192 characters with one that is not a hex digit.
  for (const std::string& bad : {std::string(), text.substr(1), text.substr(0, 63) + "g" + text.substr(64)})
    EXPECT_FALSE(S::ParseChunkDigests(bad, &same)) << bad.size();

  std::string flipped = data;
  flipped[16384 + 5] ^= 1;
  struct Case {
    const char* what;
    const std::string* bytes;
    uint64_t offset, length;
    bool ok;
    uint64_t bad;
  };
  // On failure the last column is where the first unverifiable piece starts: 0+20000 passes chunk
  // 0, then has only 3616 bytes of the next chunk, giving 16384.
  const Case cases[] = {
      {"the whole file", &data, 0, data.size(), true, 0},
      {"one chunk", &data, 16384, 16384, true, 0},
      {"the short last chunk", &data, 32768, 7232, true, 0},
      {"a changed byte", &flipped, 0, data.size(), false, 16384},
      {"a range that starts inside a chunk", &data, 100, 16284, false, 100},
      {"a range that ends inside a chunk", &data, 0, 20000, false, 16384},
      {"a range past the end", &data, 32768, 16384, false, 32768},
  };
  for (const Case& c : cases) {
    uint64_t bad = 0;
    // A range past the end is refused before any byte is read.
    EXPECT_EQ(S::CheckChunks(digests, data.size(), c.offset, c.bytes->data() + c.offset, c.length, &bad), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad) << c.what;
    }
  }
}

TEST(ChunkDigests, RangesWidenToWholeChunks) {
  struct Case {
    uint64_t size, offset, length, first, count;
  };
  // 16383+2 touches two chunks and widens to 0+32768; 33000+100 lies in the last chunk, which is
  // cut at the file size: 40000 - 32768 = 7232.
  const Case cases[] = {
      {40000, 0, 16384, 0, 16384},      {40000, 1, 1, 0, 16384},          {40000, 16383, 2, 0, 32768},
      {40000, 33000, 100, 32768, 7232}, {40000, 32768, 7232, 32768, 7232}, {16384, 0, 16384, 0, 16384},
  };
  for (const Case& c : cases) {
    uint64_t offset = c.offset, length = c.length;
    S::AlignToChunks(c.size, &offset, &length);
    EXPECT_EQ(offset, c.first) << c.offset << "+" << c.length;
    EXPECT_EQ(length, c.count) << c.offset << "+" << c.length;
  }
}

}  // namespace
