// The archive library's error codes and texts, the per-thread last error and the handle-based entry
// points.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

namespace {

using SFileTest::ArchiveFiles;
using SFileTest::NewestText;
using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;
using VekkaTest::ToBytes;

// Checks how the archive library reports trouble: the code kept per thread, the records pushed on
// the error chain and the values written to output arguments. Archives are built in memory by
// ArchiveImageBuilder and opened through the fixture, which also keeps the handles. The error
// chain outlives a single call, so tests that inspect records clear it first. Output variables
// often start with a value the call must overwrite, so a check cannot pass merely because nothing
// was written.
class SFileErrors : public ArchiveFiles {};

TEST_F(SFileErrors, OpenFailuresGiveTheirCodesAndTexts) {
  ArchiveImageBuilder b;
  b.AddFile("ok.txt", ToBytes("fine"));
  // Both flags are set: the entry exists in the tables, but it stands for a deletion.
  b.AddFile("gone.txt", ToBytes("deleted"), System_Vekka::kFileExists | System_Vekka::kFileDeleteMarker);
  // A plain entry whose stored size differs from its size is not a valid file.
  b.AddStoredFile("torn.txt", ToBytes("abc"), 10, System_Vekka::kFileExists);
  const ArchiveHandle h = Open("errors.vka", b, 0);

  const struct {
    const char* name;
    uint32_t code;
    const char* text;  // null: no record
  } cases[] = {
      {"missing.txt", kSFileErrorFileNotFound, "SFileOpenFileEx - missing.txt"},
      {"gone.txt", kSFileErrorFileNotFound, "SFileOpenFileEx - gone.txt"},
      {"torn.txt", kSFileErrorFileInvalid, "SFileOpenFileEx - torn.txt"},
      {"", kSFileErrorFileNotFound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the head of the chain could be the record of the previous case.
    Kestrune::File::SetErrorChain(nullptr);
    // Starts as a non-null pointer, so the null check below proves that a failed open writes its
    // output.
    IOUnit* unit = reinterpret_cast<IOUnit*>(1);
    EXPECT_EQ(SFileOpenFileEx(h, c.name, nullptr, 0, &unit), kOpenFailed);
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(SFileGetLastError(), c.code);
    Kestrune::File::ErrorRecord* head = Kestrune::File::GetErrorChain();
    if (!c.text) {
      // An empty name sets the thread's last error but pushes no record, so callers cannot count
      // on the chain alone.
      EXPECT_EQ(SFileTest::ArchiveRecordCount(), 0u);
      continue;
    }
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->code, static_cast<int32_t>(c.code));
    EXPECT_EQ(head->category, Kestrune::File::kCategoryArchive);
    EXPECT_STREQ(head->text, c.text);
  }
  // A delete marker is found but reported as not found.
  EXPECT_EQ(SFileFindFileEx(h, "gone.txt", nullptr, 0, nullptr), kLookupNotFound);
}

// A successful call leaves the last error as it was, so the value only means something right after
// a call that failed.
TEST_F(SFileErrors, LastErrorSurvivesSuccessAndIsKeptPerThread) {
  ArchiveImageBuilder b;
  b.AddFile("ok.txt", ToBytes("fine"));
  const ArchiveHandle h = Open("thread.vka", b, 0);
  IOUnit* unit = nullptr;
  EXPECT_EQ(SFileOpenFile(h, "nothing.here", 0, &unit), kOpenFailed);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileNotFound);
  ASSERT_EQ(SFileOpenFile(h, "ok.txt", 0, &unit), kOpenedFromArchive);
  IOUnit::Release(unit);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileNotFound);  // never cleared on success

  // Neither zero nor a code used here, so the 0 expected below must have come from the new
  // thread's own state.
  uint32_t seenByOther = 1234;
  std::thread other([&] {
    seenByOther = SFileGetLastError();
    uint32_t flags = 0;
    EXPECT_FALSE(SFileGetChecksumFlags(0x10, &flags));  // an unknown handle, on this thread only
    EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidHandle);
  });
  // The lambda writes to a local of this function; joining makes that write visible and keeps the
  // variable alive for as long as the thread uses it.
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileNotFound);
}

