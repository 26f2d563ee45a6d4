// The POSIX layer's handles: open modes, reads, writes, positions, info, attributes, locks, letter case
// and resource forks.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestUtil.h"
#include "Platform/AppleDouble.h"

namespace F = Kestrune::File;
namespace AD = Kestrune::Platform::AppleDouble;
using FileTest::TempFolder;

namespace {

std::string ChainText() {
  F::ErrorRecord* chain = F::GetErrorChain();
  return chain ? chain->text : "";
}

int ChainLength() {
  int n = 0;
  for (F::ErrorRecord* r = F::GetErrorChain(); r; r = r->previous) ++n;
  return n;
}

std::string ReadAll(F::PosixFile* file) {
  std::string out(4096, '\0');
  uint32_t count = static_cast<uint32_t>(out.size());
  EXPECT_TRUE(F::ReadAt(file, out.data(), 0, &count, 0));
  out.resize(count);
  return out;
}

}  // namespace

using FilePosix = TempFolder;

TEST_F(FilePosix, OpenModes) {
  struct Case {
    uint32_t mode;
    bool exists;
    bool opens;
    int32_t code;          // last error after a failure
    const char* content;   // the file afterwards (null: must not exist)
  } cases[] = {
      {0x0000, true, false, 8, "old"},      // no access bit
      {0x0001, false, true, 0, ""},         // a missing file is created
      {0x1001, false, false, 4, nullptr},   // existing files only
      {0x1001, true, true, 0, "old"},
      {0x0402, true, true, 0, ""},          // create or truncate
      {0x0C02, true, false, 4, "old"},      // exclusive create
      {0x0C03, false, true, 0, ""},
      {0x1102, true, true, 0, ""},          // truncate
      {0x100F, true, true, 0, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode);
    std::filesystem::remove(At("f"));
    if (c.exists) Put("f", "old");
    F::SetLastError(0);
    F::PosixFile* file = nullptr;
    EXPECT_EQ(F::Open(At("f").c_str(), c.mode, &file), c.opens);
    if (file) {
      EXPECT_EQ(file->openMode, c.mode);
      EXPECT_STREQ(file->path, At("f").c_str());
      F::Close(file);
    } else {
      EXPECT_EQ(F::GetLastError(), c.code);
    }
    EXPECT_EQ(Exists("f"), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(Get("f"), c.content);
    }
  }
}

TEST_F(FilePosix, BackslashPathsAndAtEnd) {
  Put("f", "12345");
  std::string path = At("f");
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(path.c_str(), 0x020F, &file));
  EXPECT_STREQ(file->path, At("f").c_str());  // kept in slash form
  uint64_t at = 0;
  EXPECT_TRUE(F::GetPos(file, &at));
  EXPECT_EQ(at, 5u);
  F::Close(file);
}

TEST_F(FilePosix, OpeningAFolder) {
  std::filesystem::create_directory(At("dir"));
  F::PosixFile* file = nullptr;
  EXPECT_FALSE(F::Open(At("dir").c_str(), 0x1001, &file));
  EXPECT_EQ(F::GetLastError(), 2);
  EXPECT_EQ(ChainText(), "Posix Read - File not found - " + At("dir"));
  EXPECT_FALSE(F::Open(At("dir").c_str(), 0x1002, &file));
  EXPECT_EQ(F::GetLastError(), 4);
  EXPECT_EQ(ChainText(), "Posix Open - " + At("dir"));
  EXPECT_EQ(file, nullptr);
}

TEST_F(FilePosix, ShortReadAndZeroCounts) {
  Put("f", std::string(50, 'x'));
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("f").c_str(), 0x1003, &file));
  char buffer[100];
  F::FileParams p{};
  p.op = F::kOpReadAt;
  p.file = file;
  p.buffer = buffer;
  p.count = 100;
  p.offset = 10;
  F::SetLastError(0);
  EXPECT_TRUE(F::CallTop(&p));
  EXPECT_EQ(p.count, 40u);
  EXPECT_EQ(F::GetLastError(), 7);
  EXPECT_EQ(ChainLength(), 1);
  EXPECT_EQ(ChainText(), "Posix Read - End of File - " + At("f"));

  // Zero counts change nothing, not even the cached info.
  EXPECT_EQ(file->infoValid, 1);
  uint32_t zero = 0;
  EXPECT_TRUE(F::WriteAt(file, buffer, 0, &zero, 0));
  EXPECT_TRUE(F::ReadAt(file, buffer, 0, &zero, 0));
  EXPECT_EQ(file->infoValid, 1);
  EXPECT_EQ(ChainLength(), 1);
  F::Close(file);
}

