// A whole unattended run through the headless front end: the engine thread loads an operation list that
// writes one file through the real conflict manager, the install thread installs it, the main run loop
// (this test's thread) runs the end of the run, and the run's outcome becomes the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Engine/CommandLine.h"
#include "Engine/EngineThread.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallThread.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ResultFlows.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Operations/ConflictManager.h"
#include "Operations/ConflictResolution.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct RunScript {
  std::string folder;
  bool fail = false;
  bool expectCheckFailure = false;
  int startups = 0;
};
RunScript& Script() {
  static RunScript script;
  return script;
}

// Writes one file: registered with the conflict manager in the conflict check, written to its working
// path in the executing phase (or failing there).
class WriteFileOperation : public FileOperation {
 public:
  WriteFileOperation(std::string path, std::string contents, bool fail)
      : path_(std::move(path)), contents_(std::move(contents)), fail_(fail) {}
  InstallerStatus Validate() override {
    return Script().expectCheckFailure ? InstallerStatus("{FileNotFound} (WriteFileOperation::Validate)") : InstallerStatus();
  }
  InstallerStatus ConflictCheck() override {
    return ConflictManager::Get().AddFile(1, path_, &UninstallInfo::Normal, &ConflictResolution::Replace, false);
  }
  InstallerStatus Execute() override {
    if (fail_) return InstallerStatus("{ErrorWriting} (WriteFileOperation::Execute)");
    const std::string working = ToNativePath(ConflictManager::Get().GetWorkingPath(1, path_));
    std::ofstream(working, std::ios::binary) << contents_;
    return InstallerStatus();
  }

 private:
  std::string path_;
  std::string contents_;
  bool fail_;
};

bool Startup() { return ++Script().startups == 1; }

// What the main flow does before the install thread: the checking phases, the placeholders of the new
// objects, the install folder.
void RunStep() {
  GetInstallerState().installPath = ToInstallerPath(Script().folder) + "\\";
  InstallerMain::SetInstallPath(GetInstallerState().installPath.c_str());
  InstallerEngine& engine = GetInstallerEngine();
  engine.Add(new WriteFileOperation(ToInstallerPath(Script().folder + "/data.txt"), "new contents", Script().fail));
  InstallerStatusList errors;
  const bool validated = engine.Validate(errors);
  const bool calculated = validated && engine.CalculateDiskSpaceAndInstallDuration(errors);
  bool checked = calculated && engine.ConflictCheck(errors);
  if (checked) ConflictManager::Get().CreateAllObjects(errors);
  checked = checked && errors.empty();
  if (!Script().expectCheckFailure) {
    EXPECT_TRUE(checked) << (errors.empty() ? std::string() : errors.front().message);
  }
  // A run that cannot go on still ends, so the application's loop returns.
  if (!checked) {
    FinishRun(0);
    return;
  }
  StartInstallThread();
}

class HeadlessRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-headless-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    Script().folder = root_ + "/game";
    ASSERT_EQ(mkdir(Script().folder.c_str(), 0755), 0);
    { std::ofstream(Script().folder + "/data.txt", std::ios::binary) << "old contents"; }
    Script().startups = 0;
    Script().expectCheckFailure = false;
    log_ = root_ + "/messages.log";
    std::vector<std::string> arguments{"installer"};
    HeadlessFrontEnd::AddDefaultMessageLog(arguments, log_);
    InstallerMain::ResetCommandLineForTesting();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
    ResetEngineThreadForTesting();
    EngineRunSteps steps;
    steps.startup = &Startup;
    steps.runStep = &RunStep;
    SetEngineRunSteps(steps);
  }
  void TearDown() override {
    ResetEngineThreadForTesting();
    InstallerMain::ResetCommandLineForTesting();
    GetInstallerEngine().Reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Runs the application's main loop on this thread until the run asks it to quit.
  int RunApplication() {
    HeadlessFrontEnd frontEnd(nullptr);
    FrontEndBridge* previousBridge = SetFrontEndBridge(&frontEnd);
    Kestrune::System::HeadlessRunLoop loop;
    Kestrune::System::RunLoop* previousLoop = Kestrune::System::SetMainRunLoop(&loop);
    EXPECT_TRUE(frontEnd.StartThread(&InstallerEngineThread, 0, "Kestrune Engine"));
    loop.Run();
    // As the program does: the engine thread is done with the loop (and its own ending) before the
    // loop goes.
    WaitForEngineThreadEnd();
    // The engine thread has reset the engine before the application was asked to quit.
    const int code = HeadlessFrontEnd::ExitCodeForLastRun();
    Kestrune::System::SetMainRunLoop(previousLoop);
    SetFrontEndBridge(previousBridge);
    return code;
  }

  std::string root_;
  std::string log_;
};

TEST_F(HeadlessRunTest, ASuccessfulRunReplacesTheFileAndExitsWithZero) {
  Script().fail = false;
  EXPECT_EQ(RunApplication(), HeadlessFrontEnd::kExitSucceeded);
  EXPECT_EQ(ReadFile(Script().folder + "/data.txt"), "new contents");
  EXPECT_FALSE(std::filesystem::exists(Script().folder + "/data.txt.temp"));
  EXPECT_NE(ReadFile(log_).find("MESSAGE: "), std::string::npos);
  EXPECT_EQ(Script().startups, 1);
}

// A run that cannot be checked ends before any install: a failed run, not a stopped one.
TEST_F(HeadlessRunTest, ARunEndedBeforeTheInstallExitsWithOne) {
  Script().expectCheckFailure = true;
  EXPECT_EQ(RunApplication(), HeadlessFrontEnd::kExitFailed);
}

TEST_F(HeadlessRunTest, AFailedRunKeepsTheOldFileAndExitsWithOne) {
  Script().fail = true;
  EXPECT_EQ(RunApplication(), HeadlessFrontEnd::kExitFailed);
  EXPECT_EQ(ReadFile(Script().folder + "/data.txt"), "old contents");
  EXPECT_FALSE(std::filesystem::exists(Script().folder + "/data.txt.temp"));
  EXPECT_NE(ReadFile(log_).find("  ERROR: {ErrorWriting} (WriteFileOperation::Execute)"), std::string::npos);
}

}  // namespace
