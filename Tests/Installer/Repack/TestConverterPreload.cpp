// Preloads over a streamed archive: a repack input's stored data is fetched ahead at background
// priority without waiting, and becomes local (on a local archive the open alone is the answer); the
// close of an archive scope keeps the archive file referenced while background downloads wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>

#include "Core/Packages/Streaming/Support/RangeServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "RepackTestSupport.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Operations/ArchiveScopes.h"
#include "Repack/DecodeAhead.h"
#include "Repack/Repack.h"

namespace {

using RepackTest::SourceFile;

bool WaitFor(const std::function<bool()>& done) {
  // Polls what the download threads bring about; the bound only keeps a broken build from hanging.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class ConverterPreload : public RepackTest::RepackFixture {
 protected:
  void TearDown() override {
    GetInstallerState().Reset();
    Kestrune::Streaming::ShutdownStreaming();
    if (server_) server_->Stop();
    RepackTest::RepackFixture::TearDown();
  }
  // The file's stored range: 1 local, 0 missing, 2 being fetched.
  static int Locality(ArchiveHandle archive, const char* name) {
    IOUnit* unit = nullptr;
    if (!SFileOpenFileEx(archive, name, nullptr, 0, &unit)) return -1;
    const int locality = SFileGetFileLocality(unit, 5, false);
    IOUnit::Release(unit);
    return locality;
  }
  // Streams source.vka, holding the named file of 300000 bytes (stored with flags), and pushes it
  // opened on channel 0.
  ArchiveHandle StartStreamed(const char* name, uint32_t flags = 0) {
    if (!RepackTest::WriteArchive(At("source.vka"), {{name, RepackTest::Random(300000, 3), flags}})) return 0;
    std::filesystem::create_directories(At("data"));
    std::ifstream in(At("source.vka"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server_ = std::make_unique<StreamingTest::RangeServer>(bytes);
    if (!server_->Start()) return 0;
    std::ofstream(At("data/game.mfil"), std::ios::binary)
        << StreamingTest::VersionTwoManifest(server_->Location(), "",
                                             {{"source.vka", "source.vka", int64_t(bytes.size()), ""}});
    if (!Kestrune::Streaming::InitializeStreaming(At("data/game.mfil").c_str(), nullptr)) return 0;
    Kestrune::Streaming::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(At("data/source.vka").c_str(), 6001, 0, &archive)) return 0;
    if (!GetInstallerState().PushArchive(0, archive)) return 0;
    return archive;
  }
  std::unique_ptr<StreamingTest::RangeServer> server_;
};

TEST_F(ConverterPreload, AStreamedInputIsFetchedAheadWithoutWaiting) {
  const char* name = "Data\\big.bin";
  ArchiveHandle archive = StartStreamed(name);
  ASSERT_NE(archive, 0u);
  ASSERT_EQ(Locality(archive, name), 0);
  const RepackMD5 none{};
  EXPECT_EQ(Converter::Preload(name, none, 0).code, StatusOk);
  EXPECT_TRUE(WaitFor([&] { return Locality(archive, name) == 1; }));
}

TEST_F(ConverterPreload, ClosingAnArchiveScopeKeepsItsFileWhileBackgroundDownloadsWait) {
  const char* name = "Data\\big.bin";
  const ArchiveHandle archive = StartStreamed(name);
  ASSERT_NE(archive, 0u);
  CloseArchive idle;
  ASSERT_TRUE(GetInstallerState().PushArchive(0, 0));  // a null entry above it: nothing to hold
  EXPECT_EQ(idle.Preload().code, StatusOk);
  EXPECT_EQ(idle.heldFile, nullptr);

  // A record waits in the background queue (queued straight onto it, nothing wakes the threads).
  IOUnit* file = nullptr;
  ASSERT_TRUE(SFileGetArchiveFileHandle(archive, &file));
  Kestrune::File::PosixFile* stream = IOUnit::GetStreamHandle(file);
  IOUnit::Release(file);
  ASSERT_TRUE(Kestrune::Streaming::QueueChunkDownload(stream, 6, {16384, 16384, 16384, 16384, Kestrune::Streaming::kLocalityMissing},
                                                      nullptr, 0));
  ASSERT_EQ(Kestrune::Streaming::GetStreamingQueueLength(6), 1u);
  CloseArchive close;
  EXPECT_EQ(close.Preload().code, StatusOk);  // pops and closes the archive
  ASSERT_NE(close.heldFile, nullptr);
  EXPECT_EQ(GetInstallerState().TopArchive(), nullptr);
  EXPECT_TRUE(Kestrune::Streaming::IsStreamHandle(IOUnit::GetStreamHandle(close.heldFile)));
}

// A copy-patch's compressed file in a streamed archive is not decoded ahead while its bytes are still to
// be fetched: they come in the install's order, when the copy-patch runs.
TEST_F(ConverterPreload, AStreamedFileIsNotDecodedAheadBeforeItsBytesAreHere) {
  const char* name = "Data\\big.bin";
  const ArchiveHandle archive = StartStreamed(name, System_Vekka::kFileCompress);
  ASSERT_NE(archive, 0u);
  ASSERT_EQ(Locality(archive, name), 0);
  FileOperation* open = nullptr;
  FileOperation* close = nullptr;
  OpenArchive::Create(open, {});
  CloseArchive::Create(close);
  Repack copy;
  copy.SetType("copypatch");
  copy.SetPathAndChannelForInput(name, 0, 0);
  DecodeAhead::AfterOperation({open, &copy, close}, 0);
  EXPECT_EQ(DecodeAhead::CountReady() + DecodeAhead::CountPending(), 0u);
  EXPECT_EQ(Locality(archive, name), 0);
  delete open;
  delete close;
}

TEST_F(ConverterPreload, ALocalInputIsOnlyOpened) {
  const char* name = "Data\\small.bin";
  ASSERT_TRUE(RepackTest::WriteArchive(At("local.vka"), {{name, RepackTest::Random(5000, 4), 0}}));
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("local.vka").c_str(), 6001, 0, &archive));
  ASSERT_TRUE(GetInstallerState().PushArchive(0, archive));
  const RepackMD5 none{};
  EXPECT_EQ(Converter::Preload(name, none, 0).code, StatusOk);
  EXPECT_GT(Converter::Preload("Data\\missing.bin", none, 0).code, StatusWarning);
}

}  // namespace
