// Archive headers of every version, their derived fields and layout rules, hostile and truncated
// headers, and the classic tables (plain, compressed, extended).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Core/Packages/Vekka/Support/ImageDecoder.h"

namespace {

using namespace System_Vekka;
using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;
using VekkaTest::DecodedArchive;
using VekkaTest::DecodeImage;
using VekkaTest::DecodeStep;
using VekkaTest::ToBytes;

const char* kNameA = "Data\\Maps\\Field.map";
const char* kNameB = "readme.txt";

// The order matters: ExpectFilesReadable expects kNameA at block 0 and kNameB at block 1. The
// builder comes back by value, so a test can still add hooks or files before Build; files added
// later leave these two indices alone.
ArchiveImageBuilder TwoFiles(uint16_t version, uint32_t headerSize = 0) {
  ArchiveImageBuilder b;
  b.SetVersion(version, headerSize);
  b.AddFile(kNameA, ToBytes("field map contents"));
  b.AddFile(kNameB, ToBytes("read me"));
  return b;
}

// Entry offsets count from the start of the image, not of the archive, so the same check serves
// archives behind a prefix or user data. A failed ASSERT ends only this helper, and the calling
// test goes on.
void ExpectFilesReadable(const Bytes& image, const DecodedArchive& a) {
  const char* names[] = {kNameA, kNameB};
  const char* contents[] = {"field map contents", "read me"};
  for (int i = 0; i < 2; ++i) {
    const int64_t block = VekkaTest::FindClassic(a, names[i]);
    // Must come before the indexing below: a lookup that misses yields -1.
    ASSERT_EQ(i, block) << names[i];
    const VKAFileEntry& e = a.files[block];
    ASSERT_LE(e.offset + e.storedSize, image.size());
    EXPECT_EQ(std::string(contents[i]), std::string(image.begin() + e.offset, image.begin() + e.offset + e.size));
    EXPECT_EQ(e.size, e.storedSize);
    EXPECT_EQ(kFileExists, e.flags);
    EXPECT_EQ(0u, e.time);
    EXPECT_EQ(0u, e.crc);
    EXPECT_EQ(0, e.patchBit);
  }
  EXPECT_EQ(-1, VekkaTest::FindClassic(a, "missing.txt"));
}

TEST(VekkaHeader, EachVersionDecodes) {
  struct Case {
    uint16_t version;
    uint32_t headerSize;
    uint16_t expectVersion;
  };
  // Version 2 is read as version 1 with a header of either 44 or 68 bytes, and version 3 also
  // takes a header longer than 208.
  const Case cases[] = {{0, 32, 0}, {1, 44, 1}, {2, 68, 1}, {2, 44, 1}, {3, 208, 3}, {4, 208, 4}, {3, 512, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " size " << c.headerSize);
    ArchiveImageBuilder b = TwoFiles(c.version, c.headerSize);
    const Bytes image = b.Build();
    DecodedArchive a;
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a));
    EXPECT_EQ(c.expectVersion, a.header.formatVersion);
    EXPECT_EQ(4096u, a.header.SectorSize());
    EXPECT_EQ(image.size(), a.archiveEnd);
    ExpectFilesReadable(image, a);
    // Below version 3 the table sizes are derived: the hash table fills the gap up to the block
    // table, and the block table is its two entries of 16 bytes, 32 in all.
    if (c.version < 3) {
      EXPECT_EQ(0u, a.header.md5BlockSize);
      EXPECT_EQ(a.header.BlockTablePosition() - a.header.HashTablePosition(), a.header.hashTableSize);
      EXPECT_EQ(2u * 16, a.header.blockTableSize);
    }
  }
}

TEST(VekkaHeader, Version2Of68BytesIgnoresItsWideFields) {
  ArchiveImageBuilder b = TwoFiles(2, 68);
  // Gives the wide fields values that would show in the result if they were read; the decoded size
  // must be the image size and both positions 0.
  b.SetHeaderHook([](VKAHeader& h) {
    h.archiveSize64 = 0x7777777777ull;
    h.hetTablePos = 0x123456;
    h.betTablePos = 0x654321;
  });
  const Bytes image = b.Build();
  DecodedArchive a;
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &a));
  EXPECT_EQ(1, a.header.formatVersion);
  EXPECT_EQ(image.size(), a.header.archiveSize64);
  EXPECT_EQ(0u, a.header.hetTablePos);
  EXPECT_EQ(0u, a.header.betTablePos);
  EXPECT_FALSE(a.bitPackedFailed);  // version 1 now: no bit-packed tables are looked for
}

