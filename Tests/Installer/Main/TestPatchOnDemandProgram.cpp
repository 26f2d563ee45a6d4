// The installer program in its patch-on-demand mode (--optout) under the headless front end: a product
// folder with the game and its enUS data archive, and the installed patch archive (written by the
// project's writer) that carries the installer's tables and a delta of each data file in its "enUS"
// view. The program fills the channel's cache archive, leaves the marker and ends by itself, also for an
// unprivileged user's game whose archives are root's and read-only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Packages/Vekka/Support/ArchiveContents.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/Process.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PatchOnDemandProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-optout-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const std::string home = root_ + "/home";
    std::filesystem::create_directories(home + "/runtime");
    // A home of its own (preferences, logs, temporary data, the single-instance lock) and the headless
    // front end, for the program this test starts; the test's own environment is put back afterwards.
    for (const auto& [name, value] : TestSupport::PrivateHomeVariables(home)) environment_.Set(name, value);
    environment_.Set("KESTRUNE_FRONTEND", "headless");
    product_ = root_ + "/product/";
    std::filesystem::create_directories(product_ + "Lands of Farreach.app/Contents");
    std::filesystem::create_directories(product_ + "Data/enUS");
  }
  void TearDown() override {
    environment_.Restore();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static ArchiveHandle Create(const std::string& path) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &params)) << path;
    return h;
  }
  static void Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags = 0) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit)) << name;
    if (!data.empty()) {
      EXPECT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
    }
    IOUnit::Release(unit);
  }
  static Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void WriteProduct(int files) {
    ArchiveHandle locale = Create(product_ + "Data/enUS/locale-enUS.VKA");
    ArchiveHandle patch = Create(product_ + "lof-update-123.VKA");
    Add(patch, "InstallCD\\Unpack\\Localization.xml",
        Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\nOK OK\nContactTechSupport \n"
             "UnableToStartUp The installer could not start.\n</localization>\n"));
    Add(patch, "InstallCD\\Unpack\\ProductData.xml",
        Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\nProductName Sample Product\n"
             "ProductLocaleCode enUS\nLanguageCode enUS\n</product_data>\n"));
    for (int i = 0; i < files; ++i) {
      Bytes v0(2000 + 300 * static_cast<size_t>(i));
      for (size_t k = 0; k < v0.size(); ++k) v0[k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(i));
      const Bytes v1 = DeltaTest::NextVersion(v0, static_cast<uint32_t>(i + 1), 100);
      const std::string name = "Sound\\track" + std::to_string(i) + ".wav";
      Add(locale, name, v0);
      Add(patch, "enUS\\" + name, DeltaTest::MakePatch(v0, v1), System_Vekka::kFilePatch);
      expected_[name] = v1;
    }
    EXPECT_TRUE(SFileCloseArchive(locale));
    EXPECT_TRUE(SFileCloseArchive(patch));
  }

  static std::vector<std::string> Arguments(const std::string& product, const std::string& log) {
    return {"--path", product, "--optout", "lof-update-123.VKA", "--errors", log};
  }
  int RunInstaller() {
    return TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, Arguments(product_, root_ + "/messages.log"));
  }
  // The program run from a working folder of its own. It works from "/" (it goes there at start) and
  // from the folder it was started in: neither gets a file of this run, such as one whose name is a
  // whole path of the product folder in the installer's '\\' form. Every file the run makes lies at
  // its place in the product folder.
  int RunInstallerInOwnWorkingFolder() {
    const std::string working = root_ + "/working";
    std::filesystem::create_directories(working);
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(working);
    const int code = RunInstaller();
    std::filesystem::current_path(saved);
    for (const auto& entry : std::filesystem::directory_iterator(working))
      ADD_FAILURE() << "the run left " << entry.path().filename() << " in the folder it was started in";
    std::string ours = root_;
    std::replace(ours.begin(), ours.end(), '/', '\\');
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.find(ours) == std::string::npos) continue;
      ADD_FAILURE() << "the run left " << name << " in /";
      std::filesystem::remove(entry.path(), ignored);
    }
    return code;
  }
  std::string CachePath() const { return product_ + "Data/enUS/patch_enUS_123.vka"; }

  static std::map<std::string, Bytes> Cache(const std::string& product) {
    return VekkaTest::ArchiveContents(product + "Data/enUS/patch_enUS_123.vka");
  }
  std::map<std::string, Bytes> Cache() const { return Cache(product_); }

  TestSupport::SavedEnvironment environment_;
  std::string root_;
  std::string product_;
  std::map<std::string, Bytes> expected_;
};

