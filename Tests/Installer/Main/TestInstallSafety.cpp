// The installer program run by root as an administrator installs a game for everyone, with another local
// user ("nobody") as the attacker: what the install leaves on disk and where the data of a medium can put
// files. The same runs by an ordinary user show the single-user install unchanged.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"

namespace {

namespace fs = std::filesystem;

using TestSupport::ShellQuoted;

class InstallSafetyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-safety-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0755);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
    // A folder every user may drop files into, as /tmp.
    fs::create_directories(root_ + "/drop");
    chmod((root_ + "/drop").c_str(), 01777);
    // The other user's own folder, for the installs it runs, with a medium and a home of its own.
    fs::create_directories(root_ + "/other/home/runtime");
    chmod((root_ + "/other/home/runtime").c_str(), 0700);
    fs::copy(root_ + "/sample/medium", root_ + "/other/medium");
    if (TestSupport::WhyNoOtherUser().empty()) {
      const uid_t nobody = TestSupport::NobodyUid();
      bool given = chown((root_ + "/other").c_str(), nobody, static_cast<gid_t>(-1)) == 0;
      for (const auto& item : fs::recursive_directory_iterator(root_ + "/other"))
        given = chown(item.path().c_str(), nobody, static_cast<gid_t>(-1)) == 0 && given;
      EXPECT_TRUE(given);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void SetUp() override {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  static std::vector<std::string> InstallArguments(const std::string& medium, const std::string& destination,
                                                   const std::vector<std::string>& more) {
    std::vector<std::string> arguments = {"--path", medium, "--errors", destination + ".log", "--destination",
                                          destination};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  // Runs the installer on the sample medium as the test's user, with more arguments: its exit code.
  static int Install(const std::string& destination, const std::vector<std::string>& more = {}) {
    return TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, InstallArguments(root_ + "/sample/medium/", destination, more));
  }

  // The same run as the other user, from its own medium and with its own home.
  static int InstallAsOtherUser(const std::string& destination, const std::vector<std::string>& more = {}) {
    std::string script;
    for (const auto& [name, value] : TestSupport::PrivateHomeVariables(root_ + "/other/home"))
      script += "export " + name + "=" + ShellQuoted(value) + "; ";
    script += "exec " + ShellQuoted(KESTRUNE_INSTALLER_PROGRAM);
    for (const std::string& argument : InstallArguments(root_ + "/other/medium/", destination, more))
      script += " " + ShellQuoted(argument);
    return TestSupport::RunAsNobody(script);
  }

  // Writes a file as the other user: true when it was written.
  static bool PlantAsOtherUser(const std::string& path, const std::string& contents) {
    return TestSupport::RunAsNobody("printf '%s' " + ShellQuoted(contents) + " > " + ShellQuoted(path)) == 0;
  }

  static std::string MessageLog(const std::string& destination) {
    std::ifstream in(destination + ".log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Every path below folder whose name is name.
  static std::vector<std::string> FindNamed(const std::string& folder, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->path().filename() == name) found.push_back(it->path());
    }
    return found;
  }

  // The items below folder (itself included, links left out) whose mode has any of the bits.
  static std::vector<std::string> WithModeBits(const std::string& folder, mode_t bits) {
    std::vector<std::string> found;
    struct stat info {};
    if (lstat(folder.c_str(), &info) == 0 && (info.st_mode & bits) != 0) found.push_back(folder);
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (lstat(item.path().c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & bits) != 0)
        found.push_back(item.path());
    }
    return found;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Starts the attacker's swap of <parent>/<folder> (KestruneFolderSwapper) as nobody, with the setpriv
  // arguments of its groups: the links it plants are name=target. Its pid.
  static pid_t StartSwapper(const std::vector<std::string>& groups, const std::string& parent, const std::string& folder,
                            const std::vector<std::string>& links) {
    std::vector<std::string> arguments = {"--reuid=nobody"};
    arguments.insert(arguments.end(), groups.begin(), groups.end());
    arguments.insert(arguments.end(), {KESTRUNE_FOLDER_SWAPPER, parent, folder, "60000"});
    arguments.insert(arguments.end(), links.begin(), links.end());
    return TestSupport::StartWithOutput(TestSupport::kSetpriv, arguments, {}, root_ + "/swapper.out",
                                        root_ + "/swapper.err");
  }

  // A folder set up as the README says for a game a group shares (install -d -g <group> -m 2775).
  static bool MakeSharedFolder(const std::string& path, gid_t group) {
    fs::create_directories(path);
    return chown(path.c_str(), 0, group) == 0 && chmod(path.c_str(), 02775) == 0;
  }

  // Two files only root may read or write, as the attacker's links aim them.
  static std::vector<std::string> RootOnlyFiles() {
    const std::string folder = root_ + "/root-only";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0700);
    std::vector<std::string> files = {folder + "/first", folder + "/second"};
    for (const std::string& file : files) Make(file, 0600);
    return files;
  }

  // Installs into game while the swapper, started with the groups, renames the fresh "Docs" folder aside
  // once both its files are there and plants links to the root-only files in its place: the install's
  // exit code, -1 when the swap never came in time (the install got through first), and the root-only
  // files' contents and modes untouched.
  static int InstallAgainstSwap(const std::string& game, const std::vector<std::string>& groups,
                                const std::vector<std::string>& rootOnly) {
    const pid_t swapper = StartSwapper(groups, game, "Docs.temp",
                                       {"ReadMe.txt.temp=" + rootOnly[0], "License.txt.temp=" + rootOnly[1]});
    const int code = Install(game);
    // Once the install has ended the swap can no longer come.
    if (!TestSupport::HasEnded(swapper)) kill(swapper, SIGKILL);
    const int swapped = TestSupport::WaitForExit(swapper, true);
    for (const std::string& file : rootOnly) {
      EXPECT_EQ(Contents(file), "mine\n") << file;
      EXPECT_EQ(Mode(file), 0600u) << file;
    }
    return swapped == 0 ? code : -1;
  }

  static mode_t Mode(const std::string& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  static void Make(const std::string& path, mode_t mode) {
    std::ofstream(path) << "mine\n";
    chmod(path.c_str(), mode);
  }

  static std::string root_;
};

std::string InstallSafetyTest::root_;

// A folder of the install that the user moved elsewhere and replaced by a link is followed: the
// install writes through it. The same link made by another user (who could point it anywhere) is
// refused with a message naming it, and nothing is written where it points.
TEST_F(InstallSafetyTest, AFolderLinkIsFollowedOnlyWhenNobodyElseMadeIt) {
  const std::string moved = root_ + "/other-disk/Docs";
  fs::create_directories(moved);
  const std::string own = root_ + "/linked";
  fs::create_directories(own);
  ASSERT_EQ(symlink(moved.c_str(), (own + "/Docs").c_str()), 0);
  EXPECT_EQ(Install(own), 0) << MessageLog(own);
  EXPECT_TRUE(fs::is_symlink(own + "/Docs"));
  EXPECT_TRUE(fs::is_regular_file(moved + "/ReadMe.txt"));
  EXPECT_TRUE(fs::is_regular_file(own + "/Data.VKA"));

  // The other user makes the link in a folder of its own; it is moved, still its own, into the folder.
  const std::string aimed = root_ + "/aimed/Docs";
  fs::create_directories(aimed);
  const std::string planted = root_ + "/planted";
  fs::create_directories(planted);
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + ShellQuoted(aimed) + " " + ShellQuoted(root_ + "/other/Docs")), 0);
  ASSERT_EQ(rename((root_ + "/other/Docs").c_str(), (planted + "/Docs").c_str()), 0);
  EXPECT_EQ(Install(planted), 1) << MessageLog(planted);
  EXPECT_NE(MessageLog(planted).find("\"" + planted + "/Docs\" is a symbolic link"), std::string::npos)
      << MessageLog(planted);
  EXPECT_TRUE(fs::is_empty(aimed));
}

