// What the compiler does to and reads from installed archives: blanking the font files in place,
// refusing a stored range that does not lie inside the archive file, and reading a locale's backup
// archive into the disk-file set.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Support/ProductTree.h"

using namespace PatchCompiler;
using PatchCompilerTest::ArchiveFile;
using PatchCompilerTest::PatchCompilerFixture;

namespace {

// Reads in binary mode so the text comes back byte for byte, CR LF included. A file that cannot be
// opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte i is 1 + (seed + 7i) % 255, which stays within 1 to 255. With seed 'a' (97) the data starts
// 98, 105, 112. Having no zero in the data lets a test tell blanked bytes from bytes that were
// never touched.
std::string Pattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(1 + (static_cast<size_t>(seed) + i * 7) % 255);  // never 0
  return data;
}

// A place in the archive file, counted in bytes from the file's start. The zero defaults mean "not
// found", which is why the tests assert a start above 0 before they use a range.
struct StoredRange {
  uint64_t start = 0;
  uint64_t size = 0;
};

// Asks the archive library where the file's stored bytes lie, by opening the file and reading its
// position and compressed size from the unit. Any failure leaves the range at 0, 0.
StoredRange RangeOf(const std::string& archivePath, const char* name) {
  StoredRange range;
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return range;
  IOUnit* unit = nullptr;
  // Only a file that came out of the archive has a stored range there; any other result of the
  // open keeps the zeros.
  if (SFileOpenFile(archive, name, 0, &unit) == kOpenedFromArchive) {
    range.start = IOUnit::GetEntryValue64(unit);
    range.size = IOUnit::GetCompressedSize(unit);
  }
  // The unit is released before its archive is closed, and also when the open gave a unit but not
  // the expected result.
  if (unit != nullptr) IOUnit::Release(unit);
  SFileCloseArchive(archive);
  return range;
}

class ArchiveOperationsTest : public PatchCompilerFixture {
 protected:
  // A locale archive with the first two fonts (large enough for several 32 KiB writes) and other
  // files, but not the third font.
  std::string MakeFontArchive() {
    // The first font's 70000 bytes are two blocks of 32768 and a rest of 4464, so blanking it has
    // to handle a short last block. FZXHJW.TTF looks like one more font, but the test below counts
    // it among the bytes that must not change.
    const std::string path = Temp("Data/enUS/locale-enUS.VKA");
    EXPECT_TRUE(PatchCompilerTest::WriteArchive(path, {{"Before.txt", Pattern(3000, 'a')},
                                                       {"Fonts\\FZBWJW.TTF", Pattern(70000, 'b')},
                                                       {"Middle.txt", Pattern(5000, 'c')},
                                                       {"Fonts\\FZJZJW.TTF", Pattern(1000, 'd')},
                                                       {"Fonts\\FZXHJW.TTF", Pattern(2000, 'e')},
                                                       {"After.txt", Pattern(4000, 'f')}}));
    return path;
  }
};

// The answer is false because one font is missing, yet the fonts found before it are already
// blanked: a false result does not mean that the archive is unchanged.
TEST_F(ArchiveOperationsTest, BlankingFontsStopsAtTheMissingThirdAndTouchesNothingElse) {
  const std::string path = MakeFontArchive();
  const StoredRange first = RangeOf(path, "Fonts\\FZBWJW.TTF");
  const StoredRange second = RangeOf(path, "Fonts\\FZJZJW.TTF");
  ASSERT_GT(first.start, 0u);
  // A stored size equal to the data's size shows that the font lies in the archive uncompressed,
  // so the pattern's guarantee of no zeros holds for the stored bytes too.
  ASSERT_EQ(first.size, 70000u);
  ASSERT_GT(second.start, 0u);
  const std::string before = ReadAll(path);

  EXPECT_FALSE(BlankFontFiles(path.c_str()));

  const std::string after = ReadAll(path);
  // This must stop the test on a mismatch, because the loop below indexes both strings with the
  // same i.
  ASSERT_EQ(after.size(), before.size());
  // The range is half open: start belongs to it, start + size does not.
  auto inside = [](const StoredRange& r, size_t i) { return i >= r.start && i < r.start + r.size; };
  size_t zeroed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (inside(first, i) || inside(second, i)) {
      EXPECT_EQ(after[i], '\0') << i;
      // Counts only bytes that were not zero before, so the total proves that blanking changed
      // each byte of both ranges and did not just find zeros there.
      zeroed += before[i] != '\0';
    } else if (after[i] != before[i]) {
      ADD_FAILURE() << "byte " << i << " outside the fonts changed";
      // One report is enough; a shifted or rewritten archive would otherwise produce a failure for
      // nearly each byte.
      break;
    }
  }
  EXPECT_EQ(zeroed, first.size + second.size);  // the stored bytes held no zeros before
}

