// Runs of the installer program at the edges of an ordinary install: files of the user's at the names
// the install's working archives use for their companions, a medium whose data names a file in other
// letter case than the file found, a file list that installs on the desktop of a user who has none, and
// a destination on a disk that fills (a tmpfs of its own), also with the message log on that disk, an
// optional streaming manifest that the conflict manager refuses, settings (registry values) whose
// preference files are on a full disk, and names as long as a folder entry takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Installer/Foundation/OtherDevice.h"
#include "Support/CommitFaultSweep.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SmallArchive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kDataFile = "medium bytes\r\n";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A whole install file list of one pass whose body is given.
std::string FileList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multipass_install>\n<pass>\n" + body +
         "\n</pass>\n</multipass_install>\n";
}

class InstallEdgesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-edges-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--small", root_ + "/sample"}), 0);
    ASSERT_EQ(Install(root_ + "/sample/medium/", root_ + "/base"), 0) << Read(root_ + "/base.log");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs the installer on the medium into the destination, its message log at log (by default beside
  // the destination): its exit code; its standard output and error in Output(destination, ".out") and
  // ".err".
  static int Install(const std::string& medium, const std::string& destination, std::string log = "") {
    if (log.empty()) log = destination + ".log";
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    const pid_t pid = TestSupport::StartWithOutput(
        KESTRUNE_INSTALLER_PROGRAM, {"--path", medium, "--errors", log, "--destination", destination}, environment,
        Output(destination, ".out"), Output(destination, ".err"));
    return TestSupport::WaitForExit(pid, true);
  }
  // Where a run into the destination leaves its standard output or error: in the scratch folder, never
  // on the destination's disk.
  static std::string Output(const std::string& destination, const char* extension) {
    return root_ + "/" + fs::path(destination).filename().string() + extension;
  }

  // A medium of the name: the bootstrap archive with the file list, the product's texts and any more
  // entries given, and a data archive of one file. Its path, with a trailing '/'.
  static std::string MakeMedium(const std::string& name, const std::string& fileList,
                                TestSupport::ArchiveEntries more = {}, const std::string& productLines = "") {
    const std::string medium = root_ + "/" + name + "/";
    fs::create_directories(medium);
    const std::string texts = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\n"
                              "InstallSuccessful The medium was installed.\n</localization>\n";
    const std::string productData =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\nProductName Edge Product\n"
        "DisplayProductName Edge Product\nProductLocaleCode enUS\nLanguageCode enUS\nAutostartInstall 1\n"
        "AppendToInstallLocation Edge Product\n" + productLines + "</product_data>\n";
    TestSupport::ArchiveEntries entries = {{"InstallCD\\Unpack\\Localization.xml", texts},
                                           {"InstallCD\\Unpack\\ProductData.xml", productData},
                                           {"InstallCD\\Unpack\\InstallerFileList.xml", fileList}};
    entries.insert(entries.end(), more.begin(), more.end());
    EXPECT_TRUE(TestSupport::WriteArchive(medium + "lof-final.VKA", entries));
    EXPECT_TRUE(TestSupport::WriteArchive(medium + "Data.VKA", {{"Data\\a.txt", kDataFile}}));
    return medium;
  }

  static std::string root_;
};

std::string InstallEdgesTest::root_;

// Files of the user's named like the write-cache backups of the install's working archives
// ("Data.VKA.temp.writeCacheBackup") stay, with their bytes, through a first install into the folder
// that holds them and through a reinstall over the product (whose last pass patches a file); the run
// writes its archives under other working names, and the install is whole.
TEST_F(InstallEdgesTest, FilesOfTheUsersAtAWorkingArchivesCompanionNamesStay) {
  const char* const names[] = {"Data.VKA.temp.writeCacheBackup", "Update.VKA.temp.writeCacheBackup"};
  for (const bool reinstall : {false, true}) {
    SCOPED_TRACE(reinstall ? "reinstall" : "first install");
    const std::string game = root_ + (reinstall ? "/again" : "/first");
    if (reinstall) {
      fs::copy(root_ + "/base", game, fs::copy_options::recursive);
    } else {
      fs::create_directories(game);
    }
    for (const char* name : names) std::ofstream(game + "/" + name) << "the user's own " << name << "\n";
    EXPECT_EQ(Install(root_ + "/sample/medium/", game), 0) << Read(game + ".log");
    for (const char* name : names) {
      EXPECT_EQ(Read(game + "/" + name), std::string("the user's own ") + name + "\n") << name;
    }
    EXPECT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", game}), 0);
    for (const auto& entry : fs::directory_iterator(game)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(".temp") == std::string::npos || name.find("writeCacheBackup") != std::string::npos)
          << "left: " << name;
    }
  }
}

