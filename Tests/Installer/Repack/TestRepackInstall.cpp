// A whole install of a file list: raw and block-copy repacks from a source archive into a new archive,
// through the parser, every phase, the conflict manager's temporary names and the final renames.
#include <gtest/gtest.h>

#include <fstream>

#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "RepackTestSupport.h"

namespace {

using RepackTest::Bytes;
using RepackTest::SourceFile;
using System_Vekka::kFileCompress;

class RepackInstall : public RepackTest::RepackFixture {
 protected:
  void TearDown() override {
    GetInstallerEngine().Clear();
    ConflictManager::Get().Reset();
    RepackTest::RepackFixture::TearDown();
  }
};

TEST_F(RepackInstall, AFileListOfRawAndBlockCopiesInstallsAnArchiveThatReadsBack) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 30; ++i) {
    files.push_back({"Data\\file" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".txt"),
                     i % 4 == 1 ? RepackTest::Random(1000 + 7919 * i, i) : RepackTest::Compressible(500 + 20011 * i, i),
                     i % 5 == 2 ? 0u : kFileCompress});
  }
  const std::string source = At("source.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  std::filesystem::create_directories(At("Game"));

  std::string list = "<install>\n<target location=\"user\">\n<repack_into type=\"vka\" container=\"Data\\Game.vka\">\n<archive origin=\"root\" path=\"" +
                     source + "\" channel=\"0\">\n";
  for (size_t i = 0; i < files.size(); ++i) {
    list += std::string("<repack type=\"") + (i % 2 ? "vkacopy" : "raw") + "\" from=\"" + files[i].name + "\" size=\"" +
            std::to_string(files[i].data.size()) + "\"/>\n";
  }
  list += "</archive>\n</repack_into>\n</target>\n</install>\n";
  const std::string listPath = At("InstallerFileList.xml");
  std::ofstream(listPath) << list;

  InstallerEngine& engine = GetInstallerEngine();
  InstallerState& state = GetInstallerState();
  engine.Clear();
  ConflictManager::Get().Reset();
  state.installPath = ToInstallerPath(At("Game")) + "\\";
  const InstallerStatus parsed = ParseFileListFromFile(listPath.c_str(), engine);
  ASSERT_LE(parsed.code, StatusInfo) << parsed.message;

  InstallerStatusList errors;
  ASSERT_TRUE(engine.Validate(errors)) << (errors.empty() ? "" : errors.back().message);
  ASSERT_TRUE(engine.CalculateDiskSpaceAndInstallDuration(errors));
  ASSERT_TRUE(engine.ConflictCheck(errors)) << (errors.empty() ? "" : errors.back().message);
  std::vector<InstallerStatus> diskErrors;
  ConflictManager::Get().CreateAllObjects(diskErrors);
  ASSERT_TRUE(diskErrors.empty());
  ASSERT_TRUE(engine.Preflight(errors));
  ASSERT_TRUE(engine.Execute(errors)) << (errors.empty() ? "" : errors.front().message);
  ASSERT_TRUE(ConflictManager::Get().ResolveConflicts(diskErrors));
  for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);

  ArchiveHandle installed = 0;
  ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &installed));
  for (const SourceFile& file : files) {
    Bytes back;
    ASSERT_TRUE(RepackTest::ReadEntry(installed, file.name, &back)) << file.name;
    EXPECT_EQ(back, file.data) << file.name;
  }
  SFileCloseArchive(installed);
}

}  // namespace
