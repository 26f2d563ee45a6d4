// The install-path and game-folder sheets on the recording backend and the GLib main loop, over
// temporary folders checked by the real folder check: the cut of the proposed path, the callback's
// answers, the game-folder question asked from another thread through the windowed bridge, the
// folder chooser (scripted) and the folders that are refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/FolderValidator.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/InstallPathSheet.h"
#include "FrontEnd/WindowedBridge.h"
#include "Platform/UI/FolderChooser.h"
#include "Platform/UI/Canvas.h"
#include "Support/MainLoopFixture.h"

namespace {

namespace fs = std::filesystem;

// What the sheet's callback delivered. The called flag is needed beside the path because a Cancel
// and a callback that has not run yet both leave path empty.
struct Answer {
  bool called = false;
  std::optional<std::string> path;  // nullopt: null (Cancel)
  std::string appended;
  bool flag = false;
};

// Fixture that gives each test its own temporary folder, a known set of texts and a sheet wired to
// the recording backend. The base class is set up first and torn down last, because the sheet's
// settings point at its main loop.
class InstallPathSheetTest : public MainLoopTest {
 protected:
  void SetUp() override {
    MainLoopTest::SetUp();
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kestrune-pathsheet-XXXXXX";
    root_ = mkdtemp(pattern);
    GetInstallerLocalization().Clear();
    // The ampersands in "Select &Folder" and "&Choose" are accelerator markers. The tests expect
    // the button title and the chooser prompt without them, so the table also exercises their
    // removal.
    const std::pair<const char*, const char*> texts[] = {
        {"OK", "OK"}, {"Cancel", "Cancel"}, {"Select", "Select"}, {"SelectFolder", "Select &Folder"},
        {"Choose", "&Choose"}, {"MacOS_InstallationSize", "Installation size:"},
        {"MacOS_AvailableDiskSpace", "Available disk space:"},
        {"Win32_PleaseChooseDirectory", "Please choose a folder."},
        {"Win32_PleaseFindGameDirectory", "Please find the game's folder."},
        {"Win32_InvalidDirectory", "Invalid folder."}, {"Win32_NotEnoughSpace", "Not enough space."},
        {"Win32_DirectoryDoesNotExist", "The folder does not exist."},
        {"Win32_DirectoryExists", "The folder exists."}};
    for (const auto& [key, text] : texts) GetInstallerLocalization().Define(key, text);
  }
  void TearDown() override {
    // The chooser script outlives the test body that set it, while several scripts capture that
    // body's locals by reference. Dropping it here keeps a later test from calling into variables
    // that are gone.
    Kestrune::UI::SetFolderChooserScriptForTesting(nullptr);
    GetInstallerLocalization().Clear();
    // The overload taking an error code does not throw on a file system error, so the base class's
    // teardown still runs when the folder cannot be removed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    MainLoopTest::TearDown();
  }

