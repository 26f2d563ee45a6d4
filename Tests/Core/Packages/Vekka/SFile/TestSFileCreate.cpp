// Create, close, reopen and read round trips of the writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Vekka/SFile/SFileArchive.h"

using namespace System_Vekka;

namespace {

// Drives the archive writer through real files on disk: tests create an archive, add patterned
// data, close it so the tables and "(listfile)" are written, then reopen it and compare what comes
// back. The fixture supplies a scratch folder along with Add and Load, which wrap the create,
// write, release and load sequences. Data is generated from a size and a seed, so expected content
// can be rebuilt instead of stored. The later tests pin the exact bytes of the listfile, which
// depend on the order of names and on the generator constants staying as they are.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // The state depends on the seed alone, so Pattern(20, 2) gives the same bytes on each call and
  // can stand as the expected value after a reopen.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 21 of the state give values 0 to 63. The two top bits of each byte stay clear,
    // which leaves a compressor something to gain.
    b = static_cast<uint8_t>((x >> 16) & 0x3F);
  }
  return out;
}

// Googletest builds a new fixture object for each test, so archives of one test are not seen by
// another, and file names need to be unique only within a test.
class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/kestrune_create_XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // array and not a pointer to a literal.
    ASSERT_TRUE(mkdtemp(t));
    folder_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Path(const char* name) const { return folder_ + "/" + name; }

  // The full size is declared at creation and the data follows in a single write. A failing ASSERT
  // here returns from Add only; the calling test goes on with the failure recorded.
  static void Add(ArchiveHandle archive, const std::string& name, const std::vector<uint8_t>& data, uint32_t flags) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit)) << name;
    // An empty file is made by create and release alone, since data() of an empty vector may be
    // null.
    if (!data.empty()) {
      ASSERT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
    }
    // Releasing the unit is what finishes the file, so it must come before the archive is closed
    // or the file is read back under its new content.
    IOUnit::Release(unit);
  }
  // A failed load and a file of zero bytes both come back as an empty vector. Tests of absence
  // rely on this by checking for empty().
  static std::vector<uint8_t> Load(ArchiveHandle archive, const char* name) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(archive, name, &buffer, &size, 0, 0)) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    // The loaded buffer belongs to the caller and comes from the library's allocator, so it goes
    // back through the library's Free once the bytes are copied.
    Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    return out;
  }
  std::string folder_;
};

}  // namespace

// Each of the four formats gets 4 methods x 3 flag sets x 4 sizes = 48 files, and the finished
// archive is then read through both ways of opening it.
TEST_F(CreateTest, RoundTripOverFlagsMethodsAndFormats) {
  struct Format {
    bool version3;
    uint32_t md5BlockSize;
    uint8_t compressTables;
    uint32_t userData;
  } formats[] = {{false, 0, 0, 0}, {true, 0, 1, 0}, {false, 16384, 0, 0}, {true, 4096, 1, 600}};
  const uint16_t methods[] = {System_SComp::kMethodZlib, System_SComp::kMethodBzip2, System_SComp::kMethodLzma,
                              System_SComp::kMethodSparseZlib};
  const uint32_t flagSets[] = {0, kFileCompress, kFileCompress | kFileSingleUnit};
  int n = 0;
  for (const Format& f : formats) {
    const std::string path = Path(("a" + std::to_string(n++) + ".vka").c_str());
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.forceVersion3 = f.version3;
    params.md5BlockSize = f.md5BlockSize;
    params.compressTables = f.compressTables;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, f.userData, &archive, &params));
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // The seed rises with each file, so an entry that resolves to another file's data shows up as
    // a content mismatch even where the sizes agree.
    uint32_t seed = 1;
    for (uint16_t method : methods) {
      ASSERT_TRUE(SFileSetCompressionList(archive, 1, &method));
      for (uint32_t flags : flagSets) {
        // Taking the 16384-byte sectors that the replacement test counts in, these are an empty
        // file, part of a sector, exactly one sector, and three sectors with a tail of 848 bytes.
        for (size_t size : {size_t{0}, size_t{100}, size_t{16384}, size_t{50000}}) {
          std::string name = "dir/m" + std::to_string(method) + "_f" + std::to_string(flags) + "_" + std::to_string(size);
          files.emplace_back(name, Pattern(size, seed++));
          Add(archive, name, files.back().second, flags);
        }
      }
    }
    ASSERT_TRUE(SFileCloseArchive(archive));

    // The same archive must read alike through the classic tables and with the bit-packed ones
    // requested.
    for (uint32_t openFlags : {0u, uint32_t{kArchiveOpenBitPacked}}) {
      ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, openFlags, &archive)) << path;
      for (const auto& file : files) EXPECT_EQ(Load(archive, file.first.c_str()), file.second) << file.first;
      const std::vector<uint8_t> listfile = Load(archive, "(listfile)");
      // One line feed per added file, 48 in all; the special files do not list themselves.
      EXPECT_EQ(std::count(listfile.begin(), listfile.end(), '\n'), static_cast<long>(files.size()));
      SFileArchive* object = GetArchivePtr(archive, false);
      ASSERT_TRUE(object);
      // Asking for MD5 blocks raises the version by itself: the third format leaves version3 false
      // but sets 16384 and still expects 3. Only the first format stays at 1.
      EXPECT_EQ(object->header.formatVersion, (f.version3 || f.md5BlockSize) ? 3 : 1);
      if (openFlags && object->header.formatVersion == 3) {
        EXPECT_TRUE(object->hetTable && object->betTable);
      }
      ASSERT_TRUE(SFileCloseArchive(archive));
    }
  }
}

