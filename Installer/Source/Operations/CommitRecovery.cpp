/*
 * Ties the conflict manager's commit journal to the temporary data folder. UseCommitJournal hands
 * RecoverKilledRun to the engine at start-up, and CreateAllObjectsWithJournal later gives the
 * manager its path and commits. Writing and recovery both build the path with CommitJournalPath,
 * so a later run finds the file an earlier one wrote.
 */
#include "Operations/CommitRecovery.h"

#include <cstdio>
#include <vector>

#include "Engine/InstallerData.h"
#include "Engine/RunCalls.h"
#include "Foundation/StringUtils.h"
#include "Operations/ConflictManager.h"
#include "Platform/StandardError.h"

namespace {

constexpr char kJournalName[] = "Commit.journal";

}  // namespace

std::string CommitJournalPath(const std::string& folder) {
  std::string path = ToNativePath(folder);
  // A folder named with or without its final slash gives the same journal path.
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + kJournalName;
}

bool RecoverKilledRun(const std::string& folder) {
  // A manager of its own, on the POSIX disk: the run's own manager and its disk are left to the run.
  ConflictManager manager;
  std::vector<InstallerStatus> errors;
  const bool whole = manager.RecoverFromJournal(CommitJournalPath(folder), errors);
  for (const InstallerStatus& status : errors) {
    Kestrune::Platform::PrintStandardError("installer: an install that was cut short: %s\n", status.message.c_str());
  }
  if (!whole) {
    Kestrune::Platform::PrintStandardError(
        "installer: what the install left could not all be undone or finished; \"%s\" keeps it for the next start\n",
        folder.c_str());
  }
  return whole;
}

void UseCommitJournal() { SetStaleRunRecovery(&RecoverKilledRun); }

void CreateAllObjectsWithJournal(std::vector<InstallerStatus>& errors) {
  ConflictManager& manager = ConflictManager::Get();
  const std::string& folder = GetTemporaryDataFolder();
  // The path has to be set before CreateAllObjects runs.
  manager.SetJournalPath(folder.empty() ? std::string() : CommitJournalPath(folder));
  manager.CreateAllObjects(errors);
}
