// The processor-exception handler: a fault signal on any thread becomes one fatal report.
#include <atomic>
#include <cstring>

#include "Kestrune/Sys/Fatal.h"
#include "Platform/Signals.h"
#include "System/FatalInternal.h"

namespace Kestrune::Debug {

namespace {

using Internal::TextBuilder;

// A second fault waits for the report in progress to end the process; should that report be given
// up (a filter hook), it is retried, and after this long the thread ends the process itself.
constexpr uint32_t kWaitStepMs = 10;
// 3000 steps of 10 ms make about 30 seconds of waiting.
constexpr uint32_t kWaitSteps = 3000;

// Set only once the fault handler is in place, so a failed installation can be tried again.
std::atomic<bool> gInstalled{false};

// Adapts the platform's fault data to HandleMachException, which does not return: its paths all
// end in ExitImmediately.
void OnFault(int32_t thread, const void* context, const Platform::Fault& fault) {
  HandleMachException(FaultingThread{thread, context}, fault.exception, fault.codes, fault.codeCount);
}

const char* ExceptionName(uint32_t exception) {
  switch (exception) {
    case kExcBadAccess: return "EXC_BAD_ACCESS";
    case kExcBadInstruction: return "EXC_BAD_INSTRUCTION";
    case kExcArithmetic: return "EXC_ARITHMETIC";
    case kExcEmulation: return "EXC_EMULATION";
    case kExcSoftware: return "EXC_SOFTWARE";
    case kExcBreakpoint: return "EXC_BREAKPOINT";
    case kExcSyscall: return "EXC_SYSCALL";
    case kExcMachSyscall: return "EXC_MACH_SYSCALL";
    case kExcRpcAlert: return "EXC_RPC_ALERT";
    default: return "UNKNOWN EXCEPTION";
  }
}

const char* ArithmeticName(uint64_t code) {
  static constexpr const char* kNames[] = {nullptr,          " EXC_I386_DIV",    " EXC_I386_INTO",
                                           " EXC_I386_NOEXT", " EXC_I386_EXTOVR", " EXC_I386_EXTERR",
                                           " EXC_I386_EMERR", " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};
  // Null for code 0 and for codes above 8. The names start with a space because they are appended
  // to the exception name.
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

}  // namespace

// Needs room for 256 bytes in out. A bad access with codes {1, address} reads "EXC_BAD_ACCESS
// KERN_INVALID_ADDRESS", then both codes in hex. The codeCount tests keep absent codes from being
// read.
void DescribeException(char* out, uint32_t exception, const uint64_t* codes, uint32_t codeCount) {
  out[0] = '\0';
  TextBuilder text(out, 256);
  text.Text(ExceptionName(exception));
  if (exception == kExcBadInstruction && codeCount >= 1 && codes[0] == 1) text.Text(" EXC_I386_INVOP");
  if (exception == kExcArithmetic && codeCount >= 1) text.Text(ArithmeticName(codes[0]));
  if (exception == kExcBadAccess && codeCount >= 2) {
    if (codes[0] == 1) text.Text(" KERN_INVALID_ADDRESS");
    if (codes[0] == 2) text.Text(" KERN_PROTECTION_FAILURE");
    text.Char(' ').Hex(codes[0], 8).Char(' ').Hex(codes[1], 8);
  }
}

void ResetCrashInfo(CrashInfo* info) { memset(info, 0, sizeof *info); }

// Expects a reset info, since records are appended at info->count. When no registers can be read,
// info stays as it was.
void CaptureRegisters(CrashInfo* info, const FaultingThread& thread) {
  Platform::Register registers[Platform::kMaxRegisters];
  uint64_t sp = 0, fp = 0, ip = 0;
  uint32_t n = Platform::ReadRegisters(thread.state, registers, &sp, &fp, &ip);
  if (n == 0) return;
  // Registers beyond kCrashInfoRecords are dropped; the stack, frame and instruction pointers are
  // still stored below.
  for (uint32_t i = 0; i < n && info->count < kCrashInfoRecords; ++i) {
    CrashInfoRecord& r = info->records[info->count++];
    r.name[0] = '\0';
    TextBuilder(r.name, sizeof r.name).Char('!').Text(registers[i].name);
    r.value = registers[i].value;
  }
  info->stackPointer = sp;
  info->framePointer = fp;
  info->instructionPointer = ip;
  info->thread = thread.id;
}

void HandleMachException(const FaultingThread& thread, uint32_t exception, const uint64_t* codes,
                         uint32_t codeCount) {
  // A fault while this thread is making a report: nothing more can be done safely.
  if (thread.id == Internal::gReportingThread.load()) Platform::ExitImmediately(1);

  // The info and the description live on this stack and the record only points to them. That holds
  // because this function never returns: it is still active while ProcessFatal and its handlers
  // read them.
  CrashInfo info;
  ResetCrashInfo(&info);
  CaptureRegisters(&info, thread);
  char description[256];
  DescribeException(description, exception, codes, codeCount);

  for (uint32_t step = 0; step < kWaitSteps; ++step) {
    FatalRecord* record = ClaimFatalRecord(kCodeException);
    if (!record) {
      // Another failure holds the record: its report ends the process.
      Platform::SleepSignalSafe(kWaitStepMs);
      continue;
    }
    record->text = "short exception";
    record->detail = description;
    record->crashInfo = &info;
    ProcessFatal(record);
    // Reached only when ProcessFatal comes back, because the filter took the record or another
    // report was in progress. The process then ends with code 1.
    Internal::ReleaseFatalRecord();
    break;
  }
  Platform::ExitImmediately(1);
}

// An alternate signal stack belongs to one thread, so this covers the calling thread only;
// InstallCrashHandler does it just for its own.
bool PrepareThreadForCrashes() { return Platform::InstallAlternateStack(); }

bool InstallCrashHandler() {
  if (gInstalled.load()) return true;
  // Has to come before the handler is installed: preparation uses std::string, which may allocate,
  // and that must not happen inside a signal handler. Once prepared, ProcessFatal skips that step.
  PrepareFatalReports();
  PrepareThreadForCrashes();
  if (!Platform::InstallFaultHandler(OnFault)) return false;
  gInstalled.store(true);
  return true;
}

}  // namespace Kestrune::Debug
