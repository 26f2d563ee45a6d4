// Sizes that an archive's tables claim against what their stored bytes give: a small archive whose
// tables claim tens of megabytes is refused (or read without them) after costing what its bytes truly
// expand to, measured at the core allocator, and well-formed tables of real size still decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/AllocationPeak.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"
#include "Core/Packages/Vekka/Support/SectorImageBuilder.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

using namespace System_Vekka;
using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;

// Far below every claim of the hostile cases (16 MiB and more), far above what their bytes give.
constexpr int64_t kSmallPeak = 2 << 20;
constexpr uint32_t kSectors = kFileExists | kFileCompress;

Bytes Contents(uint32_t i) { return VekkaTest::ToBytes("contents of file " + std::to_string(i)); }

std::string Name(uint32_t i) { return "Data\\file" + std::to_string(i) + ".txt"; }

// An archive of count small files (a name list among them when asked).
ArchiveImageBuilder Files(uint16_t version, uint32_t count, bool listfile) {
  ArchiveImageBuilder b;
  uint32_t hashCount = 16;
  while (hashCount < count * 2) hashCount *= 2;
  b.SetVersion(version).SetSectorShift(3).SetHashCount(hashCount);
  std::string names;
  for (uint32_t i = 0; i < count; ++i) {
    b.AddFile(Name(i), Contents(i));
    names += Name(i) + "\r\n";
  }
  if (listfile) b.AddFile("(listfile)", VekkaTest::ToBytes(names));
  return b;
}

// The 32-bit word at an archive-relative position of a built image.
void PutWord(Bytes& image, const ArchiveImageBuilder& b, uint64_t position, uint32_t value) {
  StoreLE32(&image[b.Layout().archiveStart + position], value);
}

struct Case {
  const char* name;
  bool wellFormed;  // the tables are what they claim: the peak is not bounded
  bool readable;    // every file of the archive is read back
  uint32_t files;   // files made by Files(), read back by name
  bool sectorFile;  // "big.bin" (SectorContents()) is read too, through its sector table
  std::function<Bytes()> image;
  uint32_t flags = kArchiveOpenLoadTables;
};

// A file of the sector cases, read whole.
const Bytes& SectorContents() {
  static const Bytes data(40000, 'z');
  return data;
}

class ClaimedTableSizes : public SFileTest::ArchiveFiles {
 protected:
  // The file's first SectorContents().size() bytes read through an open file (not a whole-file load,
  // which judges the claimed size before any table is read).
  static Bytes ReadThrough(ArchiveHandle h, const char* name) {
    IOUnit* unit = nullptr;
    if (!SFileOpenFileEx(h, name, nullptr, 0, &unit)) return {};
    Bytes out(SectorContents().size());
    uint32_t got = 0;
    if (!SFileReadFile(unit, out.data(), static_cast<uint32_t>(out.size()), &got)) got = 0;
    out.resize(got);
    IOUnit::Release(unit);
    return out;
  }

  // Opens the image and reads what a user of the archive reads: each file, and the name list.
  bool OpenAndRead(const Case& c, int64_t* peak) {
    const std::string path = WriteFile(std::string(c.name) + ".vka", c.image());
    bool ok = true;
    {
      TestSupport::AllocationPeak measure;
      ArchiveHandle h = 0;
      ok = SFileOpenArchive(path.c_str(), 0, c.flags, &h);
      if (ok) {
        for (uint32_t i = 0; i < c.files; ++i) ok = Load(h, Name(i).c_str()) == Contents(i) && ok;
        if (c.sectorFile) ok = ReadThrough(h, "big.bin") == SectorContents() && ok;
        SFileArchive* archive = GetArchivePtr(h, true);
        ok = archive && EnsureFileNames(archive) && ok;
        if (archive) {
          ok = archive->nameList.size() >= c.files && ok;
          ReleaseFileNames(archive);
          ReleaseArchivePtr(archive);
        }
        SFileCloseArchive(h);
      }
      *peak = measure.Bytes();
    }
    return ok;
  }
};

