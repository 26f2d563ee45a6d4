/*
 * Builds digest list images in memory and checks how they are parsed, looked up and loaded from an
 * archive, then tests patch list text and bit fields. MakeList writes counts that need not match
 * the digests behind them, so one helper yields both good and damaged lists. Parsing tests pass
 * such an image straight to ParseImage, while the fixture's tests store it in an archive and go
 * through Load. One of those archives holds a file whose claimed size far exceeds its stored
 * bytes, to bound the memory a load may take.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Core/Packages/Vekka/Support/SectorImageBuilder.h"
#include "RepackTestSupport.h"
#include "Repack/MD5Lists.h"
#include "Support/AllocationPeak.h"

namespace {

using RepackTest::Bytes;

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void Put32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Count and digests are separate so that a test can make them disagree: {7, 5, 1} announces five
// digests and supplies one.
struct Group {
  uint32_t key;
  uint32_t count;       // the count written into the group
  uint32_t digests;     // the digests actually written behind it
};

// A list image: header {0, groups, digests}, then each group with digests whose bytes are key + index.
Bytes MakeList(uint32_t groupCount, uint32_t digestCount, const std::vector<Group>& groups) {
  Bytes out;
  Put32(out, 0);
  Put32(out, groupCount);
  Put32(out, digestCount);
  for (const Group& g : groups) {
    Put32(out, g.key);
    Put32(out, 0);
    Put32(out, g.count);
    // A digest is one byte repeated 16 times, so a test can recognise it from any of its bytes.
    // The sum is cut to 8 bits, which matters once an index is large.
    for (uint32_t d = 0; d < g.digests; ++d) out.insert(out.end(), 16, uint8_t(g.key + d));
  }
  return out;
}

TEST(MD5List, ParsesGroupsAndRefusesDamagedImages) {
  // A group takes 12 bytes and a digest 16, so MakeList(2, 3, ...) with only {7, 1, 1} claims a
  // body of 2 * 12 + 3 * 16 = 72 bytes and holds 28. The case with three groups has enough bytes
  // (68 for a claimed 56), but its first two groups count no digests where the header says 2. The
  // count 0x10000000 times 16 is 2^32, which is 0 in 32 bits and would pass a size check done at
  // that width.
  struct Case {
    const char* name;
    Bytes image;
    bool ok;
    size_t groups;
  } cases[] = {
      {"two groups of one and two digests", MakeList(2, 3, {{7, 1, 1}, {9, 2, 2}}), true, 2},
      {"empty list", MakeList(0, 0, {}), true, 0},
      {"header cut short", Bytes(8, 0), false, 0},
      {"body shorter than the header says", MakeList(2, 3, {{7, 1, 1}}), false, 0},
      {"a group's count runs past the body", MakeList(1, 1, {{7, 5, 1}}), false, 0},
      {"counts that overflow 32 bits", MakeList(0xFFFFFFFF, 0xFFFFFFFF, {{7, 1, 1}}), false, 0},
      {"groups that never add up to the digest count", MakeList(2, 2, {{7, 0, 0}, {8, 0, 0}, {9, 0, 2}}), false, 0},
      {"a count whose bytes wrap in 32 bits", MakeList(1, 1, {{7, 0x10000000, 1}}), false, 0},
  };
  for (const Case& c : cases) {
    MD5List list;
    EXPECT_EQ(list.ParseImage(c.image.data(), c.image.size()), c.ok) << c.name;
    // A refused image must also leave the list without groups, not with those read before the
    // damage.
    EXPECT_EQ(list.GetGroupCount(), c.groups) << c.name;
  }
}

TEST(MD5List, FindGivesTheFirstGroupOfAKeyAndNothingForOthers) {
  const Bytes image = MakeList(3, 4, {{7, 1, 1}, {9, 2, 2}, {7, 1, 1}});
  MD5List list;
  ASSERT_TRUE(list.ParseImage(image.data(), image.size()));
  MD5List::Group first = list.Find(7);
  ASSERT_EQ(first.count, 1u);
  EXPECT_EQ(first.digests[0], 7);
  MD5List::Group second = list.Find(9);
  ASSERT_EQ(second.count, 2u);
  // Index 16 is the first byte of the group's second digest: 9 + 1 = 10.
  EXPECT_EQ(second.digests[16], 10);
  MD5List::Group none = list.Find(8);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.digests, nullptr);
}

class MD5ListFile : public RepackTest::RepackFixture {
 protected:
  // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value. The caller has to close the returned handle.
  ArchiveHandle OpenWith(const std::vector<RepackTest::SourceFile>& files) {
    const std::string path = At("lists.vka");
    EXPECT_TRUE(RepackTest::WriteArchive(path, files));
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    return archive;
  }
};

TEST_F(MD5ListFile, ReadsTheListOrItsFallbackAndNamesTheRequestedFileInErrors) {
  const Bytes good = MakeList(2, 3, {{7, 1, 1}, {9, 2, 2}});
  Bytes truncated = good;
  // Keeps the 12-byte header and 8 bytes of the body, so the header reads well and the failure
  // falls in the step after it. The 5-byte file fails in the header itself.
  truncated.resize(20);
  ArchiveHandle archive = OpenWith({{"data-md5.lst", good, 0},
                                    {"speech2-zhTW-md5.lst", good, 0},
                                    {"short-md5.lst", truncated, 0},
                                    {"tiny-md5.lst", Bytes(5, 0), 0}});
  // The archive has no SPEECH-zhTW-md5.lst, so its two groups can only come from
  // speech2-zhTW-md5.lst. A list with no file at all is no error: the status is StatusOk and the
  // list is empty.
  struct Case {
    const char* name;
    int code;
    size_t groups;
    const char* message;
  } cases[] = {
      {"data-md5.lst", StatusOk, 2, ""},
      {"SPEECH-zhTW-md5.lst", StatusOk, 2, ""},
      {"missing-md5.lst", StatusOk, 0, ""},
      {"short-md5.lst", StatusError, 0, "(ReadInterleavedMD5List-MD5 Count)"},
      {"tiny-md5.lst", StatusError, 0, "(ReadInterleavedMD5List-Header)"},
  };
  for (const Case& c : cases) {
    MD5List list;
    const InstallerStatus status = list.Load(archive, c.name);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(status.action.code, kActionNone) << c.name;
    EXPECT_EQ(list.GetGroupCount(), c.groups) << c.name;
    if (c.code != StatusOk) {
      EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
      EXPECT_NE(status.message.find(c.name), std::string::npos) << status.message;
    }
  }
  SFileCloseArchive(archive);
}

// The stored bytes of a file in 4096-byte sectors that claims `claimed` bytes: a whole sector table, the
// first sector holding head (padded with zeros), and every other sector one byte that decodes to nothing.
Bytes ClaimingSectors(const Bytes& head, uint32_t claimed) {
  // claimed must be a multiple of 4096 and not 0, since n - 1 below would wrap. For 64 MiB n is
  // 16384, and the stored file is a table of 65540 bytes, the first sector and 16383 single bytes,
  // about 80 KB.
  const uint32_t n = claimed / 4096;
  Bytes first = head;
  first.resize(4096, 0);
  const Bytes sector0 = VekkaTest::StoreBlock(first.data(), first.size(), true);
  // The table has n + 1 offsets, the last marking the end of the data, so the first sector starts
  // at 4 * (n + 1).
  std::vector<uint32_t> words = {4 * n + 4};
  words.push_back(words.back() + static_cast<uint32_t>(sector0.size()));
  for (uint32_t i = 1; i < n; ++i) words.push_back(words.back() + 1);
  Bytes stored;
  VekkaTest::PutWords(&stored, words);
  stored.insert(stored.end(), sector0.begin(), sector0.end());
  stored.insert(stored.end(), n - 1, 0);
  return stored;
}

// The list's size and its header's counts are claims: the body is read into memory that grows with what
// the file gives, so a list of 80 KB claiming a body of 60 MiB is refused without costing it, and a large
// list that holds its body still loads.
TEST_F(MD5ListFile, ABodyIsAllocatedAsTheFileGivesIt) {
  constexpr uint32_t kClaimedDigests = (60u << 20) / 16;
  // The claimed body of 60 MiB and 12 bytes fits the claimed file size of 64 MiB, so comparing
  // those two sizes alone cannot refuse the list.
  const Bytes claiming = ClaimingSectors(MakeList(1, kClaimedDigests, {{7, kClaimedDigests, 2}}), 64u << 20);
  const uint32_t largeDigests = 200000;  // a body of 3 MiB, more than the first piece read
  const Bytes large = MakeList(2, largeDigests, {{7, 1, 1}, {9, largeDigests - 1, largeDigests - 1}});
  VekkaTest::ArchiveImageBuilder builder;
  // The sector shift has to stand for the 4096-byte sectors that ClaimingSectors lays out, or its
  // table would not fit the file.
  builder.SetVersion(1).SetSectorShift(3).SetHashCount(16);
  builder.AddStoredFile("claims-md5.lst", claiming, 64u << 20, System_Vekka::kFileExists | System_Vekka::kFileCompress);
  builder.AddFile("large-md5.lst", large);
  const std::string path = At("claims.vka");
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Bytes image = builder.Build();
    ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
    // Closing flushes the buffered bytes, which must be on disk before the archive is opened by
    // its path.
    fclose(f);
  }
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  struct Case {
    const char* name;
    int code;
    size_t groups;
    int64_t most;  // the peak allowed
  } cases[] = {
      {"claims-md5.lst", StatusError, 0, 3 << 20},
      {"large-md5.lst", StatusOk, 2, 16 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MD5List list;
    int64_t peak = 0;
    {
      // The inner block limits the measurement to the load, and the peak is copied out while the
      // object still exists.
      TestSupport::AllocationPeak measure;
      EXPECT_EQ(list.Load(archive, c.name).code, c.code);
      peak = measure.Bytes();
    }
    EXPECT_LE(peak, c.most);
    EXPECT_EQ(list.GetGroupCount(), c.groups);
  }
  MD5List list;
  ASSERT_EQ(list.Load(archive, "large-md5.lst").code, StatusOk);
  const MD5List::Group last = list.Find(9);
  ASSERT_EQ(last.count, largeDigests - 1);
  // Checks the very end of the body, so a piece lost or misplaced while the memory grew would
  // show. The last digest has index 199998, and 9 + 199998 = 200007 leaves 71 in 8 bits.
  EXPECT_EQ(last.digests[16 * (largeDigests - 2)], uint8_t(9 + largeDigests - 2));
  SFileCloseArchive(archive);
}

TEST(InstallerPatchList, ReadsFiveFieldsPerLineAndTheLaterLineWins) {
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  // The fields are key, base MD5, base name, patch MD5 and patch name. The text mixes the line
  // ends CR LF, LF and a lone CR, and the line "x" adds no entry, which leaves two keys.
  const std::string text = "x\r\n" + key + ";;base.bin;" + "ffeeddccbbaa99887766554433221100;patch.bin\r\n" +
                           "0123456789abcdef0123456789ABCDEF;0123;only.bin\n" +
                           "00112233445566778899aabbccddeeff;;second.bin;;patch2.bin\r";
  InstallerPatchList list;
  ASSERT_EQ(list.Parse(text.data(), uint32_t(text.size())).code, StatusOk);
  EXPECT_EQ(list.GetCount(), 2u);

  InstallerPatchEntry entry;
  const std::array<uint8_t, 16> keyBytes = ParseMD5Field(key);
  ASSERT_TRUE(list.Find(keyBytes.data(), entry));
  EXPECT_EQ(entry.baseName, "second.bin");  // upper- and lower-case digits give one key
  EXPECT_EQ(entry.patchName, "patch2.bin");
  EXPECT_EQ(entry.baseMD5, (std::array<uint8_t, 16>{}));
  // The earlier line gave this key a patch MD5; zeros here show that the later line replaces the
  // whole entry and does not merge with it.
  EXPECT_EQ(entry.patchMD5, (std::array<uint8_t, 16>{}));

  const std::array<uint8_t, 16> shortKey = ParseMD5Field("0123456789abcdef0123456789ABCDEF");
  ASSERT_TRUE(list.Find(shortKey.data(), entry));
  EXPECT_EQ(entry.baseName, "only.bin");
  EXPECT_EQ(entry.baseMD5, (std::array<uint8_t, 16>{}));  // four digits are no MD5
  // The entry still held "patch2.bin" from the lookup before, so Find must also overwrite fields
  // that the line left out.
  EXPECT_TRUE(entry.patchName.empty());

  const std::array<uint8_t, 16> other{1};
  EXPECT_FALSE(list.Find(other.data(), entry));
  InstallerPatchList empty;
  EXPECT_FALSE(empty.Find(keyBytes.data(), entry));
}

TEST(BitFields, BitsInsideTheFieldOnlyAndClearedTogether) {
  BitFieldRegistry registry;
  EXPECT_EQ(GetBitFieldBit(registry, "a.vka", 3), 0);
  EXPECT_TRUE(SetBitFieldBit(registry, "a.vka", 99, 100));
  // 100 bits round up to 13 bytes, which have room for 104. Bit 100 therefore lies inside the last
  // byte and must still be refused, and the 4000 passed by later calls does not enlarge the field.
  EXPECT_EQ(registry["a.vka"].field.count, 13u);
  EXPECT_EQ(GetBitFieldBit(registry, "a.vka", 99), 1);
  EXPECT_EQ(GetBitFieldBit(registry, "a.vka", 98), 0);
  // Beyond the bit count the first caller gave: refused, and reads 0, also inside the last byte.
  EXPECT_FALSE(SetBitFieldBit(registry, "a.vka", 100, 4000));
  EXPECT_FALSE(SetBitFieldBit(registry, "a.vka", 1u << 30, 4000));
  EXPECT_EQ(GetBitFieldBit(registry, "a.vka", 100), 0);
  EXPECT_EQ(GetBitFieldBit(registry, "A.vka", 99), 0);  // names compare with case
  ClearBitFields(registry);
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(GetBitFieldBit(registry, "a.vka", 99), 0);
}

}  // namespace
