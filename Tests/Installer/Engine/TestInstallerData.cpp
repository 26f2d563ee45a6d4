// The installer's data sources and the extraction of data files: the temporary data folder, the data
// archives named by the product data, the InstallCD lookups and the index, extraction into the
// temporary data folder (sounds decoded, names kept inside the folder, files written whole or not at
// all) and the filename-case warning.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "EngineTestSupport.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallerData.h"
#include "Engine/StatusDialogs.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/SymbolTableFiles.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Support/ScriptedFrontEnd.h"
#include "Support/SmallArchive.h"

namespace {

using Entries = TestSupport::ArchiveEntries;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using TestSupport::WriteArchive;

// A decoder that turns any data into "WAV:" followed by it; data "bad" does not decode.
InstallerStatus FakeDecoder(const uint8_t* data, uint32_t size, std::vector<uint8_t>& wav) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text == "bad") return InstallerStatus("Couldn't decompress Ogg data: ov_open_callbacks=-132. (InstallerDecompressOgg)");
  const std::string out = "WAV:" + text;
  wav.assign(out.begin(), out.end());
  return InstallerStatus();
}

class InstallerDataTest : public EngineTest::EngineFixture {
 protected:
  void SetUp() override {
    EngineTest::EngineFixture::SetUp();
    ResetInstallerDataForTesting();
    GetInstallerProductData().Clear();
    GetInstallerProductDefs().Clear();
    std::filesystem::create_directories(At("temp"));
    std::filesystem::create_directories(At("app"));
    std::filesystem::create_directories(At("source"));
    SetTemporaryDataFolderForTesting(ToInstallerPath(At("temp")) + "\\");
    InstallerMain::SetApplicationPath((At("app") + "/").c_str());
    InstallerMain::SetSourcePath((ToInstallerPath(At("source")) + "\\").c_str());
    SetOggDecoder(&FakeDecoder);
  }
  void TearDown() override {
    ResetInstallerDataForTesting();
    SetOggDecoder(nullptr);
    GetSymbols().Clear();
    GetInstallerProductData().Clear();
    GetInstallerProductDefs().Clear();
    EngineTest::EngineFixture::TearDown();
  }
  // Makes the archive the internal one (every kind opens it while the product data names none).
  std::string MakeInternalArchive(const Entries& entries) {
    const std::string path = At("internal.VKA");
    EXPECT_TRUE(WriteArchive(path, entries));
    GetSymbols().Define("InternalArchive", path);
    return path;
  }
  std::string Temp(const std::string& name) const { return At("temp/" + name); }
};

// --- The temporary data folder.