// Names of 251 to 255 bytes (the longest a Linux folder entry takes; ASCII and UTF-8) install as files,
// as folders and as an archive, first into an empty folder and then over the product (the old objects
// moved aside): the temporary and aside names that the install adds to them fit too. The reinstall
// killed at every step of its commit, or failing there with a full disk, comes back as the old product
// or the new one at the next start, so the journal names the shortened names as it names the others.
TEST_F(InstallEdgesTest, NamesAsLongAsAFolderEntryTakesInstall) {
  std::string utf8;
  while (utf8.size() < 254) utf8 += "\xc3\xa9";  // "é"
  utf8 += "x";
  // Each a file's name, and (its first two bytes changed) a folder's.
  const std::vector<std::string> names = {std::string(251, 'a'), std::string(255, 'b'), utf8};
  const auto folder = [](const std::string& name) { return "dd" + name.substr(2); };
  const std::string size = std::to_string(kDataFile.size());
  std::string repacks;
  for (const std::string& name : names) {
    for (const std::string& to : {name, folder(name) + "\\" + name}) {
      repacks += "<repack type=\"raw\" from=\"Data\\a.txt\" to=\"" + to + "\" size=\"" + size + "\"/>";
    }
  }
  const std::string archive = std::string(251, 'v') + ".VKA";
  const std::string medium = MakeMedium(
      "long-names-medium",
      FileList("<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\"><repack_into type=\"file\">" +
               repacks + "</repack_into><repack_into type=\"vka\" container=\"" + archive +
               "\"><repack type=\"raw\" from=\"Data\\a.txt\" to=\"a.txt\" size=\"" + size +
               "\"/></repack_into></archive></target>"));
  const std::string game = root_ + "/long-names";
  for (const bool reinstall : {false, true}) {
    SCOPED_TRACE(reinstall ? "reinstall" : "first install");
    EXPECT_EQ(Install(medium, game), 0) << Read(game + ".log") << Read(Output(game, ".err"));
    for (const std::string& name : names) {
      EXPECT_EQ(Read(game + "/" + name), kDataFile) << name;
      EXPECT_EQ(Read(game + "/" + folder(name) + "/" + name), kDataFile) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(game + "/" + archive));
    for (const auto& entry : fs::recursive_directory_iterator(game)) {
      const std::string leaf = entry.path().filename().string();
      EXPECT_TRUE(leaf.find(".temp") == std::string::npos && leaf.find(".Trash") == std::string::npos) << "left: " << leaf;
    }
  }
  if (HasFailure()) return;
  // The reinstall's commit cut short at every step, over an older product (other bytes in its files).
  fs::copy(game, root_ + "/long-names-base", fs::copy_options::recursive);
  for (const std::string& name : names) {
    std::ofstream(root_ + "/long-names-base/" + name, std::ios::trunc) << "older\n";
    std::ofstream(root_ + "/long-names-base/" + folder(name) + "/" + name, std::ios::trunc) << "older\n";
  }
  TestSupport::CommitFaultSweep sweep;
  sweep.folder = game;
  sweep.stateFolder = root_ + "/home/state/Kestrune Installer";
  sweep.prepare = [game] {
    std::error_code ignored;
    fs::remove_all(game, ignored);
    fs::copy(root_ + "/long-names-base", game, fs::copy_options::recursive);
  };
  sweep.variable = {archive};
  sweep.install = [game, medium](const std::vector<std::string>& assignments) {
    return TestSupport::RunInstallerProgram(KESTRUNE_FAULT_HOOKS_PROGRAM, {"--path", medium, "--destination", game},
                                            root_ + "/long-names-sweep.log", assignments);
  };
  // The next start on the installer's own bundle, which holds no medium: it recovers, then ends.
  sweep.restart = [game] {
    return TestSupport::RunInstallerProgram(KESTRUNE_INSTALLER_PROGRAM, {"--destination", game},
                                            root_ + "/long-names-restart.log", {});
  };
  const int changes = TestSupport::RunCommitFaultSweep(sweep, "ENOSPC");
  std::printf("long names: %d changes of the reinstall's commit, each failing in turn\n", changes);
  EXPECT_GT(changes, 10);
}