TEST(VekkaHeader, Version1ArchiveEndsAtItsBlockTable) {
  ArchiveImageBuilder b = TwoFiles(1);
  // Raises the stored size by 5000 while the image grows by 6000, so the claim still fits the
  // file. The decoded end must nevertheless be the block table position plus two 16-byte entries.
  b.SetHeaderHook([](VKAHeader& h) { h.archiveSize32 += 5000; });
  Bytes image = b.Build();
  image.resize(image.size() + 6000, 0);
  DecodedArchive a;
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a));
  EXPECT_EQ(b.Layout().blockTablePos + 2 * 16, a.header.archiveSize64);
  ExpectFilesReadable(image, a);
}

// Each case edits a header that is otherwise good and names the result the parser must give. The
// builder computes the version 3 digest after the edit, so an edited header still carries a
// matching MD5.
TEST(VekkaHeader, HostileFields) {
  struct Case {
    const char* what;
    uint16_t version;
    std::function<void(VKAHeader&)> edit;
    HeaderCheck expect;
  };
  // The shift counts modulo 32: 35 becomes 3 and passes, 16 and 31 do not. Eight hash slots expand
  // to 128 bytes, less than the 256 stored for 16 slots. With two files the block table takes 32
  // bytes, so an extended table 33 bytes after its start is too far; at 32 it passes rule 4, but
  // its two 2-byte entries would end 4 bytes past the image, which rule 5 refuses.
  const Case cases[] = {
      {"signature", 1, [](VKAHeader& h) { h.signature = kUserDataSignature; }, HeaderCheck::kBadSignature},
      {"v0 with 44 bytes", 0, [](VKAHeader& h) { h.headerSize = 44; }, HeaderCheck::kBadVersionSize},
      {"v1 with 32 bytes", 1, [](VKAHeader& h) { h.headerSize = 32; }, HeaderCheck::kBadVersionSize},
      {"v1 with 68 bytes", 1, [](VKAHeader& h) { h.headerSize = 68; }, HeaderCheck::kBadVersionSize},
      {"v2 with 100 bytes", 2, [](VKAHeader& h) { h.headerSize = 100; }, HeaderCheck::kBadVersionSize},
      {"v3 with 207 bytes", 3, [](VKAHeader& h) { h.headerSize = 207; }, HeaderCheck::kBadVersionSize},
      {"sector shift 16", 1, [](VKAHeader& h) { h.sectorSizeShift = 16; }, HeaderCheck::kBadSectorShift},
      {"sector shift 31", 3, [](VKAHeader& h) { h.sectorSizeShift = 31; }, HeaderCheck::kBadSectorShift},
      {"sector shift 35 is 3", 1, [](VKAHeader& h) { h.sectorSizeShift = 35; }, HeaderCheck::kValid},
      {"hash count 2^21", 1, [](VKAHeader& h) { h.hashTableCount = 1u << 21; }, HeaderCheck::kBadCounts},
      {"block count 2^32-1", 3, [](VKAHeader& h) { h.blockTableCount = 0xFFFFFFFFu; }, HeaderCheck::kBadCounts},
      {"rule 1: hash position 0", 1, [](VKAHeader& h) { h.hashTablePos = 0; }, HeaderCheck::kBadLayout},
      {"rule 1: hash beyond file", 1, [](VKAHeader& h) { h.hashTablePosHi = 1; }, HeaderCheck::kBadLayout},
      {"rule 2: hash after block", 1, [](VKAHeader& h) { h.hashTablePos = h.blockTablePos + 16; },
       HeaderCheck::kBadLayout},
      {"rule 2: hash larger than expanded", 1, [](VKAHeader& h) { h.hashTableCount = 8; }, HeaderCheck::kBadLayout},
      {"rule 3: block beyond file", 3, [](VKAHeader& h) { h.blockTablePos = 0xFFFFFF00u; }, HeaderCheck::kBadLayout},
      {"rule 3: block beyond file (high word)", 1,
       [](VKAHeader& h) {
         h.blockTablePosHi = 0xFFFF;
         h.hashTablePosHi = 0xFFFF;
       },
       HeaderCheck::kBadLayout},
      {"rule 4: ext before block", 1, [](VKAHeader& h) { h.extBlockTablePos = h.blockTablePos - 1; },
       HeaderCheck::kBadLayout},
      {"rule 4: ext far past block", 1, [](VKAHeader& h) { h.extBlockTablePos = h.blockTablePos + 33; },
       HeaderCheck::kBadLayout},
      {"rule 4: ext beyond file", 3, [](VKAHeader& h) { h.extBlockTablePos = 0xFFFFFFFFFFFFFFF0ull; },
       HeaderCheck::kBadLayout},
      {"rule 5: ext end beyond file", 1, [](VKAHeader& h) { h.extBlockTablePos = h.blockTablePos + 32; },
       HeaderCheck::kBadLayout},
      {"rule 6: archive size beyond file", 3, [](VKAHeader& h) { h.archiveSize64 += 1; }, HeaderCheck::kBadLayout},
      {"rule 6: huge archive size", 4, [](VKAHeader& h) { h.archiveSize64 = ~0ull; }, HeaderCheck::kBadLayout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveImageBuilder b = TwoFiles(c.version);
    b.SetHeaderHook(c.edit);
    const Bytes image = b.Build();
    VKAHeader h;
    EXPECT_EQ(c.expect, ParseArchiveHeader(image.data(), image.size(), image.size(), &h));
  }
}

TEST(VekkaHeader, Version3HeaderMD5) {
  ArchiveImageBuilder b = TwoFiles(3);
  b.SetCorruptHeaderMD5(true);
  const Bytes image = b.Build();
  VKAHeader h;
  EXPECT_EQ(HeaderCheck::kBadMD5, ParseArchiveHeader(image.data(), image.size(), image.size(), &h));
  EXPECT_FALSE(HeaderMD5Matches(image.data()));
  // After a repair replaced the bytes the caller validates without the digest check.
  EXPECT_EQ(HeaderCheck::kValid, ParseArchiveHeader(image.data(), image.size(), image.size(), &h, false));
}

TEST(VekkaHeader, TruncatedHeadersAreRefused) {
  for (uint16_t version : {0, 1, 2, 3}) {
    const Bytes image = TwoFiles(version).Build();
    // The header's own size sits at offset 4, little-endian. Shorter lengths are tried with the
    // full file size still passed, so the refusal depends on the bytes at hand, not on the file.
    const uint32_t size = LoadLE32(image.data() + 4);
    for (uint32_t cut = 0; cut < size && cut <= kHeaderCopySize; ++cut) {
      VKAHeader h;
      ASSERT_NE(HeaderCheck::kValid, ParseArchiveHeader(image.data(), cut, image.size(), &h))
          << "version " << version << " cut " << cut;
    }
  }
  VKAHeader h;
  EXPECT_EQ(HeaderCheck::kBadSignature, ParseArchiveHeader(nullptr, 208, 1000, &h));
}

TEST(VekkaHeader, EncodeRoundTrip) {
  ArchiveImageBuilder b = TwoFiles(3);
  b.SetHeaderHook([](VKAHeader& h) {
    h.md5BlockSize = 0x10000;
    // Distinct values 0 to 15 make a shifted or reordered digest byte visible, and the comparison
    // below covers all 208 bytes, header digest included.
    for (int i = 0; i < 16; ++i) h.md5HetTable[i] = static_cast<uint8_t>(i);
  });
  const Bytes image = b.Build();
  VKAHeader h;
  DecodeHeaderFields(image.data(), &h);
  uint8_t again[208];
  EncodeHeader(h, again, 208);
  EXPECT_EQ(0, std::memcmp(again, image.data(), 208));
  EXPECT_TRUE(HeaderMD5Matches(again));
  EXPECT_EQ(0x10000u, h.md5BlockSize);
  EXPECT_EQ(15, h.md5HetTable[15]);
}

TEST(VekkaHeader, UserDataHeaderAndPrefix) {
  ArchiveImageBuilder b = TwoFiles(1);
  b.SetUserData(100);
  const Bytes image = b.Build();
  DecodedArchive a;
  // The search starts at 0, meets the 12-byte user-data header and goes on to the archive at 512;
  // the 100 bytes of user data begin right after that header.
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a));
  EXPECT_TRUE(a.hasUserData);
  EXPECT_EQ(512u, a.archiveStart);
  EXPECT_EQ(12u, a.userDataStart);
  EXPECT_EQ(100u, a.userDataSize);
  ExpectFilesReadable(image, a);

  ArchiveImageBuilder p = TwoFiles(3);
  p.SetPrefix(1024);
  const Bytes prefixed = p.Build();
  DecodedArchive c;
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(prefixed, 1024, false, System_SComp::DecompressClaimed, &c));
  EXPECT_EQ(1024u, c.archiveStart);
  // archiveSize64 counts from the archive start, so the prefix must be added to reach the end of
  // the image.
  EXPECT_EQ(1024u + c.header.archiveSize64, prefixed.size());
  ExpectFilesReadable(prefixed, c);

  // A distance of 0 would point the search back at the same header: not a user-data header.
  uint8_t ud[12];
  EncodeUserDataHeader({kUserDataSignature, 5, 0}, ud);
  EXPECT_FALSE(DecodeUserDataHeader(ud, 12, nullptr));
  EncodeUserDataHeader({kUserDataSignature, 5, 512}, ud);
  EXPECT_TRUE(DecodeUserDataHeader(ud, 12, nullptr));
  EXPECT_FALSE(DecodeUserDataHeader(ud, 11, nullptr));
}

