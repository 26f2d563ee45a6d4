// The commit journal of the running program and the recovery of a killed run.
//
// The program keeps the conflict manager's journal in its own temporary data folder ("Commit.journal").
// That folder stays locked while the program runs, so a folder that nobody holds locked belongs to a
// run that was killed: the next start, before anything else touches an install folder, undoes that
// run's unfinished commit or finishes its committed one (RecoverFromJournal), removes the temporary
// objects the journal names, and then the folder itself. A journal that cannot be brought to an end
// keeps its folder, so a later start tries again.
#pragma once

#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

// The journal's path in a temporary data folder (native form).
std::string CommitJournalPath(const std::string& folder);

// The recovery of one stale temporary data folder (the engine's StaleRunRecovery): true when the
// folder may go (no journal, or the journal was brought to an end). Problems go to standard error.
bool RecoverKilledRun(const std::string& folder);

// Installs the recovery: the first GetTemporaryDataFolder of the process (early in start-up, before
// anything touches an install folder) then recovers what killed runs left. Called once, before the
// engine runs.
void UseCommitJournal();

// The conflict manager's CreateAllObjects with the journal in this process's temporary data folder
// (none when that folder cannot be made): the program's call before the install thread starts.
void CreateAllObjectsWithJournal(std::vector<InstallerStatus>& errors);

// When the environment names a commit step ("KESTRUNE_COMMIT_FAULT_STEP", a number from 1), the
// conflict manager's disk sends the process a signal just before its change of that number
// (creations, deletions, moves and journal writes, counted from 1 over the process's life): SIGKILL,
// or the signal numbered by "KESTRUNE_COMMIT_FAULT_SIGNAL" (whose stop request is then awaited before
// the change goes ahead). The tests' way of killing or stopping a run at every step of its commit.
// With "KESTRUNE_COMMIT_FAULT_ERROR" ("ENOSPC" or "EIO") that change fails with the error instead, and
// so do its retries; the syncs (of the file systems, and of the journal's folder after its write)
// count as changes then, and a signal comes only when "KESTRUNE_COMMIT_FAULT_SIGNAL" names one: just
// before the first other change after the failing one (the n-th with "KESTRUNE_COMMIT_FAULT_SIGNAL_AFTER"
// n). The tests' way of failing every step in turn.
// When it names an archive ("KESTRUNE_RELEASE_FAULT_ARCHIVE", a file name such as "Data.VKA"), the
// signal comes the same way as that archive's target is released after its last entry, before the
// release looks whether the run was stopped: a stop held at the archive's close. The hook says so on
// the standard error as it sends the signal.
void InstallCommitFaultHookFromEnvironment();
