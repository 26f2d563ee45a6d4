// Usage reports: the item list and the statistics text, endpoint selection, the peer id, the key and
// percent-encoding; then whole reports against nginx on a loopback port, whose access log must show the
// started and the stopped announce byte for byte, and nothing at all when the draw, the locale, the
// endpoint settings or the user's switch say no.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Reporting/MachineIdentity.h"
#include "Shared/Reporting/Support/AnnounceServer.h"
#include "Shared/Reporting/UsageReports.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

// The number Draw hands out for each random request. It decides whether a report is sent and gives
// the digits of the key, so a test that changes it changes both.
int gDraw = 0;
int Draw() { return gDraw; }

// Every test starts from an empty report, no endpoints, a fixed draw and preferences of its own.
class Reports : public ::testing::Test {
 protected:
  // The folders are named in the environment before the preference cache is emptied, so that
  // whatever is looked up afterwards comes from this test's own folder.
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-reports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", (home_ + "/shared").c_str(), 1);
    SRegResetForTesting();
    ReportV2::ResetForTesting();
    // ResetForTesting leaves the hosts in place (TheEndpointIsChosenOncePerProcess builds on
    // that), so each of the five groups is emptied by hand.
    for (int group = 1; group <= 5; ++group) ReportV2::SetEndpointHost(group, "");
    gDraw = 0;
    Reporting::SetRandomSourceForTesting(&Draw);
  }
  // The report, the hosts, the random source and the environment belong to the whole process and
  // would otherwise reach the next test.
  void TearDown() override {
    ReportV2::ResetForTesting();
    for (int group = 1; group <= 5; ++group) ReportV2::SetEndpointHost(group, "");
    Reporting::SetRandomSourceForTesting(nullptr);
    SRegResetForTesting();
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("KESTRUNE_SHARED_FOLDER");
    std::filesystem::remove_all(home_);
  }
  std::string home_;
};

// Keeps the order of the item list, because that order is itself checked: it is the order of the
// fields in the statistics text.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (auto& item : ReportV2::GetItems()) names.push_back(item->Format());
  return names;
}

// The three values of Begin lead the text although Begin is called last; the items follow in the
// order they were set.
TEST_F(Reports, TheStatisticsText) {
  ReportV2::SetString("stg", "init");
  ReportV2::SetInt("sta", 0);
  ReportV2::SetString("pd", "LFT");
  ReportV2::Begin("STIN", "9551", "enUS");
  EXPECT_EQ(ReportV2::BuildStatsText(), "&stats=app=STIN,ver=9551,lang=enUS,stg=init,sta=0,pd=LFT");
}

// The second "sta" removes the first and is appended, which leaves "stg=init" in front. The
// 13-digit value does not fit 32 bits, so a narrowing on the way would show.
TEST_F(Reports, SettingANameAgainMovesItToTheEnd) {
  ReportV2::SetInt("sta", 2);
  ReportV2::SetString("stg", "init");
  ReportV2::SetInt("sta", 3);
  ReportV2::SetInt64("rt", 1234567890123ll);
  EXPECT_EQ(Names(), (std::vector<std::string>{"stg=init", "sta=3", "rt=1234567890123"}));
  ReportV2::Shutdown();
  EXPECT_TRUE(ReportV2::GetItems().empty());
  EXPECT_FALSE(ReportV2::IsStarted());
}

// The limit covers name, equals sign and value together: 3 characters of "pd=" leave 252 for the
// value.
TEST_F(Reports, ItemTextsAreCutAt255Characters) {
  ReportV2::SetString("pd", std::string(400, 'x'));
  EXPECT_EQ(ReportV2::GetItems()[0]->Format(), "pd=" + std::string(252, 'x'));
}

// The reserved characters here are the ones that separate fields and parameters. The values of
// Begin are encoded like the items, while the minus sign of -7 passes unchanged.
TEST_F(Reports, ValuesArePercentEncodedSoTheyAddNoFields) {
  ReportV2::SetString("pd", "a&event=stopped#x");
  ReportV2::SetInt("err", -7);
  ReportV2::Begin("SI=S", "1 2", "en,US");
  EXPECT_EQ(ReportV2::BuildStatsText(),
            "&stats=app=SI%3DS,ver=1%202,lang=en%2CUS,pd=a%26event%3Dstopped%23x,err=-7");
}

