// Finding files across archives by priority, loose files, views and folder archives, and reading
// files whole or in parts at any offset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

namespace {

using SFileTest::ArchiveFiles;
using SFileTest::Pattern;
using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;
using VekkaTest::ToBytes;

// Follows a name from lookup to bytes: which archive, folder or loose file answers for it, and
// whether reads at a given offset return the right part. Archives are built in memory with known
// content and opened with a priority through the fixture. Handle 0 searches across what is open,
// while a real handle confines the search to that archive. Results carry the kind of source as
// well as success, so the tests check where a file came from and not just that it opened.
class SFileRead : public ArchiveFiles {};

TEST_F(SFileRead, ThreeArchivesResolveANameByPriority) {
  ArchiveImageBuilder low, high, mid;
  low.AddFile("shared\\name.txt", ToBytes("from low")).AddFile("only-low.txt", ToBytes("low alone"));
  high.AddFile("shared\\name.txt", ToBytes("from high"));
  mid.AddFile("shared\\name.txt", ToBytes("from mid")).AddFile("only-mid.txt", ToBytes("mid alone"));
  // Opened in the order low, high, mid, so neither the first nor the last archive opened is the
  // expected winner.
  const ArchiveHandle hLow = Open("low.vka", low, 10);
  const ArchiveHandle hHigh = Open("high.vka", high, 30);
  const ArchiveHandle hMid = Open("mid.vka", mid, 20);

  EXPECT_EQ(Load(0, "shared\\name.txt"), ToBytes("from high"));
  EXPECT_EQ(Load(0, "SHARED/Name.TXT"), ToBytes("from high"));  // hashes fold case and separators
  EXPECT_EQ(Load(0, "only-low.txt"), ToBytes("low alone"));
  // Naming an archive bypasses the priorities, so the lowest one still serves its own copy.
  EXPECT_EQ(Load(hLow, "shared\\name.txt"), ToBytes("from low"));

  ArchiveHandle holder = 0;
  EXPECT_EQ(SFileFindFileEx(0, "shared\\name.txt", nullptr, 0, &holder), kLookupInArchive);
  EXPECT_EQ(holder, hHigh);
  // After a handle: only the archives behind it in search order.
  EXPECT_EQ(SFileFindFileEx(hHigh, "shared\\name.txt", nullptr, kFindAfterHandle, &holder), kLookupInArchive);
  EXPECT_EQ(holder, hMid);
  // The starting archive itself is excluded. It holds this name, but only the low archive lies
  // behind it, so nothing is found and the holder is reset to 0.
  EXPECT_EQ(SFileFindFileEx(hMid, "only-mid.txt", nullptr, kFindAfterHandle, &holder), kLookupNotFound);
  EXPECT_EQ(holder, 0u);

  // Closing the winner takes it out of the search, and the next priority takes over at once.
  Close(hHigh);
  EXPECT_EQ(Load(0, "shared\\name.txt"), ToBytes("from mid"));
}

// With equal priorities the archive opened last is searched first, so a later archive can override
// an earlier one without a higher number.
TEST_F(SFileRead, EqualPrioritiesPreferTheNewestArchive) {
  ArchiveImageBuilder first, second;
  first.AddFile("a.txt", ToBytes("first"));
  second.AddFile("a.txt", ToBytes("second"));
  Open("first.vka", first, 5);
  Open("second.vka", second, 5);
  EXPECT_EQ(Load(0, "a.txt"), ToBytes("second"));
}

TEST_F(SFileRead, FilesReadWholeOrInPartsAtAnyOffset) {
  const Bytes plain = Pattern(10000, 1);
  const Bytes packed = Pattern(3 * 4096 + 123, 2);
  // Three full sectors of 4096 and 123 bytes more, so the last sector is a short one. The
  // enciphered file below ends with a tail of 7 bytes for the same reason.
  VekkaTest::SectorLayout checked;
  checked.checksums = true;
  checked.encipher = true;
  const Bytes secret = Pattern(2 * 4096 + 7, 3);
  ArchiveImageBuilder b;
  b.AddFile("plain.bin", plain);
  b.AddFile(SFileTest::SectorFile("packed.bin", packed));
  b.AddFile(SFileTest::SectorFile("secret.bin", secret, checked));
  const ArchiveHandle h = Open("parts.vka", b, 0);

  const struct {
    const char* name;
    const Bytes* data;
  } files[] = {{"plain.bin", &plain}, {"packed.bin", &packed}, {"secret.bin", &secret}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Load(h, f.name), *f.data);
    IOUnit* unit = nullptr;
    ASSERT_EQ(SFileOpenFileEx(h, f.name, nullptr, 0, &unit), kOpenedFromArchive);
    const uint64_t size = f.data->size();
    EXPECT_EQ(SFileGetFileSize(unit), size);
    // Offsets inside sectors, on sector boundaries and spanning several sectors.
    const uint64_t offsets[] = {0, 1, 4095, 4096, 4097, 8191, size - 1, size};
    // One byte, a few bytes, a whole sector and more than two sectors; combined with the offsets,
    // reads start and stop both on and off sector borders.
    const uint32_t counts[] = {1, 17, 4096, 9000};
    for (uint64_t offset : offsets) {
      for (uint32_t count : counts) {
        SFileSetFilePointer(unit, static_cast<int32_t>(offset), nullptr, 0);
        Bytes got(count);
        uint32_t read = 0;
        ASSERT_TRUE(SFileReadFile(unit, got.data(), count, &read)) << offset << "+" << count;
        // Reads are cut at the end of the file and still succeed. For the 8199-byte file, 17 bytes
        // from offset 8191 give min(17, 8) = 8, and reading at the very end gives 0.
        const uint64_t expected = std::min<uint64_t>(count, size - offset);
        ASSERT_EQ(read, expected) << offset << "+" << count;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + read, f.data->begin() + static_cast<ptrdiff_t>(offset)));
        // The position ends right behind the bytes read.
        EXPECT_EQ(SFileSetFilePointer(unit, 0, nullptr, 1), offset + read);
      }
    }
    // Sequential reads in odd-sized parts give the whole file.
    SFileSetFilePointer(unit, 0, nullptr, 0);
    Bytes joined;
    // 777 does not divide 4096, so parts straddle sector borders. The 10000-byte file arrives as
    // 12 full parts and one of 676; a successful read of 0 bytes then ends the loop.
    Bytes part(777);
    uint32_t read = 0;
    while (SFileReadFile(unit, part.data(), 777, &read) && read > 0) joined.insert(joined.end(), part.begin(), part.begin() + read);
    EXPECT_EQ(joined, *f.data);
    IOUnit::Release(unit);
  }
}