// Creation refuses a path that is already taken, and the four bytes of "keep" must survive the
// refusal. The second half reads the values used when no parameters are passed.
TEST_F(CreateTest, ExistingFileIsLeftAloneAndDefaults) {
  const std::string path = Path("exists.vka");
  FILE* f = fopen(path.c_str(), "wb");
  fputs("keep", f);
  fclose(f);
  ArchiveHandle archive = 0;
  EXPECT_FALSE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
  EXPECT_EQ(SFileGetLastError(), 110u);
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
  ASSERT_TRUE(SFileCreateArchive(Path("none.vka").c_str(), 0, 0, &archive, nullptr));
  EXPECT_EQ(GetArchivePtr(archive, false)->createParams.sectorSize, 4096u);
  EXPECT_EQ(GetArchivePtr(archive, false)->hashTable.size(), 65536u);
  ASSERT_TRUE(SFileCloseArchive(archive));
}

TEST_F(CreateTest, NamesReplaceDeleteMarkersAndRemoval) {
  const std::string path = Path("names.vka");
  ArchiveHandle archive = 0;
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
  Add(archive, "a/b.txt", Pattern(10, 1), 0);
  IOUnit* unit = nullptr;
  // Both separators name the same file, so this collides with "a/b.txt" and is refused without the
  // replace flag. The next two are refused for a control character and for a length of 300.
  EXPECT_FALSE(SFileCreateFile(archive, "a\\b.txt", 5, 0, &unit));
  EXPECT_FALSE(SFileCreateFile(archive, "bad\nname", 5, 0, &unit));
  EXPECT_FALSE(SFileCreateFile(archive, std::string(300, 'x').c_str(), 5, 0, &unit));
  Add(archive, "a/b.txt", Pattern(20, 2), kCreateReplace | kFileCompress);
  Add(archive, "gone.txt", Pattern(30, 3), 0);
  Add(archive, "kept.txt", Pattern(40, 4), 0);
  EXPECT_EQ(SFileRemoveFile(archive, "gone.txt", 0), 1u);
  // A marker takes a name without giving it content. After the reopen it is listed, yet it can
  // neither be found nor removed.
  ASSERT_TRUE(SFileCreateDeleteMarker(archive, "hidden.txt"));
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_EQ(Load(archive, "a\\b.txt"), Pattern(20, 2));
  EXPECT_EQ(Load(archive, "kept.txt"), Pattern(40, 4));
  EXPECT_TRUE(Load(archive, "gone.txt").empty());
  EXPECT_EQ(SFileFindFile(archive, "hidden.txt", 0, nullptr), 0u);
  EXPECT_EQ(SFileRemoveFile(archive, "hidden.txt", 0), 0u);
  EXPECT_EQ(SFileGetLastError(), 2u);
  // Removing "gone.txt" must not leave a deleted slot behind: the table read back after the close
  // holds none.
  for (const VKAHashEntry& e : GetArchivePtr(archive, false)->hashTable) EXPECT_NE(e.blockIndex, kHashEntryDeleted);
  const std::vector<uint8_t> listfile = Load(archive, "(listfile)");
  // The slash given to Add is stored as a backslash, the removed name is missing and the marker's
  // name stays.
  EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "a\\b.txt\r\nhidden.txt\r\nkept.txt\r\n");
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// A file that replaces a name leaves the old entry findable and readable until its writer is released. A
// compressed write that fails (a position-adjusted key cannot be kept when the file ends short) keeps
// the old file; one that completes takes the name. Either way the name is listed once.
TEST_F(CreateTest, ReplacementTakesTheNameOnlyWhenComplete) {
  struct Case {
    const char* name;
    uint32_t flags;
    size_t written;  // of 3 sectors
    bool completes;
  } cases[] = {
      {"completes", kFileCompress, 3 * 16384, true},
      {"completes-plain", 0, 3 * 16384, true},
      {"fails", kFileCompress | kFileEncrypted | kFileFixKey, 16384 + 8192, false},
  };
  const std::string path = Path("replace.vka");
  ArchiveHandle archive = 0;
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
  uint32_t seed = 1;
  std::vector<std::vector<uint8_t>> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> old = Pattern(5000, seed++);
    const std::vector<uint8_t> data = Pattern(3 * 16384, seed++);
    Add(archive, c.name, old, kFileCompress);
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, c.name, static_cast<uint32_t>(data.size()), c.flags | kCreateReplace, &unit));
    // The unit was created for 49152 bytes. The failing case supplies 16384 + 8192 = 24576, one
    // and a half sectors, so the file is still short when the writer is released.
    ASSERT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(c.written)));
    EXPECT_EQ(SFileFindFile(archive, c.name, 0, nullptr), 1u);
    EXPECT_EQ(Load(archive, c.name), old);  // the new file takes the name when its writer is released
    IOUnit::Release(unit);
    // Collected for the second pass, because the outcome seen in the open archive must also be the
    // one that is stored.
    expected.push_back(c.completes ? data : old);
    EXPECT_EQ(Load(archive, c.name), expected.back());
  }
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Load(archive, cases[i].name), expected[i]) << cases[i].name;
  const std::vector<uint8_t> listfile = Load(archive, "(listfile)");
  // Every name was created twice, by Add and by the replacement, but appears on one line only.
  EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "completes\r\ncompletes-plain\r\nfails\r\n");
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// Sizes are powers of two and at least 4, so 10 gives 16. The step near the top is the exception
// to plain rounding up: 32767 already gives 65536, not 32768.
TEST(WriteBackSizing, HashTableSizeForCount) {
  struct Case {
    uint32_t count, size;
  } cases[] = {{0, 4}, {3, 4}, {10, 16}, {32767, 65536}, {40000, 65536}, {65535, 65536}, {70000, 131072}};
  for (const Case& c : cases) EXPECT_EQ(HashTableSizeForCount(c.count), c.size) << c.count;
}