// The install log's name comes with the medium's product data: a name that climbs out of the install
// folder writes nothing there, while an ordinary name still gives the log inside the folder.
TEST_F(InstallSafetyTest, TheInstallLogStaysInTheInstallFolder) {
  const std::string variant = root_ + "/drop/ProductVariant.xml";
  ASSERT_TRUE(PlantAsOtherUser(variant, "<product_data>\nLogFileName ..\\..\\escaped\n</product_data>\n"));
  const std::string game = root_ + "/climb/a/game";
  fs::create_directories(root_ + "/climb/a");
  EXPECT_EQ(Install(game, {"--externalproductvariantxml", variant}), 0) << MessageLog(game);
  EXPECT_TRUE(fs::is_regular_file(game + "/Data.VKA"));
  EXPECT_EQ(FindNamed(root_, "escaped.html"), std::vector<std::string>());

  const std::string plain = root_ + "/drop/PlainVariant.xml";
  ASSERT_TRUE(PlantAsOtherUser(plain, "<product_data>\nLogFileName Install Log\n</product_data>\n"));
  const std::string user = root_ + "/other/game";
  EXPECT_EQ(InstallAsOtherUser(user, {"--externalproductvariantxml", plain}), 0) << MessageLog(user);
  EXPECT_TRUE(fs::is_regular_file(user + "/Install Log.html"));
  // The ordinary install of a user: folders 0755, files 0644, nothing more.
  EXPECT_EQ(WithModeBits(user, S_IWGRP | S_IWOTH | S_ISGID), std::vector<std::string>());
  EXPECT_EQ(Mode(user + "/Saves"), 0755u);
  EXPECT_EQ(Mode(user + "/Data.VKA"), 0644u);
}