TEST(VekkaTables, CompressedTablesDecipherThenDecompress) {
  for (uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    ArchiveImageBuilder b = TwoFiles(version);
    // 256 slots make a 4096-byte hash table and 22 files a 352-byte block table, with enough
    // repetition to shrink. The ASSERTs on the layout confirm that both did, so the decode really
    // goes through the decompressor.
    b.SetHashCount(256).SetCompressTables(true);
    for (int i = 0; i < 20; ++i) b.AddFile("pad" + std::to_string(i), Bytes(3, 0));
    const Bytes image = b.Build();
    ASSERT_TRUE(b.Layout().hashCompressed);
    ASSERT_TRUE(b.Layout().blockCompressed);
    DecodedArchive a;
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a));
    ExpectFilesReadable(image, a);
    EXPECT_EQ(22u, a.files.size());
    // Without a decompressor a compressed table cannot be read.
    DecodedArchive none;
    EXPECT_EQ(DecodeStep::kHashTable, DecodeImage(image, 0, false, nullptr, &none));
  }
}

TEST(VekkaTables, HashEntryBlockIndexRule) {
  struct Case {
    uint32_t blockIndex;
    bool accepted;
  };
  // Two files make 0 and 1 the valid indices, so 2 is the first out of range. The empty marker is
  // accepted, the deleted marker is not.
  const Case cases[] = {{kHashEntryEmpty, true}, {kHashEntryDeleted, false}, {2, false}, {1, true}, {0x80000000u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockIndex);
    ArchiveImageBuilder b = TwoFiles(1);
    // The hook sees the entries before they are enciphered, 16 bytes each with the block index at
    // offset 12. The loop runs from slot 15 down to 0, and two names in 16 slots leave a free one.
    b.SetHashTableHook([&](Bytes& t) {
      // Slot 15 is free in this image unless a name landed there; use the last free slot.
      for (uint32_t s = 16; s-- > 0;) {
        if (LoadLE32(&t[s * 16 + 12]) == kHashEntryEmpty) {
          StoreLE32(&t[s * 16 + 12], c.blockIndex);
          // A nonzero reserved byte in the same entry; where the index is accepted, decoding must
          // clear it to 0.
          t[s * 16 + 11] = 0x7E;
          break;
        }
      }
    });
    const Bytes image = b.Build();
    DecodedArchive a;
    const DecodeStep step = DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a);
    if (c.accepted) {
      ASSERT_EQ(DecodeStep::kOk, step);
      for (const VKAHashEntry& e : a.hashTable) EXPECT_EQ(0, e.reserved);
    } else {
      EXPECT_EQ(DecodeStep::kHashTable, step);
    }
  }
}

