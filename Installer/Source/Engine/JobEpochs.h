// Which install jobs were queued before a point of the executing phase, without waiting for them.
//
// Every install job joins the epoch that is open when it is made, and leaves it when it is destroyed
// (a finished, skipped or cancelled job is released soon after it ends). Close ends the open epoch and
// opens the next. A job that builds and submits a graph while it runs (the patch set-up job) makes that
// graph's jobs in its own epoch (MakingIn), since they do the work that was queued with it.
//
// The executing phase uses it where an operation must wait for the work before it only for its own
// effect: a progress text shows once every job of the epochs before it has ended, while the install
// thread goes on queueing the operations after it. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

class JobEpochs {
 public:
  // The epoch a job made now on this thread joins.
  uint64_t ForNewJob() const;
  void Join(uint64_t epoch);
  void Leave(uint64_t epoch);
  // Ends the open epoch and returns it; jobs made from now on join the next.
  uint64_t Close();
  // True once no job of this epoch or of an earlier one is alive.
  bool Ended(uint64_t epoch) const;
  // A job of the epoch reported an error.
  void Failed(uint64_t epoch);
  // Ended, and no job of this epoch or an earlier one reported an error since ForgetFailures.
  bool Succeeded(uint64_t epoch) const;
  // After a cancel: the errors have been read, and no job of theirs is left.
  void ForgetFailures();

  // Jobs alive that will still look an input up in the channels' archives when they run (the patch
  // set-up jobs): opening an archive waits for them, so they find what they would have found before.
  std::atomic<int32_t> pendingInputLookups{0};

  // While it lives, jobs made on this thread join the given epoch.
  class MakingIn {
   public:
    explicit MakingIn(uint64_t epoch);
    ~MakingIn();
    MakingIn(const MakingIn&) = delete;
    MakingIn& operator=(const MakingIn&) = delete;

   private:
    bool hadEpoch_;
    uint64_t previous_;
  };

 private:
  mutable std::mutex mutex_;
  uint64_t open_ = 0;
  // Live jobs by epoch; an epoch without live jobs has no entry.
  std::map<uint64_t, int64_t> live_;
  // The earliest epoch whose jobs reported an error.
  uint64_t firstFailed_ = UINT64_MAX;
};

// The installer's one record, never destroyed: jobs still released at the process's exit reach it.
JobEpochs& GetJobEpochs();
