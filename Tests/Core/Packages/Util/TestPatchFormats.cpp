// Patch formats: recognition of chunked and legacy patches, the transforms, verification, lazy loading
// and a table of hostile patches. Fixtures come from the test-side writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Util/PatchRanges.h"
#include "Support/PatchWriter.h"

namespace {

using namespace Kestrune::Patch;
using PatchWriter::Bytes;
using PatchWriter::Triple;

// "abcd" and "abXd": equal sizes that differ in one byte, so a wrong source can have the right
// size and still fail its digest or CRC.
const Bytes kOld = {0x61, 0x62, 0x63, 0x64};
const Bytes kNew = {0x61, 0x62, 0x58, 0x64};

// The 48-byte example that turns "abcd" into "abXd".
Bytes WorkedExample() {
  // One triple adds four difference bytes to the old ones, modulo 256: 0x63 + 0xF5 = 0x158, which
  // leaves 0x58, 'X'. The size is 32 bytes of header, 12 of control and 4 of difference.
  return PatchWriter::MakeBsdiff({{4, 0, 0}}, {0x00, 0x00, 0xF5, 0x00}, {}, 4);
}

// Returns the message of CreatePatch, which is empty for an accepted patch. With out given, the
// caller owns the patch and must delete it; otherwise it is deleted here, and deleting null after
// a refusal does nothing.
std::string Recognise(const Bytes& patch, Patch** out = nullptr) {
  std::string message;
  auto* data = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(patch.size()), 0));
  if (!patch.empty()) std::memcpy(data, patch.data(), patch.size());
  PatchSource source;
  // The whole patch counts as loaded from the start, so the null stream has nothing to deliver.
  source.loaded = source.size = static_cast<uint32_t>(patch.size());
  source.data = data;
  source.ownsData = 1;
  source.stream = GetNullStream();
  Patch* p = CreatePatch(&source, &message);
  if (out) {
    *out = p;
  } else {
    delete p;
  }
  return message;
}

bool ApplyBytes(const Bytes& patch, const Bytes& source, Bytes* target, size_t targetSize) {
  // The 0xCC fill makes target bytes that the patch did not write stand out in a comparison.
  target->assign(targetSize, 0xCC);
  return ApplyPatchFromBuffer(patch.data(), static_cast<uint32_t>(patch.size()), target->data(),
                              static_cast<uint32_t>(targetSize), source.data(), static_cast<uint32_t>(source.size()));
}

// The newest record of the thread's error chain with category 4, or null.
Kestrune::File::ErrorRecord* TopRecord() {
  Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain();
  return r && r->category == Kestrune::File::kCategoryArchive ? r : nullptr;
}

TEST(PatchBsdiff, WorkedExampleTurnsAbcdIntoAbXd) {
  const Bytes patch = WorkedExample();
  ASSERT_EQ(patch.size(), 48u);
  Bytes out(4, 0);
  ASSERT_TRUE(ApplyBsdiff(patch.data(), 48, out.data(), 4, kOld.data(), 4));
  EXPECT_EQ(out, kNew);
}

TEST(PatchBsdiff, ZeroDifferenceReproducesTheSourcePrefix) {
  const Bytes source = {1, 2, 3, 4, 5, 6, 7, 8};
  // Zero differences leave the old bytes as they are. The source is longer than the target, so the
  // rest of it simply stays unused.
  const Bytes patch = PatchWriter::MakeBsdiff({{5, 0, 0}}, Bytes(5, 0), {}, 5);
  Bytes out(5, 0);
  ASSERT_TRUE(ApplyBsdiff(patch.data(), static_cast<uint32_t>(patch.size()), out.data(), 5, source.data(), 8));
  EXPECT_EQ(out, Bytes(source.begin(), source.begin() + 5));
}

