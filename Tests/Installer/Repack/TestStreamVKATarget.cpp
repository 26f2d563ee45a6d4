// The random-access archive target: outputs written in place at their offsets through the archive
// file's one unit, the compression rule with its sound-file exceptions, the conflict registration of
// an existing archive, the manifest item kept while the scope runs, a stop that discards the archive's
// own changes, an archive that cannot be opened, and a write that meets a file-size limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "../Operations/ScopeTestSupport.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Repack/StreamVKATarget.h"
#include "Repack/VKAWrappers.h"

namespace {

namespace M = Kestrune::Streaming::Manifests;

// Make hands the target the fixture's own uninstall_ by address, so the member must outlive the
// target. The fixture does not track what it makes: each test ends its target with ReleaseTarget.
class StreamVKATargetTest : public ScopeTest::ScopeFixture {
 protected:
  // The stop request and the "UpgradeInstall" condition are global, and a failed ASSERT leaves a
  // test before it can set them back, so they are cleared here for the next test.
  void TearDown() override {
    GetInstallerEngine().SetStopRequested(false);
    Conditions::Set("UpgradeInstall", false);
    ScopeFixture::TearDown();
  }
  RandomAccessVKATarget* Make(const std::string& relative) {
    return RandomAccessVKATarget::Create(Path(relative).c_str(), conflict_, &uninstall_);
  }
  // Reads the raw file, past any archive or streaming code. The result always has count
  // characters: where the file ends early, the rest stay zero.
  std::string ReadBytes(const std::string& relative, uint64_t offset, size_t count) const {
    std::ifstream in(Path(relative), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(count, '\0');
    in.read(out.data(), static_cast<std::streamsize>(count));
    return out;
  }
  // An archive with one stored entry large enough to write into.
  std::string MakeStreamedArchive(const std::string& relative) {
    // The 100,000 bytes of filler give the tests room to overwrite offsets such as 1000 and 50000
    // without growing the file; "keep.txt" is the entry that the stop test removes.
    return MakeArchive(relative, {{"filler.bin", std::string(100000, 'f')}, {"keep.txt", "keep"}});
  }
  // Searches the conflict manager's dump for the bare file name, so the folder and the path style
  // do not matter, but a longer name that contains it would match too.
  bool Registered(const std::string& relative) {
    return ConflictManager::Get().DumpText().find(std::filesystem::path(relative).filename().string()) !=
           std::string::npos;
  }

  ConflictResolution conflict_;
  UninstallInfo uninstall_;
};

TEST_F(StreamVKATargetTest, OutputsShareTheArchiveFileAndLandAtTheirOffsets) {
  MakeStreamedArchive("Stream.vka");
  const uint64_t size = std::filesystem::file_size(Path("Stream.vka"));
  RandomAccessVKATarget* target = Make("Stream.vka");
  RepackTarget::OpenResult a = target->Open("Data\\a.txt", "", 10, "", 0);
  RepackTarget::OpenResult b = target->Open("Data\\b.txt", "", 10, "", 0);
  ASSERT_EQ(a.status.code, 0);
  ASSERT_EQ(b.status.code, 0);
  ASSERT_NE(a.handle, nullptr);
  // Both outputs get the same unit, so only the offset given to each Write keeps them apart.
  EXPECT_EQ(a.handle, b.handle);
  // The first output fills bytes 1000 to 3999 and the second, 13 bytes long, 50000 to 50012: the
  // two neither overlap nor reach the end of the archive.
  const std::string first(3000, 'A'), second = "second output";
  ASSERT_EQ(target->Write(a.handle, first.data(), uint32_t(first.size()), 1000).code, 0);
  ASSERT_EQ(target->Write(b.handle, second.data(), uint32_t(second.size()), 50000).code, 0);
  // Close and Abort leave what was written in place.
  EXPECT_EQ(target->Close(a.handle).code, 0);
  EXPECT_EQ(target->Abort(b.handle).code, 0);
  ASSERT_EQ(target->ReleaseTarget().code, 0);
  EXPECT_EQ(ReadBytes("Stream.vka", 1000, first.size()), first);
  EXPECT_EQ(ReadBytes("Stream.vka", 50000, second.size()), second);
  // Writing in place replaces bytes that were already there, so neither the file nor the count of
  // consumed space grows.
  EXPECT_EQ(std::filesystem::file_size(Path("Stream.vka")), size);
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
}

TEST_F(StreamVKATargetTest, WritesWithoutAnOffsetOrAHandleFail) {
  MakeStreamedArchive("Stream.vka");
  RandomAccessVKATarget* target = Make("Stream.vka");
  RepackTarget::OpenResult opened = target->Open("x", "", 0, "", 0);
  ASSERT_EQ(opened.status.code, 0);
  const char byte = 'x';
  // Each round has one fault only: the valid handle comes with offset -1, the null handle with the
  // valid offset 0.
  for (IOUnit* handle : {opened.handle, static_cast<IOUnit*>(nullptr)}) {
    const InstallerStatus status = target->Write(handle, &byte, 1, handle != nullptr ? -1 : 0);
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.action.code, kActionFileOperation);
  }
  EXPECT_EQ(target->ReleaseTarget().code, 0);
}

TEST_F(StreamVKATargetTest, CompressionRuleAndSoundFileExceptions) {
  // This archive is never created: the flags depend on the name alone, and a target that opened
  // nothing still releases with 0.
  RandomAccessVKATarget* target = Make("Unused.vka");
  struct Case {
    const char* name;
    bool compressed;
  };
  // The exceptions match without regard to case or folder, and the number before the extension may
  // have more than one digit. They lift only the rule that stores ogg files; a name without an
  // extension is compressed anyway.
  const Case cases[] = {
      {"Sound\\Emitter_RMC_PaleBastion_OneShot.3.ogg", true},
      {"SOUND\\deep\\emitter_rmc_palebastion_oneshot.3.OGG", true},
      {"UndeadIceTrollDeath.1.ogg", true},
      {"Emitter_RMC_PaleBastion_OneShot.10.ogg", true},
      {"Sound\\Other.ogg", false},
      {"Sound\\Emitter_RMC_PaleBastion_OneShot.3.wav", false},  // stored extension, not ogg
      {"Textures\\a.png", false},
      {"Data\\table.dbc", true},
      {"noextension", true},
  };
  for (const Case& c : cases) {
    // The flags passed in are kept and 0x200 is added for a compressed file: 0x4 becomes 0x204,
    // while a stored file keeps 0x4.
    EXPECT_EQ(target->GetFileFlags(c.name, 0x4), c.compressed ? 0x204u : 0x4u) << c.name;
  }
  EXPECT_TRUE(target->ToleratesErrors());
  EXPECT_TRUE(target->TakesCompressedData());
  EXPECT_FLOAT_EQ(target->GetDurationFactor(), 6.0f);
  EXPECT_FLOAT_EQ(target->GetDiskSizeFactor(), 0.5f);
  EXPECT_EQ(target->ReleaseTarget().code, 0);
}

TEST_F(StreamVKATargetTest, ExistingArchiveIsRegisteredOnlyForAnUpgrade) {
  struct Case {
    bool exists;
    bool upgrade;
    bool registered;
  };
  // An archive is registered unless it exists and the install is no upgrade; in that one case it
  // is filled where it lies and nothing is replaced.
  const Case cases[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exists << c.upgrade);
    // Each case needs a clean start: a registration left by an earlier one would make Registered
    // true, and a file left on disk would spoil the cases where none exists.
    ConflictManager::Get().Reset();
    std::filesystem::remove(Path("Conflict.vka"));
    if (c.exists) MakeStreamedArchive("Conflict.vka");
    Conditions::Set("UpgradeInstall", c.upgrade);
    // The registration goes under the current pass, which is why GetObjectType is asked about pass
    // 1 below.
    GetInstallerState().passNumber = 1;
    const std::string path = ScopeFolder() + "Conflict.vka";
    RandomAccessVKATarget* target = RandomAccessVKATarget::Create(path.c_str(), conflict_, &uninstall_);
    const InstallerStatus checked = target->ConflictCheckTarget();
    // Replacing an existing file is a warning of the conflict manager, not an error.
    EXPECT_EQ(checked.code, c.exists && c.upgrade ? 2 : 0) << checked.message;
    EXPECT_EQ(Registered("Conflict.vka"), c.registered);
    if (c.registered) {
      EXPECT_EQ(ConflictManager::Get().GetObjectType(1, path), ConflictManager::typeFile);
    }
    EXPECT_EQ(target->ReleaseTarget().code, 0);
  }
}

