// Opening archives: the header search, tables, views, folder archives, the base path and hostile
// images.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Core/Packages/Vekka/Support/ArchiveOpenFixture.h"

using namespace VekkaTest;
using System_Vekka::SFileArchive;

namespace {

// Gives these tests a suite name of their own; the file helpers and the builder for three-file
// images come from the base fixture and its header. Most tests build an image, write it to disk,
// open it and inspect the archive object behind the handle with Peek.
class ArchiveOpen : public ArchiveFileTest {};

// Opens path, checks success and returns the handle.
ArchiveHandle MustOpen(const std::string& path, uint32_t flags = 0, int32_t priority = 0) {
  // Stays 0 when the open fails, and that is what the caller gets; a value-returning function
  // cannot use ASSERT, so a caller that depends on the handle has to check it.
  ArchiveHandle h = 0;
  EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &h)) << path << ": " << SFileGetLastError();
  return h;
}

TEST_F(ArchiveOpen, ClassicArchiveOpensAndLoadsItsTables) {
  ArchiveImageBuilder b = ThreeFiles();
  const Bytes image = b.Build();
  const std::string path = Write("three.vka", image);
  ArchiveHandle h = MustOpen(path);
  ASSERT_NE(h, 0u);
  SFileArchive* a = Peek(h);
  EXPECT_EQ(a->archiveStart, 0u);
  // The builder's layout describes the image made by Build, so it is read only after that call.
  EXPECT_EQ(a->archiveEnd, b.Layout().archiveEnd);
  // The header stores the sector size as a shift of 512: a shift of 3 means 4096 bytes.
  EXPECT_EQ(a->createParams.sectorSize, 512u << b.Layout().header.sectorSizeShift);
  EXPECT_EQ(a->checksumFlags, 5u);
  ASSERT_EQ(a->compressionList.size(), 1u);
  EXPECT_EQ(a->compressionList[0], 0x0002);
  EXPECT_EQ(a->createParams.setSizeOnClose, 1);
  EXPECT_STREQ(a->path, path.c_str());
  EXPECT_FALSE(a->tablesLoaded.load());  // loaded on first use

  ASSERT_TRUE(System_Vekka::LoadArchiveTables(a));
  ASSERT_EQ(a->fileEntries.size(), 3u);
  EXPECT_EQ(a->hashTable.size(), 8u);
  EXPECT_EQ(a->fileEntries[1].offset, b.Layout().filePositions[1]);
  EXPECT_EQ(a->fileEntries[1].size, 11u);
  EXPECT_EQ(a->fileEntries[2].storedSize, 700u);
  // Counts the slots that are not empty: three files in a table of eight, so five stay empty.
  uint32_t used = 0;
  for (const auto& e : a->hashTable) used += e.blockIndex != System_Vekka::kHashEntryEmpty;
  EXPECT_EQ(used, 3u);
  EXPECT_TRUE(SFileCloseArchive(h));
}

struct SearchCase {
  const char* what;
  // Bytes of junk in front of the image.
  uint32_t prefix;
  bool userData;
  // Extra open flags; the test adds kArchiveOpenLoadTables to them.
  uint32_t flags;
  // When false, the two positions below are not looked at.
  bool opens;
  // Expected position of the archive header in the file.
  uint64_t start;
  // Expected start of the user data, 12 bytes after the start of the user-data header: 12 for a
  // header at 0 and 1548 for one at 1536. It is 0 when there is none.
  uint64_t userDataStart;
};