TEST_F(SFileRead, ReadingPastTheEndSucceedsWithTheBytesThatExist) {
  ArchiveImageBuilder b;
  b.AddFile("short.txt", ToBytes("0123456789"));
  const ArchiveHandle h = Open("short.vka", b, 0);
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFile(h, "short.txt", 0, &unit), kOpenedFromArchive);
  // From position 6 only 4 of the 10 bytes are left, although 16 are asked for below.
  SFileSetFilePointer(unit, 6, nullptr, 0);
  Kestrune::File::SetErrorChain(nullptr);
  char buffer[16] = {};
  uint32_t read = 99;
  EXPECT_TRUE(SFileReadFile(unit, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // A short read returns true but still sets the end-of-file code, so that code alone does not
  // mean the call failed.
  EXPECT_EQ(SFileGetLastError(), kSFileErrorHandleEOF);
  EXPECT_EQ(SFileTest::ArchiveRecordCount(), 0u);  // a short read pushes nothing
  IOUnit::Release(unit);
}

TEST_F(SFileRead, LocaleOfEntries) {
  // The archive's locale is 0: an entry of locale 0 is the exact match wherever it stands in the probe
  // sequence; a name that exists only under another locale is not found.
  VekkaTest::FileSpec german;
  german.name = "text.txt";
  german.data = ToBytes("deDE");
  german.fileSize = german.data.size();
  german.locale = 0x407;
  // Copies name and flags from the German entry. Data, size and locale must then all be replaced,
  // as the texts differ in length (4 and 7 bytes).
  VekkaTest::FileSpec neutral = german;
  neutral.data = ToBytes("neutral");
  neutral.fileSize = neutral.data.size();
  neutral.locale = 0;
  VekkaTest::FileSpec onlyFrench;
  onlyFrench.name = "french.txt";
  onlyFrench.data = ToBytes("frFR");
  onlyFrench.fileSize = 4;
  onlyFrench.locale = 0x40C;
  ArchiveImageBuilder b;
  // The German entry goes in first, so taking the first entry with a matching name could return
  // the wrong text.
  b.AddFile(german).AddFile(neutral).AddFile(onlyFrench);
  const ArchiveHandle h = Open("locales.vka", b, 0);
  EXPECT_EQ(Load(h, "text.txt"), ToBytes("neutral"));
  EXPECT_EQ(SFileFindFileEx(h, "french.txt", nullptr, 0, nullptr), kLookupNotFound);
}

TEST_F(SFileRead, BitPackedTablesFindByName) {
  ArchiveImageBuilder b;
  b.SetVersion(3).SetBitPackedTables(true).SetHashCount(16);
  // Size and seed both vary with i, so a lookup that lands on a neighbouring entry fails the
  // comparison.
  for (int i = 0; i < 12; ++i) b.AddFile("dir\\file" + std::to_string(i) + ".dat", Pattern(100 + i, i));
  const ArchiveHandle h = Open("bitpacked.vka", b, 0, kArchiveOpenBitPacked);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Load(h, ("dir\\file" + std::to_string(i) + ".dat").c_str()), Pattern(100 + i, i));
  EXPECT_EQ(SFileFindFileEx(h, "dir\\missing.dat", nullptr, 0, nullptr), kLookupNotFound);
}

