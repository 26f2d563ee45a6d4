/*
 * Checks the log end to end against real files: each test prints through the public calls, then
 * reads back what landed on disk or asks the Testing hooks whether a file is open. The fixture
 * gives every test a new state folder, a clock that moves only when told to, and a reset log. Time
 * limits are tested by moving that clock and then waiting for the flush thread to make one more
 * check, so the order is print, advance, look. File contents are mostly matched with regular
 * expressions, because headers and prefixes carry the real date and time.
 */
#include "Kestrune/Sys/Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Sync.h"

namespace Log = Kestrune::Log;
namespace fs = std::filesystem;

namespace {

// Milliseconds. Atomic because the log's flush thread may call FakeClock while a test moves the
// value.
std::atomic<uint32_t> gNow{1000};
uint32_t FakeClock() { return gNow.load(); }

// Holds no character that is special in a regular expression, so it serves both as a pattern and
// as plain text to search for.
const char kRule[] = "#-----------------------------------------------------------\n";

// The header of a log's first opening, with date and time. The system text may be anything up to
// the line end.
std::string StartHeaderPattern() {
  return std::string("\n") + kRule +
         "# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n# system: [^\n]*\n" + kRule;
}
// The header of a file created anew for a log that was already started: the date alone, so the two
// patterns cannot match each other's text.
std::string DateHeaderPattern() {
  return std::string("\n") + kRule + "# \\d{4}-\\d\\d-\\d\\d\n# system: [^\n]*\n" + kRule;
}
const char kPrefix[] = "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} ";

class LogTest : public ::testing::Test {
 protected:
  // The environment variable and the clock are set before Reset, so logging that begins after it
  // finds both in place.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrune-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    const char* old = getenv("XDG_STATE_HOME");
    // Kept apart from the value, so that TearDown can tell a variable that was unset from one that
    // was empty. The value is copied because setenv may invalidate getenv's pointer.
    hadState_ = old != nullptr;
    if (old) oldState_ = old;
    setenv("XDG_STATE_HOME", (home_ + "/state").c_str(), 1);
    // Ends in a slash, so tests append file names directly.
    root_ = home_ + "/state/Kestrune/";
    gNow.store(1000);
    Log::Testing::SetClock(FakeClock);
    Log::Testing::Reset();
  }
  void TearDown() override {
    // The log is reset while the fake clock and the folder still exist; only then are they taken
    // away.
    Log::Testing::Reset();
    Log::Testing::SetClock(nullptr);
    if (hadState_)
      setenv("XDG_STATE_HOME", oldState_.c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // A file that is missing gives an empty string, so a test for absent text also passes when there
  // is no file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string ReadLog(const std::string& name) const { return Read(root_ + name); }

  // Moves the clock on and waits for the flush thread's next check (it wakes every 100 ms).
  static void AdvanceAndCheck(uint32_t ms) {
    // The count is taken before the clock moves, and the loop then waits up to about 2 s (1000
    // sleeps of 2 ms) for it to change. The assertion leaves only this helper, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    uint32_t before = Log::Testing::FlushCheckCount();
    gNow.fetch_add(ms);
    for (int i = 0; i < 1000 && Log::Testing::FlushCheckCount() == before; ++i) Kestrune::Thread::Sleep(2);
    ASSERT_NE(Log::Testing::FlushCheckCount(), before) << "the flush thread made no check";
  }

  // regex_match must cover the whole text, so a second header or a stray byte makes it fail.
  static bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
  }

  std::string home_, root_, oldState_;
  bool hadState_ = false;
};

TEST_F(LogTest, FirstLineGetsStartHeaderAndTimePrefix) {
  Log::Printf(0, "first.log", "hello %d\n", 42);
  Log::Printf(0, "first.log", "%s\n", "again");
  std::string text = ReadLog("first.log");  // flushed per line: readable while the file is open
  EXPECT_TRUE(Log::Testing::IsOpen("first.log"));
  EXPECT_TRUE(Matches(text, StartHeaderPattern() + kPrefix + "hello 42\n" + kPrefix + "again\n")) << text;
}

TEST_F(LogTest, TextIsWrittenExactlyWithoutNewlineAdded) {
  Log::SetOption(0, Log::kOptionNoTimePrefix, 1);
  Log::SetOption(0, Log::kOptionNewFileHeader, 0);
  // No newline follows "a", so the second text continues the same line. "%%" becomes "%" although
  // no arguments are passed: the text is still a format.
  Log::Printf(0, "raw.log", "a");
  Log::Printf(0, "raw.log", "b%%\n");
  EXPECT_EQ(ReadLog("raw.log"), "ab%\n");
}

TEST_F(LogTest, IdleCloseThenAppendWithoutHeaderAndDateHeaderWhenDeleted) {
  Log::Printf(0, "idle.log", "one\n");
  // The clock goes from 1000 to 16002, which leaves the file idle for 15002 ms.
  ASSERT_NO_FATAL_FAILURE(AdvanceAndCheck(15001 + 1));
  EXPECT_FALSE(Log::Testing::IsOpen("idle.log"));

  Log::Printf(0, "idle.log", "two\n");
  // Reopening appends: the header stands once, before "one", and none comes before "two".
  EXPECT_TRUE(Matches(ReadLog("idle.log"), StartHeaderPattern() + kPrefix + "one\n" + kPrefix + "two\n"));

  // The file is closed before it is deleted; removing an open file would only take away its name,
  // and later lines would go to the nameless file.
  ASSERT_NO_FATAL_FAILURE(AdvanceAndCheck(15001 + 1));
  ASSERT_FALSE(Log::Testing::IsOpen("idle.log"));
  fs::remove(root_ + "idle.log");
  Log::Printf(0, "idle.log", "three\n");
  EXPECT_TRUE(Matches(ReadLog("idle.log"), DateHeaderPattern() + kPrefix + "three\n")) << ReadLog("idle.log");
}

TEST_F(LogTest, FlushThreadRespectsOpenAndIdleLimits) {
  // Written every 10 s: never idle, but closed once open for more than 30 s.
  Log::Printf(0, "busy.log", "x\n");
  // Checks fall at 11000, 21000 and 31000 ms. At the last the file has been open for exactly 30000
  // ms and must still be open: the limit has to be passed, not reached.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(AdvanceAndCheck(10000));
    EXPECT_TRUE(Log::Testing::IsOpen("busy.log")) << "after " << (i + 1) * 10 << " s";
    Log::Printf(0, "busy.log", "x\n");
  }
  // Now 36001: idle for just 5001 ms, less than the 10000 it survived above, but open for 35001,
  // so the open limit is what closes it.
  ASSERT_NO_FATAL_FAILURE(AdvanceAndCheck(5001));
  EXPECT_FALSE(Log::Testing::IsOpen("busy.log"));

