// Streamed media as the sample medium tool writes them (the sample's and media of large files, in the
// transport layout and plainly), installed by the installer program from nginx on loopback; and the
// tool's usage, which it prints instead of writing a medium.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files below a folder, by their relative names, with their contents.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code error;
  for (const auto& item : fs::recursive_directory_iterator(folder, error)) {
    if (item.is_regular_file()) files.emplace_back(fs::relative(item.path(), folder).string(), ReadText(item.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

class StreamedMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-streamed-media-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
  }
  void TearDown() override {
    nginx_.Stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The tool run to its end, its output in out and err.
  int Tool(const std::vector<std::string>& arguments, std::string* out = nullptr, std::string* err = nullptr) {
    const pid_t pid = TestSupport::StartWithOutput(KESTRUNE_SAMPLE_MEDIUM_TOOL, arguments, {"PATH=/usr/bin:/bin"},
                                                   root_ + "/tool.out", root_ + "/tool.err");
    const int status = TestSupport::WaitForExit(pid, true);
    if (out) *out = ReadText(root_ + "/tool.out");
    if (err) *err = ReadText(root_ + "/tool.err");
    return status;
  }

  // Starts nginx over the medium's server folder and writes the streamed medium's manifest naming it.
  void Serve(const std::string& sample) {
    std::string error;
    ASSERT_TRUE(nginx_.Start(false, &error)) << error;
    for (const auto& item : fs::directory_iterator(sample + "/server"))
      fs::copy_file(item.path(), nginx_.Root() + "/" + item.path().filename().string());
    ASSERT_EQ(Tool({"--manifest", sample, nginx_.Url("")}), 0) << ReadText(root_ + "/tool.err");
  }

  int Install(const std::string& sample, const std::string& game) {
    return TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, {"--path", sample + "/streamed/", "--errors",
                                                              root_ + "/messages.log", "--destination", game});
  }
  std::string Messages() { return ReadText(root_ + "/messages.log"); }

  std::string root_;
  StreamingTest::NginxServer nginx_;
};

TEST_F(StreamedMediaTest, TheToolPrintsItsUsageAndWritesNothingForHelpAndUnknownOptions) {
  const std::string folder = root_ + "/medium";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool onOutput;  // the usage on the standard output (asked for), else on the error output
  };
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"--small", folder, "--help"}, 0, true},
      {{"--frobnicate", folder}, 2, false},
      {{folder, "--frobnicate"}, 2, false},
      {{"--streamed", "sideways", folder}, 2, false},
      {{"--large", folder, "many", "stored", "file"}, 2, false},
      {{"--large", folder, "2", "stored", "file", "1", "raw", "extra"}, 2, false},
      {{"--check", folder}, 2, false},
      {{}, 2, false},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.arguments) what += a + " ";
    std::string out, err;
    EXPECT_EQ(Tool(c.arguments, &out, &err), c.status) << what;
    EXPECT_NE((c.onOutput ? out : err).find("usage: make_sample_medium"), std::string::npos) << what << out << err;
    EXPECT_FALSE(fs::exists(folder)) << what;
    EXPECT_FALSE(fs::exists("--help")) << what;
  }
}

// The ranges nginx served (its range log: "uri bytes=a-b status count"): per served file, the byte
// ranges asked for.
std::map<std::string, std::vector<std::pair<long long, long long>>> ServedRanges(const std::string& log) {
  std::map<std::string, std::vector<std::pair<long long, long long>>> ranges;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    char uri[1024];
    long long first = 0, last = 0;
    if (sscanf(line.c_str(), "%1023s bytes=%lld-%lld", uri, &first, &last) == 3) ranges[uri].emplace_back(first, last);
  }
  return ranges;
}

// The sample's streamed install, as the README runs it: its file list reads the data archive in
// three passes, and each byte of the archive is fetched once in the run (the local copy the first
// pass filled serves the others), where each pass fetched the whole archive again.
TEST_F(StreamedMediaTest, TheSampleStreamedInstallFetchesEachByteOnce) {
  const std::string sample = root_ + "/sample", game = root_ + "/game";
  ASSERT_EQ(Tool({"--small", sample}), 0) << ReadText(root_ + "/tool.err");
  Serve(sample);
  ASSERT_EQ(Install(sample, game), 0) << Messages();
  EXPECT_EQ(Tool({"--check", sample, game}), 0) << ReadText(root_ + "/tool.out");
  const auto served = ServedRanges(nginx_.RangeLog());
  ASSERT_FALSE(served.empty()) << nginx_.RangeLog();
  for (auto [uri, ranges] : served) {
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      EXPECT_GT(ranges[i].first, ranges[i - 1].second) << uri << " asked twice:\n" << nginx_.RangeLog();
  }
}

TEST_F(StreamedMediaTest, MediaOfLargeFilesStreamInBothLayouts) {
  for (const std::string layout : {"transport", "plain"}) {
    const std::string sample = root_ + "/" + layout, game = root_ + "/game-" + layout;
    // A large file of 5 MiB: more than one part of the transport layout.
    ASSERT_EQ(Tool({"--large", sample, "5", "stored", "file", "1", "raw", "--streamed", layout}), 0)
        << ReadText(root_ + "/tool.err");
    const bool parts = fs::exists(sample + "/server/PayloadData.VKA.1");
    EXPECT_EQ(parts, layout == "transport");
    EXPECT_EQ(fs::exists(sample + "/server/PayloadData.VKA"), layout == "plain");
    EXPECT_FALSE(fs::exists(sample + "/streamed/PayloadData.VKA"));
    Serve(sample);
    EXPECT_EQ(ReadText(sample + "/streamed/Installer.mfil").find("transportitem=") != std::string::npos, parts) << layout;
    ASSERT_EQ(Install(sample, game), 0) << layout << Messages();
    EXPECT_EQ(FilesBelow(game), FilesBelow(sample + "/payload")) << layout;
    EXPECT_NE(nginx_.RangeLog().find(parts ? "/PayloadData.VKA.1 bytes=" : "/PayloadData.VKA bytes="), std::string::npos)
        << nginx_.RangeLog();
    EXPECT_EQ(fs::exists(sample + "/streamed/PayloadData.VKA"), false);

    // An unprivileged user streams the same from a root-owned read-only copy of the streamed medium.
    if (TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM).empty()) {
      TestSupport::OtherUserRun other(sample + "/streamed");
      ASSERT_TRUE(other.Ready());
      const std::string otherGame = other.User() + "/game";
      EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--errors", other.User() + "/messages.log",
                                                      "--destination", otherGame}),
                0)
          << ReadText(other.User() + "/run.out") << ReadText(other.User() + "/messages.log");
      EXPECT_EQ(FilesBelow(otherGame), FilesBelow(sample + "/payload")) << layout;
    }
    nginx_.Stop();
  }
}

}  // namespace