// Product data planted with one attribute value of 64 MiB: root's run refuses the document once it has
// read past the cap and installs nothing, instead of buffering and rescanning the whole value.
TEST_F(InstallSafetyTest, AHugeValueInProductDataIsRefused) {
  const std::string variant = root_ + "/drop/HugeVariant.xml";
  ASSERT_EQ(TestSupport::RunAsNobody("{ printf '<product_data a=\"'; head -c 67108864 /dev/zero | tr '\\0' v; "
                                     "printf '\">\\nLogFileName Log\\n</product_data>\\n'; } > " +
                                     ShellQuoted(variant)),
            0);
  ASSERT_GT(fs::file_size(variant), uint64_t{64} << 20);
  const std::string game = root_ + "/huge-game";
  EXPECT_EQ(Install(game, {"--externalproductvariantxml", variant}), 1);
  EXPECT_NE(MessageLog(game).find("larger than 1048576 bytes"), std::string::npos) << MessageLog(game);
  EXPECT_FALSE(fs::exists(game + "/Data.VKA"));
}

// Installed into a home folder by root: every file that was there keeps its mode, and nothing in the
// folder is left writable by another user, who can neither change an installed file nor add one.
TEST_F(InstallSafetyTest, NothingIsLeftOpenAndOldFilesKeepTheirModes) {
  const std::string home = root_ + "/admin-home";
  fs::create_directories(home + "/notes");
  chmod(home.c_str(), 0750);
  chmod((home + "/notes").c_str(), 0700);
  Make(home + "/.bashrc", 0644);
  Make(home + "/.profile", 0600);
  Make(home + "/notes/private", 0600);
  Make(home + "/team.txt", 0664);
  chmod(home.c_str(), 0755);
  EXPECT_EQ(Install(home), 0) << MessageLog(home);
  EXPECT_TRUE(fs::is_regular_file(home + "/Data.VKA"));
  EXPECT_EQ(Mode(home), 0755u);
  EXPECT_EQ(Mode(home + "/.bashrc"), 0644u);
  EXPECT_EQ(Mode(home + "/.profile"), 0600u);
  EXPECT_EQ(Mode(home + "/notes"), 0700u);
  EXPECT_EQ(Mode(home + "/notes/private"), 0600u);
  EXPECT_EQ(Mode(home + "/team.txt"), 0664u);
  EXPECT_EQ(WithModeBits(home, S_IWOTH), std::vector<std::string>());
  const std::string h = ShellQuoted(home);
  EXPECT_EQ(TestSupport::RunAsNobody("for f in .bashrc Data.VKA Update.VKA Docs/ReadMe.txt; do "
                                     "if (printf x >> " + h + "/$f) 2>/dev/null; then exit 1; fi; done; "
                                     "if touch " + h + "/Saves/planted 2>/dev/null; then exit 2; fi; exit 0"),
            0);
}

