// The tests' fault hooks of the commit, compiled into the tests' own build of the program only
// (installer-with-fault-hooks, KESTRUNE_COMMIT_FAULT_HOOKS): the program as built and installed has
// none, so no environment can kill, stop or fail its commit.
#pragma once

// The variables the hooks read; a root run of the tests' program keeps them.
inline constexpr const char* kCommitFaultVariables[] = {
    "KESTRUNE_COMMIT_FAULT_STEP", "KESTRUNE_COMMIT_FAULT_SIGNAL", "KESTRUNE_COMMIT_FAULT_ERROR",
    "KESTRUNE_COMMIT_FAULT_SIGNAL_AFTER", "KESTRUNE_RELEASE_FAULT_ARCHIVE", "KESTRUNE_COMMIT_FAULT_LIST"};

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
// With "KESTRUNE_COMMIT_FAULT_LIST" 1 and an error but no step, no change fails: each is named on the
// standard error with its number, counted as the failing runs count them, so that a sweep can pick the
// changes it fails (the journal's writes) from one run.
// When it names an archive ("KESTRUNE_RELEASE_FAULT_ARCHIVE", a file name such as "Data.VKA"), the
// signal comes the same way as that archive's target is released after its last entry, before the
// release looks whether the run was stopped: a stop held at the archive's close.
void InstallCommitFaultHookFromEnvironment();
