// The bootstrap archive's candidates and rules, the clean-up of stale bootstrap copies, and the start
// of streaming from a manifest in the source folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"
#include "Engine/BootstrapData.h"
#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerData.h"
#include "Engine/StreamedDataFolder.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace {

// Builds a real archive to test against: the parent folders first, then a file holding the single
// byte "x" under each name. After a failure the && chain creates no more files, but the archive is
// still closed and the result is false.
bool WriteArchive(const std::string& path, const std::vector<std::string>& names) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) return false;
  bool ok = true;
  for (const std::string& name : names) {
    // Null again for each name, so once ok is false and the create call is skipped, there is
    // nothing to release.
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, name.c_str(), 1, 0, &unit) && SFileWriteFile(unit, "x", 1);
    // Release stands left of ok so that it runs even when the write failed; the other way round
    // the unit would stay open. The close below follows the same rule.
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  }
  return SFileCloseArchive(archive) && ok;
}

// Replaces the process's command line. The reset is needed because only the first parse in a
// process counts. The program name goes in before the pointers are taken, since inserting can move
// the strings; the closing null is not part of the count.
void ParseArguments(std::vector<std::string> arguments) {
  InstallerMain::ResetCommandLineForTesting();
  arguments.insert(arguments.begin(), "installer");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

class BootstrapTest : public EngineTest::EngineFixture {
 protected:
  // Installer data and symbols are shared by the whole process, so they are emptied before and
  // after each test, inside the base fixture's own set-up and tear-down.
  void SetUp() override {
    EngineTest::EngineFixture::SetUp();
    ResetInstallerDataForTesting();
    GetSymbols().Clear();
  }
  void TearDown() override {
    ResetInstallerDataForTesting();
    GetSymbols().Clear();
    EngineTest::EngineFixture::TearDown();
  }
  // The source item is a bundle in the source folder.
  std::string Open(const std::string& sourceFolder, std::string& path) {
    // The source path is stored in installer form, with a backslash at the end.
    InstallerMain::SetSourcePath((ToInstallerPath(sourceFolder) + "\\").c_str());
    InstallerFolioSymbolTable symbols;
    // The bundle need not exist on disk: only the first test below creates anything under
    // Sample.app.
    InstallerMain::BuildBootstrapSymbols(symbols, (sourceFolder + "/Sample.app").c_str());
    InstallerDataArchive archive;
    // The path is filled in even when no archive is kept, so the tests can tell which candidate
    // was tried last.
    InstallerMain::OpenBootstrapData(archive, path, symbols);
    char name[1024] = "";
    // The name stays empty unless an archive is open, which is how callers recognise that no
    // candidate was accepted.
    if (archive.IsOpen()) SFileGetArchiveName(archive.GetHandle(), name, sizeof name);
    return name;
  }
};

// Three candidates exist at once, and removing the winner exposes the next. An archive qualifies
// by holding either "patch.cmd" or the "Localization.xml" under InstallCD, so the bundle's own
// archive is passed over although it opens.
TEST_F(BootstrapTest, TheFirstCandidateWithInstallerDataIsKept) {
  const std::string source = At("medium");
  ASSERT_TRUE(WriteArchive(source + "/Sample.app/Contents/Resources/standalone.VKA", {"nothing.txt"}));
  ASSERT_TRUE(WriteArchive(source + "/lof-patch.VKA", {"patch.cmd"}));
  ASSERT_TRUE(WriteArchive(source + "/lof-final.VKA", {"InstallCD\\Unpack\\Localization.xml"}));
  std::string path;
  // The bundle's archive holds neither file: the patch archive beside it is the bootstrap archive.
  EXPECT_NE(Open(source, path).find("lof-patch.VKA"), std::string::npos);
  EXPECT_EQ(ToNativePath(path), source + "/lof-patch.VKA");
  std::filesystem::remove(source + "/lof-patch.VKA");
  EXPECT_NE(Open(source, path).find("lof-final.VKA"), std::string::npos);
  std::filesystem::remove(source + "/lof-final.VKA");
  EXPECT_EQ(Open(source, path), "");
  EXPECT_EQ(ToNativePath(path), source + "/lof-final.VKA");  // the last one tried
}

TEST_F(BootstrapTest, CandidatesWithAnUndefinedSymbolOrAQuestionMarkAreSkipped) {
  // The folder name puts the question mark into the candidate's path. The archive inside holds
  // "patch.cmd" and would qualify, so only the path can be the reason for the empty result.
  const std::string source = At("odd?folder");
  ASSERT_TRUE(WriteArchive(source + "/lof-final.VKA", {"patch.cmd"}));
  std::string path;
  EXPECT_EQ(Open(source, path), "");
  EXPECT_NE(path.find('?'), std::string::npos);  // named, but never opened
}

TEST_F(BootstrapTest, OptionsChooseTheArchive) {
  const std::string source = At("medium");
  ASSERT_TRUE(WriteArchive(source + "/a.VKA", {"anything"}));
  ASSERT_TRUE(WriteArchive(source + "/b.VKA", {"anything"}));
  // This archive would win without options; it is here to show that an option keeps it from being
  // used.
  ASSERT_TRUE(WriteArchive(source + "/lof-final.VKA", {"patch.cmd"}));
  std::string path;
  // Only the first entry of the patch list is opened, whatever it holds.
  ParseArguments({"--patchlist", "a.VKA", "--patchlist", "b.VKA"});
  EXPECT_NE(Open(source, path).find("a.VKA"), std::string::npos);
  // The patch-on-demand archive must hold "Localization.xml" under its InstallCD folders.
  ParseArguments({"--optout", "b.VKA"});
  // The new parse dropped the patch list, and "b.VKA" lacks the required file. The result is empty
  // rather than "lof-final.VKA": a chosen archive that fails has no fallback.
  EXPECT_EQ(Open(source, path), "");
  EXPECT_NE(path.find("b.VKA"), std::string::npos);
}

TEST_F(BootstrapTest, StaleBootstrapCopiesBesideTheRunningOneAreDeletedAtExit) {
  const std::string running = At(std::string(InstallerMain::kBootstrapPrefix) + "12");
  const std::string stale = At(std::string(InstallerMain::kBootstrapPrefix) + "3");
  std::filesystem::create_directories(running + "/Sample.app");
  std::filesystem::create_directories(stale + "/Sample.app/Contents");
  { std::ofstream(stale + "/Sample.app/Contents/file") << "x"; }
  std::filesystem::create_directories(At("outside"));
  { std::ofstream(At("outside/keep")) << "x"; }
  // The link sits inside the stale copy and points out of it, so a deletion that followed links
  // would take "outside/keep" with it.
  std::filesystem::create_directory_symlink(At("outside"), stale + "/link");
  std::filesystem::create_directories(At("Other"));
  // The running copy is passed with a slash at the end; its siblings are matched by the prefix, so
  // "Other" stays.
  InstallerMain::RemoveStaleBootstrapCopies((running + "/").c_str());
  // Runs the exit-time deletion now, while the test can still look at the result.
  DeletePathsRegisteredAtExit();
  EXPECT_TRUE(std::filesystem::exists(running + "/Sample.app"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(At("outside/keep")));  // a link is removed, never followed
  EXPECT_TRUE(std::filesystem::exists(At("Other")));
}

// Takes the place of the streaming services: it copies both arguments, so they can be read after
// the call, and returns whatever answer_ holds. The initial "(not called)" tells a call that never
// came from one with an empty manifest.
class RecordingStreaming : public StreamingServices {
 public:
  bool InitializeStreaming(const char* manifest, const char* folder) override {
    manifest_ = manifest;
    folder_ = folder;
    return answer_;
  }
  bool answer_ = false;
  std::string manifest_ = "(not called)";
  std::string folder_;
};

TEST_F(BootstrapTest, StreamingStartsFromAManifestInTheSourceFolder) {
  RecordingStreaming streaming;
  // A local object is registered process-wide here, so the last line of the test takes it out
  // again before it is destroyed.
  SetStreamingServices(&streaming);
  SetTemporaryDataFolderForTesting(ToInstallerPath(At("temp")) + "\\");
  SetStreamedDataFolderForTesting("");  // none of the user's own: the copies in the temporary data folder
  std::filesystem::create_directories(At("medium"));
  InstallerMain::SetSourcePath((ToInstallerPath(At("medium")) + "\\").c_str());
  char before[1024];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  // No manifest: nothing starts and the result is success.
  EXPECT_EQ(InstallerMain::StartStreaming().code, StatusOk);
  EXPECT_EQ(streaming.manifest_, "(not called)");

  { std::ofstream(At("medium/Installer.mfil")) << "manifest"; }
  const InstallerStatus failed = InstallerMain::StartStreaming();
  EXPECT_EQ(failed.code, StatusError);
  // rfind from position 0 tests for a prefix, so details may follow the fixed text.
  EXPECT_EQ(failed.message.rfind("Unable to initialize streaming.", 0), 0u);
  EXPECT_EQ(ToNativePath(streaming.manifest_), At("medium/Installer.mfil"));
  // Only the answer changes, with the same manifest in place: a failed start does not block a
  // later one.
  streaming.answer_ = true;
  EXPECT_EQ(InstallerMain::StartStreaming().code, StatusOk);
  char after[1024];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, before);  // the working folder is restored
  SetStreamingServices(nullptr);
}

}  // namespace