TEST_F(ArchiveOpen, HeaderSearchFindsTheHeader) {
  const SearchCase cases[] = {
      {"header at 0", 0, false, 0, true, 0, 0},
      {"junk before the header", 1024, false, 0, true, 1024, 0},
      {"junk with header-at-start flag", 1024, false, kArchiveOpenHeaderAtStart, false, 0, 0},
      {"user-data header at 0", 0, true, 0, true, 512, 12},
      {"user-data header with header-at-start flag", 0, true, kArchiveOpenHeaderAtStart, true, 512, 12},
      {"user-data header after junk", 1536, true, 0, true, 2048, 1548},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveImageBuilder b = ThreeFiles();
    b.SetPrefix(c.prefix);
    if (c.userData) b.SetUserData(0);
    const std::string path = Write("search.vka", b.Build());
    ArchiveHandle h = 0;
    // The tables are loaded along with the open, so the file entries can be checked right away.
    const bool opened = SFileOpenArchive(path.c_str(), 0, c.flags | kArchiveOpenLoadTables, &h);
    ASSERT_EQ(opened, c.opens);
    if (!opened) {
      // A failed open leaves handle 0, which is also why the loop skips the checks on the archive
      // object.
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);
      EXPECT_EQ(LastText(), "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + path);
      continue;
    }
    SFileArchive* a = Peek(h);
    EXPECT_EQ(a->archiveStart, c.start);
    EXPECT_EQ(a->userDataStart, c.userDataStart);
    EXPECT_EQ(a->fileEntries.size(), 3u);
    // Entries hold positions in the file, while the builder counts from the start of the archive.
    // The difference is the header position that the search found.
    EXPECT_EQ(a->fileEntries[0].offset, c.start + b.Layout().filePositions[0]);
    EXPECT_TRUE(SFileCloseArchive(h));
  }
}

TEST_F(ArchiveOpen, UserDataHeaderPointingAtItselfIsSkipped) {
  ArchiveImageBuilder b = ThreeFiles();
  b.SetUserData(0);
  Bytes image = b.Build();
  // The field at offset 8 is the distance from the user-data header to the archive header. At 0 it
  // leads back to the user-data header itself, and following it would never get any further.
  System_Vekka::StoreLE32(image.data() + 8, 0);
  const std::string path = Write("self.vka", image);
  ArchiveHandle h = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenLoadTables, &h));
  EXPECT_EQ(Peek(h)->archiveStart, 512u);  // found by the 512-byte step
  // The skipped header also leaves no user data behind.
  EXPECT_EQ(Peek(h)->userDataStart, 0u);
  EXPECT_TRUE(SFileCloseArchive(h));
  // With this flag there is no search beyond the start of the file, so the archive at 512 is not
  // reached.
  EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenHeaderAtStart, &h));
}

TEST_F(ArchiveOpen, LastHeaderFlagTakesTheLaterOfTwoArchives) {
  ArchiveImageBuilder first = ThreeFiles();
  Bytes image = first.Build();
  ASSERT_LE(image.size(), 4096u);
  // Pads the first archive to 4096 bytes, a multiple of 512, so that the second header lies where
  // the search looks for one.
  image.resize(4096, 0);
  ArchiveImageBuilder second;
  // Holds one file where the first archive holds three, so the entry count tells which of the two
  // was taken.
  second.SetVersion(1).SetHashCount(4).AddFile("only.txt", ToBytes("second"));
  const Bytes tail = second.Build();
  image.insert(image.end(), tail.begin(), tail.end());
  const std::string path = Write("two.vka", image);

  // Without the flag the search stops at the first header.
  ArchiveHandle h = MustOpen(path, kArchiveOpenLoadTables);
  EXPECT_EQ(Peek(h)->archiveStart, 0u);
  EXPECT_EQ(Peek(h)->fileEntries.size(), 3u);
  EXPECT_TRUE(SFileCloseArchive(h));

  h = MustOpen(path, kArchiveOpenLoadTables | kArchiveOpenLastHeader);
  EXPECT_EQ(Peek(h)->archiveStart, 4096u);
  EXPECT_EQ(Peek(h)->fileEntries.size(), 1u);
  EXPECT_TRUE(SFileCloseArchive(h));
}

