// The delta file header and the metadata layer: the exact header bytes, hostile headers, and the
// switch of a delta unit onto the delta chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

namespace {

using DeltaTest::Bytes;
using namespace System_Vekka;

// Checks how a delta entry goes from stored bytes to readable content: a 28-byte header, then the
// patch data. The header codec is tested alone first. After that, a fixture stores v1 in a base
// archive and a patch above it, both under this one name, and reads through the patch archive.
// Opening normally leaves the unit on the metadata layer, the first read decodes the header and
// switches to the delta chain, and the tests tell the two states apart by the top layer's flag and
// the error records.
const char* const kName = "data\\file.bin";

TEST(DeltaHeader, EncodesTheBinaryLayout) {
  uint8_t md5[16];
  // Sixteen different digest bytes (0xA0 to 0xAF) let the comparison catch a shifted or reordered
  // copy.
  for (int i = 0; i < 16; ++i) md5[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t out[kDeltaHeaderSize];
  EncodeDeltaHeader(0x01020304u, md5, out);
  // Three little-endian words: the header size 28, the marker 0x80000000, and the delta size.
  // 0x01020304 is therefore stored as 04 03 02 01, and the digest fills bytes 12 to 27.
  const uint8_t expected[12] = {28, 0, 0, 0, 0, 0, 0, 0x80, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
  EXPECT_EQ(0, std::memcmp(out + 12, md5, 16));

  DeltaFileHeader decoded;
  ASSERT_EQ(DecodeDeltaHeader(out, sizeof out, &decoded), kDeltaHeaderValid);
  EXPECT_EQ(decoded.deltaSize, 0x01020304u);
  EXPECT_EQ(0, std::memcmp(decoded.patchDataMD5, md5, 16));
}

// The size value in byte 0 is not compared with 28, so a first word with odd bytes 0, 1 and 3
// still decodes as long as byte 2 is zero and the marker is intact.
TEST(DeltaHeader, ChecksOnlyByteTwoOfTheFirstWord) {
  uint8_t bytes[kDeltaHeaderSize] = {};
  // Encoding accepts a null digest, and decoding accepts a null output when only the verdict is
  // wanted.
  EncodeDeltaHeader(5, nullptr, bytes);
  bytes[0] = 0x99;
  bytes[1] = 0x77;
  bytes[3] = 0x55;
  EXPECT_EQ(DecodeDeltaHeader(bytes, sizeof bytes, nullptr), kDeltaHeaderValid);
  bytes[2] = 1;
  EXPECT_EQ(DecodeDeltaHeader(bytes, sizeof bytes, nullptr), kDeltaHeaderCorrupted);
  // Byte 2 is still bad here, yet the result is Short: the length is judged before the content.
  EXPECT_EQ(DecodeDeltaHeader(bytes, kDeltaHeaderSize - 1, nullptr), kDeltaHeaderShort);
}

class DeltaHeaderFiles : public SFileTest::ArchiveFiles {
 protected:
  // A base archive holding v1 and a patch archive above it whose delta file has the given stored bytes.
  ArchiveHandle MakeArchives(const Bytes& stored, uint64_t fileSize, uint32_t patchArchiveFlags = 0) {
    VekkaTest::ArchiveImageBuilder base;
    base.AddFile(kName, v1_);
    const ArchiveHandle baseHandle = Open("base.vka", base, 0);
    uint8_t md5[16];
    DeltaTest::Digest(v1_, md5);
    // The base entry gets the digest of v1 only after the archive is open, because it is set
    // through the handle rather than in the image. Entry 0 is the only file added.
    DeltaTest::SetEntryMD5(baseHandle, 0, md5);
    VekkaTest::ArchiveImageBuilder patch;
    // fileSize is declared separately from the stored bytes, so the entry can announce the size of
    // v2 while its stored bytes are cut or damaged.
    patch.AddStoredFile(kName, stored, fileSize, DeltaTest::kDeltaFlags);
    return Open("patch.vka", patch, 1, patchArchiveFlags);
  }

  // Text, code and category must all match. The whole chain is walked, so the record may sit
  // anywhere among others, and records without text are skipped.
  bool HasRecord(const std::string& text, int32_t code) const {
    for (Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
      if (r->text && text == r->text && r->code == code && r->category == Kestrune::File::kCategoryArchive)
        return true;
    return false;
  }
  size_t CountRecords(const std::string& text) const {
    size_t n = 0;
    for (Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
      if (r->text && text == r->text) ++n;
    return n;
  }

  // A failed or short read gives an empty vector, which cannot equal the non-empty content the
  // callers expect.
  Bytes ReadAll(IOUnit* unit, uint64_t size) {
    Bytes out(size);
    uint32_t got = 0;
    if (!IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(size), &got) || got != size) return {};
    return out;
  }

  Bytes v1_ = SFileTest::Pattern(5000, 1);
  // Built from v1_, so it must stay declared after it: members are initialised in declaration
  // order.
  Bytes v2_ = DeltaTest::NextVersion(v1_, 2, 700);
};

TEST_F(DeltaHeaderFiles, AcceptsAFirstWordWithOtherHighBytes) {
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(v1_, v2_));
  stored[1] = 0x10;
  stored[3] = 0xEE;
  const ArchiveHandle patch = MakeArchives(stored, v2_.size());
  EXPECT_EQ(Load(patch, kName), v2_);
}

// One way of damaging a good header. The edits are applied in a fixed order: single byte, delta
// size, then the cut. Zero is itself a tested delta size, which is why "keep" needs a different
// sentinel.
struct HostileHeader {
  const char* what;
  size_t storedLength;  // the stored bytes are cut to this length (0: kept whole)
  int byteIndex;        // -1: no edit
  uint8_t value;
  uint32_t deltaSizeOverride;  // 0xFFFFFFFF: keep
  std::vector<std::pair<std::string, int32_t>> records;
};

class HostileHeaders : public DeltaHeaderFiles, public ::testing::WithParamInterface<HostileHeader> {};

TEST_P(HostileHeaders, FailWithTheirRecords) {
  const HostileHeader& row = GetParam();
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(v1_, v2_));
  if (row.byteIndex >= 0) stored[static_cast<size_t>(row.byteIndex)] = row.value;
  if (row.deltaSizeOverride != 0xFFFFFFFFu)
    for (int i = 0; i < 4; ++i) stored[8 + i] = static_cast<uint8_t>(row.deltaSizeOverride >> (8 * i));
  if (row.storedLength) stored.resize(row.storedLength);
  const ArchiveHandle patch = MakeArchives(stored, v2_.size());
  IOUnit* unit = nullptr;
  // Opening still succeeds with a damaged header, because without the open flag the header is
  // first looked at by a read.
  ASSERT_EQ(SFileOpenFileEx(patch, kName, nullptr, 0, &unit), kOpenedFromArchive) << row.what;
  // Drops whatever was recorded up to the open, so the records found below come from the read.
  Kestrune::File::SetErrorChain(nullptr);
  Bytes buffer(v2_.size());
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, buffer.data(), 0, static_cast<uint32_t>(buffer.size()), &got)) << row.what;
  // The listed records must be present, but additional ones do not fail the row.
  for (const auto& [text, code] : row.records) EXPECT_TRUE(HasRecord(text, code)) << row.what << ": " << text;
  // A second read fails as well, whether the unit stayed on the metadata chain (and tries again) or
  // was left on the chain that refuses everything.
  EXPECT_FALSE(IOUnit::Read(unit, buffer.data(), 0, 16, &got)) << row.what;
  IOUnit::Release(unit);
}