// A destination given on the command line meets the places the folder check refuses: root asked to
// install into its home folder itself, and another user into the top of the file system, end with the
// reason and install nothing there.
TEST_F(InstallSafetyTest, TheCommandLineDestinationMeetsTheFolderCheck) {
  const std::string home = root_ + "/home";
  EXPECT_EQ(Install(home), 1);
  EXPECT_NE(MessageLog(home).find("Your home folder itself cannot hold the product"), std::string::npos)
      << MessageLog(home);
  EXPECT_FALSE(fs::exists(home + "/Data.VKA"));

  const std::string log = root_ + "/other/top";
  std::string script;
  for (const auto& [name, value] : TestSupport::PrivateHomeVariables(root_ + "/other/home"))
    script += "export " + name + "=" + ShellQuoted(value) + "; ";
  script += "exec " + ShellQuoted(KESTRUNE_INSTALLER_PROGRAM) + " --path " + ShellQuoted(root_ + "/other/medium/") +
            " --errors " + ShellQuoted(log + ".log") + " --destination /";
  EXPECT_EQ(TestSupport::RunAsNobody(script), 1);
  EXPECT_NE(MessageLog(log).find("The top folder of the disk cannot hold the product"), std::string::npos)
      << MessageLog(log);
}

// Into a folder set up for a shared group (set-group-id, group "users"), what the install made is
// writable by that group and by nobody else; what was there before keeps its mode.
TEST_F(InstallSafetyTest, ASharedGroupFolderLetsTheGroupPatchWhatTheInstallMade) {
  const group* users = getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "no group users";
  const std::string shared = root_ + "/shared";
  fs::create_directories(shared);
  ASSERT_EQ(chown(shared.c_str(), 0, users->gr_gid), 0);
  chmod(shared.c_str(), 02775);
  Make(shared + "/old.txt", 0644);
  const std::string game = shared + "/game";
  EXPECT_EQ(Install(game), 0) << MessageLog(game);
  EXPECT_EQ(Mode(shared), 02775u);
  EXPECT_EQ(Mode(shared + "/old.txt"), 0644u);
  EXPECT_EQ(Mode(game), 02775u);
  EXPECT_EQ(Mode(game + "/Saves"), 02775u);
  EXPECT_EQ(Mode(game + "/Data.VKA"), 0664u);
  EXPECT_EQ(Mode(game + "/Docs/ReadMe.txt"), 0664u);
  EXPECT_EQ(WithModeBits(game, S_IWOTH), std::vector<std::string>());
  const std::string g = ShellQuoted(game);
  // A member of the group may patch and add; any other user may not.
  EXPECT_EQ(TestSupport::RunToEnd(TestSupport::kSetpriv,
                                  {"--reuid=nobody", "--regid=nogroup", "--groups=" + std::to_string(users->gr_gid),
                                   "/bin/sh", "-c", "test -w " + g + "/Data.VKA && touch " + g + "/Saves/member"}),
            0);
  EXPECT_EQ(TestSupport::RunAsNobody("test -w " + g + "/Data.VKA && exit 1; touch " + g +
                                     "/Saves/other 2>/dev/null && exit 2; exit 0"),
            0);
}

// A member of the group of the README's shared install folder (install -d -g games -m 2775) renames the
// install's fresh "Docs" folder aside as soon as its temporary files are there and puts a folder of its
// own in its place, holding links to two root-only files under those files' temporary names. Root's run
// writes nothing through the links: it goes on in its own folder and, finding another folder at the
// name it made, stops without taking it; a run left alone then installs as before.
TEST_F(InstallSafetyTest, AGroupMemberSwappingAFreshFolderRedirectsNoWrite) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_FOLDER_SWAPPER);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> rootOnly = RootOnlyFiles();
  const std::string gid = std::to_string(games->gr_gid);
  // The swap races the install: tried again (a few times at most) until it came before the commit.
  int code = -1;
  std::string game;
  for (int attempt = 0; attempt < 5 && code < 0; ++attempt) {
    game = root_ + "/group-swap-" + std::to_string(attempt) + "/Game";
    ASSERT_TRUE(MakeSharedFolder(game, games->gr_gid));
    code = InstallAgainstSwap(game, {"--regid=" + gid, "--groups=" + gid}, rootOnly);
  }
  ASSERT_GE(code, 0) << "the swap never came before the commit";
  EXPECT_EQ(code, 1) << MessageLog(game);
  EXPECT_NE(MessageLog(game).find(game + "/Docs.temp"), std::string::npos) << MessageLog(game);
  EXPECT_FALSE(fs::exists(game + "/Data.VKA"));
  // What the install made in its own folder (now the attacker's "Docs.temp.aside") is gone again.
  EXPECT_TRUE(fs::is_empty(game + "/Docs.temp.aside"));

  const std::string calm = root_ + "/group-calm/Game";
  ASSERT_TRUE(MakeSharedFolder(calm, games->gr_gid));
  EXPECT_EQ(Install(calm), 0) << MessageLog(calm);
  EXPECT_EQ(Contents(calm + "/Docs/ReadMe.txt"), Contents(root_ + "/sample/sources/loose/Docs/ReadMe.txt"));
  EXPECT_EQ(Mode(calm + "/Docs/ReadMe.txt"), 0664u);
}