TEST_F(ArchiveOpen, VersionsAndTableFormsLoad) {
  struct Case {
    const char* what;
    uint16_t version;
    uint32_t headerSize;
    bool compress;
    bool ext;
  } cases[] = {
      {"version 0", 0, 0, false, false},          {"version 1 compressed tables", 1, 0, true, false},
      {"version 1 extended table", 1, 0, false, true}, {"version 2 of 68 bytes", 2, 68, false, false},
      {"version 3", 3, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveImageBuilder b = ThreeFiles(c.version);
    b.SetVersion(c.version, c.headerSize).SetCompressTables(c.compress).SetExtendedTable(c.ext);
    // Compressible tables: many empty hash slots.
    b.SetHashCount(64);
    const std::string path = Write("v.vka", b.Build());
    ArchiveHandle h = MustOpen(path, kArchiveOpenLoadTables);
    ASSERT_NE(h, 0u);
    SFileArchive* a = Peek(h);
    ASSERT_EQ(a->fileEntries.size(), 3u);
    EXPECT_EQ(a->fileEntries[2].offset, b.Layout().filePositions[2]);
    // Compared with what the builder did and not with c.compress, so the check follows the form
    // the table really has in the image.
    EXPECT_EQ(a->createParams.compressTables, b.Layout().hashCompressed ? 1 : 0);
    // A version 2 header of 68 bytes is taken over as format version 1; the other versions keep
    // their number.
    EXPECT_EQ(a->header.formatVersion, c.version == 2 ? 1 : c.version);
    EXPECT_TRUE(SFileCloseArchive(h));
  }
}

TEST_F(ArchiveOpen, BitPackedTablesAreUsedOnlyWhenAskedAndReadOnly) {
  ArchiveImageBuilder b = ThreeFiles(3);
  b.SetBitPackedTables(true);
  const std::string path = Write("het.vka", b.Build());

  ArchiveHandle h = MustOpen(path, kArchiveOpenLoadTables | kArchiveOpenBitPacked);
  SFileArchive* a = Peek(h);
  ASSERT_TRUE(a->betTable && a->hetTable);
  // The bit-packed tables replace the classic ones, whose vectors stay empty.
  EXPECT_TRUE(a->hashTable.empty());
  EXPECT_TRUE(a->fileEntries.empty());
  // The result is the file's index; this name is the second of the three files.
  EXPECT_EQ(System_Vekka::HetFindName(*a->hetTable, "data\\sub\\b.txt", *a->betTable), 1);
  EXPECT_TRUE(SFileCloseArchive(h));

  // Stored bit-packed tables that cannot be read fall back to the classic tables.
  for (int broken = 0; broken < 2; ++broken) {
    ArchiveImageBuilder hostile = ThreeFiles(3);
    hostile.SetBitPackedTables(true);
    // Overwrites the first four bytes of the table data with a very large number.
    auto breakTable = [](Bytes& data) { System_Vekka::StoreLE32(data.data(), 0xFFFFFFF0u); };
    if (broken == 0) hostile.SetBetDataHook(breakTable);
    else hostile.SetHetDataHook(breakTable);
    const std::string other = Write("het-broken.vka", hostile.Build());
    ArchiveHandle hb = MustOpen(other, kArchiveOpenLoadTables | kArchiveOpenBitPacked);
    // Neither table is kept, even though only one of them is damaged: the two are used together or
    // not at all.
    EXPECT_FALSE(Peek(hb)->betTable || Peek(hb)->hetTable);
    EXPECT_EQ(Peek(hb)->fileEntries.size(), 3u);
    EXPECT_TRUE(SFileCloseArchive(hb));
  }

  // Two ways to get the classic tables from the same image: not asking for the bit-packed ones, or
  // asking while opening for change.
  for (uint32_t flags : {0u, kArchiveOpenBitPacked | kArchiveOpenForChange}) {
    h = MustOpen(path, kArchiveOpenLoadTables | flags);
    a = Peek(h);
    EXPECT_FALSE(a->betTable);
    EXPECT_EQ(a->fileEntries.size(), 3u);
    EXPECT_TRUE(SFileCloseArchive(h));
  }
}

TEST_F(ArchiveOpen, OpensFromAnIOUnitTheCallerKeeps) {
  const std::string path = Write("unit.vka", ThreeFiles().SetPrefix(512).Build());
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::OpenDiskFile(path.c_str(), 0, nullptr, 0, &unit));
  ArchiveHandle h = 0;
  ASSERT_TRUE(SFileOpenArchiveFromIOUnit(unit, "media:unit", 3, kArchiveOpenLoadTables, &h));
  // One reference is the caller's and one the archive's. Closing the archive gives back only its
  // own, so the caller still has to release the unit.
  EXPECT_EQ(unit->Object()->referenceCount.load(), 2u);
  EXPECT_EQ(Peek(h)->archiveStart, 512u);
  EXPECT_STREQ(Peek(h)->path, "media:unit");
  EXPECT_TRUE(SFileCloseArchive(h));
  EXPECT_EQ(unit->Object()->referenceCount.load(), 1u);

  // Starts at a value other than 0, so the check below proves that the failed open cleared it.
  ArchiveHandle none = 1;
  // A unit on which nothing was opened; it must be refused as not being an archive.
  IOUnit empty;
  EXPECT_FALSE(SFileOpenArchiveFromIOUnit(&empty, "x", 0, 0, &none));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);
  IOUnit::Release(unit);
}