// The corrupted-header text prints byte 2 of the first word, then the second word as a signed
// number. An intact marker 0x80000000 shows as -2147483648, and 0x40 in byte 7 makes 0x40000000,
// shown as 1073741824. The last three rows pass the header check and fail later, when the delta is
// opened.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileHeaders,
    ::testing::Values(
        HostileHeader{"byte 2 set", 0, 2, 1, 0xFFFFFFFFu,
                      {{"ReadAndInitializeMetadata - meta corrupted 1 -2147483648", 131}}},
        HostileHeader{"wrong marker", 0, 7, 0x40, 0xFFFFFFFFu,
                      {{"ReadAndInitializeMetadata - meta corrupted 0 1073741824", 131}}},
        HostileHeader{"seven bytes", 7, -1, 0, 0xFFFFFFFFu, {{"ReadAndInitializeMetadata - read incomplete 7", 104}}},
        HostileHeader{"header cut at 27 bytes", 27, -1, 0, 0xFFFFFFFFu,
                      {{"ReadAndInitializeMetadata - read incomplete 27", 104}}},
        HostileHeader{"delta size 0", 0, -1, 0, 0,
                      {{"AdjustHandleBlockEntry - m_deltaSize is 0", 87},
                       {"delta_open - InitializeDeltaData error", 131},
                       {"delta_open - error and close", 131}}},
        HostileHeader{"delta size beyond the stored bytes", 0, -1, 0, 0x7FFFFFF0u,
                      {{"delta_open - InitializeDeltaData error", 131}, {"delta_open - error and close", 131}}},
        HostileHeader{"no patch behind the header", 28, -1, 0, 0xFFFFFFFFu,
                      {{"delta_open - InitializeDeltaData error", 131}}}));