// The medium's notes page is asked for as "Notes.html" and found as "notes.html" (on a disk that tells
// letter case apart): the run warns of the mismatch in the message log, naming both spellings, and
// installs as before; a page spelt as asked gets no warning.
TEST_F(InstallEdgesTest, ANameFoundInOtherLetterCaseIsWarnedOf) {
  const std::string body = "<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\">"
                           "<repack_into type=\"file\"><repack type=\"raw\" from=\"Data\\a.txt\" to=\"a.txt\" "
                           "size=\"" + std::to_string(kDataFile.size()) + "\"/></repack_into></archive></target>";
  const std::string warning = "A problem with filename case has been detected. The data references a file named "
                              "\"Notes.html\", but the actual filename is \"notes.html\".";
  for (const char* spelling : {"notes.html", "Notes.html"}) {
    SCOPED_TRACE(spelling);
    const std::string name = std::string("case-") + (spelling[0] == 'n' ? "other" : "same");
    const std::string medium =
        MakeMedium(name + "-medium", FileList(body), {{std::string("InstallCD\\Notes\\") + spelling, "<p>notes</p>"}});
    const std::string game = root_ + "/" + name;
    EXPECT_EQ(Install(medium, game), 0) << Read(game + ".log");
    EXPECT_EQ(Read(game + "/a.txt"), kDataFile);
    EXPECT_EQ(Read(game + ".log").find(warning) != std::string::npos, spelling[0] == 'n') << Read(game + ".log");
  }
}

// An optional streaming manifest whose registration the conflict manager refuses (a file at its name
// and conflict="already_installed") is skipped whole: the install succeeds, the file there keeps its
// bytes, and nothing is left under a temporary name. The product's version service (which start-up
// asks for the manifest it streams from) and its server are a scripted server on loopback.
TEST_F(InstallEdgesTest, ARefusedOptionalStreamingManifestIsSkipped) {
  StreamingTest::FaultServer server;
  // What the server says names the server itself, whose port is known only once it runs.
  ASSERT_TRUE(server.Start([&server](const StreamingTest::RecordedRequest& request) {
    const std::string partial = StreamingTest::VersionTwoManifest(server.Url(""), "files/", {});
    const std::string md5 = StreamingTest::HexMD5(partial);
    std::string body = "<servers><version product=\"LoF\"><server id=\"s1\" url=\"" + server.Url("") +
                       "\"/></version></servers>";
    if (request.method == "POST") {
      body = "<r><record program=\"LoF\" component=\"enUS\">" + server.Url("cfg.xml") + ";x;" + md5 + ";tag</record></r>";
    } else if (request.target.find(".mfil") != std::string::npos) {
      body = partial;
    }
    return StreamingTest::FaultReply{StreamingTest::HttpResponse(200, body)};
  }));
  const std::string medium = MakeMedium(
      "manifest-medium",
      FileList("<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\"><repack_into "
               "type=\"file\"><repack type=\"raw\" from=\"Data\\a.txt\" to=\"a.txt\" size=\"" +
               std::to_string(kDataFile.size()) +
               "\"/></repack_into></archive><create_streaming_manifest path=\"Game.mfil\" optional=\"1\" "
               "conflict=\"already_installed\"/></target>"),
      {}, "VRAX " + server.Url("version") + "\n");
  const std::string game = root_ + "/manifest-game";
  fs::create_directories(game);
  std::ofstream(game + "/Game.mfil") << "the manifest that stands there\n";
  EXPECT_EQ(Install(medium, game), 0) << Read(game + ".log") << Read(Output(game, ".err"));
  EXPECT_EQ(Read(game + "/a.txt"), kDataFile);
  EXPECT_EQ(Read(game + "/Game.mfil"), "the manifest that stands there\n");
  for (const auto& entry : fs::directory_iterator(game)) {
    EXPECT_EQ(entry.path().filename().string().find(".temp"), std::string::npos) << entry.path();
  }
  server.Stop();
}

