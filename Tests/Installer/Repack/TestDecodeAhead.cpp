// Decoding ahead the files that an archive scope's copy-patches take whole from the archive: which files
// are decoded, that they are the files' plain bytes, that a damaged one is never held, that the held
// bytes stay within the byte budget, and that closing the archive waits for its decodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Engine/InstallerState.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ArchiveScopes.h"
#include "RepackTestSupport.h"
#include "Repack/DecodeAhead.h"
#include "Repack/Repack.h"

namespace {

using RepackTest::Bytes;
using RepackTest::SourceFile;
using System_Vekka::kFileCompress;

class DecodeAheadTest : public RepackTest::RepackFixture {
 protected:
  void TearDown() override {
    GetInstallerState().Reset();
    for (FileOperation* op : operations_) delete op;
    RepackTest::RepackFixture::TearDown();
  }

  // Writes the archive, pushes it on channel 0 as its scope does, and makes the scope's operations:
  // the archive scope, one repack of each file (a copy-patch unless types names another type) and the
  // scope's end.
  ArchiveHandle OpenScope(const std::vector<SourceFile>& files, const std::vector<std::string>& types = {}) {
    const std::string path = At("ahead.vka");
    if (!RepackTest::WriteArchive(path, files)) return 0;
    return PushScope(path, files, types);
  }
  ArchiveHandle PushScope(const std::string& path, const std::vector<SourceFile>& files,
                          const std::vector<std::string>& types = {}) {
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(path.c_str(), 6001, 0, &archive) || !GetInstallerState().PushArchive(0, archive)) return 0;
    FileOperation* open = nullptr;
    OpenArchive::Create(open, {});
    operations_.push_back(open);
    for (size_t i = 0; i < files.size(); ++i) {
      auto* repack = new Repack();
      repack->SetType(i < types.size() ? types[i].c_str() : "copypatch");
      repack->SetPathAndChannelForInput(files[i].name.c_str(), 0, 0);
      repack->SetOutputName(files[i].name.c_str());
      operations_.push_back(repack);
    }
    FileOperation* close = nullptr;
    CloseArchive::Create(close);
    operations_.push_back(close);
    return archive;
  }

  std::vector<FileOperation*> operations_;
};

TEST_F(DecodeAheadTest, TheScopesCompressedCopyPatchFilesAreDecodedAheadAndTakenOnce) {
  const std::vector<SourceFile> files = {{"Data\\a.txt", RepackTest::Compressible(300000, 1), kFileCompress},
                                         {"Data\\b.bin", RepackTest::Random(70000, 2), kFileCompress},
                                         {"Data\\c.txt", RepackTest::Compressible(1, 3), kFileCompress},
                                         {"Data\\stored.bin", RepackTest::Random(50000, 4), 0},
                                         {"Data\\raw.txt", RepackTest::Compressible(40000, 5), kFileCompress},
                                         {"Data\\d.txt", RepackTest::Compressible(90000, 6), kFileCompress}};
  const ArchiveHandle archive = OpenScope(files, {"copypatch", "copypatch", "copypatch", "copypatch", "raw"});
  ASSERT_NE(archive, 0u);
  DecodeAhead::AfterOperation(operations_, 0);
  DecodeAhead::WaitForDecodes();
  EXPECT_EQ(DecodeAhead::CountReady(), 4u);
  EXPECT_EQ(DecodeAhead::CountPending(), 0u);
  for (const SourceFile& file : files) {
    SCOPED_TRACE(file.name);
    const Kestrune::Jobs::RefPtr<ManagedBuffer> bytes = DecodeAhead::Take(archive, file.name);
    const bool decodable = file.flags != 0 && file.name != "Data\\raw.txt";
    ASSERT_EQ(bool(bytes), decodable);
    if (bytes) {
      EXPECT_EQ(Bytes(bytes->data, bytes->data + bytes->size), file.data);
    }
    EXPECT_FALSE(DecodeAhead::Take(archive, file.name));
  }
  // Another archive's handle finds nothing; an operation that opened no archive scope queues nothing.
  EXPECT_EQ(DecodeAhead::CountReady(), 0u);
  DecodeAhead::AfterOperation(operations_, 1);
  EXPECT_EQ(DecodeAhead::CountReady() + DecodeAhead::CountPending(), 0u);
}