TEST_F(SFileRead, LooseFilesOnDisk) {
  ArchiveImageBuilder b;
  b.AddFile("both.txt", ToBytes("archived"));
  const ArchiveHandle h = Open("loose.vka", b, 0);
  // Shares its name with the archived entry but not its content, so the text read tells which of
  // the two was opened.
  const std::string loosePath = WriteFile("both.txt", ToBytes("on disk"));

  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, loosePath.c_str(), nullptr, kFindLooseByName, &unit), kOpenedFromDisk);
  char text[16] = {};
  uint32_t read = 0;
  EXPECT_TRUE(SFileReadFile(unit, text, sizeof text, &read));
  EXPECT_EQ(std::string(text, read), "on disk");
  IOUnit::Release(unit);

  // Loose-only lookups never reach the archives.
  EXPECT_EQ(SFileOpenFile(h, "both.txt", kFindLooseOnly | kFindLooseByFileName, &unit), kOpenFailed);
  // The archive behind h does hold "both.txt"; the loose-only flag must win over the handle. The
  // failed open also clears unit, which still held the pointer released above.
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileNotFound);
  EXPECT_EQ(unit, nullptr);
}

TEST_F(SFileRead, LooseLookupsUnderTheBasePathStayThere) {
  WriteFile("base/inside.txt", ToBytes("inside"));
  // Lies beside the base folder, one level up, so it exists on disk and only the path rule keeps
  // it from being opened.
  WriteFile("secret.txt", ToBytes("outside"));
  ASSERT_TRUE(SFileSetBasePath((dir_ + "/base/").c_str()));
  IOUnit* unit = nullptr;
  EXPECT_EQ(SFileOpenFile(0, "inside.txt", kFindLooseByName | kFindLooseOnly, &unit), kOpenedFromDisk);
  IOUnit::Release(unit);
  unit = nullptr;
  // Covers both separators and a path that first goes down into "sub" and then climbs two levels,
  // which ends outside the base folder as well.
  for (const char* name : {"..\\secret.txt", "../secret.txt", "sub/../../secret.txt"}) {
    EXPECT_EQ(SFileOpenFile(0, name, kFindLooseByName | kFindLooseOnly, &unit), kOpenFailed) << name;
    EXPECT_EQ(unit, nullptr);
  }
  // The base path is set without a handle and so is not tied to an archive; it is reset here so
  // that later lookups do not inherit it.
  SFileSetBasePath(nullptr);
}

