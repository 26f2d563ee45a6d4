// Finding a file by the MD5 of its content: the archive's MD5 index holds only files that are there,
// follows every change of the tables, and a stale hit falls back to the name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/TestFolders.h"

using namespace System_Vekka;
using TestSupport::MakeTestFolder;
using TestSupport::RemoveTestFolder;

namespace {

constexpr const char* kPrefix = "kestrune_md5index_";

struct Digest {
  uint8_t bytes[16] = {};
};

Digest MD5Of(const std::string& text) {
  Digest digest;
  Kestrune::Hash::MD5(digest.bytes, text.data(), static_cast<uint32_t>(text.size()));
  return digest;
}

class MD5Index : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTestFolder(kPrefix);
    ASSERT_FALSE(folder_.empty());
    path_ = folder_ + "/index.vka";
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ASSERT_TRUE(SFileCreateArchive(path_.c_str(), 0, 0, &archive_, &params));
    ASSERT_TRUE(SFileSetChecksumFlags(archive_, kChecksumMD5));
  }
  void TearDown() override {
    if (archive_) SFileCloseArchive(archive_);
    RemoveTestFolder(folder_, kPrefix);
  }
  void Add(const char* name, const std::string& content) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive_, name, static_cast<uint32_t>(content.size()), kCreateReplace, &unit)) << name;
    ASSERT_TRUE(SFileWriteFile(unit, content.data(), static_cast<uint32_t>(content.size()))) << name;
    IOUnit::Release(unit);
  }
  // The file found under the name with the content's MD5 as its key, read back ("" when none).
  std::string Find(const char* name, const std::string& content) {
    const Digest key = MD5Of(content);
    IOUnit* unit = nullptr;
    if (SFileOpenFileEx(archive_, name, key.bytes, 0, &unit) != kOpenedFromArchive) return "";
    std::string bytes(static_cast<size_t>(IOUnit::GetSize(unit)), '\0');
    uint32_t read = 0;
    const bool ok = SFileReadFile(unit, bytes.data(), static_cast<uint32_t>(bytes.size()), &read);
    IOUnit::Release(unit);
    return ok ? bytes : "read failed";
  }
  std::string folder_;
  std::string path_;
  ArchiveHandle archive_ = 0;
};

TEST_F(MD5Index, AFileAddedAfterALookupIsFoundByItsContent) {
  Add("first.txt", "first content");
  EXPECT_EQ(Find("other name", "first content"), "first content");  // builds the index
  Add("second.txt", "second content");
  EXPECT_EQ(Find("other name", "second content"), "second content");
  // Rewritten under its name: the new content is found, the old one no longer.
  Add("first.txt", "first content, rewritten");
  EXPECT_EQ(Find("other name", "first content, rewritten"), "first content, rewritten");
  EXPECT_EQ(Find("other name", "first content"), "");
}

TEST_F(MD5Index, ARemovedFileIsNotFoundAndItsTwinIs) {
  Add("a.txt", "the same bytes");
  Add("b.txt", "the same bytes");
  EXPECT_EQ(Find("nothing", "the same bytes"), "the same bytes");  // the index names a.txt
  ASSERT_EQ(SFileRemoveFile(archive_, "a.txt", 0), 1u);
  EXPECT_EQ(Find("b.txt", "the same bytes"), "the same bytes");
  EXPECT_EQ(Find("nothing", "the same bytes"), "the same bytes");
  ASSERT_EQ(SFileRemoveFile(archive_, "b.txt", 0), 1u);
  EXPECT_EQ(Find("nothing", "the same bytes"), "");
}

TEST_F(MD5Index, TheFirstLookupOfAFreshOpenFindsAFileByContentAlone) {
  Add("kept.txt", "kept content");
  ASSERT_TRUE(SFileCloseArchive(archive_));
  archive_ = 0;
  ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &archive_));
  EXPECT_EQ(Find("not its name", "kept content"), "kept content");
  EXPECT_EQ(Find("not its name", "other content"), "");
}

// A stale index entry (a name match with the key) is passed by for the name's own entry.
TEST_F(MD5Index, AStaleEntryFallsBackToTheName) {
  Add("moved.txt", "content that moves");
  EXPECT_EQ(Find("nothing", "content that moves"), "content that moves");
  ASSERT_EQ(SFileRemoveFile(archive_, "moved.txt", 0), 1u);
  Add("moved.txt", "content that moves");
  EXPECT_EQ(Find("moved.txt", "content that moves"), "content that moves");
}

TEST(SFileReadFileRefuses, ANullUnit) {
  char buffer[4];
  uint32_t read = 7;
  for (bool retry : {true, false}) {
    SFileSetReadRetry(retry);
    SetLastError(0);
    EXPECT_FALSE(SFileReadFile(nullptr, buffer, sizeof buffer, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(SFileGetLastError(), static_cast<uint32_t>(kSFileErrorInvalidHandle));
  }
  SFileSetReadRetry(true);
}

}  // namespace
