// Bytes flipped in transit between nginx and the streaming engine (the tests' fault server in
// between): data in the transport layout never takes a wrong block, whole files and every file of an
// archive without MD5 blocks read right, and the header and tables of a plainly served archive, and a
// compressed file whose data fails to expand, are fetched again instead of kept, so neither this run
// nor the next one is left with the damage.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FlippingProxy.h"
#include "Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;
using StreamingTest::FlipOnce;
using StreamingTest::FlippingProxy;

constexpr uint32_t C = St::kChunkSize;

struct Stored {
  std::string name;
  std::string data;
  bool compressed;
};

class WrongBytesTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    std::filesystem::create_directories(At("data"));
    std::string error;
    if (!nginx_.Start(false, &error)) GTEST_SKIP() << error;
  }
  void TearDown() override {
    Stop();
    Kestrune::URL::ShutdownRequests();
    if (proxy_) proxy_->Stop();
    nginx_.Stop();
    F::SetErrorChain(nullptr);
    FileTest::TempFolder::TearDown();
  }

  // Serves through a proxy that changes bodies as the changer says.
  void Proxy(FlippingProxy::Changer changer) {
    proxy_ = std::make_unique<FlippingProxy>(nginx_.Port(), std::move(changer));
    ASSERT_TRUE(proxy_->Start());
  }
  // Streams data/game.bin (size bytes), in the transport layout when transport is set.
  void StartStreaming(uint64_t size, bool transport) {
    std::vector<StreamingTest::ManifestTransport> transports;
    if (transport) transports.push_back({"game.bin", int32_t(C), int32_t(kSplit)});
    Put("data/game.mfil",
        StreamingTest::VersionTwoManifest(proxy_->Location(), "",
                                          {{"game.bin", "game.bin", int64_t(size), transport ? "game.bin" : ""}},
                                          transports));
    ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  }
  void Stop() { St::ShutdownStreaming(); }

  // The whole streamed file in one read.
  std::string ReadWhole(uint64_t size) {
    F::PosixFile* handle = nullptr;
    if (!F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle)) return "(no open)";
    std::string out(size, '\0');
    uint32_t n = uint32_t(size);
    const bool ok = F::ReadAt(handle, out.data(), 0, &n, 0);
    F::Close(handle);
    return ok && n == size ? out : "(read failed)";
  }

  // An archive of the project's writer, version 1 without MD5 blocks, with stored and compressed files.
  std::string MakeArchive(size_t count) {
    files_.clear();
    for (size_t i = 0; i < count; ++i) {
      const bool compressed = i % 2 == 1;
      std::string data = StreamingTest::RandomBytes(300 + (i * 977) % 9000, uint32_t(i + 1));
      if (compressed) data += std::string(2000 + i % 500, char('a' + i % 26));
      files_.push_back({"dir\\file" + std::to_string(i) + ".dat", data, compressed});
    }
    const std::string path = At("archive.vka");
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    for (const Stored& f : files_) {
      IOUnit* unit = nullptr;
      EXPECT_TRUE(SFileCreateFile(archive, f.name.c_str(), uint32_t(f.data.size()),
                                  f.compressed ? System_Vekka::kFileCompress : 0, &unit));
      EXPECT_TRUE(SFileWriteFile(unit, f.data.data(), uint32_t(f.data.size())));
      IOUnit::Release(unit);
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
    const std::string bytes = Get("archive.vka");
    System_Vekka::VKAHeader header;
    EXPECT_EQ(System_Vekka::ParseArchiveHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                               bytes.size(), &header),
              System_Vekka::HeaderCheck::kValid);
    EXPECT_EQ(header.formatVersion, 1);
    EXPECT_EQ(header.md5BlockSize, 0u);
    EXPECT_TRUE(System_Vekka::GetClassicTableRegions(header, 0, header.archiveSize64, bytes.size(), &regions_));
    return bytes;
  }
  // Opens the streamed archive and loads every file: the number that load with wrong bytes or fail.
  size_t WrongFiles() {
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive)) return files_.size() + 1;
    size_t wrong = 0;
    for (const Stored& f : files_) {
      void* buffer = nullptr;
      uint32_t size = 0;
      if (!SFileLoadFile(archive, f.name.c_str(), &buffer, &size, 0, 0)) {
        ++wrong;
        continue;
      }
      wrong += std::string(static_cast<char*>(buffer), size) != f.data;
      Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    }
    SFileCloseArchive(archive);
    return wrong;
  }
  void PutParts(const std::string& data) {
    const std::vector<std::string> parts = StreamingTest::TransportParts(data, C, kSplit);
    for (size_t k = 0; k < parts.size(); ++k) nginx_.Put("game.bin." + std::to_string(k), parts[k]);
  }

  static constexpr size_t kSplit = 16 * C;
  StreamingTest::NginxServer nginx_;
  std::unique_ptr<FlippingProxy> proxy_;
  std::vector<Stored> files_;
  System_Vekka::ClassicTableRegions regions_{};
};

