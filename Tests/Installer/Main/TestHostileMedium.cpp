// The installer program run by root, as an administrator installs a game for everyone, on a medium that
// another local user ("nobody") made: its file list names places outside the install folder to write and
// read, and its localised texts are built to be misread as formats. Also the message log named by
// --errors in a folder every user may add to, where that user planted a link, a FIFO or a file; and a
// streamed medium whose manifest names local places outside it, or bytes it does not pin. Nothing the
// medium or the planted objects name outside the install may be written, read or waited on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Shared/CommChannel/Support/LauncherPeerProcess.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SmallArchive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using TestSupport::ShellQuoted;

const std::string kDataFile = "medium bytes\r\n";
const std::string kLooseFile = "loose medium bytes\r\n";
const std::string kSecret = "root only\n";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t Mode(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A file-list line that repacks one file.
std::string Repack(const std::string& from, const std::string& to, const std::string& bytes) {
  return "<repack type=\"raw\" from=\"" + from + "\" to=\"" + to + "\" size=\"" + std::to_string(bytes.size()) + "\"/>";
}

// A whole install file list of one pass whose body is given.
std::string FileList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multipass_install>\n<pass>\n" + body +
         "\n</pass>\n</multipass_install>\n";
}

// A file-list body that installs loose files from the streamed archive "Stream.VKA" of the medium.
std::string StreamedArchive(const std::string& repacks) {
  return "<target location=\"user\"><archive origin=\"installer\" path=\"Stream.VKA\"><repack_into type=\"file\">" +
         repacks + "</repack_into></archive></target>";
}

