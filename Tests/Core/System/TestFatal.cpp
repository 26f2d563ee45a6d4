/*
 * Checks fatal error handling: turning exceptions, signals and saved registers into report data,
 * and the path from an assertion or fault to a printed report and exit code 1. Since that path
 * ends the process, those tests run it in a child of EXPECT_EXIT and match what it wrote to
 * standard error. Children that need the report area register ShowReport, which prints it between
 * markers. The fixture points the program path into a temporary folder, so the Errors folder is
 * made there. Exit codes other than 1 mark a step that went wrong.
 */
#include "Kestrune/Sys/Fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Thread.h"
#include "Platform/Signals.h"

namespace Debug = Kestrune::Debug;
namespace fs = std::filesystem;

namespace {

// Report actions run in the dying child: they show the report area on standard error.
bool Always(Debug::FatalRecord*) { return true; }
// The markers let a matcher tie a text to one field of the area, and also prove that nothing
// follows the expected end of the report.
void ShowReport(Debug::FatalRecord* record) {
  Debug::PrintToStderr("<report>");
  Debug::PrintToStderr(record->area->report);
  Debug::PrintToStderr("</report><errors>");
  Debug::PrintToStderr(record->area->errorsFolder);
  Debug::PrintToStderr("</errors><time>");
  Debug::PrintToStderr(record->area->localTime);
  Debug::PrintToStderr("</time>\n");
}
void AddShowReport() { Debug::AddFatalHandler({Always, ShowReport}); }

// How often a text occurs.
testing::Matcher<const std::string&> Occurs(const std::string& needle, size_t times) {
  return testing::Truly([needle, times](const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count == times;
  });
}

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-fatal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    program_ = root_ + "/Game.app";
    fs::create_directories(program_ + "/Contents/MacOS");
    Debug::Testing::SetProgramPath(program_.c_str());
  }
  void TearDown() override {
    Debug::Testing::SetProgramPath(nullptr);
    std::error_code ignored;
    // A test can leave root_ at 0555, and entries of a folder without write permission can't be
    // deleted.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  std::string root_, program_;
};