TEST_F(StreamVKATargetTest, ManifestItemLivesUntilTheRelease) {
  MakeStreamedArchive("Stream.vka");
  const std::string before = ReadBytes("Stream.vka", 0, 200000);
  M::FileItem item;
  item.name = M::Text("elsewhere.vka");
  item.size = 12345;
  item.fileVersion = M::Text("7");
  const std::string path = Path("Stream.vka");
  // The manifest set is searched by canonical path, while the stored item's own key field holds
  // the path as it was given to AddManifestFileItem.
  const M::Text key = Kestrune::Streaming::GetCanonicalPath(path.c_str());
  RandomAccessVKATarget* target = Make("Stream.vka");
  target->AddManifestFileItem(path.c_str(), &item);
  const auto stored = M::GetManifestSet()->FindFileItem(key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->key.c_str()), path);
  EXPECT_EQ(std::string(stored->name.c_str()), "elsewhere.vka");  // the name on the servers stays
  EXPECT_EQ(std::string(stored->absolutePath.c_str()), std::string(M::MakeAbsolutePath(M::Text(path.c_str())).c_str()));
  EXPECT_EQ(stored->size, 12345);
  // Nothing was opened: the release only removes the item.
  EXPECT_EQ(target->ReleaseTarget().code, 0);
  EXPECT_FALSE(M::GetManifestSet()->FindFileItem(key).has_value());
  EXPECT_EQ(ReadBytes("Stream.vka", 0, 200000), before);
}