TEST_F(ClaimedTableSizes, ReadersAllocateWhatTheTablesGive) {
  const Case cases[] = {
      {"bit-packed tables, compressed", true, true, 3000, false,
       [] { return Files(3, 3000, true).SetBitPackedTables(true).SetCompressTables(true).Build(); },
       kArchiveOpenLoadTables | kArchiveOpenBitPacked},
      {"bit-packed tables, stored plainly", true, true, 500, false,
       [] { return Files(3, 500, true).SetBitPackedTables(true).Build(); },
       kArchiveOpenLoadTables | kArchiveOpenBitPacked},
      {"classic tables, compressed", true, true, 3000, false,
       [] { return Files(1, 3000, true).SetCompressTables(true).Build(); }},
      {"file in sectors", true, true, 0, true,
       [] {
         ArchiveImageBuilder b;
         b.SetVersion(1).SetSectorShift(0).SetHashCount(16);
         VekkaTest::SectorLayout layout;
         layout.sectorSize = 512;
         VekkaTest::FileSpec f;
         f.name = "big.bin";
         f.fileSize = 40000;
         f.flags = VekkaTest::SectorFlags(layout);
         f.encode = [layout](const VekkaTest::FileSpec& spec, uint64_t position) {
           return VekkaTest::EncodeSectors(SectorContents(), layout, spec.name, position);
         };
         b.AddFile(f);
         b.AddFile("(listfile)", VekkaTest::ToBytes("big.bin\r\n"));
         return b.Build();
       }},
      // The BetTable's header claims 64 MiB for a block that expands to a few kilobytes: the bit-packed
      // tables are refused and the classic ones serve the files.
      {"BetTable claiming 64 MiB, compressed", false, true, 20, false,
       [] {
         ArchiveImageBuilder b = Files(3, 20, true).SetBitPackedTables(true).SetCompressTables(true);
         Bytes image = b.Build();
         PutWord(image, b, b.Layout().betTablePos + 8, kMaxExtTableDataSize);
         return image;
       },
       kArchiveOpenLoadTables | kArchiveOpenBitPacked},
      // The HetTable stored plainly, its header claiming 64 MiB: the stored bytes are no compressed block.
      {"HetTable stored plainly claiming 64 MiB", false, true, 20, false,
       [] {
         ArchiveImageBuilder b = Files(3, 20, true).SetBitPackedTables(true);
         Bytes image = b.Build();
         PutWord(image, b, b.Layout().hetTablePos + 8, kMaxExtTableDataSize);
         return image;
       },
       kArchiveOpenLoadTables | kArchiveOpenBitPacked},
      {"compressed hash table claiming 2^20 entries", false, false, 20, false,
       [] {
         return Files(1, 20, true)
             .SetCompressTables(true)
             .SetHeaderHook([](VKAHeader& h) { h.hashTableCount = kMaxTableEntries; })
             .Build();
       }},
      {"compressed block table claiming 2^20 entries", false, false, 20, false,
       [] {
         return Files(1, 20, true)
             .SetCompressTables(true)
             .SetHeaderHook([](VKAHeader& h) { h.blockTableCount = kMaxTableEntries; })
             .Build();
       }},
      // A file in 512-byte sectors claiming 2 GiB whose entry claims 4 GiB of stored bytes: its sector
      // table would take 16 MiB, which the archive file does not hold.
      {"sector table claiming 16 MiB", false, false, 0, true,
       [] {
         ArchiveImageBuilder b;
         b.SetVersion(1).SetSectorShift(0).SetHashCount(16);
         b.AddStoredFile("big.bin", Bytes(64, 1), 0x7FFFFFF0u, kSectors);
         b.SetBlockTableHook([](Bytes& blocks) { StoreLE32(&blocks[4], 0xFFFFFF00u); });
         return b.Build();
       }},
      // A name list in sectors of 64 bytes whose entry claims 39 MiB: no room is made for a million names
      // (its sector table, which the stored bytes cannot hold, is refused when it is read).
      {"listfile claiming 39 MiB", false, true, 0, false,
       [] {
         ArchiveImageBuilder b;
         b.SetVersion(1).SetSectorShift(3).SetHashCount(16);
         b.AddStoredFile("(listfile)", Bytes(64, 1), 39u << 20, kSectors);
         return b.Build();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t peak = 0;
    EXPECT_EQ(OpenAndRead(c, &peak), c.readable);
    if (!c.wellFormed) {
      EXPECT_LT(peak, kSmallPeak) << peak;
    }
  }
}

// The format layer's record decoder (the header fuzz target's path): a record's data size is believed
// only as far as its stored bytes expand.
TEST(ClaimedRecordSizes, ARecordCostsWhatItsBytesGive) {
  const Bytes table(4096, 0x11);
  const Bytes packed = VekkaTest::CompressBlockZlib(table);
  ASSERT_FALSE(packed.empty());
  struct Record {
    const char* name;
    const Bytes* stored;
    uint32_t claim;
    bool decodes;
  } cases[] = {
      {"compressed, claim met", &packed, 4096, true},
      {"compressed, claiming 64 MiB", &packed, kMaxExtTableDataSize, false},
      {"stored plainly, claiming 64 MiB", &table, kMaxExtTableDataSize, false},
      {"stored plainly, claim met", &table, 4096, true},
  };
  for (const Record& r : cases) {
    SCOPED_TRACE(r.name);
    Bytes record(kExtTableHeaderSize);
    EncodeExtTableHeader({kBetSignature, 1, r.claim}, record.data());
    record.insert(record.end(), r.stored->begin(), r.stored->end());
    EncipherBlock(record.data() + kExtTableHeaderSize, static_cast<uint32_t>(r.stored->size()), kBlockTableKey);
    FormatVector<uint8_t> data;
    bool compressed = false;
    bool decoded = false;
    int64_t peak = 0;
    {
      TestSupport::AllocationPeak measure;
      decoded = DecodeExtTableRecord(record.data(), static_cast<uint32_t>(record.size()), kBetSignature,
                                     kBlockTableKey, kMaxExtTableDataSize, System_SComp::DecompressClaimed, &data,
                                     &compressed);
      peak = measure.Bytes();
    }
    EXPECT_EQ(decoded, r.decodes);
    EXPECT_LT(peak, kSmallPeak);
    if (decoded) {
      EXPECT_EQ(Bytes(data.begin(), data.end()), table);
      EXPECT_EQ(compressed, r.stored == &packed);
    }
  }
}

// The expander alone: what it allocates follows what the block gives, never the claim.
TEST(DecompressClaimed, GrowsWithTheOutputUpToTheClaim) {
  const Bytes zeros(3u << 20, 0);
  const Bytes packed = VekkaTest::CompressBlockZlib(zeros);
  ASSERT_FALSE(packed.empty());
  const Bytes sparse = [] {
    // A sparse block stating 64 MiB whose runs give 130 zero bytes.
    Bytes b = {System_SComp::kMethodSparse, 0x04, 0x00, 0x00, 0x00, 0x7F};
    return b;
  }();
  struct Expansion {
    const char* name;
    const Bytes* block;
    uint32_t claim;
    bool decodes;
    int64_t most;  // the peak allowed
  } cases[] = {
      {"claim met", &packed, 3u << 20, true, 16 << 20},
      {"claim above the output", &packed, 64u << 20, false, 8 << 20},
      {"claim below the output", &packed, 1u << 20, false, 4 << 20},
      {"sparse block stating 64 MiB", &sparse, 64u << 20, false, kSmallPeak},
  };
  for (const Expansion& e : cases) {
    SCOPED_TRACE(e.name);
    uint8_t* out = nullptr;
    bool decoded = false;
    int64_t peak = 0;
    {
      TestSupport::AllocationPeak measure;
      decoded = System_SComp::DecompressClaimed(e.block->data(), static_cast<uint32_t>(e.block->size()), e.claim, &out);
      peak = measure.Bytes();
    }
    EXPECT_EQ(decoded, e.decodes);
    EXPECT_LE(peak, e.most);
    if (decoded) {
      EXPECT_EQ(Bytes(out, out + e.claim), zeros);
      KESTRUNE_FREE(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

}  // namespace