// Add ranges that reach outside the old file keep the plain difference bytes there, as bspatch does.
TEST(PatchBsdiff, AddRangesOutsideTheOldFileUseTheDifferenceAlone) {
  // The third number of a triple moves the old position after its add and copy, so {0, 0, -1}
  // starts the next add at -1. In the second case this gives 7 alone, then old[0] to old[2]. In
  // "far past the end" the two seeks add up to 0xFFFFFFFE; a signed 32-bit position would wrap to
  // -2 and pick up old bytes from the third one on.
  struct Case {
    const char* name;
    Bytes old;
    std::vector<Triple> triples;
    Bytes diff;
    Bytes expected;
  } cases[] = {
      {"runs past the end", {'a', 'b'}, {{4, 0, 0}}, {0x01, 0x01, 0x78, 0x79}, {'b', 'c', 'x', 'y'}},
      {"starts before the start", {0x61, 0x62, 0x63, 0x64}, {{0, 0, -1}, {4, 0, 0}}, {7, 0, 0, 0},
       {7, 0x61, 0x62, 0x63}},
      {"seeks, then runs past the end", {0x61, 0x62, 0x63, 0x64}, {{0, 0, 1}, {4, 0, 0}}, {1, 2, 3, 4}, {0x63, 0x65, 0x67, 4}},
      {"starts before and ends after", {5, 6}, {{0, 0, -1}, {4, 0, 0}}, {1, 1, 1, 1}, {1, 6, 7, 1}},
      {"far past the end", {0x61, 0x62, 0x63, 0x64}, {{0, 0, 0x7FFFFFFF}, {0, 0, 0x7FFFFFFF}, {4, 0, 0}},
       {9, 8, 7, 6}, {9, 8, 7, 6}},
      {"far before the start", {0x61, 0x62}, {{0, 0, -0x7FFFFFFF}, {4, 0, 0}}, {9, 8, 7, 6}, {9, 8, 7, 6}},
      {"empty old file", {}, {{3, 0, 0}}, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.expected.size());
    const Bytes patch = PatchWriter::MakeBsdiff(c.triples, c.diff, {}, n);
    Bytes out(n, 0xCC);
    ASSERT_TRUE(ApplyBsdiff(patch.data(), static_cast<uint32_t>(patch.size()), out.data(), n, c.old.data(),
                            static_cast<uint32_t>(c.old.size())))
        << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
    // Made range by range, the same bytes.
    for (uint32_t range : {1u, 3u, 64u}) {
      ASSERT_TRUE(PatchWriter::ApplyBsdiffInRanges(patch.data(), static_cast<uint32_t>(patch.size()), false, 0, c.old, n,
                                                   range, &out))
          << c.name << " " << range;
      EXPECT_EQ(out, c.expected) << c.name << " " << range;
    }
  }
}

TEST(PatchBsdiff, ExtraBytesAndNegativeSeeksAreApplied) {
  // new = old[4..8) + "XY" + old[0..2): add 4 from 4, copy 2, seek back to 0, add 2.
  const Bytes source = {10, 11, 12, 13, 20, 21, 22, 23};
  // The seek counts from the position after the add: 4 + 4 - 8 = 0. The six zero difference bytes
  // serve both adds, four and then two.
  const Bytes patch = PatchWriter::MakeBsdiff({{0, 0, 4}, {4, 2, -8}, {2, 0, 0}}, Bytes(6, 0), {'X', 'Y'}, 8);
  Bytes out(8, 0);
  ASSERT_TRUE(ApplyBsdiff(patch.data(), static_cast<uint32_t>(patch.size()), out.data(), 8, source.data(), 8));
  EXPECT_EQ(out, (Bytes{20, 21, 22, 23, 'X', 'Y', 10, 11}));
  const Bytes expected = {20, 21, 22, 23, 'X', 'Y', 10, 11};
  for (uint32_t range : {1u, 3u, 5u}) {
    ASSERT_TRUE(PatchWriter::ApplyBsdiffInRanges(patch.data(), static_cast<uint32_t>(patch.size()), false, 0, source, 8,
                                                 range, &out));
    EXPECT_EQ(out, expected) << range;
  }
  // Any window of the new file, wherever it starts and ends against the ranges and the triples; none
  // past its end.
  BsdiffData data;
  BsdiffRangePlan plan;
  // The order is fixed: the data is opened first, the plan is made from it, and only then can
  // windows be applied. Data and plan are then reused for all windows.
  ASSERT_TRUE(data.Open(patch.data(), static_cast<uint32_t>(patch.size()), false, 0));
  ASSERT_TRUE(plan.Make(data, 8, 3));
  for (uint32_t first = 0; first <= 8; ++first) {
    // The bound of 9 includes one window for each start that ends a byte past the new file and
    // must be refused. An empty window is accepted, even at offset 8.
    for (uint32_t count = 0; first + count <= 9; ++count) {
      Bytes window(count, 0xCC);
      // The old file is read through a callback whose context pointer is not const, hence the
      // cast.
      const bool made = plan.Apply(data, first, window.data(), count, PatchWriter::ReadOld, const_cast<Bytes*>(&source), 8);
      ASSERT_EQ(made, first + count <= 8) << first << " " << count;
      if (made) {
        EXPECT_EQ(window, Bytes(expected.begin() + first, expected.begin() + first + count)) << first << " " << count;
      }
    }
  }
}

TEST(PatchChunked, AllTransformsOfTheWorkedExampleApply) {
  const Bytes bsdiff = WorkedExample();
  // All six patches must give the same target. The run-length size field holds the plain size in a
  // "PTCH" patch and the size plus 24 in a legacy one, and the writer's second argument has to
  // match. The legacy COPY and CPOG patches carry the target bytes themselves.
  struct Case {
    const char* name;
    Bytes patch;
  } cases[] = {
      {"PTCH BSDP", PatchWriter::MakePtch(kTagBSDP, bsdiff, kOld, kNew)},
      {"PTCH BSD0", PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(bsdiff, 0), kOld, kNew)},
      {"legacy BSDP", PatchWriter::MakeLegacy(kLegacyBSDP, bsdiff, kOld, 4)},
      {"legacy BSD0", PatchWriter::MakeLegacy(kLegacyBSD0, PatchWriter::EncodeRunLength(bsdiff, 24), kOld, 4)},
      {"legacy COPY", PatchWriter::MakeLegacy(kLegacyCOPY, kNew, kOld, 4)},
      {"legacy CPOG", PatchWriter::MakeLegacy(kLegacyCPOG, kNew, kOld, 4)},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_TRUE(ApplyBytes(c.patch, kOld, &out, 4)) << c.name;
    EXPECT_EQ(out, kNew) << c.name;
  }
}

