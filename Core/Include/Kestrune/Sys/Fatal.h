// Fatal errors and crash reports.
//
// When the program cannot go on (an assertion fails, or the processor faults in one of its threads) it
// makes one fatal report and ends at once. The report is assembled in one static record, so nothing
// is allocated in a damaged process: the first failure claims the record and every later one steps
// aside. Nothing on the report path takes a lock, allocates or calls stdio, so the same code serves
// an assertion and a fault signal: only async-signal-safe system calls (write, mkdir, clock_gettime,
// nanosleep, _exit) are made, and the program's paths and the "Errors" folder are worked out before
// any failure (PrepareFatalReports, run by InstallCrashHandler).
//
// Also here: the small diagnostics used elsewhere (PrintToStderr) and the switch of the file-error
// chain.
#pragma once

#include <cstdint>

namespace Kestrune::Debug {

constexpr uint32_t kCodeException = 0x13370001;  // "Fatal Exception"
constexpr uint32_t kCodeAssertion = 0x13370002;  // "Assertion Failure"

// Exception numbers of the report (the processor-exception classes the descriptions name).
enum ExceptionNumber : uint32_t {
  kExcBadAccess = 1,
  kExcBadInstruction = 2,
  kExcArithmetic = 3,
  kExcEmulation = 4,
  kExcSoftware = 5,
  kExcBreakpoint = 6,
  kExcSyscall = 7,
  kExcMachSyscall = 8,
  kExcRpcAlert = 9,
};

// The report area, zeroed when the record is claimed. Texts are NUL-terminated within their fields.
struct ReportArea {
  char title[128];
  char message[128];
  char report[2048];
  char programPath[1024];
  char programFolder[1024];
  char programName[64];
  char localTime[64];
  char errorsFolder[1024];
};
static_assert(sizeof(ReportArea) == 5504, "the report area keeps its size");

// One captured register: "!" and its name, terminated; its value.
struct CrashInfoRecord {
  char name[8];
  uint64_t value;
  uint8_t reserved[8];
};
static_assert(sizeof(CrashInfoRecord) == 24, "crash-info records are 24 bytes");

constexpr uint32_t kCrashInfoRecords = 128;

struct CrashInfo {
  uint64_t stackPointer;
  uint64_t framePointer;
  uint64_t instructionPointer;
  uint32_t count;  // records in use
  CrashInfoRecord records[kCrashInfoRecords];
  int32_t thread;  // the faulting thread's id
};

struct FatalRecord {
  const char* text;         // source file of an assertion, or "short exception"
  int32_t line;             // source line; -1 for an exception
  uint32_t code;            // kCodeException, kCodeAssertion or another code
  int32_t exitCode;         // status the process ends with
  const char* detail;       // the failed expression, or the exception description
  CrashInfo* crashInfo;     // the faulting thread's registers (exceptions only)
  ReportArea* area;
};

// A faulting thread as the platform hands it to the handler: its id and its saved processor state
// (the signal's machine context); state may be null when it cannot be read.
struct FaultingThread {
  int32_t id;
  const void* state;
};

// Hooks of the report. The system installs none; they stay empty unless a caller sets them before a
// failure. The filter cancels the report when it returns true.
using FatalFilter = bool (*)(FatalRecord* record);
using FatalNotify = void (*)(FatalRecord* record);
struct FatalHooks {
  FatalFilter filter;
  FatalNotify beforeReport;
  FatalNotify afterMessage;
  FatalNotify afterTitle;
};
// Run in order after the report text is made: action(record) when test(record) returns true.
struct FatalHandler {
  bool (*test)(FatalRecord* record);
  void (*action)(FatalRecord* record);
};
constexpr uint32_t kMaxFatalHandlers = 8;

// The process's hooks (zero at start).
FatalHooks& GetFatalHooks();
// Adds a handler to the table; false when it is full.
bool AddFatalHandler(FatalHandler handler);

// AssertWithMessage with an empty message.
void Assert(const char* expression, const char* sourceFile, int32_t line);
// Reports a failed assertion and ends the process with status 1. Returns to the caller only when
// another failure is being handled already.
void AssertWithMessage(const char* expression, const char* message, const char* sourceFile, int32_t line);

// Claims the one record for a report with that code; null when it is claimed already. The record and
// its area come back zeroed with code, area and exit code 1 set (line -1 for an exception).
FatalRecord* ClaimFatalRecord(uint32_t code);
// Makes the report and ends the process with the record's exit code (no destructors, no module
// shutdowns). false at once when another report is in progress; true when the filter hook cancelled.
bool ProcessFatal(FatalRecord* record);

// The processor-exception handler, called on the faulting thread with the exception number and codes
// the platform's fault was translated to. Captures the registers, reports, and ends the process with
// status 1. A second fault while a report is being made waits for that report to end the process; a
// fault of the reporting thread itself ends the process at once.
[[noreturn]] void HandleMachException(const FaultingThread& thread, uint32_t exception, const uint64_t* codes,
                                      uint32_t codeCount);
// The exception's description into out (256 bytes, always terminated).
void DescribeException(char* out, uint32_t exception, const uint64_t* codes, uint32_t codeCount);
// Appends one record per general register of the thread's saved state ("!rax", ...) and fills the
// head (stack, frame, instruction pointer) and the tail (the thread); nothing when the state is null
// or its registers are not known on this processor.
void CaptureRegisters(CrashInfo* info, const FaultingThread& thread);
// Zeroes the head, every record and the tail.
void ResetCrashInfo(CrashInfo* info);

// Works out the program path, folder and name, the "Errors" folder path and the local time offset
// for later reports. Run once at start-up (InstallCrashHandler does it); a failure report made before
// it does it itself.
void PrepareFatalReports();
// Prepares the reports, gives the calling thread its alternate signal stack and attaches the handler
// to the processor fault signals. Idempotent; false when the handler could not be attached.
bool InstallCrashHandler();
// Gives the calling thread an alternate signal stack, so a fault from a stack overflow still gets its
// report; released when the thread ends. Every thread the system starts runs it first. Idempotent.
bool PrepareThreadForCrashes();

// Writes the text to standard error; null is ignored.
void PrintToStderr(const char* text);
// Sets the process-wide switch of the file-error chain (on at start).
void SetErrorChainEnabled(uint8_t flag);

namespace Testing {
// Makes the reports use this program path (the bundle) instead of the running executable's, and
// prepares them again; null goes back to the executable's.
void SetProgramPath(const char* path);
}  // namespace Testing

}  // namespace Kestrune::Debug