TEST_F(StreamVKATargetTest, StopDiscardsTheArchivesOwnChanges) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop);
    // Made anew in each round, so that "keep.txt" is there to remove whatever the round before
    // did.
    MakeStreamedArchive("Stop.vka");
    RandomAccessVKATarget* target = Make("Stop.vka");
    ArchiveHandle archive = 0;
    ASSERT_EQ(target->GetVKAArchive(&archive).code, 0);
    ASSERT_NE(SFileRemoveFile(archive, "keep.txt", 0), 0u);
    // The removal is still pending in the open archive here. The release looks at the stop request
    // to decide whether to write it out, so the flag must be set before that call.
    GetInstallerEngine().SetStopRequested(stop);
    EXPECT_EQ(target->ReleaseTarget().code, 0);
    GetInstallerEngine().SetStopRequested(false);
    VKAArchive reopened;
    ASSERT_EQ(reopened.Open(Path("Stop.vka").c_str(), 0, 0).code, 0);
    VKAFile file;
    // After a stop the removal was dropped and "keep.txt" still opens; without one it was written
    // and the open fails.
    EXPECT_EQ(file.Open("keep.txt", reopened.GetHandle()).IsError(), !stop);
  }
}

TEST_F(StreamVKATargetTest, AnArchiveThatCannotBeOpenedFailsEveryCallUntilItExists) {
  RandomAccessVKATarget* target = Make("Late.vka");
  // Two attempts show that a failure is reported afresh by every call and leaves no handle behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RepackTarget::OpenResult opened = target->Open("a", "", 0, "", 0);
    EXPECT_EQ(opened.status.code, 3);
    EXPECT_EQ(opened.handle, nullptr);
    EXPECT_NE(opened.status.message.find("(RandomAccessVKATarget::GetVKAArchive)"), std::string::npos);
    EXPECT_NE(opened.status.message.find(Path("Late.vka")), std::string::npos);
    IOUnit* compressor = nullptr;
    EXPECT_EQ(target->OpenCompressor(10, 0x200, &compressor).code, 3);
    EXPECT_EQ(compressor, nullptr);
  }
  // The same target works once the file exists, so it must not remember the earlier failures.
  MakeStreamedArchive("Late.vka");
  RepackTarget::OpenResult opened = target->Open("a", "", 0, "", 0);
  EXPECT_EQ(opened.status.code, 0);
  EXPECT_NE(opened.handle, nullptr);
  IOUnit* compressor = nullptr;
  ASSERT_EQ(target->OpenCompressor(100, 0x200, &compressor).code, 0);
  EXPECT_NE(compressor, nullptr);
  // The compressor belongs to the caller, unlike the shared unit from Open, and is given back
  // before the target goes.
  IOUnit::Release(compressor);
  EXPECT_EQ(target->ReleaseTarget().code, 0);
}