// Three ways to fail, each answering false: a name the archive does not hold, an archive that does
// not exist, and an archive file without write permission. The bytes are compared after the first
// two and again after the third.
TEST_F(ArchiveOperationsTest, MissingFilesAndArchivesBlankNothing) {
  const std::string path = MakeFontArchive();
  const std::string before = ReadAll(path);
  EXPECT_FALSE(BlankArchivedFile(path.c_str(), "Fonts\\None.TTF"));
  EXPECT_FALSE(BlankArchivedFile(Temp("none.VKA").c_str(), "Fonts\\FZBWJW.TTF"));
  EXPECT_EQ(ReadAll(path), before);
  // An archive file that cannot be written: nothing changes and the answer is false.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // Root may write despite mode 0444, so the check means something only for an ordinary user.
  if (geteuid() != 0) {
    EXPECT_FALSE(BlankArchivedFile(path.c_str(), "Fonts\\FZBWJW.TTF"));
    EXPECT_EQ(ReadAll(path), before);
  }
  chmod(path.c_str(), 0644);
}

// Moves the archive's hash and block tables into the first bytes of the font's stored data and cuts
// the file in the middle of that data: the archive still opens, and its block table names a stored
// range that passes the end of the file.
bool CutInsideStoredData(const std::string& path, const StoredRange& range) {
  std::string bytes = ReadAll(path);
  // The last header word read below starts at byte 28 and ends at byte 31, so 32 bytes are the
  // least that can be read.
  if (bytes.size() < 32) return false;
  // Words are copied with memcpy because a position in the string need not be aligned for a
  // uint32_t. They are taken in the byte order of the machine.
  auto word = [&](size_t at) {
    uint32_t v = 0;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto setWord = [&](size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); };
  const uint32_t hashPos = word(16), blockPos = word(20), hashCount = word(24), blockCount = word(28);
  // Each entry of either table takes 16 bytes. The counts are widened to 64 bits first, so that
  // neither the products nor the sums in the checks below can wrap.
  const uint64_t hashBytes = uint64_t(hashCount) * 16, blockBytes = uint64_t(blockCount) * 16;
  // For the 90000-byte font the file will end 45000 bytes after the font's start, while the block
  // table goes on naming all 90000.
  const uint64_t cut = range.start + range.size / 2;
  if (hashPos + hashBytes > bytes.size() || blockPos + blockBytes > bytes.size()) return false;
  // Both tables must fit between the font's start and the cut; otherwise the cut would remove part
  // of them and the archive could not be opened for the test.
  if (range.start + hashBytes + blockBytes > cut) return false;
  const std::string hash = bytes.substr(hashPos, hashBytes);
  const std::string block = bytes.substr(blockPos, blockBytes);
  // Each replacement has the length of what it replaces, so no other offset in the file moves. The
  // font's own entry in the block table is copied unchanged and still names the old start and
  // size.
  bytes.replace(range.start, hashBytes, hash);
  bytes.replace(range.start + hashBytes, blockBytes, block);
  // The header must follow the tables to their new places: hash table at the font's start, block
  // table right behind it, and the archive size in word 8 equal to the new file length.
  setWord(16, uint32_t(range.start));
  setWord(20, uint32_t(range.start + hashBytes));
  setWord(8, uint32_t(cut));
  bytes.resize(cut);
  // The temporary stream closes at the end of this statement, so the cut file is complete before
  // the caller opens it again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return true;
}

