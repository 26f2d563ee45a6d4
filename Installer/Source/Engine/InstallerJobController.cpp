/*
 * Sends install jobs to three worker pools by their type tag and measures how full the pools'
 * queues are. Tags are collected in a process-wide table before any controller needs them, and
 * creating the pools copies that table into the controller's own routing. The queue marks then
 * compare the fullest pool with a low and a high limit, which lets producers pause and resume.
 */
#include "Engine/InstallerJobController.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "Kestrune/Sys/SystemInfo.h"

namespace {

struct JobTypeTable {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, InstallerJobController::PoolKind>> routes;
};

// Built on first use so that registrations from static initialisers of other libraries find it.
JobTypeTable& GetJobTypeTable() {
  static JobTypeTable* table = new JobTypeTable();
  return *table;
}

}  // namespace

// A tag has one route, so registering it again replaces the kind. A kind out of range is dropped
// silently.
void InstallerJobController::RegisterInstallJobType(uint32_t tag, PoolKind kind) {
  if (kind < 0 || kind >= kPoolKindCount) return;
  JobTypeTable& table = GetJobTypeTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& route : table.routes) {
    if (route.first == tag) {
      route.second = kind;
      return;
    }
  }
  table.routes.emplace_back(tag, kind);
}

uint32_t InstallerJobController::ComputingThreadsFor(uint32_t processors) { return std::max<uint32_t>(processors, 1); }

void InstallerJobController::CreatePools() { CreatePools(ComputingThreadsFor(Kestrune::System::GetProcessorCount())); }

void InstallerJobController::CreatePools(uint32_t computingThreads) {
  if (poolsCreated_.load(std::memory_order_acquire)) return;
  poolIndex_[kPoolReading] = AddPool(1);
  poolIndex_[kPoolWriting] = AddPool(1);
  poolIndex_[kPoolComputing] = AddPool(std::max<uint32_t>(computingThreads, 1));
  RouteRegisteredTypes();
  // Published last with release order: a thread that sees true in ArePoolsCreated also sees the
  // filled pool indexes and the routes.
  poolsCreated_.store(true, std::memory_order_release);
}

void InstallerJobController::RouteRegisteredTypes() {
  JobTypeTable& table = GetJobTypeTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& route : table.routes) AssignJobType(route.first, poolIndex_[route.second]);
}

int32_t InstallerJobController::GetPoolIndex(int32_t kind) const {
  if (kind < 0 || kind >= kPoolKindCount || !ArePoolsCreated()) return -1;
  return poolIndex_[kind];
}

bool InstallerJobController::SetQueueMarks(int32_t low, int32_t high) {
  if (low < 0 || high < 0 || low > high) return false;
  lowMark_.store(low, std::memory_order_relaxed);
  highMark_.store(high, std::memory_order_relaxed);
  // A producer held back at the high mark is woken once the queues are down to the low mark.
  SetQueueWakeMark(low);
  return true;
}

int32_t InstallerJobController::GetLargestQueue() {
  if (!ArePoolsCreated()) return 0;
  int32_t largest = 0;
  for (int32_t index : poolIndex_) largest = std::max(largest, GetQueuedJobCount(index));
  return largest;
}

// With marks 4 and 10 and queues of 3, 12 and 5, the largest is 12 and producers stop. At 7
// neither test holds, and at 4 this one does. The gap keeps producers from stopping and starting
// at each job.
bool InstallerJobController::IsBelowLowMark() { return GetLargestQueue() <= GetLowMark(); }

bool InstallerJobController::IsAboveHighMark() { return GetLargestQueue() > GetHighMark(); }
