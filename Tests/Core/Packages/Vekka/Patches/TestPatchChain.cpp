// Patch chains: delta files in patch archives above a base archive read out as the patched file,
// every level checked; broken links fail with their records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

namespace {

using DeltaTest::Bytes;
using namespace System_Vekka;

const char* const kName = "data\\file.bin";

// The hooks are plain function pointers and cannot carry state, so their counters live at
// namespace scope and SetUp resets them.
int gApplyCount = 0;
// Counts the call and passes it on unchanged, so the chain still builds its real result.
bool CountingApply(const void* patch, uint32_t length, void* target, uint32_t targetSize, const void* source,
                   uint32_t sourceSize, uint32_t crc) {
  ++gApplyCount;
  return ApplyPatchFromBuffer(patch, length, target, targetSize, source, sourceSize, crc);
}

// One entry for each call of the patched data hook, copied so that a test can compare the bytes
// after the read has returned.
std::vector<Bytes> gPatched;
void RecordPatched(const void* data, uint64_t size, IOUnit* unit, const uint8_t*) {
  EXPECT_NE(unit, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(data);
  gPatched.emplace_back(bytes, bytes + size);
}

// Counts repair requests.
int gRepairCount = 0;
// Reports every repair as failed, so the read that asked for it must fail too, and a second
// attempt would show in the count.
bool CountingRepair(IOUnit*) {
  ++gRepairCount;
  return false;
}

// Builds chains out of hand-made archive images and not with the delta writer, so a test can
// damage any single part: the stored bytes, the entry's size or MD5, or the digests inside the
// patch.
class PatchChainFiles : public SFileTest::ArchiveFiles {
 protected:
  void SetUp() override {
    SFileTest::ArchiveFiles::SetUp();
    versions_.push_back(SFileTest::Pattern(9000, 3));  // more than two 4096-byte sectors
    // The versions grow by 500, 1000 and 1500 bytes, which gives sizes of 9000, 9500, 10500 and
    // 12000.
    for (uint32_t i = 1; i <= 3; ++i) versions_.push_back(DeltaTest::NextVersion(versions_.back(), i, 500 * i));
    // These are globals and would otherwise carry over the counts of the test before.
    gApplyCount = 0;
    gPatched.clear();
    gRepairCount = 0;
  }
  void TearDown() override {
    // The hooks apply to the whole process, so they are put back here even when a test ends early
    // on a failed assertion.
    ApplyPatchHook.store(&ApplyPatchFromBuffer);
    PatchedDataHook.store(nullptr);
    SetRepairAndReopenFunction(nullptr);
    SFileTest::ArchiveFiles::TearDown();
  }

  // The MD5 in the entry can be taken from other contents than those stored. A base can thus claim
  // to be one version while it holds different bytes.
  ArchiveHandle AddBase(const Bytes& contents, const Bytes* recordedContents = nullptr) {
    VekkaTest::ArchiveImageBuilder b;
    b.AddFile(kName, contents);
    const ArchiveHandle h = Open("base.vka", b, 0);
    uint8_t md5[16];
    DeltaTest::Digest(recordedContents ? *recordedContents : contents, md5);
    // Index 0 is the only file in the image. The digest is put into the entry after the archive is
    // opened.
    DeltaTest::SetEntryMD5(h, 0, md5);
    return h;
  }
  // A patch archive at priority level whose delta file turns `from` into `to`.
  ArchiveHandle AddPatchArchive(int level, const Bytes& stored, const Bytes& to) {
    VekkaTest::ArchiveImageBuilder b;
    // The stored bytes, header included, go in as given. `to` supplies only the size and the
    // digest that the entry claims, so either side can be made wrong without the other.
    b.AddStoredFile(kName, stored, to.size(), DeltaTest::kDeltaFlags);
    const ArchiveHandle h = Open("patch" + std::to_string(level) + ".vka", b, level);
    uint8_t md5[16];
    DeltaTest::Digest(to, md5);
    DeltaTest::SetEntryMD5(h, 0, md5);
    return h;
  }
  // Base with version 0 and `levels` patch archives, archive k holding the patch from k-1 to k.
  void BuildChain(int levels) {
    // The base has priority 0 and patch archive k priority k, so the newest version is found
    // first.
    AddBase(versions_[0]);
    for (int k = 1; k <= levels; ++k)
      AddPatchArchive(k, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[k - 1], versions_[k])), versions_[k]);
  }

