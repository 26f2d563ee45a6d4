// Patch-on-demand over a product tree written by the project's archive writer: data archives of the
// "base" and "enUS" channels, and a patch archive whose channel views hold delta files of their files.
// The install path, the installed languages and the archive names come from the patch compiler; the
// front end's and the launcher's parts are recorded by the test. The patching thread runs for real
// (its write jobs on their own worker), started through StartPatchOnDemand.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Vekka/Support/ArchiveContents.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainModule.h"
#include "Kestrune/Streaming/PatchOnDemand.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Shared/SRegCompat/PreferenceHome.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace fs = std::filesystem;
namespace St = Kestrune::Streaming;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kOptOut = "lof-update-123.VKA";  // one patch archive for every channel, build 123

// What the test records of the front end and the launcher, and its stop request.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::thread thread;
  std::atomic<int> stopAfter{-1};  // stop requested from this many stop checks on; -1 never
  std::atomic<int> stopChecks{0};
  std::atomic<int> patchesApplied{0};
  std::atomic<int> appliedWithoutCacheMark{0};  // patches applied while the open cache was not marked as one
  bool noLanguages = false;

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const std::string& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};
Recorder* gRecorder = nullptr;

bool CountingApply(const void* patch, uint32_t length, void* target, uint32_t targetSize, const void* source,
                   uint32_t sourceSize, uint32_t sourceCRC) {
  ++gRecorder->patchesApplied;
  if (!SFileIsArchiveCache(St::GetPatchOnDemandCacheArchive())) ++gRecorder->appliedWithoutCacheMark;
  return ApplyPatchFromBuffer(patch, length, target, targetSize, source, sourceSize, sourceCRC);
}

// A product with the game, two channels' data archives and the patch archive, below a temporary home.
class PatchOnDemandTest : public PreferenceHomeTest {
 protected:
  void SetUp() override {
    PreferenceHomeTest::SetUp();
    PatchCompiler::ResetForTesting();
    gRecorder = &recorder_;
    saved_ = St::GetPatchOnDemandCalls();
    St::PatchOnDemandCalls calls = saved_;  // the patch compiler's and the engine's calls, for real
    calls.startThread = [](void (*function)(uintptr_t), uintptr_t argument) {
      gRecorder->thread = std::thread(function, argument);
      return true;
    };
    calls.showProgressSheet = [](const char* title) { gRecorder->Add(std::string("sheet ") + title); };
    calls.updateProgressBar = [](float fraction) { gRecorder->Add("bar " + std::to_string(fraction)); };
    calls.setProgressMessage = [](const char* text) { gRecorder->Add(std::string("message ") + text); };
    calls.terminateApplication = [] { gRecorder->Add("terminate"); };
    calls.reportFinished = [] { gRecorder->Add("finished"); };
    calls.isStopRequested = [] {
      const int check = gRecorder->stopChecks++;
      return gRecorder->stopAfter >= 0 && check >= gRecorder->stopAfter;
    };
    St::SetPatchOnDemandCalls(calls);
    GetInstallerEngine().SetLastOutcome(InstallerEngine::RunOutcome::kNone);
    System_Vekka::ApplyPatchHook.store(&CountingApply);
    source_ = At("src") + "/";
    fs::create_directories(source_ + "Lands of Farreach.app/Contents");
    fs::create_directories(source_ + "Data/enUS");
    SetOptOut(kOptOut);
  }
  void TearDown() override {
    if (recorder_.thread.joinable()) recorder_.thread.join();
    System_Vekka::ApplyPatchHook.store(&ApplyPatchFromBuffer);
    St::SetPatchOnDemandCalls(saved_);
    St::ResetPatchOnDemandForTesting();
    InstallerMain::SetSourcePath("");
    InstallerMain::ResetCommandLineForTesting();
    PatchCompiler::ResetForTesting();
    gRecorder = nullptr;
    PreferenceHomeTest::TearDown();
  }

  static std::string ToInstaller(std::string path) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  // The command line of a patch-on-demand run; the source path is the product's folder.
  void SetOptOut(const char* value) const {
    InstallerMain::ResetCommandLineForTesting();
    std::string a0 = "installer", a1 = "--optout", a2 = value;
    char* argv[] = {a0.data(), a1.data(), a2.data()};
    InstallerMain::ParseCommandLine(3, argv);
    InstallerMain::SetSourcePath(ToInstaller(source_).c_str());
  }