TEST(FatalDescribe, ExceptionDescriptions) {
  struct Case {
    uint32_t exception;
    std::vector<uint64_t> codes;
    const char* text;
  };
  // Exception 1 prints its codes in hex with at least 8 digits, after a name if the first code is
  // known: 5 has none, so only the numbers appear, and with a single code nothing is added.
  // Exceptions 2 and 3 add a name but no numbers. Exceptions outside 1 to 9 are unknown.
  const Case cases[] = {
      {1, {1, 0x10}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010"},
      {1, {2, 0x7fff12345678}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 7fff12345678"},
      {1, {5, 0}, "EXC_BAD_ACCESS 00000005 00000000"},
      {1, {1}, "EXC_BAD_ACCESS"},
      {2, {1}, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
      {2, {0}, "EXC_BAD_INSTRUCTION"},
      {2, {}, "EXC_BAD_INSTRUCTION"},
      {3, {1}, "EXC_ARITHMETIC EXC_I386_DIV"},
      {3, {1, 0x400000}, "EXC_ARITHMETIC EXC_I386_DIV"},
      {3, {8}, "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
      {3, {9}, "EXC_ARITHMETIC"},
      {3, {0}, "EXC_ARITHMETIC"},
      {4, {}, "EXC_EMULATION"},
      {5, {}, "EXC_SOFTWARE"},
      {6, {}, "EXC_BREAKPOINT"},
      {7, {}, "EXC_SYSCALL"},
      {8, {}, "EXC_MACH_SYSCALL"},
      {9, {}, "EXC_RPC_ALERT"},
      {0, {}, "UNKNOWN EXCEPTION"},
      {10, {1, 2}, "UNKNOWN EXCEPTION"},
  };
  for (const Case& c : cases) {
    char out[256];
    // If the call wrote no terminator, the x bytes would follow the text and fail the comparison.
    memset(out, 'x', sizeof out);
    Debug::DescribeException(out, c.exception, c.codes.data(), static_cast<uint32_t>(c.codes.size()));
    EXPECT_STREQ(out, c.text) << c.exception;
  }
}

TEST(FatalSignals, FaultTranslation) {
  struct Case {
    int signal, code;
    uint32_t exception;
    uint64_t code0;
  };
  // The results are what DescribeException takes: FPE_INTDIV becomes {3, 1}, printed as
  // EXC_I386_DIV, and ILL_PRVOPC becomes {2, 0}, which has no detail name. The fault address is
  // passed on as the second code in each case.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 1, 1}, {SIGSEGV, SEGV_ACCERR, 1, 2}, {SIGBUS, BUS_ADRERR, 1, 1},
      {SIGBUS, BUS_ADRALN, 1, 2},   {SIGILL, ILL_ILLOPC, 2, 1},   {SIGILL, ILL_PRVOPC, 2, 0},
      {SIGFPE, FPE_INTDIV, 3, 1},   {SIGFPE, FPE_INTOVF, 3, 2},   {SIGFPE, FPE_FLTDIV, 3, 8},
  };
  for (const Case& c : cases) {
    Kestrune::Platform::Fault f = Kestrune::Platform::TranslateFault(c.signal, c.code, 0x1234);
    EXPECT_EQ(f.exception, c.exception) << c.signal << "/" << c.code;
    ASSERT_EQ(f.codeCount, 2u);
    EXPECT_EQ(f.codes[0], c.code0) << c.signal << "/" << c.code;
    EXPECT_EQ(f.codes[1], 0x1234u);
  }
}

TEST(FatalRegisters, CaptureFromSavedContext) {
  Debug::CrashInfo info;
  // The non-zero filling makes sure that ResetCrashInfo itself clears the count and the thread.
  memset(&info, 0x5A, sizeof info);
  Debug::ResetCrashInfo(&info);
  EXPECT_EQ(info.count, 0u);
  EXPECT_EQ(info.thread, 0);

  Debug::CaptureRegisters(&info, Debug::FaultingThread{77, nullptr});
  EXPECT_EQ(info.count, 0u) << "an unreadable state adds nothing";
  EXPECT_EQ(info.thread, 0);

#if defined(__x86_64__)
  ucontext_t context;
  ASSERT_EQ(getcontext(&context), 0);
  Debug::CaptureRegisters(&info, Debug::FaultingThread{77, &context});
  ASSERT_EQ(info.count, 21u);
  const char* names[] = {"!rax", "!rbx", "!rcx", "!rdx", "!rdi", "!rsi", "!rbp", "!rsp", "!r8",  "!r9",   "!r10",
                         "!r11", "!r12", "!r13", "!r14", "!r15", "!eflags", "!rip", "!cs", "!fs", "!gs"};
  for (uint32_t i = 0; i < info.count; ++i) EXPECT_STREQ(info.records[i].name, names[i]);
  // Positions 7, 6 and 17 are !rsp, !rbp and !rip; the separate pointers must agree with the list.
  EXPECT_EQ(info.records[7].value, info.stackPointer);
  EXPECT_EQ(info.records[6].value, info.framePointer);
  EXPECT_EQ(info.records[17].value, info.instructionPointer);
  EXPECT_NE(info.instructionPointer, 0u);
  EXPECT_EQ(info.thread, 77);
#endif
}

TEST(FatalDiagnostics, PrintToStderrAndErrorChainSwitch) {
  testing::internal::CaptureStderr();
  Debug::PrintToStderr("to stderr\n");
  Debug::PrintToStderr(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");

  Debug::SetErrorChainEnabled(0);
  EXPECT_FALSE(Kestrune::File::IsErrorChainEnabled());
  Debug::SetErrorChainEnabled(1);
  EXPECT_TRUE(Kestrune::File::IsErrorChainEnabled());
}

// With no message the title falls back to the error number and its standard text. Assert must not
// return: if it did, the child would print and exit with 7, failing both the exit code and the
// output check.
TEST_F(FatalTest, AssertionWithEmptyMessage) {
  EXPECT_EXIT(
      {
        AddShowReport();
        Debug::Assert("count == 3", "Source/Thing.cpp", 42);
        Debug::PrintToStderr("returned\n");
        _exit(7);
      },
      testing::ExitedWithCode(1),
      testing::AllOf(
          testing::HasSubstr("Source/Thing.cpp(42) : error 2: ERROR #2 (0x13370002) Assertion Failure\n"),
          testing::HasSubstr("<report>This application has encountered a critical error:\n\n"
                             "ERROR #2 (0x13370002) Assertion Failure\n"
                             "Program:\t" + program_ + "\n"
                             "File:\tSource/Thing.cpp\nLine:\t42\nExpression:\tcount == 3\n</report>"),
          testing::HasSubstr("<errors>" + root_ + "/Errors</errors>"),
          testing::ContainsRegex("<time>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}</time>"),
          testing::Not(testing::HasSubstr("returned"))));
  // The folder beside the application, made by the child: 0755 less the umask.
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/Errors").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask can only be read by setting it, so it is put back at once. A mask of 027 makes the
  // expected mode 0750.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST_F(FatalTest, AssertionMessageAndLongSourceFileAreBounded) {
  // The title holds 100 file characters, 12 for the error number part and so only 15 of the
  // message, 127 together. The report body cuts the message alone at 127.
  std::string longFile(100, 'f');
  std::string longMessage(300, 'm');
  EXPECT_EXIT(
      {
        AddShowReport();
        Debug::AssertWithMessage("x", longMessage.c_str(), longFile.c_str(), 0);
      },
      testing::ExitedWithCode(1),
      // No line (0); the message is cut to 127 characters, the title to 127.
      testing::AllOf(testing::HasSubstr(longFile + " : error 2: " + std::string(15, 'm') + "\n"),
                     testing::HasSubstr("critical error:\n\n" + std::string(127, 'm') + "\n")));
}

TEST_F(FatalTest, ErrorsFolderFallsBackToProgramFolder) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& root);
  };
  const Case cases[] = {
      {"a file is in the way", [](const std::string& root) { std::ofstream(root + "/Errors") << "x"; }},
      {"the folder is read-only", [](const std::string& root) { chmod(root.c_str(), 0555); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(root_);
    // This also skips the clean-up below, but it is the last case and TearDown restores the
    // permissions.
    if (std::string(c.what) == "the folder is read-only" && geteuid() == 0) continue;  // root writes anyway
    EXPECT_EXIT(
        {
          AddShowReport();
          Debug::Assert("false", "a.cpp", 1);
        },
        testing::ExitedWithCode(1), testing::HasSubstr("<errors>" + root_ + "</errors>"));
    EXPECT_FALSE(fs::is_directory(root_ + "/Errors"));
    chmod(root_.c_str(), 0700);
    // The file from the first case has to go, or the second case would fall back because of it and
    // not because of the permissions.
    fs::remove(root_ + "/Errors");
  }
}

// The beforeReport hook runs while the first failure is being handled, so assertions raised inside
// it must return without a report of their own. If the second one waited for the first, the join
// would never finish.
TEST_F(FatalTest, SecondAssertionReturnsWhileFirstIsReported) {
  EXPECT_EXIT(
      {
        Debug::GetFatalHooks().beforeReport = [](Debug::FatalRecord*) {
          std::thread other([] {
            Debug::Assert("second", "b.cpp", 2);
            Debug::PrintToStderr("second returned\n");
          });
          // Joining before the third assertion fixes the order of the two output lines that the
          // regex expects.
          other.join();
          Debug::Assert("third", "c.cpp", 3);  // on the reporting thread itself
          Debug::PrintToStderr("third returned\n");
        };
        Debug::Assert("first", "a.cpp", 1);
      },
      testing::ExitedWithCode(1),
      testing::AllOf(testing::ContainsRegex("second returned\nthird returned\na\\.cpp\\(1\\) : error 2: "),
                     Occurs(" : error ", 1)));
}

// Exit codes 10 to 12 tell which step failed. A filter that returns true makes ProcessFatal return
// true and leaves the process running, so the same record can be processed again once the filter
// is removed. Code 0x4242 is printed in decimal as 16962, with the text for an unknown error.
TEST_F(FatalTest, RecordIsClaimedOnceAndFilterCancels) {
  EXPECT_EXIT(
      {
        Debug::FatalRecord* record = Debug::ClaimFatalRecord(0x4242);
        if (!record || Debug::ClaimFatalRecord(Debug::kCodeAssertion) != nullptr) _exit(10);
        if (record->exitCode != 1 || record->line != 0 || record->area->title[0]) _exit(11);
        Debug::GetFatalHooks().filter = [](Debug::FatalRecord*) { return true; };
        if (!Debug::ProcessFatal(record)) _exit(12);
        Debug::GetFatalHooks().filter = nullptr;
        AddShowReport();
        Debug::ProcessFatal(record);
      },
      testing::ExitedWithCode(1),
      testing::AllOf(testing::HasSubstr(" : error 16962: ERROR #16962 (0x00004242) Unknown Error\n"),
                     testing::HasSubstr("Exception:\t\n\n\n\n")));
}

volatile int* gNull = nullptr;

uint32_t Crash(uintptr_t) {
  // An address in the unmapped first page, hidden from the optimiser so the fault really happens.
  uintptr_t address = reinterpret_cast<uintptr_t>(gNull) + 0x10;
  __asm__ volatile("" : "+r"(address));
  *reinterpret_cast<volatile int*>(address) = 1;
  return 0;
}

// The fault on a second thread must end the whole process: if JoinThread came back, the child
// would leave with 11.
TEST_F(FatalTest, FaultOnAWorkerThread) {
  EXPECT_EXIT(
      {
        if (!Debug::InstallCrashHandler()) _exit(10);
        AddShowReport();
        Kestrune::Thread::ThreadRecord* record = nullptr;
        Kestrune::Thread::CreateThread(Crash, 0, &record, "crasher", 0, 0);
        Kestrune::Thread::JoinThread(record);
        _exit(11);
      },
      testing::ExitedWithCode(1),
      testing::AllOf(testing::HasSubstr("short exception : error 1: ERROR #1 (0x13370001) Fatal Exception\n"),
                     testing::HasSubstr("Exception:\tshort exception\n\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS "
                                        "00000001 00000010\n\n</report>")));
}

std::atomic<int> gReady{0};

// Spins until four threads have arrived, so that they fault as nearly together as possible. With
// fewer than four callers it would never finish.
void FaultTogether() {
  gReady.fetch_add(1);
  while (gReady.load() < 4) {
  }
  Crash(0);
}

void FourThreadsFault() {
  Debug::InstallCrashHandler();
  AddShowReport();
  std::thread threads[4];
  for (std::thread& t : threads) t = std::thread(FaultTogether);
  for (std::thread& t : threads) t.join();
  _exit(11);
}

TEST_F(FatalTest, ConcurrentFaultsGiveOneReport) {
  EXPECT_EXIT(FourThreadsFault(), testing::ExitedWithCode(1),
              testing::AllOf(Occurs(" : error 1: ", 1), Occurs("<report>", 1)));
}

// Volatile, so the compiler must allow for the recursion ending, although depth counts up from 0
// and starts beyond -1.
volatile int gNoLimit = -1;

int Recurse(int depth) {
  if (depth == gNoLimit) return 0;
  // Each call takes at least 512 bytes, so a 256 KiB stack is used up within about 512 calls.
  // Reading frame after the inner call keeps the frame in use and the call from becoming a jump.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

uint32_t Overflow(uintptr_t) {
  // An alternate signal stack belongs to one thread, so it has to be set up here, before the
  // overflow: a handler can't run on a stack that is already full.
  Debug::PrepareThreadForCrashes();
  return static_cast<uint32_t>(Recurse(0));
}

TEST_F(FatalTest, StackOverflowIsReportedFromTheAlternateStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers handle stack overflow themselves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers handle stack overflow themselves";
#endif
#endif
  EXPECT_EXIT(
      {
        Debug::InstallCrashHandler();
        Kestrune::Thread::ThreadRecord* record = nullptr;
        Kestrune::Thread::CreateThread(Overflow, 0, &record, "deep", 0, 256 * 1024);
        Kestrune::Thread::JoinThread(record);
        _exit(11);
      },
      testing::ExitedWithCode(1), testing::HasSubstr("short exception : error 1: "));
}

}  // namespace
