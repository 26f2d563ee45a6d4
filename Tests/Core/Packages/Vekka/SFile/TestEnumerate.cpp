// Enumerators over archives (from their name lists, in name or block order, through views) and over
// folder archives on disk, with masks in other letter case, small buffers, and enumerations that run
// while other threads read the archive and add names to its list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

using SFileTest::Bytes;
using Entry = std::pair<uint32_t, std::string>;
using Listing = std::vector<Entry>;

// Every entry up to and including the one that ends the enumeration (0, 1 or 6; its name is empty).
Listing Collect(Kestrune::Vekka::Enumerator* e, uint32_t size = 260) {
  Listing out;
  std::vector<char> buffer(size + 1, 0);
  for (int guard = 0; guard < 100000; ++guard) {
    const uint32_t code = SFileEnumeratorNext(e, buffer.data(), size);
    const bool last = code == kEnumerateEnd || code == kEnumerateEndIncomplete || code == kEnumerateBufferTooSmall;
    out.emplace_back(code, last ? std::string() : std::string(buffer.data()));
    if (last) break;
  }
  return out;
}

// A version 3 archive with bit-packed tables whose "(listfile)" names the files in the order given.
struct ArchiveSpec {
  std::vector<std::string> files;       // in block order
  std::vector<std::string> listed;      // listfile order
  std::vector<std::string> deleteMarkers;
  bool withListfile = true;
};

// Every archive test runs over classic tables (names from the verified listfile, sorted ignoring case)
// and over bit-packed tables (names as the listfile has them).
class EnumerateArchive : public SFileTest::ArchiveFiles {
 protected:
  ArchiveHandle OpenSpec(const ArchiveSpec& spec, bool bitPacked, const std::string& name = "enum.vka") {
    VekkaTest::ArchiveImageBuilder b;
    b.SetVersion(bitPacked ? 3 : 1).SetBitPackedTables(bitPacked).SetHashCount(64);
    for (const std::string& file : spec.files) b.AddFile(file, VekkaTest::ToBytes("contents of " + file));
    for (const std::string& marker : spec.deleteMarkers)
      b.AddFile(marker, {}, System_Vekka::kFileExists | System_Vekka::kFileDeleteMarker);
    if (spec.withListfile) {
      std::string text;
      for (const std::string& listed : spec.listed) text += listed + "\r\n";
      b.AddFile("(listfile)", VekkaTest::ToBytes(text));
    }
    return Open(name, b, 0, bitPacked ? uint32_t{kArchiveOpenBitPacked} : 0u);
  }

  static Listing List(ArchiveHandle h, const char* mask, uint32_t flags, uint32_t size = 260) {
    Kestrune::Vekka::Enumerator* e = nullptr;
    if (!SFileOpenArchiveEnumerator(h, mask, flags, &e)) return {{99, "open failed"}};
    Listing out = Collect(e, size);
    EXPECT_TRUE(SFileCloseArchiveEnumerator(e));
    return out;
  }

  static ArchiveSpec Tree() {
    // Block order d.txt, c.txt; listfile order c.txt, d.txt.
    return {{"a\\d.txt", "a\\b\\c.txt"}, {"a\\b\\c.txt", "a\\d.txt"}, {}, true};
  }
};

class Enumerate : public EnumerateArchive, public ::testing::WithParamInterface<bool> {
 protected:
  ArchiveHandle OpenSpec(const ArchiveSpec& spec) { return EnumerateArchive::OpenSpec(spec, GetParam()); }
};