TEST_F(ArchiveOpen, HeaderMD5MismatchOpensOnlyAfterARepair) {
  ArchiveImageBuilder good = ThreeFiles(3);
  const Bytes sound = good.Build();
  ArchiveImageBuilder bad = ThreeFiles(3);
  bad.SetCorruptHeaderMD5(true);
  const std::string path = Write("md5.vka", bad.Build());
  auto& seams = System_Vekka::GetArchiveSeams();
  // The seams are shared by the whole process, so they are copied here and put back at the end.
  const System_Vekka::ArchiveSeams saved = seams;
  // With no repair function set, the mismatch alone decides and the open fails.
  seams.repairHeaderV3 = nullptr;
  ArchiveHandle h = 0;
  EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, &h));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);

  // Static because a lambda that captures nothing can still reach it. The value is assigned in a
  // separate statement, since an initialiser would run only the first time when the test is
  // repeated in one process.
  static Bytes gSound;
  gSound = sound;
  static int gCalls = 0;
  gCalls = 0;
  seams.repairHeaderV3 = [](IOUnit*, uint8_t* buffer, uint64_t offset, uint32_t length) {
    ++gCalls;
    // Only the 208 bytes of the version 3 header at the start of the file are supplied; any other
    // request is reported as not repaired.
    if (length < 208 || offset != 0) return false;
    memcpy(buffer, gSound.data(), 208);
    return true;
  };
  EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenLoadTables, &h));
  EXPECT_EQ(gCalls, 1);
  EXPECT_TRUE(SFileCloseArchive(h));

  // Turns repair off for the whole library. The file on disk is still damaged, because the repair
  // above only filled the buffer, so the open fails again, and the unchanged count shows that the
  // seam was not asked.
  System_Vekka::GetArchiveLibraryState().noHeaderRepair = 1;
  EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, &h));
  EXPECT_EQ(gCalls, 1);
  System_Vekka::GetArchiveLibraryState().noHeaderRepair = 0;
  seams = saved;
}

TEST_F(ArchiveOpen, SeamsForRestoreAndAttributesRun) {
  const std::string path = Write("seams.vka", ThreeFiles().Build());
  static int gRestores = 0, gAttributes = 0;
  gRestores = gAttributes = 0;
  auto& seams = System_Vekka::GetArchiveSeams();
  const System_Vekka::ArchiveSeams saved = seams;
  // Counts the call, then reports false through the comma operator.
  seams.restoreWriteCacheBackup = [](IOUnit*) { return ++gRestores, false; };
  seams.readAttributeFile = [](SFileArchive*) { return ++gAttributes, false; };
  testing::internal::CaptureStderr();
  ArchiveHandle h = MustOpen(path, kArchiveOpenLoadTables);
  // The attributes read fails, which prints this message, and yet the open succeeds.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read extra attributes: \"" + path + "\"\n");
  EXPECT_EQ(gRestores, 0);  // an open for reading never restores
  EXPECT_EQ(gAttributes, 1);  // a failed attributes read only reports
  EXPECT_TRUE(Peek(h)->tablesLoaded.load());
  EXPECT_TRUE(SFileCloseArchive(h));
  // With this setting the attributes seam is not called at all, so its count stays at 1 below.
  System_Vekka::GetArchiveLibraryState().skipAttributes = 1;
  h = MustOpen(path, kArchiveOpenLoadTables);
  EXPECT_EQ(gAttributes, 1);
  EXPECT_TRUE(SFileCloseArchive(h));
  h = MustOpen(path, kArchiveOpenForChange);
  // The restore seam runs on an open for change, and its false result does not stop the open.
  EXPECT_EQ(gRestores, 1);
  EXPECT_TRUE(SFileCloseArchive(h));
  System_Vekka::GetArchiveLibraryState().skipAttributes = 0;
  seams = saved;
}

