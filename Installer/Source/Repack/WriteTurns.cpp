/*
 * Orders the writes to one target by tickets from a single rising counter: a ranged file waits for
 * older whole writes and older ranged files, a whole write only for older ranged files. A writer
 * asks whether it may write and otherwise leaves its job here; once a ticket has ended, Advance
 * runs the held jobs that have come due. The lock is never held while a job runs, since a job ends
 * its own ticket under it.
 */
#include "Repack/WriteTurns.h"

#include <limits>
#include <utility>

#include "Engine/InstallerState.h"
#include "Repack/InstallJob.h"
#include "Repack/RepackTarget.h"

WriteTurns::~WriteTurns() { Clear(); }

uint64_t WriteTurns::AddWholeWrite() {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t ticket = nextTicket_++;
  pendingWhole_.insert(ticket);
  return ticket;
}

void WriteTurns::AddRangedFile(RepackTargetData& slot) {
  std::lock_guard<std::mutex> guard(lock_);
  slot.turnTicket = nextTicket_++;
  // Tickets are drawn and appended under one lock, so the list stays sorted and its front is the
  // oldest file.
  ranged_.push_back(Ranged{slot.turnTicket, Kestrune::Jobs::RefPtr<RepackTargetData>(&slot), Held()});
}

bool WriteTurns::WholeMayWrite(uint64_t ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  // With whole 1, ranged 2 and whole 3, ticket 1 may write at once and 3 waits until 2 has left
  // the list. Ticket 0 has no turn to wait for.
  return ticket == 0 || ranged_.empty() || ranged_.front().ticket > ticket;
}

bool WriteTurns::RangedMayWrite(const RepackTargetData& slot) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t ticket = slot.turnTicket;
  // Ended files have left the list: every ticket below the oldest one left is over.
  if (ticket == 0 || ranged_.empty() || ticket < ranged_.front().ticket) return true;
  if (ticket != ranged_.front().ticket) return false;
  // In the same example, file 2 waits while 1 is pending; then the lowest pending ticket is 3, and
  // it may write.
  return pendingWhole_.empty() || *pendingWhole_.begin() > ticket;
}

void WriteTurns::HoldWhole(uint64_t ticket, Kestrune::Jobs::Job* job, TurnWriter* writer) {
  std::lock_guard<std::mutex> guard(lock_);
  heldWhole_[ticket] = Held{Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job>(job), writer};
}

void WriteTurns::KeepRangedWriter(const RepackTargetData& slot, Kestrune::Jobs::Job* job, TurnWriter* writer) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Ranged& file : ranged_) {
    if (file.ticket != slot.turnTicket) continue;
    // The first job kept stays until Advance takes it; later ones are ignored meanwhile.
    if (!file.writer.job) file.writer = Held{Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job>(job), writer};
    return;
  }
}

// Only removes the ticket; held jobs start at the next Advance.
void WriteTurns::WholeWriteEnded(uint64_t ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  pendingWhole_.erase(ticket);
}

void WriteTurns::RangedFileEnded(const RepackTargetData& slot) {
  Ranged ended;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto file = ranged_.begin(); file != ranged_.end(); ++file) {
    if (file->ticket != slot.turnTicket) continue;
    ended = std::move(*file);
    ranged_.erase(file);
    break;
  }
  // The lock goes before the file's record and writer job do (declared first, released last).
}

void WriteTurns::Advance() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // One caller runs the loop. It clears the flag under the same lock as its last look for work,
    // so a change made by a caller turned away here is still seen.
    if (advancing_) return;
    advancing_ = true;
  }
  for (;;) {
    Held next;
    // An error stops the work as soon as it is reported: what is held stays held, and is dropped
    // once the jobs are cancelled.
    const bool failed = GetInstallerState().statusQueue.HoldsError();
    {
      std::lock_guard<std::mutex> guard(lock_);
      const uint64_t front = ranged_.empty() ? std::numeric_limits<uint64_t>::max() : ranged_.front().ticket;
      if (!failed && !heldWhole_.empty() && heldWhole_.begin()->first < front) {
        next = std::move(heldWhole_.begin()->second);
        // The ticket stays in pendingWhole_ until its write ends, so younger ranged files keep
        // waiting.
        heldWhole_.erase(heldWhole_.begin());
      } else if (!failed && !ranged_.empty() && ranged_.front().writer.job &&
                 (pendingWhole_.empty() || *pendingWhole_.begin() > front)) {
        next = std::move(ranged_.front().writer);
        ranged_.front().writer = Held();
      } else {
        advancing_ = false;
        return;
      }
    }
    next.writer->WriteInTurn();
    // Released here, outside the lock: the job's destructor ends its ticket.
    next.job.Reset();
  }
}

// Takes what is left out under the lock and closes files still open as failed; true means nothing
// was left.
bool WriteTurns::Settle(RepackTarget& target) {
  std::deque<Ranged> ranged;
  std::map<uint64_t, Held> held;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ranged.swap(ranged_);
    held.swap(heldWhole_);
    advancing_ = false;
  }
  const bool finished = ranged.empty() && held.empty();
  for (Ranged& file : ranged) {
    file.slot->DropHeldRanges();
    if (file.slot->rangedState == RepackTargetData::RangedState::kOpen) {
      target.Close(file.slot->GetHandle());
      file.slot->rangedState = RepackTargetData::RangedState::kFailed;
    }
  }
  return finished;
}

void WriteTurns::Clear() {
  std::deque<Ranged> ranged;
  std::map<uint64_t, Held> held;
  std::lock_guard<std::mutex> guard(lock_);
  ranged.swap(ranged_);
  held.swap(heldWhole_);
  // The lock goes before the records (declared first, released last): their jobs' destructors take it.
}

// Ends the ticket of a write that never happened, which would otherwise block younger ranged
// files.
WholeWriteTurn::~WholeWriteTurn() {
  if (turns_) turns_->WholeWriteEnded(ticket_);
}

void WholeWriteTurn::Take(RepackTarget* target) {
  if (target == nullptr || turns_) return;
  turns_ = target->ShareWriteTurns();
  ticket_ = turns_->AddWholeWrite();
}

// On false the job is held, and the caller must leave the writing to WriteInTurn.
bool WholeWriteTurn::GoOrHold(Kestrune::Jobs::Job* job, TurnWriter* writer) {
  if (!turns_ || turns_->WholeMayWrite(ticket_)) return true;
  turns_->HoldWhole(ticket_, job, writer);
  return false;
}

void WholeWriteTurn::Written() {
  if (!turns_) return;
  // Emptying turns_ keeps the destructor from ending the ticket again. The ticket must end before
  // Advance, or it would still block the next file.
  const std::shared_ptr<WriteTurns> turns = std::move(turns_);
  turns_.reset();
  turns->WholeWriteEnded(ticket_);
  turns->Advance();
}