  // A data archive of the channel's files (version 0) and the patch archive with a delta per file
  // (version 0 to 1) in the channel's view.
  void WriteProduct(const std::map<std::string, std::vector<std::string>>& channelFiles, size_t scale = 1) {
    ArchiveHandle patch = Create(source_ + kOptOut);
    for (const auto& [channel, names] : channelFiles) {
      const std::string data = channel == "base" ? source_ + "Data/pyxa.VKA" : source_ + "Data/enUS/locale-enUS.VKA";
      ArchiveHandle archive = Create(data);
      uint32_t seed = 1;
      for (const std::string& name : names) {
        Bytes v0((300 + 97 * seed) * scale);
        // Bytes that do not compress, so a file takes its size in the cache archive too.
        uint32_t x = seed * 2654435761u + static_cast<uint32_t>(channel.size());
        for (uint8_t& b : v0) {
          x = x * 1103515245u + 12345u;
          b = static_cast<uint8_t>(x >> 16);
        }
        const Bytes v1 = DeltaTest::NextVersion(v0, seed, 40 * seed);
        ++seed;
        Add(archive, name, v0, 0);
        Add(patch, channel + "\\" + name, DeltaTest::MakePatch(v0, v1), System_Vekka::kFilePatch);
        expected_[channel][name] = v1;
      }
      EXPECT_TRUE(SFileCloseArchive(archive));
    }
    EXPECT_TRUE(SFileCloseArchive(patch));
  }
  static ArchiveHandle Create(const std::string& path) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &params)) << path;
    return h;
  }
  static void Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit)) << name;
    EXPECT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
    IOUnit::Release(unit);
  }

  // Starts patch-on-demand as the run step does and waits for the patching thread's end.
  void Run() {
    St::ResetPatchOnDemandForTesting();
    St::StartPatchOnDemand();
    ASSERT_TRUE(recorder_.thread.joinable()) << "the patching thread did not start";
    recorder_.thread.join();
  }

  // The cache archive's files and their bytes.
  std::map<std::string, Bytes> CacheContents(const std::string& relative) {
    return VekkaTest::ArchiveContents(source_ + relative);
  }
  bool MarkerExists() const { return fs::exists(source_ + "lof-update-123.applied"); }

  Recorder recorder_;
  St::PatchOnDemandCalls saved_;
  std::string source_;
  std::map<std::string, std::map<std::string, Bytes>> expected_;
};

TEST(PatchOnDemandNames, BuildNumbersAndCacheArchiveNames) {
  struct Case {
    const char* option;
    const char* channel;
    int32_t build;
    const char* name;
  };
  const Case cases[] = {
      {"x-123", "enUS", 123, "Data\\enUS\\patch_enUS_123.vka"},
      {"x", "enUS", -1, "Data\\enUS\\patch_enUS_-1.vka"},
      {"x-0", "enUS", -1, "Data\\enUS\\patch_enUS_-1.vka"},
      {"lof-****-8606.VKA", "deDE", 8606, "Data\\deDE\\patch_deDE_8606.vka"},
      {"x-123", "base", 123, "Data\\patch_base_123.vka"},
      {"x-123", "BASE", 123, "Data\\patch_BASE_123.vka"},
      {"x-99999999999", "enUS", -1, "Data\\enUS\\patch_enUS_-1.vka"},
      {"a-1-2", "enUS", 2, "Data\\enUS\\patch_enUS_2.vka"},
      {"x-123", "abcdefg", 123, "Data\\abcdefpatch_abcdefg_123.vka"},  // the folder part keeps six characters
  };
  for (const Case& c : cases) {
    St::PatchOnDemandRecord record;
    record.optionText = c.option;
    EXPECT_EQ(St::GetPatchBuildNumber(record), c.build) << c.option;
    EXPECT_EQ(St::BuildPatchArchiveName(record, c.channel), c.name) << c.option << " " << c.channel;
  }
}

TEST_F(PatchOnDemandTest, ChannelArchiveNamesComeFromTheLayoutRules) {
  const std::vector<std::string> enUS = St::BuildChannelArchiveNames("enUS");
  const std::vector<std::string> base = St::BuildChannelArchiveNames("base");
  auto has = [](const std::vector<std::string>& names, const char* name) {
    for (const std::string& n : names)
      if (n == name) return true;
    return false;
  };
  EXPECT_TRUE(has(enUS, "Data\\enUS\\locale-enUS.VKA"));
  EXPECT_TRUE(has(enUS, "Data\\enUS\\patch-enUS.VKA"));
  EXPECT_TRUE(has(enUS, "Data\\enUS\\patch-enUS-9.VKA"));
  EXPECT_FALSE(has(enUS, "Data\\pyxa.VKA"));
  EXPECT_TRUE(has(base, "Data\\pyxa.VKA"));
  EXPECT_TRUE(has(base, "Data\\patch-2.VKA"));
  EXPECT_FALSE(has(base, "Data\\patch-1.VKA"));
  EXPECT_FALSE(has(base, "Data\\patch-10.VKA"));
  EXPECT_FALSE(has(base, "Data\\enUS\\locale-enUS.VKA"));
}