  // Channels 1 and 2 are closed at the next check; channel 0 stays open below its limits.
  Log::Printf(0, "zero.log", "x\n");
  Log::Printf(1, "one.log", "x\n");
  Log::Printf(2, "two.log", "x\n");
  ASSERT_NO_FATAL_FAILURE(AdvanceAndCheck(5001));
  EXPECT_TRUE(Log::Testing::IsOpen("zero.log"));
  EXPECT_FALSE(Log::Testing::IsOpen("one.log"));
  EXPECT_FALSE(Log::Testing::IsOpen("two.log"));
}

TEST_F(LogTest, SeventeenthFileClosesLeastRecentlyWrittenOpenFile) {
  for (int i = 0; i < 16; ++i) {
    // Distinct times from 1000 to 1015 give the files a clear order of age.
    gNow.store(1000 + static_cast<uint32_t>(i));
    Log::Printf(0, ("f" + std::to_string(i) + ".log").c_str(), "x\n");
  }
  Log::Printf(0, "f0.log", "x\n");  // f1 is now the least recently written
  // The oldest write is then 999 ms back, far below the idle limit, so a file found closed was
  // closed to make room and not by the flush thread.
  gNow.store(2000);
  Log::Printf(0, "f16.log", "x\n");
  EXPECT_TRUE(Log::Testing::IsOpen("f16.log"));
  EXPECT_FALSE(Log::Testing::IsOpen("f1.log"));
  for (int i = 0; i < 16; ++i)
    if (i != 1) {
      EXPECT_TRUE(Log::Testing::IsOpen(("f" + std::to_string(i) + ".log").c_str())) << i;
    }
}