TEST_F(DeltaHeaderFiles, AFailedCheckLeavesTheMetadataChainSoTheNextReadTriesAgain) {
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(v1_, v2_));
  // Turns the marker into 0x80000001, which prints as -2147483647 in the record counted below.
  stored[4] = 1;
  const ArchiveHandle patch = MakeArchives(stored, v2_.size());
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(patch, kName, nullptr, 0, &unit), kOpenedFromArchive);
  Kestrune::File::SetErrorChain(nullptr);
  uint8_t buffer[16];
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 0, 16, &got));
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 0, 16, &got));
  // Two records for two reads prove that the header was checked again instead of the first failure
  // being remembered.
  EXPECT_EQ(CountRecords("ReadAndInitializeMetadata - meta corrupted 0 -2147483647"), 2u);
  EXPECT_TRUE(unit->Object()->top->flags & kLayerMetadata);
  IOUnit::Release(unit);
}

TEST_F(DeltaHeaderFiles, AFailedDeltaOpenRefusesEveryLaterOperation) {
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(v1_, v2_));
  // A delta size of zero passes the header check, so the unit leaves the metadata layer before the
  // delta open fails. Unlike a corrupted header, this failure is final for the unit.
  std::memset(&stored[8], 0, 4);
  const ArchiveHandle patch = MakeArchives(stored, v2_.size());
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(patch, kName, nullptr, 0, &unit), kOpenedFromArchive);
  uint8_t buffer[16];
  uint32_t got = 0;
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 0, 16, &got));
  // Cleared after the first read, which does leave records, so that the count of zero covers just
  // the later calls.
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_FALSE(IOUnit::Read(unit, buffer, 0, 16, &got));
  // All bits set is the size reported on failure.
  EXPECT_EQ(IOUnit::GetSize(unit), ~uint64_t{0});
  EXPECT_EQ(SFileTest::ArchiveRecordCount(), 0u);  // the null chain refuses without records
  IOUnit::Release(unit);
}