TEST_P(Enumerate, ArchiveListings) {
  const ArchiveHandle h = OpenSpec(Tree());
  struct Case {
    const char* mask;
    uint32_t flags;
    Listing expected;
  } cases[] = {
      {"", 0x7, {{3, "a"}, {3, "a\\b"}, {2, "a\\b\\c.txt"}, {2, "a\\d.txt"}, {0, ""}}},
      {nullptr, 0x3, {{2, "a\\b\\c.txt"}, {2, "a\\d.txt"}, {0, ""}}},
      {"", 0x2, {{0, ""}}},
      {"", 0x4, {{3, "a"}, {0, ""}}},
      {"", 0x5, {{3, "a"}, {3, "a\\b"}, {0, ""}}},
      {"a", 0x6, {{3, "b"}, {2, "d.txt"}, {0, ""}}},
      {"a/", 0x6, {{3, "b"}, {2, "d.txt"}, {0, ""}}},
      {"a\\", 0x6, {{3, "b"}, {2, "d.txt"}, {0, ""}}},
      {"/a", 0x6, {{3, "b"}, {2, "d.txt"}, {0, ""}}},
      {"a", 0x2, {{2, "d.txt"}, {0, ""}}},
      {"a/b", 0x7, {{2, "c.txt"}, {0, ""}}},
      // A mask in other letter case matches, and its own folder is not reported.
      {"A", 0x6, {{3, "b"}, {2, "d.txt"}, {0, ""}}},
      {"A", 0x7, {{3, "b"}, {2, "b\\c.txt"}, {2, "d.txt"}, {0, ""}}},
      {"A/B", 0x6, {{2, "c.txt"}, {0, ""}}},
      {"x", 0x7, {{0, ""}}},
      // Block order.
      {"", 0x13, {{2, "a\\d.txt"}, {2, "a\\b\\c.txt"}, {0, ""}}},
      {"", 0x17, {{3, "a"}, {2, "a\\d.txt"}, {3, "a\\b"}, {2, "a\\b\\c.txt"}, {0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask ? c.mask : "(null)") + " flags " + std::to_string(c.flags));
    EXPECT_EQ(List(h, c.mask, c.flags), c.expected);
  }
}

TEST_P(Enumerate, FoldersDifferingInCaseAreTwoFolders) {
  const ArchiveHandle h = OpenSpec({{"A\\x", "a\\y"}, {"A\\x", "a\\y"}, {}, true});
  EXPECT_EQ(List(h, "", 0x7), (Listing{{3, "A"}, {2, "A\\x"}, {3, "a"}, {2, "a\\y"}, {0, ""}}));
}

TEST_P(Enumerate, DeleteMarkersOnlyWhenAsked) {
  ArchiveSpec spec{{"n.txt"}, {"m.txt", "n.txt"}, {"m.txt"}, true};
  const ArchiveHandle h = OpenSpec(spec);
  EXPECT_EQ(List(h, "", 0x2), (Listing{{2, "n.txt"}, {0, ""}}));
  EXPECT_EQ(List(h, "", 0xA), (Listing{{4, "m.txt"}, {2, "n.txt"}, {0, ""}}));
  // Delete markers without files: the plain file is not reported as one.
  EXPECT_EQ(List(h, "", 0xC), (Listing{{4, "m.txt"}, {0, ""}}));
}

TEST_P(Enumerate, SmallBufferEndsTheEnumeration) {
  const ArchiveHandle h = OpenSpec({{"abcd.txt", "xy\\z"}, {"abcd.txt", "xy\\z"}, {}, true});
  EXPECT_EQ(List(h, "", 0x7, 4), (Listing{{6, ""}}));
  Kestrune::Vekka::Enumerator* e = nullptr;
  ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "", 0x7, &e));
  char buffer[4];
  EXPECT_EQ(SFileEnumeratorNext(e, buffer, 4), kEnumerateBufferTooSmall);
  EXPECT_EQ(SFileEnumeratorNext(e, buffer, 260), kEnumerateEnd);
  SFileCloseArchiveEnumerator(e);
  // A folder name that does not fit: "xy" needs 3 bytes.
  EXPECT_EQ(List(h, "", 0x4, 2), (Listing{{6, ""}}));
  EXPECT_EQ(List(h, "", 0x4, 3), (Listing{{3, "xy"}, {0, ""}}));
}

TEST_P(Enumerate, MissingNamesAndBadArguments) {
  ArchiveSpec spec = Tree();
  spec.withListfile = false;
  const ArchiveHandle h = OpenSpec(spec);
  Kestrune::Vekka::Enumerator* e = reinterpret_cast<Kestrune::Vekka::Enumerator*>(1);
  // Name-list order needs every name; block order lists what is named and says that names are missing.
  EXPECT_FALSE(SFileOpenArchiveEnumerator(h, "", 0x7, &e));
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(List(h, "", 0x17), (Listing{{1, ""}}));

  EXPECT_FALSE(SFileOpenArchiveEnumerator(h, "", 0x1, &e));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidParameter);
  EXPECT_EQ(SFileTest::NewestText(), "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
  EXPECT_FALSE(SFileOpenArchiveEnumerator(0x4321, "", 0x7, &e));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidHandle);
  EXPECT_TRUE(SFileCloseArchiveEnumerator(nullptr));
}