// A streaming manifest of one server at the location: the medium's "Stream.VKA" is the server's
// "Secret.VKA" of the size, fetched plainly, with nothing pinned.
std::string StreamingManifest(const std::string& location, uintmax_t size) {
  return "version=2\r\nserver=s\r\n\tlocation=" + location + "\r\nfile=Stream.VKA\r\n\tname=Secret.VKA\r\n\tsize=" +
         std::to_string(size) + "\r\n\tvalidserver=s\r\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs the steps in a child that has become nobody: whether they succeeded.
bool AsOtherUser(const std::function<bool()>& steps) {
  const pid_t pid = fork();
  if (pid == 0) _exit(TestSupport::BecomeNobody() && steps() ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the file as nobody.
bool WriteAsOtherUser(const std::string& path, const std::string& text) {
  return AsOtherUser([&] {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
  });
}

class HostileMediumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-hostile-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0755);
    TestSupport::UsePrivateHome(root_ + "/home");
    // Root's own files, which nobody else may read or write.
    fs::create_directories(root_ + "/secret");
    chmod((root_ + "/secret").c_str(), 0700);
    std::ofstream(root_ + "/secret/secret.txt") << kSecret;
    chmod((root_ + "/secret/secret.txt").c_str(), 0600);
    TestSupport::WriteArchive(root_ + "/secret/Secret.VKA", {{"Secret\\key.txt", kSecret}});
    chmod((root_ + "/secret/Secret.VKA").c_str(), 0600);
    // The other user's folder, where it makes its media, and a folder every user may add to, as /tmp.
    fs::create_directories(root_ + "/other");
    fs::create_directories(root_ + "/drop");
    chmod((root_ + "/drop").c_str(), 01777);
    if (TestSupport::WhyNoOtherUser().empty()) {
      EXPECT_EQ(chown((root_ + "/other").c_str(), TestSupport::NobodyUid(), static_cast<gid_t>(-1)), 0);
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

  // The other user makes a medium of the name below its folder, in a child that has become nobody:
  // the bootstrap archive with the file list and the texts (localisation lines added to the medium's
  // own), a data archive (one file unless others are given) and one loose file. Its path, with a trailing '/'.
  static std::string MakeMediumAsOtherUser(const std::string& name, const std::string& fileList,
                                           const std::string& localization = "",
                                           const TestSupport::ArchiveEntries& data = {{"Data\\a.txt", kDataFile}}) {
    const std::string medium = root_ + "/other/" + name + "/";
    const pid_t pid = fork();
    if (pid == 0) {
      bool ok = TestSupport::BecomeNobody() && mkdir(medium.c_str(), 0755) == 0;
      const std::string texts = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\n"
                                "InstallSuccessful The medium was installed.\n" +
                                localization + "</localization>\n";
      const std::string productData =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\nProductName Hostile Product\n"
          "DisplayProductName Hostile Product\nProductLocaleCode enUS\nLanguageCode enUS\nAutostartInstall 1\n"
          "AppendToInstallLocation Hostile Product\n</product_data>\n";
      ok = ok && TestSupport::WriteArchive(medium + "lof-final.VKA",
                                           {{"InstallCD\\Unpack\\Localization.xml", texts},
                                            {"InstallCD\\Unpack\\ProductData.xml", productData},
                                            {"InstallCD\\Unpack\\InstallerFileList.xml", fileList}});
      ok = ok && TestSupport::WriteArchive(medium + "Data.VKA", data);
      std::ofstream(medium + "loose.txt") << kLooseFile;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not make " << medium;
    return medium;
  }

  // Runs the installer as root, bounded in time, with more arguments: its exit code (-1 when it did not
  // end by itself), its standard error in *err.
  // program: the installer, or a shell that starts it.
  static int Run(const std::vector<std::string>& arguments, std::string* err = nullptr,
                 const std::string& program = KESTRUNE_INSTALLER_PROGRAM) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    const std::string out = root_ + "/run.out", errors = root_ + "/run.err";
    const pid_t pid = TestSupport::StartWithOutput(program, arguments, environment, out, errors);
    const int code = TestSupport::WaitForExit(pid, true);
    if (err != nullptr) *err = Read(errors);
    return code;
  }

  // Installs the medium into a new folder of the name below root's scratch folder: the exit code.
  static int Install(const std::string& medium, const std::string& game, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--path", medium, "--errors", game + ".log", "--destination", game};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Run(arguments);
  }

  // A new folder of root's, set up as the README says for a game a group shares (install -d -g <group>
  // -m 2775): true when made.
  static bool MakeSharedFolder(const std::string& path, gid_t group) {
    return mkdir(path.c_str(), 0755) == 0 && chown(path.c_str(), 0, group) == 0 && chmod(path.c_str(), 02775) == 0;
  }

  // Starts the attacker's swapper (KestruneFolderSwapper) with the arguments, as nobody in the group: its pid.
  static pid_t StartAsGroupMember(gid_t group, const std::vector<std::string>& swap) {
    const std::string gid = std::to_string(group);
    std::vector<std::string> arguments = {"--reuid=nobody", "--regid=" + gid, "--groups=" + gid, KESTRUNE_FOLDER_SWAPPER};
    arguments.insert(arguments.end(), swap.begin(), swap.end());
    return TestSupport::StartWithOutput(TestSupport::kSetpriv, arguments, {}, root_ + "/swapper.out",
                                        root_ + "/swapper.err");
  }

  // Installs the medium into a new shared folder of the group while the swapper runs with the arguments
  // (given the folder): the swapper's exit code (0 once it swapped in time).
  static int InstallAgainstSwap(const std::string& medium, const std::string& game, gid_t group,
                                const std::function<std::vector<std::string>(const std::string&)>& swap) {
    EXPECT_TRUE(MakeSharedFolder(game, group));
    const pid_t swapper = StartAsGroupMember(group, swap(game));
    Install(medium, game);
    if (!TestSupport::HasEnded(swapper)) kill(swapper, SIGKILL);
    return TestSupport::WaitForExit(swapper, true);
  }

  static std::string root_;
  std::string medium_;
};

std::string HostileMediumTest::root_;

// Under the root location a file target's output names and an archive target's container are full
// paths: only those inside the install folder are written; a root-only folder gets no new file, and a
// root-only archive is neither replaced nor opened up.
TEST_F(HostileMediumTest, RootLocationTargetsWriteOnlyInsideTheInstallFolder) {
  const std::string victim = root_ + "/secret/victim.VKA";
  std::ofstream(victim) << "precious";
  chmod(victim.c_str(), 0600);
  struct Case {
    const char* name;
    std::string body;
    bool installs;
    std::string refused;  // the path the message names
  };
  const std::string game = root_ + "/game-";
  const auto inRoot = [](const std::string& inner) {
    return "<target location=\"root\"><archive origin=\"installer\" path=\"Data.VKA\">" + inner + "</archive></target>";
  };
  const Case cases[] = {
      {"file", inRoot("<repack_into type=\"file\">" + Repack("Data\\a.txt", root_ + "/secret/made.txt", kDataFile) +
                      "</repack_into>"),
       false, root_ + "/secret/made.txt"},
      {"vka", inRoot("<repack_into type=\"vka\" container=\"" + victim + "\">" + Repack("Data\\a.txt", "a.txt", kDataFile) +
                     "</repack_into>"),
       false, victim},
      {"inside", inRoot("<repack_into type=\"file\">" + Repack("Data\\a.txt", game + "inside/Docs/a.txt", kDataFile) +
                        "</repack_into><repack_into type=\"vka\" container=\"" + game + "inside/Inside.VKA\">" +
                        Repack("Data\\a.txt", "a.txt", kDataFile) + "</repack_into>"),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string medium = MakeMediumAsOtherUser(std::string("root-targets-") + c.name, FileList(c.body));
    const std::string destination = game + c.name;
    EXPECT_EQ(Install(medium, destination), c.installs ? 0 : 1) << Read(destination + ".log");
    if (c.installs) {
      EXPECT_EQ(Read(destination + "/Docs/a.txt"), kDataFile);
      EXPECT_TRUE(fs::is_regular_file(destination + "/Inside.VKA"));
    } else {
      EXPECT_NE(Read(destination + ".log").find("\"" + c.refused + "\""), std::string::npos) << Read(destination + ".log");
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/secret/made.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/secret/made.txt.temp"));
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Mode(victim), 0600u);
  std::vector<std::string> secret;
  for (const auto& item : fs::directory_iterator(root_ + "/secret")) secret.push_back(item.path().filename());
  std::sort(secret.begin(), secret.end());
  EXPECT_EQ(secret, (std::vector<std::string>{"Secret.VKA", "secret.txt", "victim.VKA"}));
}

// A rooted source of a repack reads a loose file, and an archive of the origin "root" opens any archive:
// both are taken only inside the install folder or the installer's folder (the medium). Root's secrets
// named by full path (or by a relative name, which a loose lookup would find below the top of the file
// system) are refused, and nothing of them is installed for every user to read.
TEST_F(HostileMediumTest, RootedSourcesAreReadOnlyInsideTheInstallOrTheMedium) {
  struct Case {
    const char* name;
    std::string body;  // given the medium's path
    bool installs;
    std::string refused;  // the path the message names (empty: none is checked)
  };
  const std::string secret = root_ + "/secret/secret.txt";
  const std::string archive = root_ + "/secret/Secret.VKA";
  const auto inUser = [](const std::string& inner) { return "<target location=\"user\">" + inner + "</target>"; };
  const auto file = [](const std::string& inner) { return "<repack_into type=\"file\">" + inner + "</repack_into>"; };
  const Case cases[] = {
      {"loose", inUser(file(Repack(secret, "Docs\\stolen.txt", kSecret))), false, secret},
      {"relative", inUser(file(Repack(secret.substr(1), "Docs\\stolen.txt", kSecret))), false, ""},
      {"archive",
       inUser("<archive origin=\"root\" path=\"" + archive + "\">" + file(Repack("Secret\\key.txt", "Docs\\stolen.txt", kSecret)) +
              "</archive>"),
       false, archive},
      {"medium",
       inUser("<archive origin=\"root\" path=\"" + root_ + "/other/rooted-medium/Data.VKA\">" +
              file(Repack("Data\\a.txt", "Docs\\a.txt", kDataFile) +
                   Repack(root_ + "/other/rooted-medium/loose.txt", "Docs\\loose.txt", kLooseFile)) +
              "</archive>"),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string medium = MakeMediumAsOtherUser(std::string("rooted-") + c.name, FileList(c.body));
    const std::string game = root_ + "/rooted-game-" + c.name;
    EXPECT_EQ(Install(medium, game), c.installs ? 0 : 1) << Read(game + ".log");
    EXPECT_FALSE(fs::exists(game + "/Docs/stolen.txt"));
    if (c.installs) {
      EXPECT_EQ(Read(game + "/Docs/a.txt"), kDataFile);
      EXPECT_EQ(Read(game + "/Docs/loose.txt"), kLooseFile);
    }
    if (!c.refused.empty()) {
      EXPECT_NE(Read(game + ".log").find("\"" + c.refused + "\""), std::string::npos) << Read(game + ".log");
    }
  }
}

// The medium's owner plants links to root's secrets beside its files and names them with other letter
// case than the links have (the check of the name finds nothing there; the open, which looks names up
// again ignoring case, found the link and followed it): a loose source, an archive and a folder on the
// way. Each read is refused with a message naming the link, and nothing of the secrets is installed;
// a real file of the medium named in other letter case is still read.
TEST_F(HostileMediumTest, ALinkOfTheMediumsOwnerIsNeverFollowedToRead) {
  const std::string secret = root_ + "/secret/secret.txt";
  const auto inUser = [](const std::string& inner) { return "<target location=\"user\">" + inner + "</target>"; };
  const auto file = [](const std::string& inner) { return "<repack_into type=\"file\">" + inner + "</repack_into>"; };
  struct Case {
    const char* name;
    std::string body;  // given the medium's path
    std::string link;  // below the medium, with its target
    std::string target;
    bool installs;
  };
  const std::string other = root_ + "/other/";
  const Case cases[] = {
      {"loose", inUser(file(Repack(other + "linked-loose/PEEK.TXT", "Docs\\stolen.txt", kSecret))), "peek.txt", secret,
       false},
      {"archive",
       inUser("<archive origin=\"installer\" path=\"PEEK.VKA\">" +
              file(Repack("Secret\\key.txt", "Docs\\stolen.txt", kSecret)) + "</archive>"),
       "peek.vka", root_ + "/secret/Secret.VKA", false},
      {"folder", inUser(file(Repack(other + "linked-folder/SUB/secret.txt", "Docs\\stolen.txt", kSecret))), "sub",
       root_ + "/secret", false},
      {"case", inUser(file(Repack(other + "linked-case/LOOSE.TXT", "Docs\\loose.txt", kLooseFile))), "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string medium = MakeMediumAsOtherUser(std::string("linked-") + c.name, FileList(c.body));
    if (!c.link.empty()) {
      ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + ShellQuoted(c.target) + " " + ShellQuoted(medium + c.link)), 0);
    }
    const std::string game = root_ + "/linked-game-" + c.name;
    EXPECT_EQ(Install(medium, game), c.installs ? 0 : 1) << Read(game + ".log");
    EXPECT_FALSE(fs::exists(game + "/Docs/stolen.txt"));
    if (c.installs) {
      EXPECT_EQ(Read(game + "/Docs/loose.txt"), kLooseFile);
    } else {
      EXPECT_NE(Read(game + ".log").find("symbolic link \"" + medium + c.link + "\""), std::string::npos)
          << Read(game + ".log");
    }
  }
}

// In a folder set up for a group that shares the install, a member of the group puts a link at the name
// of the resource-fork sidecar ("._<name>") of a file the medium installs with its forks, as soon as the
// file's temporary name appears, aimed at a new name in one of root's folders: the sidecar is not made
// through it, and nothing is created in root's folder.
TEST_F(HostileMediumTest, AForkSidecarIsNeverWrittenThroughAPlantedLink) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_FOLDER_SWAPPER);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string medium = MakeMediumAsOtherUser(
      "fork", FileList("<target location=\"user\"><repack_into type=\"fork\">" +
                       Repack(root_ + "/other/fork/RF.Game", "Game", kLooseFile) + "</repack_into></target>"));
  ASSERT_EQ(TestSupport::RunAsNobody("printf '%s' " + ShellQuoted(kLooseFile) + " > " + ShellQuoted(medium + "RF.Game")), 0);
  const std::string made = root_ + "/secret/made-by-root";
  // The link races the sidecar: tried again (a few times at most) until it came first.
  int planted = -1;
  for (int attempt = 0; attempt < 5 && planted != 0; ++attempt) {
    const std::string game = root_ + "/fork-game-" + std::to_string(attempt);
    planted = InstallAgainstSwap(medium, game, games->gr_gid, [&](const std::string& folder) {
      return std::vector<std::string>{"--plant", folder, "60000", "Game.temp", "._Game.temp=" + made};
    });
    EXPECT_FALSE(fs::exists(made)) << Read(game + ".log");
  }
  EXPECT_EQ(planted, 0) << "the link never came before the sidecar";
}

// In a folder set up for a group that shares the install, a member of the group renames the fresh folder
// that will hold an archive aside as soon as it appears and puts a link to one of root's folders in its
// place: the archive library makes the write-cache backup beside the archive it writes without going
// through that link, so nothing is made or removed in root's folder (its times stay as they were).
TEST_F(HostileMediumTest, AnArchiveBackupIsNeverMadeThroughASwappedFolder) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_FOLDER_SWAPPER);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string aimed = root_ + "/secret";
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  const std::string medium = MakeMediumAsOtherUser(
      "backup", FileList("<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\">"
                         "<repack_into type=\"vka\" container=\"Sub\\Inside.VKA\">" +
                         Repack("Data\\a.txt", "a.txt", kDataFile) + "</repack_into></archive></target>"));
  // The swap races the backup: tried again (a few times at most) until it came first.
  int swapped = -1;
  for (int attempt = 0; attempt < 5 && swapped != 0; ++attempt) {
    ASSERT_EQ(utimensat(AT_FDCWD, aimed.c_str(), old, 0), 0);
    const std::string game = root_ + "/backup-game-" + std::to_string(attempt);
    swapped = InstallAgainstSwap(medium, game, games->gr_gid, [&](const std::string& folder) {
      return std::vector<std::string>{"--link", folder, "Sub.temp", "60000", aimed};
    });
    struct stat info {};
    ASSERT_EQ(stat(aimed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000) << Read(game + ".log");
  }
  EXPECT_EQ(swapped, 0) << "the swap never came before the backup";
}

// The install holds a descriptor of every folder it makes: a tree of more folders than the soft limit
// of open files the installer was started with is installed (the limit is raised to the hard one);
// where the hard limit itself is too low the install fails and says why.
TEST_F(HostileMediumTest, MoreFoldersThanTheSoftLimitOfOpenFilesAreInstalled) {
  std::string body = "<target location=\"user\">";
  for (int i = 0; i < 150; ++i) body += "<create_folder path=\"Levels\\Level" + std::to_string(i) + "\"/>";
  body += "</target>";
  const std::string medium = MakeMediumAsOtherUser("folders", FileList(body));
  struct Case {
    const char* name;
    const char* limit;  // the ulimit options
    int code;
  };
  const Case cases[] = {{"soft", "-Sn 64", 0}, {"hard", "-n 64", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string game = root_ + "/folders-game-" + c.name;
    std::string err;
    const int code = Run({"-c", std::string("ulimit ") + c.limit + " && exec \"$0\" \"$@\"", KESTRUNE_INSTALLER_PROGRAM,
                          "--path", medium, "--errors", game + ".log", "--destination", game},
                         &err, "/bin/sh");
    EXPECT_EQ(code, c.code) << Read(game + ".log") << err;
    if (c.code == 0) {
      EXPECT_TRUE(fs::is_directory(game + "/Levels/Level149"));
    } else {
      EXPECT_NE(Read(game + ".log").find("open files"), std::string::npos) << Read(game + ".log");
      EXPECT_FALSE(fs::exists(game + "/Levels"));
    }
  }
}

// A medium's texts may replace any of the installer's, and a text used as a format gets only the
// arguments its call passes: a translation that glibc would read past them (the formatter turns its
// "%I64" into a length, so that what read as a "%%" with a flag and a width reads as an unknown
// conversion, and the text after it as a conversion of argument 64) is shown as the plain text, and
// an ordinary positional one is formatted. The launcher gets the progress texts the window would show.
TEST_F(HostileMediumTest, LocalisedFormatsGetOnlyTheArgumentsOfTheirCall) {
  struct Case {
    const char* name;
    std::string translation;
    std::string shown;
  };
  const Case cases[] = {
      // The fuzzer's find, its control character (which no XML text may hold) left out.
      {"misread", "%%J...%1$s%%44%%6/$x%I641%4%25%24%%64$s01 ", "a.txt"},
      {"positional", "Now installing %1$s (100%%)", "Now installing a.txt (100%)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\">"
                             "<repack_into type=\"vka\" container=\"Data.VKA\">" +
                             Repack("Data\\a.txt", "a.txt", kDataFile) + "</repack_into></archive></target>";
    const std::string medium = MakeMediumAsOtherUser(std::string("texts-") + c.name, FileList(body),
                                                     "Installing%s " + c.translation + "\n");
    LauncherTest::LauncherPeer peer({});
    ASSERT_NE(peer.port(), 0);
    const std::string game = root_ + "/texts-game-" + c.name;
    EXPECT_EQ(Install(medium, game, {"--hiddenProcessing", "1", "--hiddenPort", std::to_string(peer.port())}), 0)
        << Read(game + ".log");
    EXPECT_EQ(peer.Wait(), 0);
    bool shown = false;
    for (const LauncherTest::LoggedMessage& m : peer.Messages()) {
      if (m.type != 0x8004 || m.params[0] != 0) continue;
      shown = shown || m.payload.find(LauncherTest::Hex(c.shown, true)) != std::string::npos;
      EXPECT_EQ(m.payload.find(LauncherTest::Hex("%J")), std::string::npos) << m.payload;
    }
    EXPECT_TRUE(shown) << c.shown;
  }
}

// The other user's medium streams an archive ("Stream.VKA", absent from the medium) and its manifest
// ("Installer.mfil") names local places for it: root's archive by its full path, the same through ".."
// from the medium, through a link the owner made in the medium, a FIFO in the medium, and by a
// version-1 "source" line. None is read, none holds the run: it fails before installing anything. The
// medium's own archive in a folder of the medium is streamed and installed.
TEST_F(HostileMediumTest, AFileLocationOrSourceIsTakenOnlyInsideTheMediumsFolder) {
  const uintmax_t secretSize = fs::file_size(root_ + "/secret/Secret.VKA");
  struct Case {
    const char* name;
    std::function<std::string(const std::string& medium)> manifest;  // given the medium without its '/'
    std::string store;  // what the owner makes below the medium: "link", "fifo", "archive" or nothing
    bool installs;
  };
  const Case cases[] = {
      {"outside", [&](const std::string&) { return StreamingManifest("file://" + root_ + "/secret/", secretSize); }, "",
       false},
      {"climbing",
       [&](const std::string& medium) { return StreamingManifest("file://" + medium + "/../../secret/", secretSize); },
       "", false},
      {"link", [&](const std::string& medium) { return StreamingManifest("file://" + medium + "/store/", secretSize); },
       "link", false},
      {"fifo", [&](const std::string& medium) { return StreamingManifest("file://" + medium + "/store/", 4096); },
       "fifo", false},
      {"source",
       [&](const std::string&) {
         return "version=2\r\nversion=1\r\nsource=file://" + root_ + "/secret/\r\nSecret.VKA;" +
                std::to_string(secretSize) + ";1;0\r\n";
       },
       "", false},
      {"inside", nullptr, "archive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string medium = MakeMediumAsOtherUser(
        std::string("local-") + c.name,
        FileList(StreamedArchive(c.installs ? Repack("Data\\a.txt", "Docs\\a.txt", kDataFile)
                                            : Repack("Secret\\key.txt", "Docs\\a.txt", kSecret))));
    const std::string folder = medium.substr(0, medium.size() - 1), store = folder + "/store";
    if (c.store == "link") {
      ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + ShellQuoted(root_ + "/secret") + " " + ShellQuoted(store)), 0);
    } else if (c.store == "fifo") {
      ASSERT_EQ(TestSupport::RunAsNobody("mkdir " + ShellQuoted(store) + " && mkfifo " + ShellQuoted(store + "/Secret.VKA")),
                0);
    } else if (c.store == "archive") {
      ASSERT_TRUE(AsOtherUser([&] {
        return mkdir(store.c_str(), 0755) == 0 && TestSupport::WriteArchive(store + "/Secret.VKA", {{"Data\\a.txt", kDataFile}});
      }));
    }
    const std::string text = c.manifest ? c.manifest(folder)
                                        : StreamingManifest("file://" + store + "/", fs::file_size(store + "/Secret.VKA"));
    ASSERT_TRUE(WriteAsOtherUser(medium + "Installer.mfil", text));
    const std::string game = root_ + "/local-game-" + c.name;
    EXPECT_EQ(Install(medium, game), c.installs ? 0 : 1) << Read(game + ".log");
    EXPECT_EQ(Read(game + "/Docs/a.txt"), c.installs ? kDataFile : "");
  }
}

// The other user's medium streams its archive unpinned (no "chunkdigests=") from a server that user
// runs on loopback, which serves a forged licence text. Root's run refuses before installing, naming
// the file and how to pin it; the administrator's list in a copy of the bundle lets that server deliver
// it; and from a loopback server of root's the same medium installs. Each run says once which file is
// not pinned.
TEST_F(HostileMediumTest, UnpinnedBytesReachARootRunOnlyFromServersItTrusts) {
  const std::string forged = "a forged licence\n";
  const std::string archive = root_ + "/forged.VKA";
  ASSERT_TRUE(TestSupport::WriteArchive(archive, {{"Data\\a.txt", forged}}));
  const std::string bytes = Read(archive);
  StreamingTest::NginxServer theirs, ours;
  std::string error;
  ASSERT_TRUE(theirs.Start(false, &error, TestSupport::NobodyUid())) << error;
  ASSERT_TRUE(ours.Start(false, &error)) << error;
  theirs.Put("Secret.VKA", bytes);
  ours.Put("Secret.VKA", bytes);

  // The program in a bundle of the test's, where the administrator's list goes.
  const fs::path contents = fs::path(KESTRUNE_INSTALLER_PROGRAM).parent_path().parent_path();
  const std::string bundle = root_ + "/Kestrune.app/Contents";
  fs::create_directories(bundle + "/MacOS");
  fs::copy(contents / "Resources", bundle + "/Resources", fs::copy_options::recursive);
  fs::copy_file(contents / "Info.plist", bundle + "/Info.plist");
  const std::string program = bundle + "/MacOS/installer";
  fs::copy_file(KESTRUNE_INSTALLER_PROGRAM, program);
  const auto install = [&](const std::string& game, std::string* err, const std::string& with) {
    return Run({"--path", medium_, "--errors", game + ".log", "--destination", game}, err, with);
  };

  medium_ = MakeMediumAsOtherUser("unpinned", FileList(StreamedArchive(Repack("Data\\a.txt", "Docs\\a.txt", forged))));
  ASSERT_TRUE(WriteAsOtherUser(medium_ + "Installer.mfil", StreamingManifest(theirs.Url(""), bytes.size())));
  const std::string notice = "does not pin the streamed files \"Stream.VKA\"";
  const std::string game = root_ + "/unpinned-";

  std::string err;
  EXPECT_EQ(install(game + "refused", &err, KESTRUNE_INSTALLER_PROGRAM), 1);
  const std::string log = Read(game + "refused.log");
  EXPECT_NE(log.find("\"Stream.VKA\""), std::string::npos) << log;
  EXPECT_NE(log.find("make_sample_medium --manifest"), std::string::npos) << log;
  EXPECT_NE(log.find("http://127.0.0.1:" + std::to_string(theirs.Port())), std::string::npos) << log;
  EXPECT_EQ(Count(err, notice), 1u) << err;
  EXPECT_FALSE(fs::exists(game + "refused/Docs/a.txt"));
  EXPECT_EQ(theirs.RangeLog().find("/Secret.VKA"), std::string::npos) << theirs.RangeLog();

  // The administrator names that server; a list line that is no server stops start-up naming the file.
  std::ofstream(bundle + "/Resources/UnpinnedStreamingServers.txt") << "# our own mirror\nftp://x/y\n";
  EXPECT_EQ(install(game + "bad-list", nullptr, program), 1);
  EXPECT_NE(Read(game + "bad-list.log").find("UnpinnedStreamingServers.txt"), std::string::npos);
  std::ofstream(bundle + "/Resources/UnpinnedStreamingServers.txt")
      << "# our own mirror\nhttp://127.0.0.1:" << theirs.Port() << "\n";
  EXPECT_EQ(install(game + "listed", &err, program), 0) << Read(game + "listed.log");
  EXPECT_EQ(Read(game + "listed/Docs/a.txt"), forged);
  EXPECT_EQ(Count(err, notice), 1u) << err;

  // Root's own server on loopback.
  ASSERT_TRUE(WriteAsOtherUser(medium_ + "Installer.mfil", StreamingManifest(ours.Url(""), bytes.size())));
  EXPECT_EQ(install(game + "ours", &err, KESTRUNE_INSTALLER_PROGRAM), 0) << Read(game + "ours.log");
  EXPECT_EQ(Read(game + "ours/Docs/a.txt"), forged);
  EXPECT_EQ(Count(err, notice), 1u) << err;
}

// The message log named in a folder every user may add to: what the other user planted there (a link
// to a root-only file, a FIFO nobody reads, a file of its own) gets nothing, the run neither follows nor
// waits on it and ends as ever, and the standard error says why; a new name there is made root's own.
// The medium names a program to start at quit, a script that its install makes executable. Root's run
// installs it but starts nothing, and says in one line what it did not start; the same medium installed
// by another user starts it as that user.
TEST_F(HostileMediumTest, ARootRunStartsNoProgramOfTheMediumAtQuit) {
  const std::string marker = root_ + "/drop/launched";
  const std::string script = "#!/bin/sh\nid -u >> " + marker + "\n";
  const std::string medium = MakeMediumAsOtherUser(
      "launch-at-quit",
      FileList("<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\"><repack_into type=\"file\">" +
               Repack("Data\\Game.sh", "Game.sh", script) +
               "</repack_into></archive><launch_on_shutdown path=\"Game.sh\"/></target>"),
      "", {{"Data\\Game.sh", script}});
  const std::string game = root_ + "/game-launch";
  std::string err;
  EXPECT_EQ(Run({"--path", medium, "--errors", game + ".log", "--destination", game}, &err), 0) << err;
  EXPECT_EQ(Read(game + "/Game.sh"), script);
  EXPECT_EQ(Mode(game + "/Game.sh") & 0111, 0111u);
  EXPECT_NE(err.find("installer: running as root, the program at quit \"" + game + "/Game.sh\" is not started\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(Count(err, "program at quit"), 1u) << err;
  usleep(500000);  // a program started at quit would have written by now
  EXPECT_FALSE(fs::exists(marker)) << Read(marker);

  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other(medium);
  ASSERT_TRUE(other.Ready());
  const std::string theirs = other.User() + "/game";
  EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--destination", theirs}), 0)
      << Read(other.User() + "/run.out");
  EXPECT_EQ(Read(other.User() + "/run.out").find("program at quit"), std::string::npos) << Read(other.User() + "/run.out");
  std::string ran;
  for (int i = 0; i < 1000 && ran.empty(); ++i) {
    ran = Read(marker);
    if (ran.empty()) usleep(10000);
  }
  EXPECT_EQ(ran, std::to_string(TestSupport::NobodyUid()) + "\n");
  fs::remove(marker);
}

TEST_F(HostileMediumTest, AMessageLogPlantedByAnotherUserIsNotUsed) {
  const std::string drop = root_ + "/drop/";
  const std::string secret = root_ + "/secret/secret.txt";
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + ShellQuoted(secret) + " " + ShellQuoted(drop + "link.log") +
                                     " && mkfifo " + ShellQuoted(drop + "fifo.log") + " && printf '' > " +
                                     ShellQuoted(drop + "own.log")),
            0);
  const std::string medium = MakeMediumAsOtherUser(
      "plain", FileList("<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\">"
                        "<repack_into type=\"vka\" container=\"Data.VKA\">" +
                        Repack("Data\\a.txt", "a.txt", kDataFile) + "</repack_into></archive></target>"));
  struct Case {
    const char* log;
    const char* reason;
  };
  const Case cases[] = {
      {"link.log", "a symbolic link"},
      {"fifo.log", "a FIFO"},
      {"own.log", "owned by user " },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string game = root_ + "/log-game-" + c.log;
    std::string err;
    EXPECT_EQ(Run({"--path", medium, "--errors", drop + c.log, "--destination", game}, &err), 0) << err;
    EXPECT_NE(err.find("\"" + drop + c.log + "\""), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(game + "/Data.VKA"));
  }
  EXPECT_EQ(Read(secret), kSecret);
  EXPECT_EQ(Read(drop + "own.log"), "");
  EXPECT_TRUE(fs::is_fifo(drop + "fifo.log"));

  const std::string game = root_ + "/log-game-new";
  std::string err;
  EXPECT_EQ(Run({"--path", medium, "--errors", drop + "new.log", "--destination", game}, &err), 0) << err;
  EXPECT_NE(Read(drop + "new.log").find("The medium was installed."), std::string::npos) << Read(drop + "new.log");
  struct stat info {};
  ASSERT_EQ(lstat((drop + "new.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(err.find("message log"), std::string::npos) << err;
}

}  // namespace
