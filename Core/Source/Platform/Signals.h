// Processor faults: the fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE), translated into the
// exception numbers and codes the crash report describes, per-thread alternate signal stacks and the
// registers of a signal's saved machine context. Everything called from the handler is
// async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Platform {

// A fault translated for the report.
struct Fault {
  uint32_t exception;  // 1 bad access, 2 bad instruction, 3 arithmetic, 6 breakpoint, 5 software
  uint64_t codes[2];
  uint32_t codeCount;
};

// Translates a fault signal with its si_code and faulting address:
//   SIGSEGV: bad access; code 0 is 1 for an unmapped address (SEGV_MAPERR), 2 for a protection
//            failure (SEGV_ACCERR and others); code 1 is the address.
//   SIGBUS:  bad access; 1 for a non-existent address (BUS_ADRERR), else 2; code 1 the address.
//   SIGILL:  bad instruction; code 0 is 1 for an illegal opcode or operand, else 0; code 1 the address.
//   SIGFPE:  arithmetic; code 0: 1 integer divide, 2 integer overflow, 7 subscript range, 8 a
//            floating-point (SSE) error; code 1 the address.
//   SIGTRAP: breakpoint; any other signal: software, code 0 the signal number.
Fault TranslateFault(int signal, int code, uintptr_t address);

// Receives a fault on the faulting thread: its id, its saved machine context (a ucontext_t) and the
// translated fault.
using FaultHandler = void (*)(int32_t thread, const void* context, const Fault& fault);

// Attaches the handler to the fault signals (SA_SIGINFO | SA_ONSTACK | SA_NODEFER, so a fault inside
// the handler reaches it again). false when a signal could not be attached.
bool InstallFaultHandler(FaultHandler handler);
// Gives the calling thread an alternate signal stack (heap memory, released when the thread ends);
// true when it has one already.
bool InstallAlternateStack();

// The calling thread's kernel id.
int32_t CurrentThreadId();

// One general register of a saved context.
struct Register {
  const char* name;  // without the "!"
  uint64_t value;
};
constexpr uint32_t kMaxRegisters = 32;
// The registers of a saved machine context (a ucontext_t) into out (kMaxRegisters entries), and the
// stack, frame and instruction pointers; the number of registers, 0 when the context is null or the
// processor's registers are not known here.
uint32_t ReadRegisters(const void* context, Register* out, uint64_t* stackPointer, uint64_t* framePointer,
                       uint64_t* instructionPointer);

// Writes all bytes to standard error (retrying on interruption).
void WriteToStderr(const char* text, size_t length);
// Ends the process at once with the status: no destructors, no atexit functions.
[[noreturn]] void ExitImmediately(int status);
// Sleeps about that many milliseconds (nanosleep; safe in a signal handler).
void SleepSignalSafe(uint32_t milliseconds);
// The wall clock in seconds since 1970 (clock_gettime; safe in a signal handler).
int64_t WallSeconds();
// The local time's offset from UTC in seconds at the moment of the call (not signal-safe).
int64_t LocalUtcOffset();
// Creates the folder with the mode (subject to the umask); true when it exists afterwards as a folder
// (one that was there counts).
bool MakeFolder(const char* path, uint32_t mode);

}  // namespace Kestrune::Platform