TEST_P(Enumerate, ViewIsEnumeratedUnderItsName) {
  const ArchiveHandle h = OpenSpec(Tree());
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(h, "a", 0, &view));
  open_.insert(open_.begin(), view);
  EXPECT_EQ(List(view, "", 0x6), (Listing{{3, "b"}, {2, "d.txt"}, {0, ""}}));
  EXPECT_EQ(List(view, "B", 0x6), (Listing{{2, "c.txt"}, {0, ""}}));
}

// The enumerator keeps its archive and its name list: closing the archive first is safe.
TEST_P(Enumerate, EnumeratorOutlivesTheArchiveHandle) {
  const ArchiveHandle h = OpenSpec(Tree());
  Kestrune::Vekka::Enumerator* e = nullptr;
  ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "a", 0x2, &e));
  Close(h);
  EXPECT_EQ(Collect(e), (Listing{{2, "d.txt"}, {0, ""}}));
  SFileCloseArchiveEnumerator(e);
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

// Enumerations while other threads read files and add names to the list (as the writer does, under
// the archive's lock, growing and moving the list).
TEST_P(Enumerate, ConcurrentWithReadsAndNewNames) {
  ArchiveSpec spec;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "dir" + std::to_string(i % 5) + "\\file" + std::to_string(i) + ".dat";
    spec.files.push_back(name);
    spec.listed.push_back(name);
  }
  const ArchiveHandle h = OpenSpec(spec);
  System_Vekka::SFileArchive* archive = System_Vekka::GetArchivePtr(h, true);
  ASSERT_NE(archive, nullptr);
  {
    // Hold one use of the name list for the whole test, as a prepared write would.
    System_Vekka::ArchiveLockGuard hold(archive);
    ASSERT_TRUE(System_Vekka::EnsureFileNames(archive));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 3000 && !stop.load(); ++i) {
      System_Vekka::ArchiveLockGuard hold(archive);
      System_Vekka::FileNameRecord record{};
      snprintf(record.name, sizeof(record.name), "new\\name%d", i);
      record.blockIndex = 1000000u + static_cast<uint32_t>(i);
      archive->nameList.push_back(record);
      if (i % 7 == 0) archive->nameList.shrink_to_fit();  // moves the records
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      if (Load(h, "dir1\\file6.dat") != VekkaTest::ToBytes("contents of dir1\\file6.dat")) ++failures;
    }
  });
  std::vector<std::thread> enumerators;
  for (int t = 0; t < 3; ++t) {
    enumerators.emplace_back([&] {
      for (int round = 0; round < 30; ++round) {
        Kestrune::Vekka::Enumerator* e = nullptr;
        if (!SFileOpenArchiveEnumerator(h, "", 0x7, &e)) {
          ++failures;
          continue;
        }
        const Listing listing = Collect(e);
        SFileCloseArchiveEnumerator(e);
        std::set<std::string> seen;
        for (const Entry& entry : listing)
          if (entry.first == kEnumerateFile) seen.insert(entry.second);
        if (listing.back().first != kEnumerateEnd) ++failures;
        for (const std::string& name : spec.files)
          if (!seen.count(name)) ++failures;
      }
    });
  }
  for (std::thread& t : enumerators) t.join();
  stop.store(true);
  writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  {
    System_Vekka::ArchiveLockGuard hold(archive);
    System_Vekka::ReleaseFileNames(archive);
  }
  System_Vekka::ReleaseArchivePtr(archive);
}

// A file that the listfile does not name: the verified name list is incomplete (classic tables).
TEST_F(EnumerateArchive, UnnamedFile) {
  ArchiveSpec spec = Tree();
  spec.files.push_back("e.txt");
  const ArchiveHandle h = OpenSpec(spec, false);
  Kestrune::Vekka::Enumerator* e = nullptr;
  EXPECT_FALSE(SFileOpenArchiveEnumerator(h, "", 0x7, &e));
  EXPECT_EQ(List(h, "", 0x13), (Listing{{2, "a\\d.txt"}, {2, "a\\b\\c.txt"}, {1, ""}}));
}

INSTANTIATE_TEST_SUITE_P(Tables, Enumerate, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "BitPacked" : "Classic"; });

// --- Folder archives