TEST_F(ArchiveOpen, MissingPathsAreNotFound) {
  // Starts at a value other than 0 so that the check can see it being cleared.
  ArchiveHandle h = 7;
  const std::string missing = At("missing.vka");
  EXPECT_FALSE(SFileOpenArchive(missing.c_str(), 0, 0, &h));
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileNotFound);
  EXPECT_EQ(LastText(), "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + missing);
}

TEST_F(ArchiveOpen, BasePathResolvesRelativeNamesAndKeepsThemInside) {
  // Lies in the root folder, one level above the first base path.
  Write("rel.vka", ThreeFiles().Build());
  std::filesystem::create_directories(At("inner"));
  ASSERT_TRUE(SFileSetBasePath((root_ + "/inner").c_str()));
  // The base path is stored with a slash at its end, so that names can be appended directly.
  EXPECT_STREQ(System_Vekka::GetArchiveLibraryState().basePath, (root_ + "/inner/").c_str());

  ArchiveHandle h = 0;
  // The file does exist at that place, so the refusal comes from the path check and not from a
  // missing file.
  EXPECT_FALSE(SFileOpenArchive("../rel.vka", 0, 0, &h));  // would leave the base path
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileNotFound);

  ASSERT_TRUE(SFileSetBasePath(root_.c_str()));
  ASSERT_TRUE(SFileOpenArchive("rel.vka", 0, kArchiveOpenLoadTables, &h));
  // The archive keeps the name it was opened with, not the resolved disk path.
  EXPECT_STREQ(Peek(h)->path, "rel.vka");
  EXPECT_EQ(Peek(h)->fileEntries.size(), 3u);
  EXPECT_TRUE(SFileCloseArchive(h));

  char resolved[1024];
  // Only the last part of the name counts: "some\\folder\\" is dropped and rel.vka is looked up
  // under the base path.
  EXPECT_TRUE(System_Vekka::ResolveDiskPathByFileName("some\\folder\\rel.vka", resolved));
  EXPECT_STREQ(resolved, At("rel.vka").c_str());
  // An absolute path is not taken as it stands while a base path is set, and the output is cleared
  // so that no earlier result remains in it.
  EXPECT_FALSE(System_Vekka::ResolveDiskPath("/etc/passwd", resolved));
  EXPECT_STREQ(resolved, "");
  // The base path is shared by the whole process and would change how later tests find their
  // files.
  ASSERT_TRUE(SFileSetBasePath(nullptr));
}

TEST_F(ArchiveOpen, BasePathLengthLimit) {
  // The longest accepted length. The path is a slash and 257 letters, 258 characters, and the
  // slash added at the end makes 259.
  const std::string ok(258, 'b');
  ASSERT_TRUE(SFileSetBasePath(("/" + ok.substr(1)).c_str()));
  EXPECT_EQ(strlen(System_Vekka::GetArchiveLibraryState().basePath), 259u);
  EXPECT_EQ(System_Vekka::GetArchiveLibraryState().basePath[258], '/');
  // One character more than the longest accepted path.
  const std::string tooLong(259, 'b');
  EXPECT_FALSE(SFileSetBasePath(tooLong.c_str()));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorBadPathname);
  EXPECT_EQ(LastText(), "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
  ASSERT_TRUE(SFileSetBasePath(""));
}

