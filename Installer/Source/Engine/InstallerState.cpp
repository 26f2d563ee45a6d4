/*
 * Holds what one install run shares between its phases and jobs: the open archives, the repack
 * target, the paths and the queue of job statuses. Archives sit on one stack per channel plus a
 * reuse and a patch list, and lookups go through a cached search list built from them. Changes to
 * these lists are made under the state's mutex, while the closing of archives happens outside it.
 * Ending a phase empties the channel stacks and drops the target; a full reset also clears the
 * reuse and patch lists, the install paths and the leftover statuses.
 */
#include "Engine/InstallerState.h"

#include <cstring>
#include <mutex>

#include "Engine/JobEpochs.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"

using Kestrune::Thread::ScopedLock;

namespace {

// Guards the set of service hooks below. A hook may be null, so its callers test it before use.
std::mutex gRepackServicesMutex;
RepackServices gRepackServices;

// Closes one archive of a list; an error status naming it when the close fails.
InstallerStatus CloseListedArchive(ArchiveHandle handle, const char* where) {
  // The hook and the name both need an open archive, so they come before the close; the name is
  // kept for the error text.
  if (const auto beforeClose = GetRepackServices().beforeArchiveClose) beforeClose(handle);
  const std::string name = GetArchiveDisplayName(handle);
  if (SFileCloseArchive(handle)) return InstallerStatus();
  std::string text = FormatLocalizedString("{Error%dClosing%s} {ContactTechSupport} (%s)",
                                           static_cast<int>(SFileGetLastError()), name.c_str(), where);
  return InstallerStatus(text);
}

}  // namespace

// The error is queued before the workers are held, so the hold never comes ahead of the status
// that explains it. Without a controller in holdOnError_ the status is only queued.
void InstallerStatusQueue::Push(const InstallerStatus& status) {
  Kestrune::Util::ThreadSafeQueue<InstallerStatus>::Push(status);
  if (holdOnError_ != nullptr && status.IsError()) holdOnError_->HoldWorkers();
}

// Looks without removing anything, so the error is still there for the wait that later pops it.
bool InstallerStatusQueue::HoldsError() {
  ScopedLock lock(&mutex);
  for (const InstallerStatus& status : items) {
    if (status.IsError()) return true;
  }
  return false;
}

// An empty queue returns false and leaves out untouched. Otherwise the front status goes into out
// through Update and is removed under the same lock, so two callers never take the same one.
bool InstallerStatusQueue::TryPop(InstallerStatus& out) {
  ScopedLock lock(&mutex);
  if (items.empty()) return false;
  out.Update(items.front());
  items.pop_front();
  return true;
}

void SetRepackServices(const RepackServices& services) {
  std::lock_guard<std::mutex> lock(gRepackServicesMutex);
  gRepackServices = services;
}

const RepackServices& GetRepackServices() {
  std::lock_guard<std::mutex> lock(gRepackServicesMutex);
  return gRepackServices;
}

InstallerState::InstallerState() { Kestrune::Thread::InitializeMutex(&mutex); }

InstallerState::~InstallerState() {
  // Must come before the mutex is destroyed, since popping the archives locks it.
  Reset();
  Kestrune::Thread::DestroyMutex(&mutex);
}

void InstallerState::Reset() {
  EndPhase();
  installPath.clear();
  uninstallPath.clear();
  uninstallEntries.clear();
  optionalRegistryEntries.clear();
  nonfatalDepth = 0;
  consumedDiskSpace = 0;
  ClearReuseArchives();
  ClearPatchArchives();
  // Statuses that cancelled jobs pushed after the last drain must not surface in the next run.
  statusQueue.Clear();
}

void InstallerState::EndPhase() {
  // The phase's statuses are read: a failure of its jobs holds back no text of a later phase.
  GetJobEpochs().ForgetFailures();
  // The count is taken once and the result of each pop is ignored, so an archive that fails to
  // close does not keep the others open.
  for (uint32_t n = CountChannelArchives(); n > 0; --n) PopArchive();
  if (repackTarget != nullptr) PopRepackTarget();
  sourcePath.clear();
  basePath.clear();
  targetPath.clear();
  // Sequences may start over only because the channel stacks are empty by now; an entry left
  // behind would compare as newer than those pushed in the next phase.
  archiveSequence = kInitialArchiveSequence;
  passNumber = 0;
  phaseCount_.fetch_add(1, std::memory_order_acq_rel);
}

// The entry records the current archiveSequence, which is not advanced here, so archives pushed
// before it changes share one number. The cached search list goes stale only if it was built for
// this channel.
bool InstallerState::PushArchive(uint32_t channel, ArchiveHandle handle) {
  if (channel >= kArchiveChannelCount) return false;
  ScopedLock lock(&mutex);
  channelStacks[channel].push_back(ArchiveEntry{handle, archiveSequence});
  if (channel == searchListChannel) searchListStale = true;
  return true;
}

uint32_t InstallerState::CountChannelArchives() const {
  size_t count = 0;
  for (const auto& stack : channelStacks) count += stack.size();
  return static_cast<uint32_t>(count);
}

