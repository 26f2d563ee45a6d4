// The engine's usage-report calls as the engine library registers them: a streamed run (start-up, the
// install thread, the quit) reports to nginx on a loopback port, first that the report began, then at
// quit the run's outcome items.
#include <algorithm>
#include <sstream>

#include <filesystem>
#include <fstream>

#include "Engine/InstallerCommClient.h"
#include "Engine/ReportEndpointsFile.h"
#include "Engine/StreamingServices.h"
#include "Engine/UsageReportRegistration.h"
#include "InstallTestSupport.h"
#include "Shared/Reporting/Support/AnnounceServer.h"
#include "Shared/Version/BundleVersion.h"

namespace EngineTest {
namespace {

class Streaming : public StreamingServices {
 public:
  bool IsStreamingInitialized() override { return true; }
  void SetBackgroundDownloading(bool, bool) override {}
};

// The items of an announce's statistics ("name=value" each).
std::vector<std::string> StatsItems(const std::string& line) {
  std::vector<std::string> items;
  const size_t at = line.find("&stats=");
  if (at == std::string::npos) return items;
  const size_t end = line.rfind(" HTTP/1.1");
  std::istringstream in(line.substr(at + 7, end - at - 7));
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

bool Has(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

class UsageReportCallsTest : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << error;
    ReportV2::ResetForTesting();
    GetInstallStatsState() = InstallStats::State();
    // The endpoints as a product's bundle names them in its resources: every group at the server.
    char pattern[] = "/tmp/kestrune-report-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    resources_ = std::string(pattern) + "/";
    {
      std::ofstream file(resources_ + kReportEndpointsFileName);
      for (int group = 1; group <= 5; ++group) file << group << " " << server_.Host() << "\n";
    }
    ASSERT_EQ(LoadReportEndpointsFile(resources_).code, 0);
    RegisterUsageReportCalls();
    SetStreamingServices(&streaming_);
    GetInstallerProductDefs().Define("ProductTypeCode", "LFT");
    GetInstallerProductDefs().Define("LocCode", "enGB");
  }
  void TearDown() override {
    SetStreamingServices(nullptr);
    for (int group = 1; group <= 5; ++group) ReportV2::SetEndpointHost(group, "");
    if (!resources_.empty()) std::filesystem::remove_all(resources_);
    ReportV2::ResetForTesting();
    server_.Stop();
    InstallFixture::TearDown();
  }
  std::string resources_;
  ReportingTest::AnnounceServer server_;
  Streaming streaming_;
  ScriptedFrontEnd frontEnd_;
  ScriptedOperation::Calls calls_;
};

TEST_F(UsageReportCallsTest, AStreamedRunReportsItsBeginningAndItsOutcome) {
  const UsageReportCalls calls = GetUsageReportCalls();
  ASSERT_NE(calls.beginRun, nullptr);
  ASSERT_NE(calls.start, nullptr);
  ASSERT_NE(calls.quit, nullptr);

  // Start-up.
  calls.setOutcome(false, true);
  calls.beginRun();
  calls.start();
  std::vector<std::string> lines = server_.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  Version::VersionNumber version;
  // The fourth part of the bundle's version; "-1" when it cannot be read.
  const std::string build = Version::ReadInstallerBundleVersion(&version) ? std::to_string(version[3]) : "-1";
  EXPECT_EQ(StatsItems(lines[0]),
            (std::vector<std::string>{"app=STIN", "ver=" + build, "lang=enGB", "stg=init", "sta=0", "pd=LFT"}));
  EXPECT_NE(lines[1].find("&event=stopped"), std::string::npos);

  // The install thread, then the quit.
  GetInstallerEngine().Add(new ScriptedOperation("a", &calls_));
  ASSERT_TRUE(StartInstallThread());
  frontEnd_.JoinThreads();
  frontEnd_.RunPosted();
  calls.quit();
  lines = server_.WaitForLines(4);
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> items = StatsItems(lines[2]);
  EXPECT_TRUE(Has(items, "sta=1")) << lines[2];
  EXPECT_TRUE(Has(items, "stg=fini")) << lines[2];
  EXPECT_TRUE(Has(items, "pd=LFT")) << lines[2];
  EXPECT_NE(lines[2].find("&event=started"), std::string::npos);
  EXPECT_NE(lines[3].find("&event=stopped"), std::string::npos);
  EXPECT_FALSE(ReportV2::IsStarted());
}

}  // namespace
}  // namespace EngineTest
