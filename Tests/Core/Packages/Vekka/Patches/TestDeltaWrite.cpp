// Writing delta files: patches written by the writer into patch archives over a base archive made by
// the writer read out, after the write-back, as the patched file through chains of two and three
// patch archives; a delta write that does not complete leaves nothing behind and the archive readable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"
#include "Core/Packages/Vekka/Support/WriteArchiveFixture.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

using DeltaTest::Bytes;
using namespace System_Vekka;

// The base archive and every patch archive of a chain use this one name, so a lookup across all
// open archives meets the newest level first.
const char* const kName = "data\\file.bin";
const char* const kOther = "data\\other.txt";

// Reads four bytes in little-endian order, one at a time, so the pointer needs no alignment. Each
// byte is widened to 32 bits before its shift; a top byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int. The bytes 1C 00 00 00 give 28.
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The layouts the chains are written in: archive format and the delta file's own block flags.
struct WriteLayout {
  const char* label;
  // Goes into the creation parameters of the base and of every patch archive of a chain alike; the
  // table uses 0 and 4096.
  uint32_t md5BlockSize;
  // Flags added to kFilePatch when the delta is created, so 0 means a delta with no further flag.
  uint32_t deltaFlags;
};

// Holds archives in two states. Handles being written sit in created_ and leave it through
// CloseCreated, which writes the archive back; handles opened again for reading sit in the base
// fixture's open_. A test therefore goes Create, add files, CloseCreated, Reopen, and only then
// reads through Load.
class DeltaWrite : public SFileTest::ArchiveFiles {
 protected:
  void SetUp() override {
    SFileTest::ArchiveFiles::SetUp();
    versions_.push_back(SFileTest::Pattern(9000, 5));  // more than two 4096-byte sectors
    // Each version is made from the one before it, so versions_[k-1] and versions_[k] are the two
    // ends of the patch at level k.
    for (uint32_t i = 1; i <= 3; ++i) versions_.push_back(DeltaTest::NextVersion(versions_.back(), i, 700 * i));
  }
  void TearDown() override {
    // Normally empty by now. Handles are left here only when a failed assertion ended a test
    // between Create and CloseCreated.
    for (ArchiveHandle h : created_) SFileCloseArchive(h);
    created_.clear();
    SFileTest::ArchiveFiles::TearDown();
  }

  // Depends on round_ at the time of the call, so it must not change between Create and Reopen.
  // With round_ "2-", level 0 gives "2-base.vka" and level 1 gives "2-patch1.vka", both inside
  // dir_.
  std::string PathOf(int level) const {
    return dir_ + "/" + round_ + (level == 0 ? std::string("base") : "patch" + std::to_string(level)) + ".vka";
  }

