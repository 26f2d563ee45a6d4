// The commit's fault hooks, built into the tests' own program only (installer-with-fault-hooks): the
// program as built and installed reads none of these variables.
#include "Main/CommitFaultHooks.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/RunCalls.h"
#include "Foundation/StringUtils.h"
#include "Operations/ConflictManager.h"
#include "Platform/StandardError.h"
#include "Platform/StopSignals.h"

namespace {

constexpr const char* kFaultStepVariable = kCommitFaultVariables[0];
constexpr const char* kFaultSignalVariable = kCommitFaultVariables[1];
constexpr const char* kFaultErrorVariable = kCommitFaultVariables[2];
constexpr const char* kFaultSignalAfterVariable = kCommitFaultVariables[3];
constexpr const char* kReleaseFaultVariable = kCommitFaultVariables[4];
constexpr const char* kFaultListVariable = kCommitFaultVariables[5];

// A positive decimal number from the environment; 0 when the variable is not one.
unsigned long NumberFromEnvironment(const char* name) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  return *end == '\0' ? value : 0;
}

// Sends the process the signal; after one that does not end the process, waits until the program's
// watch of the stop signals has handled it (at most about ten seconds). SIGSTOP holds the process there
// until it is continued, and asks for no stop: nothing is awaited after it.
void SignalAndAwaitStop(int signal) {
  const unsigned long handled = Kestrune::Platform::StopSignalsHandled();
  kill(getpid(), signal);
  if (signal == SIGSTOP) return;
  for (int wait = 0; wait < 10000 && Kestrune::Platform::StopSignalsHandled() == handled; ++wait) usleep(1000);
}

// The POSIX disk, with a signal sent to the process just before the change of the given number. After
// a signal that does not end the process the change waits until the program's watch of the stop
// signals has handled it (at most about ten seconds), then goes ahead. Calls may come from several
// threads at once, as on the POSIX disk, so a kill can fall in the middle of the concurrent deletions.
//
// With an error (error not 0) the change of that number fails instead, with that error and without
// touching the disk, and so does every later try of the same change (the same call on the same paths),
// as on a disk that stays full or a block that stays unreadable; the retry loops' pauses then pass at
// once. The syncs count as changes too (the file systems' and the journal's folder's, after the
// journal's own write), and with a signal (signal not 0) the signal comes just before the signalAfter-th
// other change after the failing one: a run killed while it deals with the failure. Listing (with an
// error and no step), each change is named instead, and none fails.
class DyingDisk : public ConflictManagerDisk {
 public:
  DyingDisk(unsigned long step, int signal, int error, unsigned long signalAfter, bool list)
      : step_(step), signal_(signal), error_(error), signalAfter_(signalAfter), list_(list) {}

  bool AllowsConcurrentCalls() override { return true; }

  Result CreateEmptyFile(const std::string& path) override {
    if (!Step("create", path)) return kFailed;
    return Posix().CreateEmptyFile(path);
  }
  Result CreateFolder(const std::string& path, bool grantEveryone) override {
    if (!Step("mkdir", path)) return kFailed;
    return Posix().CreateFolder(path, grantEveryone);
  }
  bool DeleteFile(const std::string& path) override { return Step("unlink", path) && Posix().DeleteFile(path); }
  bool RemoveFolder(const std::string& path) override { return Step("rmdir", path) && Posix().RemoveFolder(path); }
  Result Move(const std::string& from, const std::string& to) override {
    if (!Step("rename", from + " " + to)) return kFailed;
    return Posix().Move(from, to);
  }
  bool WriteFileDurably(const std::string& path, const std::string& contents, bool* replaced) override {
    if (replaced != nullptr) *replaced = false;
    if (!Step("write", path)) return false;
    const bool written = Posix().WriteFileDurably(path, contents, replaced);
    if (!written || error_ == 0) return written;
    // The journal is in place; its folder's sync may fail.
    const std::string native = ToNativePath(path);
    return Step("fsync", native.substr(0, native.find_last_of('/') + 1));
  }
  bool SyncFileSystems(const std::vector<std::string>& folders, std::string* failed) override {
    if (error_ != 0) {
      std::string what;
      for (const std::string& folder : folders) what += (what.empty() ? "" : " ") + ToNativePath(folder);
      if (!Step("syncfs", what)) {
        if (failed != nullptr) *failed = folders.empty() ? std::string() : folders.front();
        return false;
      }
    }
    return Posix().SyncFileSystems(folders, failed);
  }
  uint32_t GetMilliseconds() override { return Posix().GetMilliseconds() + skipped_.load(); }
  void Sleep(uint32_t milliseconds) override {
    if (error_ == 0) {
      Posix().Sleep(milliseconds);
    } else {
      skipped_.fetch_add(milliseconds);
    }
  }

