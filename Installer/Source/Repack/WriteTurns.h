// The order in which the writes into one target take its one open file. A target holds one output
// open at a time (an archive one compressed writer, the plain-file target one file), and a file
// written in ranges stays open from its first range to its last. So that the ranges of several large
// files and the small files around them can be read and compressed side by side, the writes take
// turns instead of the pools being drained around every large file:
//  - every write gets a ticket when its chain is made (whole files and ranged files share one count);
//  - a ranged file opens only once it is the oldest ranged file not finished and every whole-file
//    write with an older ticket has ended; its ranges that arrive before are held in its record;
//  - a whole-file write waits while a ranged file with an older ticket is not finished; it is held
//    (its job and its bytes) and written when that file has ended.
// The writes run on the single writing thread; the one that ends a turn writes what was held behind
// it, each held write reporting its own failures. The held bytes stay counted in the bytes in flight,
// so the byte budget bounds how far the next files run ahead.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Kestrune/Sys/Jobs.h"
#include "Repack/InstallJob.h"

class RepackTarget;

// A write job that may be held until its turn: WriteInTurn then does its write, on the writing thread.
class TurnWriter {
 public:
  virtual ~TurnWriter() = default;
  virtual void WriteInTurn() = 0;
};

class WriteTurns {
 public:
  WriteTurns() = default;
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;
  ~WriteTurns();

  // When a chain is made (the install thread, or a computing thread for a patch's own chain).
  uint64_t AddWholeWrite();
  // Gives the ranged file its ticket (before any of its jobs is submitted).
  void AddRangedFile(RepackTargetData& slot);

  // On the writing thread.
  bool WholeMayWrite(uint64_t ticket);
  // A slot with no ticket (or one whose file has ended) is never held.
  bool RangedMayWrite(const RepackTargetData& slot);
  void HoldWhole(uint64_t ticket, Kestrune::Jobs::Job* job, TurnWriter* writer);
  // Keeps one of the ranged file's write jobs, which writes its held ranges when its turn comes.
  void KeepRangedWriter(const RepackTargetData& slot, Kestrune::Jobs::Job* job, TurnWriter* writer);
  // Also from a job's destructor on any thread (a write dropped unrun).
  void WholeWriteEnded(uint64_t ticket);
  void RangedFileEnded(const RepackTargetData& slot);
  // Writes whatever may now go, in ticket order. Only on the writing thread; a call from inside a
  // held write returns at once (the outer call goes on).
  void Advance();

  // On the install thread once no job runs: closes a ranged file still open, drops what is held, and
  // tells whether everything had been written.
  bool Settle(RepackTarget& target);
  // Drops what is held without closing anything (the target is going).
  void Clear();

 private:
  struct Held {
    Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job> job;
    TurnWriter* writer = nullptr;
  };
  struct Ranged {
    uint64_t ticket = 0;
    Kestrune::Jobs::RefPtr<RepackTargetData> slot;
    Held writer;
  };

  std::mutex lock_;
  uint64_t nextTicket_ = 1;
  std::set<uint64_t> pendingWhole_;
  std::deque<Ranged> ranged_;
  std::map<uint64_t, Held> heldWhole_;
  bool advancing_ = false;
};

// The ticket of one whole-file write; the ticket ends with the write (or with the job, unrun).
class WholeWriteTurn {
 public:
  WholeWriteTurn() = default;
  WholeWriteTurn(const WholeWriteTurn&) = delete;
  WholeWriteTurn& operator=(const WholeWriteTurn&) = delete;
  ~WholeWriteTurn();

  void Take(RepackTarget* target);
  // On the writing thread: true when the write goes now; false when the job is held, to be written
  // through writer->WriteInTurn().
  bool GoOrHold(Kestrune::Jobs::Job* job, TurnWriter* writer);
  // The write is over (written or failed): what waited for it may go.
  void Written();

 private:
  std::shared_ptr<WriteTurns> turns_;
  uint64_t ticket_ = 0;
};
