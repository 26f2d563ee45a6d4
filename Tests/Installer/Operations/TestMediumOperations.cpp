// The disc element over discs that are folders of the test mounted as removable volumes in a fake
// kernel tree, holding archives made by the archive library's writer.
#include <gtest/gtest.h>

#include <string>

#include "Engine/CommandLine.h"
#include "Foundation/StringUtils.h"
#include "OperationRunSupport.h"
#include "Operations/MediumOperations.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

class MediumOperations : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // Only these two discs are mounted. The names of their folders serve as the volume titles, so
    // requests for DISC3 or DISC9 find nothing.
    MountRemovable({"media/DISC1", "media/DISC2"});
    MakeArchive("media/DISC1/Data1.vka", {{"one.txt", "1"}});
    MakeArchive("media/DISC2/Data2.vka", {{"two.txt", "2"}});
    // Setup.dat lies on neither disc, so a request for it can be met only from the installer's own
    // source folder, set on the next line.
    WriteFile("installer/Setup.dat", "own");
    InstallerMain::SetSourcePath(Folder("installer").c_str());
  }
  // Makes a disc operation and takes it through validation and execution. A validation failure is
  // returned in place of the execution's status, and a missing operation fails the test and
  // returns before it is used.
  InstallerStatus RunRequest(const std::vector<const char*>& attributes) {
    Made made;
    MakeOperation(made, "disc", attributes);
    EXPECT_NE(made.op, nullptr);
    if (made.op == nullptr) return InstallerStatus("no operation");
    const InstallerStatus validated = made.op->Validate();
    if (validated.code != 0) return validated;
    return made.op->Execute();
  }
};

TEST_F(MediumOperations, FindsTheDiscWithoutAsking) {
  struct Case {
    const char* what;
    std::vector<const char*> attributes;
    std::string source;
  };
  // A disc is found by its title, in any letter case, by a file it holds, or by both together. The
  // name attribute plays no part in the match: "Disc 2" is not the title of a volume, only the
  // label shown when asking.
  const std::vector<Case> cases = {
      {"title", {"name", "Disc 2", "with_title", "DISC2"}, Folder("media/DISC2")},
      {"title in other case", {"name", "Disc 2", "with_title", "disc2"}, Folder("media/DISC2")},
      {"check file", {"name", "Disc 2", "with_file", "Data2.vka"}, Folder("media/DISC2")},
      {"both", {"name", "Disc 1", "with_title", "DISC1", "with_file", "Data1.vka"}, Folder("media/DISC1")},
      {"check file in the installer's folder", {"name", "Setup", "with_file", "Setup.dat"}, Folder("installer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied so that a path left by the previous case cannot pass for this one's result.
    GetInstallerState().sourcePath.clear();
    const InstallerStatus status = RunRequest(c.attributes);
    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(GetInstallerState().sourcePath, c.source);
  }
  // Checked once after the loop: none of the cases may have asked the user.
  EXPECT_TRUE(frontEnd_->Requests().empty());
}

TEST_F(MediumOperations, AsksWhenTheTitleMatchesButTheFileIsMissing) {
  // The queued answer is the same folder, which still has no Data2.vka. It becomes the source as
  // given, with no second request.
  frontEnd_->QueueMedium(Path("media/DISC1"));
  const InstallerStatus status = RunRequest({"name", "Disc 1", "with_title", "DISC1", "with_file", "Data2.vka"});
  EXPECT_EQ(status.code, 0) << status.message;
  ASSERT_EQ(frontEnd_->Requests().size(), 1u);
  // A request is recorded as title, check file and name, joined by '|'.
  EXPECT_EQ(frontEnd_->Requests()[0], "DISC1|Data2.vka|Disc 1");
  EXPECT_EQ(GetInstallerState().sourcePath, Folder("media/DISC1"));
}

TEST_F(MediumOperations, CancellingStopsTheInstall) {
  // No answer is queued and DISC3 is not mounted, so the request counts as cancelled. That gives
  // code 4 without a further action and asks the engine to stop.
  const InstallerStatus status = RunRequest({"name", "Disc 3", "with_title", "DISC3"});
  EXPECT_EQ(status.code, 4);
  EXPECT_EQ(status.message, FormatLocalizedString("{InstallCanceled}"));
  EXPECT_EQ(status.action.code, kActionNone);
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
}

TEST_F(MediumOperations, DiscsInTurnFeedTheirArchives) {
  // Each archive has the origin "source", so its path is taken from the folder that the enclosing
  // disc has just set. The discs therefore have to be opened and closed strictly in turn.
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <disc name=\"Disc 1\" with_title=\"DISC1\">\n"
      "    <archive origin=\"source\" path=\"Data1.vka\" channel=\"0\"></archive>\n"
      "  </disc>\n"
      "  <disc name=\"Disc 2\" with_title=\"DISC2\" with_file=\"Data2.vka\">\n"
      "    <archive origin=\"source\" path=\"Data2.vka\" channel=\"0\"></archive>\n"
      "  </disc>\n"
      "  <disc name=\"Disc 3\" with_title=\"DISC3\" with_file=\"Data3.vka\">\n"
      "    <archive origin=\"source\" path=\"Data3.vka\" channel=\"0\"></archive>\n"
      "  </disc>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  // The third disc is not mounted: the user inserts it when asked.
  MakeArchive("inserted/Data3.vka", {{"three.txt", "3"}});
  frontEnd_->QueueMedium(Path("inserted"));
  InstallerStatusList errors;
  ASSERT_TRUE(GetInstallerEngine().Validate(errors));
  ASSERT_TRUE(GetInstallerEngine().Execute(errors)) << (errors.empty() ? "" : errors.back().message);
  EXPECT_TRUE(errors.empty());
  // Discs 1 and 2 were found mounted, so only the third led to a request.
  ASSERT_EQ(frontEnd_->Requests().size(), 1u);
  EXPECT_EQ(frontEnd_->Requests()[0], "DISC3|Data3.vka|Disc 3");
  // The end of the last disc element empties the source path, so nothing after it reads from that
  // disc.
  EXPECT_TRUE(GetInstallerState().sourcePath.empty());
}

TEST_F(MediumOperations, ACancelledSecondDiscStopsAndRollsBack) {
  GetInstallerState().installPath = Folder("Install");
  // Install exists before the run, so Game is the only folder the install itself has to take back.
  std::filesystem::create_directories(Path("Install"));
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <target location=\"user\"><create_folder path=\"Game\"/></target>\n"
      "  <disc name=\"Disc 1\" with_title=\"DISC1\"></disc>\n"
      "  <disc name=\"Disc 9\" with_title=\"DISC9\"></disc>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  EXPECT_FALSE(RunAll(errors));
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
  ASSERT_EQ(frontEnd_->Requests().size(), 1u);
  // The middle part is empty because this disc names no check file. Disc 1 is mounted and was
  // never asked for.
  EXPECT_EQ(frontEnd_->Requests()[0], "DISC9||Disc 9");
  // The folder the install made is gone again.
  EXPECT_FALSE(std::filesystem::exists(Path("Install/Game")));
  EXPECT_FALSE(std::filesystem::exists(Path("Install/Game.temp")));
}

}  // namespace
