/*
 * Counts live jobs per epoch under one mutex, so whether everything up to an epoch is over takes
 * one look at the oldest entry. ForNewJob only picks the number; Join and Leave do the counting.
 */
#include "Engine/JobEpochs.h"

namespace {

thread_local bool tMaking = false;
thread_local uint64_t tMakingEpoch = 0;

}  // namespace

JobEpochs& GetJobEpochs() {
  static JobEpochs* epochs = new JobEpochs();
  return *epochs;
}

uint64_t JobEpochs::ForNewJob() const {
  if (tMaking) return tMakingEpoch;
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void JobEpochs::Join(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_[epoch];
}

void JobEpochs::Leave(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = live_.find(epoch);
  if (found == live_.end()) return;
  // Ended and Succeeded look at keys alone, so an entry left at zero would hold its epoch open.
  if (--found->second <= 0) live_.erase(found);
}

uint64_t JobEpochs::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_++;
}

bool JobEpochs::Ended(uint64_t epoch) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is ordered: with live jobs in 3 and 5, epoch 2 has ended and 3 has not.
  return live_.empty() || live_.begin()->first > epoch;
}

void JobEpochs::Failed(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The minimum suffices: after failures in 4 and 2, epoch 1 can still succeed, 2 and later
  // cannot.
  if (epoch < firstFailed_) firstFailed_ = epoch;
}

bool JobEpochs::Succeeded(uint64_t epoch) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (live_.empty() || live_.begin()->first > epoch) && firstFailed_ > epoch;
}

void JobEpochs::ForgetFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  firstFailed_ = UINT64_MAX;
}

JobEpochs::MakingIn::MakingIn(uint64_t epoch) : hadEpoch_(tMaking), previous_(tMakingEpoch) {
  tMaking = true;
  tMakingEpoch = epoch;
}

JobEpochs::MakingIn::~MakingIn() {
  // Restoring the saved pair lets scopes nest on one thread.
  tMaking = hadEpoch_;
  tMakingEpoch = previous_;
}