TEST_F(DeltaHeaderFiles, OpenFlagReadsTheHeaderAtOpen) {
  Bytes stored = DeltaTest::DeltaStored(DeltaTest::MakePatch(v1_, v2_));
  Bytes broken = stored;
  broken[2] = 3;
  {
    const ArchiveHandle patch = MakeArchives(stored, v2_.size());
    IOUnit* unit = nullptr;
    ASSERT_EQ(SFileOpenFileEx(patch, kName, nullptr, kIOOpenMetadataAtOpen, &unit), kOpenedFromArchive);
    // The metadata layer is already gone before any read, so the open itself made the switch.
    EXPECT_FALSE(unit->Object()->top->flags & kLayerMetadata);
    EXPECT_EQ(ReadAll(unit, v2_.size()), v2_);
    IOUnit::Release(unit);
    // MakeArchives uses the same two file names each time, so the first pair is closed before the
    // second is built. The unit is released first, and clearing the list drops the closed handles.
    for (ArchiveHandle h : open_) SFileCloseArchive(h);
    open_.clear();
  }
  const ArchiveHandle patch = MakeArchives(broken, v2_.size());
  IOUnit* unit = nullptr;
  Kestrune::File::SetErrorChain(nullptr);
  // With the header read at open, damage fails the open and leaves the unit null, where the
  // default mode would fail only at the first read. The header's own record is joined by one from
  // the open call.
  EXPECT_EQ(SFileOpenFileEx(patch, kName, nullptr, kIOOpenMetadataAtOpen, &unit), kOpenFailed);
  EXPECT_EQ(unit, nullptr);
  EXPECT_TRUE(HasRecord("ReadAndInitializeMetadata - meta corrupted 3 -2147483648", 131));
  EXPECT_TRUE(HasRecord(std::string("SFileOpenFileEx - ") + kName, 104));
}

TEST_F(DeltaHeaderFiles, RawDeltaArchivesReadThePatchData) {
  const Bytes patchBytes = DeltaTest::MakePatch(v1_, v2_);
  const ArchiveHandle patch = MakeArchives(DeltaTest::DeltaStored(patchBytes), v2_.size(), kArchiveOpenRawDeltas);
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(patch, kName, nullptr, 0, &unit), kOpenedFromArchive);
  // Such archives read the header at Open: the unit is on the delta chain at once.
  EXPECT_FALSE(unit->Object()->top->flags & kLayerMetadata);
  // The size is that of the patch data, not the v2 size declared for the entry.
  EXPECT_EQ(IOUnit::GetSize(unit), patchBytes.size());
  const Bytes raw = ReadAll(unit, patchBytes.size());
  // Must stop the test on a mismatch: a failed ReadAll returns an empty vector, and the next line
  // reads four bytes from it.
  ASSERT_EQ(raw, patchBytes);
  EXPECT_EQ(0, std::memcmp(raw.data(), "PTCH", 4));
  EXPECT_EQ(GetDeltaContext(unit->Object())->source, nullptr);  // no source is opened
  uint8_t before[16], after[16], expectedBefore[16], expectedAfter[16];
  // The digests of the content before and after patching are available even though no patch is
  // applied in this mode.
  ASSERT_TRUE(SFileGetPatchMD5s(unit, before, after));
  DeltaTest::Digest(v1_, expectedBefore);
  DeltaTest::Digest(v2_, expectedAfter);
  EXPECT_EQ(0, std::memcmp(before, expectedBefore, 16));
  EXPECT_EQ(0, std::memcmp(after, expectedAfter, 16));
  IOUnit::Release(unit);
}

// An ordinary file opens normally but has no digests to give, and a null unit is refused with
// false as well.
TEST_F(DeltaHeaderFiles, PatchDigestsNeedAPatch) {
  VekkaTest::ArchiveImageBuilder base;
  base.AddFile(kName, v1_);
  const ArchiveHandle h = Open("plain.vka", base, 0);
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(h, kName, nullptr, 0, &unit), kOpenedFromArchive);
  uint8_t before[16], after[16];
  EXPECT_FALSE(SFileGetPatchMD5s(unit, before, after));
  EXPECT_FALSE(SFileGetPatchMD5s(nullptr, before, after));
  IOUnit::Release(unit);
}

}  // namespace