// The font's range now begins inside the file and ends outside it. Nothing may be written, not
// even to the part that exists; here that part also holds the archive's own tables.
TEST_F(ArchiveOperationsTest, AStoredRangePastTheFilesEndWritesNothing) {
  const std::string path = Temp("cut.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(path, {{"a.txt", Pattern(100, 'a')}, {"Fonts\\FZBWJW.TTF", Pattern(90000, 'b')}}));
  const StoredRange range = RangeOf(path, "Fonts\\FZBWJW.TTF");
  ASSERT_GT(range.start, 0u);
  ASSERT_TRUE(CutInsideStoredData(path, range));
  const StoredRange cut = RangeOf(path, "Fonts\\FZBWJW.TTF");
  // Without this check and the next, the test could pass for the wrong reason: an archive that no
  // longer opens would make the blanking answer false as well.
  ASSERT_EQ(cut.start, range.start) << "the cut archive must still open and name the old range";
  ASSERT_GT(cut.start + cut.size, std::filesystem::file_size(path));
  const std::string before = ReadAll(path);
  EXPECT_FALSE(BlankArchivedFile(path.c_str(), "Fonts\\FZBWJW.TTF"));
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(ArchiveOperationsTest, BlankingUnderAFileSizeLimitFailsWithoutGrowingTheFile) {
  const std::string path = MakeFontArchive();
  const uintmax_t size = std::filesystem::file_size(path);
  const StoredRange first = RangeOf(path, "Fonts\\FZBWJW.TTF");
  // In a child whose writes may not reach past the first font's start, the first write fails.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the write return an error, which is
    // the path under test.
    signal(SIGXFSZ, SIG_IGN);
    // Only the byte at first.start itself still fits below this limit, so a longer write there
    // cannot complete.
    struct rlimit limit = {static_cast<rlim_t>(first.start + 1), static_cast<rlim_t>(first.start + 1)};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the result to the parent: 0 when blanking answered false, 1 when it
    // claimed success. _exit skips the exit handlers and stream flushing that the child inherited
    // from the test process.
    _exit(BlankArchivedFile(path.c_str(), "Fonts\\FZBWJW.TTF") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code is valid only after a normal exit, so a child killed by a signal must stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

TEST_F(ArchiveOperationsTest, ReadBackupArchivePresentAndMissing) {
  const std::string backup = Temp("Data/enUS/backup-enUS.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(backup, {{"Interface\\Frame.xml", std::string(300, 'x')},
                                                       {"Readme.txt", std::string(20, 'r')},
                                                       {"empty.txt", ""}}));
  // The set starts with one entry the scan should match and one it should not: README.TXT of enUS
  // differs from the archived name only in case, while Interface/Frame.xml has the right name but
  // belongs to deDE.
  HdFileSet set;
  HdFile known;
  known.path = "README.TXT";
  strcpy(known.channelCode, "enUS");
  set.insert(known);
  HdFile other;
  other.path = "Interface/Frame.xml";
  strcpy(other.channelCode, "deDE");
  set.insert(other);

  uint8_t available = 0;
  EXPECT_EQ(ReadBackupArchive(backup, "enUS", available, set).code, 0);
  EXPECT_EQ(available, 1);
  const auto& contents = GetPatchCompilerState().archiveContents.at("enUS");
  // Names are stored with '/', though the archive was written with '\\'.
  EXPECT_EQ(contents.at("Interface/Frame.xml"), 300u);
  EXPECT_EQ(contents.at("Readme.txt"), 20u);
  EXPECT_EQ(contents.at("empty.txt"), 0u);
  // The two entries from above, plus Interface/Frame.xml and empty.txt for enUS, make four;
  // Readme.txt joined the existing README.TXT.
  ASSERT_EQ(set.size(), 4u);  // the deDE entry does not serve enUS: a new one is added beside it
  auto readme = FindHdEntryForChannel(set, "readme.txt", "enUS");
  ASSERT_NE(readme, set.end());
  // The matched entry keeps its own spelling and only gains the backup flag and size.
  EXPECT_EQ(readme->path, "README.TXT");
  EXPECT_TRUE(readme->inBackup);
  EXPECT_EQ(readme->backupSize, 20u);
  auto frame = FindHdEntryForChannel(set, "Interface/Frame.xml", "enUS");
  ASSERT_NE(frame, set.end());
  EXPECT_STREQ(frame->channelCode, "enUS");
  EXPECT_TRUE(frame->inBackup);
  EXPECT_EQ(frame->backupSize, 300u);
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);  // the scan closed the archive

  // A missing backup archive is no error: the code is 0, the flag stays 0, and neither the set nor
  // the contents gain an entry.
  uint8_t missingAvailable = 0;
  const size_t count = set.size();
  EXPECT_EQ(ReadBackupArchive(Temp("Data/deDE/backup-deDE.VKA"), "deDE", missingAvailable, set).code, 0);
  EXPECT_EQ(missingAvailable, 0);
  EXPECT_EQ(set.size(), count);
  EXPECT_EQ(GetPatchCompilerState().archiveContents.count("deDE"), 0u);
  EXPECT_FALSE(set.find(other) == set.end());
  EXPECT_FALSE(FindHdEntryForChannel(set, "Interface/Frame.xml", "deDE")->inBackup);
}

// Both scans fill the same "base" map. Same.txt keeps size 5 from the first archive although the
// second holds it with size 1, so the order of the scans decides. Unlike ReadBackupArchive, a scan
// reports a missing archive, with code 3.
TEST_F(ArchiveOperationsTest, ScanKeepsTheFirstSizeOfAName) {
  const std::string first = Temp("one.VKA");
  const std::string second = Temp("two.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(first, {{"Same.txt", "12345"}}));
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(second, {{"Same.txt", "1"}, {"Sub\\New.txt", "22"}}));
  EXPECT_EQ(ScanArchiveContents(first.c_str(), "base").code, 0);
  EXPECT_EQ(ScanArchiveContents(second.c_str(), "base").code, 0);
  const auto& contents = GetPatchCompilerState().archiveContents.at("base");
  EXPECT_EQ(contents.at("Same.txt"), 5u);
  EXPECT_EQ(contents.at("Sub/New.txt"), 2u);
  const InstallerStatus missing = ScanArchiveContents(Temp("none.VKA").c_str(), "base");
  EXPECT_EQ(missing.code, 3);
}

}  // namespace