TEST_F(DecodeAheadTest, AFileThatDoesNotDecodeToWhatItsArchiveRecordsIsNotHeld) {
  const std::vector<SourceFile> files = {{"Data\\good.txt", RepackTest::Compressible(100000, 1), kFileCompress},
                                         {"Data\\damaged.bin", RepackTest::Random(60000, 2), kFileCompress}};
  const std::string path = At("ahead.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(path, files));
  RepackTest::DamageEntry(path, "Data\\damaged.bin");
  const ArchiveHandle archive = PushScope(path, files);
  ASSERT_NE(archive, 0u);
  DecodeAhead::AfterOperation(operations_, 0);
  DecodeAhead::WaitForDecodes();
  EXPECT_EQ(DecodeAhead::CountReady(), 1u);
  EXPECT_FALSE(DecodeAhead::Take(archive, "Data\\damaged.bin"));
  EXPECT_TRUE(DecodeAhead::Take(archive, "Data\\good.txt"));
}

TEST_F(DecodeAheadTest, TheBytesHeldStayWithinAnEighthOfTheByteBudget) {
  // A budget of 8 MiB: at most 1 MiB held, and a file above 1 MiB goes in ranges.
  const RepackTest::ScopedByteBudget budget(8 << 20);
  const std::vector<SourceFile> files = {{"Data\\large.txt", RepackTest::Compressible(1200000, 1), kFileCompress},
                                         {"Data\\a.txt", RepackTest::Compressible(600000, 2), kFileCompress},
                                         {"Data\\b.txt", RepackTest::Compressible(600000, 3), kFileCompress},
                                         {"Data\\c.txt", RepackTest::Compressible(300000, 4), kFileCompress}};
  const ArchiveHandle archive = OpenScope(files);
  ASSERT_NE(archive, 0u);
  DecodeAhead::AfterOperation(operations_, 0);
  DecodeAhead::WaitForDecodes();
  EXPECT_FALSE(DecodeAhead::Take(archive, "Data\\large.txt"));
  EXPECT_TRUE(DecodeAhead::Take(archive, "Data\\a.txt"));
  EXPECT_FALSE(DecodeAhead::Take(archive, "Data\\b.txt"));
  EXPECT_TRUE(DecodeAhead::Take(archive, "Data\\c.txt"));
}

// An archive scope of very many copy-patches: only the first 1024 are looked at (each look opens the
// file on the install thread), the rest decode on the pools when they run.
TEST_F(DecodeAheadTest, OnlyTheFirstThousandCopyPatchesOfAScopeAreLookedAt) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 1100; ++i)
    files.push_back({"Data\\file" + std::to_string(i) + ".txt", RepackTest::Compressible(3000, i), kFileCompress});
  const ArchiveHandle archive = OpenScope(files);
  ASSERT_NE(archive, 0u);
  DecodeAhead::AfterOperation(operations_, 0);
  DecodeAhead::WaitForDecodes();
  EXPECT_EQ(DecodeAhead::CountReady(), 1024u);
  EXPECT_TRUE(DecodeAhead::Take(archive, files[1023].name));
  EXPECT_FALSE(DecodeAhead::Take(archive, files[1024].name));
}

// The archive closed while its files are decoded ahead (a phase that ends early): the close waits for
// the decodes that read it, and nothing of it stays held. Under the thread sanitizer: the decoding
// threads against the close.
TEST_F(DecodeAheadTest, ClosingTheArchiveWaitsForItsDecodesAndDropsWhatTheyMade) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 24; ++i)
    files.push_back({"Data\\file" + std::to_string(i) + ".txt", RepackTest::Compressible(400000 + 997 * i, i), kFileCompress});
  const ArchiveHandle archive = OpenScope(files);
  ASSERT_NE(archive, 0u);
  for (int round = 0; round < 3; ++round) {
    DecodeAhead::AfterOperation(operations_, 0);
    if (round == 2) {
      // The last round closes the archive itself, as the end of its scope does.
      EXPECT_TRUE(GetInstallerState().PopArchive().code <= StatusInfo);
    } else {
      DecodeAhead::BeforeArchiveClose(archive);
    }
    EXPECT_EQ(DecodeAhead::CountReady() + DecodeAhead::CountPending(), 0u);
    EXPECT_FALSE(DecodeAhead::Take(archive, files[0].name));
  }
}

}  // namespace