TEST_F(LogTest, SeventeenthFileReusesClosedSlotBeforeClosingAnOpenOne) {
  // f0 and f1 go idle and are closed; the others are written later and stay open.
  Log::Printf(0, "f0.log", "x\n");
  Log::Printf(0, "f1.log", "x\n");
  // After the later step of 5001 ms the clock shows 21001: f0 and f1 have been idle for 20001 ms,
  // the other fourteen for 5001.
  gNow.store(1000 + 15000);
  for (int i = 2; i < 16; ++i) Log::Printf(0, ("f" + std::to_string(i) + ".log").c_str(), "x\n");
  ASSERT_NO_FATAL_FAILURE(AdvanceAndCheck(5001));
  ASSERT_FALSE(Log::Testing::IsOpen("f0.log"));
  ASSERT_FALSE(Log::Testing::IsOpen("f1.log"));

  // Two slots hold closed files, so the new file must take one of them and leave all fourteen open
  // files alone.
  Log::Printf(0, "f16.log", "x\n");
  EXPECT_TRUE(Log::Testing::IsOpen("f16.log"));
  for (int i = 2; i < 16; ++i) EXPECT_TRUE(Log::Testing::IsOpen(("f" + std::to_string(i) + ".log").c_str())) << i;
}

TEST_F(LogTest, ManyLongNamesOutgrowThePool) {
  // 40 names of 200 characters need far more than the first 4 KiB of names and paths.
  std::vector<std::string> names;
  // Letters repeat after 26 names, so the number at the end is what keeps them distinct.
  for (int i = 0; i < 40; ++i) names.push_back(std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
  for (int round = 0; round < 2; ++round)
    for (const std::string& name : names) {
      // One tick per write, so no two files tie for least recently written.
      gNow.fetch_add(1);
      Log::Printf(0, name.c_str(), "r%d\n", round);
    }
  // Sixteen files can be open, so after the second round just the last sixteen of the forty
  // remain: 40 - 16 = 24 is the first.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(Log::Testing::IsOpen(names[i].c_str()), i >= 24) << i;
  // Found again by name: appended without another header.
  const std::string& last = names.back();
  Log::Printf(0, last.c_str(), "end\n");
  std::string text = ReadLog(last);
  // Between r0 and r1 this file was pushed out by 39 others and opened again. Either header is
  // accepted, but only one.
  EXPECT_TRUE(Matches(text, "(" + StartHeaderPattern() + "|" + DateHeaderPattern() + ")" + kPrefix + "r0\n" +
                                kPrefix + "r1\n" + kPrefix + "end\n"))
      << text;
}

TEST_F(LogTest, NamesExpandStartTimeAndDate) {
  Log::Printf(0, "run-%T.log", "a\n");
  // %T stands for the start time, not the current time, so both prints reach the same file and the
  // folder ends up with two files, not three.
  Log::Printf(0, "run-%T.log", "b\n");
  // %Y gives six digits, %% a percent sign, and the unknown %q disappears.
  Log::Printf(0, "day-%Y-%%-%q.log", "c\n");
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(root_)) found.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting puts "day" before "run" for the indexes below.
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 2u);
  std::smatch day, run;
  ASSERT_TRUE(std::regex_match(found[0], day, std::regex("day-(\\d{6})-%-\\.log"))) << found[0];
  ASSERT_TRUE(std::regex_match(found[1], run, std::regex("run-(\\d{6})-\\d{6}\\.log"))) << found[1];
  EXPECT_EQ(day[1], run[1]);
  EXPECT_TRUE(Matches(Read(root_ + found[1]), StartHeaderPattern() + kPrefix + "a\n" + kPrefix + "b\n"));
}