TEST_F(PatchOnDemandProgramTest, FillsTheCacheArchiveLeavesTheMarkerAndEnds) {
  WriteProduct(6);
  EXPECT_EQ(RunInstaller(), 0);
  EXPECT_EQ(Cache(), expected_);
  EXPECT_TRUE(std::filesystem::exists(product_ + "lof-update-123.applied"));
  // Nothing was installed: the product folder holds what it held, the cache archives and the marker.
  EXPECT_FALSE(std::filesystem::exists(product_ + "Installer.mfil"));

  // A second run finds every file cached and ends the same way.
  EXPECT_EQ(RunInstaller(), 0);
  EXPECT_EQ(Cache(), expected_);
}

// The same run by an unprivileged user on a game of its own whose data and patch archives are root's
// and read-only (0444): they are only read, and the cache archive and the marker are the user's.
TEST_F(PatchOnDemandProgramTest, AnotherUsersGameWithReadOnlyArchivesIsPatchedOnDemand) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  WriteProduct(3);
  TestSupport::OtherUserRun other;
  ASSERT_TRUE(other.Ready());
  const std::string product = other.User() + "/product/";
  std::filesystem::copy(product_, product, std::filesystem::copy_options::recursive);
  ASSERT_TRUE(TestSupport::GiveToNobody(product));
  for (const char* archive : {"lof-update-123.VKA", "Data/enUS/locale-enUS.VKA"})
    ASSERT_TRUE(TestSupport::MakeRootReadOnly(product + archive));
  EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, Arguments(product, other.User() + "/messages.log"),
                      {"KESTRUNE_FRONTEND=headless"}),
            0)
      << ReadText(other.User() + "/run.out") << ReadText(other.User() + "/messages.log");
  EXPECT_EQ(Cache(product), expected_);
  EXPECT_TRUE(std::filesystem::exists(product + "lof-update-123.applied"));
}

// The run writes its cache archives (each one's write-cache backup made and removed beside it) and
// its marker where the next run looks, from whatever folder it was started in.
TEST_F(PatchOnDemandProgramTest, TheRunWritesNothingIntoItsWorkingFolder) {
  WriteProduct(3);
  EXPECT_EQ(RunInstallerInOwnWorkingFolder(), 0);
  EXPECT_EQ(Cache(), expected_);
  EXPECT_TRUE(std::filesystem::exists(product_ + "lof-update-123.applied"));
  for (const std::string& cache : {CachePath(), product_ + "Data/patch_base_123.vka"})
    EXPECT_FALSE(std::filesystem::exists(cache + ".writeCacheBackup")) << cache;
  // The next run finds the marker and the cache where the first one put them.
  EXPECT_EQ(RunInstallerInOwnWorkingFolder(), 0);
  EXPECT_EQ(Cache(), expected_);
}

// A run that stopped while it wrote the cache archive (a process ended in the middle of a change) left
// the archive's header cleared and its write-cache backup beside it. The next run restores the archive
// from that backup, removes it and completes the cache.
TEST_F(PatchOnDemandProgramTest, AnUnfinishedCacheWriteIsRestoredFromItsBackupByTheNextRun) {
  WriteProduct(3);
  ASSERT_EQ(RunInstallerInOwnWorkingFolder(), 0);
  ASSERT_EQ(Cache(), expected_);
  std::filesystem::remove(product_ + "lof-update-123.applied");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ArchiveHandle cache = 0;
    if (!SFileOpenArchive(CachePath().c_str(), 0, 0x10, &cache)) _exit(3);
    const Bytes data(5000, 0x5a);
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(cache, "Sound\\half.wav", static_cast<uint32_t>(data.size()), 0, &unit)) _exit(4);
    SFileWriteFile(unit, data.data(), 2000);
    _exit(0);  // stops without closing anything
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(std::filesystem::exists(CachePath() + ".writeCacheBackup"));
  ASSERT_TRUE(Cache().empty());  // not an archive until it is restored

  EXPECT_EQ(RunInstallerInOwnWorkingFolder(), 0) << ReadText(root_ + "/messages.log");
  EXPECT_EQ(Cache(), expected_);
  EXPECT_FALSE(std::filesystem::exists(CachePath() + ".writeCacheBackup"));
  EXPECT_TRUE(std::filesystem::exists(product_ + "lof-update-123.applied"));
}

TEST_F(PatchOnDemandProgramTest, AMissingPatchArchiveEndsWithoutMarker) {
  WriteProduct(2);
  std::filesystem::remove(product_ + "lof-update-123.VKA");
  EXPECT_NE(RunInstaller(), -1);  // the program ends (start-up refuses the missing archive)
  EXPECT_FALSE(std::filesystem::exists(product_ + "lof-update-123.applied"));
}

}  // namespace