// Letter case does not matter, but the whole locale must match: "enUSx" belongs to no group. Group
// 0 stands for a locale that has no endpoint.
TEST_F(Reports, EndpointGroups) {
  struct Case {
    const char* locale;
    int group;
  } cases[] = {{"enUS", 1}, {"ESMX", 1}, {"esmx", 1}, {"deDE", 2}, {"enGB", 2}, {"esES", 2}, {"frFR", 2},
               {"ruRU", 2}, {"koKR", 3}, {"zhCN", 4}, {"zhTW", 5}, {"ptBR", 0}, {"", 0},     {"enUSx", 0}};
  for (const Case& c : cases) EXPECT_EQ(ReportV2::EndpointGroup(c.locale), c.group) << c.locale;
}

// The first successful choice is kept whatever locale asks later, so "deDE" still gets the host of
// group 1. A failed choice is not kept. Port 3724 is added only where the host names none.
TEST_F(Reports, TheEndpointIsChosenOncePerProcess) {
  ReportV2::SetEndpointHost(1, "one.example");
  ReportV2::SetEndpointHost(2, "127.0.0.1:8080");
  EXPECT_EQ(ReportV2::SelectEndpoint("ptBR"), "");  // no group: nothing chosen yet
  EXPECT_EQ(ReportV2::SelectEndpoint("ESMX"), "http://one.example:3724/announce");
  EXPECT_EQ(ReportV2::SelectEndpoint("deDE"), "http://one.example:3724/announce");
  ReportV2::ResetForTesting();
  EXPECT_EQ(ReportV2::SelectEndpoint("deDE"), "http://127.0.0.1:8080/announce");
  ReportV2::ResetForTesting();
  EXPECT_EQ(ReportV2::SelectEndpoint("koKR"), "");  // the group's host is not set
}

TEST_F(Reports, PeerIdKeyAndEncoding) {
  // Ten bytes become twenty upper-case hex digits, with the leading zero kept: 0x01 gives "01".
  const uint8_t identity[10] = {0xAB, 0x01, 0x00, 0xFF, 0x10, 0x2C, 0x3D, 0x4E, 0x5F, 0x60};
  EXPECT_EQ(ReportV2::PeerIdFromIdentity(identity), "AB0100FF102C3D4E5F60");

  uint8_t machine[kMachineIdSize];
  GetMachineId(machine);
  EXPECT_EQ(ReportV2::GetPeerId(), ReportV2::PeerIdFromIdentity(machine));

  // Static, so that the lambda can count without capturing anything.
  static int next = 0;
  Reporting::SetRandomSourceForTesting([] { return next++; });
  const std::string key = ReportV2::GetKey();
  EXPECT_EQ(key, "01234567");
  EXPECT_EQ(ReportV2::GetKey(), key);  // kept
  ReportV2::ResetForTesting();
  // The eight draws are now 8 to 15, each taken modulo 9: 8 gives 8, 9 gives 0, and 15 gives 6.
  next = 8;
  EXPECT_EQ(ReportV2::GetKey(), "80123456");  // 9 is never drawn

  EXPECT_EQ(ReportV2::PercentEncode(" "), "%20");
  EXPECT_EQ(ReportV2::PercentEncode("a.b-c_d/e"), "a.b-c_d/e");
  // Passed with a length because the first byte is zero and would end a C string. Note that '~' is
  // encoded too.
  const unsigned char bytes[] = {0x00, 0x7F, 0x80, 0xFF, '%', '~'};
  EXPECT_EQ(ReportV2::PercentEncode(bytes, sizeof bytes), "%00%7F%80%FF%25%7E");
}