// The clean-up after a shared install deletes the leftovers of its temporary names ("*.temp") in the
// install tree. A member of the install's group keeps exchanging the install's "Docs" folder with a link
// to a root-only folder full of such names while the install ends: root's clean-up deletes nothing
// there, as it never enters a folder through a link, and the install succeeds.
TEST_F(InstallSafetyTest, TheCleanUpNeverDeletesThroughAnExchangedFolder) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_FOLDER_SWAPPER);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string aimed = root_ + "/root-only-leftovers";
  fs::create_directories(aimed);
  chmod(aimed.c_str(), 0700);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) Make(aimed + "/f" + std::to_string(i) + ".temp", 0600);
  const std::string gid = std::to_string(games->gr_gid);
  // The exchange races the end of the install: several installs, each with the swapper running through
  // (fewer in a sanitizer build, where each install takes many times as long).
  const int attempts = KestruneTest::kUnderSanitizer ? 3 : 10;
  int raced = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string game = root_ + "/exchange-" + std::to_string(attempt) + "/Game";
    ASSERT_TRUE(MakeSharedFolder(game, games->gr_gid));
    const pid_t swapper = TestSupport::StartWithOutput(
        TestSupport::kSetpriv,
        {"--reuid=nobody", "--regid=" + gid, "--groups=" + gid, KESTRUNE_FOLDER_SWAPPER, "--exchange", game, "Docs",
         "60000", aimed},
        {}, root_ + "/swapper.out", root_ + "/swapper.err");
    EXPECT_EQ(Install(game), 0) << MessageLog(game);
    kill(swapper, SIGTERM);
    // A swapper that the end of the install stopped before it began (still starting, or still waiting
    // for the folder) raced nothing this time.
    raced += TestSupport::WaitForExit(swapper, true) == 0 ? 1 : 0;
    const auto left = std::distance(fs::directory_iterator(aimed), fs::directory_iterator());
    ASSERT_EQ(static_cast<int>(left), kFiles) << "deleted in the root-only folder, install " << attempt;
    EXPECT_TRUE(fs::is_regular_file(game + "/Docs/ReadMe.txt"));
  }
  EXPECT_GT(raced, 0) << "the swapper never raced an install";
}

// Another user makes the destination first, in a folder open to all (sticky, as /tmp), and swaps its
// "Docs" folder as above once root's run is under way: the destination is refused with a message naming
// it before anything is written in it, and the same install into a destination of root's own succeeds.
TEST_F(InstallSafetyTest, ADestinationAnotherUserMadeIsRefused) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_FOLDER_SWAPPER);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> rootOnly = RootOnlyFiles();
  const std::string game = root_ + "/drop/PreMade";
  ASSERT_EQ(TestSupport::RunAsNobody("mkdir " + ShellQuoted(game)), 0);
  const pid_t swapper = StartSwapper({"--regid=nogroup", "--clear-groups"}, game, "Docs.temp",
                                     {"ReadMe.txt.temp=" + rootOnly[0], "License.txt.temp=" + rootOnly[1]});
  EXPECT_EQ(Install(game), 1) << MessageLog(game);
  kill(swapper, SIGKILL);
  TestSupport::WaitForExit(swapper, true);
  EXPECT_NE(MessageLog(game).find("The folder \"" + game + "\" belongs to another user"), std::string::npos)
      << MessageLog(game);
  EXPECT_TRUE(fs::is_empty(game));
  for (const std::string& file : rootOnly) EXPECT_EQ(Contents(file), "mine\n") << file;

  // A folder every user may write (not sticky) on the way is refused the same way.
  const std::string open = root_ + "/open-to-all";
  fs::create_directories(open);
  chmod(open.c_str(), 0777);
  EXPECT_EQ(Install(open + "/Game"), 1);
  EXPECT_NE(MessageLog(open + "/Game").find("The folder \"" + open + "\" can be written by every user"),
            std::string::npos)
      << MessageLog(open + "/Game");
  EXPECT_FALSE(fs::exists(open + "/Game"));

  ASSERT_EQ(TestSupport::RunToEnd("/usr/bin/install", {"-d", root_ + "/drop/RootsOwn"}), 0);
  EXPECT_EQ(Install(root_ + "/drop/RootsOwn"), 0) << MessageLog(root_ + "/drop/RootsOwn");
  EXPECT_TRUE(fs::is_regular_file(root_ + "/drop/RootsOwn/Docs/ReadMe.txt"));
}

