#include "Operations/CommitRecovery.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Engine/InstallerData.h"
#include "Engine/RunCalls.h"
#include "Foundation/StringUtils.h"
#include "Operations/ConflictManager.h"
#include "Platform/StopSignals.h"

namespace {

constexpr char kJournalName[] = "Commit.journal";
constexpr char kFaultStepVariable[] = "KESTRUNE_COMMIT_FAULT_STEP";
constexpr char kFaultSignalVariable[] = "KESTRUNE_COMMIT_FAULT_SIGNAL";
constexpr char kReleaseFaultVariable[] = "KESTRUNE_RELEASE_FAULT_ARCHIVE";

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
class DyingDisk : public ConflictManagerDisk {
 public:
  DyingDisk(unsigned long step, int signal) : step_(step), signal_(signal) {}

  bool AllowsConcurrentCalls() override { return true; }

  Result CreateEmptyFile(const std::string& path) override {
    Step();
    return Posix().CreateEmptyFile(path);
  }
  Result CreateFolder(const std::string& path, bool grantEveryone) override {
    Step();
    return Posix().CreateFolder(path, grantEveryone);
  }
  bool DeleteFile(const std::string& path) override {
    Step();
    return Posix().DeleteFile(path);
  }
  bool RemoveFolder(const std::string& path) override {
    Step();
    return Posix().RemoveFolder(path);
  }
  Result Move(const std::string& from, const std::string& to) override {
    Step();
    return Posix().Move(from, to);
  }
  bool WriteFileDurably(const std::string& path, const std::string& contents) override {
    Step();
    return Posix().WriteFileDurably(path, contents);
  }

 private:
  void Step() {
    if (done_.fetch_add(1, std::memory_order_relaxed) + 1 != step_) return;
    SignalAndAwaitStop(signal_);
  }

  unsigned long step_;
  int signal_;
  std::atomic<unsigned long> done_{0};
};

}  // namespace

std::string CommitJournalPath(const std::string& folder) {
  std::string path = ToNativePath(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + kJournalName;
}

bool RecoverKilledRun(const std::string& folder) {
  // A manager of its own, on the POSIX disk: the run's own manager and its disk are left to the run.
  ConflictManager manager;
  std::vector<InstallerStatus> errors;
  const bool whole = manager.RecoverFromJournal(CommitJournalPath(folder), errors);
  for (const InstallerStatus& status : errors) {
    fprintf(stderr, "installer: an install that was cut short: %s\n", status.message.c_str());
  }
  if (!whole) {
    fprintf(stderr, "installer: what the install left could not all be undone or finished; \"%s\" keeps it for the next start\n",
            folder.c_str());
  }
  return whole;
}

void UseCommitJournal() { SetStaleRunRecovery(&RecoverKilledRun); }

void CreateAllObjectsWithJournal(std::vector<InstallerStatus>& errors) {
  ConflictManager& manager = ConflictManager::Get();
  const std::string& folder = GetTemporaryDataFolder();
  manager.SetJournalPath(folder.empty() ? std::string() : CommitJournalPath(folder));
  manager.CreateAllObjects(errors);
}

namespace {

int FaultSignalFromEnvironment() {
  const unsigned long signal = NumberFromEnvironment(kFaultSignalVariable);
  return signal > 0 && signal < 65 ? static_cast<int>(signal) : SIGKILL;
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
  if (step == 0) return;
  static DyingDisk disk(step, FaultSignalFromEnvironment());
  ConflictManager::Get().SetDisk(&disk);
}
