// The installer program's commit with each of its changes failing in turn (a full disk, an I/O error),
// through the fault hook of the tests' build of the program: a first install and a reinstall over the
// installed product (every file replaced, the old ones moved aside and deleted). Each case is a run killed at the change after
// the failing one and a run left to its end, then the next start: the install folder holds the old
// product or the new one, byte for byte, and every failure was reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>

#include "Support/CommitFaultSweep.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

class CommitFaultTest : public ::testing::TestWithParam<std::tuple<bool, std::string>> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-commit-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--small", root_ + "/sample"}), 0);
    fs::create_directories(root_ + "/empty");
    const TestSupport::ProgramRun base = Install(root_ + "/base", {});
    ASSERT_EQ(base.exitCode, 0) << base.output << base.messages;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  TestSupport::ProgramRun Install(const std::string& destination, const std::vector<std::string>& assignments) {
    return TestSupport::RunInstallerProgram(
        KESTRUNE_FAULT_HOOKS_PROGRAM, {"--path", root_ + "/sample/medium/", "--destination", destination},
        root_ + "/messages.log", assignments);
  }

  // The sweep of the sample's install into the game folder (over the installed product: reinstall).
  TestSupport::CommitFaultSweep Sweep(bool reinstall);

  std::string root_;
};

TEST_P(CommitFaultTest, EveryChangeFailingLeavesTheOldProductOrTheNewOne) {
  const bool reinstall = std::get<0>(GetParam());
  const std::string error = std::get<1>(GetParam());
  const TestSupport::CommitFaultSweep sweep = Sweep(reinstall);
  const int changes = TestSupport::RunCommitFaultSweep(sweep, error);
  std::printf("%s with %s: %d changes of the commit, each failing in turn\n", reinstall ? "reinstall" : "first install",
              error.c_str(), changes);
  EXPECT_GT(changes, reinstall ? 20 : 10);
}

// A journal that can no longer be written (a full disk) from each of its writes on, and the run killed
// at every step after it: the undo removes the new files' temporary copies before the journal, so a
// kill amid them leaves the journal, and the next start removes the rest.
class JournalFailureTest : public CommitFaultTest {};

TEST_P(JournalFailureTest, AJournalThatCannotBeWrittenIsRemovedAfterEveryStepOfTheUndo) {
  const bool reinstall = std::get<0>(GetParam());
  const std::string error = std::get<1>(GetParam());
  int writes = 0;
  const int steps = TestSupport::RunJournalFailureKillSweep(Sweep(reinstall), error, &writes);
  std::printf("%s: %d journal writes failing, %d runs killed at the steps after them\n",
              reinstall ? "reinstall" : "first install", writes, steps);
  EXPECT_GE(writes, 3);
  // (Half of the steps after each write in the sanitizer builds.)
  EXPECT_GT(steps * (KestruneTest::kUnderSanitizer ? 2 : 1), reinstall ? 20 : 10);
}

TestSupport::CommitFaultSweep CommitFaultTest::Sweep(bool reinstall) {
  const std::string game = root_ + "/game";
  TestSupport::CommitFaultSweep sweep;
  sweep.folder = game;
  sweep.stateFolder = root_ + "/home/state/Kestrune Installer";
  sweep.prepare = [this, game, reinstall] {
    std::error_code ignored;
    fs::remove_all(game, ignored);
    fs::create_directories(game);
    if (reinstall) fs::copy(root_ + "/base", game, fs::copy_options::recursive);
  };
  // The archives' entries go in as the jobs end: they are checked by what they hold.
  sweep.variable = {"Data.VKA", "Update.VKA"};
  sweep.whole = [this, game](std::string* why) {
    const std::string out = root_ + "/check.txt";
    const bool same = TestSupport::RunToEnd("/bin/sh", {"-c", "\"$0\" --check \"$1\" \"$2\" > \"$3\" 2>&1",
                                                        KESTRUNE_SAMPLE_MEDIUM_TOOL, root_ + "/sample", game, out}) == 0;
    if (!same) *why = TestSupport::ReadWholeFile(out);
    return same;
  };
  sweep.install = [this, game](const std::vector<std::string>& assignments) { return Install(game, assignments); };
  // The next start on the installer's own bundle, which holds no medium: it recovers, then ends.
  sweep.restart = [this, game] {
    return TestSupport::RunInstallerProgram(KESTRUNE_INSTALLER_PROGRAM, {"--destination", game},
                                            root_ + "/restart.log", {});
  };
  return sweep;
}

std::string InstallName(const ::testing::TestParamInfo<CommitFaultTest::ParamType>& info) {
  return std::string(std::get<0>(info.param) ? "Reinstall" : "FirstInstall") + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Installs, CommitFaultTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(std::string("ENOSPC"), std::string("EIO"))),
                         InstallName);
// A full disk is the case; an I/O error fails the journal's writes the same way.
INSTANTIATE_TEST_SUITE_P(Installs, JournalFailureTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(std::string("ENOSPC"))), InstallName);

}  // namespace
