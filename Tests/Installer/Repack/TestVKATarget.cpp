// The archive repack target: new archives (with and without MD5 blocks) and extended ones, entries,
// empty files and delete markers read back by the archive library, the options of the command line,
// failures of an entry (abort, incomplete files, an archive that cannot be opened), a stop that
// discards the run's changes, the consumed space, the progress text, the extension rule and the
// defaults of the interface; a write that meets a file-size limit, and the lazy open from two threads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Operations/ScopeTestSupport.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Repack/VKATarget.h"
#include "Repack/VKAWrappers.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

// Records the progress texts.
class RecordingBridge : public FrontEndBridge {
 public:
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t) override {
    texts.push_back(std::string(text) + "|" + secondText);
  }
  std::vector<std::string> texts;
};

class VKATargetTest : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    previous_ = SetFrontEndBridge(&bridge_);
  }
  void TearDown() override {
    SetFrontEndBridge(previous_);
    GetInstallerEngine().SetStopRequested(false);
    ScopeFixture::TearDown();
  }

  VKATarget* Make(const std::string& relative, int32_t vkaVersion = 0) {
    return VKATarget::Create(Path(relative).c_str(), vkaVersion, conflict_, &uninstall_, "");
  }

  // Writes one whole entry through the per-file protocol.
  static InstallerStatus WriteEntry(RepackTarget* target, const char* name, const std::string& data,
                                    const char* options = "") {
    RepackTarget::OpenResult opened = target->Open(name, "", static_cast<uint32_t>(data.size()), options, 0);
    if (opened.status.IsError()) return opened.status;
    InstallerStatus status;
    if (!data.empty()) status = target->Write(opened.handle, data.data(), static_cast<uint32_t>(data.size()), -1);
    if (status.IsError()) {
      target->Abort(opened.handle);
      return status;
    }
    return target->Close(opened.handle);
  }

  // The archive as the library reads it back: name -> contents, and the names of delete markers.
  struct ReadBack {
    bool opened = false;
    std::map<std::string, std::string> files;
    std::set<std::string> markers;
  };
  static ReadBack Read(const std::string& path) {
    ReadBack back;
    VKAArchive archive;
    if (archive.Open(path.c_str(), 0, 0).IsError()) return back;
    back.opened = true;
    VKAEnumerator enumerator;
    EXPECT_EQ(
        enumerator.Open(archive.GetHandle(), "", kEnumerateFiles | kEnumerateRecursive | kEnumerateDeleteMarkers).code,
        0);
    for (;;) {
      std::string name;
      bool marker = false;
      EXPECT_EQ(enumerator.Enumerate(name, marker).code, 0);
      if (name.empty()) break;
      if (marker) {
        back.markers.insert(name);
        continue;
      }
      Kestrune::Util::Buffer<0, uint8_t> buffer;
      EXPECT_EQ(VKAFile::LoadFileFromArchive(name.c_str(), archive.GetHandle(), buffer).code, 0) << name;
      back.files[name] = std::string(reinterpret_cast<char*>(buffer.data), buffer.size);
    }
    return back;
  }

  ConflictResolution conflict_;
  UninstallInfo uninstall_;
  RecordingBridge bridge_;
  FrontEndBridge* previous_ = nullptr;
};

TEST_F(VKATargetTest, NewArchiveHoldsFilesEmptyFilesAndDeleteMarkers) {
  for (int32_t version : {0, 3}) {
    SCOPED_TRACE(version);
    const std::string relative = "New" + std::to_string(version) + ".vka";
    VKATarget* target = Make(relative, version);
    EXPECT_FALSE(std::filesystem::exists(Path(relative)));
    ASSERT_EQ(WriteEntry(target, "Data\\a.txt", "alpha alpha alpha").code, 0);
    // The empty-file converter: an entry of 0 bytes, opened and closed.
    ASSERT_EQ(WriteEntry(target, "Data\\empty.txt", "").code, 0);
    // The delete-marker converter: a marker in the target's archive.
    ArchiveHandle archive = 0;
    ASSERT_EQ(target->GetVKAArchive(&archive).code, 0);
    EXPECT_EQ(SFileGetCreateMD5BlockSize(archive), version == 3 ? 16384u : 0u);
    EXPECT_EQ(System_Vekka::GetArchivePtr(archive, false)->hashTable.size(), 16384u);
    ASSERT_TRUE(SFileCreateDeleteMarker(archive, "Data\\gone.txt"));
    ASSERT_EQ(target->ReleaseTarget().code, 0);

    const ReadBack back = Read(Path(relative));
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.files,
              (std::map<std::string, std::string>{{"Data\\a.txt", "alpha alpha alpha"}, {"Data\\empty.txt", ""}}));
    EXPECT_EQ(back.markers, (std::set<std::string>{"Data\\gone.txt"}));
    // The whole new file counts as consumed space.
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, std::filesystem::file_size(Path(relative)));
    GetInstallerState().consumedDiskSpace = 0;
  }
}

