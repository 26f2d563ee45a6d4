/*
 * Turns processor fault signals into a fault record and passes it, on the faulting thread, to one
 * process-wide handler. Signal actions belong to the process but alternate stacks to a thread, so
 * one InstallFaultHandler call covers all threads, while InstallAlternateStack has to run on each
 * thread whose stack overflow is to be reported. The register, output, sleep and exit helpers use
 * neither heap nor locks, so a handler can call them; InstallAlternateStack and LocalUtcOffset
 * belong in ordinary code.
 */
#include "Platform/Signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace Kestrune::Platform {

namespace {

FaultHandler gHandler = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

void OnSignal(int signal, siginfo_t* info, void* context) {
  // Calls made by the handler can change errno, which interrupted code would see if it resumes.
  int savedErrno = errno;
  uintptr_t address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  Fault fault = TranslateFault(signal, info ? info->si_code : 0, address);
  if (FaultHandler handler = gHandler) handler(CurrentThreadId(), context, fault);
  // A handler that returns leaves the default action to end the process.
  errno = savedErrno;
  // After a real fault, returning runs the same instruction again; it faults again and now meets
  // the default action.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
}

// The alternate stack of a thread, released by the key's destructor when the thread ends.
pthread_key_t gStackKey;
// Threads may install their stacks at the same time; the key must be created just once.
pthread_once_t gStackKeyOnce = PTHREAD_ONCE_INIT;

void ReleaseStack(void* memory) {
  stack_t current{};
  // The stack is switched off before it is freed, or a later signal on this thread would run on
  // freed memory. A different stack installed since then is left alone.
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  free(memory);
}

void MakeStackKey() { pthread_key_create(&gStackKey, ReleaseStack); }

}  // namespace

Fault TranslateFault(int signal, int code, uintptr_t address) {
  Fault f{};
  f.codes[1] = address;
  f.codeCount = 2;
  switch (signal) {
    case SIGSEGV:
      f.exception = 1;
      // Reading through a null pointer gives exception 1 with codes 1 and 0; writing to a
      // read-only page gives 2 and the page address written to.
      f.codes[0] = code == SEGV_MAPERR ? 1 : 2;
      break;
    case SIGBUS:
      f.exception = 1;
      f.codes[0] = code == BUS_ADRERR ? 1 : 2;
      break;
    case SIGILL:
      f.exception = 2;
      f.codes[0] = (code == ILL_ILLOPC || code == ILL_ILLOPN) ? 1 : 0;
      break;
    case SIGFPE:
      f.exception = 3;
      switch (code) {
        case FPE_INTDIV: f.codes[0] = 1; break;
        case FPE_INTOVF: f.codes[0] = 2; break;
        case FPE_FLTSUB: f.codes[0] = 7; break;
        // Takes the remaining codes, for example a floating-point division by zero (FPE_FLTDIV).
        default: f.codes[0] = 8; break;
      }
      break;
    // SIGTRAP is not among kFaultSignals, so OnSignal is not attached to it here; this case serves
    // direct callers.
    case SIGTRAP:
      f.exception = 6;
      f.codes[0] = static_cast<uint64_t>(code);
      break;
    default:
      f.exception = 5;
      f.codes[0] = static_cast<uint64_t>(signal);
      // The address still sits in codes[1] but is not counted.
      f.codeCount = 1;
      break;
  }
  return f;
}

bool InstallFaultHandler(FaultHandler handler) {
  // Stored before the signals are attached, so that a fault arriving in between finds it.
  gHandler = handler;
  bool ok = true;
  for (int signal : kFaultSignals) {
    struct sigaction action{};
    action.sa_sigaction = OnSignal;
    // Without SA_ONSTACK an overflowed stack would leave no room for the handler to run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // One failure does not stop the loop or undo the signals already attached.
    if (sigaction(signal, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

bool InstallAlternateStack() {
  stack_t current{};
  // A stack that something else installed is kept and stays its owner's to free.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  pthread_once(&gStackKeyOnce, MakeStackKey);
  // Room for the handler's own frames plus the sanitizers' when they are built in.
  size_t size = 64 * 1024;
  // SIGSTKSZ can be a run-time value in newer glibc, so the sizes are compared here and not in a
  // constant.
  if (size < static_cast<size_t>(SIGSTKSZ)) size = static_cast<size_t>(SIGSTKSZ);
  void* memory = malloc(size);
  if (!memory) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    free(memory);
    return false;
  }
  // Ownership passes to the key only after success; its destructor does not run for threads that
  // never set a value.
  pthread_setspecific(gStackKey, memory);
  return true;
}

int32_t CurrentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

uint32_t ReadRegisters(const void* context, Register* out, uint64_t* stackPointer, uint64_t* framePointer,
                       uint64_t* instructionPointer) {
  *stackPointer = *framePointer = *instructionPointer = 0;
  if (!context) return 0;
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  struct Entry {
    const char* name;
    int index;
  };
  static constexpr Entry kOrder[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
      {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
      {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"eflags", REG_EFL}, {"rip", REG_RIP},
  };
  uint32_t n = 0;
  // These 18 entries and the three segments below make 21, within the kMaxRegisters entries the
  // caller provides.
  for (const Entry& e : kOrder) out[n++] = {e.name, static_cast<uint64_t>(g[e.index])};
  // cs, gs and fs share one word, 16 bits each from the low end.
  uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out[n++] = {"cs", segments & 0xFFFF};
  // For a word of 0x0063002B0033, cs is 0x33, gs 0x2B and fs 0x63.
  out[n++] = {"fs", (segments >> 32) & 0xFFFF};
  out[n++] = {"gs", (segments >> 16) & 0xFFFF};
  *stackPointer = static_cast<uint64_t>(g[REG_RSP]);
  *framePointer = static_cast<uint64_t>(g[REG_RBP]);
  *instructionPointer = static_cast<uint64_t>(g[REG_RIP]);
  return n;
#else
  (void)out;
  return 0;
#endif
}

void WriteToStderr(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(2, text, length);
    // A short write is normal for pipes and terminals, so the loop goes on from where it stopped;
    // an error other than EINTR drops the rest.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void ExitImmediately(int status) { _exit(status); }

void SleepSignalSafe(uint32_t milliseconds) {
  // 1500 becomes 1 s and 500000000 ns, as nanosleep refuses a nanosecond part of a full second or
  // more. A signal can end the sleep early.
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

int64_t WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec);
}

int64_t LocalUtcOffset() {
  time_t now = time(nullptr);
  tm local{};
  if (!localtime_r(&now, &local)) return 0;
  // Positive east of Greenwich and including summer time: two hours ahead gives 7200.
  return static_cast<int64_t>(local.tm_gmtoff);
}

bool MakeFolder(const char* path, uint32_t mode) {
  if (!path || !path[0]) return false;
  // EEXIST also comes back for a plain file, so the stat below decides. Missing parents are not
  // created.
  if (mkdir(path, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace Kestrune::Platform