TEST(PatchChunked, ObjectReportsItsFields) {
  const Bytes patch = PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew);
  Patch* p = CreatePatchFromBuffer(patch.data(), static_cast<uint32_t>(patch.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->GetTypeName(), "v2patch");
  EXPECT_EQ(p->GetSourceSize(), 4u);
  EXPECT_EQ(p->GetTargetSize(), 4u);
  EXPECT_EQ(p->GetTransformType(), kTagBSDP);
  // "XFRM" starts at 56, after 16 bytes of "PTCH" chunk and 40 bytes of "MD5_" chunk (8 of header
  // and two digests of 16). Its own header takes 12 bytes, so the data starts at 68.
  EXPECT_EQ(p->GetTransformDataOffset(), 56u + 12u);
  uint32_t length = 0;
  const uint8_t* data = p->GetTransformData(&length);
  EXPECT_EQ(length, 48u);
  // The object points into the caller's buffer and does not copy it, so patch has to outlive p.
  EXPECT_EQ(data, patch.data() + 68);
  delete p;

  const Bytes legacy = PatchWriter::MakeLegacy(kLegacyBSDP, WorkedExample(), kOld, 4);
  p = CreatePatchFromBuffer(legacy.data(), static_cast<uint32_t>(legacy.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->GetTypeName(), "legacy");
  // The legacy flag is reported as the tag of the same transform, so callers compare against one
  // set of types.
  EXPECT_EQ(p->GetTransformType(), kTagBSDP);
  EXPECT_EQ(p->GetTransformDataOffset(), 24u);
  delete p;
}

TEST(PatchChunked, ChunksBeforeTheTransformAreSkippedBySize) {
  Bytes other;
  PatchWriter::PutTag(other, MakeTag('N', 'O', 'T', 'E'));
  // The size counts the 8 header bytes too: 13 leaves 5 bytes of payload. The odd size puts "XFRM"
  // at offset 69, so the search must not expect aligned chunks.
  PatchWriter::PutU32(other, 13);
  other.resize(13, 'z');
  PatchWriter::PtchOptions options;
  options.betweenMD5AndXfrm = other;
  Bytes out;
  EXPECT_TRUE(ApplyBytes(PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew, options), kOld, &out, 4));
  EXPECT_EQ(out, kNew);

  // The same chunk with size 0 ends the search before "XFRM".
  PatchWriter::PutU32At(options.betweenMD5AndXfrm, 4, 0);
  EXPECT_EQ(Recognise(PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew, options)),
            "New style patch - couldn't find transform chunk");
}

TEST(PatchChunked, CopyCopiesOnlyBetweenEqualSizes) {
  const Bytes source = {9, 8, 7};
  // The "COPY" transform has no data of its own in a "PTCH" patch; the target is taken from the
  // source.
  const Bytes patch = PatchWriter::MakePtch(kTagCOPY, {}, source, source);
  Bytes out;
  ASSERT_TRUE(ApplyBytes(patch, source, &out, 3));
  EXPECT_EQ(out, source);

  // The chain belongs to the thread and outlives a call, so it is emptied first. Otherwise
  // TopRecord could return a record of an earlier test.
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_FALSE(ApplyBytes(patch, source, &out, 4));
  Kestrune::File::ErrorRecord* r = TopRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 1006);
  char expected[128];
  // The numbers are the transform type, the length of its data, the target size and the source
  // size: no data, 4 wanted, 3 given.
  std::snprintf(expected, sizeof expected, "ApplyTransform - apply patch error %u 0 4 3", kTagCOPY);
  EXPECT_STREQ(r->text, expected);
  Kestrune::File::SetErrorChain(nullptr);
}

TEST(PatchChunked, UnappliableAndUnknownTransforms) {
  Kestrune::File::SetErrorChain(nullptr);
  Bytes out;
  // A "COUP" patch is recognised and fails only when applied, and it leaves no record. The unknown
  // tag below fails too, but it does leave one.
  EXPECT_FALSE(ApplyBytes(PatchWriter::MakePtch(kTagCOUP, {}, kOld, kNew), kOld, &out, 4));
  EXPECT_EQ(Kestrune::File::GetErrorChain(), nullptr);  // no message for "COUP"

  EXPECT_FALSE(ApplyBytes(PatchWriter::MakePtch(MakeTag('Z', 'Z', 'Z', 'Z'), {1, 2}, kOld, kNew), kOld, &out, 4));
  Kestrune::File::ErrorRecord* r = TopRecord();
  ASSERT_NE(r, nullptr);
  char expected[128];
  // The 2 is the length of the {1, 2} payload; source and target have 4 bytes each.
  std::snprintf(expected, sizeof expected, "ApplyTransform - apply patch error %u 2 4 4", MakeTag('Z', 'Z', 'Z', 'Z'));
  EXPECT_STREQ(r->text, expected);
  Kestrune::File::SetErrorChain(nullptr);

  EXPECT_FALSE(ApplyBytes(PatchWriter::MakeLegacy(kLegacyCOUP, {}, kOld, 4), kOld, &out, 4));
}

