// InstallerJobController: the job controller of the install jobs, with its three worker pools and the
// queue marks that hold back the producers of jobs.
//
// The pools: reading (one thread), writing and migration reading (one thread), computing (one thread
// per processor the program may run on). The reading and writing threads spend most of their time
// waiting for the disk, so the computing pool takes every core: with "processors less two" two cores
// had one computing thread, as one core has, and the pipeline did not grow with the cores. The job types are the repack pipeline's: it maps each of its tags to a pool
// kind with RegisterInstallJobType from a static registration object, and CreatePools routes every
// registered tag. Tags without a route run on the reading pool.
//
// The marks are compared with the largest number of jobs waiting in one of the three pools: producers
// stop handing out jobs while it is above the high mark and go on once it is at most the low mark.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kestrune/Sys/Jobs.h"

class InstallerJobController : public Kestrune::Jobs::JobController {
 public:
  enum PoolKind : int32_t {
    kPoolReading = 0,
    kPoolWriting = 1,
    kPoolComputing = 2,
    kPoolKindCount = 3,
  };

  InstallerJobController() = default;
  ~InstallerJobController() override = default;

  // On the first call creates the three pools (the computing pool with ComputingThreadsFor the
  // processor count) and routes every registered job type; later calls do nothing.
  void CreatePools();
  // The computing pool's threads on that many processors: one each, at least one.
  static uint32_t ComputingThreadsFor(uint32_t processors);
  // The same with a given size of the computing pool (at least 1).
  void CreatePools(uint32_t computingThreads);
  bool ArePoolsCreated() const { return poolsCreated_.load(std::memory_order_acquire); }
  // The controller's pool index of a kind; -1 before the pools exist or for another value.
  int32_t GetPoolIndex(int32_t kind) const;

  // Stores both marks and returns true; false, nothing stored, for a negative mark or a low mark above
  // the high mark.
  bool SetQueueMarks(int32_t low, int32_t high);
  int32_t GetLowMark() const { return lowMark_.load(std::memory_order_relaxed); }
  int32_t GetHighMark() const { return highMark_.load(std::memory_order_relaxed); }

  // The largest number of jobs waiting in one of the three pools (0 before they exist).
  int32_t GetLargestQueue();
  // GetLargestQueue() <= the low mark.
  bool IsBelowLowMark();
  // GetLargestQueue() > the high mark.
  bool IsAboveHighMark();

  // Routes jobs of that tag to the pool of that kind in every controller whose pools are created
  // afterwards. Safe from static initialisers (registrations come before any pool exists).
  static void RegisterInstallJobType(uint32_t tag, PoolKind kind);

 private:
  void RouteRegisteredTypes();

  std::atomic<bool> poolsCreated_{false};
  std::atomic<int32_t> lowMark_{0};
  std::atomic<int32_t> highMark_{0};
  int32_t poolIndex_[kPoolKindCount] = {-1, -1, -1};
};

// A static registration object of a job type: InstallJobTypeRegistration registerRead(MakeTag("read"),
// InstallerJobController::kPoolReading);
class InstallJobTypeRegistration {
 public:
  InstallJobTypeRegistration(uint32_t tag, InstallerJobController::PoolKind kind) {
    InstallerJobController::RegisterInstallJobType(tag, kind);
  }
};
