/*
 * Checks what the system layer reports about the machine, first against a fake value reader and
 * then against the real host. The fixture swaps the reader and clears the caches around its tests,
 * because a cached answer would outlive the reader it came from. Core counting and the bundle rule
 * work on plain text, so they are tested with literal inputs. The remaining tests compare results
 * with the running process, its environment and its file system.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "Kestrune/Sys/SystemInfo.h"
#include "Platform/Bundle.h"
#include "Platform/Host.h"

namespace S = Kestrune::System;
namespace P = Kestrune::Platform;

namespace {

// A fake machine: the values it knows and how often each was asked for.
std::map<std::string, uint64_t> gValues;
std::map<std::string, int> gAsked;

bool FakeReader(const char* name, void* out, size_t size) {
  // Counting comes before the lookup, so questions about unknown names are counted as well.
  ++gAsked[name];
  auto it = gValues.find(name);
  if (it == gValues.end()) return false;
  // A 4-byte request gets the value narrowed to 32 bits. Any other size is filled with eight
  // bytes, so the caller needs room for them.
  if (size == 4) {
    uint32_t v = static_cast<uint32_t>(it->second);
    memcpy(out, &v, 4);
  } else {
    memcpy(out, &it->second, 8);
  }
  return true;
}

class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    gValues.clear();
    gAsked.clear();
    // The old reader is kept so that TearDown can put it back.
    previous = S::Testing::SetValueReader(FakeReader);
    S::Testing::ResetCaches();
  }
  void TearDown() override {
    S::Testing::SetValueReader(previous);
    // Restoring the reader is not enough: fake figures left in the caches would reach later tests.
    S::Testing::ResetCaches();
  }
  S::Testing::ValueReader previous = nullptr;
};

TEST_F(FakeMachine, FeaturesAreReadOnce) {
  // Any value other than 0 sets the bit, as the 7 for sse3 shows, while the 0 for sse4 leaves it
  // clear.
  gValues = {{"hw.optional.mmx", 1}, {"hw.optional.sse2", 1}, {"hw.optional.sse4", 0}, {"hw.optional.sse3", 7}};
  uint32_t expected = S::kCpuMMX | S::kCpuSSE2 | S::kCpuSSE3;
  EXPECT_EQ(S::GetCpuFeatures(), expected);
  // This value arrives after the first read, so an unchanged result shows that the features were
  // cached.
  gValues["hw.optional.sse"] = 1;
  EXPECT_EQ(S::GetCpuFeatures(), expected);
  EXPECT_EQ(gAsked["hw.optional.mmx"], 1);
  EXPECT_EQ(gAsked["hw.optional.altivec"], 1);  // asked, missing: its bit stays clear
}

TEST_F(FakeMachine, ProcessorCountFallsBackAndCachesOnlyAKnownCount) {
  EXPECT_EQ(S::GetProcessorCount(), 0u);  // neither value known
  EXPECT_EQ(S::GetProcessorCount(), 0u);
  // Two calls asked twice, so the unknown count was looked up again.
  EXPECT_EQ(gAsked["hw.physicalcpu"], 2);  // a 0 is not cached

  // A physical count of 0 is treated like a missing one, and the logical count 8 steps in.
  gValues = {{"hw.physicalcpu", 0}, {"hw.ncpu", 8}};
  EXPECT_EQ(S::GetProcessorCount(), 8u);
  gValues = {{"hw.physicalcpu", 4}, {"hw.ncpu", 8}};
  EXPECT_EQ(S::GetProcessorCount(), 8u);  // cached
  S::Testing::ResetCaches();
  // After the reset the physical count 4 wins over the logical 8.
  EXPECT_EQ(S::GetProcessorCount(), 4u);
}

TEST_F(FakeMachine, CpuInfoAndUncachedValues) {
  gValues = {{"hw.physicalcpu", 2}, {"hw.ncpu", 4}, {"hw.optional.sse", 1}, {"hw.cpufrequency", 2400000000ull}};
  S::CpuInfo info{};
  EXPECT_TRUE(S::GetCpuInfo(&info));
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.features, S::kCpuSSE);
  EXPECT_EQ(info.processorCount, 2u);
  EXPECT_EQ(info.logicalCount, 4u);
  EXPECT_EQ(S::GetCpuFrequency(), 2400000000ull);
  EXPECT_EQ(S::GetPhysicalMemory(), 0u);
  // 2^34 does not fit in 32 bits, so a 4-byte read would lose it. The earlier 0 was not kept, and
  // the new value shows at once.
  gValues["hw.memsize"] = 1ull << 34;
  EXPECT_EQ(S::GetPhysicalMemory(), 1ull << 34);
  gValues["hw.cpufrequency"] = 0;
  EXPECT_EQ(S::GetCpuFrequency(), 0u);
}

TEST(SystemInfo, RealMachine) {
  S::Testing::ResetCaches();
  EXPECT_GE(S::GetProcessorCount(), 1u);
  S::CpuInfo info{};
  ASSERT_TRUE(S::GetCpuInfo(&info));
  EXPECT_EQ(info.version, 1u);
  // Hardware threads share cores, so the logical count cannot be the smaller one.
  EXPECT_GE(info.logicalCount, info.processorCount);
  EXPECT_EQ(info.features & S::kCpuAltivec, 0u);
#if defined(__x86_64__)
  EXPECT_NE(info.features & S::kCpuSSE2, 0u);
#endif
  EXPECT_GT(S::GetPhysicalMemory(), 0u);
  EXPECT_EQ(S::GetProcessId(), static_cast<int32_t>(getpid()));
  EXPECT_TRUE(S::NetShutdown());
  S::AutoreleasePool pool;
  pool.Init();

  uint32_t bad = 0;
  // The refusal must come before any write, since the variable has four bytes and the call claims
  // eight.
  EXPECT_FALSE(P::ReadHostValue("hw.ncpu", &bad, 8));  // wrong size
  EXPECT_FALSE(P::ReadHostValue("hw.unknown", &bad, 4));
}

TEST(SystemInfo, PhysicalCoresFromCpuinfo) {
  // A core is a distinct pair of physical id and core id. The four entries give (0,0), (0,1),
  // (0,0) and (0,1), hence two cores.
  const char* twoCoresFourThreads =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";
  EXPECT_EQ(P::CountPhysicalCores(twoCoresFourThreads), 2u);
  // The core ids are equal but the packages differ, so these are two cores. The last entry counts
  // although no blank line follows it.
  EXPECT_EQ(P::CountPhysicalCores("processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\n"
                                  "processor\t: 1\nphysical id\t: 1\ncore id\t: 0\n"),
            2u);
  // Without ids the count is unknown and comes back as 0, not as the number of processors.
  EXPECT_EQ(P::CountPhysicalCores("processor : 0\nmodel name : x\n\nprocessor : 1\n"), 0u);
  EXPECT_EQ(P::CountPhysicalCores(""), 0u);
}

TEST(SystemInfo, MachineNameIsBounded) {
  char full[256];
  EXPECT_EQ(S::GetMachineName(full, sizeof full), full);
  ASSERT_GT(strlen(full), 0u);
  char small[4] = {'x', 'x', 'x', 'x'};
  S::GetMachineName(small, sizeof small);
  // Four bytes hold three characters and the terminator. Taking a prefix of the full name also
  // works when the name is shorter.
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 3));
  EXPECT_EQ(S::GetMachineName(nullptr, 10), nullptr);
}

TEST(SystemInfo, SharedUserDataFolder) {
  // A writable array is needed, because mkdtemp fills in the last six characters in place.
  char tmpl[] = "/tmp/kestrune-sdat-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  const char* old = getenv("XDG_DATA_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv. The optional tells
  // an unset variable from an empty one, so the right state can be restored.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::string data = base + "/share";
  setenv("XDG_DATA_HOME", data.c_str(), 1);

  // 1,023 bytes are refused and 1,024 accepted. The refusal must come before the folder is made,
  // which the stat below checks.
  char small[1023];
  EXPECT_FALSE(S::GetSharedUserDataFolder(small, sizeof small));
  struct stat st;
  EXPECT_NE(stat(data.c_str(), &st), 0);  // not asked, not created
  char buf[1024];
  EXPECT_FALSE(S::GetSharedUserDataFolder(nullptr, sizeof buf));
  ASSERT_TRUE(S::GetSharedUserDataFolder(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), data);
  EXPECT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  if (saved)
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
}

TEST(SystemInfo, BundleRule) {
  // Three levels are dropped when the executable sits in exactly "/Contents/MacOS/"; otherwise its
  // own folder is the answer. The near misses "MacOS2" and "xContents" get the plain rule, and a
  // path that is not absolute gives an empty text.
  struct Case {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/Applications/Setup.app/Contents/MacOS/Setup", "/Applications/Setup.app"},
      {"/opt/game/Installer", "/opt/game"},
      {"/opt/Contents/MacOS2/x", "/opt/Contents/MacOS2"},
      {"/opt/xContents/MacOS/x", "/opt/xContents/MacOS"},
      {"/Installer", "/"},
      {"relative/x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(P::BundleRootOf(c.executable), c.bundle) << c.executable;
  // The resources folder ends with a slash, unlike the bundle root, but a relative path still
  // gives an empty text rather than "/".
  EXPECT_EQ(P::ResourcesFolderOf("/Applications/Setup.app/Contents/MacOS/Setup"),
            "/Applications/Setup.app/Contents/Resources/");
  EXPECT_EQ(P::ResourcesFolderOf("/opt/game/Installer"), "/opt/game/");
  EXPECT_EQ(P::ResourcesFolderOf("relative"), "");
}

TEST(SystemInfo, BundleOfThisExecutable) {
  std::string exe = P::GetExecutablePath();
  ASSERT_FALSE(exe.empty());
  std::string folder = exe.substr(0, exe.rfind('/'));
  char path[4096];
  ASSERT_TRUE(S::GetBundlePath(path, sizeof path));
  EXPECT_EQ(std::string(path), folder);  // the test binary has no bundle shape
  EXPECT_EQ(P::GetResourcesFolder(), folder + "/");
  char dir[4096];
  ASSERT_TRUE(S::GetBundleDirectory(dir, sizeof dir));
  // This is the folder that holds the bundle, with its slash: for "/opt/game" it would be "/opt/".
  EXPECT_EQ(std::string(dir), folder.substr(0, folder.rfind('/') + 1));
  EXPECT_EQ(dir[strlen(dir) - 1], '/');
  // Too small a buffer refuses rather than naming another folder.
  EXPECT_FALSE(S::GetBundlePath(path, 3));
  EXPECT_FALSE(S::GetBundlePath(nullptr, sizeof path));
  EXPECT_FALSE(S::GetBundleDirectory(dir, 0));
}

}  // namespace