// In the README's shared install folder a member of the group puts a link, in other letter case than
// the install log's name, to the root-only log of another install: the run carries no block of that log
// into its own, which every user may read.
TEST_F(InstallSafetyTest, APlantedLinkAtTheInstallLogDisclosesNoEarlierLog) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const std::string variant = root_ + "/drop/LoggedVariant.xml";
  ASSERT_TRUE(PlantAsOtherUser(variant, "<product_data>\nLogFileName Install Log\n</product_data>\n"));
  // Root's own install elsewhere, whose log only root may read, with a line of its own in a block.
  const std::string secret = root_ + "/root-logs";
  fs::create_directories(secret);
  chmod(secret.c_str(), 0700);
  ASSERT_EQ(Install(secret + "/Game", {"--externalproductvariantxml", variant}), 0) << MessageLog(secret + "/Game");
  const std::string log = secret + "/Game/Install Log.html";
  std::string text = Contents(log);
  const size_t entry = text.find("ReadMe.txt");
  ASSERT_NE(entry, std::string::npos) << text;
  text.insert(entry, "ROOT-ONLY-LINE ");
  std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
  chmod(log.c_str(), 0600);

  const std::string game = root_ + "/shared-log/Game";
  ASSERT_TRUE(MakeSharedFolder(game, games->gr_gid));
  const std::string gid = std::to_string(games->gr_gid);
  ASSERT_EQ(TestSupport::RunToEnd(TestSupport::kSetpriv, {"--reuid=nobody", "--regid=" + gid, "--groups=" + gid, "/bin/ln",
                                                          "-s", log, game + "/install log.html"}),
            0);
  Install(game, {"--externalproductvariantxml", variant});
  for (const auto& item : fs::recursive_directory_iterator(game)) {
    if (item.is_symlink() || !item.is_regular_file()) continue;
    EXPECT_EQ(Contents(item.path()).find("ROOT-ONLY-LINE"), std::string::npos) << item.path();
  }
  EXPECT_EQ(Contents(log), text);
}

// A second run into the README's shared install folder gives the files it replaces the group write the
// first run gave them: a member of the group can still patch every one, and any other user none.
TEST_F(InstallSafetyTest, ASecondSharedInstallKeepsTheReplacedFilesOpenToTheGroup) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const std::string game = root_ + "/shared-twice/Game";
  ASSERT_TRUE(MakeSharedFolder(game, games->gr_gid));
  const std::vector<std::string> files = {"Data.VKA", "Update.VKA", "Docs/ReadMe.txt", "Docs/License.txt"};
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(Install(game), 0) << "run " << run << ": " << MessageLog(game);
    for (const std::string& file : files) EXPECT_EQ(Mode(game + "/" + file), 0664u) << "run " << run << ": " << file;
  }
  EXPECT_EQ(WithModeBits(game, S_IWOTH), std::vector<std::string>());
  std::string writable;
  for (const std::string& file : files) writable += " && test -w " + ShellQuoted(game + "/" + file);
  const std::string gid = std::to_string(games->gr_gid);
  EXPECT_EQ(TestSupport::RunToEnd(TestSupport::kSetpriv, {"--reuid=nobody", "--regid=" + gid, "--groups=" + gid,
                                                          "/bin/sh", "-c", "true" + writable}),
            0);
  EXPECT_NE(TestSupport::RunAsNobody("true" + writable), 0);
}

}  // namespace