// Walks through a whole run with times given by hand. Later settings replace earlier ones, so
// "stg=init" and the "sta" of the first outcome are gone at the end. The install takes 150 - 110 =
// 40, the run 175 - 100 = 75.
TEST_F(Reports, InstallStatisticsItems) {
  InstallStats::State state;
  InstallStats::SetOutcome(state, false, true);
  InstallStats::BeginRun(state, 100);
  InstallStats::BeginInstall(state, 110);
  InstallStats::SetError(state, 108);
  InstallStats::SetOutcome(state, true, false);
  InstallStats::EndInstall(state, 150);
  InstallStats::EndRun(state, 100 + 75);
  EXPECT_EQ(Names(), (std::vector<std::string>{"err=108", "sta=1", "it=40", "stg=fini", "rt=75"}));
  // Once ended, the two start fields hold the elapsed times instead of the starting times.
  EXPECT_EQ(state.installStart, 40u);
  EXPECT_EQ(state.runStart, 75u);

  // Success outranks a stop: with both set the value is still 1. A stop alone gives 2, neither
  // gives 3.
  struct Case {
    bool succeeded, stopped;
    const char* sta;
  } outcomes[] = {{true, true, "sta=1"}, {false, true, "sta=2"}, {false, false, "sta=3"}};
  for (const Case& c : outcomes) {
    InstallStats::SetOutcome(state, c.succeeded, c.stopped);
    EXPECT_EQ(Names().back(), c.sta);
  }
}

// A run time of zero adds no "rt", and neither does the end at 499, which lies before the start at
// 500. The stage stays "init" as well.
TEST_F(Reports, ARunEndingInItsFirstSecondSendsNoRunTime) {
  InstallStats::State state;
  InstallStats::BeginRun(state, 500);
  InstallStats::EndRun(state, 500);
  InstallStats::EndRun(state, 499);
  EXPECT_EQ(Names(), std::vector<std::string>{"stg=init"});
}

uint32_t FixedClock() { return 4242; }

TEST_F(Reports, ATimeOfZeroReadsTheClock) {
  InstallStats::SetClockForTesting(&FixedClock);
  InstallStats::State state;
  InstallStats::BeginRun(state, 0);
  // The clock belongs to the whole process and the fixture does not restore it, so the test does.
  InstallStats::SetClockForTesting(nullptr);
  EXPECT_EQ(state.runStart, 4242u);
}

// Whole reports against nginx.
class ReportsToNginx : public Reports {
 protected:
  // Without a running nginx the test is skipped, not failed. GoogleTest still calls TearDown then,
  // so Stop also runs after a start that did not succeed.
  void SetUp() override {
    Reports::SetUp();
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << error;
  }
  void TearDown() override {
    server_.Stop();
    Reports::TearDown();
  }
  // One server stands in for every group, so any locale that has a group reaches it.
  void AllGroups() {
    for (int group = 1; group <= 5; ++group) ReportV2::SetEndpointHost(group, server_.Host());
  }
  // The request line as the access log shows it, with the tail that differs between announces. The
  // key of eight zeros holds only while gDraw is 0, so a test with another draw compares parts of
  // the line instead.
  std::string Announce(const std::string& tail) const {
    uint8_t machine[kMachineIdSize];
    GetMachineId(machine);
    return "GET /announce?info_hash=IHOLAGOWAGAQEVZAGGPA&peer_id=" + ReportV2::PeerIdFromIdentity(machine) +
           "&key=00000000&port=3724&uploaded=0" + tail + " HTTP/1.1";
  }
  ReportingTest::AnnounceServer server_;
};

