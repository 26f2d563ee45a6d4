/*
 * Launches a small recording program, directly and from inside a bundle, and checks the arguments
 * it receives, when its completion runs and whether it is reported as running. The fixture gives
 * each test a temporary folder and steers the helper through environment variables, which must be
 * set before the launch because the child gets them at its start. Tests wait for a completion by
 * running the main loop until a counter changes, then run it once more to catch a second call. The
 * tests outside the fixture call the launch and termination handlers directly, or check path
 * matching and argument filtering.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kestrune/Sys/Launch.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/Bundle.h"
#include "Platform/Process.h"

namespace Kestrune::System {
namespace {

// The helper program that records its command line (built beside the tests).
std::string RecorderPath() {
#ifdef KESTRUNE_ARGV_RECORDER
  return KESTRUNE_ARGV_RECORDER;
#else
  const char* path = getenv("KESTRUNE_ARGV_RECORDER");
  // A std::string must not be built from a null pointer, so an unset variable becomes an empty
  // path, which SetUp turns into a skipped test.
  return path ? path : "";
#endif
}

// Runs the main loop until the condition holds; the bound only keeps a broken launch from hanging.
template <typename Condition>
bool RunMainLoopUntil(Condition condition) {
  for (int i = 0; i < 400 && !condition(); ++i) GetHeadlessMainRunLoop()->RunPending(25);
  // Asked once more, so a condition that came true in the last pass still counts.
  return condition();
}

// The context is the test's own int, which must stay alive until the completion has run.
void CountCall(void* context) { ++*static_cast<int*>(context); }

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = RecorderPath();
    if (recorder_.empty()) GTEST_SKIP() << "the argv recorder helper is not built";
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrune-launch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Where /tmp is itself a link, only the resolved path compares equal to the real paths
    // expected later.
    dir_ = RealPathString(pattern);
    record_ = dir_ + "/argv";
    setenv("KESTRUNE_ARGV_RECORD", record_.c_str(), 1);
    unsetenv("KESTRUNE_ARGV_HOLD");
  }
  void TearDown() override {
    unsetenv("KESTRUNE_ARGV_RECORD");
    unsetenv("KESTRUNE_ARGV_HOLD");
    std::error_code error;
    // TearDown also runs after a skipped or failed SetUp, when dir_ may still be empty. The error
    // argument keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
  }

  // Each argument in the record ends with a zero byte, so "p\0a\0" gives p and a, and text after
  // the last zero is dropped. A missing file gives an empty list.
  std::vector<std::string> ReadRecord() {
    std::ifstream in(record_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> arguments;
    std::string text = all.str(), current;
    for (char c : text) {
      if (c == '\0') {
        arguments.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return arguments;
  }

  // A copy of the helper inside a bundle: <dir>/<name>/Contents/MacOS/<executable>.
  std::string MakeBundle(const std::string& name, const std::string& executable) {
    std::string root = dir_ + "/" + name;
    std::string folder = root + "/Contents/MacOS";
    std::error_code error;
    // Folders that exist already are no error, so a second call with the same name adds another
    // executable to the same bundle.
    std::filesystem::create_directories(folder, error);
    EXPECT_FALSE(error) << error.message();
    // A copy, not a link: the running process's executable path must lie inside the bundle.
    std::filesystem::copy_file(recorder_, folder + "/" + executable, error);
    EXPECT_FALSE(error) << error.message();
    return root;
  }

  std::string recorder_, dir_, record_;
};

TEST_F(LaunchTest, ArgumentTextReachesTheProgramAsItsArguments) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"\n\na\n\n\nb\n", {"a", "b"}},                     // blank lines give no arguments
      {"x y; $(touch z) `id` *", {"x y; $(touch z) `id` *"}},  // no shell sees the text
      {"-psn_0_12345\nc", {"c"}},                          // the launched command line drops "-psn_"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Without this, a launch that recorded nothing would be judged by the previous case's
    // arguments.
    unlink(record_.c_str());
    int calls = 0;
    ASSERT_TRUE(LaunchApplicationEx(recorder_.c_str(), c.text, CountCall, &calls, false));
    ASSERT_TRUE(RunMainLoopUntil([&] { return calls > 0; }));
    std::vector<std::string> arguments = ReadRecord();
    ASSERT_FALSE(arguments.empty());
    // The first entry is the program's own path; the arguments under test start after it.
    EXPECT_EQ(arguments[0], RealPathString(recorder_.c_str()));
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()), c.expected);
    GetHeadlessMainRunLoop()->RunPending(0);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(LaunchTest, BundleRunsUntilItQuitsThenTheCompletionRunsOnce) {
  std::string bundle = MakeBundle("Game.app", "Game");
  std::string fifo = dir_ + "/hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KESTRUNE_ARGV_HOLD", fifo.c_str(), 1);

  int calls = 0;
  ASSERT_TRUE(LaunchApplication(bundle.c_str(), CountCall, &calls, false));
  // The writer end opens once the launched program holds the reader end: it is running then.
  int writer = -1;
  for (int i = 0; i < 10000 && writer < 0; ++i) {
    // Opening a FIFO for writing without blocking fails with ENXIO while nobody has it open for
    // reading, so that error means "not yet" and any other ends the test. O_CLOEXEC keeps a
    // program started later from inheriting the writer end, which would hold the FIFO open after
    // the close below.
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) {
      ASSERT_EQ(errno, ENXIO);
      usleep(1000);
    }
  }
  ASSERT_GE(writer, 0);

  // A path matches if it is the bundle or lies inside it, even if no such file exists, as with
  // Resources/x. Whole path components are compared: Game.app2 and Game.ap differ by one character
  // and do not match, nor does the parent folder.
  struct Probe {
    std::string path;
    bool running;
  } probes[] = {
      {bundle + "/Contents/MacOS/Game", true},
      {bundle, true},
      {bundle + "/", true},
      {dir_ + "/GAME.APP/Contents/Resources/x", true},  // letter case is ignored
      {bundle + "2", false},
      {dir_, false},
      {dir_ + "/Game.ap", false},
  };
  // One reading of the process table answers every probe alike.
  const RunningApplications reading;
  for (const Probe& probe : probes) {
    EXPECT_EQ(IsApplicationRunning(probe.path.c_str()), probe.running) << probe.path;
    EXPECT_EQ(reading.Contains(probe.path.c_str()), probe.running) << probe.path;
  }
  EXPECT_FALSE(IsApplicationRunning(nullptr));
  EXPECT_FALSE(reading.Contains(nullptr));

  // Asked to reuse a running application, nothing new is started.
  EXPECT_TRUE(LaunchApplication(bundle.c_str(), nullptr, nullptr, true));
  std::string executable = RealPathString((bundle + "/Contents/MacOS/Game").c_str());
  int copies = 0;
  // Counts processes, not paths: a second copy started by the reuse call would make this 2.
  for (const std::string& running : Platform::ListRunningExecutables()) copies += running == executable;
  EXPECT_EQ(copies, 1);

  GetHeadlessMainRunLoop()->RunPending(0);
  EXPECT_EQ(calls, 0) << "the completion waits for the application to quit";
  // Closing the writer gives the helper end-of-file on the FIFO, which ends its wait.
  close(writer);
  ASSERT_TRUE(RunMainLoopUntil([&] { return calls > 0; }));
  GetHeadlessMainRunLoop()->RunPending(0);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(IsApplicationRunning(bundle.c_str())) << "the ended child is reaped, not left a zombie";
  EXPECT_TRUE(reading.Contains(bundle.c_str())) << "a reading keeps the moment it was taken";
  // A new reading sees the process gone, unlike the one taken while it ran.
  EXPECT_FALSE(RunningApplications().Contains(bundle.c_str()));
}

TEST_F(LaunchTest, BundleExecutableIsFoundByNameOrAsTheOnlyOne) {
  EXPECT_EQ(Platform::FindBundleExecutable(MakeBundle("A.app", "A")), dir_ + "/A.app/Contents/MacOS/A");
  // The executable's name differs from the bundle's, but it is the only one there.
  EXPECT_EQ(Platform::FindBundleExecutable(MakeBundle("B.app", "Other")), dir_ + "/B.app/Contents/MacOS/Other");
  // Both executables go into C.app and neither is called C, so neither rule can choose.
  std::string two = MakeBundle("C.app", "One");
  MakeBundle("C.app", "Two");
  EXPECT_EQ(Platform::FindBundleExecutable(two), "") << "several candidates: none is certain";
}

TEST_F(LaunchTest, UnlaunchablePathsFailWithoutCompletion) {
  std::string plain = dir_ + "/plain.txt";
  std::ofstream(plain) << "not a program";
  std::string empty = dir_ + "/Empty.app";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  int calls = 0;
  // The cast gives all list elements one type; a bare nullptr beside string literals would not
  // compile. The last two paths exist but hold nothing to run: a text file and a bundle with no
  // contents.
  for (const char* path : {static_cast<const char*>(nullptr), "", "/no/such/app", plain.c_str(), empty.c_str()}) {
    EXPECT_FALSE(LaunchApplicationEx(path, "a", CountCall, &calls, false)) << (path ? path : "(null)");
  }
  // A completion wrongly queued by a failed launch would get its chance to run here.
  GetHeadlessMainRunLoop()->RunPending(0);
  EXPECT_EQ(calls, 0);
}

TEST(Launch, TerminationOfAnotherProcessIsLeftAlone) {
  int calls = 0;
  // The handlers are called directly with made-up process numbers. A launch reported with 0 is not
  // handled, 4242 is then stored in the record, and the end of 4243 must leave both record and
  // counter alone. The record is allocated with new because the matching termination frees it.
  LaunchRecord* record = new LaunchRecord{CountCall, &calls, 0};
  EXPECT_EQ(OnApplicationLaunched(record, 0), kEventNotHandled);
  EXPECT_EQ(OnApplicationLaunched(record, 4242), 0);
  EXPECT_EQ(OnApplicationTerminated(record, 4243), kEventNotHandled);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(OnApplicationTerminated(record, 4242), 0);  // runs the completion and frees the record
  EXPECT_EQ(calls, 1);
}

TEST(Launch, RunningCheckMatchesThisProgramButNotItsFolder) {
  std::string self = Platform::GetExecutablePath();
  ASSERT_FALSE(self.empty());
  // Outside a bundle the root is just the containing folder; the next checks rely on that.
  ASSERT_EQ(Platform::BundleRootOf(self), self.substr(0, self.rfind('/'))) << "the tests run outside a bundle";
  EXPECT_TRUE(IsApplicationRunning(self.c_str()));
  EXPECT_FALSE(IsApplicationRunning(self.substr(0, self.rfind('/')).c_str()))
      << "a plain executable does not make its whole folder a running application";
  // Backslashes as separators must name the same program.
  std::string backslashed = self;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  EXPECT_TRUE(IsApplicationRunning(backslashed.c_str()));
}

TEST(Launch, CommandLineDropsProcessSerialArguments) {
  CommandLine line;
  // Only arguments beginning with "-psn_" go, including the bare prefix; "-psn" without the
  // underscore stays.
  line.Init({"/opt/Setup", "-psn_0_1234", "--path", "-psn", "x", "-psn_"});
  ASSERT_EQ(line.argc(), 4);
  const char* expected[] = {"/opt/Setup", "--path", "-psn", "x"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(line.argv[i], expected[i]);
    // The argv pointers lead into the text buffer and own nothing, so they are valid only as long
    // as that buffer is neither changed nor freed.
    EXPECT_GE(line.argv[i], line.text.data());
    EXPECT_LT(line.argv[i], line.text.data() + line.text.size());
  }
  // Each kept argument takes its length plus a terminating zero: 10 + 1, 6 + 1, 4 + 1 and 1 + 1,
  // so 25 in all, with no room left for dropped ones.
  EXPECT_EQ(line.text.size(), 11u + 7u + 5u + 2u);

  CommandLine own;  // this process's own arguments
  ASSERT_GE(own.argc(), 1);
  EXPECT_EQ(RealPathString(own.argv[0]), Platform::GetExecutablePath());
  EXPECT_STREQ(ReadLaunchArguments(), "");
}

}  // namespace
}  // namespace Kestrune::System