TEST_F(ArchiveOpen, ViewsJoinTheirNamesOntoTheUnderlyingArchive) {
  const std::string path = Write("base.vka", ThreeFiles().Build());
  ArchiveHandle base = MustOpen(path);
  ArchiveHandle view = 0, inner = 0;
  ASSERT_TRUE(SFileOpenArchiveView(base, "data", 4, &view));
  // Opened on the view and not on the archive, with a trailing slash, so both the joining and the
  // separators are tested.
  ASSERT_TRUE(SFileOpenArchiveView(view, "sub/", 5, &inner));
  SFileArchive* v = Peek(view);
  SFileArchive* i = Peek(inner);
  // The prefix gets a closing backslash although the caller gave none; forward slashes are turned
  // into backslashes.
  EXPECT_EQ(v->namePrefix, "data\\");
  EXPECT_EQ(i->namePrefix, "data\\sub\\");
  EXPECT_EQ(v->baseArchive, base);
  EXPECT_EQ(i->baseArchive, base);  // a view of a view views the archive itself
  EXPECT_EQ(i->priority, 5);
  EXPECT_STREQ(i->path, path.c_str());
  EXPECT_EQ(i->header.signature, 0u);  // a view reads no header
  char name[2048];
  EXPECT_TRUE(SFileGetArchiveDisplayName(inner, name, sizeof(name)));
  // The display name is the path of the underlying archive, a '#' and the joined prefix.
  EXPECT_EQ(std::string(name), path + "#data\\sub\\");

  ASSERT_TRUE(System_Vekka::LoadArchiveTables(i));  // a view loads its base's tables
  // Loading through the inner view loads the tables of the base archive, while the view's own
  // entries stay empty.
  EXPECT_TRUE(Peek(base)->tablesLoaded.load());
  EXPECT_TRUE(i->fileEntries.empty());

  // Names that climb out with "..", also from the middle of the path, or that are absolute or
  // start with a drive letter.
  for (const char* hostile : {"../data", "data/../..", "/abs", "c:\\x", "a/../../b"}) {
    SCOPED_TRACE(hostile);
    ArchiveHandle bad = 9;
    EXPECT_FALSE(SFileOpenArchiveView(view, hostile, 0, &bad));
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorBadPathname);
  }
  ArchiveHandle bad = 9;
  // A number that no open returned must be refused as an invalid handle, which is a different
  // error from a bad name.
  EXPECT_FALSE(SFileOpenArchiveView(0x1234, "x", 0, &bad));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidHandle);

  // Closed from the innermost view outwards, so no view outlives the archive it refers to.
  EXPECT_TRUE(SFileCloseArchive(inner));
  EXPECT_TRUE(SFileCloseArchive(view));
  EXPECT_TRUE(SFileCloseArchive(base));
}

TEST_F(ArchiveOpen, FolderArchivesAndTheirSubFolders) {
  std::filesystem::create_directories(At("game/data/more"));
  ArchiveHandle folder = MustOpen(At("game"), kArchiveOpenLoadTables, 2);
  ASSERT_NE(folder, 0u);
  SFileArchive* f = Peek(folder);
  // The expected prefix is the full disk path with a closing separator and every slash turned into
  // a backslash.
  std::string expected = At("game") + "/";
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(std::string(f->namePrefix.c_str()), expected);
  // A folder archive has no file of its own, and therefore no path either; the prefix alone says
  // where it lies.
  EXPECT_EQ(f->archiveFile, nullptr);
  EXPECT_STREQ(f->path, "");
  // Succeeds although there are no tables to read.
  EXPECT_TRUE(System_Vekka::LoadArchiveTables(f));

  ArchiveHandle sub = 0;
  ASSERT_TRUE(SFileOpenArchiveView(folder, "data/more", 1, &sub));
  // Unlike a view of an archive file, a view of a folder does not refer back to it, so no base
  // handle is set.
  EXPECT_EQ(Peek(sub)->baseArchive, 0u);  // a folder archive of its own
  EXPECT_EQ(std::string(Peek(sub)->namePrefix.c_str()), expected + "data\\more\\");
  ArchiveHandle bad = 0;
  EXPECT_FALSE(SFileOpenArchiveView(folder, "../..", 1, &bad));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorBadPathname);
  EXPECT_TRUE(SFileCloseArchive(sub));
  EXPECT_TRUE(SFileCloseArchive(folder));
}

TEST_F(ArchiveOpen, TablesThatCannotBeReadLeaveAnArchiveThatFindsNothing) {
  ArchiveImageBuilder b = ThreeFiles();
  // Each hash entry takes 16 bytes and keeps its block index at offset 12, so this marks the first
  // slot as deleted.
  b.SetHashTableHook([](Bytes& t) { System_Vekka::StoreLE32(t.data() + 12, System_Vekka::kHashEntryDeleted); });
  const std::string path = Write("deleted.vka", b.Build());
  ArchiveHandle h = MustOpen(path);
  SFileArchive* a = Peek(h);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(System_Vekka::LoadArchiveTables(a));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read archive hash table: \"" + path + "\"\n");
  // The flag is set after a failure too, so the load is not tried again; the second call returns
  // true over the empty tables.
  EXPECT_TRUE(a->tablesLoaded.load());
  EXPECT_TRUE(System_Vekka::LoadArchiveTables(a));  // loaded once: now empty tables
  // One empty slot stands in for the table, which lets lookups run their normal course and find
  // nothing.
  ASSERT_EQ(a->hashTable.size(), 1u);
  EXPECT_EQ(a->hashTable[0].blockIndex, System_Vekka::kHashEntryEmpty);
  EXPECT_TRUE(a->fileEntries.empty());
  EXPECT_TRUE(SFileCloseArchive(h));

  ArchiveHandle none = 5;
  testing::internal::CaptureStderr();
  // The same image is refused when the tables are loaded as part of the open, since their failure
  // then fails the open itself.
  EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenLoadTables, &none));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);
  EXPECT_EQ(LastText(), "OpenArchive - INIT TABLE ERROR - " + path);
}