TEST(PatchRecognition, MessagesOfEachRefusal) {
  // The flag is the first argument of MakeLegacy. Its optional last two are the header size and
  // the version, which the cases below set to wrong values.
  Bytes badFlag = PatchWriter::MakeLegacy(3, {}, kOld, 4);
  // The cases with two faults fix the order of the checks: header size, then version, then flag.
  // In the same way "MD5_" is looked for before "XFRM", so a patch without both reports the
  // missing "MD5_".
  struct Case {
    const char* name;
    Bytes patch;
    const char* message;
  } cases[] = {
      {"20 bytes", Bytes(20, 0x11), "Failed to read old-style header - too short?"},
      {"empty", Bytes{}, "Failed to read old-style header - too short?"},
      {"header size 23", PatchWriter::MakeLegacy(1, {}, kOld, 4, 23), "Old style patch - header size mismatch"},
      {"version 3", PatchWriter::MakeLegacy(1, {}, kOld, 4, 24, 3), "Old style patch - version mismatch"},
      {"size and version wrong", PatchWriter::MakeLegacy(1, {}, kOld, 4, 25, 3), "Old style patch - header size mismatch"},
      {"version 3, bad flag", PatchWriter::MakeLegacy(3, {}, kOld, 4, 24, 3), "Old style patch - version mismatch"},
      {"flag 3", badFlag, "Old style patch - Invalid flag for transform type"},
      {"flag 64", PatchWriter::MakeLegacy(64, {}, kOld, 4), "Old style patch - Invalid flag for transform type"},
      {"no MD5_", PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew, {{}, true, false}),
       "New style patch - couldn't find MD5 chunk"},
      {"no XFRM", PatchWriter::MakePtch(kTagBSDP, {}, kOld, kNew, {{}, false, true}),
       "New style patch - couldn't find transform chunk"},
  };
  for (const Case& c : cases) EXPECT_EQ(Recognise(c.patch), c.message) << c.name;

  // A "PTCH" chunk alone: the search runs off the end looking for "MD5_".
  Bytes ptchOnly = PatchWriter::MakePtch(kTagBSDP, {}, kOld, kNew, {{}, true, true});
  EXPECT_EQ(Recognise(ptchOnly), "New style patch - couldn't find MD5 chunk");
  // An "MD5_" chunk cut short counts as missing.
  Bytes cutMD5 = PatchWriter::MakePtch(kTagBSDP, {}, kOld, kNew, {{}, false, true});
  // The "PTCH" chunk takes 16 bytes and the "MD5_" chunk needs 40, so this cut is one byte short.
  cutMD5.resize(16 + 39);
  EXPECT_EQ(Recognise(cutMD5), "New style patch - couldn't find MD5 chunk");
}

TEST(PatchRecognition, TransformChunkMustFitThePatch) {
  const Bytes good = PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew);
  // 0, 8 and 11 are smaller than the 12-byte chunk header, 12 + 49 claims one byte more than the
  // 48 present, and the largest value would wrap when added to an offset.
  for (uint32_t size : {0u, 8u, 11u, 12u + 49u, 0xFFFFFFFFu}) {
    Bytes patch = good;
    PatchWriter::PutU32At(patch, 56 + 4, size);
    EXPECT_EQ(Recognise(patch), "New style patch - couldn't find transform chunk") << size;
  }
  Patch* p = nullptr;
  // The unchanged patch is accepted, which shows that the size field alone caused the refusals
  // above.
  EXPECT_EQ(Recognise(good, &p), "");
  ASSERT_NE(p, nullptr);
  delete p;
}

TEST(PatchVerify, WrongSourceGivesBothDigests) {
  const Bytes patch = PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew);
  Patch* p = CreatePatchFromBuffer(patch.data(), static_cast<uint32_t>(patch.size()));
  ASSERT_NE(p, nullptr);
  std::string message;
  EXPECT_TRUE(p->Verify(kOld.data(), 4, &message));
  EXPECT_TRUE(message.empty());
  EXPECT_FALSE(p->Verify(kNew.data(), 4, &message));
  char expectedHex[33], actualHex[33];
  // The %32 limits fit the 33-byte buffers. The result counts conversions only and says nothing
  // about the text after the second one, so the length and the closing parenthesis are checked
  // separately.
  ASSERT_EQ(std::sscanf(message.c_str(), "(MD5 mismatch: expected 0x%32[0-9A-F], actual 0x%32[0-9A-F].)", expectedHex,
                        actualHex),
            2)
      << message;
  EXPECT_EQ(std::strlen(expectedHex), 32u);
  EXPECT_EQ(std::strlen(actualHex), 32u);
  EXPECT_STRNE(expectedHex, actualHex);
  EXPECT_EQ(message.back(), ')');
  delete p;

  const Bytes legacy = PatchWriter::MakeLegacy(kLegacyBSDP, WorkedExample(), kOld, 4);
  p = CreatePatchFromBuffer(legacy.data(), static_cast<uint32_t>(legacy.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Verify(kOld.data(), 4, &message));
  // Same size, different bytes: only the CRC can tell this source apart. Legacy patches print it
  // in lower-case hex, the digests above are upper case.
  EXPECT_FALSE(p->Verify(kNew.data(), 4, &message));
  char expected[96];
  std::snprintf(expected, sizeof expected, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                Kestrune::Hash::CRC32(0, kOld.data(), 4), Kestrune::Hash::CRC32(0, kNew.data(), 4));
  EXPECT_EQ(message, expected);
  delete p;
}