// A file list that installs on the desktop: into the user's desktop folder when there is one, and
// when there is none, nowhere in the home folder (no desktop folder is made for it: the run fails,
// naming the file).
TEST_F(InstallEdgesTest, TheDesktopTargetIsTheDesktopFolderOnlyWhenThereIsOne) {
  const std::string medium = MakeMedium(
      "desktop-medium", FileList("<target location=\"desktop\"><archive origin=\"installer\" path=\"Data.VKA\">"
                                 "<repack_into type=\"file\"><repack type=\"raw\" from=\"Data\\a.txt\" "
                                 "to=\"Edge Notes\\a.txt\" size=\"" + std::to_string(kDataFile.size()) +
                                 "\"/></repack_into></archive></target>"));
  const std::string desktop = root_ + "/home/Desktop";
  {
    SCOPED_TRACE("no desktop folder");
    std::error_code ignored;
    fs::remove_all(desktop, ignored);
    // The base is empty then: the file's path names no folder to go in, and the run refuses it.
    EXPECT_EQ(Install(medium, root_ + "/no-desktop"), 1);
    EXPECT_FALSE(fs::exists(desktop)) << Read(root_ + "/no-desktop.log");
    EXPECT_NE(Read(root_ + "/no-desktop.log").find("\"Edge Notes\\a.txt\""), std::string::npos)
        << Read(root_ + "/no-desktop.log");
  }
  {
    SCOPED_TRACE("a desktop folder");
    fs::create_directories(desktop);
    EXPECT_EQ(Install(medium, root_ + "/with-desktop"), 0) << Read(root_ + "/with-desktop.log");
    EXPECT_EQ(Read(desktop + "/Edge Notes/a.txt"), kDataFile);
    std::error_code ignored;
    fs::remove_all(desktop, ignored);
  }
}

// A destination on a disk that fills (a tmpfs of its own): the run fails, and its reasons are on the
// standard error as well as in the message log, naming the disk by its mount point. With the message
// log on that disk, already full, the log takes nothing and the reasons are still on the standard
// error, which says that the log did not take them.
TEST_F(InstallEdgesTest, AFullDiskIsReportedOnStandardErrorNamingItsMountPoint) {
  const std::string disk = root_ + "/small";
  OtherDevice device(disk, "96k");
  if (!device.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  {
    SCOPED_TRACE("the message log elsewhere");
    const std::string game = disk + "/game";
    EXPECT_EQ(Install(root_ + "/sample/medium/", game, root_ + "/full.log"), 1) << Read(Output(game, ".out"));
    const std::string err = Read(Output(game, ".err"));
    const std::string log = Read(root_ + "/full.log");
    EXPECT_NE(err.find("installer: The disk is too full to install"), std::string::npos) << err;
    EXPECT_NE(err.find("on the disk \"" + disk + "\""), std::string::npos) << err;
    EXPECT_EQ(err.find("on the disk \"/\""), std::string::npos) << err;
    EXPECT_NE(log.find("on the disk \"" + disk + "\""), std::string::npos) << log;
  }
  {
    SCOPED_TRACE("the message log on the full disk");
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1000 && filler.write(block.data(), block.size()); ++i) filler.flush();
    filler.close();
    const std::string game = disk + "/game2";
    EXPECT_EQ(Install(root_ + "/sample/medium/", game, disk + "/messages.log"), 1) << Read(Output(game, ".out"));
    const std::string err = Read(Output(game, ".err"));
    EXPECT_NE(err.find("installer: The disk is too full to install"), std::string::npos) << err;
    EXPECT_NE(err.find("installer: the message log \"" + disk + "/messages.log\" could not take the messages"),
              std::string::npos)
        << err;
  }
}