  // Looks through the whole error chain, since the failure of an inner step is followed by records
  // of the steps around it. Text and code must both match exactly.
  bool HasRecord(const std::string& text, int32_t code) const {
    for (Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
      if (r->text && text == r->text && r->code == code) return true;
    return false;
  }

  // Opens the name through all open archives and so gets the topmost level. Success says nothing
  // about the links below: the broken chains in these tests open too, and fail only when read.
  IOUnit* OpenTop() {
    IOUnit* unit = nullptr;
    EXPECT_EQ(SFileOpenFileEx(0, kName, nullptr, 0, &unit), kOpenedFromArchive);
    return unit;
  }

  // Contents by level: index 0 is the base and index k the result of patch archive k.
  std::vector<Bytes> versions_;
};

TEST_F(PatchChainFiles, OnePatchArchiveOverTheBase) {
  BuildChain(1);
  EXPECT_EQ(Load(0, kName), versions_[1]);
}

TEST_F(PatchChainFiles, TwoPatchArchivesApplyTheOlderPatchFirst) {
  BuildChain(2);
  // Installed after the chain is built and before the read, so the count covers just this read.
  ApplyPatchHook.store(&CountingApply);
  PatchedDataHook.store(&RecordPatched);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  // The size reported is that of the patched file, 10500 bytes, and not that of the stored delta.
  EXPECT_EQ(IOUnit::GetSize(unit), versions_[2].size());
  Bytes out(versions_[2].size());
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got));
  EXPECT_EQ(out, versions_[2]);
  // One application per patch archive: version 0 to 1, then 1 to 2.
  EXPECT_EQ(gApplyCount, 2);
  // The hook sees the final result only, and a whole read keeps no copy.
  ASSERT_EQ(gPatched.size(), 1u);
  EXPECT_EQ(gPatched[0], versions_[2]);
  DeltaContext* context = GetDeltaContext(unit->Object());
  ASSERT_NE(context, nullptr);
  // Nothing is kept because the caller's buffer already received the complete file.
  EXPECT_EQ(context->applied, nullptr);
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, ThreePatchArchivesReadOutTheNewestVersion) {
  BuildChain(3);
  EXPECT_EQ(Load(0, kName), versions_[3]);
  // Every archive serves its own level.
  for (int k = 1; k <= 3; ++k) {
    // The walk starts at the highest priority, level 3, and takes 3 - k steps down. For k = 1 it
    // steps twice, to level 2 and then to level 1.
    ArchiveHandle h = SFileGetNextOpenArchive(0);
    for (int skip = 3; skip > k; --skip) h = SFileGetNextOpenArchive(h);
    EXPECT_EQ(Load(h, kName), versions_[k]) << k;
  }
}

