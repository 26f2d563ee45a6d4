/*
 * Turns fractions reported inside nested ranges into one overall bar value and hands it to the
 * reporter once it has grown enough. Ranges are stored already scaled to the whole bar, so a
 * report needs just the top of the stack and a pop needs no recalculation. The reporter runs with
 * the mutex held.
 */
#include "Engine/ProgressRangeStack.h"

using Kestrune::Thread::ScopedLock;

ProgressRangeStack::ProgressRangeStack() {
  Kestrune::Thread::InitializeMutex(&mutex_);
  Reset();
}

ProgressRangeStack::~ProgressRangeStack() { Kestrune::Thread::DestroyMutex(&mutex_); }

void ProgressRangeStack::Reset() {
  ScopedLock lock(&mutex_);
  ranges_.clear();
  ranges_.push_back(Range{0.0f, 1.0f});
  lastReported_ = 0.0f;
  position_ = 0.0f;
}

void ProgressRangeStack::PushRange(float start, float length) {
  ScopedLock lock(&mutex_);
  // Inside {0.2, 0.5}, a push of (0.5, 0.4) gives {0.45, 0.2}.
  const Range current = ranges_.back();
  ranges_.push_back(Range{current.start + start * current.scale, current.scale * length});
  SetFractionLocked(0.0f);
}

void ProgressRangeStack::PushNextRange(float length) {
  ScopedLock lock(&mutex_);
  const float position = position_;
  // PushRange locks mutex_ again on this thread, so the mutex must be one that its owner can lock
  // twice.
  PushRange(position, length);
  position_ = position + length;
}

void ProgressRangeStack::PopRange() {
  ScopedLock lock(&mutex_);
  // The root range stays: an unmatched pop must not leave the stack without a current range.
  if (ranges_.size() > 1) ranges_.pop_back();
}

void ProgressRangeStack::SetFraction(float fraction) {
  ScopedLock lock(&mutex_);
  SetFractionLocked(fraction);
}

void ProgressRangeStack::SetFractionLocked(float fraction) {
  const Range& current = ranges_.back();
  const float value = current.start + current.scale * fraction;
  // In {0.5, 0.2}, fraction 0.5 computes 0.6 and sends 0.601. A value below the last one is
  // dropped too, so the bar does not move back before a Reset.
  if (!(value - lastReported_ >= kReportStep)) return;  // also drops a value that is not a number
  float sent = value + kReportStep;
  if (sent >= 1.0f) sent = 1.0f;
  lastReported_ = value;
  if (reporter_ != nullptr) reporter_(sent, 0, "");
}

void ProgressRangeStack::SetPosition(float position) {
  ScopedLock lock(&mutex_);
  position_ = position;
}

float ProgressRangeStack::GetPosition() {
  ScopedLock lock(&mutex_);
  return position_;
}

void ProgressRangeStack::SetReporter(Reporter reporter) {
  ScopedLock lock(&mutex_);
  reporter_ = reporter;
}

ProgressRangeStack::Range ProgressRangeStack::GetCurrentRange() {
  ScopedLock lock(&mutex_);
  return ranges_.back();
}

uint32_t ProgressRangeStack::GetDepth() {
  ScopedLock lock(&mutex_);
  return static_cast<uint32_t>(ranges_.size());
}

float ProgressRangeStack::GetLastReported() {
  ScopedLock lock(&mutex_);
  return lastReported_;
}

ProgressRangeStack& GetProgressRangeStack() {
  // Never deleted, so it stays usable while the process exits.
  static ProgressRangeStack* stack = new ProgressRangeStack();
  return *stack;
}
