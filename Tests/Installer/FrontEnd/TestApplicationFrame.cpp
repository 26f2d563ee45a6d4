/*
 * Checks how menu titles and bundle names are derived, whether a quit is allowed, and what gets
 * deleted at exit. The first two tests are tables of strings and results with no shared state. The
 * quit test switches the busy flag of the engine from GetInstallerEngine and puts the old value
 * back at its end. In the last test paths go in through a FrontEndBridge, and
 * DeletePathsRegisteredAtExit is called directly, so the result can be checked while the process
 * still runs.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "FrontEnd/ApplicationFrame.h"

namespace {

TEST(ApplicationFrame, StarTitlesTakeTheBundleName) {
  struct Case {
    const char* title;
    const char* expected;
  } cases[] = {
      {"About *", "About Kestrune"},
      {"Quit *", "Quit Kestrune"},
      {"Hide Others", "Hide Others"},     // no "*": unchanged
      {"One *Two*Three", "One KestruneTwo"},  // text after a second "*" is dropped
      {"*", "Kestrune"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ApplicationFrame::MenuTitleWithBundleName(c.title, "Kestrune"), c.expected) << c.title;
}

TEST(ApplicationFrame, BundleNameIsTheFolderNameWithoutExtension) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/opt/build/Kestrune.app", "Kestrune"},
      {"/opt/build/Kestrune.app/", "Kestrune"},
      {"/opt/My.Game Setup.app", "My.Game Setup"},
      {"/opt/tools/installer", "installer"},
      {"Relative.app", "Relative"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplicationFrame::BundleNameOf(c.path), c.expected) << c.path;
}

// CountBeep has no state of its own, so the count is a global that a test must reset before using
// it.
int gBeeps = 0;
void CountBeep() { ++gBeeps; }

TEST(ApplicationFrame, QuitWhileBusyBeepsAndIsRefused) {
  InstallerEngine& engine = GetInstallerEngine();
  const bool wasBusy = engine.IsBusy();
  gBeeps = 0;
  engine.SetBusy(true);
  EXPECT_FALSE(ApplicationFrame::ShouldTerminate(engine, &CountBeep));
  EXPECT_EQ(gBeeps, 1);
  engine.SetBusy(false);
  EXPECT_TRUE(ApplicationFrame::ShouldTerminate(engine, &CountBeep));
  // Still 1: a quit that is allowed adds no beep to the one from the refusal.
  EXPECT_EQ(gBeeps, 1);
  engine.SetBusy(wasBusy);
}


// What the application deletes as it ends: a file, the folder that it leaves empty, and a path that is
// missing by then; a folder that is not empty stays.
TEST(ApplicationFrame, DeleteAtExitRemovesFileAndEmptiedFolderAndIgnoresMissingPaths) {
  char pattern[] = "/tmp/kestrune-atexit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string folder = root + "/emptied";
  const std::string kept = root + "/kept";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_TRUE(std::filesystem::create_directory(kept));
  { std::ofstream(folder + "/file") << "x"; }
  { std::ofstream(kept + "/other") << "x"; }
  FrontEndBridge bridge;
  // The folder is registered before the file inside it, so a single pass in this order would find
  // it still full; it must go after its file.
  bridge.DeleteAtExit(folder.c_str());
  bridge.DeleteAtExit((folder + "/file").c_str());
  bridge.DeleteAtExit((root + "/missing").c_str());
  bridge.DeleteAtExit(kept.c_str());
  DeletePathsRegisteredAtExit();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(kept + "/other"));
  std::filesystem::remove_all(root);
}

}  // namespace