TEST(PatchVerify, ResultDigestOfTheMD5Chunk) {
  // Patch chains check the result against the target digest: a patch whose "MD5_" chunk names another
  // target is caught there, though the transform itself applies.
  Bytes patch = PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew);
  uint8_t sourceMD5[16], targetMD5[16], actual[16];
  uint32_t sourceSize = 0, targetSize = 0;
  ASSERT_TRUE(ReadPatchSizesFromMemory(patch.data(), static_cast<uint32_t>(patch.size()), &sourceSize, &targetSize));
  EXPECT_EQ(sourceSize, 4u);
  EXPECT_EQ(targetSize, 4u);
  ASSERT_TRUE(ReadPatchMD5sFromMemory(patch.data(), static_cast<uint32_t>(patch.size()), sourceMD5, targetMD5));
  Bytes out;
  ASSERT_TRUE(ApplyBytes(patch, kOld, &out, 4));
  Kestrune::Hash::MD5(actual, out.data(), 4);
  EXPECT_EQ(std::memcmp(actual, targetMD5, 16), 0);

  // In the "MD5_" chunk 8 bytes of header and 16 of source digest come before the target digest,
  // so its first byte is at 16 + 24 = 40.
  patch[16 + 24] ^= 1;  // damage the target digest
  // Applying still succeeds, as it does not compare the result with the target digest. A caller
  // that needs this certainty must compare the digests itself, as shown here.
  ASSERT_TRUE(ApplyBytes(patch, kOld, &out, 4));
  ASSERT_TRUE(ReadPatchMD5sFromMemory(patch.data(), static_cast<uint32_t>(patch.size()), sourceMD5, targetMD5));
  EXPECT_NE(std::memcmp(actual, targetMD5, 16), 0);

  // The bytes of the digests must lie inside the data.
  EXPECT_FALSE(ReadPatchMD5sFromMemory(patch.data(), 16 + 39, sourceMD5, targetMD5));
  EXPECT_FALSE(ReadPatchSizesFromMemory(patch.data(), 15, &sourceSize, &targetSize));
}

TEST(PatchLegacy, ApplyChecksSizesAndSourceCRC) {
  const Bytes patch = PatchWriter::MakeLegacy(kLegacyBSDP, WorkedExample(), kOld, 4);
  Bytes out;
  EXPECT_TRUE(ApplyBytes(patch, kOld, &out, 6));  // a larger target buffer is fine
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), kNew);
  EXPECT_FALSE(ApplyBytes(patch, kOld, &out, 3));                     // target too small
  EXPECT_FALSE(ApplyBytes(patch, Bytes{0x61, 0x62, 0x63}, &out, 4));  // source size
  // The size is right and only the last byte differs, so this case depends on the CRC check.
  EXPECT_FALSE(ApplyBytes(patch, Bytes{0x61, 0x62, 0x63, 0x65}, &out, 4));  // source CRC
  // COPY carries the target: it must fit the buffer.
  EXPECT_FALSE(ApplyBytes(PatchWriter::MakeLegacy(kLegacyCOPY, Bytes(5, 1), kOld, 4), kOld, &out, 4));
  // BSDP and BSD0 need at least 32 bytes of patch.
  EXPECT_FALSE(ApplyBytes(PatchWriter::MakeLegacy(kLegacyBSDP, Bytes(7, 0), kOld, 4), kOld, &out, 4));
}