TEST(VekkaTables, StoredTableSizesAreBounded) {
  // Version 3 without an extended table: the block table runs to the archive end. An archive size that
  // runs past it would make the table longer than its entries: refused (the header itself is valid).
  ArchiveImageBuilder b = TwoFiles(3);
  // The image grows by the same 64 bytes, so rule 6 holds. The block table then spans 32 + 64 = 96
  // bytes for two entries that need 32.
  b.SetHeaderHook([](VKAHeader& h) { h.archiveSize64 += 64; });
  Bytes image = b.Build();
  image.resize(image.size() + 64, 0xEE);
  VKAHeader h;
  ASSERT_EQ(HeaderCheck::kValid, ParseArchiveHeader(image.data(), image.size(), image.size(), &h));
  DecodedArchive a;
  EXPECT_EQ(DecodeStep::kRegions, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a));

  // Version 1 whose 32-bit archive size ends before the block table: the distance wraps; refused.
  ArchiveImageBuilder c = TwoFiles(1);
  // The difference is -4, which becomes 4294967292 as an unsigned 32-bit value.
  c.SetHeaderHook([](VKAHeader& h) { h.archiveSize32 = h.blockTablePos - 4; });
  const Bytes image1 = c.Build();
  DecodedArchive a1;
  EXPECT_EQ(DecodeStep::kRegions, DecodeImage(image1, 0, false, System_SComp::DecompressClaimed, &a1));

  // Counts of 0 leave nothing to read.
  ArchiveImageBuilder empty;
  empty.SetVersion(1);
  const Bytes image0 = empty.Build();
  DecodedArchive a0;
  EXPECT_EQ(DecodeStep::kRegions, DecodeImage(image0, 0, false, System_SComp::DecompressClaimed, &a0));
}