TEST_F(ReportsToNginx, StartedThenStoppedByteForByte) {
  AllGroups();
  InstallStats::State state;
  InstallStats::SetOutcome(state, false, true);
  InstallStats::BeginRun(state, 1000);
  InstallStats::Start(state, "SC2", "9551", "enUS");  // another product: the draw of 0 reports
  std::vector<std::string> lines = server_.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  // Start sets "sta" to 0 anew, which moves it behind "stg"; the value from SetOutcome above is
  // therefore not the one sent.
  EXPECT_EQ(lines[0], Announce("&downloaded=0&left=1&event=started&stats=app=SINS,ver=9551,lang=enUS,stg=init,sta=0,pd=SC2"));
  EXPECT_EQ(lines[1], Announce("&downloaded=1&left=0&event=stopped"));

  // The report at quit carries the outcome and the run time.
  InstallStats::BeginInstall(state, 1010);
  // This "sta" replaces the 0 and lands behind "pd". The times are 1030 - 1010 = 20 for the
  // install and 1040 - 1000 = 40 for the run.
  InstallStats::SetOutcome(state, true, false);
  InstallStats::EndInstall(state, 1030);
  InstallStats::EndRun(state, 1040);
  ReportV2::SendStats();
  ReportV2::Shutdown();
  lines = server_.WaitForLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], Announce("&downloaded=0&left=1&event=started&stats=app=SINS,ver=9551,lang=enUS,pd=SC2,sta=1,it=20,stg=fini,rt=40"));
  EXPECT_EQ(lines[3], Announce("&downloaded=1&left=0&event=stopped"));
  // After the shutdown nothing more is sent.
  ReportV2::SendStats();
  InstallStats::Start(state, "SC2", "9551", "enUS");
  EXPECT_EQ(server_.Lines().size(), 4u);
}

TEST_F(ReportsToNginx, TheAlwaysReportingProductIgnoresTheDraw) {
  AllGroups();
  // Any draw other than 0 silences the other products, as the first case of
  // NothingIsSentWhenAnythingSaysNo shows. This product is sent as "STIN", not "SINS".
  gDraw = 37;
  InstallStats::State state;
  InstallStats::Start(state, "LFT", "12", "ESMX");
  const std::vector<std::string> lines = server_.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("&key=" + std::string(8, '1') + "&"), std::string::npos);  // 37 % 9 == 1
  EXPECT_NE(lines[0].find("&stats=app=STIN,ver=12,lang=ESMX,sta=0,pd=LFT HTTP/1.1"), std::string::npos);
}

TEST_F(ReportsToNginx, EncodedValuesReachTheServerAsBuilt) {
  AllGroups();
  InstallStats::State state;
  InstallStats::Start(state, "A&event=x#", "1 2", "enUS");
  const std::vector<std::string> lines = server_.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Announce("&downloaded=0&left=1&event=started&stats=app=SINS,ver=1%202,lang=enUS,sta=0,pd=A%26event%3Dx%23"));
}

// Each of these sends nothing; a report that is allowed afterwards shows the log was being written.
TEST_F(ReportsToNginx, NothingIsSentWhenAnythingSaysNo) {
  // Each case turns off exactly one condition and leaves the others permitting, so the silence has
  // a single cause.
  struct Case {
    const char* what;
    int draw;
    const char* locale;
    bool endpoints;
    bool userOff;
  } cases[] = {
      {"a draw other than 0", 1, "enUS", true, false},
      {"a locale of no group", 0, "ptBR", true, false},
      {"no endpoint set", 0, "enUS", false, false},
      {"the user turned reports off", 0, "enUS", true, true},
  };
  for (const Case& c : cases) {
    // Needed for each case: the Shutdown of the case before ended reporting, and an endpoint once
    // chosen would be kept.
    ReportV2::ResetForTesting();
    for (int group = 1; group <= 5; ++group) ReportV2::SetEndpointHost(group, c.endpoints ? server_.Host() : "");
    if (c.userOff) {
      ASSERT_TRUE(SRegSaveDword("Kestrune Downloader", "UsageReports", 0, 0));
    }
    gDraw = c.draw;
    InstallStats::State state;
    InstallStats::Start(state, "SC2", "1", c.locale);
    ReportV2::SendStats();
    ReportV2::Shutdown();
    // Removes the switch so that it cannot silence the next case. Where it was never saved the
    // deletion finds nothing, so its result is not checked.
    SRegDeleteValue("Kestrune Downloader", "UsageReports", 0);
    EXPECT_TRUE(server_.Lines().empty()) << c.what;
  }
  // Reports allowed again ("UsageReports" = 1 counts as on).
  ASSERT_TRUE(SRegSaveDword("Kestrune Downloader", "UsageReports", 0, 1));
  ReportV2::ResetForTesting();
  AllGroups();
  gDraw = 0;
  InstallStats::State state;
  InstallStats::Start(state, "SC2", "1", "enUS");
  EXPECT_EQ(server_.WaitForLines(2).size(), 2u);
}

}  // namespace