// Hostile images: each either fails to open as not an archive or opens and fails its table load with
// the INIT TABLE error. None may crash, hang or read outside its buffers.
TEST_F(ArchiveOpen, HostileImagesFailWithTheirCodes) {
  using System_Vekka::VKAHeader;
  struct Hostile {
    const char* what;
    // Changes the builder before the image is built; may be empty.
    std::function<void(ArchiveImageBuilder&)> edit;
    std::function<void(Bytes&, const ImageLayout&)> patch;  // applied to the built image
    // A null pointer means that only the error code is checked and not the record. The path is
    // appended to the text before the comparison.
    const char* text;                   // expected text head of the pushed record
  };
  const char* kNotArchive = "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - ";
  const char* kInitTable = "OpenArchive - INIT TABLE ERROR - ";
  const Hostile cases[] = {
      {"hash count 0", [](auto& b) { b.SetHeaderHook([](VKAHeader& h) { h.hashTableCount = 0; }); }, nullptr,
       kNotArchive},
      {"huge hash count",
       [](auto& b) { b.SetHeaderHook([](VKAHeader& h) { h.hashTableCount = 1u << 30; }); }, nullptr, kNotArchive},
      {"huge block count",
       [](auto& b) { b.SetHeaderHook([](VKAHeader& h) { h.blockTableCount = 0x7FFFFFFF; }); }, nullptr, kNotArchive},
      {"sector shift 23", [](auto& b) { b.SetHeaderHook([](VKAHeader& h) { h.sectorSizeShift = 23; }); }, nullptr,
       kNotArchive},
      {"hash table beyond the file",
       [](auto& b) { b.SetHeaderHook([](VKAHeader& h) { h.hashTablePos = 0x7FFFFFF0; }); }, nullptr, kNotArchive},
      {"block table before hash table",
       [](auto& b) { b.SetHeaderHook([](VKAHeader& h) { h.blockTablePos = h.hashTablePos - 16; }); }, nullptr,
       kNotArchive},
      {"v3 archive size far beyond the block table",
       [](auto& b) {
         b.SetVersion(3);
         b.SetHeaderHook([](VKAHeader& h) { h.archiveSize64 += 1u << 20; });
       },
       nullptr, kNotArchive},
      {"v3 block table longer than its entries",
       [](auto& b) {
         b.SetVersion(3);
         b.SetHeaderHook([](VKAHeader& h) { h.blockTableCount = 1; });
       },
       nullptr, kInitTable},
      {"block index beyond the block count",
       [](auto& b) { b.SetHashTableHook([](Bytes& t) { System_Vekka::StoreLE32(t.data() + 28, 77); }); }, nullptr,
       kInitTable},
      {"garbled compressed hash table",
       [](auto& b) { b.SetCompressTables(true).SetHashCount(64); },
       [](Bytes& image, const ImageLayout& l) {
         // Leaves the first four bytes of the stored hash table alone and changes the eight that
         // follow.
         for (size_t i = 0; i < 8; ++i) image[l.archiveStart + l.hashTablePos + 4 + i] ^= 0x5A;
       },
       nullptr},
      {"user-data distance 0 and no header behind it",
       [](auto& b) { b.SetUserData(0); },
       [](Bytes& image, const ImageLayout&) {
         System_Vekka::StoreLE32(image.data() + 8, 0);
         // Damages the real header at 512 as well, since the search would otherwise step over the
         // user-data header and find it.
         image[512] ^= 0xFF;
       },
       kNotArchive},
      {"user-data distance beyond the file",
       [](auto& b) { b.SetUserData(0); },
       [](Bytes& image, const ImageLayout&) {
         System_Vekka::StoreLE32(image.data() + 8, 0xFFFFFE00u);
         // The real header is damaged here too, so the distance field is the only other lead to an
         // archive.
         image[512] ^= 0xFF;
       },
       kNotArchive},
      {"truncated to 100 bytes", nullptr, [](Bytes& image, const ImageLayout&) { image.resize(100); }, kNotArchive},
      {"truncated inside the tables", nullptr, [](Bytes& image, const ImageLayout&) { image.resize(image.size() - 20); }, nullptr},
      {"only the signature", nullptr, [](Bytes& image, const ImageLayout&) { image.resize(4); }, kNotArchive},
      {"empty file", nullptr, [](Bytes& image, const ImageLayout&) { image.clear(); }, kNotArchive},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveImageBuilder b = ThreeFiles();
    if (c.edit) c.edit(b);
    Bytes image = b.Build();
    // The patch runs on the finished image, because the layout it needs is known only after Build.
    if (c.patch) c.patch(image, b.Layout());
    const std::string path = Write("hostile.vka", image);
    ArchiveHandle h = 3;
    testing::internal::CaptureStderr();
    const bool opened = SFileOpenArchive(path.c_str(), 0, kArchiveOpenLoadTables, &h);
    // Ends the capture and drops the messages. It has to run before the next round, since gtest
    // allows only one capture of a stream at a time.
    testing::internal::GetCapturedStderr();
    // Closes the handle before the ASSERT below leaves the test, in case an image was opened after
    // all.
    if (opened) SFileCloseArchive(h);
    ASSERT_FALSE(opened);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);
    if (c.text) {
      EXPECT_EQ(LastText(), std::string(c.text) + path);
    }
  }
}