TEST_F(FilePosix, WriteStopsAtTheFileSizeLimit) {
  const std::string path = At("f");
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1000;
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        F::PosixFile* file = nullptr;
        CHILD_CHECK(F::Open(path.c_str(), 0x0403, &file));
        std::vector<char> data(1500, 'w');
        uint32_t count = 1500;
        // The first call writes up to the limit; the loop goes on behind it and then fails.
        CHILD_CHECK(!F::WriteAt(file, data.data(), 0, &count, 0));
        CHILD_CHECK(F::GetLastError() == 100 + EFBIG);
        F::FileParams p{};
        p.op = F::kOpWriteAt;
        p.file = file;
        p.buffer = data.data();
        p.count = 1500;
        p.offset = 0;
        CHILD_CHECK(!F::CallTop(&p) && p.count == 1000);
        F::Close(file);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FilePosix, PositionsAndSize) {
  Put("f", "0123456789");
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("f").c_str(), 0x100F, &file));
  F::FileParams p{};
  p.op = F::kOpSetSize;
  p.file = file;
  p.offset = 0;
  p.whence = 2;
  ASSERT_TRUE(F::CallTop(&p));
  EXPECT_EQ(p.offset, 10);
  uint64_t at = 0;
  EXPECT_TRUE(F::GetPos(file, &at));
  EXPECT_EQ(at, 10u);
  p.offset = 4;
  p.whence = 0;
  ASSERT_TRUE(F::CallTop(&p));
  EXPECT_EQ(F::GetFileInfoPtr(file)->size, 4u);
  EXPECT_EQ(Get("f"), "0123");
  EXPECT_TRUE(F::SetPos(file, -2, 1));
  char two[2];
  EXPECT_TRUE(F::ReadExact(file, two, 2));
  EXPECT_EQ(std::string(two, 2), "23");
  EXPECT_FALSE(F::SetPos(file, -100, 0));
  EXPECT_EQ(F::GetLastError(), 8);
  F::FileParams flush{};
  flush.op = F::kOpFlush;
  flush.file = file;
  EXPECT_TRUE(F::CallTop(&flush));
  F::FileParams cache{};
  cache.op = F::kOpSetCacheMode;
  cache.file = file;
  cache.mode = 0x40;
  EXPECT_TRUE(F::CallTop(&cache));
  F::Close(file);
}

TEST_F(FilePosix, HandleInfoIsCachedUnlessOpenedWith0x0008) {
  Put("f", "abc");
  F::PosixFile* cached = nullptr;
  F::PosixFile* fresh = nullptr;
  ASSERT_TRUE(F::Open(At("f").c_str(), 0x1003, &cached));
  ASSERT_TRUE(F::Open(At("f").c_str(), 0x1009, &fresh));
  Put("f", "abcdef");  // changed behind both handles
  EXPECT_EQ(F::GetFileInfoPtr(cached)->size, 3u);
  EXPECT_EQ(F::GetFileInfoPtr(fresh)->size, 6u);
  F::FileInfo info{};
  EXPECT_TRUE(F::GetFileInfo(cached, &info));
  EXPECT_STREQ(info.name, At("f").c_str());
  EXPECT_EQ(info.type, 1u);
  EXPECT_TRUE(F::WriteBytesAt(cached, "xyz", 6, 3, 0));  // a write clears the cache
  EXPECT_EQ(F::GetFileInfoPtr(cached)->size, 9u);
  F::Close(cached);
  F::Close(fresh);
}

