// The front end's system answers: locations in a temporary home, the language table, whether a
// folder can take an install (with injected examinations), the single instance's name and wakeUp,
// and the menus' localised titles.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/PlatformLayer.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/SingleInstance.h"

namespace {

namespace fs = std::filesystem;

// Saves environment variables and puts them back.
class SavedEnvironment {
 public:
  // Records the state before the test changes it, so an instance has to be built ahead of the
  // first setenv. The text getenv points to is copied because a later setenv or unsetenv may
  // overwrite it.
  explicit SavedEnvironment(std::vector<std::string> names) {
    for (const std::string& name : names) {
      const char* value = getenv(name.c_str());
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Runs when the test's scope ends, also after a failed ASSERT returns early, so changed
  // variables do not leak into later tests. A variable that was unset is removed again, not set to
  // an empty string, since programs can tell the two apart.
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Name and former value in the order given; nullopt stands for a variable that was not set, an
  // empty string for one set to nothing.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test an empty temporary folder and cleared text and product tables. Those tables and
// the installer state live outside the fixture, so they are reset both before and after a test.
class PlatformLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-platform-XXXXXX";
    // mkdtemp replaces the X characters inside the buffer itself, so root_ may be filled from it
    // only afterwards. A failure here skips the test body, while TearDown still runs with root_
    // empty and removes nothing.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    // A value no real folder lookup would give, so a test can recognise when an answer fell back
    // to the install path.
    GetInstallerState().installPath = "\\games\\Product\\";
  }
  void TearDown() override {
    // Swaps any fakes for a default-constructed set. The test of the real examinations installs
    // none itself and would otherwise get the fakes' answers when it runs after the table test.
    SetVolumeExaminationsForTesting(VolumeExaminations());
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    GetInstallerState().installPath.clear();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Joins with one '/', so the name is given without a leading slash. The folder itself is not
  // created.
  std::string At(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

TEST_F(PlatformLayerTest, LocationsInATemporaryHome) {
  SavedEnvironment saved({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR"});
  // HOME alone is not enough: XDG variables from the session running the tests could point the
  // lookups outside the temporary tree, so they are removed too.
  setenv("HOME", At("home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DESKTOP_DIR");
  fs::create_directories(At("home"));

  // These four do not follow the temporary home: they give the install path unchanged, in its '\\'
  // form and with its closing separator.
  for (auto get : {&InstallerGetCommonAppDataPath, &InstallerGetUserAppDataPath, &InstallerGetStartMenuPath,
                   &InstallerGetUserStartMenuPath}) {
    EXPECT_EQ(get(), "\\games\\Product\\");
  }
  // Missing folders are not made: no desktop, and the install path in place of the data folder.
  EXPECT_EQ(InstallerGetDesktopPath(), "");
  EXPECT_EQ(InstallerGetUserDocumentsPath(), "\\games\\Product\\");
  EXPECT_FALSE(fs::exists(At("home/Desktop")));
  EXPECT_FALSE(fs::exists(At("home/.local/share")));

  fs::create_directories(At("home/Desktop"));
  fs::create_directories(At("home/.local/share"));
  EXPECT_EQ(InstallerGetDesktopPath(), ToInstallerPath(At("home/Desktop")) + "\\");
  // The data folder keeps its '/' separators and gets one '\\' at the end.
  EXPECT_EQ(InstallerGetUserDocumentsPath(), At("home/.local/share") + "\\");

  fs::create_directories(At("elsewhere/desk"));
  // home/Desktop still exists at this point, so the answer shows that the variable wins over the
  // folder in the home.
  setenv("XDG_DESKTOP_DIR", At("elsewhere/desk").c_str(), 1);
  EXPECT_EQ(InstallerGetDesktopPath(), ToInstallerPath(At("elsewhere/desk")) + "\\");
}

TEST(PlatformLayerLanguage, LocalesToLanguageNames) {
  // The part after '.' or '@' does not affect the result, and the region matters for Chinese: TW
  // and HK give the traditional script, CN the simplified one. The "frr" row fails if the code is
  // matched by its first two letters alone.
  const std::map<std::string, std::string> cases = {
      {"de_DE.UTF-8", "German"},
      {"fr", "French"},
      {"pt_BR", "Portuguese"},
      {"zh_TW.UTF-8", "TraditionalChinese"},
      {"zh_HK", "TraditionalChinese"},
      {"zh_CN.GB2312", "SimplifiedChinese"},
      {"ko_KR", "Korean"},
      {"es_ES@euro", "Spanish"},
      {"C", "English"},
      {"POSIX", "English"},
      {"", "English"},
      {"frr_DE", "English"},  // another language whose code starts like French's
      {"x/../../etc", "English"},
  };
  for (const auto& [locale, name] : cases) EXPECT_EQ(LanguageNameForLocale(locale.c_str()), name) << locale;
  EXPECT_EQ(LanguageNameForLocale(nullptr), "English");

  // The variables are set from weakest to strongest and stay set, so each new answer proves
  // precedence: Japanese from LC_ALL beats Italian from LANG, then Dutch from LANGUAGE beats both.
  // LC_MESSAGES is just cleared; its rank is not tested.
  SavedEnvironment saved({"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"});
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  EXPECT_EQ(InstallerGetSystemLanguage(), "English");
  setenv("LANG", "it_IT.UTF-8", 1);
  EXPECT_EQ(InstallerGetSystemLanguage(), "Italian");
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(InstallerGetSystemLanguage(), "Japanese");
  setenv("LANGUAGE", "nl:de", 1);  // the first of the list
  EXPECT_EQ(InstallerGetSystemLanguage(), "Dutch");
  EXPECT_EQ(GetFrontEndBridge().GetSystemLanguage(), "Dutch") << "the bridge answers with the layer";
}

// Injected examinations that record the folder they were asked about.
std::string gExamined;
// What the fakes answer, with 0 for success. They keep their values between calls, so a test sets
// them before asking.
int gStatError = 0;
int gStatfsError = 0;
int gCaseError = 0;
bool gCaseSensitive = false;
// Notes the folder before answering, so the choice of folder can be checked even when the answer
// is an error.
int FakeStat(const char* folder) {
  gExamined = folder;
  return gStatError;
}
// Hands out a fixed type even when it reports an error; FakeCaseTest checks that the same number
// reaches it.
int FakeStatfs(const char*, uint64_t* type) {
  *type = 0xef53;
  return gStatfsError;
}
// Ties the examinations together: the type found by the statfs step must be passed on here
// unchanged. The flag is written whatever the return value, so an error has to be judged before
// the flag.
int FakeCaseTest(const char*, uint64_t type, bool* caseSensitive) {
  EXPECT_EQ(type, 0xef53u) << "the case test gets the volume's type";
  *caseSensitive = gCaseSensitive;
  return gCaseError;
}

TEST_F(PlatformLayerTest, FoldersThatCanTakeAnInstall) {
  InstallerLocalization& texts = GetInstallerLocalization();
  texts.Define("Error%dOpening%s", "Error %d opening %s.");
  texts.Define("ContactTechSupport", "Contact support.");
  texts.Define("CannotInstallInSystemDirectory", "Not in the system folder.");
  texts.Define("CantInstall%sOnCaseSensitiveVolume", "%s wants a volume that ignores case.");
  // The quotes and the accented letter must come through into the warning unchanged, neither
  // escaped nor stripped.
  GetInstallerProductData().Define("ProductName", "Game \"Q\" é");
  VolumeExaminations fake;
  fake.stat = &FakeStat;
  fake.statfs = &FakeStatfs;
  fake.caseTest = &FakeCaseTest;
  SetVolumeExaminationsForTesting(fake);
  fs::create_directories(At("games"));
  const std::string games = At("games");

  // One path, the answers of the three fakes, and the status expected from them.
  struct Case {
    std::string path;
    int statError, statfsError, caseError;
    bool caseSensitive;
    int code;
    std::string message;
  };
  // The cases below ask for games/new, which does not exist, so the error names its parent with a
  // closing '/'. The code 13 comes from the failing fake, and the ending appended in each row
  // tells which of the three examinations failed.
  const std::string opening = "Error 13 opening " + games + "/. Contact support. (InstallerCanInstallToPath/";
  // The empty path succeeds although the volume is set to case-sensitive, so it is accepted
  // without that warning. System folders are refused in both separator styles, and also when the
  // path goes on below them, as in /lib64/x. A case-sensitive volume gives a warning, whereas a
  // failed examination gives an error.
  const Case cases[] = {
      {"", 0, 0, 0, true, StatusOk, ""},
      {"\\System\\x", 0, 0, 0, false, StatusError, "Not in the system folder."},
      {"/System/Library/x", 0, 0, 0, false, StatusError, "Not in the system folder."},
      {"/usr", 0, 0, 0, false, StatusError, "Not in the system folder."},
      {"\\usr\\local\\games\\", 0, 0, 0, false, StatusError, "Not in the system folder."},
      {"/lib64/x", 0, 0, 0, false, StatusError, "Not in the system folder."},
      {"/run/media/disc", 0, 0, 0, false, StatusError, "Not in the system folder."},
      {games + "/new/deeper", 0, 0, 0, false, StatusOk, ""},
      {games + "/new/deeper", 0, 0, 0, true, StatusWarning, "Game \"Q\" é wants a volume that ignores case."},
      {games + "/new", 13, 0, 0, false, StatusError, opening + "FSPathMakeRef)"},
      {games + "/new", 0, 13, 0, false, StatusError, opening + "FSCatalogGetInfo)"},
      {games + "/new", 0, 0, 13, false, StatusError, opening + "PBHGetVolParmsSync)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    gStatError = c.statError;
    gStatfsError = c.statfsError;
    gCaseError = c.caseError;
    gCaseSensitive = c.caseSensitive;
    const InstallerStatus status = InstallerCanInstallToPath(c.path.c_str());
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    // Refusals and warnings carry no follow-up action either; the caller gets a code and a text.
    EXPECT_EQ(status.action.code, InstallerStatus::Action::None().code);
  }
  // Folders that do not exist yet are examined at their nearest existing parent.
  gStatError = gStatfsError = gCaseError = 0;
  // The table's last row already left games/ in here, so without clearing it the check below would
  // pass even if nothing were examined.
  gExamined.clear();
  // Three levels are missing and the path comes in installer form, so the call has to convert the
  // separators and then climb from c past b and a to games.
  InstallerCanInstallToPath(ToInstallerPath(games + "/a/b/c").c_str());
  EXPECT_EQ(gExamined, games + "/");
  // The bridge in use answers with the layer.
  gCaseSensitive = true;
  EXPECT_EQ(GetFrontEndBridge().CanInstallToPath((games + "/x").c_str()).code, StatusWarning);
}

TEST_F(PlatformLayerTest, RealExaminationsOfATemporaryFolder) {
  // Whatever the volume: it can be examined, so the answer is success or the case warning.
  const InstallerStatus status = InstallerCanInstallToPath(At("not/yet").c_str());
  // The result depends on the volume that holds /tmp on the machine running the test, so both
  // outcomes are accepted.
  EXPECT_TRUE(status.code == StatusOk || status.code == StatusWarning) << status.message;
  fs::create_directories(At("locked"));
  chmod(At("locked").c_str(), 0);
  // Root passes permission checks whatever the mode, so the folder would not be unreadable for it
  // and the expected error would not come.
  if (geteuid() != 0) {
    // An unreadable folder cannot be examined for case: the error names it.
    const InstallerStatus locked = InstallerCanInstallToPath(At("locked/x").c_str());
    EXPECT_EQ(locked.code, StatusError);
    EXPECT_NE(locked.message.find("PBHGetVolParmsSync"), std::string::npos) << locked.message;
  }
  // Gives the mode back so that TearDown can open and remove the folder. Errors are ignored there,
  // so a leftover would go unnoticed.
  chmod(At("locked").c_str(), 0755);
}

TEST_F(PlatformLayerTest, SingleInstanceNameAndWakeUp) {
  InstallerProductData& product = GetInstallerProductData();
  // The process id keeps the names, and the sockets derived from them, apart from those of another
  // test run on the same machine.
  const std::string unique = std::to_string(getpid());
  product.Define("ProductName", "Product " + unique);
  EXPECT_EQ(InstallerSingleInstanceName(), "(Kestrune Works) Product " + unique + " Installer");
  // ProductName is still defined, so the changed result shows that ApplicationName takes
  // precedence over it.
  product.Define("ApplicationName", "App " + unique);
  EXPECT_EQ(InstallerSingleInstanceName(), "(Kestrune Works) App " + unique + " Installer");

  Kestrune::System::HeadlessRunLoop loop;
  // The wake-up is delivered through the main run loop, so a local one stands in and is driven by
  // hand. The former loop must be put back before this one goes out of scope.
  Kestrune::System::RunLoop* previous = Kestrune::System::SetMainRunLoop(&loop);
  std::atomic<int> wakes{0};
  SetWakeUpHandler([&] {
    EXPECT_TRUE(loop.IsLoopThread()) << "wakeUp runs on the main thread";
    ++wakes;
  });
  // Drops a claim left by earlier code in this process, so the next call really makes the first
  // claim.
  ResetSingleInstanceForTesting();
  EXPECT_FALSE(InstallerIsAlreadyRunning()) << "the first instance";
  EXPECT_FALSE(InstallerIsAlreadyRunning()) << "a second call does not look";

  // Another process of the product finds it and wakes it.
  Kestrune::Platform::SingleInstance later;
  // Built from the same instance name as the first claim, so both meet at one socket.
  const std::string socketName = Kestrune::Platform::SingleInstanceSocketName(InstallerSingleInstanceName());
  EXPECT_EQ(later.Acquire(socketName, nullptr), Kestrune::Platform::SingleInstance::Claim::kAlreadyRunning);
  // The wake arrives from outside this thread, so the loop is pumped until it shows. The number of
  // rounds is limited: a lost wake fails the check below instead of hanging the test.
  for (int i = 0; i < 2000 && wakes.load() == 0; ++i) loop.RunPending(10);
  EXPECT_EQ(wakes.load(), 1);
  // Another product runs beside it.
  Kestrune::Platform::SingleInstance other;
  EXPECT_EQ(
      other.Acquire(Kestrune::Platform::SingleInstanceSocketName("(Kestrune Works) Other " + unique + " Installer"),
                    nullptr),
      Kestrune::Platform::SingleInstance::Claim::kServing);

  // The claim is given up first, then the handler is removed, because it refers to the local loop
  // and counter and must not outlive them.
  ResetSingleInstanceForTesting();
  SetWakeUpHandler(nullptr);
  Kestrune::System::SetMainRunLoop(previous);
}

TEST_F(PlatformLayerTest, MenusTakeTheirNineteenKeysInOrderOnTheMainThread) {
  const std::vector<std::string> expectedKeys = {
      "{Mac_MenuCut}",           "{Mac_MenuCopy}",           "{Mac_MenuClose}",           "{Mac_MenuEdit}",
      "{Mac_MenuHideInstaller}", "{Mac_MenuHideOthers}",     "{Mac_MenuMinimize}",        "{Mac_MenuPaste}",
      "{Mac_MenuQuitInstaller}", "{Mac_MenuRedo}",           "{Mac_MenuSelectAll}",       "{Mac_MenuServices}",
      "{Mac_MenuShowAll}",       "{Mac_MenuAboutInstaller}", "{Mac_MenuBringAllToFront}", "{Mac_MenuUndo}",
      "{Mac_MenuDelete}",        "{Mac_MenuPreferences}",    "{Mac_MenuWindow}",
  };
  // Stops the test on a wrong count, since the loop below indexes both lists by the expected size.
  ASSERT_EQ(MenuTitleKeys().size(), expectedKeys.size());
  for (size_t i = 0; i < expectedKeys.size(); ++i) {
    EXPECT_EQ(MenuTitleKeys()[i].key, expectedKeys[i]);
    // The outlet's numeric value equals its place in the list, so reordering either the enum or
    // the keys alone breaks the pairing.
    EXPECT_EQ(static_cast<size_t>(MenuTitleKeys()[i].outlet), i);
  }

  InstallerLocalization& texts = GetInstallerLocalization();
  texts.Define("Mac_MenuCut", "Cu&t");               // accelerator markers stay
  texts.Define("Mac_MenuQuitInstaller", "Quit %s");  // a conversion the call has no argument for
  // Titles pass through formatting, so the doubled percent sign comes out single as "100% Window".
  texts.Define("Mac_MenuWindow", "100%% Window");

  Kestrune::System::HeadlessRunLoop loop;
  Kestrune::System::RunLoop* previous = Kestrune::System::SetMainRunLoop(&loop);
  // Needs no lock: the setter fills it on the loop's thread, which is also the thread that reads
  // it.
  std::vector<std::pair<MenuOutlet, std::string>> titles;
  SetMenuTitleSetter([&](MenuOutlet outlet, const std::string& title) {
    EXPECT_TRUE(loop.IsLoopThread());
    titles.emplace_back(outlet, title);
  });
  // Start-up sends it on the engine thread: it is posted, never run there.
  std::thread engine([] { GetFrontEndBridge().LocalizeMenus(); });
  // Waiting for the thread to finish makes the empty check meaningful: the request has been made
  // in full by then, and still no title was set.
  engine.join();
  EXPECT_TRUE(titles.empty());
  // Runs the posted work on this thread, which sets the titles in key order; the indexes below
  // rely on that order.
  loop.RunPending(0);
  ASSERT_EQ(titles.size(), 19u);
  EXPECT_EQ(titles[0], std::make_pair(MenuOutlet::kCut, std::string("Cu&t")));
  EXPECT_EQ(titles[1].second, "<Mac_MenuCopy>") << "a missing key shows as the table shows it";
  EXPECT_EQ(titles[8].second, "{Mac_MenuQuitInstaller}") << "a translation with conversions is not used";
  EXPECT_EQ(titles[18].second, "100% Window");
  SetMenuTitleSetter(nullptr);
  Kestrune::System::SetMainRunLoop(previous);
}

}  // namespace