TEST(VekkaTables, ExtendedBlockTableAddsHighBits) {
  for (uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    ArchiveImageBuilder b = TwoFiles(version);
    // Adds 3 << 32, or 12 GiB, to the file positions, so the high bits must come from the extended
    // table. Such offsets lie far outside the image, so entries are compared with the builder's
    // layout and no file bytes are read.
    b.SetExtendedPositionBias(3);
    const Bytes image = b.Build();
    DecodedArchive a;
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &a));
    ASSERT_EQ(2u, a.files.size());
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(b.Layout().filePositions[i], a.files[i].offset);
      EXPECT_EQ(3ull << 32, a.files[i].offset & 0xFFFF00000000ull);
    }
    if (version == 1) {
      EXPECT_EQ(b.Layout().extTablePos + 4, a.header.archiveSize64);
    }
  }
}

TEST(VekkaTables, DecodeTableBytesRefusals) {
  uint8_t stored[32] = {};
  uint8_t out[32];
  // A stored size of 0 is refused, and so is one larger than the table it should fill: 32 bytes
  // for 16.
  EXPECT_FALSE(DecodeTableBytes(stored, 0, out, 32, 1, System_SComp::Decompress));
  EXPECT_FALSE(DecodeTableBytes(stored, 32, out, 16, 1, System_SComp::Decompress));
  // A compressed stream that expands to fewer bytes than the table needs is refused.
  Bytes plain(64, 0);
  Bytes block = VekkaTest::CompressBlockZlib(plain);
  ASSERT_FALSE(block.empty());
  // The key 9 matches the one given to DecodeTableBytes, so the stream deciphers correctly and the
  // refusal comes from its length: 64 bytes for a table of 128.
  EncipherBlock(block.data(), static_cast<uint32_t>(block.size()), 9);
  Bytes big(128);
  EXPECT_FALSE(DecodeTableBytes(block.data(), static_cast<uint32_t>(block.size()), big.data(), 128, 9,
                                System_SComp::Decompress));
}

TEST(VekkaTables, BlockExpansionInPlace) {
  // The 16-byte stored entries are packed into the front of the memory that receives the wider
  // VKAFileEntry records. Writing entry 0 first would overwrite stored entry 1, at byte 16, before
  // it is read, so the expansion must not lose unread entries.
  std::vector<VKAFileEntry> entries(3);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(entries.data());
  for (uint32_t i = 0; i < 3; ++i) {
    // Every field but the exists flag varies with i, so a mixed-up entry shows. With the base
    // 0x800 the offsets become 0x900, 0xA00 and 0xB00.
    EncodeBlockEntry({0x100u * (i + 1), 10 + i, 20 + i, kFileExists | (i << 8)}, bytes + 16 * i);
  }
  ExpandBlockTable(bytes, 3, 0x800, entries.data());
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0x800u + 0x100u * (i + 1), entries[i].offset);
    EXPECT_EQ(10u + i, entries[i].storedSize);
    EXPECT_EQ(20u + i, entries[i].size);
    EXPECT_EQ(kFileExists | (i << 8), entries[i].flags);
    EXPECT_EQ(0u, entries[i].time);
    EXPECT_EQ(0, entries[i].verifyFlag);
  }
}

}  // namespace