TEST_F(SFileRead, FolderArchivesServeLooseFilesBelowTheirFolder) {
  WriteFile("tree/data/a.txt", ToBytes("in folder"));
  WriteFile("outside.txt", ToBytes("outside"));
  ArchiveHandle folder = 0;
  // Given a directory instead of an archive file, the open call still yields a handle that takes
  // part in lookups like the others.
  ASSERT_TRUE(SFileOpenArchive((dir_ + "/tree").c_str(), 0, 0, &folder));
  open_.push_back(folder);
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFile(folder, "data\\a.txt", 0, &unit), kOpenedFromDisk);
  IOUnit::Release(unit);
  unit = nullptr;
  ArchiveHandle holder = 0;
  // A search over everything open reaches the folder too, and the result distinguishes it from a
  // packed archive.
  EXPECT_EQ(SFileFindFileEx(0, "data/a.txt", nullptr, 0, &holder), kLookupInFolderArchive);
  EXPECT_EQ(holder, folder);
  EXPECT_EQ(SFileOpenFile(folder, "..\\outside.txt", 0, &unit), kOpenFailed);
  EXPECT_EQ(unit, nullptr);
}

TEST_F(SFileRead, AViewPrefixesItsNameInTheBaseTables) {
  ArchiveImageBuilder b;
  // The same short name exists at the top level, so a view that forgot its prefix would return
  // "top level" instead of failing.
  b.AddFile("data\\maps\\one.map", ToBytes("map one")).AddFile("one.map", ToBytes("top level"));
  const ArchiveHandle base = Open("view.vka", b, 0);
  ArchiveHandle view = 0;
  // The prefix is given with a slash, while the entry was added with backslashes.
  ASSERT_TRUE(SFileOpenArchiveView(base, "data/maps", 0, &view));
  EXPECT_EQ(Load(view, "one.map"), ToBytes("map one"));
  EXPECT_TRUE(SFileCloseArchive(view));
}

TEST_F(SFileRead, FileNameAndMD5OfAUnit) {
  ArchiveImageBuilder b;
  b.AddFile("named.txt", ToBytes("x"));
  const ArchiveHandle h = Open("named.vka", b, 0);
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFile(h, "named.txt", 0, &unit), kOpenedFromArchive);
  // Room for three characters and the terminator, so "named.txt" comes back as "nam".
  char name[4];
  EXPECT_TRUE(SFileGetFileName(unit, name, sizeof name));
  EXPECT_STREQ(name, "nam");  // bounded and terminated
  uint8_t md5[16];
  EXPECT_FALSE(SFileGetFileMD5(unit, md5));  // classic tables without attributes carry no MD5
  IOUnit::Release(unit);
  // A null unit is accepted and yields an empty name, overwriting the "nam" left in the buffer.
  EXPECT_TRUE(SFileGetFileName(nullptr, name, sizeof name));
  EXPECT_STREQ(name, "");
}

TEST_F(SFileRead, ListfileLinesAreSplitInPlace) {
  // CR LF counts as one break, a lone CR or LF also ends a line, and two LFs in a row give an
  // empty line. Text after the last break is dropped, so "a\nno end" yields only "a".
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\nc\rd\n", {"a", "b", "c", "d"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\nno end", {"a"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The reader splits the text by writing into it, so it needs a writable copy, which must stay
    // alive while the returned lines are in use.
    std::string text = c.text;
    System_Vekka::ListfileLineReader reader(text.data(), text.size());
    std::vector<std::string> lines, added;
    bool isAdded = false;
    while (const char* line = reader.Next(&isAdded)) (isAdded ? added : lines).push_back(line);
    EXPECT_EQ(lines, c.lines) << c.text;
    // The reader supplies these two names itself, after any content, and marks them through the
    // flag; even an empty text yields them.
    EXPECT_EQ(added, (std::vector<std::string>{"(listfile)", "(attributes)"}));
  }
}

}  // namespace
