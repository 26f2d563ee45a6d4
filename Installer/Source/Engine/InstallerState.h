// InstallerState: the one record of the running install, reached through GetInstallerState().
//
// It holds the machinery of the install jobs (the job controller and the status queue through which
// jobs report back), the archives the file list opens (eight per-channel stacks, the reuse and patch
// archives, and a cached search list over them), the scope values that the file-list operations open
// and close in every phase, and run-wide values that several subsystems share.
//
// The repack pipeline lives in a library above the engine: its types are only named here and held by
// pointer, and what the state must ask of it (releasing a repack target, reading a patch list) goes
// through RepackServices, which that library installs from a static registration.
//
// Threads: the engine thread and the install thread never work on the state at the same time; the job
// workers push onto the status queue (which locks itself) and read the search list under `mutex`.
// Every other field is used without a lock, as the phases keep jobs and scope changes apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "Kestrune/Sys/Allocator_STL.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/ThreadSafeQueue.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

class FileOperation;
class RepackTarget;
class InstallerPatchList;

// One element of every archive list.
struct ArchiveEntry {
  // The open archive; 0 for an entry pushed without an archive (popped like any other, closes nothing).
  ArchiveHandle handle;
  // In a channel stack the archive sequence counter at the push; kReuseArchiveSequence or
  // kPatchArchiveSequence in the reuse and patch lists.
  uint32_t sequence;
};

inline constexpr uint32_t kReuseArchiveSequence = 0xFFFFFFFFu;
inline constexpr uint32_t kPatchArchiveSequence = 0xFFFFFFFEu;
inline constexpr uint32_t kArchiveChannelCount = 8;
inline constexpr uint32_t kInitialArchiveSequence = 6000;

// The status queue: the install jobs push their warnings and errors from the worker threads; the phase
// thread drains it. TryPop hands the front status over with InstallerStatus::Update, so out keeps an
// Action it already had.
// An error pushed also holds the pools of the controller it is tied to (JobController::HoldWorkers):
// their threads take no further job by themselves until the phase thread has seen the error and
// cancelled.
class InstallerStatusQueue : public Kestrune::Util::ThreadSafeQueue<InstallerStatus> {
 public:
  explicit InstallerStatusQueue(Kestrune::Jobs::JobController* holdOnError = nullptr) : holdOnError_(holdOnError) {}
  void Push(const InstallerStatus& status) override;
  bool TryPop(InstallerStatus& out) override;
  // True while an error (code above 2) waits in the queue for a wait to read it.
  bool HoldsError();

 private:
  Kestrune::Jobs::JobController* holdOnError_;
};

// What the state needs of the repack pipeline. Null members do nothing (release: success; read: an
// error status).
struct RepackServices {
  // Finishes a repack target (an archive target first waits for every job, then closes its archive).
  InstallerStatus (*releaseTarget)(RepackTarget* target) = nullptr;
  // Reads "installerpatch.lst" of the archive into the list.
  InstallerStatus (*readInstallerPatchList)(InstallerPatchList* list, ArchiveHandle archive) = nullptr;
  // Told of each operation the executing phase has run (the list and its index): the pipeline may
  // start reading ahead for the operations that follow.
  void (*afterOperationExecuted)(const std::vector<FileOperation*>& operations, size_t index) = nullptr;
  // Called before the installer state closes one of its archives: nothing may still read it.
  void (*beforeArchiveClose)(ArchiveHandle archive) = nullptr;
};
void SetRepackServices(const RepackServices& services);
const RepackServices& GetRepackServices();

class InstallerState {
 public:
  InstallerState();
  ~InstallerState();
  InstallerState(const InstallerState&) = delete;
  InstallerState& operator=(const InstallerState&) = delete;

  // --- Life cycle.
  // End of a run: EndPhase, empties the install and uninstall paths and the uninstall entries, zeroes
  // the non-fatal depth and the bytes written, closes the reuse and patch archives, and discards the
  // statuses still queued (so none reaches the next run).
  void Reset();
  // End of a phase: closes every archive on the channel stacks (newest first), releases the repack
  // target, empties the scope paths, sets the sequence counter back to 6000 and the pass number to 0.
  void EndPhase();
  // Phases ended so far (EndPhase counts them): what keeps answers kept for one phase apart.
  uint32_t GetPhaseCount() const { return phaseCount_.load(std::memory_order_acquire); }