TEST_F(InstallerDataTest, TemporaryFoldersAreNewPrivateFoldersOfTheUser) {
  const char* previous = getenv("XDG_STATE_HOME");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("XDG_STATE_HOME", At("state").c_str(), 1);
  const std::string first = MakeTemporaryDataFolder();
  const std::string second = MakeTemporaryDataFolder();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);  // never the same folder twice
  EXPECT_EQ(first.back(), '\\');
  struct stat info{};
  ASSERT_EQ(stat(ToNativePath(first).c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(ToNativePath(first).rfind(At("state") + "/Kestrune Installer/Kestrune Installer Temporary Data - ", 0), 0u);

  // A parent folder others may enter, or one that is a link, is not used.
  const std::string root = At("state/Kestrune Installer");
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  EXPECT_EQ(MakeTemporaryDataFolder(), "");
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(At("elsewhere"));
  std::filesystem::create_directory_symlink(At("elsewhere"), root);
  EXPECT_EQ(MakeTemporaryDataFolder(), "");
  EXPECT_TRUE(std::filesystem::is_empty(At("elsewhere")));

  if (previous != nullptr) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
}

TEST_F(InstallerDataTest, TheTemporaryFolderStaysTheSameForTheProcess) {
  const std::string first = GetTemporaryDataFolder();
  std::filesystem::remove_all(At("temp"));
  EXPECT_EQ(GetTemporaryDataFolder(), first);
}

// --- Data archives.

TEST_F(InstallerDataTest, DataArchivesComeFromTheProductDataOrTheInternalArchive) {
  MakeInternalArchive({{"internal.txt", "i"}});
  ASSERT_TRUE(WriteArchive(At("source/Installer.VKA"), {{"installer.txt", "x"}}));
  for (int kind : {1, 2, 3, 7}) {
    InstallerDataArchive archive;
    ASSERT_FALSE(OpenInstallerDataArchive(archive, kind, 0).IsError()) << kind;
    EXPECT_TRUE(ArchiveHasFile(archive.GetHandle(), "internal.txt")) << kind;
  }
  // An empty main UI key falls back to the installer data key, found below the source path.
  GetInstallerProductData().Define("MacOS_MainUIData", "");
  GetInstallerProductData().Define("MacOS_InstallerData", "Sample Disc:SAMPLE:Installer.VKA");
  InstallerDataArchive archive;
  ASSERT_FALSE(OpenInstallerDataArchive(archive, kMainUIData, 0).IsError());
  EXPECT_TRUE(ArchiveHasFile(archive.GetHandle(), "installer.txt"));
  EXPECT_FALSE(ArchiveHasFile(archive.GetHandle(), "internal.txt"));
}

TEST_F(InstallerDataTest, AMissingMediumIsRequestedAndACancelOpensNothing) {
  EngineTest::ScriptedFrontEnd frontEnd;
  GetInstallerProductData().Define("MacOS_InstallerData", "Sample Disc:SAMPLE_NO_SUCH_VOLUME:Missing.VKA");
  InstallerDataArchive archive;
  const InstallerStatus status = OpenInstallerDataArchive(archive, kInstallerData, 0);
  EXPECT_EQ(status.code, StatusCanceled);
  EXPECT_EQ(status.message, "");
  EXPECT_EQ(status.action.code, kActionNone);
  EXPECT_FALSE(archive.IsOpen());
}

// --- The InstallCD tree.

TEST_F(InstallerDataTest, DirectLookupPrefersTheSharedBaseAndLocaleFolders) {
  ASSERT_TRUE(WriteArchive(At("data.VKA"), {
                                               {"InstallCD\\ALL\\Shared.xml", "all"},
                                               {"InstallCD\\Shared.xml", "product"},
                                               {"InstallCD\\Global\\Unpack\\Local.xml", "global"},
                                               {"InstallCD\\Unpack\\Local.xml", "locale"},
                                               {"InstallCD\\Global\\Unpack\\English\\Only.xml", "g"},
                                           }));
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data.VKA").c_str(), 0, kArchiveOpenDiskFlag, &archive));
  const struct {
    const char* name;
    const char* found;
  } cases[] = {
      {"Shared.xml", "InstallCD\\ALL\\Shared.xml"},
      {"Local.xml", "InstallCD\\Unpack\\Local.xml"},
      {"Only.xml", "InstallCD\\Global\\Unpack\\English\\Only.xml"},
      {"Missing.xml", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindInstallCDFile(archive, c.name), c.found) << c.name;
  // With a product and a locale code the bases move.
  GetInstallerProductDefs().Define("ProductCode", "SMPL");
  GetInstallerProductDefs().Define("LocCode", "enUS");
  EXPECT_EQ(GetProductInstallCDBase(), "InstallCD\\SMPL");
  EXPECT_EQ(GetLocaleBase("InstallCD\\SMPL"), "InstallCD\\SMPL\\enUS");
  SFileCloseArchive(archive);
}

TEST_F(InstallerDataTest, XMLFromTheInstallCDTree) {
  ASSERT_TRUE(WriteArchive(At("data.VKA"), {{"InstallCD\\Unpack\\Table.xml", "<localization>A 1\n</localization>"}}));
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data.VKA").c_str(), 0, kArchiveOpenDiskFlag, &archive));
  SymbolTable table;
  SymbolTableParser found(&table, "localization", true);
  EXPECT_EQ(LoadXMLFromInstallerData(found, archive, "Table.xml", false).code, StatusOk);
  EXPECT_EQ(table.Expand("{A}"), "1");
  // An optional file found nowhere is a success without any event; a required one is an open error.
  table.Define("Kept", "yes");
  SymbolTableParser optional(&table, "localization", true);
  EXPECT_EQ(LoadXMLFromInstallerData(optional, archive, "Missing.xml", true).code, StatusOk);
  EXPECT_TRUE(table.Contains("Kept"));
  SymbolTableParser required(&table, "localization", true);
  const InstallerStatus status = LoadXMLFromInstallerData(required, archive, "Missing.xml", false);
  EXPECT_EQ(status.code, StatusError);
  EXPECT_NE(status.message.find("Missing.xml"), std::string::npos);
  SFileCloseArchive(archive);
}

TEST_F(InstallerDataTest, TheIndexPrefersLaterRootsAndKeepsLetterCase) {
  MakeInternalArchive({
      {"InstallCD\\ALL\\Both.html", "all"},
      {"InstallCD\\Global\\Unpack\\Both.html", "product global"},
      {"InstallCD\\Unpack\\English\\Both.html", "product locale"},
      {"InstallCD\\EULA\\License.txt", "eula"},
  });
  InstallerDataCache& cache = GetInstallerDataCache();
  EXPECT_EQ(cache.ToArchiveName("Both.html", 1), "InstallCD\\Unpack\\English\\Both.html");
  // The language folder of the locale base holds files, so its "EULA" folder is not indexed.
  EXPECT_EQ(cache.ToArchiveName("License.txt", 1), "License.txt");
  EXPECT_EQ(cache.ToArchiveName("both.html", 1), "both.html");
  // A path inside the temporary data folder loses it; a WAV name becomes the Ogg name.
  EXPECT_EQ(cache.ToArchiveName((GetTemporaryDataFolder() + "Sounds\\Click.WAV").c_str(), 0), "Sounds\\Click.ogg");
}

TEST_F(InstallerDataTest, WithoutGlobalUnpackFoldersTheWholeBaseIsIndexed) {
  MakeInternalArchive({{"InstallCD\\Pages\\Page.html", "p"}});
  EXPECT_EQ(GetInstallerDataCache().ToArchiveName("Pages\\Page.html", 1), "InstallCD\\Pages\\Page.html");
}

// Threads that meet the cache and the temporary folder on first use get one of each and the same answers.
TEST_F(InstallerDataTest, ConcurrentFirstUseBuildsOneCache) {
  MakeInternalArchive({{"InstallCD\\Unpack\\Page.html", "p"}});
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<InstallerDataCache*> caches(kThreads, nullptr);
  std::vector<std::string> names(kThreads);
  std::vector<std::string> folders(kThreads);
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 50; ++round) {
        caches[i] = &GetInstallerDataCache();
        names[i] = caches[i]->ToArchiveName("Page.html", 1);
        folders[i] = GetTemporaryDataFolder();
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(caches[i], caches[0]);
    EXPECT_EQ(names[i], "InstallCD\\Unpack\\Page.html");
    EXPECT_EQ(folders[i], folders[0]);
  }
}

// --- Extraction.

TEST_F(InstallerDataTest, LocatingExtractsOnceAndPrefersCopiesBesideTheApplication) {
  MakeInternalArchive({{"InstallCD\\Unpack\\InstallLogTemplate\\BaseHeader.html", "header"}});
  InstallerStatus status;
  const std::string path = LocateInstallerDataFile("InstallLogTemplate/BaseHeader.html", status);
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_EQ(path, Temp("InstallLogTemplate/BaseHeader.html"));
  EXPECT_EQ(ReadText(path), "header");
  // An existing copy is never extracted again.
  { std::ofstream(path, std::ios::binary) << "changed"; }
  EXPECT_EQ(LocateInstallerDataFile("InstallLogTemplate/BaseHeader.html", status), path);
  EXPECT_EQ(ReadText(path), "changed");

  // A copy beside the application wins, and one in its language folder wins over that.
  std::filesystem::create_directories(At("app/InstallLogTemplate"));
  { std::ofstream(At("app/InstallLogTemplate/BaseHeader.html")) << "app"; }
  EXPECT_EQ(LocateInstallerDataFile("InstallLogTemplate/BaseHeader.html", status), At("app/InstallLogTemplate/BaseHeader.html"));
  std::filesystem::create_directories(At("app/English/InstallLogTemplate"));
  { std::ofstream(At("app/English/InstallLogTemplate/BaseHeader.html")) << "lang"; }
  EXPECT_EQ(LocateInstallerDataFile("InstallLogTemplate/BaseHeader.html", status),
            At("app/English/InstallLogTemplate/BaseHeader.html"));
}

TEST_F(InstallerDataTest, AFileInNoDataArchiveIsAnErrorEvenWithACopyBesideTheApplication) {
  MakeInternalArchive({{"InstallCD\\Unpack\\Other.txt", "o"}});
  { std::ofstream(At("app/Missing.txt")) << "app"; }
  InstallerStatus status;
  EXPECT_EQ(LocateInstallerDataFile("Missing.txt", status), "");
  EXPECT_EQ(status.code, StatusError);
}

TEST_F(InstallerDataTest, ANameTooLongForThePathIsRefusedNotCut) {
  MakeInternalArchive({{"InstallCD\\Unpack\\Short.txt", "s"}});
  const std::string name = std::string(1100, 'n') + ".txt";
  InstallerStatus status;
  EXPECT_EQ(LocateInstallerDataFile(name.c_str(), status), "");
  EXPECT_EQ(status.code, StatusError);
}

TEST_F(InstallerDataTest, SoundsAreDecodedToWavAndAFailedDecodeLeavesNoFile) {
  MakeInternalArchive({{"InstallCD\\Unpack\\Sounds\\Click.ogg", "ogg data"}, {"InstallCD\\Unpack\\Sounds\\Bad.ogg", "bad"}});
  InstallerStatus status;
  EXPECT_EQ(LocateInstallerDataFile("Sounds\\Click.wav", status), Temp("Sounds/Click.wav"));
  EXPECT_EQ(ReadText(Temp("Sounds/Click.wav")), "WAV:ogg data");
  EXPECT_FALSE(std::filesystem::exists(Temp("Sounds/Click.ogg")));

  InstallerStatus bad;
  EXPECT_EQ(LocateInstallerDataFile("Sounds\\Bad.wav", bad), "");
  EXPECT_EQ(bad.code, StatusError);
  EXPECT_FALSE(std::filesystem::exists(Temp("Sounds/Bad.wav")));

  // Without a decoder nothing is written either.
  SetOggDecoder(nullptr);
  ResetInstallerDataForTesting();
  std::filesystem::remove(Temp("Sounds/Click.wav"));
  EXPECT_EQ(LocateInstallerDataFile("Sounds\\Click.wav", bad), "");
  EXPECT_FALSE(std::filesystem::exists(Temp("Sounds/Click.wav")));
}

TEST_F(InstallerDataTest, FolderExtractionIsDoneOncePerRun) {
  MakeInternalArchive({{"InstallCD\\Notes\\Notes.html", "notes"}, {"InstallCD\\Notes\\Images\\a.png", "png"}});
  EXPECT_EQ(ExtractFromInstallerData("InstallCD\\Notes\\", true, kInstallerData).code, StatusOk);
  EXPECT_EQ(ReadText(Temp("Notes.html")), "notes");
  EXPECT_EQ(ReadText(Temp("Images/a.png")), "png");
  // A second request of the same folder opens nothing: a changed copy stays, a removed one stays away.
  { std::ofstream(Temp("Notes.html")) << "mine"; }
  std::filesystem::remove(Temp("Images/a.png"));
  EXPECT_EQ(ExtractFromInstallerData("InstallCD\\Notes\\", true, kInstallerData).code, StatusOk);
  EXPECT_EQ(ReadText(Temp("Notes.html")), "mine");
  EXPECT_FALSE(std::filesystem::exists(Temp("Images/a.png")));
}

TEST_F(InstallerDataTest, AnEntryNameThatLeavesTheFolderIsRefused) {
  MakeInternalArchive({{"InstallCD\\Notes\\..\\..\\..\\escaped.txt", "evil"}});
  const InstallerStatus status = ExtractFromInstallerData("InstallCD\\Notes\\", true, kInstallerData);
  EXPECT_EQ(status.code, StatusError);
  EXPECT_NE(status.message.find("escaped.txt"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(At("escaped.txt")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_).parent_path() / "escaped.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(At("temp")));
}

TEST_F(InstallerDataTest, AFileTooLargeToWriteIsNotLeftHalfWritten) {
  const std::string big(256 * 1024, 'x');
  MakeInternalArchive({{"InstallCD\\Unpack\\Big.bin", big}});
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("internal.VKA").c_str(), 0, kArchiveOpenDiskFlag, &archive));
  const std::string destination = Temp("Big.bin");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{16 * 1024, 16 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const InstallerStatus status = ExtractVKAFile(archive, "InstallCD\\Unpack\\Big.bin", destination.c_str());
    _exit(status.IsError() ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 0);  // the failed write was reported
  EXPECT_FALSE(std::filesystem::exists(destination));
  // So the next request extracts it whole.
  EXPECT_EQ(ExtractVKAFile(archive, "InstallCD\\Unpack\\Big.bin", destination.c_str()).code, StatusOk);
  EXPECT_EQ(ReadText(destination), big);
  SFileCloseArchive(archive);
}

// --- The filename-case warning.

TEST_F(InstallerDataTest, ACaseMismatchWarnsUntilTheUserSkipsTheWarnings) {
  { std::ofstream(Temp("Notes.html")) << "n"; }
  EngineTest::ScriptedFrontEnd frontEnd;
  frontEnd.QueueAnswer(1);
  // As the lookup calls it: with the path in the spelling asked for, which on this disk exists only in
  // other letter case.
  CheckFilenameCase("notes.html", Temp("notes.html"));
  auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(sheets[0].messages.size(), 2u);
  EXPECT_EQ(sheets[0].messages[1],
            "A problem with filename case has been detected. The data references a file named \"notes.html\", but "
            "the actual filename is \"Notes.html\".");
  EXPECT_EQ(sheets[0].second, "Skip Warnings");
  frontEnd.QueueAnswer(2);
  CheckFilenameCase("notes.html", Temp("Notes.html"));  // OK kept the check; this one skips
  CheckFilenameCase("NOTES.html", Temp("Notes.html"));
  EXPECT_EQ(frontEnd.CallsNamed("sheet").size(), 2u);
  // A matching name, or a path that cannot be resolved, asks nothing.
  ResetInstallerDataForTesting();
  CheckFilenameCase("Notes.html", Temp("Notes.html"));
  CheckFilenameCase("gone.html", Temp("gone.html"));
  EXPECT_EQ(frontEnd.CallsNamed("sheet").size(), 2u);
}

}  // namespace