// Flips one byte of the body in each of the first n answers.
FlippingProxy::Changer FlipFirstAnswers(int n) {
  auto left = std::make_shared<int>(n);
  return [left](const std::string&, uint64_t, std::string& body) {
    if (*left <= 0 || body.empty()) return;
    --*left;
    body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x20);
  };
}

TEST_F(WrongBytesTest, AFileInTheTransportLayoutNeverKeepsAFlippedBlock) {
  const std::string data = StreamingTest::RandomBytes(40 * C + 123, 11);
  PutParts(data);
  Proxy(FlipFirstAnswers(4));
  StartStreaming(data.size(), true);
  EXPECT_TRUE(ReadWhole(data.size()) == data);
  Stop();
  // The next run reads the stored bytes, all right, and asks for nothing.
  const size_t requests = proxy_->Count();
  StartStreaming(data.size(), true);
  EXPECT_TRUE(ReadWhole(data.size()) == data);
  EXPECT_EQ(proxy_->Count(), requests);
}

TEST_F(WrongBytesTest, EveryFileOfAnArchiveWithoutMD5BlocksLoadsRightInTheTransportLayout) {
  const std::string bytes = MakeArchive(500);
  PutParts(bytes);
  Proxy(FlipFirstAnswers(12));
  StartStreaming(bytes.size(), true);
  EXPECT_EQ(WrongFiles(), 0u);
  Stop();
  StartStreaming(bytes.size(), true);
  EXPECT_EQ(WrongFiles(), 0u);
}

// A plainly served archive (no digests in transit): bytes of its header, its hash or block table or a
// compressed file's data flipped once are found by the checks the archive carries, fetched again, and
// the archive loads in this run and the next.
TEST_F(WrongBytesTest, AFlippedHeaderTableOrCompressedBlockOfAPlainArchiveIsFetchedAgain) {
  const std::string bytes = MakeArchive(40);
  nginx_.Put("game.bin", bytes);
  // Where the first compressed file's stored bytes lie.
  uint64_t packedData = 0;
  {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(At("archive.vka").c_str(), 0, 0, &archive));
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, files_[1].name.c_str(), nullptr, 0, &unit));
    packedData = IOUnit::GetFileOffset(unit) + IOUnit::GetFileCompressedSize(unit) / 2;
    IOUnit::Release(unit);
    SFileCloseArchive(archive);
  }
  const struct {
    const char* label;
    uint64_t offset;
  } cases[] = {
      {"the header's signature", 1},
      {"the header's hash table position", 16},
      {"the hash table", regions_.hashTable.position + 5},
      {"the block table", regions_.blockTable.position + 5},
      {"a compressed file's data", packedData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(At("data/game.bin"));
    std::filesystem::remove(At("data/game.bin.lock"));
    auto flips = std::make_shared<FlipOnce>(std::vector<uint64_t>{c.offset});
    if (proxy_) proxy_->Stop();
    Proxy([flips](const std::string& target, uint64_t offset, std::string& body) { (*flips)(target, offset, body); });
    StartStreaming(bytes.size(), false);
    EXPECT_EQ(WrongFiles(), 0u);
    proxy_->Count();  // the proxy's answers are done
    EXPECT_TRUE(flips->AllFlipped());
    Stop();
    StartStreaming(bytes.size(), false);
    EXPECT_EQ(WrongFiles(), 0u);
    Stop();
  }
}

// A block table that is wrong on the server itself (one entry that cannot be read) is fetched again
// only while the load has tries left; then it is kept as it is, and the files it places right load.
TEST_F(WrongBytesTest, ABlockTableThatStaysUnreadableIsKeptAfterItsTries) {
  using VekkaTest::ToBytes;
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetVersion(1).SetHashCount(16);
  const std::string good = "the bytes of a file that reads";
  builder.AddFile("good.txt", ToBytes(good));
  builder.AddStoredFile("short.bin", ToBytes(std::string(100, 'x')), 5000, System_Vekka::kFileExists);
  const VekkaTest::Bytes image = builder.Build();
  const std::string bytes(image.begin(), image.end());
  nginx_.Put("game.bin", bytes);
  const uint64_t blockTable = builder.Layout().archiveStart + builder.Layout().blockTablePos;
  // Answers that carried the block table (the changer runs on the proxy's thread).
  auto answers = std::make_shared<std::atomic<int>>(0);
  Proxy([answers, blockTable](const std::string&, uint64_t offset, std::string& body) {
    if (blockTable >= offset && blockTable - offset < body.size()) ++*answers;
  });
  StartStreaming(bytes.size(), false);
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive));
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(archive, "good.txt", &buffer, &size, 0, 0));
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), good);
  Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
  EXPECT_FALSE(SFileLoadFile(archive, "short.bin", &buffer, &size, 0, 0));
  SFileCloseArchive(archive);
  proxy_->Count();  // the proxy's answers are done
  EXPECT_EQ(answers->load(), 3);
}

}  // namespace
