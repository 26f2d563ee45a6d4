// Patches of real files made by the outside `bsdiff` tool, converted into this system's layout and
// wrapped in each container, must reproduce the new file byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Kestrune/Util/Patch.h"
#include "Support/PatchWriter.h"

namespace {

using namespace Kestrune::Patch;
using PatchWriter::Bytes;

class BsdiffFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-bsdiff-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    if (std::system("command -v bsdiff >/dev/null 2>&1") != 0) GTEST_SKIP() << "bsdiff is not installed";
  }
  void TearDown() override {
    if (!folder_.empty()) {
      EXPECT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);
    }
  }

  // Diffs the pair with the outside tool and applies the result through every container.
  void CheckPair(const Bytes& oldData, const Bytes& newData) {
    Bytes standard, converted;
    ASSERT_TRUE(PatchWriter::RunBsdiff(folder_, oldData, newData, &standard));
    ASSERT_TRUE(PatchWriter::ConvertStandardBsdiff(standard, &converted));
    const uint32_t newSize = static_cast<uint32_t>(newData.size());
    const struct {
      const char* name;
      Bytes patch;
    } containers[] = {
        {"PTCH BSDP", PatchWriter::MakePtch(kTagBSDP, converted, oldData, newData)},
        {"PTCH BSD0", PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(converted, 0), oldData, newData)},
        {"legacy BSDP", PatchWriter::MakeLegacy(kLegacyBSDP, converted, oldData, newSize)},
        {"legacy BSD0",
         PatchWriter::MakeLegacy(kLegacyBSD0, PatchWriter::EncodeRunLength(converted, 24), oldData, newSize)},
    };
    for (const auto& c : containers) {
      Patch* p = CreatePatchFromBuffer(c.patch.data(), static_cast<uint32_t>(c.patch.size()));
      ASSERT_NE(p, nullptr) << c.name;
      std::string message;
      EXPECT_TRUE(p->Verify(oldData.data(), static_cast<uint32_t>(oldData.size()), &message)) << c.name << message;
      Bytes out(newData.size() + 1, 0xEE);
      ASSERT_TRUE(p->Apply(oldData.data(), static_cast<uint32_t>(oldData.size()), out.data(), newSize)) << c.name;
      out.resize(newData.size());
      EXPECT_TRUE(out == newData) << c.name;
      // The wrong source is caught before applying, read in pieces as held whole, with the same text.
      if (!newData.empty() && newData != oldData) {
        EXPECT_FALSE(p->Verify(newData.data(), newSize, &message)) << c.name;
        EXPECT_FALSE(message.empty());
        std::string read;
        EXPECT_FALSE(p->VerifyReading(PatchWriter::ReadOld, const_cast<Bytes*>(&newData), newSize, &read)) << c.name;
        EXPECT_EQ(read, message) << c.name;
      }
      delete p;
      // Made range by range, from the old file read where each range needs it, the same file (ranges of
      // one byte only for the small files: each range is made on its own).
      for (uint32_t range : {newSize <= 5000 ? 1u : 997u, 4099u, 65536u}) {
        Bytes ranged;
        ASSERT_TRUE(PatchWriter::ApplyPatchInRanges(c.patch, oldData, range, &ranged)) << c.name << " " << range;
        EXPECT_TRUE(ranged == newData) << c.name << " " << range;
      }
    }
    // The outside tool agrees on its own patch.
    const std::string out = folder_ + "/bspatch.out";
    const std::string command =
        "bspatch '" + folder_ + "/old.bin' '" + out + "' '" + folder_ + "/patch.bsdiff'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Bytes theirs;
    ASSERT_TRUE(PatchWriter::ReadFile(out, &theirs));
    EXPECT_TRUE(theirs == newData);
  }

  std::string folder_;
};

TEST_F(BsdiffFiles, GeneratedDataWithEditsInsertionsAndRemovals) {
  const Bytes oldData = PatchWriter::MakeOldFile(300000, 7);
  CheckPair(oldData, PatchWriter::MakeNewFile(oldData, 8));
}

TEST_F(BsdiffFiles, TwoDifferentProgramsOnThisMachine) {
  Bytes a, b;
  if (!PatchWriter::ReadFile("/bin/ls", &a) || !PatchWriter::ReadFile("/bin/cp", &b)) GTEST_SKIP();
  CheckPair(a, b);
}

TEST_F(BsdiffFiles, SmallAndDegeneratePairs) {
  // The outside tool cannot map empty files, so one byte stands for the smallest file.
  CheckPair(Bytes{'x'}, Bytes{'h', 'e', 'l', 'l', 'o'});
  CheckPair(Bytes{'s', 'a', 'm', 'e'}, Bytes{'s', 'a', 'm', 'e'});
  const Bytes oldData = PatchWriter::MakeOldFile(5000, 3);
  CheckPair(oldData, Bytes(oldData.begin() + 100, oldData.begin() + 4000));  // a cut-down file
  CheckPair(oldData, Bytes{'z'});
}

}  // namespace
