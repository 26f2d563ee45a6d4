// Decompress jobs decode the stored bytes their chain's read job handed them through a second unit of
// the source file that holds no reference to its archive. Every
// kind of entry a chain decodes still gives its plain bytes when the archives were closed while the
// chains were waiting, and a waiting chain holds its archive only through its read job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Packages/Util/Support/PatchWriter.h"
#include "RepackTestSupport.h"
#include "Vekka/SFile/SFileArchive.h"

namespace {

using RepackTest::Bytes;
using RepackTest::RecordingTarget;
using RepackTest::SourceFile;
using namespace System_Vekka;

// The archive's reference count; 0 once it is gone.
uint32_t ReferencesOf(ArchiveHandle handle) {
  SFileArchive* archive = GetArchivePtr(handle, false);
  return archive != nullptr ? archive->referenceCount.load() : 0;
}

class DetachedDecoding : public RepackTest::RepackFixture {
 protected:
  void TearDown() override {
    GetInstallerState().jobController.ResumePools();
    GetInstallerEngine().WaitForJobs(false);
    if (GetInstallerState().GetRepackTarget() != nullptr) GetInstallerState().PopRepackTarget();
    RepackTest::RepackFixture::TearDown();
  }
  // Opens the archive onto channel 0's stack.
  ArchiveHandle Push(const std::string& name, int32_t priority) {
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(At(name).c_str(), priority, 0, &archive)) << name;
    EXPECT_TRUE(GetInstallerState().PushArchive(0, archive));
    return archive;
  }
  static InstallerStatus Run(std::vector<const char*> attributes) {
    attributes.push_back("size");
    attributes.push_back("1");
    attributes.push_back(nullptr);
    return RepackTest::RunRepackElement(attributes.data());
  }
};

struct Source {
  std::string archive;
  std::vector<SourceFile> files;
};

TEST_F(DetachedDecoding, EveryKindOfEntryDecodesWhenItsArchiveClosedBeforeTheChainRan) {
  const Bytes v1 = PatchWriter::MakeOldFile(30000, 11);
  const Bytes v2 = PatchWriter::MakeNewFile(v1, 12);
  Bytes patch;
  ASSERT_TRUE(PatchWriter::MakeBsdiffPatch(root_, v1, v2, &patch));

  // The file to patch stays open: the patch set-up job looks it up when it runs.
  ASSERT_TRUE(RepackTest::WriteArchive(At("base.vka"), {{"Data\\old.bin", v1, kFileCompress}}, 4096, 0));
  Push("base.vka", 1);
  const std::vector<Source> sources = {
      {"sectors.vka",
       {{"Data\\sectors.txt", RepackTest::Compressible(50000, 1), kFileCompress},
        {"Data\\single.txt", RepackTest::Compressible(30000, 2), kFileCompress | kFileSingleUnit},
        {"Data\\ciphered.txt", RepackTest::Compressible(30000, 3), kFileCompress | kFileEncrypted},
        {"Data\\fixkey.txt", RepackTest::Compressible(30000, 4), kFileCompress | kFileEncrypted | kFileFixKey},
        {"Data\\checksums.txt", RepackTest::Compressible(30000, 5), kFileCompress | kFileSectorChecksums},
        {"Data\\one.txt", Bytes(1, 'x'), kFileCompress}}},
      {"md5blocks.vka",
       {{"Data\\md5.txt", RepackTest::Compressible(50000, 6), kFileCompress},
        {"Data\\md5single.txt", RepackTest::Compressible(30000, 7), kFileCompress | kFileSingleUnit},
        {"Data\\md5ciphered.txt", RepackTest::Compressible(30000, 8), kFileCompress | kFileEncrypted}}},
      {"patches.vka", {{"Patch\\old-to-new", patch, kFileCompress}}},
  };
  std::vector<ArchiveHandle> handles;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    const uint32_t md5BlockSize = source.archive == "md5blocks.vka" ? 4096 : 0;
    ASSERT_TRUE(RepackTest::WriteArchive(At(source.archive), source.files, 4096, md5BlockSize));
    handles.push_back(Push(source.archive, int32_t(2 + i)));
  }

  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  Kestrune::Jobs::JobController& controller = GetInstallerState().jobController;
  controller.StopPools();
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].archive);
    const uint32_t before = ReferencesOf(handles[i]);
    for (const SourceFile& file : sources[i].files) {
      const InstallerStatus status =
          file.name == "Patch\\old-to-new"
              ? Run({"type", "patch", "input0", "Data\\old.bin", "input1", file.name.c_str(), "to", "patched.bin"})
              : Run({"type", "raw", "input0", file.name.c_str(), "to", file.name.c_str()});
      ASSERT_EQ(status.code, StatusOk) << file.name << " " << status.message;
    }
    // Each waiting chain holds the archive through its read job's unit alone.
    EXPECT_EQ(ReferencesOf(handles[i]) - before, sources[i].files.size());
  }
  for (size_t i = 0; i < sources.size(); ++i) ASSERT_EQ(GetInstallerState().PopArchive().code, StatusOk);
  controller.ResumePools();
  const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
  EXPECT_EQ(waited.code, StatusOk) << waited.message;

  for (const Source& source : sources) {
    for (const SourceFile& file : source.files) {
      if (file.name == "Patch\\old-to-new") continue;
      EXPECT_TRUE(target.files[file.name].data == file.data) << file.name;
      EXPECT_TRUE(target.files[file.name].closed) << file.name;
    }
  }
  EXPECT_TRUE(target.files["patched.bin"].data == v2);
  // The closed archives went with their last chain.
  for (ArchiveHandle handle : handles) EXPECT_EQ(ReferencesOf(handle), 0u);
  GetInstallerState().SetRepackTarget(nullptr);
}

}  // namespace