TEST_F(PatchChainFiles, PartialReadsApplyTheChainOnce) {
  BuildChain(2);
  ApplyPatchHook.store(&CountingApply);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  const Bytes& expected = versions_[2];
  // For version 2 this splits 10500 bytes into 5250 and 5250; with an odd size, rest would take
  // the extra byte.
  const uint32_t half = static_cast<uint32_t>(expected.size() / 2);
  const uint32_t rest = static_cast<uint32_t>(expected.size()) - half;
  Bytes second(rest);
  uint32_t got = 0;
  // The second half is read first, so the chain has to be built for a read that does not start at
  // 0.
  ASSERT_TRUE(IOUnit::Read(unit, second.data(), half, rest, &got));
  EXPECT_EQ(0, std::memcmp(second.data(), expected.data() + half, rest));
  EXPECT_EQ(gApplyCount, 2);
  // Unlike a whole read, a partial one keeps the complete patched file for the reads that follow.
  ASSERT_NE(GetDeltaContext(unit->Object())->applied, nullptr);
  Bytes first(half);
  ASSERT_TRUE(IOUnit::Read(unit, first.data(), 0, half, &got));
  EXPECT_EQ(0, std::memcmp(first.data(), expected.data(), half));
  EXPECT_EQ(gApplyCount, 2);  // served from the kept copy
  // Outside the patched file: refused.
  EXPECT_FALSE(IOUnit::Read(unit, first.data(), expected.size() - 10, 11, &got));
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, SequentialReadsThroughTheFileAPI) {
  BuildChain(2);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  Bytes out;
  uint8_t buffer[1000];
  uint32_t got = 0;
  // Only full buffers are read here, so no read asks for more than is left. With 10500 bytes the
  // loop makes ten reads of 1000 and leaves 500 for the read below.
  while (out.size() + sizeof buffer <= versions_[2].size() && SFileReadFile(unit, buffer, sizeof buffer, &got))
    out.insert(out.end(), buffer, buffer + got);
  const uint32_t left = static_cast<uint32_t>(versions_[2].size() - out.size());
  ASSERT_TRUE(SFileReadFile(unit, buffer, left, &got));
  out.insert(out.end(), buffer, buffer + got);
  EXPECT_EQ(out, versions_[2]);
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, AWrongSourceMD5InALinkFindsNoSource) {
  AddBase(versions_[0]);
  AddPatchArchive(1, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[0], versions_[1])), versions_[1]);
  // The second link names a source no archive holds.
  const Bytes other = SFileTest::Pattern(300, 77);
  // The digest of `other` is recorded as the source, while the patch data itself is still made
  // from version 1.
  AddPatchArchive(2, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[1], versions_[2], &other)), versions_[2]);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  // Cleared after the open, so that only records of the read are searched.
  Kestrune::File::SetErrorChain(nullptr);
  Bytes out(versions_[2].size());
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got));
  EXPECT_TRUE(HasRecord("OpenSrcFile - fail to open ", 1006));
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, ASourceWithOtherBytesFailsAfterOneRepairAttempt) {
  // The base entry claims version 0, but holds other bytes.
  Bytes damaged = versions_[0];
  // Flipping all bits changes the byte whatever its value was, and leaves the size at 9000.
  damaged[100] ^= 0xFF;
  // The entry carries the digest of the undamaged version 0, so the patch finds this file as its
  // source, and only the bytes read from it give the damage away.
  AddBase(damaged, &versions_[0]);
  AddPatchArchive(1, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[0], versions_[1])), versions_[1]);
  SetRepairAndReopenFunction(&CountingRepair);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  Kestrune::File::SetErrorChain(nullptr);
  Bytes out(versions_[1].size());
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got));
  // The record ends with the size of the source, here 9000.
  EXPECT_TRUE(HasRecord("ReadSource - Read source error " + std::to_string(versions_[0].size()), 104));
  // Exactly one repair is asked for; when it fails, the read gives up.
  EXPECT_EQ(gRepairCount, 1);
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, PatchDataThatDoesNotMatchItsHeaderFailsAfterOneRepairAttempt) {
  AddBase(versions_[0]);
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[0], versions_[1]));
  // The MD5 takes up bytes 12 to 27 of the header, so this changes one bit of it and leaves the
  // patch data intact.
  stored[20] ^= 0x01;  // the header's MD5 of the patch data
  AddPatchArchive(1, stored, versions_[1]);
  SetRepairAndReopenFunction(&CountingRepair);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  Kestrune::File::SetErrorChain(nullptr);
  Bytes out(versions_[1].size());
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got));
  // The numbers are offset 0 and the length of the patch data, which is the stored size less the
  // 28-byte header.
  EXPECT_TRUE(HasRecord("PatchLevel - Read delta error 0 " + std::to_string(stored.size() - 28), 104));
  EXPECT_EQ(gRepairCount, 1);
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, AMiddleLevelWithAWrongResultFailsTheChain) {
  AddBase(versions_[0]);
  const Bytes wrongTarget = SFileTest::Pattern(64, 9);
  // The patch builds version 1 correctly but records the digest of other contents as its target,
  // so the check of its result fails.
  AddPatchArchive(1, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[0], versions_[1], nullptr, &wrongTarget)),
                  versions_[1]);
  AddPatchArchive(2, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[1], versions_[2])), versions_[2]);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  Kestrune::File::SetErrorChain(nullptr);
  Bytes out(versions_[2].size());
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got));
  EXPECT_TRUE(HasRecord("PatchIntoBuffer - PatchLevel error", 131));
  // A partial read reports that the patched file could not be built.
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 10, 20, &got));
  // The record holds offset, length and patched size: "10 20 10500" for version 2.
  EXPECT_TRUE(HasRecord("Read - PatchIntoAppliedBuffer error 10 20 " + std::to_string(versions_[2].size()), 131));
  // A failed build leaves no copy behind that a later partial read could be served from.
  EXPECT_EQ(GetDeltaContext(unit->Object())->applied, nullptr);
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, PatchesWithEqualDigestsAreRefused) {
  AddBase(versions_[0]);
  // The third argument records the digest of version 1 as the source, so source and target digests
  // are the same.
  AddPatchArchive(1, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[0], versions_[1], &versions_[1])),
                  versions_[1]);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  uint8_t buffer[32];
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 0, sizeof buffer, &got));
  IOUnit::Release(unit);
}