TEST(PatchRunLength, DecodesRunsAndClipsTheLast) {
  // The input is a little-endian size with s added, then runs. A control byte with the top bit set
  // is followed by (b & 0x7F) + 1 literal bytes; without it, b + 1 zeros are meant. In the first
  // case 0x81 gives two literals and 0x04 five zeros, the 7 bytes promised. A run may exceed the
  // size and is clipped, but runs that give too little are an error: 0x7F makes at most 128 zeros,
  // one short of 0x81.
  struct Case {
    const char* name;
    Bytes input;
    uint32_t s;
    bool ok;
    Bytes decoded;
  } cases[] = {
      {"literal and zeros", {7, 0, 0, 0, 0x81, 'a', 'b', 0x04}, 0, true, {'a', 'b', 0, 0, 0, 0, 0}},
      {"legacy s = 24", {24 + 3, 0, 0, 0, 0x82, 1, 2, 3}, 24, true, {1, 2, 3}},
      {"last run clipped", {3, 0, 0, 0, 0x7F}, 0, true, {0, 0, 0}},
      {"literal clipped", {2, 0, 0, 0, 0x83, 5, 6, 7, 8}, 0, true, {5, 6}},
      {"empty", {0, 0, 0, 0}, 0, true, {}},
      {"runs end before the size", {4, 0, 0, 0, 0x80, 9}, 0, false, {}},
      {"zero run ends before the size", {9, 0, 0, 0, 0x02, 0x81, 1, 2}, 0, false, {}},
      {"legacy runs end before the size", {24 + 4, 0, 0, 0, 0x82, 1, 2, 3}, 24, false, {}},
      {"runs after the size are ignored", {2, 0, 0, 0, 0x01, 0x81, 7, 7}, 0, true, {0, 0}},
      {"size field below s", {23, 0, 0, 0, 0x00}, 24, false, {}},
      {"no size field", {1, 0, 0}, 0, false, {}},
      {"literal past the input", {5, 0, 0, 0, 0x84, 1, 2}, 0, false, {}},
      {"size beyond what the runs can give", {0x81, 0, 0, 0, 0x7F}, 0, false, {}},
      {"huge size", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x7F}, 0, false, {}},
  };
  for (const Case& c : cases) {
    // length goes in as the packed size and comes back as the decoded size.
    uint32_t length = static_cast<uint32_t>(c.input.size());
    uint8_t* out = DecodeRunLength(c.input.data(), &length, c.s);
    EXPECT_EQ(out != nullptr, c.ok) << c.name;
    if (out) {
      EXPECT_EQ(Bytes(out, out + length), c.decoded) << c.name;
      // The decoded buffer belongs to the caller and comes from the Kestrune allocator, so it must
      // go back there.
      KESTRUNE_FREE(out);
    }
    // Read in place, the packed data is refused alike and reads as the same bytes, from any offset.
    BsdiffData packed;
    ASSERT_EQ(packed.Open(c.input.data(), static_cast<uint32_t>(c.input.size()), true, c.s), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(packed.Size(), c.decoded.size()) << c.name;
    for (size_t from = 0; from <= c.decoded.size(); ++from) {
      BsdiffData::Cursor cursor(packed);
      // The buffer is first one byte longer than what remains, and that read must fail as a whole.
      // After pop_back it fits, and the same cursor must still deliver the bytes. At the last
      // offset this becomes an empty read, which succeeds.
      Bytes tail(c.decoded.size() - from + 1, 0xCC);
      EXPECT_FALSE(cursor.Read(from, tail.data(), static_cast<uint32_t>(tail.size()))) << c.name;
      tail.pop_back();
      ASSERT_TRUE(cursor.Read(from, tail.data(), static_cast<uint32_t>(tail.size()))) << c.name;
      EXPECT_EQ(tail, Bytes(c.decoded.begin() + from, c.decoded.end())) << c.name << " " << from;
    }
  }
  // The writer's packing round-trips; a legacy size field of 24 + n gives n bytes.
  Bytes data(1000);
  // Zero runs of 150 are longer than the 128 a control byte can express, and so are the literal
  // stretches, so both kinds have to be split. At i = 256 the cast also gives a single zero
  // between literals.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 300 < 150) ? 0 : static_cast<uint8_t>(i);
  const Bytes packed = PatchWriter::EncodeRunLength(data, 24);
  uint32_t length = static_cast<uint32_t>(packed.size());
  uint8_t* out = DecodeRunLength(packed.data(), &length, 24);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out, out + length), data);
  KESTRUNE_FREE(out);
}

// A stream that serves a patch from a vector and counts what it was asked for.
class CountingStream : public IStream {
 public:
  // Only a reference is kept, so the vector must outlive the stream.
  explicit CountingStream(const Bytes& bytes) : bytes_(bytes) {}
  uint32_t Query() override { return 1; }
  uint32_t Read(uint32_t offset, void* destination, uint32_t count) override {
    ++calls;
    // An offset past the end returns 0 before the subtraction below could wrap. A request that
    // crosses the end gets a short count, not an error.
    if (offset > bytes_.size()) return 0;
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(bytes_.size() - offset));
    if (n) std::memcpy(destination, bytes_.data() + offset, n);
    // The end of the farthest read so far, which shows how much of the patch was really needed. It
    // is a position, not a total of bytes.
    highest = std::max(highest, offset + n);
    return n;
  }
  int calls = 0;
  uint32_t highest = 0;

 private:
  const Bytes& bytes_;
};