TEST_F(PatchOnDemandTest, CacheArchivesHoldEveryPatchedFileAndTheMarkerIsLeft) {
  WriteProduct({{"base", {"Interface\\a.txt", "Interface\\b.bin"}},
                {"enUS", {"Sound\\one.wav", "Sound\\two.wav", "Text\\strings.txt"}}});
  Run();
  EXPECT_EQ(CacheContents("Data/patch_base_123.vka"), expected_["base"]);
  EXPECT_EQ(CacheContents("Data/enUS/patch_enUS_123.vka"), expected_["enUS"]);
  EXPECT_TRUE(MarkerExists());
  EXPECT_EQ(recorder_.Count("sheet Magic progress notes!"), 1u);
  EXPECT_EQ(recorder_.Count("message Patching 'base'"), 1u);
  EXPECT_EQ(recorder_.Count("message Patching 'enUS'"), 1u);
  EXPECT_EQ(recorder_.Count("bar 1.000000"), 2u);  // each channel's bar reaches its end
  EXPECT_EQ(recorder_.Count("finished"), 1u);
  EXPECT_EQ(recorder_.Count("terminate"), 1u);
  EXPECT_EQ(recorder_.patchesApplied.load(), 5);
  // The cache archives are marked as caches, so a damaged file there may be dropped and loaded again.
  EXPECT_EQ(recorder_.appliedWithoutCacheMark.load(), 0);
  EXPECT_EQ(System_Vekka::PatchedDataHook.load(), nullptr);  // the hook is gone again
  EXPECT_EQ(GetInstallerEngine().GetLastOutcome(), InstallerEngine::RunOutcome::kSucceeded);
}

TEST_F(PatchOnDemandTest, CachedFilesEqualWhatTheArchiveLibraryLoads) {
  WriteProduct({{"base", {"x.dat"}}, {"enUS", {"y.dat", "z.dat"}}});
  Run();
  // What a plain load through the same chain gives, with the product's archives open as the run had them.
  std::vector<ArchiveHandle> open;
  for (const char* path : {"Data/enUS/locale-enUS.VKA", kOptOut}) {
    ArchiveHandle h = 0;
    ASSERT_TRUE(SFileOpenArchive((source_ + path).c_str(), 0, 0, &h));
    open.push_back(h);
  }
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(open.back(), "enUS", 0, &view));
  const std::map<std::string, Bytes> cached = CacheContents("Data/enUS/patch_enUS_123.vka");
  ASSERT_EQ(cached.size(), 2u);
  for (const auto& [name, bytes] : cached) {
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(SFileLoadFile(0, name.c_str(), &buffer, &size, 0, 0)) << name;
    const auto* loaded = static_cast<const uint8_t*>(buffer);
    EXPECT_EQ(Bytes(loaded, loaded + size), bytes) << name;
    Kestrune::Memory::FreePlain(buffer);
  }
  SFileCloseArchive(view);
  for (ArchiveHandle h : open) SFileCloseArchive(h);
}

TEST_F(PatchOnDemandTest, ASecondRunLoadsNothing) {
  WriteProduct({{"base", {"x.dat"}}, {"enUS", {"y.dat", "z.dat"}}});
  Run();
  ASSERT_EQ(recorder_.patchesApplied.load(), 3);
  const auto before = CacheContents("Data/enUS/patch_enUS_123.vka");
  recorder_.patchesApplied = 0;
  Run();
  EXPECT_EQ(recorder_.patchesApplied.load(), 0);
  EXPECT_EQ(CacheContents("Data/enUS/patch_enUS_123.vka"), before);
  EXPECT_TRUE(MarkerExists());
  EXPECT_EQ(recorder_.Count("terminate"), 2u);
}

