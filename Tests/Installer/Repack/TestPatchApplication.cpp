// Patch application by transform code: bytes that are no patch, empty and zero-target patches, the
// copy and Ogg transforms without a source, verified and failed bsdiff-type patches, unknown codes, and
// which patches need their source. Patches come from the project's patch writer over the output of
// the outside bsdiff tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Foundation/StringUtils.h"
#include "Repack/PatchApplication.h"
#include "Shared/OggConverter/OggConverter.h"

namespace {

using PatchWriter::Bytes;
using namespace Kestrune::Patch;

Bytes ToBytes(const Kestrune::Util::Buffer<0, unsigned char>& buffer) {
  return buffer.size == 0 ? Bytes() : Bytes(buffer.data, buffer.data + buffer.size);
}

class PatchApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-patchapply-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    old_ = PatchWriter::MakeOldFile(20000, 7);
    new_ = PatchWriter::MakeNewFile(old_, 8);
    Bytes standard;
    ASSERT_TRUE(PatchWriter::RunBsdiff(folder_, old_, new_, &standard));
    ASSERT_TRUE(PatchWriter::ConvertStandardBsdiff(standard, &bsdiff_));
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0); }

  InstallerStatus Apply(const Bytes& patch, const Bytes& source, Kestrune::Util::Buffer<0, unsigned char>& out) {
    return VLUpdate::ApplyPatch("Data\\file.dat", source.data(), uint32_t(source.size()), patch.data(),
                                uint32_t(patch.size()), out);
  }

  std::string folder_;
  Bytes old_, new_, bsdiff_;
};

TEST_F(PatchApplication, ResultsByTransform) {
  const std::string prefix = FormatLocalizedString("{ErrorApplyingPatch%s} ", "Data\\file.dat");
  Bytes wrongSource = old_;
  wrongSource[100] ^= 1;
  const Bytes copy = PatchWriter::MakePtch(kTagCOPY, new_, Bytes(), new_);
  Bytes shortCopy = PatchWriter::MakePtch(kTagCOPY, Bytes(new_.begin(), new_.begin() + 100), Bytes(), new_);
  struct Case {
    const char* name;
    Bytes patch;
    Bytes source;
    int code;
    const Bytes* result;     // expected output on success
    const char* textStart;   // expected start of the message after the prefix (errors)
    std::string textEnd;     // expected end of the message (errors)
  };
  const std::string bsdiffFailed =
      FormatLocalizedString("(PTCApply_BSDiff failed.) {ContactTechSupport} (VLUpdate::PTCApply)");
  const std::vector<Case> cases = {
      {"bsdp", PatchWriter::MakePtch(kTagBSDP, bsdiff_, old_, new_), old_, 0, &new_, nullptr, ""},
      {"bsd0", PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(bsdiff_, 0), old_, new_), old_, 0, &new_,
       nullptr, ""},
      {"legacy bsd0", PatchWriter::MakeLegacy(kLegacyBSD0, PatchWriter::EncodeRunLength(bsdiff_, 24), old_, uint32_t(new_.size())),
       old_, 0, &new_, nullptr, ""},
      {"bsd0 over a wrong source", PatchWriter::MakePtch(kTagBSDP, bsdiff_, old_, new_), wrongSource, 3, nullptr,
       "(MD5 mismatch: expected 0x", bsdiffFailed},
      {"coup verifies but is not applied", PatchWriter::MakePtch(kTagCOUP, bsdiff_, old_, new_), old_, 3, nullptr, "",
       bsdiffFailed},
      {"copy without a source", copy, Bytes(), 0, &new_, nullptr, ""},
      {"copy shorter than its target", shortCopy, Bytes(), 3, nullptr, "(Patch data too short.)", "(VLUpdate::PTCApply_Copy)"},
      {"unknown code ABCD", PatchWriter::MakePtch(MakeTag('A', 'B', 'C', 'D'), new_, old_, new_), old_, 3, nullptr,
       "(Unknown patch type: 1145258561.)", "(VLUpdate::PTCApply)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kestrune::Util::Buffer<0, unsigned char> out;
    const InstallerStatus status = Apply(c.patch, c.source, out);
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.result != nullptr) {
      EXPECT_EQ(ToBytes(out), *c.result);
      continue;
    }
    EXPECT_EQ(status.action.code, kActionFileOperation);
    ASSERT_EQ(status.message.rfind(prefix + c.textStart, 0), 0u) << status.message;
    ASSERT_GE(status.message.size(), c.textEnd.size());
    EXPECT_EQ(status.message.substr(status.message.size() - c.textEnd.size()), c.textEnd) << status.message;
  }
}

TEST_F(PatchApplication, BytesThatAreNoPatchAndEmptyTargets) {
  Kestrune::Util::Buffer<0, unsigned char> out;
  // Not a patch: the bytes themselves, whatever the source.
  const Bytes plain = {'p', 'l', 'a', 'i', 'n'};
  EXPECT_EQ(Apply(plain, old_, out).code, 0);
  EXPECT_EQ(ToBytes(out), plain);
  EXPECT_FALSE(VLUpdate::PatchNeedsSourceData(plain.data(), uint32_t(plain.size())));
  // Nothing: an empty output.
  EXPECT_EQ(Apply(Bytes(), old_, out).code, 0);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.data, nullptr);
  // A target size of 0 leaves the output as it was, even over a source the patch would refuse.
  EXPECT_EQ(Apply(plain, old_, out).code, 0);
  const Bytes zero = PatchWriter::MakePtch(kTagBSDP, bsdiff_, old_, Bytes());
  EXPECT_EQ(Apply(zero, Bytes(3, 'x'), out).code, 0);
  EXPECT_EQ(ToBytes(out), plain);
}

