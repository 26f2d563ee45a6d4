// The installer program's settings in its bundle's resources, read at start-up: the usage-report
// endpoints file. A copy of the program in a bundle of the test's own carries the file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BundleSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-bundle-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--small", root_ + "/sample"}), 0);
    // The program, its Info.plist and its own texts in a bundle of the test's.
    const fs::path contents = fs::path(KESTRUNE_INSTALLER_PROGRAM).parent_path().parent_path();
    const std::string bundle = root_ + "/Kestrune.app/Contents";
    fs::create_directories(bundle + "/MacOS");
    fs::copy(contents / "Resources", bundle + "/Resources", fs::copy_options::recursive);
    fs::copy_file(contents / "Info.plist", bundle + "/Info.plist");
    program_ = bundle + "/MacOS/installer";
    fs::copy_file(KESTRUNE_INSTALLER_PROGRAM, program_);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static int Install(const std::string& name, const std::string& endpoints) {
    std::ofstream(root_ + "/Kestrune.app/Contents/Resources/UsageReportEndpoints.txt") << endpoints;
    return TestSupport::RunToEnd(program_, {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log",
                                            "--destination", root_ + "/" + name});
  }

  static std::string root_;
  static std::string program_;
};

std::string BundleSettingsTest::root_;
std::string BundleSettingsTest::program_;

// A file of endpoints is taken and the install goes on; a line in it that is no endpoint stops start-up
// with a message naming the file, before anything is installed.
TEST_F(BundleSettingsTest, TheReportEndpointsFileIsReadAtStartUp) {
  EXPECT_EQ(Install("named", "# the product's report endpoints\n1 127.0.0.1:9\n2 [::1]:9\n"), 0)
      << ReadText(root_ + "/named.log");

  EXPECT_EQ(Install("refused", "1 127.0.0.1:9/elsewhere?x=\n"), 1);
  EXPECT_NE(ReadText(root_ + "/refused.log").find("UsageReportEndpoints.txt"), std::string::npos)
      << ReadText(root_ + "/refused.log");
  EXPECT_FALSE(fs::exists(root_ + "/refused/Data.VKA"));
}

}  // namespace
