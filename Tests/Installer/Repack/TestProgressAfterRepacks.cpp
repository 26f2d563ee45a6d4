// A progress element after repacks into plain files: its text reaches the progress sheet only once the
// repacks' install jobs have written every file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Foundation/SymbolTable.h"
#include "Installer/Operations/OperationRunSupport.h"

namespace {

namespace fs = std::filesystem;

// Records how many bytes the install folder holds when each progress text arrives.
class CountingFrontEnd : public OperationRunTest::MediaFrontEnd {
 public:
  explicit CountingFrontEnd(std::string folder) : folder_(std::move(folder)) {}
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override {
    if (text != nullptr && std::string(text) == "Done copying") {
      uint64_t bytes = 0;
      for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
      }
      bytesAtMessage = bytes;
    }
    MediaFrontEnd::ProgressSheetSetMessage(text, secondText, flag);
  }
  uint64_t bytesAtMessage = 0;

 private:
  std::string folder_;
};

class ProgressAfterRepacks : public OperationRunTest::RunFixture {};

TEST_F(ProgressAfterRepacks, TheTextWaitsForTheJobs) {
  frontEnd_.reset();
  fs::create_directories(Path("Install"));
  CountingFrontEnd counting(Path("Install"));
  GetInstallerState().installPath = Folder("Install");
  GetSymbols().Define("Root", root_);
  const std::string big(300000, 'a');
  const std::string other(200000, 'b');
  MakeArchive("src.vka", {{"big.bin", big}, {"other.bin", other}});
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <archive origin=\"root\" path=\"{Root}/src.vka\" channel=\"0\">\n"
      "    <target location=\"user\">\n"
      "      <repack_into type=\"file\">\n"
      "        <repack type=\"raw\" input0=\"big.bin\" to=\"big.bin\"/>\n"
      "        <repack type=\"raw\" input0=\"other.bin\" to=\"other.bin\"/>\n"
      "        <progress message=\"Done copying\"/>\n"
      "      </repack_into>\n"
      "    </target>\n"
      "  </archive>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  EXPECT_EQ(counting.bytesAtMessage, big.size() + other.size());
  EXPECT_EQ(fs::file_size(Path("Install/big.bin")), big.size());
}

}  // namespace