  // Builds a sheet whose settings refer to the fixture's backend, loop and modal_, so it must not
  // outlive the fixture. The modal flag is asked through a function and not copied, which lets a
  // test set modal_ after the sheet has been made.
  std::unique_ptr<InstallPathSheet> MakeSheet() {
    InstallPathSheet::Settings settings;
    settings.backend = &backend_;
    settings.loop = &Loop();
    settings.modalQuestion = [this] { return modal_; };
    // A fixed 5,000,000,000 bytes of free space keeps the size checks independent of the disk the
    // tests run on.
    settings.freeSpace = [](const std::string&) { return uint64_t{5'000'000'000}; };
    return std::make_unique<InstallPathSheet>(settings);
  }

  // Makes a callback that copies what it is given into the Answer, so the test can look at it
  // after the callback's pointers have expired. A null path becomes nullopt and a null appended
  // folder becomes "". The callback keeps only the address of the Answer, which therefore has to
  // live until the sheet is answered.
  InstallPathSheet::Callback Record(Answer* answer) {
    return [answer](const char* path, const char* appended, bool flag) {
      answer->called = true;
      answer->path = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
      answer->appended = appended != nullptr ? appended : "";
      answer->flag = flag;
    };
  }

  // Turns a native path into the form the sheet answers in by swapping the separators:
  // "/tmp/x/Apps/" becomes "\tmp\x\Apps\". Nothing is added at the end, so tests that expect a
  // trailing backslash append it themselves.
  static std::string Installer(std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

  std::string root_;
  Kestrune::UI::RecordingBackend backend_;
  bool modal_ = false;
};

// CutPosition gives the offset at which the product's folder starts, or npos when the path does
// not hold it as a whole component. In "/opt/Game/x/Game/" both components match and the last one
// wins, so the cut is at 12 and "/opt/Game/x/" remains. In "/a/Lands Games/Lands" the first
// "Lands" is followed by a space and does not count, so the cut is at 15.
TEST(InstallPathCut, OnlyAWholePathComponentIsCutAtItsLastOccurrence) {
  const std::string npos = "(none)";
  struct Case {
    const char* path;
    const char* folder;
    const char* proposed;  // the path after the cut
  } cases[] = {
      {"/Applications/Game/", "Game", "/Applications/"},
      {"/Applications/Game", "Game", "/Applications/"},
      {"/opt/Game/x/Game/", "Game", "/opt/Game/x/"},
      {"/opt/Game Tools/", "Game", "/opt/Game Tools/"},   // a part of a longer component
      {"/opt/MyGame", "Game", "/opt/MyGame"},
      {"/opt/Game Tools/Game Tools", "Game Tools", "/opt/Game Tools/"},
      {"/a/Lands Games/Lands", "Lands", "/a/Lands Games/"},
      {"/opt/Other", "Game", "/opt/Other"},               // absent
      {"/opt/", "", "/opt/"},                               // nothing to append
      {"Game", "Game", ""},
      {"Ga", "Game", "Ga"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    const size_t cut = InstallPathSheet::CutPosition(path, c.folder);
    // Zero is a real cut, not a failure: "Game" with the folder "Game" leaves an empty path. Only
    // npos means that the path stays as it is.
    if (cut != std::string::npos) path.resize(cut);
    EXPECT_EQ(path, c.proposed) << c.path << " / " << c.folder;
  }
}

TEST_F(InstallPathSheetTest, InstallProposesTheParentAndAnswersInTheInstallerForm) {
  fs::create_directories(root_ + "/Apps");
  auto sheet = MakeSheet();
  Answer answer;
  // The path already ends in the product's folder. The sheet cuts "Game/" off and keeps it as the
  // appended folder, otherwise the install would go to Apps/Game/Game.
  sheet->doPathSheet((root_ + "/Apps/Game/").c_str(), "Sample", "Game", 0, 0, Record(&answer));
  ASSERT_TRUE(sheet->IsOpen());
  EXPECT_TRUE(sheet->SheetWindow().IsVisible());
  EXPECT_EQ(sheet->State().chosenPath, root_ + "/Apps/");
  EXPECT_EQ(sheet->State().appendedFolder, "Game");
  // The product's folder is the new folder at the bottom of the path view.
  ASSERT_FALSE(sheet->View().Items().empty());
  EXPECT_EQ(sheet->View().Items().front().name, "Game");
  // Only Apps was created on disk, so the view has to mark the appended folder as not there yet.
  EXPECT_TRUE(sheet->View().Items().front().missing);
  EXPECT_TRUE(sheet->View().isVisible());
  // A size of 0 means unknown here and is shown as dashes, not as a zero amount.
  EXPECT_EQ(sheet->Text("size"), "--");
  EXPECT_EQ(sheet->Text("sizeText"), "Installation size:");
  EXPECT_EQ(sheet->Text("spaceText"), "Available disk space:");
  EXPECT_EQ(sheet->Text("message"), "Please choose a folder.");
  EXPECT_EQ(sheet->InstallButton().Title(), "OK");
  EXPECT_EQ(sheet->SelectFolderButton().Title(), "Select Folder");
  // The README names the buttons as the sheet shows them.
  {
    std::ifstream in(std::string(KESTRUNE_TEST_SOURCE_DIR) + "/../README.md");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line breaks become spaces so that the sentence is found even where the README wraps it. The
    // search text is put together from the live titles, so renaming a button without changing the
    // README fails here.
    for (char& c : readme)
      if (c == '\n') c = ' ';
    EXPECT_NE(readme.find("offers " + sheet->CancelButton().Title() + ", " + sheet->InstallButton().Title() + " and " +
                          sheet->SelectFolderButton().Title() + " (the desktop's folder chooser)"),
              std::string::npos);
  }
  EXPECT_TRUE(sheet->InstallButton().isEnabled());
  EXPECT_FALSE(answer.called);  // no modal loop: the answer comes later

  EXPECT_TRUE(sheet->InstallButton().PerformClick());
  // The callback runs inside the click, so the answer can be read straight away without turning
  // the main loop.
  ASSERT_TRUE(answer.called);
  ASSERT_TRUE(answer.path.has_value());
  EXPECT_EQ(*answer.path, Installer(root_ + "/Apps/"));  // one trailing backslash
  EXPECT_EQ(answer.appended, "Game");
  EXPECT_TRUE(answer.flag);
  EXPECT_FALSE(sheet->IsOpen());
  EXPECT_FALSE(sheet->SheetWindow().IsVisible());
  EXPECT_FALSE(sheet->View().isVisible());

  // Without a trailing separator the answer still ends with exactly one.
  Answer second;
  // The same sheet is opened again after its first answer. "Other" is not a component of this
  // path, so nothing is cut and the chosen path stays without a trailing slash; the closing
  // backslash is added only when the answer is made.
  sheet->doPathSheet((root_ + "/Apps").c_str(), "Sample", "Other", 1'500'000, 0, Record(&second));
  EXPECT_EQ(sheet->State().chosenPath, root_ + "/Apps");
  EXPECT_NE(sheet->Text("size"), "--");
  sheet->clickedInstallSheetInstall();
  EXPECT_EQ(*second.path, Installer(root_ + "/Apps") + "\\");
}

TEST_F(InstallPathSheetTest, CancelAnswersNullAndEscapeCancels) {
  fs::create_directories(root_ + "/Apps");
  auto sheet = MakeSheet();
  Answer answer;
  sheet->doPathSheet((root_ + "/Apps").c_str(), "Sample", "Game", 0, 0, Record(&answer));
  // 0x1b is the Escape key. It goes through the window's key handling, not through the Cancel
  // button, yet has to give the same null answer.
  EXPECT_TRUE(sheet->SheetWindow().HandleKey(Kestrune::UI::KeyInput{0x1b, false}));
  ASSERT_TRUE(answer.called);
  EXPECT_FALSE(answer.path.has_value());
  // Cancelling drops the path but still passes the appended folder, so a callback has to test the
  // path to recognise a Cancel.
  EXPECT_EQ(answer.appended, "Game");
  EXPECT_EQ(sheet->State().chosenPath, "");
}

TEST_F(InstallPathSheetTest, InstallFollowsTheFolderCheck) {
  fs::create_directories(root_ + "/Apps/Existing");
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // sheet checks the folder.
  std::ofstream(root_ + "/Apps/AFile") << "x";
  struct Case {
    const char* folder;  // appended below Apps
    // 1 demands that the joined folder exists and 2 that it does not, while 0 accepts a missing
    // one. "Missing" therefore passes with 0 and 2 and fails with 1.
    int requirement;
    uint64_t size;
    bool enabled;
    const char* message;
  } cases[] = {
      {"Missing", 0, 0, true, "Please choose a folder."},
      {"Missing", 1, 0, false, "The folder does not exist."},
      {"Existing", 1, 0, true, "Please choose a folder."},
      {"Existing", 2, 0, false, "The folder exists."},
      {"Missing", 2, 0, true, "Please choose a folder."},
      {"AFile", 1, 0, false, "The folder does not exist."},  // a file in the way is no folder
      {"Semi;colon", 0, 0, false, "Invalid folder."},
      {"Missing", 0, 4'000'000'000'000'000'000ull, false, "Not enough space."},
  };
  auto sheet = MakeSheet();
  for (const Case& c : cases) {
    Answer answer;
    sheet->doPathSheet((root_ + "/Apps").c_str(), "Sample", c.folder, c.size, c.requirement, Record(&answer));
    EXPECT_EQ(sheet->InstallButton().isEnabled(), c.enabled) << c.folder << " " << c.requirement;
    EXPECT_EQ(sheet->Text("message"), c.message) << c.folder << " " << c.requirement;
    // A disabled Install does nothing.
    sheet->InstallButton().PerformClick();
    // This has to come before the cleanup below, because Cancel runs the callback too and would
    // set called for the disabled cases as well.
    EXPECT_EQ(answer.called, c.enabled);
    // An enabled Install has already closed the sheet through the click. A refused one is still
    // open and must be cancelled before this round's Answer goes out of scope.
    if (sheet->IsOpen()) sheet->clickedInstallSheetCancel();
  }
}

// The sheet proposes no place an install never goes: the top of the file system, the home folder
// itself and the system's folders leave Install disabled and say why.
TEST_F(InstallPathSheetTest, PlacesThatNeverHoldAnInstallDisableInstallWithTheReason) {
  GetInstallerLocalization().Define("CannotInstallInRootFolder", "Not the top.");
  GetInstallerLocalization().Define("CannotInstallInHomeFolder", "Not the home.");
  GetInstallerLocalization().Define("CannotInstallInSystemDirectory", "Not the system.");
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The home folder named by the environment need not exist on a build machine. Creating it does
  // nothing when it is already there.
  fs::create_directories(home);
  const struct {
    std::string folder;
    // The check judges the joined folder, so this can change the result: the home folder alone is
    // refused, while "Sample" inside it is accepted. Below /usr the refusal stays even with a
    // folder appended.
    std::string appended;
    bool enabled;
    const char* message;
  } cases[] = {
      {"/", "", false, "Not the top."},
      {home, "", false, "Not the home."},
      {"/usr", "Sample", false, "Not the system."},
      {"/etc", "", false, "Not the system."},
      {home, "Sample", true, "Please choose a folder."},
  };
  auto sheet = MakeSheet();
  for (const auto& c : cases) {
    Answer answer;
    sheet->doPathSheet(c.folder.c_str(), "Sample", c.appended.c_str(), 0, 0, Record(&answer));
    EXPECT_EQ(sheet->InstallButton().isEnabled(), c.enabled) << c.folder << " " << c.appended;
    EXPECT_EQ(sheet->Text("message"), c.message) << c.folder << " " << c.appended;
    if (sheet->IsOpen()) sheet->clickedInstallSheetCancel();
  }
}

TEST_F(InstallPathSheetTest, FoldersThatDoNotFitOrHoldABackslashAreRefused) {
  fs::create_directories(root_ + "/Apps");
  auto sheet = MakeSheet();
  // With a six-character suffix the base is 35 characters long, so fill is 1024 - 35 - 1 = 988 and
  // the joined path is 35 + 1 + 988 = 1,024. One more character makes it 1,025, which is refused.
  const std::string base = root_ + "/Apps";
  // The joined folder (chosen + "/" + appended) just fits 1,024 characters, then one more.
  const size_t fill = 1024 - base.size() - 1;
  struct Case {
    std::string folder;
    bool enabled;
  } cases[] = {
      {std::string(fill, 'a'), true},
      {std::string(fill + 1, 'a'), false},
      {"Back\\slash", false},
  };
  for (const Case& c : cases) {
    Answer answer;
    sheet->doPathSheet(base.c_str(), "Sample", c.folder.c_str(), 0, 0, Record(&answer));
    EXPECT_EQ(sheet->InstallButton().isEnabled(), c.enabled) << c.folder.size();
    // A path that is too long shares its result code with a forbidden character, so the code alone
    // does not tell the two apart.
    EXPECT_EQ(sheet->LastCheckResult(), c.enabled ? FolderValidator::kValid : FolderValidator::kInvalidCharacters);
    sheet->clickedInstallSheetCancel();
  }
  // A chosen folder holding a backslash is refused too.
  fs::create_directories(root_ + "/Odd\\Name");
  Kestrune::UI::SetFolderChooserScriptForTesting([this](const Kestrune::UI::FolderChooserRequest&, std::string* chosen) {
    *chosen = root_ + "/Odd\\Name";
    return true;
  });
  Answer answer;
  sheet->doPathSheet(base.c_str(), "Sample", "Game", 0, 0, Record(&answer));
  EXPECT_TRUE(sheet->InstallButton().isEnabled());
  sheet->clickedInstallSheetSelectFolder();
  EXPECT_FALSE(sheet->InstallButton().isEnabled());
  EXPECT_EQ(sheet->Text("message"), "Invalid folder.");
}

TEST_F(InstallPathSheetTest, SelectFolderChangesTheFolderAndACancelledChooserChangesNothing) {
  fs::create_directories(root_ + "/Apps");
  fs::create_directories(root_ + "/Other/Place");
  auto sheet = MakeSheet();
  std::vector<Kestrune::UI::FolderChooserRequest> asked;
  // The script captures this by reference, so the test changes the chooser's behaviour between
  // clicks: empty stands for a cancelled chooser, a value for the folder picked.
  std::optional<std::string> reply;
  Kestrune::UI::SetFolderChooserScriptForTesting(
      [&](const Kestrune::UI::FolderChooserRequest& request, std::string* chosen) {
        asked.push_back(request);
        if (!reply) return false;
        *chosen = *reply;
        return true;
      });
  Answer answer;
  sheet->doPathSheet((root_ + "/Apps").c_str(), "Sample", "Game", 0, 2, Record(&answer));
  sheet->clickedInstallSheetSelectFolder();  // cancelled
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].startFolder, root_ + "/Apps");
  EXPECT_EQ(asked[0].prompt, "Choose");
  EXPECT_TRUE(asked[0].allowCreate);
  EXPECT_EQ(asked[0].parent, &sheet->SheetWindow());
  EXPECT_EQ(sheet->State().chosenPath, root_ + "/Apps");

  reply = root_ + "/Other/Place";
  const size_t itemsBefore = sheet->View().Items().size();
  sheet->clickedInstallSheetSelectFolder();
  EXPECT_EQ(sheet->State().chosenPath, root_ + "/Other/Place");
  // Other/Place lies one level deeper than Apps, so the view gains one item. The appended "Game"
  // stays in front at index 0, which puts the newly chosen folder at index 1.
  EXPECT_EQ(sheet->View().Items().size(), itemsBefore + 1);
  EXPECT_EQ(sheet->View().Items()[1].name, "Place");
  sheet->clickedInstallSheetInstall();
  EXPECT_EQ(*answer.path, Installer(root_ + "/Other/Place") + "\\");
  EXPECT_EQ(answer.appended, "Game");
}

TEST_F(InstallPathSheetTest, UnderTheModalFlagTheFirstCheckAsksToFindTheGame) {
  fs::create_directories(root_ + "/Apps");
  fs::create_directories(root_ + "/Other");
  auto sheet = MakeSheet();
  // Set after the sheet was made, which works because the sheet asks for the flag through a
  // function.
  modal_ = true;
  Kestrune::UI::SetFolderChooserScriptForTesting([this](const Kestrune::UI::FolderChooserRequest&, std::string* chosen) {
    *chosen = root_ + "/Other";
    return true;
  });
  Answer answer;
  sheet->doPathSheet((root_ + "/Apps").c_str(), "Sample", "Game", 0, 0, Record(&answer));
  EXPECT_EQ(sheet->Text("message"), "Please find the game's folder.");
  sheet->clickedInstallSheetSelectFolder();
  // The request to find the game belongs to the first check only. Once a folder has been picked,
  // the next check shows the ordinary prompt, although the flag is still set.
  EXPECT_EQ(sheet->Text("message"), "Please choose a folder.");
  sheet->clickedInstallSheetCancel();
}

class GameFolderTest : public InstallPathSheetTest {
 protected:
  // Asks the game-folder question from another thread through the windowed bridge, while answer
  // acts on the sheet once it shows.
  std::string Ask(InstallPathSheet& sheet, const std::string& start, const std::function<void(InstallPathSheet&)>& answer) {
    WindowedSheets sheets;
    InstallPathSheet* s = &sheet;
    sheets.findGamePathSheet = [s](const std::string& nativePath, const char* productName) {
      s->doFindGamePathSheet(nativePath.c_str(), productName,
                             [](const char* path, const char*, bool) { InstallerSetChosenPath(path); });
    };
    RegisterWindowedSheets(sheets);
    WindowedBridge bridge(nullptr, nullptr);
    bool done = false;
    // The sheet opens at some point while the loop runs, so a repeating timer watches for it.
    const Kestrune::System::TimerId timer = Loop().AddTimer(1, 1, [&] {
      if (!done && s->IsOpen()) {
        // Set before the answer runs, so that a tick arriving while the answer is still at work
        // does not start it a second time.
        done = true;
        answer(*s);
      }
    });
    std::string folder;
    // The question is asked with the installer's backslashes, while the folder that comes back is
    // native.
    RunBeside([&] { folder = bridge.DoFindGamePathSheet(Installer(start).c_str(), "Sample"); });
    // The timer's function refers to locals of this method, so it has to be cancelled before they
    // go away.
    Loop().CancelTimer(timer);
    // The registered function holds a pointer to this test's sheet and must not stay registered
    // after it.
    ClearWindowedSheetsForTesting();
    return folder;
  }
};

TEST_F(GameFolderTest, AskedFromTheEngineThreadItReturnsTheNativeFolderOrNothing) {
  fs::create_directories(root_ + "/Game");
  auto sheet = MakeSheet();
  modal_ = true;
  const std::string chosen = Ask(*sheet, root_ + "/Game", [this](InstallPathSheet& s) {
    // No install-path sheet came before: no size yet. Select in place of Install; the folder must exist.
    EXPECT_EQ(s.Text("size"), "--");
    EXPECT_EQ(s.InstallButton().Title(), "Select");
    EXPECT_EQ(s.State().folderRequirement, 1);
    EXPECT_EQ(s.State().appendedFolder, "");
    EXPECT_EQ(s.Text("message"), "Please find the game's folder.");
    // The question runs in one nested modal loop, which has to be gone again once the bridge has
    // returned.
    EXPECT_EQ(Loop().ModalDepth(), 1u);
    EXPECT_TRUE(s.InstallButton().PerformClick());
  });
  // The start folder was given without a trailing separator; the returned one ends with a slash.
  EXPECT_EQ(chosen, root_ + "/Game/");
  EXPECT_EQ(Loop().ModalDepth(), 0u);
  EXPECT_EQ(Ask(*sheet, root_ + "/Game", [](InstallPathSheet& s) { s.clickedInstallSheetCancel(); }), "");
  // A missing folder cannot be selected; the question ends by Cancel.
  EXPECT_EQ(Ask(*sheet, root_ + "/Nowhere", [](InstallPathSheet& s) {
              EXPECT_FALSE(s.InstallButton().isEnabled());
              // A click on the disabled button reports false and gives no answer, so the Cancel
              // that follows is what lets the waiting thread go on.
              EXPECT_FALSE(s.InstallButton().PerformClick());
              s.clickedInstallSheetCancel();
            }),
            "");
}

TEST_F(GameFolderTest, TheSizeKeptFromTheLastInstallSheetIsShown) {
  fs::create_directories(root_ + "/Game");
  auto sheet = MakeSheet();
  Answer answer;
  sheet->doPathSheet(root_.c_str(), "Sample", "Game", 2'500'000, 0, Record(&answer));
  const std::string size = sheet->Text("size");
  EXPECT_NE(size, "--");
  // Cancelling the install sheet does not discard its size. The game-folder question takes no size
  // of its own and shows this one.
  sheet->clickedInstallSheetCancel();
  Ask(*sheet, root_ + "/Game", [&size](InstallPathSheet& s) {
    EXPECT_EQ(s.Text("size"), size);
    s.clickedInstallSheetCancel();
  });
}

}  // namespace

namespace {

// Every button is reached from the keyboard: Tab moves the focus through the enabled buttons in their
// order (Shift+Tab back), the focused one shows its ring and Space presses it.
TEST_F(InstallPathSheetTest, TabReachesEveryEnabledButtonAndSpacePressesIt) {
  fs::create_directories(root_ + "/Apps");
  auto sheet = MakeSheet();
  std::vector<std::string> chooser;
  Kestrune::UI::SetFolderChooserScriptForTesting(
      [&](const Kestrune::UI::FolderChooserRequest& request, std::string*) {
        chooser.push_back(request.startFolder);
        return false;
      });
  Answer answer;
  sheet->doPathSheet((root_ + "/Apps").c_str(), "Sample", "Game", 0, 2, Record(&answer));
  Kestrune::UI::Window& window = sheet->SheetWindow();
  using Kestrune::UI::KeyInput;
  // The last field is Shift, so backTab is the same Tab character with Shift held.
  KeyInput tab{'\t', false, false}, backTab{'\t', false, true}, space{' ', false, false};
  ASSERT_TRUE(sheet->InstallButton().isEnabled());
  EXPECT_TRUE(window.HandleKey(tab));
  EXPECT_EQ(window.FocusedControl(), &sheet->CancelButton());
  EXPECT_TRUE(window.HandleKey(tab));
  EXPECT_EQ(window.FocusedControl(), &sheet->SelectFolderButton());
  EXPECT_TRUE(sheet->SelectFolderButton().HasFocus());
  EXPECT_TRUE(window.HandleKey(space));  // Select Folder opens the chooser
  EXPECT_EQ(chooser, std::vector<std::string>{root_ + "/Apps"});
  // The focus stays on Select Folder while the chooser opens and is cancelled, so this Tab carries
  // on to Install and does not start over.
  EXPECT_TRUE(window.HandleKey(tab));
  EXPECT_EQ(window.FocusedControl(), &sheet->InstallButton());
  EXPECT_TRUE(window.HandleKey(tab));  // round again
  EXPECT_EQ(window.FocusedControl(), &sheet->CancelButton());
  EXPECT_TRUE(window.HandleKey(backTab));
  EXPECT_EQ(window.FocusedControl(), &sheet->InstallButton());
  // A disabled button is passed over.
  sheet->InstallButton().setEnabled(false);
  // Disabling the button that holds the focus takes the focus away, so the next Tab begins again
  // at Cancel.
  EXPECT_EQ(window.FocusedControl(), nullptr);
  EXPECT_TRUE(window.HandleKey(tab));
  EXPECT_EQ(window.FocusedControl(), &sheet->CancelButton());
  // The ring is drawn around the focused button only (its four sides in the ring's colour).
  auto ringSides = [](const RolloverImageButton& button) {
    // A fresh canvas for each button keeps the lines of one drawing out of the next count. A side
    // counts only in the ring's colour and at least 2.0 wide, so other lines the button draws are
    // left out; a full ring gives 4.
    Kestrune::UI::RecordingCanvas canvas;
    button.DrawRect(canvas, button.Bounds());
    int sides = 0;
    for (const auto& line : canvas.Of(Kestrune::UI::RecordingCanvas::Kind::Line))
      sides += line.color == RolloverImageButton::kClassicFocusRingColor && line.width >= 2.0;
    return sides;
  };
  EXPECT_EQ(ringSides(sheet->CancelButton()), 4);
  EXPECT_EQ(ringSides(sheet->SelectFolderButton()), 0);
  EXPECT_TRUE(window.HandleKey(space));  // Cancel
  ASSERT_TRUE(answer.called);
  EXPECT_FALSE(answer.path.has_value());
}

}  // namespace

namespace {

// The folder check's refusals reach the sheet with their reason, and Install stays disabled: the top of
// the file system, a system folder, and (as a user) the home folder itself.
TEST_F(InstallPathSheetTest, RefusedPlacesShowTheirReasonAndKeepInstallDisabled) {
  GetInstallerLocalization().Define("CannotInstallInRootFolder", "Not at the top of the disk.");
  GetInstallerLocalization().Define("CannotInstallInSystemDirectory", "Not in a system folder.");
  GetInstallerLocalization().Define("CannotInstallInHomeFolder", "Not in the home folder itself.");
  struct Case {
    std::string folder;
    const char* message;
  };
  std::vector<Case> cases = {{"/", "Not at the top of the disk."}, {"/usr/lib", "Not in a system folder."}};
  const char* home = getenv("HOME");
  // The home folder is added only for an ordinary user and only when it is an absolute path, which
  // is why the cases are kept in a vector that can grow.
  if (geteuid() != 0 && home != nullptr && *home == '/') cases.push_back({home, "Not in the home folder itself."});
  auto sheet = MakeSheet();
  for (const Case& c : cases) {
    Answer answer;
    // Nothing is appended, so the check judges the listed folder itself and not a new folder
    // inside it.
    sheet->doPathSheet(c.folder.c_str(), "Sample", "", 0, 0, Record(&answer));
    EXPECT_FALSE(sheet->InstallButton().isEnabled()) << c.folder;
    EXPECT_EQ(sheet->Text("message"), c.message) << c.folder;
    if (sheet->IsOpen()) sheet->clickedInstallSheetCancel();
  }
}

}  // namespace