  // Creates the archive of one level with 4096-byte sectors, so the 9000-byte base version spans
  // three of them. The checks are EXPECT because a gtest ASSERT can only be used in a function
  // that returns void; on failure the caller gets handle 0.
  ArchiveHandle Create(int level, uint32_t md5BlockSize) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = 4096;
    params.md5BlockSize = md5BlockSize;
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileCreateArchive(PathOf(level).c_str(), static_cast<uint32_t>(level), 0, &h, &params));
    if (h) created_.push_back(h);
    return h;
  }
  // Takes the handle off the list before closing it, so that TearDown does not close the same
  // handle a second time.
  void CloseCreated(ArchiveHandle h) {
    for (auto it = created_.begin(); it != created_.end(); ++it)
      if (*it == h) {
        // The erase invalidates the iterator, so the loop has to end here.
        created_.erase(it);
        break;
      }
    EXPECT_TRUE(SFileCloseArchive(h));
  }
  // The level doubles as the open priority, which puts a patch archive above the ones it builds
  // on. Handles are appended to open_, so open_[k] is level k only when the levels are reopened in
  // rising order from 0 into an empty list.
  ArchiveHandle Reopen(int level, uint32_t flags = 0) {
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileOpenArchive(PathOf(level).c_str(), level, flags, &h)) << PathOf(level);
    if (h) open_.push_back(h);
    return h;
  }

  // Declares the full size and delivers it in a single write. The ASSERT leaves only this helper,
  // not the calling test, which goes on with the failure recorded.
  static void AddPlain(ArchiveHandle h, const char* name, const Bytes& data) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(h, name, static_cast<uint32_t>(data.size()), 0, &unit));
    EXPECT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
    IOUnit::Release(unit);
  }

  // The Close through the unit's chain, whose result a release drops; the release that follows closes
  // an already closed unit.
  static bool CloseAndRelease(IOUnit* unit) {
    IOUnitObject* object = unit->Object();
    IOParams params{};
    // Value-initialised, so every field that is not set below is zero.
    params.op = kIOClose;
    params.unit = object;
    // Calls the close operation of the topmost layer directly, which is the way to see its result.
    // The release below is still needed to give up the caller's reference.
    const bool ok = object->top->ops[kIOClose](object->top, &params);
    IOUnit::Release(unit);
    return ok;
  }

  // Writes the patch as a delta file; the result of its one write and of its Close.
  static bool AddDelta(ArchiveHandle h, const Bytes& patch, uint32_t flags, bool* wrote = nullptr) {
    IOUnit* unit = nullptr;
    // The size declared here is that of the whole patch. Creation failing, or giving no unit,
    // counts as a failed delta and leaves *wrote untouched.
    if (!SFileCreateFile(h, kName, static_cast<uint32_t>(patch.size()), kFilePatch | flags, &unit) || !unit)
      return false;
    const bool w = SFileWriteFile(unit, patch.data(), static_cast<uint32_t>(patch.size()));
    if (wrote) *wrote = w;
    // The close stands first in the condition on purpose: with w first, a refused write would skip
    // it and the unit would never be closed or released.
    return CloseAndRelease(unit) && w;
  }

  // Base with version 0, and `levels` patch archives, archive k holding the delta from k-1 to k, all
  // written back and reopened.
  void WriteChain(int levels, const WriteLayout& layout) {
    ArchiveHandle base = Create(0, layout.md5BlockSize);
    AddPlain(base, kName, versions_[0]);
    CloseCreated(base);
    for (int k = 1; k <= levels; ++k) {
      ArchiveHandle h = Create(k, layout.md5BlockSize);
      // patches_ is filled from index 0, so the patch of level k is patches_[k - 1].
      patches_.push_back(DeltaTest::MakePatch(versions_[k - 1], versions_[k]));
      EXPECT_TRUE(AddDelta(h, patches_.back(), layout.deltaFlags)) << layout.label << " level " << k;
      // The archive is closed before the next one is created, so just one archive is being written
      // at a time.
      CloseCreated(h);
    }
    // Reopening starts only after every level is written back, and runs upwards so that open_[k]
    // is level k.
    for (int k = 0; k <= levels; ++k) Reopen(k);
  }

  // versions_[0] is the base contents, and versions_[k] is what a read at level k must return.
  std::vector<Bytes> versions_;
  // Raw patch data as it was handed to the writer, without the delta header.
  std::vector<Bytes> patches_;
  // Archives still being written; the handles of reopened ones are kept in open_.
  std::vector<ArchiveHandle> created_;
  std::string round_;  // names the archives of one chain
};

class DeltaWriteLayouts : public DeltaWrite, public ::testing::WithParamInterface<WriteLayout> {};

