// A patch's set-up job looks the file to patch up in the channels' archives when it runs, after the
// repack has returned. An archive opened after the repack must not change what it finds: opening an
// archive waits for the set-up jobs queued before it (and only for those).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Foundation/SymbolTable.h"
#include "Installer/Operations/OperationRunSupport.h"

namespace {

namespace fs = std::filesystem;

class PatchInputLookups : public OperationRunTest::RunFixture {};

std::string Text(const PatchWriter::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(PatchInputLookups, AnArchiveOpenedAfterAPatchDoesNotChangeTheFileItPatches) {
  fs::create_directories(Path("Install"));
  GetInstallerState().installPath = Folder("Install");
  GetSymbols().Define("Root", root_);
  const PatchWriter::Bytes v1 = PatchWriter::MakeOldFile(40000, 3);
  const PatchWriter::Bytes v2 = PatchWriter::MakeNewFile(v1, 4);
  PatchWriter::Bytes patch;
  ASSERT_TRUE(PatchWriter::MakeBsdiffPatch(root_, v1, v2, &patch));
  MakeArchive("old.vka", {{"data.bin", Text(v1)}, {"data.ptch", Text(patch)}});
  // The newer archive holds another file under the same name: the patch's check of its source refuses it.
  MakeArchive("newer.vka", {{"data.bin", Text(PatchWriter::MakeOldFile(40000, 9))}});
  const std::string size = std::to_string(v2.size());
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <archive origin=\"root\" path=\"{Root}/old.vka\" channel=\"0\">\n"
      "    <target location=\"user\">\n"
      "      <repack_into type=\"file\">\n"
      "        <repack type=\"patch\" input0=\"data.bin\" input1=\"data.ptch\" to=\"data.bin\" size=\"" +
      size +
      "\"/>\n"
      "        <archive origin=\"root\" path=\"{Root}/newer.vka\" channel=\"0\">\n"
      "        </archive>\n"
      "      </repack_into>\n"
      "    </target>\n"
      "  </archive>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  std::ifstream in(Path("Install/data.bin"), std::ios::binary);
  const std::string installed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(installed, Text(v2));
}

}  // namespace