// The settings of the file list (registry_key, remove_registry_key) whose preference files are on a full
// disk (the user's folder or the machine's, a tmpfs of its own): the run fails, and the message log names
// the setting, the file and the system's reason; a removal marked optional only warns and the install
// succeeds. The installed file stays either way (the commit was made), and a file that was not rewritten
// keeps its old values.
TEST_F(InstallEdgesTest, ASettingThatCannotBeWrittenFailsTheRunOrWarnsWhenOptional) {
  struct Case {
    const char* name;
    const char* variable;  // what places the root's folder
    const char* file;      // the preference file below it
    const char* element;
    const char* entry;
    bool optional;
  };
  const Case cases[] = {
      {"user", "XDG_CONFIG_HOME", "com.kestrune.RegTest.prefs",
       "<registry_key where=\"user\" key_name=\"RegTest\\Sub\" value_name=\"Path\" string=\"v\"/>",
       "Current User\\RegTest\\Sub\\Path", false},
      {"machine", "KESTRUNE_SHARED_FOLDER", "Kestrune/com.kestrune.RegTest.prefs",
       "<registry_key where=\"machine\" key_name=\"RegTest\" value_name=\"Count\" dword=\"7\"/>",
       "Local Machine\\RegTest\\Count", false},
      {"optional", "KESTRUNE_SHARED_FOLDER", "Kestrune/com.kestrune.RegTest.prefs",
       "<remove_registry_key key=\"RegTest\" value=\"Hint\" flags=\"4\" optional=\"1\"/>",
       "Local Machine\\RegTest\\Hint", true},
      {"removal", "KESTRUNE_SHARED_FOLDER", "Kestrune/com.kestrune.RegTest.prefs",
       "<remove_registry_key key=\"RegTest\" value=\"Old\" flags=\"4\"/>", "Local Machine\\RegTest\\Old", false},
  };
  const std::string body = "<target location=\"user\"><archive origin=\"installer\" path=\"Data.VKA\">"
                           "<repack_into type=\"file\"><repack type=\"raw\" from=\"Data\\a.txt\" to=\"a.txt\" "
                           "size=\"" + std::to_string(kDataFile.size()) + "\"/></repack_into></archive></target>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = root_ + "/settings-disk-" + c.name;
    OtherDevice device(disk, "64k");
    if (!device.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(disk + "/Kestrune");
    const bool removal = std::string(c.element).rfind("<remove_registry_key", 0) == 0;
    if (removal) {
      // Values stored by an earlier install: one to be removed, one kept (so the file is rewritten).
      std::ofstream(disk + "/" + c.file) << "$Local Machine\\RegTest\\Kept\nkept\n$" << c.entry << "\nold\n";
    }
    {
      std::ofstream filler(disk + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    const std::string medium = MakeMedium(std::string("settings-") + c.name + "-medium", FileList(body + c.element));
    const std::string game = root_ + "/settings-" + c.name;
    TestSupport::SavedEnvironment environment;
    environment.Set(c.variable, disk);
    const int code = Install(medium, game);
    environment.Restore();
    const std::string log = Read(game + ".log");
    EXPECT_EQ(code, c.optional ? 0 : 1) << log << Read(Output(game, ".err"));
    EXPECT_NE(log.find(std::string(c.optional ? "WARNING" : "ERROR") + ": The setting \"" + c.entry +
                       "\" could not be saved: \"" + disk + "/" + c.file +
                       "\" could not be written: No space left on device."),
              std::string::npos)
        << log;
    EXPECT_EQ(Read(game + "/a.txt"), kDataFile);
    if (removal) {
      EXPECT_NE(Read(disk + "/" + c.file).find(c.entry), std::string::npos);
    }
  }
}

}  // namespace
