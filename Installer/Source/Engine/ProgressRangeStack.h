// ProgressRangeStack: maps the local progress of nested pieces of work onto the one progress bar of a
// run (0 to 1).
//
// Whoever starts a piece of work pushes a sub-range of the current range (start and length given as
// fractions of the current range), reports fractions 0 to 1 of its own range, and pops it when done.
// A report reaches the progress bar only when it moves the bar by at least one thousandth over the last
// one sent; the value sent runs one thousandth ahead of the computed one (capped at 1.0). A running
// position, which the stack itself never reads, lets siblings lay their ranges end to end.
//
// Threads: the install thread and the thread of the writing pool both use the stack during an install;
// one mutex guards every operation, so pushes and pops of the two never interleave inside a call.
// Reports leave through the reporter function, which must not block (it queues the bar update for the
// main thread).
#pragma once

#include <cstdint>
#include <vector>

#include "Kestrune/Sys/Sync.h"

class ProgressRangeStack {
 public:
  struct Range {
    float start;  // the overall bar value at which the range begins
    float scale;  // the overall length of the range
  };

  // Receives every report that is sent: the bar value, 0 and an empty text.
  using Reporter = void (*)(float value, int32_t flags, const char* text);

  // The smallest change of the bar that is sent, and the lead of the value sent over the computed one.
  static constexpr float kReportStep = 0.001f;

  // Holds the root range {0, 1} from the start.
  ProgressRangeStack();
  ~ProgressRangeStack();
  ProgressRangeStack(const ProgressRangeStack&) = delete;
  ProgressRangeStack& operator=(const ProgressRangeStack&) = delete;

  // Back to the root range alone, last reported and position 0. Sends nothing.
  void Reset();
  // With the current range {s, c} pushes {s + start * c, c * length}, then reports fraction 0 of it.
  void PushRange(float start, float length);
  // Removes the current range (never the root range). Sends nothing.
  void PopRange();
  // Reports a fraction of the current range.
  void SetFraction(float fraction);

  void SetPosition(float position);
  float GetPosition();
  // The next sibling's range in one step: with the running position p, pushes (p, length) (reporting
  // its start) and moves the position to p + length. What an operation does before its step and a
  // write job for each file it writes; done under the lock, so the install thread and the writing
  // pool's thread never place two ranges at the same position.
  void PushNextRange(float length);

  // Where reports go (null: reports are computed and recorded but go nowhere).
  void SetReporter(Reporter reporter);

  // For tests and diagnostics.
  Range GetCurrentRange();
  uint32_t GetDepth();
  float GetLastReported();

 private:
  void SetFractionLocked(float fraction);

  Kestrune::Thread::Mutex mutex_;
  std::vector<Range> ranges_;
  float lastReported_ = 0.0f;
  float position_ = 0.0f;
  Reporter reporter_ = nullptr;
};

// The process's stack, built on first use.
ProgressRangeStack& GetProgressRangeStack();