TEST_F(LogTest, DirectoryPartsAndFolders) {
  struct Case {
    std::string name;  // as written
    std::string file;  // where it must land
  };
  std::string absolute = home_ + "/elsewhere/abs.log";
  // A relative name keeps its folders below the root, backslashes count as separators, and an
  // absolute path is taken as it is.
  const Case cases[] = {
      {"Logs/repair-on-demand.log", root_ + "Logs/repair-on-demand.log"},
      {"deep\\er\\back.log", root_ + "deep/er/back.log"},
      {absolute, absolute},
  };
  // Made here for the absolute case only; the folders below the root are left for the log to
  // create.
  fs::create_directories(home_ + "/elsewhere");
  for (const Case& c : cases) {
    Log::Printf(0, c.name.c_str(), "x\n");
    EXPECT_TRUE(fs::is_regular_file(c.file)) << c.name;
  }
  // Would exist if the absolute path had been appended to the root.
  EXPECT_FALSE(fs::exists(root_ + home_));

  // A relative channel folder goes below channel 0's folder.
  Log::SetOption(7, Log::kOptionFolder, reinterpret_cast<uintptr_t>("seven\\"));
  Log::Printf(7, "ch.log", "x\n");
  EXPECT_TRUE(fs::is_regular_file(root_ + "seven/ch.log"));
}

TEST_F(LogTest, DisabledChannelsWriteNothing) {
  Log::Printf(3, "three.log", "x\n");  // channel 3 is disabled by default
  EXPECT_FALSE(fs::exists(root_ + "three.log"));

  Log::SetOption(0, Log::kOptionDisabled, 1);
  // Channel 1 writes by default, so its silence here shows that disabling channel 0 stops other
  // channels too.
  for (uint32_t channel : {0u, 1u, 5u, 9u}) {
    std::string name = "c" + std::to_string(channel) + ".log";
    Log::Printf(channel, name.c_str(), "x\n");
    EXPECT_FALSE(fs::exists(root_ + name)) << channel;
  }
}

TEST_F(LogTest, RefusedInputsWriteNothing) {
  // Channels count from 0, so this is the first number out of range.
  Log::Printf(Log::kMaxChannels, "huge.log", "x\n");
  EXPECT_FALSE(fs::exists(root_ + "huge.log"));
  std::string longName(1100, 'n');
  Log::Printf(0, longName.c_str(), "x\n");  // a path that does not fit is refused, not cut
  // Depends on the fixture's new folder: refused calls must not even create the log's root.
  EXPECT_FALSE(fs::exists(root_)) << "nothing was to be created";
  Log::Printf(0, nullptr, "x\n");
}