// A seeded sweep of byte flips and cuts over a valid version 3 image with every table form: whatever
// the result, opening and loading must stay inside its buffers (checked under the sanitizers).
TEST_F(ArchiveOpen, MutatedImagesNeverBreakTheLoader) {
  ArchiveImageBuilder b = ThreeFiles(3);
  // Puts every table form and a user-data header into one image, so the changes can hit each of
  // the parsers.
  b.SetCompressTables(true).SetExtendedTable(true).SetBitPackedTables(true).SetUserData(40).SetHashCount(32);
  const Bytes image = b.Build();
  // The seed is fixed and the standard defines this generator's sequence, so a failing round can
  // be repeated exactly.
  std::mt19937 random(20261219);
  for (int round = 0; round < 400; ++round) {
    Bytes mutated = image;
    // Between one and six changes per round.
    const int flips = 1 + static_cast<int>(random() % 6);
    // The value is between 1 and 255 and never 0, so each step really changes the byte it hits.
    for (int i = 0; i < flips; ++i) mutated[random() % mutated.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    // Rounds 0, 7, 14 and so on also lose their tail. The new length lies between 0 and one byte
    // less than the full size, so an empty file can occur.
    if (round % 7 == 0) mutated.resize(random() % mutated.size());
    const std::string path = Write("mutated.vka", mutated);
    // The same image is opened with the classic tables, with the bit-packed ones, and with the
    // search for the last header.
    for (uint32_t flags : {uint32_t{kArchiveOpenLoadTables}, kArchiveOpenLoadTables | kArchiveOpenBitPacked,
                           kArchiveOpenLoadTables | kArchiveOpenLastHeader}) {
      ArchiveHandle h = 0;
      testing::internal::CaptureStderr();
      // Either result is accepted; only an archive that opens is examined further.
      if (SFileOpenArchive(path.c_str(), 0, flags, &h)) {
        SFileArchive* a = Peek(h);
        // After a successful load each used slot must point into the file entries, since lookups
        // index them with it. With a BET table in use the entries are not kept in that vector, so
        // the bound does not apply.
        for (const auto& e : a->hashTable)
          ASSERT_TRUE(e.blockIndex == System_Vekka::kHashEntryEmpty || e.blockIndex < a->fileEntries.size() ||
                      a->betTable);
        EXPECT_TRUE(SFileCloseArchive(h));
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

}  // namespace
