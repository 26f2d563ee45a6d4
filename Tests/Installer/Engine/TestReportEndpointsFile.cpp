// The usage-report endpoints read at start-up from the bundle's resources: no file sets no host (a
// stock build sends nothing), a good file sets the groups it names, and a file with a line that is no
// endpoint is an error that sets nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Engine/ReportEndpointsFile.h"
#include "Shared/Reporting/UsageReports.h"

namespace {

class ReportEndpointsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-endpoints-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = std::string(pattern) + "/";
    Clear();
  }
  void TearDown() override {
    Clear();
    std::filesystem::remove_all(folder_);
  }
  static void Clear() {
    for (int group = 1; group <= 5; ++group) ReportV2::SetEndpointHost(group, "");
  }
  void Write(const std::string& text) { std::ofstream(folder_ + kReportEndpointsFileName, std::ios::binary) << text; }
  static std::string Hosts() {
    std::string hosts;
    for (int group = 1; group <= 5; ++group) hosts += ReportV2::GetEndpointHost(group) + ";";
    return hosts;
  }
  std::string folder_;
};

TEST_F(ReportEndpointsFile, NoFileSetsNoHost) {
  EXPECT_EQ(LoadReportEndpointsFile(folder_).code, 0);
  EXPECT_EQ(LoadReportEndpointsFile("").code, 0);
  EXPECT_EQ(Hosts(), ";;;;;");
}

TEST_F(ReportEndpointsFile, TheFileSetsTheGroupsItNames) {
  struct Case {
    const char* text;
    const char* hosts;
  };
  const Case cases[] = {
      {"1 127.0.0.1:8080\n", "127.0.0.1:8080;;;;;"},
      {"# reports\r\n\r\n  2\treports.example.net  \r\n5 [::1]:3724\n", ";reports.example.net;;;[::1]:3724;"},
      {"3 a.example\n3 b.example", ";;b.example;;;"},
      {"", ";;;;;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Clear();
    Write(c.text);
    EXPECT_EQ(LoadReportEndpointsFile(folder_).code, 0);
    EXPECT_EQ(Hosts(), c.hosts);
  }
}

// Nothing that could change what the report's URL names beyond its host is taken.
TEST_F(ReportEndpointsFile, ALineThatIsNoEndpointIsAnErrorThatSetsNothing) {
  for (const char* text : {"6 host.example\n", "0 host.example\n", "12 host.example\n", "1\n", "one host.example\n",
                           "1 host.example/path\n", "1 user@host.example\n", "1 host.example:0\n",
                           "1 host.example:99999\n", "1 host.example?x=1\n", "1 host example\n", "1 [::1\n",
                           "1 good.example\n2 -bad.example\n"}) {
    SCOPED_TRACE(text);
    Clear();
    Write(text);
    const InstallerStatus status = LoadReportEndpointsFile(folder_);
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.message.find(kReportEndpointsFileName), std::string::npos) << status.message;
    EXPECT_EQ(Hosts(), ";;;;;");
  }
}

}  // namespace