// The bytes of "(listfile)" as archives carry them and other programs read them: names as stored
// ('\' for folders, their case kept), ordered ignoring ASCII case and then by block index, CR LF after
// each, nothing for the special files. Pinned through the whole write-back: a created archive, then
// the same archive changed (its listfile loaded, new names appended, one removed) and closed again.
TEST_F(CreateTest, ListfileBytesAreThoseArchivesCarry) {
  const std::string path = Path("golden.vka");
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
  const char* const first[] = {"b", "A", "a/x", "Data\\Sound\\x.wav", "data\\sound\\Y.wav", "data\\soundtrack", "_u",
                               "[z", "Z", "\xc3\xa9t\xc3\xa9", "a b", "10", "9", "gone"};
  for (const char* name : first) Add(archive, name, Pattern(3, 1), 0);
  // The same name in another locale is another file: equal names go by block index.
  GetArchivePtr(archive, false)->locale = 0x409;
  Add(archive, "B", Pattern(3, 2), 0);
  Add(archive, "a", Pattern(3, 2), 0);
  // The locale goes back to 0 before the removal, so that "gone" is looked up under the locale it
  // was added with.
  GetArchivePtr(archive, false)->locale = 0;
  EXPECT_EQ(SFileRemoveFile(archive, "gone", 0), 1u);
  ASSERT_TRUE(SFileCloseArchive(archive));

  // "[" (0x5B) and "_" (0x5F) stand before "A", which shows that letters compare as lower case
  // (0x61 and up). The backslash (0x5C) puts the sound folder before "soundtrack", and bytes above
  // 0x7F come last, so they compare as unsigned.
  const std::string created =
      "10\r\n9\r\n[z\r\n_u\r\nA\r\na\r\na b\r\na\\x\r\nb\r\nB\r\nData\\Sound\\x.wav\r\ndata\\sound\\Y.wav\r\n"
      "data\\soundtrack\r\nZ\r\n\xc3\xa9t\xc3\xa9\r\n";
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive));
  std::vector<uint8_t> listfile = Load(archive, "(listfile)");
  EXPECT_EQ(std::string(listfile.begin(), listfile.end()), created);
  // Sorts ahead of "Data\Sound\x.wav" because w precedes x once case is ignored, while its own
  // capitals are kept in the output.
  Add(archive, "DATA\\Sound\\w.wav", Pattern(3, 3), 0);
  Add(archive, "0", Pattern(3, 3), 0);
  EXPECT_EQ(SFileRemoveFile(archive, "Z", 0), 1u);
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  listfile = Load(archive, "(listfile)");
  EXPECT_EQ(std::string(listfile.begin(), listfile.end()),
            "0\r\n10\r\n9\r\n[z\r\n_u\r\nA\r\na\r\na b\r\na\\x\r\nb\r\nB\r\nDATA\\Sound\\w.wav\r\n"
            "Data\\Sound\\x.wav\r\ndata\\sound\\Y.wav\r\ndata\\soundtrack\r\n\xc3\xa9t\xc3\xa9\r\n");
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// Many names of a few letters in every case, with long shared folders and bytes above 0x7F, through a
// write-back: the listfile's bytes (kept by their digest) stay as archives of this writer have them.
TEST_F(CreateTest, ListfileBytesOfManyNamesAreThoseArchivesCarry) {
  const std::string path = Path("golden-many.vka");
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
  const char* const parts[] = {"Data", "data\\Long\\Shared\\Folder\\Name", "_", "[", "Z", "z", "\xc3\xa9", "a b",
                               "1",    "01",                              "x", "X\\y"};
  // Names that differ only in case are the same file to the archive, so uniqueness is judged on
  // the lower-cased form.
  std::set<std::string> folded;
  // The digests below depend on this start value, the order of the draws and the parts table;
  // changing one of them changes the names and so both digests.
  uint32_t x = 2024;
  size_t added = 0;
  while (added < 3000) {
    std::string name;
    // The top three bits give 1 to 8 parts. The count is taken once, before the loop body moves x
    // on.
    for (uint32_t k = 0, n = 1 + (x >> 29); k < n; ++k) {
      x = x * 1103515245u + 12345u;
      // Two of the three remainders insert a separator; the third runs the parts together, which
      // yields names sharing a prefix without sharing a folder.
      if (k) name += (x >> 12) % 3 ? "\\" : "";
      name += parts[(x >> 16) % std::size(parts)];
    }
    x = x * 1103515245u + 12345u;
    if ((x >> 20) % 2) name += std::to_string((x >> 8) % 500);
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!folded.insert(key).second) continue;
    Add(archive, name, Pattern(1, 1), 0);
    ++added;
  }
  ASSERT_TRUE(SFileCloseArchive(archive));
  // Captures the handle variable by reference, so the same lambda reads whichever archive is open
  // when it is called.
  auto digest = [&] {
    const std::vector<uint8_t> listfile = Load(archive, "(listfile)");
    uint8_t md5[16];
    Kestrune::Hash::MD5(md5, listfile.data(), static_cast<uint32_t>(listfile.size()));
    std::string hex = std::to_string(listfile.size()) + " ";
    // High nibble first, then the low one; the comma keeps both appends inside the loop body.
    for (uint8_t b : md5) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    return hex;
  };
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive));
  EXPECT_EQ(digest(), "74966 5bcfc3038284eedcdff7e6806bd45515");
  // Changed: the names loaded from the listfile, some removed, new ones among them.
  for (uint32_t i = 0; i < 300; ++i) Add(archive, "Data\\Added" + std::to_string(i * 7), Pattern(1, 1), 0);
  for (const char* name : {"Data", "z", "X\\y", "_"}) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The short names come from random draws and may not have occurred, so a removal is only
    // expected for those that were added in some case.
    if (folded.count(key)) {
      EXPECT_EQ(SFileRemoveFile(archive, name, 0), 1u) << name;
    }
  }
  ASSERT_TRUE(SFileCloseArchive(archive));
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_EQ(digest(), "79589 4199279ebdcae43709c2933d4b0dec83");
  ASSERT_TRUE(SFileCloseArchive(archive));
}
