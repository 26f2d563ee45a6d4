/*
 * Checks how command-line arguments become numbered option slots, and the process-wide values kept
 * beside them. A test hands its arguments to the fixture's Parse, which builds an argv for
 * ParseCommandLine, and then reads the outcome through GetOption, GetPatchList or
 * GetPassthroughParams. Only the first parse after a reset counts, so the fixture resets around
 * each test and the table test also resets between its rows. Two tests go further: one runs in a
 * child process to read the log file, the other replaces the path while threads read it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Engine/CommandLine.h"
#include "Kestrune/Sys/Log.h"

namespace {

using namespace InstallerMain;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCommandLineForTesting(); }
  void TearDown() override { ResetCommandLineForTesting(); }

  // The argument strings die when this returns, while the tests read the options afterwards, so
  // the parser has to keep copies of its own.
  static void Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/Installer");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ParseCommandLine(static_cast<int>(args.size()), argv.data());
  }
};

TEST_F(CommandLineTest, EveryOptionFillsItsSlot) {
  struct Case {
    const char* option;
    int slot;
  };
  // The slots are written as plain numbers on purpose of the check: a renumbered constant then
  // fails here instead of moving along with the test.
  const Case cases[] = {
      {"path", 1},           {"folios", 23},         {"conditions", 5},
      {"errors", 6},         {"nondestructive", 7},  {"forceincremental", 9},
      {"externalpatchcmd", 10}, {"externallocalizationxml", 11}, {"externalproductdataxml", 12},
      {"externalproductvariantxml", 13}, {"locale", 14}, {"weaksignaturecheck", 15},
      {"destination", 16},   {"skippostlaunch", 17}, {"nopatchnotes", 18},
      {"hiddenProcessing", 20}, {"hiddenPort", 21},  {"toolsPatching", 22},
      {"patchlist", 19},     {"noverify", 8},        {"passthroughparams", 24},
      {"optout", 25},        {"xml", 26},            {"testui", 27},
      {"cancelAt", 28},
  };
  for (const Case& c : cases) {
    ResetCommandLineForTesting();
    const std::string value = std::string("v-") + c.option;
    Parse({std::string("--") + c.option, value});
    EXPECT_STREQ(GetOption(c.slot), value.c_str()) << c.option;
    // The remaining slots must stay empty, which catches an option that writes to a neighbour's
    // slot or to two at once.
    for (int other = 0; other < kOptionSlotCount; ++other) {
      if (other == c.slot) continue;
      EXPECT_STREQ(GetOption(other), "") << c.option << " slot " << other;
    }
  }
}

TEST_F(CommandLineTest, ValuesAfterAnEqualsSignAndLeftovers) {
  // The plain word in front does not stop the parse, since "--errors" after it is still read; the
  // bare "--" does.
  Parse({"leftover", "--errors=/tmp/log", "--", "--path", "x"});
  EXPECT_STREQ(GetOption(kOptionErrors), "/tmp/log");
  EXPECT_STREQ(GetOption(kOptionPath), "");  // after "--" everything is left over
}

TEST_F(CommandLineTest, PatchListRepeats) {
  // The list keeps each value in order, while the slot of the same option holds just the last one,
  // "b".
  Parse({"--patchlist", "a", "--path", "p", "--patchlist", "b"});
  EXPECT_EQ(GetPatchList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(GetOption(kOptionPatchList), "b");
  EXPECT_STREQ(GetOption(kOptionPath), "p");
}

TEST_F(CommandLineTest, AnUnknownOptionEndsTheParse) {
  // What was read before the unknown option stays; "--path x" behind it is never reached.
  Parse({"--errors", "e", "--bogus", "--path", "x"});
  EXPECT_STREQ(GetOption(kOptionErrors), "e");
  EXPECT_STREQ(GetOption(kOptionPath), "");
}

TEST_F(CommandLineTest, TheOptionThatEndsTheParseIsLogged) {
  // Other tests of this binary leave threads running (the log flush thread); a forked child of a
  // threaded process is unsafe, so the child runs this test alone in a fresh copy of the binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // mkdtemp writes the folder's final name over the X's, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/kestrune-cmdlog-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string state = pattern;
  // The child sets XDG_STATE_HOME before it resets the log, so that the log file lands in the
  // test's own folder. Its exit code is the only answer the parent gets: 0 when the log names
  // "--bogus", 1 when it does not.
  EXPECT_EXIT(
      {
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        Kestrune::Log::Testing::Reset();
        Parse({"--errors", "e", "--bogus", "--path", "x"});
        Kestrune::Log::Testing::Reset();
        std::ifstream in(state + "/Kestrune/Installer.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool logged = log.find("--bogus") != std::string::npos;
        // The child runs the whole test again and made a folder of its own above: it goes here, since
        // _exit skips the removal at the end.
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
        _exit(logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // This removes the parent's folder; the child has another one. The overload with an error code
  // reports failure without throwing.
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
}

TEST_F(CommandLineTest, OptionNamesAreCaseSensitive) {
  Parse({"--hiddenprocessing", "1"});
  EXPECT_STREQ(GetOption(kOptionHiddenProcessing), "");
}

TEST_F(CommandLineTest, AMissingValueAtTheEndLeavesTheSlotUnset) {
  Parse({"--errors", "e", "--path"});
  EXPECT_STREQ(GetOption(kOptionErrors), "e");
  EXPECT_STREQ(GetOption(kOptionPath), "");
}

TEST_F(CommandLineTest, ParsedOncePerProcess) {
  Parse({"--path", "first"});
  // The second call is ignored as a whole: even "--errors", which the first call left unset, stays
  // empty.
  Parse({"--path", "second", "--errors", "e"});
  EXPECT_STREQ(GetOption(kOptionPath), "first");
  EXPECT_STREQ(GetOption(kOptionErrors), "");
}

TEST_F(CommandLineTest, SlotsOutsideTheTableReadEmpty) {
  Parse({"--path", "p"});
  // Covers a negative slot, the numbers that no option in the table above fills, and numbers
  // beyond the last option's 28.
  for (int slot : {-1, 0, 2, 3, 4, 29, 1000}) EXPECT_STREQ(GetOption(slot), "") << slot;
}

TEST_F(CommandLineTest, SetPathOptionReplacesThePath) {
  Parse({"--path", "p"});
  // Unlike a second parse, this replaces the value each time it is called.
  SetPathOption("/data/Game.app");
  EXPECT_STREQ(GetOption(kOptionPath), "/data/Game.app");
  SetPathOption("/other");
  EXPECT_STREQ(GetOption(kOptionPath), "/other");
}

// Readers take the path while the front end replaces it; every text read stays whole. Run under
// ThreadSanitizer.
TEST_F(CommandLineTest, PathReadersAgainstAWriter) {
  Parse({"--path", "first"});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The copy may be taken just as the writer replaces the text, so a text already handed out
        // has to remain readable.
        const std::string path = GetOption(kOptionPath);
        // A whole read is either the first value or begins with "/path/"; anything else counts as
        // torn.
        if (path != "first" && path.rfind("/path/", 0) != 0) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 500; ++i) SetPathOption(("/path/" + std::to_string(i)).c_str());
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_STREQ(GetOption(kOptionPath), "/path/499");
}

TEST_F(CommandLineTest, PassthroughParamsLoseOnlyTheirQuotes) {
  // Double quotes vanish and single quotes stay, so "My Game" is no longer marked as one argument.
  Parse({"--passthroughparams", "-launch \"My Game\" -x='y'"});
  EXPECT_EQ(GetPassthroughParams(), "-launch My Game -x='y'");
}

TEST_F(CommandLineTest, ProcessWideValues) {
  EXPECT_STREQ(GetInstallPath()->c_str(), "");
  SetInstallPath("\\games\\Farreach\\");
  EXPECT_EQ(*GetInstallPath(), "\\games\\Farreach\\");
  SetSourcePath("\\media\\disc\\");
  SetApplicationPath("/opt/");
  EXPECT_STREQ(GetSourcePath(), "\\media\\disc\\");
  EXPECT_STREQ(GetApplicationPath(), "/opt/");
  EXPECT_FALSE(IsAutostartInstall());
  SetAutostartInstall();
  EXPECT_TRUE(IsAutostartInstall());
  EXPECT_FALSE(IsLauncherChannelOpen());
  SetLauncherChannelOpen();
  EXPECT_TRUE(IsLauncherChannelOpen());
}

}  // namespace