TEST_F(PatchOnDemandTest, AStopMidRunLeavesNoMarkerAndStillEndsTheApplication) {
  WriteProduct({{"base", {"x.dat"}}, {"enUS", {"y.dat", "z.dat", "w.dat"}}});
  // Every step of a view's enumeration checks for a stop, its end included: the base channel takes
  // two checks, the first enUS file the third; the stop comes at the second enUS file.
  recorder_.stopAfter = 3;
  Run();
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(recorder_.Count("terminate"), 1u);
  EXPECT_EQ(recorder_.Count("finished"), 1u);
  EXPECT_EQ(CacheContents("Data/enUS/patch_enUS_123.vka").size(), 1u);
  EXPECT_EQ(GetInstallerEngine().GetLastOutcome(), InstallerEngine::RunOutcome::kStopped);

  // The next run resumes: what is cached is not patched again.
  recorder_.stopAfter = -1;
  recorder_.patchesApplied = 0;
  Run();
  EXPECT_EQ(recorder_.patchesApplied.load(), 2);
  EXPECT_EQ(CacheContents("Data/enUS/patch_enUS_123.vka"), expected_["enUS"]);
  EXPECT_TRUE(MarkerExists());
}

TEST_F(PatchOnDemandTest, CacheWritesOverAFullDiskLeaveNoMarkerAndTheNextRunCompletes) {
  // Files of about 40 KiB in the enUS view; the child's files may not grow past 64 KiB.
  WriteProduct({{"base", {"x.dat"}}, {"enUS", {"y.dat", "z.dat", "w.dat"}}}, 100);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    St::StartPatchOnDemand();
    if (recorder_.thread.joinable()) recorder_.thread.join();
    _exit((MarkerExists() ? 1 : 0) | (recorder_.Count("terminate") == 1 ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a marker after failed writes; 2: the application was not ended";

  // Without the limit the next run completes the cache archives with the right bytes.
  Run();
  EXPECT_EQ(CacheContents("Data/patch_base_123.vka"), expected_["base"]);
  EXPECT_EQ(CacheContents("Data/enUS/patch_enUS_123.vka"), expected_["enUS"]);
  EXPECT_TRUE(MarkerExists());
}

TEST_F(PatchOnDemandTest, AViewWithoutFilesCompletesItsChannel) {
  WriteProduct({{"base", {}}, {"enUS", {"y.dat"}}});
  Run();
  EXPECT_TRUE(CacheContents("Data/patch_base_123.vka").empty());
  EXPECT_EQ(CacheContents("Data/enUS/patch_enUS_123.vka"), expected_["enUS"]);
  EXPECT_TRUE(MarkerExists());
}

TEST_F(PatchOnDemandTest, AMissingPatchArchiveFailsWithoutMarker) {
  WriteProduct({{"base", {"x.dat"}}});
  fs::remove(source_ + kOptOut);
  Run();
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(recorder_.Count("terminate"), 1u);
  EXPECT_EQ(GetInstallerEngine().GetLastOutcome(), InstallerEngine::RunOutcome::kFailed);
}

TEST_F(PatchOnDemandTest, NoInstalledLanguageProcessesNoChannelAndLeavesTheMarker) {
  WriteProduct({{"base", {"x.dat"}}});
  St::PatchOnDemandCalls calls = St::GetPatchOnDemandCalls();
  calls.setLanguage = [](const char*, St::PatchOnDemandChannels& out) {
    out = St::PatchOnDemandChannels();
    return InstallerStatus();
  };
  St::SetPatchOnDemandCalls(calls);
  Run();
  EXPECT_EQ(recorder_.Count("message"), 0u);
  EXPECT_FALSE(fs::exists(source_ + "Data/patch_base_123.vka"));
  EXPECT_TRUE(MarkerExists());
  EXPECT_EQ(recorder_.Count("terminate"), 1u);
}

TEST_F(PatchOnDemandTest, TheRunStepStartsItOncePerProcess) {
  WriteProduct({{"base", {"x.dat"}}});
  St::ResetPatchOnDemandForTesting();
  InstallerMain::RunStep();
  ASSERT_TRUE(recorder_.thread.joinable()) << "the run step did not reach patch-on-demand";
  recorder_.thread.join();
  EXPECT_TRUE(MarkerExists());
  InstallerMain::RunStep();
  EXPECT_FALSE(recorder_.thread.joinable());  // a later call does nothing
}

TEST_F(PatchOnDemandTest, NothingStartsWithoutTheOptionOrTheGame) {
  InstallerMain::ResetCommandLineForTesting();
  St::StartPatchOnDemand();
  EXPECT_FALSE(recorder_.thread.joinable());

  // The install path is not found: the source folder has no game and nobody is asked.
  SetOptOut(kOptOut);
  fs::remove_all(source_ + "Lands of Farreach.app");
  St::ResetPatchOnDemandForTesting();
  St::StartPatchOnDemand();
  EXPECT_FALSE(recorder_.thread.joinable());
}

}  // namespace