// A log's name where a link, a FIFO or a file that others may write stands gets nothing: the link is not
// followed, the FIFO not waited on, the file neither written nor emptied.
TEST_F(LogTest, OnlyARegularFileOfTheUserIsWritten) {
  fs::create_directories(root_);
  const std::string aimed = home_ + "/aimed";
  // The temporary stream closes at the end of the statement, so the text is on disk before the log
  // is called.
  std::ofstream(aimed) << "kept\n";
  fs::create_symlink(aimed, root_ + "link.log");
  // Nobody reads this FIFO, so an ordinary blocking open for writing would hang the test.
  ASSERT_EQ(mkfifo((root_ + "fifo.log").c_str(), 0644), 0);
  std::ofstream(root_ + "open.log") << "kept\n";
  // Set explicitly, because the umask would normally strip the write bits for others at creation.
  chmod((root_ + "open.log").c_str(), 0666);
  for (const char* name : {"link.log", "fifo.log", "open.log"}) {
    Log::Printf(0, name, "x\n");
    EXPECT_FALSE(Log::Testing::IsOpen(name)) << name;
  }
  EXPECT_EQ(Read(aimed), "kept\n");
  EXPECT_EQ(Read(root_ + "open.log"), "kept\n");
  // Mode "w" empties a file on opening, so the refusal has to come before any truncation.
  Log::SetOption(0, Log::kOptionOpenMode, reinterpret_cast<uintptr_t>("w"));
  Log::Printf(0, "open.log", "x\n");
  EXPECT_EQ(Read(root_ + "open.log"), "kept\n");
  // A file of the user's own is still written, and emptied when the mode says so.
  std::ofstream(root_ + "own.log") << "old\n";
  Log::Printf(0, "own.log", "new\n");
  // Searched instead of compared, since a header and a time prefix surround the new text.
  EXPECT_EQ(ReadLog("own.log").find("old"), std::string::npos);
  EXPECT_NE(ReadLog("own.log").find("new"), std::string::npos);
}

TEST_F(LogTest, NothingAfterShutdown) {
  Log::Printf(0, "before.log", "x\n");
  Log::Shutdown();
  EXPECT_FALSE(Log::Testing::IsOpen("before.log"));
  // Lock reports failure after shutdown, so there is nothing to unlock here.
  EXPECT_FALSE(Log::Lock(0));
  Log::Printf(0, "after.log", "x\n");
  // A name the log already knows is refused just like a new one. Later tests rely on the fixture's
  // Reset to make logging work again.
  Log::Printf(0, "before.log", "late\n");
  EXPECT_FALSE(fs::exists(root_ + "after.log"));
  EXPECT_EQ(ReadLog("before.log").find("late"), std::string::npos);
}

// A header maker that logs again (the lock is recursive).
char* LoggingHeader() {
  // Runs inside the outer Printf, while the log is still opening outer.log.
  Log::Printf(0, "inner.log", "from header\n");
  // The block is handed over to the log, as nothing here keeps it. "HEADER\n" needs 8 bytes with
  // its terminator.
  auto* block = static_cast<char*>(malloc(16));
  strcpy(block, "HEADER\n");
  return block;
}

TEST_F(LogTest, HeaderMakerMayLog) {
  Log::SetOption(0, Log::kOptionNoTimePrefix, 1);
  Log::SetOption(0, Log::kOptionNewFileHeader, reinterpret_cast<uintptr_t>(&LoggingHeader));
  Log::Printf(0, "outer.log", "line\n");
  // The nested line went to its own file and left no trace between header and line.
  EXPECT_EQ(ReadLog("outer.log"), "HEADER\nline\n");
  EXPECT_NE(ReadLog("inner.log").find("from header\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Four threads share each file, so both see real competition: 4 * 200 = 800 lines apiece.
      for (int i = 0; i < kLines; ++i) Log::Printf(0, t % 2 ? "odd.log" : "even.log", "thread %d line %d end\n", t, i);
    });
  for (auto& th : threads) th.join();
  int total = 0;
  for (const char* name : {"odd.log", "even.log"}) {
    std::string text = ReadLog(name);
    // The text opens with a newline and the first rule at index 1; starting at 2 skips that one
    // and finds the rule that closes the header.
    size_t headerEnd = text.find(kRule, 2);
    ASSERT_NE(headerEnd, std::string::npos);
    std::string body = text.substr(headerEnd + sizeof kRule - 1);
    std::regex line(std::string(kPrefix) + "thread \\d line \\d+ end");
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      // Also catches a last line that was cut off before its newline.
      ASSERT_NE(end, std::string::npos);
      EXPECT_TRUE(std::regex_match(body.substr(start, end - start), line)) << body.substr(start, end - start);
      start = end + 1;
      ++total;
    }
  }
  // Well-formed lines are not enough: all 1600 must be there, so none was lost.
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