TEST_F(VKATargetTest, ExistingArchiveIsExtended) {
  MakeArchive("Old.vka", {{"old.txt", "old"}});
  const uint64_t before = std::filesystem::file_size(Path("Old.vka"));
  VKATarget* target = Make("Old.vka");
  ASSERT_EQ(WriteEntry(target, "new.txt", std::string(3000, 'n')).code, 0);
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  const ReadBack back = Read(Path("Old.vka"));
  EXPECT_EQ(back.files, (std::map<std::string, std::string>{{"old.txt", "old"}, {"new.txt", std::string(3000, 'n')}}));
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, std::filesystem::file_size(Path("Old.vka")) - before);
}

// An archive that shrinks gives space back, but the total never wraps below nothing.
TEST_F(VKATargetTest, ShrinkingArchiveNeverWrapsTheConsumedTotal) {
  MakeArchive("Shrink.vka", {{"a.txt", "a"}, {"z.bin", std::string(200000, 'z')}});
  const uint64_t before = std::filesystem::file_size(Path("Shrink.vka"));
  VKATarget* target = Make("Shrink.vka");
  ArchiveHandle archive = 0;
  ASSERT_EQ(target->GetVKAArchive(&archive).code, 0);
  ASSERT_NE(SFileRemoveFile(archive, "z.bin", 0), 0u);
  GetInstallerState().consumedDiskSpace = 100;
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  const uint64_t after = std::filesystem::file_size(Path("Shrink.vka"));
  ASSERT_LT(after + 100, before);
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
  EXPECT_EQ(Read(Path("Shrink.vka")).files, (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(VKATargetTest, CopiesAndCompressorStreams) {
  const std::string source = MakeArchive("Source.vka", {{"copied.txt", std::string(20000, 'c')}});
  VKAArchive archive;
  ASSERT_EQ(archive.Open(source.c_str(), 0, 0).code, 0);
  VKAFile file;
  ASSERT_EQ(file.Open("copied.txt", archive.GetHandle()).code, 0);
  VKATarget* target = Make("Copies.vka");
  ASSERT_EQ(target->DoVKACopy(file, "Data\\copied.txt").code, 0);
  IOUnit* compressor = nullptr;
  ASSERT_EQ(target->OpenCompressor(100, 0x200, &compressor).code, 0);
  EXPECT_NE(compressor, nullptr);
  IOUnit::Release(compressor);
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  EXPECT_EQ(Read(Path("Copies.vka")).files,
            (std::map<std::string, std::string>{{"Data\\copied.txt", std::string(20000, 'c')}}));
}

// The archive's file cannot be had at the release (here: its handle was closed behind the target's
// back): the release reports it and the target still goes (the leak check of the sanitizer build
// would see it stay).
TEST_F(VKATargetTest, ReleaseWithoutTheArchiveFileStillDeletesTheTarget) {
  VKATarget* target = Make("Gone.vka");
  ASSERT_EQ(WriteEntry(target, "a.txt", "a").code, 0);
  ArchiveHandle archive = 0;
  ASSERT_EQ(target->GetVKAArchive(&archive).code, 0);
  ASSERT_TRUE(SFileCloseArchive(archive));
  GetInstallerState().consumedDiskSpace = 0;
  const InstallerStatus released = target->ReleaseTarget();
  EXPECT_EQ(released.code, 3);
  EXPECT_EQ(
      released.message,
      FormatLocalizedString("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (VKATarget::ReleaseTarget)",
                            Path("Gone.vka").c_str()));
  EXPECT_EQ(released.action.code, kActionFileOperation);
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
  EXPECT_EQ(Read(Path("Gone.vka")).files, (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(VKATargetTest, CommandLineOptionsChooseChecksums) {
  struct Case {
    std::vector<std::string> arguments;
    uint32_t checksumFlags;
  } cases[] = {
      {{}, 5},
      {{"--noverify", "1"}, 5},
      {{"--nondestructive", "1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checksumFlags);
    SetCommandLine(c.arguments);
    VKATarget* target = Make("Options.vka");
    ArchiveHandle archive = 0;
    ASSERT_EQ(target->GetVKAArchive(&archive).code, 0);
    uint32_t flags = 0;
    EXPECT_TRUE(SFileGetChecksumFlags(archive, &flags));
    EXPECT_EQ(flags, c.checksumFlags);
    // The archive is opened once for the target.
    ArchiveHandle again = 0;
    EXPECT_EQ(target->GetVKAArchive(&again).code, 0);
    EXPECT_EQ(again, archive);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
  }
}

TEST_F(VKATargetTest, DeleteMarkerOptionThenTheEntry) {
  VKATarget* target = Make("Marker.vka");
  ASSERT_EQ(WriteEntry(target, "x.txt", "xx", "delete_marker/1").code, 0);
  // An empty value, or the key after an empty pair, makes no marker.
  ASSERT_EQ(WriteEntry(target, "y.txt", "yy", "delete_marker/").code, 0);
  ASSERT_EQ(WriteEntry(target, "z.txt", "zz", "a//delete_marker/1").code, 0);
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  const ReadBack back = Read(Path("Marker.vka"));
  EXPECT_EQ(back.files, (std::map<std::string, std::string>{{"x.txt", "xx"}, {"y.txt", "yy"}, {"z.txt", "zz"}}));
}

TEST_F(VKATargetTest, FailedEntries) {
  VKATarget* target = Make("Failures.vka");
  // No name: nothing is created.
  RepackTarget::OpenResult unnamed = target->Open("", "", 0, "", 0);
  EXPECT_EQ(unnamed.status.code, 3);
  EXPECT_EQ(unnamed.handle, nullptr);
  EXPECT_EQ(unnamed.status.action.code, kActionFileOperation);
  EXPECT_EQ(unnamed.status.message,
            FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (VKATarget::Open/path)", "<unknown>"));

  // A write past the entry's size fails; the abort leaves no entry of that name.
  RepackTarget::OpenResult opened = target->Open("over.txt", "", 4, "", 0);
  ASSERT_EQ(opened.status.code, 0);
  const std::string ten(10, 'o');
  const InstallerStatus written = target->Write(opened.handle, ten.data(), 10, -1);
  EXPECT_EQ(written.code, 3);
  EXPECT_NE(written.message.find("(VKATarget::Write/SFileWriteFile)"), std::string::npos);
  EXPECT_EQ(target->Abort(opened.handle).code, 0);

  // An entry closed before all the bytes it was opened with is a failed file, stored or compressed, not
  // a shorter one.
  for (const char* name : {"short.txt", "short.bik"}) {
    SCOPED_TRACE(name);
    RepackTarget::OpenResult shortened = target->Open(name, "", 20000, "", 0);
    ASSERT_EQ(shortened.status.code, 0);
    const std::string half(10000, 'h');
    EXPECT_EQ(target->Write(shortened.handle, half.data(), 10000, -1).code, 0);
    const InstallerStatus closed = target->Close(shortened.handle);
    EXPECT_EQ(closed.code, 3);
    EXPECT_NE(closed.message.find("(VKATarget::Close)"), std::string::npos) << closed.message;
  }

  ASSERT_EQ(WriteEntry(target, "kept.txt", "kept").code, 0);
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  const ReadBack back = Read(Path("Failures.vka"));
  EXPECT_EQ(back.files, (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
}

// An entry whose stored form would pass the 4 GiB that an entry's sector offsets hold fails its write,
// naming the entry, the archive and why, and leaves no entry. Its second sector is made to start just
// below 4 GiB, as in a file of almost 4 GiB that does not compress (the archive stays sparse).
TEST_F(VKATargetTest, AnEntryWhoseStoredFormPassesFourGiBFailsWithTheReason) {
  VKATarget* target = Make("Large.vka");
  ASSERT_EQ(WriteEntry(target, "kept.txt", "kept").code, 0);
  std::mt19937 noise(7);
  std::string data(3 * 65536, '\0');
  for (char& c : data) c = static_cast<char>(noise());
  RepackTarget::OpenResult opened = target->Open("Data\\big.txt", "", static_cast<uint32_t>(data.size()), "", 0);
  ASSERT_EQ(opened.status.code, 0);
  auto* writer = dynamic_cast<System_Vekka::SectorReadWriteHandler*>(opened.handle->Object()->handler);
  ASSERT_NE(writer, nullptr) << "a .txt entry is compressed";
  const uint32_t sector = writer->sectorSize;
  ASSERT_LT(sector, data.size() / 2);
  ASSERT_EQ(target->Write(opened.handle, data.data(), sector, -1).code, 0);
  writer->sectorTable[1] = static_cast<uint32_t>((uint64_t{1} << 32) - sector);
  const InstallerStatus written =
      target->Write(opened.handle, data.data() + sector, static_cast<uint32_t>(data.size() - sector), -1);
  EXPECT_EQ(written.code, 3);
  EXPECT_EQ(written.message,
            FormatLocalizedString("{CouldntWrite%sIn%sBecause%s}", "Data\\big.txt", Path("Large.vka").c_str(),
                                  "its stored form would exceed the 4 GiB an archive entry can hold") +
                " (VKATarget::Write/SFileWriteFile)");
  EXPECT_EQ(target->Abort(opened.handle).code, 0);
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  const ReadBack back = Read(Path("Large.vka"));
  EXPECT_EQ(back.files, (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
}

TEST_F(VKATargetTest, ArchiveThatCannotBeOpened) {
  WriteFile("NotAnArchive.vka", std::string(1000, 'j'));
  for (const char* relative : {"Missing/Folder/New.vka", "NotAnArchive.vka"}) {
    SCOPED_TRACE(relative);
    VKATarget* target = Make(relative);
    for (int attempt = 0; attempt < 2; ++attempt) {
      RepackTarget::OpenResult opened = target->Open("a.txt", "", 1, "", 0);
      EXPECT_EQ(opened.status.code, 3);
      EXPECT_EQ(opened.handle, nullptr);
      // The text of the failed creation, the Action of the archive error.
      EXPECT_NE(opened.status.message.find("(VKATarget::Write/SFileCreateFile)"), std::string::npos);
      EXPECT_EQ(opened.status.action.code, kActionFileOperation);
    }
    IOUnit* compressor = nullptr;
    EXPECT_EQ(target->OpenCompressor(10, 0, &compressor).code, 3);
    EXPECT_EQ(compressor, nullptr);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
  }
  EXPECT_EQ(std::filesystem::file_size(Path("NotAnArchive.vka")), 1000u);
}

TEST_F(VKATargetTest, StopDiscardsTheRunsChanges) {
  MakeArchive("Stopped.vka", {{"old.txt", "old"}});
  VKATarget* target = Make("Stopped.vka");
  ASSERT_EQ(WriteEntry(target, "new.txt", "new").code, 0);
  GetInstallerEngine().SetStopRequested(true);
  EXPECT_EQ(target->ReleaseTarget().code, 0);
  GetInstallerEngine().SetStopRequested(false);
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
  const ReadBack back = Read(Path("Stopped.vka"));
  EXPECT_EQ(back.files, (std::map<std::string, std::string>{{"old.txt", "old"}}));
}

TEST_F(VKATargetTest, ProgressTextEndsAfterTheArchiveExtension) {
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {
      {"Game.VKA.part", "Game.VKA|{Installing%s}"},
      {"Sound.vka", "Sound.vka|{Installing%s}"},
      {"Plain.bin", "Plain.bin|{Installing%s}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bridge_.texts.clear();
    VKATarget* target = Make(c.file);
    ASSERT_EQ(WriteEntry(target, "a", "a").code, 0);
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    EXPECT_EQ(bridge_.texts, std::vector<std::string>{c.shown});
  }
  // A target that never opened its archive only deletes itself.
  bridge_.texts.clear();
  EXPECT_EQ(Make("Unused.vka")->ReleaseTarget().code, 0);
  EXPECT_TRUE(bridge_.texts.empty());
  EXPECT_FALSE(std::filesystem::exists(Path("Unused.vka")));
}

TEST_F(VKATargetTest, ConflictCheckRegistersTheArchive) {
  GetInstallerState().passNumber = 1;
  const std::string path = ScopeFolder() + "Registered.vka";
  VKATarget* target = VKATarget::Create(path.c_str(), 0, conflict_, &uninstall_, "");
  EXPECT_EQ(target->ConflictCheckTarget().code, 0);
  EXPECT_EQ(ConflictManager::Get().GetObjectType(1, path), ConflictManager::typeFile);
  EXPECT_EQ(target->ReleaseTarget().code, 0);
  EXPECT_FALSE(std::filesystem::exists(Path("Registered.vka")));
}

TEST_F(VKATargetTest, ExtensionRule) {
  struct Case {
    const char* name;
    bool compressed;
  } cases[] = {
      {"readme.TXT", true}, {"movie.BIK", false}, {"music.ogg", false}, {"noextension", true},
      {"a.wav_", false},    {"b.wav", false},     {"c.vka", false},     {"Data.ogg\\file", true},
  };
  VKATarget* target = Make("Rule.vka");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(target->GetFileFlags(c.name, 1), c.compressed ? 0x201u : 1u);
    EXPECT_EQ(RepackTarget::CompressUnlessIncompressible(c.name, 0), c.compressed ? 0x200u : 0u);
  }
  EXPECT_TRUE(target->TakesCompressedData());
  EXPECT_FALSE(target->ToleratesErrors());
  EXPECT_FLOAT_EQ(target->GetDurationFactor(), 6.0f);
  EXPECT_FLOAT_EQ(target->GetDiskSizeFactor(), 0.5f);
  EXPECT_EQ(target->ReleaseTarget().code, 0);
}

// A kind that keeps the interface's defaults.
class PlainTarget : public RepackTarget {
 public:
  bool WritesNamedOutputs() override { return true; }
  InstallerStatus ConflictCheck(const char*) override { return InstallerStatus(); }
  InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
  OpenResult Open(const char*, const char*, uint32_t, const char*, uint32_t) override { return OpenResult(); }
  InstallerStatus Write(IOUnit*, const void*, uint32_t, int64_t) override { return InstallerStatus(); }
  InstallerStatus Close(IOUnit*) override { return InstallerStatus(); }
  InstallerStatus Abort(IOUnit*) override { return InstallerStatus(); }
  InstallerStatus Preflight(const char*) override { return InstallerStatus(); }
  InstallerStatus Postflight(const char*) override { return InstallerStatus(); }
  InstallerStatus ReleaseTarget() override {
    delete this;
    return InstallerStatus();
  }
  float GetDurationFactor() override { return 1.0f; }
  float GetDiskSizeFactor() override { return 1.0f; }
};

TEST_F(VKATargetTest, InterfaceDefaults) {
  PlainTarget target;
  EXPECT_FALSE(target.TakesCompressedData());
  EXPECT_FALSE(target.ToleratesErrors());
  EXPECT_EQ(target.GetFileFlags("a.txt", 1), 1u);
  IOUnit* unit = reinterpret_cast<IOUnit*>(&target);
  ArchiveHandle archive = 1;
  VKAFile file;
  const struct {
    InstallerStatus status;
    const char* message;
  } cases[] = {
      {target.OpenCompressor(1, 0, &unit), "Current target is not an VKA archive. (RepackTarget::OpenCompressor)"},
      {target.DoVKACopy(file, "a"), "Current target is not an VKA archive. (RepackTarget::DoVKACopy)"},
      {target.GetVKAArchive(&archive), "Current target is not an VKA archive. (RepackTarget::GetVKAArchive)"},
      {target.SetBitField(), "Current target does not support BitFields. (RepackTarget::SetBitField)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.code, 3);
    EXPECT_EQ(c.status.message, c.message);
    EXPECT_EQ(c.status.action.code, kActionGenericError);
  }
  EXPECT_EQ(unit, nullptr);
  EXPECT_EQ(archive, 0u);
}

// A child process under a file-size limit writes an entry that does not fit: the target reports the
// failure (in the write, the close or the release) instead of success.
TEST_F(VKATargetTest, FileSizeLimitIsReportedAsAFailure) {
  const std::string path = Path("Limited.vka");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    ConflictResolution conflict;
    VKATarget* target = VKATarget::Create(path.c_str(), 0, conflict, &UninstallInfo::Normal, "");
    std::mt19937 random(7);
    std::string data(1 << 20, '\0');
    for (char& c : data) c = static_cast<char>(random());
    // Stored as it is (".bik" is not compressed), so the bytes cannot shrink below the limit.
    const InstallerStatus written = WriteEntry(target, "big.bik", data);
    const InstallerStatus released = target->ReleaseTarget();
    _exit(written.IsError() || released.IsError() ? 10 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10);
  // Whatever is on the disk is no archive holding the whole entry.
  const ReadBack back = Read(path);
  EXPECT_EQ(back.files.count("big.bik"), 0u);
}

// The install thread (graph building) and the write thread (the first Open) may ask for the archive
// at the same time: it is opened once and both get it.
TEST_F(VKATargetTest, ArchiveOpensOnceForTwoThreads) {
  for (int round = 0; round < 20; ++round) {
    const std::string relative = "Threads" + std::to_string(round) + ".vka";
    VKATarget* target = Make(relative);
    ArchiveHandle first = 0;
    ArchiveHandle second = 0;
    std::thread writer([&] { target->GetVKAArchive(&first); });
    target->GetVKAArchive(&second);
    writer.join();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    ASSERT_EQ(target->ReleaseTarget().code, 0);
    EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
  }
}

}  // namespace