class EnumerateFolder : public SFileTest::ArchiveFiles {
 protected:
  void SetUp() override {
    SFileTest::ArchiveFiles::SetUp();
    WriteFile("tree/f1.txt", VekkaTest::ToBytes("1"));
    WriteFile("tree/Sub/g.txt", VekkaTest::ToBytes("2"));
    WriteFile("tree/Sub/Deep/h.txt", VekkaTest::ToBytes("3"));
    WriteFile("tree/alpha/k.txt", VekkaTest::ToBytes("4"));
    std::filesystem::create_directories(dir_ + "/tree/empty");
    std::filesystem::create_directory_symlink(dir_ + "/tree", dir_ + "/tree/loop");  // never followed
    const std::string tree = dir_ + "/tree";
    EXPECT_TRUE(SFileOpenArchive(tree.c_str(), 0, 0, &folder_));
    open_.push_back(folder_);
  }

  Listing List(const char* mask, uint32_t flags, uint32_t size = 260) {
    Kestrune::Vekka::Enumerator* e = nullptr;
    if (!SFileOpenArchiveEnumerator(folder_, mask, flags, &e)) return {{99, "open failed"}};
    Listing out = Collect(e, size);
    SFileCloseArchiveEnumerator(e);
    return out;
  }

  static std::multiset<Entry> AsSet(const Listing& listing) { return {listing.begin(), listing.end()}; }

  ArchiveHandle folder_ = 0;
};

TEST_F(EnumerateFolder, RecursiveListing) {
  const Listing listing = List("", 0x7);
  EXPECT_EQ(AsSet(listing), (std::multiset<Entry>{{2, "f1.txt"},
                                                  {2, "loop"},
                                                  {3, "Sub"},
                                                  {3, "alpha"},
                                                  {3, "empty"},
                                                  {2, "Sub\\g.txt"},
                                                  {3, "Sub\\Deep"},
                                                  {2, "Sub\\Deep\\h.txt"},
                                                  {2, "alpha\\k.txt"},
                                                  {0, ""}}));
  // Every entry comes after its folder, and the files of the root before any folder.
  std::set<std::string> reported;
  bool folderSeen = false;
  for (const Entry& entry : listing) {
    const size_t cut = entry.second.rfind('\\');
    if (cut != std::string::npos) {
      EXPECT_TRUE(reported.count(entry.second.substr(0, cut))) << entry.second;
    }
    if (cut == std::string::npos && entry.first == 2) {
      EXPECT_FALSE(folderSeen) << entry.second;
    }
    if (entry.first == 3) folderSeen = true;
    reported.insert(entry.second);
  }
  EXPECT_EQ(listing.back().first, kEnumerateEnd);
}

TEST_F(EnumerateFolder, MasksAndFlags) {
  struct Case {
    const char* mask;
    uint32_t flags;
    std::multiset<Entry> expected;
  } cases[] = {
      {"", 0x2, {{2, "f1.txt"}, {2, "loop"}, {0, ""}}},
      {"", 0x4, {{3, "Sub"}, {3, "alpha"}, {3, "empty"}, {0, ""}}},
      {"Sub", 0x6, {{2, "g.txt"}, {3, "Deep"}, {0, ""}}},
      {"Sub", 0x3, {{2, "g.txt"}, {2, "Deep\\h.txt"}, {0, ""}}},
      // Other letter case finds the folder on disk; names below keep the case they have there.
      {"sub", 0x3, {{2, "g.txt"}, {2, "Deep\\h.txt"}, {0, ""}}},
      {"SUB/deep", 0x6, {{2, "h.txt"}, {0, ""}}},
      {"/Sub\\Deep", 0x2, {{2, "h.txt"}, {0, ""}}},
      {"empty", 0x7, {{0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(AsSet(List(c.mask, c.flags)), c.expected);
  }
}

TEST_F(EnumerateFolder, MasksThatLeaveTheFolderAreRefused) {
  for (const char* mask : {"..", "../tree", "Sub/../..", "loop", "loop/Sub"}) {
    SCOPED_TRACE(mask);
    Kestrune::Vekka::Enumerator* e = nullptr;
    EXPECT_FALSE(SFileOpenArchiveEnumerator(folder_, mask, 0x7, &e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorBadPathname);
  }
  // A missing folder cannot be listed; a file is not a folder.
  EXPECT_EQ(List("missing", 0x7), (Listing{{99, "open failed"}}));
  EXPECT_EQ(List("f1.txt", 0x7), (Listing{{99, "open failed"}}));
}

TEST_F(EnumerateFolder, SmallBuffer) {
  EXPECT_EQ(List("Sub/Deep", 0x2, 5), (Listing{{6, ""}}));
  EXPECT_EQ(List("Sub/Deep", 0x2, 6), (Listing{{2, "h.txt"}, {0, ""}}));
}

}  // namespace