TEST_F(FilePosix, SetAttributes) {
  Put("f", "abc");
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("f").c_str(), 0x1003, &file));
  F::FileInfo wanted{};
  wanted.times[1] = 86400ull * 1000000000ull;  // 2000-01-02
  wanted.attributes = 0x01;
  F::FileParams p{};
  p.op = F::kOpSetAttributes;
  p.file = file;
  const std::string path = At("f");
  const std::string missing = At("missing");
  p.path = path.c_str();
  p.info = &wanted;
  p.attributeMask = 0x14;
  EXPECT_TRUE(F::CallTop(&p));
  EXPECT_EQ(p.attributeMask, 0u);
  struct stat st;
  ASSERT_EQ(stat(At("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 946684800 + 86400);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(file->info.times[1], wanted.times[1]);

  wanted.attributes = 0;
  wanted.times[1] = static_cast<uint64_t>(2000000000000000000LL);  // beyond 2038: clamped
  p.attributeMask = 0x14;
  EXPECT_TRUE(F::CallTop(&p));
  ASSERT_EQ(stat(At("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, INT32_MAX);
  // Cleared: write for the owner alone, never for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without a handle, a missing path leaves the read-only bit undone, and no error code.
  F::SetLastError(55);
  p.file = nullptr;
  p.path = missing.c_str();
  p.attributeMask = 0x04;
  EXPECT_FALSE(F::CallTop(&p));
  EXPECT_EQ(p.attributeMask, 0x04u);
  EXPECT_EQ(F::GetLastError(), 55);
  F::Close(file);
}

// Without a handle the path is opened without following a link: a link at the name changes neither
// itself nor what it points to. A file or a folder named directly changes, through its descriptor.
TEST_F(FilePosix, SetAttributesByPathFollowsNoLink) {
  Put("target", "abc");
  ASSERT_EQ(chmod(At("target").c_str(), 0444), 0);
  ASSERT_EQ(symlink(At("target").c_str(), At("link").c_str()), 0);
  ASSERT_EQ(mkdir(At("folder").c_str(), 0555), 0);
  F::FileInfo writable{};
  struct Case {
    const char* name;
    bool changes;
    mode_t after;  // the mode of the object reached by name, links not followed
  };
  const Case cases[] = {{"link", false, 0444}, {"target", true, 0644}, {"folder", true, 0755}};
  for (const Case& c : cases) {
    const std::string path = At(c.name);
    F::FileParams p{};
    p.op = F::kOpSetAttributes;
    p.path = path.c_str();
    p.info = &writable;
    p.attributeMask = 0x04;
    EXPECT_EQ(F::CallTop(&p), c.changes) << c.name;
    EXPECT_EQ(p.attributeMask, c.changes ? 0u : 0x04u) << c.name;
    struct stat st;
    ASSERT_EQ(stat(At(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << c.name;
    if (!c.changes) {
      ASSERT_EQ(stat(At("target").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0444u) << "behind " << c.name;
    }
  }
}

TEST_F(FilePosix, LockOnOpen) {
  Put("f", "abc");
  F::LockOnOpen = 1;
  F::PosixFile* first = nullptr;
  F::PosixFile* second = nullptr;
  EXPECT_TRUE(F::Open(At("f").c_str(), 0x1002, &first));
  EXPECT_FALSE(F::Open(At("f").c_str(), 0x1002, &second));
  EXPECT_EQ(F::GetLastError(), 4);
  EXPECT_EQ(ChainText(), "Posix Open");
  EXPECT_TRUE(F::Open(At("f").c_str(), 0x1006, &second));  // 0x0004 never locks
  F::Close(second);
  F::LockOnOpen = 0;
  EXPECT_TRUE(F::Open(At("f").c_str(), 0x1002, &second));
  F::Close(second);
  F::Close(first);
}

TEST_F(FilePosix, UnlinkAtOnceAndNoCacheModes) {
  Put("temp", "scratch");
  F::PosixFile* file = nullptr;
  // 0x0080: the name goes at once, the data lives on through the handle.
  const uint32_t unlinking = F::kOpenUnlinkAtOnce | F::kOpenExisting | F::kOpenRead | F::kOpenWrite;
  ASSERT_TRUE(F::Open(At("temp").c_str(), unlinking, &file));
  EXPECT_FALSE(Exists("temp"));
  EXPECT_TRUE(F::WriteBytesAt(file, "more", 7, 4, 0));
  EXPECT_EQ(ReadAll(file), "scratchmore");
  F::Close(file);
  EXPECT_FALSE(Exists("temp"));
  // Under other letter case the file found is the one unlinked.
  Put("Other", "x");
  ASSERT_TRUE(F::Open(At("OTHER").c_str(), F::kOpenUnlinkAtOnce | F::kOpenExisting | F::kOpenRead, &file));
  F::Close(file);
  EXPECT_FALSE(Exists("Other"));
  EXPECT_EQ(F::GetPathType(At("OTHER").c_str()), 0u) << "gone from the folder's name index too";

  // 0x0040: caching off; the handle reads and writes as any other.
  ASSERT_TRUE(F::Open(At("uncached").c_str(), F::kOpenNoCache | F::kOpenRead | F::kOpenWrite, &file));
  EXPECT_TRUE(F::WriteBytesAt(file, "direct", 0, 6, 0));
  EXPECT_EQ(ReadAll(file), "direct");
  F::Close(file);
  EXPECT_EQ(Get("uncached"), "direct");
}

// New files are never executable, except programs: a file whose first bytes are an ELF or script
// header, or one opened as a launch target.
TEST_F(FilePosix, NewFileModes) {
  const mode_t mask = umask(022);
  struct Case {
    const char* name;
    const char* data;  // written at offset 0 (null: nothing written)
    uint32_t mode;
    mode_t expected;
  } cases[] = {
      {"data.bin", "plain data", F::kOpenCreateAlways | F::kOpenWrite, 0644},
      {"empty", nullptr, F::kOpenCreateAlways | F::kOpenWrite, 0644},
      {"program", "\x7f" "ELF\x02\x01\x01", F::kOpenCreateAlways | F::kOpenWrite, 0755},
      {"script.sh", "#!/bin/sh\necho\n", F::kOpenCreateAlways | F::kOpenWrite, 0755},
      {"hash.txt", "# not a script", F::kOpenCreateAlways | F::kOpenWrite, 0644},
      {"launcher", nullptr, F::kOpenCreateAlways | F::kOpenWrite | F::kOpenExecutable, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    F::PosixFile* file = nullptr;
    ASSERT_TRUE(F::Open(At(c.name).c_str(), c.mode, &file));
    if (c.data) {
      EXPECT_TRUE(F::WriteBytesAt(file, c.data, 0, static_cast<uint32_t>(strlen(c.data)), 0));
    }
    F::Close(file);
    struct stat st;
    ASSERT_EQ(stat(At(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
  }
  // A header written behind the start does not make a program; a sequential write at the start does.
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("inside").c_str(), F::kOpenCreateAlways | F::kOpenWrite, &file));
  EXPECT_TRUE(F::WriteBytesAt(file, "#!/bin/sh", 10, 9, 0));
  F::Close(file);
  ASSERT_TRUE(F::Open(At("sequential").c_str(), F::kOpenCreateAlways | F::kOpenWrite, &file));
  F::FileParams p{};
  p.op = F::kOpWrite;
  p.file = file;
  p.buffer = const_cast<char*>("#!/bin/sh\n");
  p.count = 10;
  EXPECT_TRUE(F::CallTop(&p));
  F::Close(file);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(At("inside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(At("sequential").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilePosix, DataFileFoundUnderOtherLetterCase) {
  std::filesystem::create_directory(At("Data"));
  Put("Data/Game.BIN", "game");
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("DATA/game.bin").c_str(), 0x1001, &file));
  EXPECT_EQ(ReadAll(file), "game");
  F::Close(file);
  // A create with a name that exists under other case opens the existing file.
  ASSERT_TRUE(F::Open(At("data/GAME.bin").c_str(), 0x0403, &file));
  EXPECT_TRUE(F::WriteBytesAt(file, "new", 0, 3, 0));
  F::Close(file);
  EXPECT_EQ(Get("Data/Game.BIN"), "new");
  EXPECT_FALSE(F::Open(At("data/game.bin").c_str(), 0x0C02, &file));  // exists, ignoring case
  // New files are created with the name as given, in the existing folder.
  ASSERT_TRUE(F::Open(At("DATA/New.txt").c_str(), 0x0403, &file));
  F::Close(file);
  EXPECT_TRUE(Exists("Data/New.txt"));
  EXPECT_FALSE(Exists("DATA"));
}

TEST_F(FilePosix, ExactNamePreferredThenFirstInByteOrder) {
  Put("b.txt", "lower");
  Put("B.TXT", "upper");
  Put("B.txt", "mixed");
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("b.txt").c_str(), 0x1001, &file));
  EXPECT_EQ(ReadAll(file), "lower");
  F::Close(file);
  ASSERT_TRUE(F::Open(At("b.Txt").c_str(), 0x1001, &file));
  EXPECT_EQ(ReadAll(file), "upper");  // "B.TXT" sorts first
  F::Close(file);
}

TEST_F(FilePosix, ResourceForkRoundTrip) {
  Put("f", "data fork");
  const std::string fork = At("f") + AD::kForkSuffix;
  F::PosixFile* file = nullptr;
  F::SetLastError(0);
  EXPECT_FALSE(F::Open(fork.c_str(), 0x1001, &file));  // no fork yet
  EXPECT_EQ(F::GetLastError(), 4);

  ASSERT_TRUE(F::Open(fork.c_str(), 0x0403, &file));
  uint32_t count = 8;
  EXPECT_TRUE(F::WriteAt(file, "RESOURCE", -1, &count, 0));  // at the current position
  EXPECT_TRUE(F::WriteBytesAt(file, "-END", 8, 4, 0));
  EXPECT_EQ(F::GetFileInfoPtr(file)->size, 12u);
  F::Close(file);
  EXPECT_EQ(Get("f"), "data fork");
  const std::string sidecar = Get("._f");
  ASSERT_GE(sidecar.size(), 82u + 12u);
  EXPECT_EQ(sidecar.substr(0, 4), std::string("\x00\x05\x16\x07", 4));
  EXPECT_EQ(sidecar.substr(82), "RESOURCE-END");

  uint8_t finder[32];
  for (int i = 0; i < 32; ++i) finder[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(AD::WriteFinderInfo(At("f").c_str(), finder));
  uint8_t back[32] = {};
  ASSERT_TRUE(AD::ReadFinderInfo(At("f").c_str(), back));
  EXPECT_EQ(memcmp(finder, back, 32), 0);

  F::FileInfo info{};
  ASSERT_TRUE(F::GetPathInfo(fork.c_str(), &info));
  EXPECT_EQ(info.size, 12u);
  ASSERT_TRUE(F::Open(fork.c_str(), 0x1001, &file));
  EXPECT_EQ(ReadAll(file), "RESOURCE-END");
  char tail[3];
  EXPECT_TRUE(F::SetPos(file, -3, 2));
  EXPECT_TRUE(F::ReadExact(file, tail, 3));
  EXPECT_EQ(std::string(tail, 3), "END");
  EXPECT_FALSE(F::SetPos(file, -1, 0));  // before the start of the fork
  F::Close(file);

  // Truncating opens and SetSize work on the fork alone.
  ASSERT_TRUE(F::Open(fork.c_str(), 0x1102, &file));
  EXPECT_EQ(F::GetFileInfoPtr(file)->size, 0u);
  F::Close(file);
  ASSERT_TRUE(AD::ReadFinderInfo(At("f").c_str(), back));
  EXPECT_EQ(memcmp(finder, back, 32), 0);
  EXPECT_EQ(Get("f"), "data fork");
}

TEST_F(FilePosix, MalformedSidecarsAreRefused) {
  Put("f", "data");
  const std::string fork = At("f") + AD::kForkSuffix;
  std::string bad("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
  bad += std::string(16, '\0');
  bad += std::string("\x00\x02", 2);
  bad += std::string("\x00\x00\x00\x09\x00\x00\x00\x32\x7f\xff\xff\xff", 12);  // runs far past the end
  bad += std::string("\x00\x00\x00\x02\x00\x00\x00\x32\x00\x00\x00\x00", 12);
  Put("._f", bad);
  F::PosixFile* file = nullptr;
  EXPECT_FALSE(F::Open(fork.c_str(), 0x1001, &file));
  EXPECT_FALSE(F::Open(fork.c_str(), 0x0403, &file));  // not ours to rewrite
  EXPECT_EQ(Get("._f"), bad);
  Put("._f", "just some file");
  EXPECT_FALSE(F::Open(fork.c_str(), 0x0403, &file));
  EXPECT_EQ(Get("._f"), "just some file");
}

// A sidecar is written only when it is a regular file of its own: a link at its name (to another file's
// sidecar) or a second name of another file's sidecar is neither followed nor written, and reading
// through a FIFO there never waits.
TEST_F(FilePosix, FinderInfoIsNeverWrittenThroughALinkOrASecondName) {
  Put("f", "data fork");
  Put("g", "other data fork");
  const uint8_t kept[32] = {7};
  ASSERT_TRUE(AD::WriteFinderInfo(At("g").c_str(), kept));
  uint8_t finder[32];
  for (int i = 0; i < 32; ++i) finder[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(symlink(At("._g").c_str(), At("._f").c_str()), 0);
  EXPECT_FALSE(AD::WriteFinderInfo(At("f").c_str(), finder));
  ASSERT_EQ(unlink(At("._f").c_str()), 0);
  ASSERT_EQ(link(At("._g").c_str(), At("._f").c_str()), 0);
  EXPECT_FALSE(AD::WriteFinderInfo(At("f").c_str(), finder));
  ASSERT_EQ(unlink(At("._f").c_str()), 0);
  uint8_t back[32] = {};
  ASSERT_TRUE(AD::ReadFinderInfo(At("g").c_str(), back));
  EXPECT_EQ(memcmp(back, kept, 32), 0);
  ASSERT_EQ(mkfifo(At("._f").c_str(), 0644), 0);
  EXPECT_FALSE(AD::ReadFinderInfo(At("f").c_str(), back));
}