// Compares only the top entry of each stack. With tops of 5 on channel 0 and 7 on channel 2 the
// result is 2; with 7 on both it is 0. When no stack has an entry it is -1.
int32_t InstallerState::FindNewestChannel() const {
  int32_t best = -1;
  for (uint32_t channel = 0; channel < kArchiveChannelCount; ++channel) {
    const auto& stack = channelStacks[channel];
    // Strictly greater: on equal sequences the lower channel's entry counts as the newer one.
    if (!stack.empty() && (best < 0 || stack.back().sequence > channelStacks[best].back().sequence)) {
      best = static_cast<int32_t>(channel);
    }
  }
  return best;
}

// The pointer leads into the channel's vector, so it must not be kept across a push or pop on that
// channel.
ArchiveEntry* InstallerState::TopArchive() {
  const int32_t channel = FindNewestChannel();
  return channel < 0 ? nullptr : &channelStacks[channel].back();
}

InstallerStatus InstallerState::PopArchive() {
  ArchiveHandle handle;
  {
    // The lock covers only the removal. The close, with its hook, runs after it is released, so
    // other threads can use the lists meanwhile.
    ScopedLock lock(&mutex);
    const int32_t channel = FindNewestChannel();
    if (channel < 0) return InstallerStatus("Archive stack is unbalanced. (InstallerState::PopArchive)");
    handle = channelStacks[channel].back().handle;
    channelStacks[channel].pop_back();
    if (static_cast<uint32_t>(channel) == searchListChannel) searchListStale = true;
  }
  // An entry with handle 0 takes a place on the stack but has no archive to close.
  if (handle == 0) return InstallerStatus();
  return CloseListedArchive(handle, "InstallerState::PopArchive");
}

void InstallerState::AddReuseArchive(ArchiveHandle handle) {
  ScopedLock lock(&mutex);
  reuseArchives.push_back(ArchiveEntry{handle, kReuseArchiveSequence});
  searchListStale = true;
}

void InstallerState::AddPatchArchive(ArchiveHandle handle) {
  ScopedLock lock(&mutex);
  patchArchives.push_back(ArchiveEntry{handle, kPatchArchiveSequence});
  searchListStale = true;
}

// Takes entries from the back, the last added first, and locks anew for each one so that no close
// runs under the mutex.
InstallerStatus InstallerState::ClearArchiveList(std::vector<ArchiveEntry>& list, const char* where) {
  InstallerStatus result;
  for (;;) {
    ArchiveHandle handle;
    {
      ScopedLock lock(&mutex);
      if (list.empty()) break;
      handle = list.back().handle;
      list.pop_back();
      searchListStale = true;
    }
    if (handle == 0) continue;
    InstallerStatus closed = CloseListedArchive(handle, where);
    // Every archive is closed; the first failure is the one reported.
    if (closed.IsError() && !result.IsError()) result = closed;
  }
  return result;
}

InstallerStatus InstallerState::ClearReuseArchives() {
  return ClearArchiveList(reuseArchives, "InstallerState::ClearReuseArchives");
}

InstallerStatus InstallerState::ClearPatchArchives() {
  return ClearArchiveList(patchArchives, "InstallerState::ClearPatchArchives");
}

// Caches the list of one channel at a time: reuse archives first, then patch archives, then the
// channel's own, each in the order they were added. The pointers lead into those vectors, whose
// entries may move when one grows, so each change to a listed vector must set searchListStale. A
// channel out of range gets only the reuse and patch archives.
const std::vector<ArchiveEntry*>& InstallerState::GetArchiveSearchList(uint32_t channel) {
  ScopedLock lock(&mutex);
  if (!searchListStale && channel == searchListChannel) return searchList;
  searchListChannel = channel;
  searchList.clear();
  for (ArchiveEntry& entry : reuseArchives) searchList.push_back(&entry);
  for (ArchiveEntry& entry : patchArchives) searchList.push_back(&entry);
  if (channel < kArchiveChannelCount) {
    for (ArchiveEntry& entry : channelStacks[channel]) searchList.push_back(&entry);
  }
  searchListStale = false;
  return searchList;
}

InstallerStatus InstallerState::PopRepackTarget() {
  RepackTarget* target = repackTarget;
  if (target == nullptr) return InstallerStatus();
  // Cleared before the release, so a second call finds null and does not release the same target
  // twice.
  repackTarget = nullptr;
  const RepackServices services = GetRepackServices();
  if (services.releaseTarget == nullptr) return InstallerStatus();
  return services.releaseTarget(target);
}

void InstallerState::SetLaunchOnShutdownPath(const char* path) {
  if (path == nullptr) {
    shutdownLaunchPath.clear();
    shutdownLaunchPatchPath.clear();
    return;
  }
  shutdownLaunchPath = ToNativePath(path);
  const char* text = shutdownLaunchPath.c_str();
  const size_t dot = static_cast<size_t>(Kestrune::File::FindExtensionDot(text) - text);
  // Puts ".patch" in front of the extension: a path ending in "Game.exe" gives one ending in
  // "Game.patch.exe".
  shutdownLaunchPatchPath = shutdownLaunchPath.substr(0, dot) + ".patch" + shutdownLaunchPath.substr(dot);
}

// Built on first use and destroyed at process exit, where the destructor's Reset closes archives
// that are still open.
InstallerState& GetInstallerState() {
  static InstallerState state;
  return state;
}