// An unknown handle must be turned down without leaving stale output: priority goes from 5 to 0,
// and the getters that return their value directly answer 0.
TEST_F(SFileErrors, InvalidHandles) {
  const ArchiveHandle bogus = 0x1234;
  Kestrune::File::SetErrorChain(nullptr);
  uint32_t flags = 77;
  EXPECT_FALSE(SFileGetChecksumFlags(bogus, &flags));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidHandle);
  // The record names the shared handle lookup and not the entry point that was called.
  EXPECT_EQ(NewestText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  uint8_t backed = 9;
  // Unlike its neighbours this one succeeds on an unknown handle; the answer "not backed" is in
  // the output byte.
  EXPECT_TRUE(SFileIsArchiveFileBacked(bogus, &backed));
  EXPECT_EQ(backed, 0);
  int32_t priority = 5;
  EXPECT_FALSE(SFileGetArchivePriority(bogus, &priority));
  EXPECT_EQ(priority, 0);
  EXPECT_EQ(SFileGetArchiveUserData(bogus), 0u);
  EXPECT_EQ(SFileGetCreateMD5BlockSize(bogus), 0u);
  IOUnit* unit = nullptr;
  EXPECT_FALSE(SFileGetArchiveFileHandle(bogus, &unit));
  EXPECT_EQ(unit, nullptr);
}

TEST_F(SFileErrors, ArchiveSettingsAndFacts) {
  ArchiveImageBuilder b;
  b.AddFile("a.txt", ToBytes("a"));
  const ArchiveHandle h = Open("facts.vka", b, 42);
  uint32_t flags = 0;
  ASSERT_TRUE(SFileGetChecksumFlags(h, &flags));
  // The flags of a freshly opened archive are 5; setting them replaces the whole value, so 1 reads
  // back as 1 and not as a union of the two.
  EXPECT_EQ(flags, 5u);
  EXPECT_TRUE(SFileSetChecksumFlags(h, 1));
  EXPECT_TRUE(SFileGetChecksumFlags(h, &flags));
  EXPECT_EQ(flags, 1u);
  const uint16_t list[] = {0x0002, 0x0010};
  EXPECT_TRUE(SFileSetCompressionList(h, 2, list));
  // A count of zero with a null list is a valid call.
  EXPECT_TRUE(SFileSetCompressionList(h, 0, nullptr));
  EXPECT_TRUE(SFileSetArchiveUserData(h, 0xCAFE));
  EXPECT_EQ(SFileGetArchiveUserData(h), 0xCAFEu);
  int32_t priority = 0;
  EXPECT_TRUE(SFileGetArchivePriority(h, &priority));
  // The 42 is the third argument given to Open above.
  EXPECT_EQ(priority, 42);
  uint8_t backed = 0;
  EXPECT_TRUE(SFileIsArchiveFileBacked(h, &backed));
  EXPECT_EQ(backed, 1);
  EXPECT_EQ(SFileGetCreateMD5BlockSize(h), 0u);
  IOUnit* file = nullptr;
  ASSERT_TRUE(SFileGetArchiveFileHandle(h, &file));
  EXPECT_GT(SFileGetFileSize(file), 0u);
  // The getter hands out a reference that the caller has to release; here that happens before the
  // archive's file is reopened.
  IOUnit::Release(file);
  EXPECT_TRUE(SFileReopenArchiveFile(h));
  EXPECT_EQ(Load(h, "a.txt"), ToBytes("a"));  // still readable after the reopen
}