 private:
  // false when the change fails (errno then holds the error).
  bool Step(const char* call, const std::string& paths) {
    const unsigned long number = done_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (error_ == 0) {
      if (number == step_) SignalAndAwaitStop(signal_);
      return true;
    }
    const std::string what = std::string(call) + " " + ToNativePath(paths);
    bool fails = false;
    bool signal = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (list_) {
        Kestrune::Platform::PrintStandardError("installer: the commit fault hook counts change %lu (%s)\n", number,
                                               what.c_str());
      }
      if (number == step_) {
        failing_ = what;
        Kestrune::Platform::PrintStandardError("installer: the commit fault hook fails change %lu (%s) with %s\n",
                                               number, what.c_str(), strerror(error_));
      }
      fails = !failing_.empty() && what == failing_;
      signal = !failing_.empty() && !fails && signal_ != 0 && ++othersAfter_ == signalAfter_;
    }
    if (signal) SignalAndAwaitStop(signal_);
    if (fails) errno = error_;
    return !fails;
  }

  unsigned long step_;
  int signal_;
  int error_;
  std::atomic<unsigned long> done_{0};
  std::atomic<uint32_t> skipped_{0};
  std::mutex mutex_;
  std::string failing_;
  unsigned long signalAfter_;
  unsigned long othersAfter_ = 0;
  bool list_;
};

int FaultSignalFromEnvironment() {
  const unsigned long signal = NumberFromEnvironment(kFaultSignalVariable);
  return signal > 0 && signal < 65 ? static_cast<int>(signal) : SIGKILL;
}

// The error a change fails with instead of the signal ("ENOSPC" or "EIO"); 0 for none.
int FaultErrorFromEnvironment() {
  const char* name = getenv(kFaultErrorVariable);
  if (name == nullptr) return 0;
  if (strcmp(name, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(name, "EIO") == 0) return EIO;
  return 0;
}

// The archive whose release the signal interrupts, by its file name (letter case ignored), and the
// signal: read once, before the engine runs.
std::string gReleaseFaultArchive;
int gReleaseFaultSignal = SIGKILL;
std::atomic<bool> gReleaseFaultDone{false};

void SignalAtArchiveRelease(const std::string& archivePath) {
  const std::string native = ToNativePath(archivePath);
  const size_t slash = native.find_last_of('/');
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  if (strcasecmp(name.c_str(), gReleaseFaultArchive.c_str()) != 0) return;
  if (gReleaseFaultDone.exchange(true)) return;
  Kestrune::Platform::PrintStandardError("installer: the release fault hook sends signal %d at the close of \"%s\"\n",
                                         gReleaseFaultSignal, name.c_str());
  SignalAndAwaitStop(gReleaseFaultSignal);
}

}  // namespace

void InstallCommitFaultHookFromEnvironment() {
  const char* archive = getenv(kReleaseFaultVariable);
  if (archive != nullptr && *archive != '\0') {
    gReleaseFaultArchive = archive;
    gReleaseFaultSignal = FaultSignalFromEnvironment();
    SetArchiveReleaseHook(&SignalAtArchiveRelease);
  }
  const unsigned long step = NumberFromEnvironment(kFaultStepVariable);
  const int error = FaultErrorFromEnvironment();
  // Listing numbers the changes as a run failing with the error does, up to its failure.
  const bool list = step == 0 && error != 0 && NumberFromEnvironment(kFaultListVariable) == 1;
  if (step == 0 && !list) return;
  // With an error, a signal only when one is named (it then follows the failure).
  const int signal =
      list ? 0 : (error == 0 || NumberFromEnvironment(kFaultSignalVariable) != 0 ? FaultSignalFromEnvironment() : 0);
  const unsigned long after = NumberFromEnvironment(kFaultSignalAfterVariable);
  static DyingDisk disk(step, signal, error, after == 0 ? 1 : after, list);
  ConflictManager::Get().SetDisk(&disk);
}