namespace {

// Keeps several archives open at once, because the lookup under test searches the open archives,
// and closes them before the base fixture's own teardown.
class LocateRecordSourcesTest : public PatchCompilerFixture {
 protected:
  ArchiveHandle Open(const std::string& path, const char* pooledName, int priority) {
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, 0, &archive));
    if (pooledName != nullptr) {
      // The name is interned first because only a pooled pointer has an id. The id is stored as
      // the archive's user data, which ties the open archive to its name; a null pooledName leaves
      // that link out.
      EXPECT_TRUE(SFileSetArchiveUserData(archive, GetArchiveNameId(InternArchiveName(pooledName))));
    }
    opened_.push_back(archive);
    return archive;
  }
  void TearDown() override {
    for (ArchiveHandle archive : opened_) SFileCloseArchive(archive);
    PatchCompilerFixture::TearDown();
  }
  std::vector<ArchiveHandle> opened_;
};

// Builds a record whose archive is still to be found. fromBase decides which of the two passes
// below picks it up.
PatchFileRecord Unlocated(const char* channel, const std::string& source, bool fromBase) {
  PatchFileRecord record(channel);
  record.sourceLocated = false;
  record.sourceName = source;
  record.fromBaseArchive = fromBase;
  return record;
}

TEST_F(LocateRecordSourcesTest, RecordsTakeThePooledNameOfTheirArchive) {
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(Temp("Data/pyxa.VKA"), {{"Art\\a.blp", std::string(700, 'a')},
                                                                      {"Art\\both.blp", std::string(10, 'b')}}));
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(Temp("Data/patch.VKA"), {{"Art\\both.blp", std::string(20, 'c')}}));
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(Temp("Data/unnamed.VKA"), {{"Art\\anon.blp", "x"}}));
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(Temp("Data/Interface.VKA"), {{"Frame.xml", std::string(33, 'f')}}));
  Open(Temp("Data/pyxa.VKA"), "Data\\pyxa.VKA", 10001);
  Open(Temp("Data/patch.VKA"), "Data\\patch.VKA", 20000);
  Open(Temp("Data/unnamed.VKA"), nullptr, 10002);
  Open(Temp("Data/Interface.VKA"), "Data\\Interface.VKA", 10003);

  PatchFileTable table;
  table.emplace("Art/a.blp", Unlocated("base", "Art\\a.blp", false));
  PatchFileRecord both = Unlocated("base", "Art\\both.blp", false);
  // A deliberately wrong size: locating the record must replace it with 20, the size in the
  // archive of priority 20000, and not with the 10 of pyxa.
  both.expectedSize = 5;
  table.emplace("Art/both.blp", both);
  table.emplace("Art/anon.blp", Unlocated("base", "Art\\anon.blp", false));
  table.emplace("Art/missing.blp", Unlocated("base", "Art\\missing.blp", false));
  // This record and the next name the same source as Art/a.blp, so only the base flag or the
  // channel can keep them from being located.
  table.emplace("Art/fromBase.blp", Unlocated("base", "Art\\a.blp", true));
  table.emplace("Art/other.blp", Unlocated("enUS", "Art\\a.blp", false));
  // The view after "base" does not keep the record out of the "base" pass. Its alternative name is
  // in none of the archives, so the record has to be found through sourceName and useAltSource
  // stays false.
  PatchFileRecord viewed = Unlocated("base\\Interface", "Frame.xml", false);
  viewed.altSourceName = "Interface/Nope.xml";
  table.emplace("Interface/Frame.xml", viewed);

  EXPECT_EQ(LocateRecordSources("base", ToInstallerPath(Temp("")), table, 1).code, 0);
  // Precondition: the key is in the table, since the result of find is used unchecked. Each call
  // looks the record up anew, so the checks after the second pass see its changes.
  auto record = [&](const char* key) -> const PatchFileRecord& { return table.find(key)->second; };
  EXPECT_TRUE(record("Art/a.blp").sourceLocated);
  EXPECT_STREQ(record("Art/a.blp").archiveName, "Data\\pyxa.VKA");
  EXPECT_EQ(record("Art/a.blp").expectedSize, 700u);
  EXPECT_STREQ(record("Art/both.blp").archiveName, "Data\\patch.VKA");  // the higher priority
  EXPECT_EQ(record("Art/both.blp").expectedSize, 20u);
  EXPECT_FALSE(record("Art/anon.blp").sourceLocated);  // its archive carries no pooled name
  EXPECT_FALSE(record("Art/missing.blp").sourceLocated);
  EXPECT_FALSE(record("Art/fromBase.blp").sourceLocated);  // not selected by the not-base pass
  EXPECT_FALSE(record("Art/other.blp").sourceLocated);     // another channel
  EXPECT_TRUE(record("Interface/Frame.xml").sourceLocated);
  EXPECT_FALSE(record("Interface/Frame.xml").useAltSource);
  EXPECT_STREQ(record("Interface/Frame.xml").archiveName, "Data\\Interface.VKA");

  // With 0 as the last argument the pass takes the base record that the first pass left alone.
  // Art/other.blp is not flagged as a base record and stays unlocated.
  EXPECT_EQ(LocateRecordSources("", "", table, 0).code, 0);
  EXPECT_TRUE(record("Art/fromBase.blp").sourceLocated);
  EXPECT_FALSE(record("Art/other.blp").sourceLocated);
  // Id 0 stands for "no pooled name", in both directions.
  EXPECT_EQ(GetArchiveNameById(0), nullptr);
  EXPECT_EQ(GetArchiveNameId("Data\\pyxa.VKA"), 0u);  // a copy of a pooled name is not pooled
}

}  // namespace