// A write past a file-size limit (in a child, which takes the limit) fails with the target's error.
TEST_F(StreamVKATargetTest, WriteBeyondAFileSizeLimitIsAnError) {
  MakeStreamedArchive("Limit.vka");
  // The limit holds for a whole process and its lowered hard value cannot normally be raised
  // again, so only a child may take it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would kill the child at the write; ignored, it lets the write fail
    // with an error that the target can report.
    signal(SIGXFSZ, SIG_IGN);
    RandomAccessVKATarget* target = Make("Limit.vka");
    RepackTarget::OpenResult opened = target->Open("a", "", 0, "", 0);
    // Each step has its own exit code, which names the failing step to the parent. _exit also
    // keeps the child from running the test framework's and the fixture's cleanup.
    if (opened.status.code != 0) _exit(2);
    // The write at 1000 ends below 60000 and passes. The one at 70000 still lies inside the
    // archive, so the limit alone makes it fail.
    const rlimit limit{60000, 60000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const std::string bytes(1000, 'z');
    if (target->Write(opened.handle, bytes.data(), 1000, 1000).code != 0) _exit(4);
    const InstallerStatus beyond = target->Write(opened.handle, bytes.data(), 1000, 70000);
    if (beyond.code != 3 || beyond.message.find("(RandomAccessVKATarget::Write)") == std::string::npos) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;

// The archive streamed from nginx: with the layer's write switch on, the target's writes land in the
// partial file and the blocks they cover are present, so they are never fetched.
class StreamedArchiveTarget : public StreamVKATargetTest {
 protected:
  // Streaming is shut down before the server it fetches from, and both before the base fixture
  // cleans up.
  void TearDown() override {
    St::SetStreamingWritesEnabled(false);
    St::ShutdownStreaming();
    nginx_.Stop();
    StreamVKATargetTest::TearDown();
  }
  StreamingTest::NginxServer nginx_;
};

TEST_F(StreamedArchiveTarget, WritesLandInThePartialFileWithTheirBlocksPresent) {
  // Built in another folder, so that data/Stream.vka has no local copy and must come from the
  // streaming layer.
  const std::string made = MakeStreamedArchive("made/Stream.vka");
  std::ifstream in(made, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  ASSERT_TRUE(nginx_.Start(false, &error)) << error;
  nginx_.Put("Stream.vka", archive);
  WriteFile("data/game.mfil", StreamingTest::VersionTwoManifest(
                                  nginx_.Url(""), "", {{"Stream.vka", "Stream.vka", int64_t(archive.size()), ""}}));
  ASSERT_TRUE(St::InitializeStreaming(Path("data/game.mfil").c_str(), nullptr));
  St::SetStreamingWritesEnabled(true);

  RandomAccessVKATarget* target = Make("data/Stream.vka");
  RepackTarget::OpenResult a = target->Open("Data\\a.txt", "", 0, "", 0);
  RepackTarget::OpenResult b = target->Open("Data\\b.txt", "", 0, "", 0);
  ASSERT_EQ(a.status.code, 0) << a.status.message;
  ASSERT_EQ(a.handle, b.handle);
  // Whole, aligned blocks of 16384 bytes: the first output covers block 2, the second blocks 4 and
  // 5, which end at 98304, inside the archive. Block 3 stays unwritten between them.
  const std::string first(16384, 'A'), second(2 * 16384, 'B');
  ASSERT_EQ(target->Write(a.handle, first.data(), uint32_t(first.size()), 2 * 16384).code, 0);
  ASSERT_EQ(target->Write(b.handle, second.data(), uint32_t(second.size()), 4 * 16384).code, 0);
  const std::string path = Path("data/Stream.vka");
  // Asked before the release, while the target still holds the file open, because the streaming
  // layer keeps a file's record only that long.
  EXPECT_EQ(St::GetRangeLocalityByName(path.c_str(), 2 * 16384, 16384), 1);
  EXPECT_EQ(St::GetRangeLocalityByName(path.c_str(), 4 * 16384, 2 * 16384), 1);
  EXPECT_EQ(St::GetRangeLocalityByName(path.c_str(), 3 * 16384, 16384), 0);  // between the two: not written
  ASSERT_EQ(target->ReleaseTarget().code, 0);

  F::PosixFile* handle = nullptr;
  // Opened again after the release, so the reads depend on what the partial file kept. The
  // server's copy has other bytes at these offsets, and a fetch would show.
  ASSERT_TRUE(F::Open(path.c_str(), F::kOpenRead, &handle));
  std::string back(first.size(), '\0');
  uint32_t n = uint32_t(back.size());
  ASSERT_TRUE(F::ReadAt(handle, back.data(), 2 * 16384, &n, 0));
  EXPECT_TRUE(back == first);
  back.assign(second.size(), '\0');
  // ReadAt takes the wanted count in n and returns the count read there, so it is set again for
  // the longer second read.
  n = uint32_t(back.size());
  ASSERT_TRUE(F::ReadAt(handle, back.data(), 4 * 16384, &n, 0));
  EXPECT_TRUE(back == second);
  F::Close(handle);
}

}  // namespace
