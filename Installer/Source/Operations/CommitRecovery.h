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
