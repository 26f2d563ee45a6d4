// The installer program run by root as an administrator installs a game for everyone, with another local
// user ("nobody") as the attacker: what the install leaves on disk and where the data of a medium can put
// files. The same runs by an ordinary user show the single-user install unchanged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

using TestSupport::ShellQuoted;

class InstallSafetyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-safety-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0755);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
    // A folder every user may drop files into, as /tmp.
    fs::create_directories(root_ + "/drop");
    chmod((root_ + "/drop").c_str(), 01777);
    // The other user's own folder, for the installs it runs, with a medium and a home of its own.
    fs::create_directories(root_ + "/other/home/runtime");
    chmod((root_ + "/other/home/runtime").c_str(), 0700);
    fs::copy(root_ + "/sample/medium", root_ + "/other/medium");
    if (TestSupport::WhyNoOtherUser().empty()) {
      const uid_t nobody = TestSupport::NobodyUid();
      bool given = chown((root_ + "/other").c_str(), nobody, static_cast<gid_t>(-1)) == 0;
      for (const auto& item : fs::recursive_directory_iterator(root_ + "/other"))
        given = chown(item.path().c_str(), nobody, static_cast<gid_t>(-1)) == 0 && given;
      EXPECT_TRUE(given);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void SetUp() override {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  static std::vector<std::string> InstallArguments(const std::string& medium, const std::string& destination,
                                                   const std::vector<std::string>& more) {
    std::vector<std::string> arguments = {"--path", medium, "--errors", destination + ".log", "--destination",
                                          destination};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  // Runs the installer on the sample medium as the test's user, with more arguments: its exit code.
  static int Install(const std::string& destination, const std::vector<std::string>& more = {}) {
    return TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, InstallArguments(root_ + "/sample/medium/", destination, more));
  }

  // The same run as the other user, from its own medium and with its own home.
  static int InstallAsOtherUser(const std::string& destination, const std::vector<std::string>& more = {}) {
    std::string script;
    for (const auto& [name, value] : TestSupport::PrivateHomeVariables(root_ + "/other/home"))
      script += "export " + name + "=" + ShellQuoted(value) + "; ";
    script += "exec " + ShellQuoted(KESTRUNE_INSTALLER_PROGRAM);
    for (const std::string& argument : InstallArguments(root_ + "/other/medium/", destination, more))
      script += " " + ShellQuoted(argument);
    return TestSupport::RunAsNobody(script);
  }

  // Writes a file as the other user: true when it was written.
  static bool PlantAsOtherUser(const std::string& path, const std::string& contents) {
    return TestSupport::RunAsNobody("printf '%s' " + ShellQuoted(contents) + " > " + ShellQuoted(path)) == 0;
  }

  static std::string MessageLog(const std::string& destination) {
    std::ifstream in(destination + ".log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Every path below folder whose name is name.
  static std::vector<std::string> FindNamed(const std::string& folder, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->path().filename() == name) found.push_back(it->path());
    }
    return found;
  }

  static std::string root_;
};

std::string InstallSafetyTest::root_;

// The install log's name comes with the medium's product data: a name that climbs out of the install
// folder writes nothing there, while an ordinary name still gives the log inside the folder.
TEST_F(InstallSafetyTest, TheInstallLogStaysInTheInstallFolder) {
  const std::string variant = root_ + "/drop/ProductVariant.xml";
  ASSERT_TRUE(PlantAsOtherUser(variant, "<product_data>\nLogFileName ..\\..\\escaped\n</product_data>\n"));
  const std::string game = root_ + "/climb/a/game";
  fs::create_directories(root_ + "/climb/a");
  EXPECT_EQ(Install(game, {"--externalproductvariantxml", variant}), 0) << MessageLog(game);
  EXPECT_TRUE(fs::is_regular_file(game + "/Data.VKA"));
  EXPECT_EQ(FindNamed(root_, "escaped.html"), std::vector<std::string>());

  const std::string plain = root_ + "/drop/PlainVariant.xml";
  ASSERT_TRUE(PlantAsOtherUser(plain, "<product_data>\nLogFileName Install Log\n</product_data>\n"));
  const std::string user = root_ + "/other/game";
  EXPECT_EQ(InstallAsOtherUser(user, {"--externalproductvariantxml", plain}), 0) << MessageLog(user);
  EXPECT_TRUE(fs::is_regular_file(user + "/Install Log.html"));
}

}  // namespace