TEST(PatchSourceLoading, BytesAreLoadedOnlyAsNeeded) {
  const Bytes patch = PatchWriter::MakePtch(kTagBSDP, WorkedExample(), kOld, kNew);
  CountingStream stream(patch);
  PatchSource source;
  // loaded is not set here, unlike in Recognise: the buffer has room for the whole patch but holds
  // none of it yet.
  source.size = static_cast<uint32_t>(patch.size());
  source.data = static_cast<uint8_t*>(KESTRUNE_ALLOC(source.size, 0));
  source.ownsData = 1;
  source.stream = &stream;
  std::string message;
  Patch* p = CreatePatch(&source, &message);
  ASSERT_NE(p, nullptr) << message;
  EXPECT_EQ(source.data, nullptr);  // taken over
  // Recognition reads up to the end of the "XFRM" header at 68 and leaves the 48 bytes of
  // transform data to Apply.
  EXPECT_EQ(stream.highest, 56u + 12u);
  EXPECT_EQ(p->Source().loaded, 68u);
  Bytes out(4, 0);
  ASSERT_TRUE(p->Apply(kOld.data(), 4, out.data(), 4));
  EXPECT_EQ(out, kNew);
  EXPECT_EQ(p->Source().loaded, patch.size());

  // Reads past the end fail without asking the stream.
  const int calls = stream.calls;
  uint8_t byte;
  EXPECT_FALSE(p->Source().ReadAt(p->Source().size, &byte, 1));
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look like a range that is already loaded.
  // The check must not rely on the plain sum.
  EXPECT_FALSE(p->Source().EnsureLoaded(0xFFFFFFF0u, 0x20));
  EXPECT_EQ(stream.calls, calls);
  delete p;

  // A stream that cannot deliver makes recognition fail cleanly.
  Bytes empty;
  // The size claims a full patch, but each read returns 0 bytes. The result is the same message as
  // for a patch that is too short.
  CountingStream dry(empty);
  PatchSource broken;
  broken.size = static_cast<uint32_t>(patch.size());
  broken.data = static_cast<uint8_t*>(KESTRUNE_ALLOC(broken.size, 0));
  broken.ownsData = 1;
  broken.stream = &dry;
  EXPECT_EQ(CreatePatch(&broken, &message), nullptr);
  EXPECT_EQ(message, "Failed to read old-style header - too short?");
  EXPECT_EQ(broken.data, nullptr);  // released
}

TEST(PatchChunkSearch, WrappingSizesEndTheSearch) {
  // A chunk whose size would wrap a 32-bit offset back to the start.
  Bytes data;
  PatchWriter::PutTag(data, MakeTag('A', 'A', 'A', 'A'));
  PatchWriter::PutU32(data, 0xFFFFFFF8u);
  PatchWriter::PutTag(data, MakeTag('B', 'B', 'B', 'B'));
  PatchWriter::PutU32(data, 0xFFFFFFFFu);
  uint32_t offset = 0;
  ChunkHeader header;
  EXPECT_FALSE(FindChunkInMemory(data.data(), static_cast<uint32_t>(data.size()), kTagXFRM, &offset, &header));
  // From offset 8 the next chunk would be at 8 + 0xFFFFFFFF, which is 7 in 32 bits. The search
  // must stop there, not move backwards.
  offset = 8;
  EXPECT_FALSE(FindChunkInMemory(data.data(), static_cast<uint32_t>(data.size()), kTagXFRM, &offset, &header));
  // offset is passed by pointer, both as the start and for the result, so it is set again before
  // each search.
  offset = 0;
  ASSERT_TRUE(FindChunkInMemory(data.data(), static_cast<uint32_t>(data.size()), MakeTag('A', 'A', 'A', 'A'), &offset,
                                &header));
  // A chunk is found by its tag even if its size goes beyond the data, so the caller has to check
  // the size before using the contents.
  EXPECT_EQ(header.size, 0xFFFFFFF8u);
}

