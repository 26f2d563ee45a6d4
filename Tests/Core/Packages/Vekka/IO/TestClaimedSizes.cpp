// Sizes claimed by file entries against what their stored bytes can back: a tiny archive whose entries
// claim gigabytes must fail its reads without allocating from the claims.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUNE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_TEST_SANITIZED 1
#endif

namespace {

using namespace System_Vekka;
using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;

constexpr uint32_t kUnit = kFileExists | kFileCompress | kFileSingleUnit;
constexpr uint32_t kSectors = kFileExists | kFileCompress;

const Bytes& Honest() {
  static const Bytes data(5000, 'a');
  return data;
}

struct Claim {
  const char* name;
  uint64_t claimed;
  uint32_t flags;
  bool readable;
};

// Each entry's stored bytes are the zlib block of Honest(); only the claims differ.
const Claim kClaims[] = {
    {"unit-honest.bin", 5000, kUnit, true},
    {"unit-4g.bin", 0xFFFFFF00u, kUnit, false},
    {"unit-1g.bin", 1u << 30, kUnit, false},
    {"sectors-1t.bin", uint64_t{1} << 40, kSectors, false},  // refused when opened: 4 GiB or more
    {"sectors-4g.bin", 0xFFFFFF00u, kSectors, false},
};

class ClaimedSizes : public SFileTest::ArchiveFiles {
 protected:
  ArchiveHandle OpenClaims() {
    ArchiveImageBuilder builder;
    builder.SetVersion(1).SetSectorShift(3).SetHashCount(16);
    const Bytes block = VekkaTest::CompressBlockZlib(Honest());
    for (const Claim& c : kClaims) builder.AddStoredFile(c.name, block, c.claimed, c.flags);
    // A listfile stored plainly in 21 bytes that claims 900 MB.
    builder.AddStoredFile("(listfile)", VekkaTest::ToBytes("unit-honest.bin\r\nx\r\n\r\n"), 900u << 20, kFileExists);
    return Open("claims.vka", builder, 0);
  }

  // An archive whose "(listfile)" is a delta file whose patch result claims 900 MB.
  ArchiveHandle OpenDeltaListfile() {
    ArchiveImageBuilder builder;
    builder.SetVersion(1).SetSectorShift(3).SetHashCount(16);
    builder.AddFile("a.txt", VekkaTest::ToBytes("hello"));
    builder.AddStoredFile("(listfile)", Bytes(40, 0x11), 900u << 20, kFileExists | kFilePatch);
    return Open("delta-listfile.vka", builder, 0);
  }

  static bool LoadListfile(ArchiveHandle h) {
    void* listfile = nullptr;
    uint32_t size = 0;
    const bool loaded = SFileLoadFile(h, "(listfile)", &listfile, &size, 1, 0);
    if (listfile) Kestrune::Memory::Free(listfile, 0, __FILE__, __LINE__, "test");
    return loaded;
  }

  // Opens the file and reads one byte from its start and one from its middle.
  static bool ReadBytes(ArchiveHandle h, const char* name) {
    IOUnit* unit = nullptr;
    if (!SFileOpenFileEx(h, name, nullptr, 0, &unit)) return false;
    bool ok = true;
    for (uint64_t at : {uint64_t{0}, SFileGetFileSize(unit) / 2}) {
      uint8_t byte = 0;
      uint32_t read = 0;
      SFileSetFilePointer(unit, static_cast<int32_t>(at > INT32_MAX ? INT32_MAX : at), nullptr, 0);
      ok = SFileReadFile(unit, &byte, 1, &read) && read == 1 && byte == 'a' && ok;
    }
    IOUnit::Release(unit);
    return ok;
  }

  static bool ChainHas(const char* text) {
    for (Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
      if (std::strstr(r->text, text)) return true;
    return false;
  }
};

TEST_F(ClaimedSizes, ReadsOfUnbackedClaimsFailWithTheTableMessage) {
  const ArchiveHandle h = OpenClaims();
  ASSERT_NE(h, 0u);
  for (const Claim& c : kClaims) {
    Kestrune::File::SetErrorChain(nullptr);
    EXPECT_EQ(ReadBytes(h, c.name), c.readable) << c.name;
    if (!c.readable && c.claimed < (uint64_t{1} << 32)) {
      EXPECT_TRUE(ChainHas("ValidateSectorTable - fail to validate")) << c.name;
    }
  }
  EXPECT_FALSE(LoadListfile(h));
  const ArchiveHandle delta = OpenDeltaListfile();
  ASSERT_NE(delta, 0u);
  EXPECT_FALSE(LoadListfile(delta));
  EXPECT_EQ(Load(delta, "a.txt"), VekkaTest::ToBytes("hello"));  // the archive's files load as ever
}

// The same reads in a child whose address space leaves no room for the claims: an allocation sized
// from a claim ends the child through the allocator's out-of-memory stop. (Sanitizers reserve their
// shadow memory up front, so the limit is set only in plain builds.)
TEST_F(ClaimedSizes, NothingIsAllocatedFromAClaim) {
#ifdef KESTRUNE_TEST_SANITIZED
  GTEST_SKIP() << "address-space limits do not combine with sanitizer shadow memory";
#else
  const ArchiveHandle h = OpenClaims();
  ASSERT_NE(h, 0u);
  const ArchiveHandle delta = OpenDeltaListfile();
  ASSERT_NE(delta, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what the reads need, far below a gigabyte.
    long pages = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld %ld", &pages, &resident) != 2) _exit(3);
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    for (const Claim& c : kClaims)
      if (ReadBytes(h, c.name) != c.readable) _exit(5);
    if (LoadListfile(h)) _exit(6);
    if (LoadListfile(delta)) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(LargestBackedSize, FollowsTheStoredLayout) {
  struct Case {
    const char* name;
    uint64_t stored;
    uint32_t flags;
    uint64_t expected;
  } cases[] = {
      {"plain", 700, kFileExists, 700},
      {"sectors: table of 2 + 2 words", 16, kSectors, 2 * 4096},
      {"sectors: no room for a table", 7, kSectors, 0},
      {"single unit, small", 20, kUnit, 16u << 20},
      {"single unit, large", 1000, kUnit, 1000 * kMaxSingleUnitExpansion},
      {"delta file", 40, kFileExists | kFilePatch, UINT64_MAX},
  };
  for (const Case& c : cases) {
    VKAFileEntry entry{};
    entry.storedSize = c.stored;
    entry.flags = c.flags;
    EXPECT_EQ(LargestBackedSize(entry, 4096, UINT64_MAX), c.expected) << c.name;
    // Only the bytes the archive file holds back a claim, whatever the stored size says.
    if (c.expected != UINT64_MAX) {
      VKAFileEntry within = entry;
      within.storedSize = 7;
      EXPECT_EQ(LargestBackedSize(entry, 4096, 7), LargestBackedSize(within, 4096, UINT64_MAX)) << c.name;
    }
  }
}

}  // namespace