namespace {

class FolderListingTest : public PatchCompilerFixture {};

// The "%.0s" consumes the relative path but prints none of it, so a 3-byte file gives "<!--  3
// -->" with two spaces. The path is added again after a '|', where the test can pick it out.
std::string DeleteLine(const std::string& full, const std::string& relative, uint32_t size) {
  return FormatString("   <delete path=\"%s\" /><!-- %.0s %u -->", full.c_str(), relative.c_str(), size) + "|" + relative;
}

TEST_F(FolderListingTest, ListsFilteredFilesToTheDepthWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  const std::string root = Temp("game");
  std::string deep = root;
  // Builds one chain of nested folders, d1 to d16, each with a file as many bytes long as its
  // level, so a listed size also identifies the level.
  for (int i = 1; i <= 16; ++i) {
    deep += "/d" + std::to_string(i);
    fs::create_directories(deep);
    std::ofstream(deep + "/level" + std::to_string(i) + ".Temporary") << std::string(size_t(i), 'x');
  }
  std::ofstream(root + "/top.Trash") << "abc";
  std::ofstream(root + "/keep.txt") << "keep";
  std::ofstream(root + "/a&b.Temporary") << "";
  fs::create_directories(Temp("outside"));
  std::ofstream(Temp("outside/secret.Temporary")) << "s";
  // Two traps for a scan that follows links: one leads out of the tree, the other back to its
  // root, where the same files would turn up again below d1\\loop.
  fs::create_directory_symlink(Temp("outside"), root + "/link-out");
  fs::create_directory_symlink(root, root + "/d1/loop");

  const std::string log = Temp("list.txt");
  std::ofstream(log).flush();
  LineWriter writer;
  ASSERT_EQ(writer.Open(log.c_str()).code, 0);
  FolderScanContext context;
  context.filter = IsTrashOrTemporary;
  context.writer = &writer;
  context.folder = root;
  context.formatLine = DeleteLine;
  // Depth 15 takes in the file inside the fifteenth nested folder and leaves out the one in the
  // sixteenth.
  context.depth = 15;
  EXPECT_TRUE(ListFolderFiles(context));
  // The writer is closed before the file is read, so that everything it wrote is in the file.
  ASSERT_EQ(writer.Close().code, 0);

  const std::string text = ReadAll(log);
  std::set<std::string> relatives;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    // Keeps what follows the first '|', the relative path that DeleteLine appended.
    relatives.insert(line.substr(line.find('|') + 1));
    at = end + 2;
  }
  EXPECT_TRUE(relatives.count("top.Trash"));
  EXPECT_TRUE(relatives.count("a&amp;b.Temporary"));
  EXPECT_TRUE(relatives.count("d1\\level1.Temporary"));
  EXPECT_TRUE(relatives.count("d1\\d2\\d3\\level3.Temporary"));
  std::string fifteen = "d1";
  for (int i = 2; i <= 15; ++i) fifteen += "\\d" + std::to_string(i);
  EXPECT_TRUE(relatives.count(fifteen + "\\level15.Temporary"));
  EXPECT_EQ(relatives.count(fifteen + "\\d16\\level16.Temporary"), 0u);  // one folder level too deep
  // The 17 are top.Trash, the a&b file and one file from each of the fifteen levels.
  EXPECT_EQ(relatives.size(), 17u) << text;  // nothing through the links, keep.txt filtered out
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Checks one whole line: the full path in the installer's form with backslashes, and the size 3
  // of level3.Temporary.
  EXPECT_NE(text.find("   <delete path=\"" + ToInstallerPath(root) + "\\d1\\d2\\d3\\level3.Temporary\" /><!--  3 -->"),
            std::string::npos);
}

}  // namespace