// Hostile patches: each must fail without a crash, an out-of-bounds access or a hang.
TEST(PatchHostile, MalformedPatchesFail) {
  const uint32_t n = 4;
  auto bsdp = [](const Bytes& bsdiff) { return PatchWriter::MakePtch(kTagBSDP, bsdiff, kOld, kNew); };
  // Takes a copy and overwrites one 8-byte little-endian header field: magic at 0, control length
  // at 8, difference length at 16, target size at 24. After the 32 header bytes the good example
  // has 16 left, so a difference length of 5 beside 12 bytes of control is one too many.
  auto withHeader = [](Bytes b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  const Bytes good = WorkedExample();
  Bytes wrapping = PatchWriter::MakePtch(kTagBSDP, good, kOld, kNew);
  // 16 + 0xFFFFFFF0 is 0 in 32 bits. An unchecked search for "XFRM" would return to the first
  // chunk and go round forever.
  PatchWriter::PutU32At(wrapping, 16 + 4, 0xFFFFFFF0u);  // "MD5_" size wraps back before "PTCH"
  Bytes bigRle = PatchWriter::EncodeRunLength(good, 0);
  PatchWriter::PutU32At(bigRle, 0, 0x7FFFFFFFu);
  Bytes tinyLegacyRle = PatchWriter::EncodeRunLength(good, 24);
  // Taking 24 from a size field of 10 would wrap to a huge unsigned length, so the field has to be
  // compared first.
  PatchWriter::PutU32At(tinyLegacyRle, 0, 10);
  // Several cases differ from a valid patch by a single byte or count, so that one check has to
  // catch them. The "not consumed" cases would make the right number of target bytes and fail only
  // because input is left over.
  struct Case {
    const char* name;
    Bytes patch;
  } cases[] = {
      {"bsdiff magic", bsdp(withHeader(good, 0, 0x3034464649445342ull + 1))},
      {"negative control length", bsdp(withHeader(good, 8, 0x80000004u))},
      {"negative difference length", bsdp(withHeader(good, 16, 0x80000004u))},
      {"control length past the data", bsdp(withHeader(good, 8, 0x7FFFFFF0u))},
      {"difference length past the data", bsdp(withHeader(good, 16, 0x7FFFFFF0u))},
      {"control + difference past the data", bsdp(withHeader(good, 16, 5))},
      {"target size mismatch", bsdp(withHeader(good, 24, 5))},
      {"negative target size", bsdp(withHeader(good, 24, 0x80000004u))},
      {"short bsdiff", bsdp(Bytes(good.begin(), good.begin() + 31))},
      {"no triple", bsdp(PatchWriter::MakeBsdiff({}, {}, {}, n))},
      {"control not consumed", bsdp(PatchWriter::MakeBsdiff({{4, 0, 0}}, Bytes(4, 0), {}, n, Bytes(12, 0)))},
      {"difference not consumed", bsdp(PatchWriter::MakeBsdiff({{4, 0, 0}}, Bytes(5, 0), {}, n))},
      {"extra not consumed", bsdp(PatchWriter::MakeBsdiff({{4, 0, 0}}, Bytes(4, 0), {1}, n))},
      {"add past new size", bsdp(PatchWriter::MakeBsdiff({{5, 0, 0}}, Bytes(5, 0), {}, n))},
      {"add past difference block", bsdp(PatchWriter::MakeBsdiff({{4, 0, 0}}, Bytes(3, 0), {}, n))},
      {"huge add", bsdp(PatchWriter::MakeBsdiff({{0x7FFFFFFF, 0, 0}}, Bytes(4, 0), {}, n))},
      {"negative add", bsdp(PatchWriter::MakeBsdiff({{-1, 0, 0}, {4, 0, 0}}, Bytes(4, 0), {}, n))},
      {"negative copy", bsdp(PatchWriter::MakeBsdiff({{0, -1, 0}, {4, 0, 0}}, Bytes(4, 0), {}, n))},
      {"copy past new size", bsdp(PatchWriter::MakeBsdiff({{0, 5, 0}}, {}, Bytes(5, 0), n))},
      {"copy past extra block", bsdp(PatchWriter::MakeBsdiff({{0, 4, 0}}, {}, Bytes(3, 0), n))},
      {"wrapping chunk size", wrapping},
      {"run-length size beyond its runs", PatchWriter::MakePtch(kTagBSD0, bigRle, kOld, kNew)},
      {"run-length of nothing", PatchWriter::MakePtch(kTagBSD0, {1, 0}, kOld, kNew)},
      {"legacy run-length size below 24", PatchWriter::MakeLegacy(kLegacyBSD0, tinyLegacyRle, kOld, 4)},
      {"legacy bsdiff target mismatch", PatchWriter::MakeLegacy(kLegacyBSDP, withHeader(good, 24, 3), kOld, 3)},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_FALSE(ApplyBytes(c.patch, kOld, &out, 4)) << c.name;
    // Range by range, the plan refuses every one of them before a byte is made.
    for (uint32_t range : {1u, 3u}) EXPECT_FALSE(PatchWriter::ApplyPatchInRanges(c.patch, kOld, range, &out)) << c.name;
  }
  // The refusals above may leave records in the thread's chain; it is emptied so that later tests
  // do not find them.
  Kestrune::File::SetErrorChain(nullptr);
}

TEST(PatchHostile, EveryTruncationOfValidPatchesFails) {
  // This uses all three blocks: add 2, copy 'Q', add 1. The result is "abQc", not kNew, so the
  // test below compares the two ways of applying with each other.
  const Bytes bsdiff = PatchWriter::MakeBsdiff({{2, 1, 0}, {1, 0, 0}}, {0, 0, 0}, {'Q'}, 4);
  const Bytes patches[] = {
      PatchWriter::MakePtch(kTagBSDP, bsdiff, kOld, kNew),
      PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(bsdiff, 0), kOld, kNew),
      PatchWriter::MakeLegacy(kLegacyBSDP, bsdiff, kOld, 4),
      // A legacy patch carries no digest of its target, so only the run-length data can show a cut.
      PatchWriter::MakeLegacy(kLegacyBSD0, PatchWriter::EncodeRunLength(bsdiff, 24), kOld, 4),
  };
  for (const Bytes& full : patches) {
    Bytes out;
    // The whole patch must work first, or the failures of the cut ones would prove nothing.
    ASSERT_TRUE(ApplyBytes(full, kOld, &out, 4));
    Bytes ranged;
    ASSERT_TRUE(PatchWriter::ApplyPatchInRanges(full, kOld, 3, &ranged));
    EXPECT_EQ(ranged, out);
    // Runs from the empty patch to one that lacks only its last byte.
    for (size_t cut = 0; cut < full.size(); ++cut) {
      // Heap copies of exactly the cut length, so the sanitizer sees any read past the end.
      Bytes part(full.begin(), full.begin() + cut);
      part.shrink_to_fit();
      EXPECT_FALSE(ApplyBytes(part, kOld, &out, 4)) << cut;
      EXPECT_FALSE(PatchWriter::ApplyPatchInRanges(part, kOld, 3, &out)) << cut;
    }
  }
}

}  // namespace