// Hostile sizes in the entries: refused before anything of that size is allocated or read.
struct HostileEntry {
  const char* what;
  uint64_t fileSize;  // the patched size the entry claims
};

// Runs one test body for each claimed size on top of the chain fixture.
class HostileEntries : public PatchChainFiles, public ::testing::WithParamInterface<HostileEntry> {};

// The delta itself is valid and the level below it is intact; only the size in the topmost entry
// is wrong.
TEST_P(HostileEntries, FailCleanly) {
  AddBase(versions_[0]);
  AddPatchArchive(1, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[0], versions_[1])), versions_[1]);
  VekkaTest::ArchiveImageBuilder b;
  b.AddStoredFile(kName, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[1], versions_[2])), GetParam().fileSize,
                  DeltaTest::kDeltaFlags);
  // Priority 5 puts this archive above level 1, so OpenTop gets the entry with the wrong size.
  Open("hostile.vka", b, 5);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  uint8_t buffer[64];
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 0, sizeof buffer, &got)) << GetParam().what;
  // A second read at another offset must fail as well, after the first one has already failed.
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 100, sizeof buffer, &got)) << GetParam().what;
  IOUnit::Release(unit);
}

// The last case claims 10499 bytes where the patch produces 10500, so even a plausible size must
// match exactly.
INSTANTIATE_TEST_SUITE_P(Table, HostileEntries,
                         ::testing::Values(HostileEntry{"patched size of 4 GiB - 1", 0xFFFFFFFFu},
                                           HostileEntry{"patched size above the memory limit", (1u << 30) + 1},
                                           HostileEntry{"patched size 0", 0},
                                           HostileEntry{"patched size one byte short", 9000 + 500 + 1000 - 1}));

TEST_F(PatchChainFiles, UnitsWithTheLockingLayerKeepOneMutex) {
  BuildChain(2);
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, kName, nullptr, kIOOpenLocking, &unit), kOpenedFromArchive);
  Bytes out(versions_[2].size());
  uint32_t got = 0;
  // This partial read sets up the delta chain. The mutex is noted right after it and must still be
  // the unit's mutex after the whole read.
  ASSERT_TRUE(IOUnit::Read(unit, out.data(), 0, 100, &got));
  Kestrune::Thread::Mutex* mutex = unit->Object()->mutex;
  ASSERT_TRUE(IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got));
  EXPECT_EQ(out, versions_[2]);
  EXPECT_EQ(unit->Object()->mutex, mutex);
  IOUnit::Release(unit);

  // A delta Open that fails while the first Read holds the unit's mutex.
  VekkaTest::ArchiveImageBuilder b;
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[2], versions_[3]));
  // Clears the patch size field at offset 8 of the delta header, so the header is refused when the
  // chain is set up.
  std::memset(&stored[8], 0, 4);
  b.AddStoredFile(kName, stored, versions_[3].size(), DeltaTest::kDeltaFlags);
  // Priority 9 puts this archive above both patch archives, so the next open gets its entry.
  Open("broken.vka", b, 9);
  ASSERT_EQ(SFileOpenFileEx(0, kName, nullptr, kIOOpenLocking, &unit), kOpenedFromArchive);
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 0, 100, &got));
  // Repeated to show that the failed first read leaves the unit in a state in which a further read
  // returns and fails again.
  EXPECT_FALSE(IOUnit::Read(unit, out.data(), 0, 100, &got));
  IOUnit::Release(unit);
}

TEST_F(PatchChainFiles, PrefetchWithoutStreamingHasNothingToDo) {
  BuildChain(1);
  IOUnit* unit = OpenTop();
  ASSERT_NE(unit, nullptr);
  // With nothing streaming, having nothing to fetch counts as success and not as an error.
  EXPECT_TRUE(PrefetchDeltaChain(unit, 0, true, nullptr));
  IOUnit::Release(unit);
}

}  // namespace
