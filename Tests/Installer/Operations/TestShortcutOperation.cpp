// create_shortcut over a real install folder: the link the front end makes, what stands in its way, an
// optional shortcut without its source, a later pass that takes the path, and the rollback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Engine/FrontEndBridge.h"
#include "Foundation/StringUtils.h"
#include "OperationRunSupport.h"
#include "Operations/ShortcutOperation.h"
#include "Support/OtherUser.h"

namespace {

namespace fs = std::filesystem;

// Tests the making of shortcuts at three levels: InstallerCreateShortcut called directly, whole
// file lists loaded with Load and run with RunAll, and a single operation's Postflight. The two
// source files hold different texts, so reading through a finished link shows which source it
// leads to. IsLink looks at the link itself while Read follows it, and the tests need both to tell
// a replaced link from a file written through one.
class ShortcutOperation : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    WriteFile("Install/Game/play.sh", "game");
    WriteFile("Install/Game/other.sh", "other");
    // Both the "user" target location and the "user" origin resolve against this folder, so a link
    // named Play appears as Install/Play and its source is looked for below Install.
    GetInstallerState().installPath = Folder("Install");
  }
  bool IsLink(const std::string& relative) const {
    // lstat does not follow the link, so one whose target is gone still counts, and a missing path
    // gives false.
    struct stat info {};
    return lstat(Path(relative).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }
  // A text as the install log holds it.
  static std::string Logged(std::string text) { return EscapeXml(text); }
  // Opens the path through any link. A file that cannot be opened gives an empty text, not an
  // error.
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ShortcutOperation, TheBridgeMakesALinkAndNeverFollowsWhatStandsThere) {
  // Stands outside the Links folder and is reached through two of the links below. Its text must
  // survive, which shows that neither link was written through.
  WriteFile("elsewhere/keep.txt", "keep");
  fs::create_directories(Path("Links/Folder"));
  WriteFile("Links/File", "old");
  fs::create_symlink(Path("elsewhere/keep.txt"), Path("Links/Link"));
  // A folder of the way that another user swapped for a link of its own (into another user's hands
  // the moment the folder was checked): the shortcut is neither replaced nor made through it.
  fs::create_symlink(Path("elsewhere"), Path("Links/Swapped"));
  // Giving the link to somebody else is not possible in every environment. Without another user
  // the "Swapped" case is skipped and the other cases still run.
  const bool otherUser = TestSupport::WhyNoOtherUser().empty();
  if (otherUser) {
    // lchown changes the owner of the link and not of the folder behind it; a group of -1 leaves
    // the group as it is.
    ASSERT_EQ(lchown(Path("Links/Swapped").c_str(), TestSupport::NobodyUid(), static_cast<gid_t>(-1)), 0);
  }
  struct Case {
    const char* name;
    int code;
    std::string message;
  };
  const std::string source = Path("Install/Game/play.sh");
  // Code 1 reports a made link and names the link's path; code 2 is a warning and names the source
  // file. Files and links in the way are replaced, a folder is not, and a missing parent folder is
  // not created.
  const std::vector<Case> cases = {
      {"Nothing", 1, FormatLocalizedString("{CreatedShortcut%s}", Path("Links/Nothing").c_str())},
      {"File", 1, FormatLocalizedString("{CreatedShortcut%s}", Path("Links/File").c_str())},
      {"Link", 1, FormatLocalizedString("{CreatedShortcut%s}", Path("Links/Link").c_str())},
      {"Folder", 2,
       FormatLocalizedString("{CouldntCreateShortcut%s} ", "play.sh") +
           FormatLocalizedString("{Folder%sAlreadyExists}", Path("Links/Folder").c_str())},
      {"Missing/Below", 2, FormatLocalizedString("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", "play.sh")},
      {"Swapped/keep.txt", 2, FormatLocalizedString("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", "play.sh")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!otherUser && std::string(c.name).rfind("Swapped", 0) == 0) continue;
    const std::string at = ToInstallerPath(Path(std::string("Links/") + c.name));
    const InstallerStatus status = InstallerCreateShortcut(ToInstallerPath(source).c_str(), at.c_str(), "tip");
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.action.code, kActionNone);
    if (c.code == 1) {
      EXPECT_TRUE(IsLink(std::string("Links/") + c.name));
      // For "File" and "Link" something else stood here before, "old" and "keep", so "game" proves
      // that the entry was replaced.
      EXPECT_EQ(Read(std::string("Links/") + c.name), "game");
    }
  }
  EXPECT_TRUE(fs::is_directory(Path("Links/Folder")));
  EXPECT_EQ(Read("elsewhere/keep.txt"), "keep");
  // Links/Swapped/keep.txt and this path are the same place. A shortcut made through the swapped
  // folder would turn up here as a link.
  EXPECT_FALSE(IsLink("elsewhere/keep.txt"));
  // The file name of a shortcut is its plain name, with no extension added.
  EXPECT_EQ(InstallerGetShortcutFileName("Play Game"), "Play Game");
}