// Writes a chain of two and then one of three in the same layout, and reads each from the top and
// from every patch level below it.
TEST_P(DeltaWriteLayouts, ChainsOfTwoAndThreeReadOutThePatchedFile) {
  const WriteLayout& layout = GetParam();
  for (int levels : {2, 3}) {
    // Has to be set before WriteChain, so that the second chain gets file names of its own.
    round_ = std::to_string(levels) + "-";
    WriteChain(levels, layout);
    // Handle 0 stands for all open archives, so the topmost level answers: versions_[2] in the
    // first round, versions_[3] in the second.
    EXPECT_EQ(Load(0, kName), versions_[levels]) << layout.label << ", " << levels << " levels";
    // Every level of the chain, read from its own archive down.
    for (int k = 1; k < levels; ++k)
      EXPECT_EQ(Load(open_[static_cast<size_t>(k)], kName), versions_[k]) << layout.label << " level " << k;
    // The first chain must be gone before the next is opened. Otherwise open_[k] would still index
    // the old handles, and a lookup through handle 0 could find the old archives.
    for (ArchiveHandle h : open_) SFileCloseArchive(h);
    open_.clear();
    patches_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeltaWriteLayouts,
                         ::testing::Values(WriteLayout{"stored", 0, 0}, WriteLayout{"compressed", 0, kFileCompress},
                                           WriteLayout{"single unit", 0, kFileCompress | kFileSingleUnit},
                                           WriteLayout{"md5 blocks", 4096, 0},
                                           WriteLayout{"md5 blocks, compressed", 4096, kFileCompress}),
                         [](const ::testing::TestParamInfo<WriteLayout>& info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores in these names, so
                           // spaces and commas are dropped: "md5 blocks, compressed" becomes
                           // "md5blockscompressed". Labels must still differ once this is done.
                           for (const char* c = info.param.label; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// Checks both descriptions a delta carries: the archive's entry gives the size and MD5 of the
// finished file, while the header in front of the stored data gives those of the patch.
TEST_F(DeltaWrite, TheEntryDescribesThePatchedFileAndTheHeaderThePatch) {
  WriteChain(1, WriteLayout{"stored", 0, 0});
  const Bytes& patch = patches_[0];
  SFileArchive* archive = GetArchivePtr(open_[1], false);
  ASSERT_NE(archive, nullptr);
  // The result is a slot in the hash table, or -1 when the name is absent. The slot's block index
  // then leads to the file entry.
  const int32_t slot = FindHashEntry(archive, kName, false);
  ASSERT_GE(slot, 0);
  VKAFileEntry entry;
  ASSERT_TRUE(GetFileEntry(archive, archive->hashTable[static_cast<size_t>(slot)].blockIndex, &entry));
  uint8_t md5[16];
  DeltaTest::Digest(versions_[1], md5);
  EXPECT_EQ(entry.size, versions_[1].size());
  EXPECT_EQ(std::memcmp(entry.md5, md5, 16), 0);
  // The exact sum holds because this chain is stored without compression.
  EXPECT_EQ(entry.storedSize, patch.size() + kDeltaHeaderSize);
  EXPECT_NE(entry.flags & kFilePatch, 0u);
  EXPECT_EQ(entry.patchBit, 1);

  // Reads the raw bytes from disk, so the header is checked without going through the delta
  // reader.
  const Bytes file = WriteTest::ReadWholeFile(PathOf(1));
  // Must stay an ASSERT: the pointers below run up to offset + storedSize and would leave the
  // buffer if the file were shorter.
  ASSERT_GE(file.size(), entry.offset + entry.storedSize);
  const uint8_t* header = file.data() + entry.offset;
  // Reuses the buffer, which from here on holds the digest of the patch and no longer that of the
  // patched file.
  DeltaTest::Digest(patch, md5);
  // The header is read as little-endian fields: its own size at 0, the marker at 4, the patch size
  // at 8 and the 16-byte MD5 of the patch at 12, which ends at byte 28.
  EXPECT_EQ(LoadU32(header), kDeltaHeaderSize);
  EXPECT_EQ(LoadU32(header + 4), kDeltaHeaderMarker);
  EXPECT_EQ(LoadU32(header + 8), patch.size());
  EXPECT_EQ(std::memcmp(header + 12, md5, 16), 0);
  EXPECT_EQ(Bytes(header + kDeltaHeaderSize, header + entry.storedSize), patch);

  // An archive opened for raw deltas reads the patch data.
  Close(open_[1]);
  // With this open flag the same name gives the bytes of the patch itself and no longer
  // versions_[1].
  EXPECT_EQ(Load(Reopen(1, kArchiveOpenRawDeltas), kName), patch);
}

// Failed delta writes. After each, the patch archive (with one more file) is written back: it opens,
// its other file reads, and the name reads as the base version below it.
enum class Failure { kHalfThePatch, kNotAPatch, kEqualDigests, kRefusedAllocation, kNeverWritten };

struct FailureCase {
  // Used unchanged as the gtest name of the case, so it may hold only letters, digits and
  // underscores.
  const char* label;
  Failure failure;
};

class DeltaWriteFailures : public DeltaWrite, public ::testing::WithParamInterface<FailureCase> {};

// Each case makes the delta fail at its write or at its close, then checks three things: the close
// reports the failure, the name has no entry, and the archive still writes back and opens with its
// other files.
TEST_P(DeltaWriteFailures, LeaveNothingAndAReadableArchive) {
  const FailureCase& c = GetParam();
  ArchiveHandle base = Create(0, 0);
  // The base holds version 0 under the same name, so the read at the end can show that nothing in
  // the patch archive hides it.
  AddPlain(base, kName, versions_[0]);
  CloseCreated(base);

  ArchiveHandle h = Create(1, 0);
  const Bytes other = SFileTest::Pattern(3000, 9);
  AddPlain(h, kOther, other);
  SFileArchive* archive = GetArchivePtr(h, false);
  ASSERT_NE(archive, nullptr);
  Bytes patch = DeltaTest::MakePatch(versions_[0], versions_[1]);
  // Keeps the length of the real patch, so the refusal can only come from the contents and not
  // from a size that differs from the declared one.
  if (c.failure == Failure::kNotAPatch) patch = SFileTest::Pattern(patch.size(), 4);
  // The extra argument makes the patch record the digest of version 1 as its source, which is also
  // the digest of its target.
  if (c.failure == Failure::kEqualDigests) patch = DeltaTest::MakePatch(versions_[0], versions_[1], &versions_[1]);

  IOUnit* unit = nullptr;
  // Creation succeeds in every case, even for data that is no patch; the contents are first judged
  // at the write.
  ASSERT_TRUE(SFileCreateFile(h, kName, static_cast<uint32_t>(patch.size()), kFilePatch, &unit));
  uint64_t endBefore = 0;
  {
    // The end of data is read under the space lock. The braces release the lock again before the
    // writes below begin.
    ArchiveSpaceLock space(archive);
    endBefore = archive->endOfData;
  }
  // Used by the refused allocation case alone, which writes a second file at the same time.
  IOUnit* holder = nullptr;
  switch (c.failure) {
    case Failure::kHalfThePatch:
      // The unit was created for the full patch, so half of it is not the one whole write that a
      // delta takes.
      EXPECT_FALSE(SFileWriteFile(unit, patch.data(), static_cast<uint32_t>(patch.size() / 2)));
      break;
    case Failure::kNotAPatch:
    case Failure::kEqualDigests:
      EXPECT_FALSE(SFileWriteFile(unit, patch.data(), static_cast<uint32_t>(patch.size())));
      break;
    case Failure::kRefusedAllocation: {
      // A compressed file being written on this thread holds the archive's space: no room is given.
      const Bytes big = WriteTest::Compressible(20000, 2);
      ASSERT_TRUE(SFileCreateFile(h, "data\\big.bin", static_cast<uint32_t>(big.size()), kFileCompress, &holder));
      // Delivers 8192 of 20000 bytes, so the file is unfinished, with 11808 bytes to come, at the
      // moment the delta asks for room.
      ASSERT_TRUE(SFileWriteFile(holder, big.data(), 8192));
      EXPECT_FALSE(SFileWriteFile(unit, patch.data(), static_cast<uint32_t>(patch.size())));
      // Finishes the compressed file after the refusal, which shows that the refused delta did not
      // disturb it.
      ASSERT_TRUE(SFileWriteFile(holder, big.data() + 8192, static_cast<uint32_t>(big.size() - 8192)));
      IOUnit::Release(holder);
      break;
    }
    case Failure::kNeverWritten:
      break;
  }
  // The close fails in all five cases, including the one in which no write was tried.
  EXPECT_FALSE(CloseAndRelease(unit)) << c.label;
  // In the refused allocation case big.bin was stored in the meantime, so the end of data cannot
  // be compared with its earlier value.
  if (c.failure != Failure::kRefusedAllocation) {
    ArchiveSpaceLock space(archive);
    EXPECT_EQ(archive->endOfData, endBefore) << c.label;
  }
  // Checked before the write-back: the failed delta has no hash entry even in the archive still in
  // memory.
  EXPECT_EQ(FindHashEntry(archive, kName, false), -1) << c.label;
  CloseCreated(h);

  Reopen(0);
  const ArchiveHandle patchArchive = Reopen(1);
  EXPECT_EQ(Load(patchArchive, kOther), other) << c.label;
  // The patch archive lies above the base but has no entry for the name, so the lookup falls
  // through to version 0.
  EXPECT_EQ(Load(0, kName), versions_[0]) << c.label;
  if (c.failure == Failure::kRefusedAllocation) {
    EXPECT_EQ(Load(patchArchive, "data\\big.bin"), WriteTest::Compressible(20000, 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeltaWriteFailures,
                         ::testing::Values(FailureCase{"HalfThePatch", Failure::kHalfThePatch},
                                           FailureCase{"NotAPatch", Failure::kNotAPatch},
                                           FailureCase{"EqualDigests", Failure::kEqualDigests},
                                           FailureCase{"RefusedAllocation", Failure::kRefusedAllocation},
                                           FailureCase{"NeverWritten", Failure::kNeverWritten}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// A delta write that replaces a file of the patch archive and is refused leaves that file as it was.
TEST_F(DeltaWrite, ARefusedReplacingDeltaKeepsTheOldFile) {
  const Bytes old = SFileTest::Pattern(3000, 8);
  // The first round offers half of a valid patch, the second a complete write of 500 bytes that
  // are no patch.
  for (const bool half : {true, false}) {
    round_ = half ? "half" : "notapatch";
    ArchiveHandle h = Create(1, 0);
    AddPlain(h, kName, old);
    const Bytes patch = half ? DeltaTest::MakePatch(versions_[0], versions_[1]) : SFileTest::Pattern(500, 4);
    IOUnit* unit = nullptr;
    // kCreateReplace is needed because the name already exists in this archive.
    ASSERT_TRUE(SFileCreateFile(h, kName, static_cast<uint32_t>(patch.size()), kFilePatch | kCreateReplace, &unit));
    EXPECT_FALSE(SFileWriteFile(unit, patch.data(), static_cast<uint32_t>(half ? patch.size() / 2 : patch.size())));
    EXPECT_FALSE(CloseAndRelease(unit)) << round_;
    // Read through the handle still being written, so the old entry must be intact before the
    // write-back; the read after Reopen then checks the same on disk.
    EXPECT_EQ(Load(h, kName), old) << round_;
    CloseCreated(h);
    EXPECT_EQ(Load(Reopen(1), kName), old) << round_;
  }
}

// Compressed patch data is larger than its stored bytes; its size is bounded by the read path's limit.
TEST_F(DeltaWrite, ACompressedDeltaClaimingMoreThanTheLimitIsRefused) {
  WriteChain(1, WriteLayout{"compressed", 0, kFileCompress});
  SFileArchive* archive = GetArchivePtr(open_[1], false);
  ASSERT_NE(archive, nullptr);
  const int32_t slot = FindHashEntry(archive, kName, false);
  ASSERT_GE(slot, 0);
  VKAFileEntry entry;
  ASSERT_TRUE(GetFileEntry(archive, archive->hashTable[static_cast<size_t>(slot)].blockIndex, &entry));
  // Shows that the patch really was compressed. A valid header can thus name more bytes than are
  // stored, so the stored size alone cannot serve as the bound.
  EXPECT_LT(entry.storedSize, patches_[0].size());
  // The handles are closed before the test rewrites the archive file on disk.
  for (ArchiveHandle h : open_) SFileCloseArchive(h);
  open_.clear();

  Bytes file = WriteTest::ReadWholeFile(PathOf(1));
  // One byte above the limit, the smallest size that has to be refused.
  const uint32_t claimed = static_cast<uint32_t>(kMaxDeltaFileSize) + 1;
  // Overwrites the header's patch size, the four bytes at offset 8, lowest byte first. Everything
  // else in the file stays as the writer left it.
  for (int i = 0; i < 4; ++i) file[entry.offset + 8 + static_cast<uint64_t>(i)] = static_cast<uint8_t>(claimed >> (8 * i));
  FILE* f = fopen(PathOf(1).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  Reopen(0);
  Reopen(1);
  // Empties the error chain, so that the record searched for below can only come from this read.
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_TRUE(Load(0, kName).empty());
  bool found = false;
  const std::string text = "AdjustHandleBlockEntry - m_deltaSize " + std::to_string(claimed) + " beyond stored size " +
                           std::to_string(entry.storedSize);
  // Walks the error chain through its previous links. The text must match in full, including both
  // sizes, and the code must be 87.
  for (Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
    if (r->text && text == r->text && r->code == 87) found = true;
  EXPECT_TRUE(found) << text;
}

TEST_F(DeltaWrite, ARefusedFirstWriteMayBeRepeatedWholeAndLaterWritesAreRefused) {
  ArchiveHandle base = Create(0, 0);
  AddPlain(base, kName, versions_[0]);
  CloseCreated(base);
  ArchiveHandle h = Create(1, 0);
  const Bytes patch = DeltaTest::MakePatch(versions_[0], versions_[1]);
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileCreateFile(h, kName, static_cast<uint32_t>(patch.size()), kFilePatch, &unit));
  // Delivers only 100 bytes of the patch. The refusal must not use up the one write the unit
  // accepts.
  EXPECT_FALSE(SFileWriteFile(unit, patch.data(), 100));
  EXPECT_TRUE(SFileWriteFile(unit, patch.data(), static_cast<uint32_t>(patch.size())));
  // The patch is complete now, so even one more byte is refused, and the close below must still
  // succeed.
  EXPECT_FALSE(SFileWriteFile(unit, patch.data(), 1));
  EXPECT_TRUE(CloseAndRelease(unit));
  CloseCreated(h);
  Reopen(0);
  Reopen(1);
  // The finished delta comes from the repeated write, so the chain reads out as version 1.
  EXPECT_EQ(Load(0, kName), versions_[1]);
}

}  // namespace