TEST_F(PatchApplication, OggTransformGivesTheWavFile) {
  Bytes pcm;
  for (int i = 0; i < 8000; ++i) {
    const int16_t s = int16_t((i * 37) % 2000 - 1000);
    pcm.push_back(uint8_t(s));
    pcm.push_back(uint8_t(uint16_t(s) >> 8));
  }
  ASSERT_TRUE(PatchWriter::WriteFile(folder_ + "/t.raw", pcm));
  ASSERT_EQ(std::system(("oggenc -Q -r -B 16 -C 1 -R 8000 -o '" + folder_ + "/t.ogg' '" + folder_ + "/t.raw'").c_str()), 0);
  Bytes ogg;
  ASSERT_TRUE(PatchWriter::ReadFile(folder_ + "/t.ogg", &ogg));
  Kestrune::Util::Buffer<0, unsigned char> wav;
  ASSERT_TRUE(ConvertOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), wav));
  // The target size of the patch is only a size to allocate: the decoder sizes the output.
  const Bytes patch = PatchWriter::MakePtch(kTagCPOG, ogg, Bytes(), Bytes(16, 0));
  EXPECT_FALSE(VLUpdate::PatchNeedsSourceData(patch.data(), uint32_t(patch.size())));
  Kestrune::Util::Buffer<0, unsigned char> out;
  EXPECT_EQ(Apply(patch, Bytes(), out).code, 0);
  EXPECT_EQ(ToBytes(out), ToBytes(wav));
  // Data that does not decode: the decoder's status.
  const Bytes bad = PatchWriter::MakePtch(kTagCPOG, Bytes(100, 'q'), Bytes(), Bytes(16, 0));
  const InstallerStatus status = Apply(bad, Bytes(), out);
  EXPECT_EQ(status.code, 3);
  EXPECT_NE(status.message.find("(InstallerDecompressOgg)"), std::string::npos) << status.message;
}

TEST_F(PatchApplication, WhichPatchesNeedTheirSource) {
  struct Case {
    uint32_t code;
    bool needs;
  };
  for (const Case& c : {Case{kTagBSD0, true}, Case{kTagBSDP, true}, Case{kTagCOUP, true}, Case{kTagCOPY, false},
                        Case{kTagCPOG, false}, Case{MakeTag('A', 'B', 'C', 'D'), true}}) {
    const Bytes patch = PatchWriter::MakePtch(c.code, bsdiff_, old_, new_);
    EXPECT_EQ(VLUpdate::PatchNeedsSourceData(patch.data(), uint32_t(patch.size())), c.needs) << std::hex << c.code;
  }
  EXPECT_FALSE(VLUpdate::PatchNeedsSourceData(nullptr, 0));
}

// Whether a file is surely no patch, read only where the patch reader would look first, as the whole
// file would be judged: long patches (new style, with chunks before the transform, and old style) and
// a "PTCH" chunk that the reader would look into further are not; plain bytes, with a first chunk
// header that sends the search far into the file or past its end, are.
TEST_F(PatchApplication, FilesThatAreSurelyNoPatch) {
  Bytes large;
  while (large.size() < 300000) PatchWriter::Append(large, new_);
  PatchWriter::PtchOptions padded;
  padded.betweenMD5AndXfrm = Bytes(70000, 0);
  PatchWriter::PutU32At(padded.betweenMD5AndXfrm, 0, MakeTag('P', 'A', 'D', ' '));
  PatchWriter::PutU32At(padded.betweenMD5AndXfrm, 4, 70000);
  PatchWriter::PtchOptions noMD5;
  noMD5.omitMD5 = true;
  const auto withFirstChunk = [&](uint32_t size) {
    Bytes out = large;
    PatchWriter::PutU32At(out, 0, MakeTag('D', 'A', 'T', 'A'));
    PatchWriter::PutU32At(out, 4, size);
    return out;
  };
  struct Case {
    const char* name;
    Bytes file;
    bool surelyNone;
  };
  const Case cases[] = {
      {"a copy patch", PatchWriter::MakePtch(kTagCOPY, large, Bytes(), large), false},
      {"a transform far into the file", PatchWriter::MakePtch(kTagCOPY, large, Bytes(), large, padded), false},
      {"a patch chunk without the rest", PatchWriter::MakePtch(kTagCOPY, large, Bytes(), large, noMD5), false},
      {"an old-style copy patch", PatchWriter::MakeLegacy(kLegacyCOPY, large, Bytes(), uint32_t(large.size())), false},
      {"plain bytes", large, true},
      {"a first chunk far into the file", withFirstChunk(200000), true},
      {"a first chunk past the end", withFirstChunk(0x7FFFFFF0u), true},
      {"a few bytes", Bytes(large.begin(), large.begin() + 10), true},
  };
  struct Memory {
    const Bytes* bytes;
    int reads;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory memory{&c.file, 0};
    const auto read = [](void* context, uint64_t offset, void* destination, uint32_t count) {
      Memory& m = *static_cast<Memory*>(context);
      ++m.reads;
      if (offset + count > m.bytes->size()) return false;
      std::memcpy(destination, m.bytes->data() + offset, count);
      return true;
    };
    const bool none = VLUpdate::IsSurelyNoPatch(read, &memory, uint32_t(c.file.size()));
    EXPECT_EQ(none, c.surelyNone);
    EXPECT_LT(memory.reads, 10);
    std::unique_ptr<Patch> whole(CreatePatchFromBuffer(c.file.data(), uint32_t(c.file.size())));
    if (none) {
      EXPECT_EQ(whole, nullptr);
    }
  }
}

}  // namespace