TEST_F(ShortcutOperation, AnInstallMakesTheShortcutAndARollbackRemovesIt) {
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <create_shortcut origin=\"user\" path=\"Game\\play.sh\" shortcut_name=\"Play\" is_desktop_shortcut=\"1\"/>\n"
      "  </target>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  // The link lies directly in the target folder, not beside its source in Game.
  ASSERT_TRUE(IsLink("Install/Play"));
  // The link holds the full native path of the source, not a relative one.
  EXPECT_EQ(fs::read_symlink(Path("Install/Play")).string(), Path("Install/Game/play.sh"));
  EXPECT_EQ(Read("Install/Play"), "game");
  EXPECT_NE(InstallLog::Get().GetEntries().find(
                Logged(FormatLocalizedString("{CreatedShortcut%s}", Path("Install/Play").c_str()))),
            std::string::npos);
}

TEST_F(ShortcutOperation, ASecondInstallReplacesTheLinkOfTheFirst) {
  fs::create_directories(Path("Install"));
  fs::create_symlink(Path("Install/Game/other.sh"), Path("Install/Play"));
  ASSERT_EQ(Load("<install><target location=\"user\">"
                 "<create_shortcut origin=\"user\" path=\"Game\\play.sh\" shortcut_name=\"Play\" conflict=\"replace\"/>"
                 "</target></install>")
                .code,
            0);
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  // A link already stood here, so the texts decide: "game" through Play shows the new target, and
  // the untouched other.sh shows that the old link was not written through.
  ASSERT_TRUE(IsLink("Install/Play"));
  EXPECT_EQ(Read("Install/Play"), "game");
  EXPECT_EQ(Read("Install/Game/other.sh"), "other");
}

// The shortcut comes before the disc element, whose title is not there. The run fails and asks for
// a stop, and whatever the shortcut had put into the folder by then must be gone.
TEST_F(ShortcutOperation, AStoppedInstallLeavesNeitherLinkNorPlaceholderAndKeepsTheSource) {
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <create_shortcut origin=\"user\" path=\"Game\\play.sh\" shortcut_name=\"Play\"/>\n"
      "  </target>\n"
      "  <disc name=\"Disc 9\" with_title=\"NOT-THERE\"></disc>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  EXPECT_FALSE(RunAll(errors));
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
  // Game is the only entry allowed to remain, so a link and a placeholder under whatever name
  // would both fail the loop.
  for (const auto& entry : fs::directory_iterator(Path("Install"))) {
    EXPECT_EQ(entry.path().filename().string(), "Game");
  }
  EXPECT_EQ(Read("Install/Game/play.sh"), "game");
}

TEST_F(ShortcutOperation, AnOptionalShortcutWithoutItsSourceIsOnlyLogged) {
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <create_shortcut origin=\"user\" path=\"Game\\missing.sh\" shortcut_name=\"Play\" optional=\"1\"/>\n"
      "  </target>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  EXPECT_TRUE(errors.empty());
  // symlink_status does not follow links, so even a link that leads nowhere would count as
  // existing. A plain exists on the path would overlook it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("Install/Play"))));
  // The logged line joins two texts: the first names the full path of the shortcut, the second
  // only the file name of the source.
  const std::string line = FormatLocalizedString("{CouldntCreateShortcut%s}", Path("Install/Play").c_str()) +
                           FormatLocalizedString(" {File%sNotFound}", "missing.sh");
  const std::string log = InstallLog::Get().GetEntries();
  const size_t at = log.find(Logged(line));
  ASSERT_NE(at, std::string::npos) << log;
  // Searching again from just behind the first hit proves that the line was logged once and not by
  // several phases.
  EXPECT_EQ(log.find(Logged(line), at + 1), std::string::npos) << log;
}