  // --- Channel stacks. Channels are 0 to 7; another channel is refused and touches nothing.
  // Appends {handle, archiveSequence}; false for a channel outside 0 to 7.
  bool PushArchive(uint32_t channel, ArchiveHandle handle);
  // The newest entry of all stacks (the highest sequence, the lower channel on ties), or null.
  ArchiveEntry* TopArchive();
  // Removes the newest entry and closes its archive; an error when every stack is empty or the archive
  // does not close (the entry is removed all the same).
  InstallerStatus PopArchive();
  // Entries of all eight stacks together.
  uint32_t CountChannelArchives() const;

  // --- Reuse and patch archives (opened by the file-list parser, kept for the whole run).
  void AddReuseArchive(ArchiveHandle handle);
  void AddPatchArchive(ArchiveHandle handle);
  // Close and remove every entry, newest first. Every archive is closed even when one fails; the
  // result is the first failure.
  InstallerStatus ClearReuseArchives();
  InstallerStatus ClearPatchArchives();

  // --- Search list: the reuse archives, then the patch archives, then the channel's stack, each oldest
  // first. Rebuilt only when stale or for another channel. The reference stays valid until the next
  // call or change of a list; callers that may run beside jobs hold `mutex` while they read it. A
  // channel outside 0 to 7 gives the reuse and patch archives only.
  const std::vector<ArchiveEntry*>& GetArchiveSearchList(uint32_t channel);
  // The patch list of the patch archives (null until the repack pipeline provides one).
  InstallerPatchList* GetInstallerPatchList() { return installerPatchList; }

  // --- Repack target.
  void SetRepackTarget(RepackTarget* target) { repackTarget = target; }
  RepackTarget* GetRepackTarget() const { return repackTarget; }
  // Releases the current target and forgets it; success when there is none.
  InstallerStatus PopRepackTarget();

  // --- Non-fatal blocks.
  void EnterNonfatal() { ++nonfatalDepth; }
  void LeaveNonfatal() { --nonfatalDepth; }
  bool IsNonfatal() const { return nonfatalDepth != 0; }

  // --- The program launched at quit: the path in native form and the same with ".patch" inserted
  // before its extension; null empties both.
  void SetLaunchOnShutdownPath(const char* path);

  // --- Fields, in this order.
  InstallerJobController jobController;
  InstallerStatusQueue statusQueue{&jobController};
  std::vector<ArchiveEntry> channelStacks[kArchiveChannelCount];
  std::vector<ArchiveEntry> reuseArchives;
  std::vector<ArchiveEntry> patchArchives;
  std::vector<ArchiveEntry*> searchList;
  // Owned by the repack pipeline, which sets it; the state never deletes it.
  InstallerPatchList* installerPatchList = nullptr;
  // The current repack target (not owned); null outside a repack-into scope.
  RepackTarget* repackTarget = nullptr;
  Kestrune::CoreString writeCacheBackupPath;
  std::string installPath;
  std::string uninstallPath;
  std::string sourcePath;
  std::string basePath;
  std::string targetPath;
  uint32_t archiveSequence = kInitialArchiveSequence;
  int32_t nonfatalDepth = 0;
  // Operations counted as executed (FileOperation::CountOperation) and the number of operations of the
  // list; the executing phase sets the total and zeroes the counter when it starts.
  uint32_t executedOperations = 0;
  uint32_t operationTotal = 0;
  uint32_t passNumber = 0;
  uint64_t consumedDiskSpace = 0;
  std::vector<std::string> uninstallEntries;
  // Registry entries (their full names) that the file list marks optional: a failure to write them
  // at the end of the install is a warning, not the run's failure.
  std::vector<std::string> optionalRegistryEntries;
  uint32_t patchChainMode = 0;
  std::string patchCaption;
  bool searchListStale = true;
  uint32_t searchListChannel = 0;
  std::string gamesExplorerGuid;
  std::string shutdownLaunchPath;
  std::string shutdownLaunchPatchPath;
  bool relaunchAllowed = true;
  // Guards the search list and the lists it points into while a search list is built and read.
  Kestrune::Thread::Mutex mutex;

 private:
  // The channel whose stack ends in the newest entry; -1 when every stack is empty.
  int32_t FindNewestChannel() const;
  InstallerStatus ClearArchiveList(std::vector<ArchiveEntry>& list, const char* where);
  std::atomic<uint32_t> phaseCount_{0};
};

// The process's state, built on first use and destroyed at exit.
InstallerState& GetInstallerState();