TEST_F(SFileErrors, CanCopyFileFast) {
  VekkaTest::SectorLayout enciphered;
  enciphered.encipher = true;
  ArchiveImageBuilder b;
  b.AddFile("plain.bin", SFileTest::Pattern(5000, 1));
  b.AddFile(SFileTest::SectorFile("secret.bin", SFileTest::Pattern(5000, 2), enciphered));
  const ArchiveHandle source = Open("copy-src.vka", b, 0);
  ArchiveImageBuilder d;
  d.AddFile("x", ToBytes("x"));
  const ArchiveHandle target = Open("copy-dst.vka", d, 0);
  std::filesystem::create_directories(dir_ + "/folder");
  ArchiveHandle folder = 0;
  ASSERT_TRUE(SFileOpenArchive((dir_ + "/folder").c_str(), 0, 0, &folder));
  // This handle was not opened through the fixture's Open, so it is entered in the list by hand.
  open_.push_back(folder);

  IOUnit* plain = nullptr;
  IOUnit* secret = nullptr;
  ASSERT_EQ(SFileOpenFile(source, "plain.bin", 0, &plain), kOpenedFromArchive);
  ASSERT_EQ(SFileOpenFile(source, "secret.bin", 0, &secret), kOpenedFromArchive);
  // Only the first row may be copied fast. Each later row changes one thing about it: enciphered
  // source, a flag, either extra word, a folder as destination, an unknown handle, or no unit.
  const struct {
    IOUnit* unit;
    ArchiveHandle destination;
    uint32_t flags, word1, word2;
    bool expected;
  } cases[] = {
      {plain, target, 0, 0, 0, true},        {secret, target, 0, 0, 0, false},
      {plain, target, 0x100000, 0, 0, false}, {plain, target, 0, 1, 0, false},
      {plain, target, 0, 0, 1, false},        {plain, folder, 0, 0, 0, false},
      {plain, 0x77, 0, 0, 0, false},          {nullptr, target, 0, 0, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(SFileCanCopyFileFast(c.unit, c.destination, c.flags, c.word1, c.word2), c.expected) << i;
  }
  EXPECT_EQ(SFileGetFileLocality(plain, 0, false), 1);
  EXPECT_EQ(SFileGetFileLocality(nullptr, 0, false), 1);
  IOUnit::Release(plain);
  IOUnit::Release(secret);
}

TEST_F(SFileErrors, LoadingIsBoundedByTheBufferAndTheEntry) {
  ArchiveImageBuilder b;
  b.AddFile("ten.txt", ToBytes("0123456789"));
  // A compressed entry that claims 3 GiB: never allocated.
  VekkaTest::SectorLayout layout;
  VekkaTest::FileSpec huge = SFileTest::SectorFile("huge.bin", SFileTest::Pattern(100, 1), layout);
  // Overwritten after the sectors were built from 100 bytes, so only the claimed size is wrong.
  // The ull suffix is needed because 3 << 30 = 3221225472 does not fit an int.
  huge.fileSize = 3ull << 30;
  b.AddFile(huge);
  const ArchiveHandle h = Open("bounded.vka", b, 0);

  char buffer[12];
  uint32_t size = 0;
  // The file fits into 10 bytes, but the one extra byte requested makes 11, so the call is
  // refused.
  EXPECT_FALSE(ReadFileIntoBuffer(h, "ten.txt", buffer, 10, &size, 1, 0));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidParameter);
  // 10 bytes of data and 2 extra fill the 12-byte buffer exactly. The reported size counts the
  // data only.
  ASSERT_TRUE(ReadFileIntoBuffer(h, "ten.txt", buffer, sizeof buffer, &size, 2, 0));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buffer), "0123456789");  // the extra bytes are zeroed

  void* loaded = reinterpret_cast<void*>(1);
  EXPECT_FALSE(SFileLoadFile(h, "huge.bin", &loaded, &size, 0, 0));
  EXPECT_EQ(loaded, nullptr);
}

// Records of two other categories surround the archive record, so the search has to filter and
// cannot simply take the newest.
TEST(SFileErrorChain, FindErrorsByCategory) {
  Kestrune::File::SetErrorChain(nullptr);
  Kestrune::File::PushError(4, "file one", Kestrune::File::kCategoryFile);
  System_Vekka::ReportError(kSFileErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", "x.vka");
  Kestrune::File::PushError(21, "range", Kestrune::File::kCategoryRangeDownload);
  std::vector<Kestrune::File::ErrorRecord*> found;
  EXPECT_TRUE(Kestrune::File::FindErrorsByCategory(Kestrune::File::GetErrorChain(), Kestrune::File::kCategoryArchive, &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0]->text, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - x.vka");
  EXPECT_EQ(found[0]->code, 108);
  // The range error pushed afterwards did not touch this value: pushing a record directly leaves
  // the archive library's last error alone.
  EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);
  EXPECT_FALSE(Kestrune::File::FindErrorsByCategory(Kestrune::File::GetErrorChain(), Kestrune::File::kCategoryStreaming, &found));
  // A search without a match returns false and leaves the vector as it was; it is not cleared.
  EXPECT_EQ(found.size(), 1u);
  // Texts are cut at 1023 characters like every library message.
  const std::string longName(2000, 'n');
  System_Vekka::ReportError(kSFileErrorFileNotFound, "SFileOpenFileEx - %s", longName.c_str());
  // The prefix takes 18 characters, so 1005 of the 2000 letters survive the cut.
  EXPECT_EQ(std::string(Kestrune::File::GetErrorChain()->text).size(), 1023u);
  EXPECT_TRUE(NetStartup());
  // Empties the chain again so that these records do not reach later tests on the same thread.
  Kestrune::File::SetErrorChain(nullptr);
}

}  // namespace