// The same missing source as in the optional case, but without the attribute: now the run fails
// with code 3, and nothing may stand at the shortcut's path.
TEST_F(ShortcutOperation, AMissingSourceStopsARequiredShortcutBeforeTheInstall) {
  ASSERT_EQ(Load("<install><target location=\"user\">"
                 "<create_shortcut origin=\"user\" path=\"Game\\missing.sh\" shortcut_name=\"Play\"/>"
                 "</target></install>")
                .code,
            0);
  InstallerStatusList errors;
  EXPECT_FALSE(RunAll(errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, 3);
  EXPECT_EQ(errors.back().action.code, kActionGenericError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("Install/Play"))));
}

// Both passes claim Install/Play. The later one wins, so the link leads to other.sh, and no
// conflict attribute is needed for that.
TEST_F(ShortcutOperation, ALaterPassTakesThePath) {
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <create_shortcut origin=\"user\" path=\"Game\\play.sh\" shortcut_name=\"Play\"/>\n"
      "  </target>\n"
      "  <pass/>\n"
      "  <target location=\"user\">\n"
      "    <create_shortcut origin=\"user\" path=\"Game\\other.sh\" shortcut_name=\"Play\"/>\n"
      "  </target>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  ASSERT_TRUE(IsLink("Install/Play"));
  EXPECT_EQ(Read("Install/Play"), "other");
  const std::string created = Logged(FormatLocalizedString("{CreatedShortcut%s}", Path("Install/Play").c_str()));
  const std::string log = InstallLog::Get().GetEntries();
  const size_t at = log.find(created);
  ASSERT_NE(at, std::string::npos);
  // One creation line for two elements: the shortcut of the first pass is not reported as created.
  EXPECT_EQ(log.find(created, at + 1), std::string::npos) << log;
}

TEST_F(ShortcutOperation, PostflightProblemsAreWarnings) {
  GetInstallerState().targetPath = Folder("Install");
  // No target or pass element runs in this test, so the folder and the pass number they would set
  // are given by hand before Postflight is called on its own.
  GetInstallerState().passNumber = 1;
  {
    // A folder at the shortcut path.
    fs::create_directories(Path("Install/Play"));
    ScopeTest::Made made;
    ScopeTest::MakeOperation(made, "create_shortcut", {"origin", "user", "path", "Game\\play.sh", "shortcut_name", "Play"});
    ASSERT_NE(made.op, nullptr);
    const InstallerStatus status = made.op->Postflight();
    EXPECT_EQ(status.code, 2);
    // This warning names the source file, play.sh, and the folder in the way; the folder itself
    // must stay.
    EXPECT_EQ(status.message, FormatLocalizedString("{CouldntCreateShortcut%s} ", "play.sh") +
                                  FormatLocalizedString("{Folder%sAlreadyExists}", Path("Install/Play").c_str()));
    EXPECT_TRUE(fs::is_directory(Path("Install/Play")));
  }
  {
    // The source gone by the postflight.
    ScopeTest::Made made;
    ScopeTest::MakeOperation(made, "create_shortcut", {"origin", "user", "path", "Game\\gone.sh", "shortcut_name", "Go"});
    ASSERT_NE(made.op, nullptr);
    const InstallerStatus status = made.op->Postflight();
    EXPECT_EQ(status.code, 2);
    // Here the warning names the shortcut, "Go", and then the full native path of the source that
    // could not be found.
    EXPECT_EQ(status.message,
              FormatLocalizedString("{CouldntCreateShortcut%s} ", "Go") +
                  FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                        Path("Install/Game/gone.sh").c_str()));
    EXPECT_EQ(status.action.code, kActionNone);
  }
}

}  // namespace
