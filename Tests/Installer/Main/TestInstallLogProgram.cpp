// The HTML install log as the installer program writes it: one page in the install folder with its
// frame and title, holding a block for every run, the newest first; also for an unprivileged user
// installing from a root-owned read-only medium.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

class InstallLogProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-installlog-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Installs the sample medium into destination with the product data's log name and a display name of
  // its own, which the run's first log entry names: the exit code. With other, the run is that user's,
  // from its read-only copy of the medium.
  static int Install(const std::string& destination, const std::string& displayName,
                     const TestSupport::OtherUserRun* other = nullptr) {
    const std::string folder = other != nullptr ? other->Root() : root_;
    const std::string variant = folder + "/" + displayName + ".xml";
    std::ofstream(variant) << "<product_data>\nLogFileName Install Log\nDisplayProductName " << displayName
                           << "\n</product_data>\n";
    const std::vector<std::string> arguments = {"--path", other != nullptr ? other->Medium() : root_ + "/sample/medium/",
                                                "--errors", destination + ".log", "--destination", destination,
                                                "--externalproductvariantxml", variant};
    return other != nullptr ? other->Run(KESTRUNE_INSTALLER_PROGRAM, arguments)
                            : TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, arguments);
  }

  // The page of two runs: its frame and title once, both runs' blocks, the second above the first.
  static void ExpectTwoRuns(const std::string& log) {
    ASSERT_EQ(log.rfind("<html>\r\n<head>\r\n", 0), 0u) << log;
    EXPECT_EQ(Count(log, "<html>"), 1u) << log;
    EXPECT_EQ(Count(log, "<title>Install Log</title>"), 1u) << log;
    EXPECT_EQ(Count(log, "<body>"), 1u) << log;
    EXPECT_EQ(Count(log, "</body>\r\n</html>\r\n"), 1u) << log;
    EXPECT_TRUE(log.size() >= 18 && log.compare(log.size() - 18, 18, "</body>\r\n</html>\r\n") == 0) << log;
    EXPECT_EQ(Count(log, "<h2>"), 2u) << log;
    EXPECT_EQ(Count(log, "</pre>\r\n"), 2u) << log;

    const size_t first = log.find("First Sample");
    const size_t second = log.find("Second Sample");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(second, first) << log;
    // Each run's entries lie inside its own block.
    const size_t firstBlock = log.find("<h2>", log.find("<h2>") + 1);
    EXPECT_LT(second, firstBlock) << log;
    EXPECT_GT(first, firstBlock) << log;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  static std::string root_;
};

std::string InstallLogProgramTest::root_;

// Two installs into the same folder: the log is one page (its frame and title once, the frame closed at
// its end) with both runs' blocks, the second run's above the first's.
TEST_F(InstallLogProgramTest, ASecondRunKeepsTheFirstRunsBlockBelowItsOwn) {
  const std::string game = root_ + "/game";
  ASSERT_EQ(Install(game, "First Sample"), 0) << Read(game + ".log");
  ASSERT_EQ(Install(game, "Second Sample"), 0) << Read(game + ".log");
  ExpectTwoRuns(Read(game + "/Install Log.html"));

  if (!TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM).empty()) return;
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  const std::string otherGame = other.User() + "/game";
  ASSERT_EQ(Install(otherGame, "First Sample", &other), 0) << Read(otherGame + ".log");
  ASSERT_EQ(Install(otherGame, "Second Sample", &other), 0) << Read(otherGame + ".log");
  ExpectTwoRuns(Read(otherGame + "/Install Log.html"));
}

// A medium whose installer data holds the five template files: the log is framed with them, not with
// the built-in texts, and its block's title is the run's version title (an install names no versions).
TEST_F(InstallLogProgramTest, TheMediumsTemplatesFrameTheLog) {
  const std::string medium = root_ + "/templated/";
  fs::create_directories(medium);
  fs::copy(root_ + "/sample/medium/", medium, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::vector<std::pair<std::string, std::string>> templates = {
      {"BaseHeader.html", "<html><head><title>Own</title></head><body class=\"own\">\n"},
      {"EntryStartToTitle.html", "<h1 class=\"run\">"},
      {"EntryTitleToContent.html", "</h1><pre class=\"own\">\n"},
      {"EntryContentToEnd.html", "</pre><hr>\n"},
      {"BaseFooter.html", "<p>own footer</p></body></html>\n"},
  };
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive((medium + "lof-final.VKA").c_str(), 0, kArchiveOpenForChange, &archive));
  for (const auto& [name, text] : templates) {
    const std::string entry = "InstallCD\\Unpack\\InstallLogTemplate\\" + name;
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, entry.c_str(), static_cast<uint32_t>(text.size()), 0, &unit)) << entry;
    EXPECT_TRUE(SFileWriteFile(unit, text.data(), static_cast<uint32_t>(text.size())));
    IOUnit::Release(unit);
  }
  ASSERT_TRUE(SFileCloseArchive(archive));

  const std::string game = root_ + "/templated-game";
  const std::string variant = root_ + "/templated.xml";
  std::ofstream(variant) << "<product_data>\nLogFileName Install Log\n</product_data>\n";
  ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM,
                                  {"--path", medium, "--errors", game + ".log", "--destination", game,
                                   "--externalproductvariantxml", variant}),
            0)
      << Read(game + ".log");
  const std::string log = Read(game + "/Install Log.html");
  EXPECT_EQ(log.rfind("<html><head><title>Own</title></head><body class=\"own\">\n<h1 class=\"run\">", 0), 0u) << log;
  EXPECT_NE(log.find("<h1 class=\"run\">Sample Product (<span class=\"ver\">"), std::string::npos) << log;
  EXPECT_NE(log.find("</h1><pre class=\"own\">\n"), std::string::npos) << log;
  const std::string end = "</pre><hr>\n<p>own footer</p></body></html>\n";
  EXPECT_TRUE(log.size() > end.size() && log.compare(log.size() - end.size(), end.size(), end) == 0) << log;
  EXPECT_EQ(log.find("<h2>"), std::string::npos) << log;
}

}  // namespace
