// Every change of an install's commit failing in turn, through the installer program's fault hook
// ("KESTRUNE_COMMIT_FAULT_STEP" with "KESTRUNE_COMMIT_FAULT_ERROR"): each creation, folder, journal write
// and its folder's sync, sync of the file systems, rename and removal fails with the error (and so do
// its retries), in a run killed at the next change, one killed at the change after that, and one left
// to its end; each is followed by the next start. The install folder must then hold the old product or the new one, byte
// for byte, with nothing of the run left, and every run that met the failure must have said so.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"

extern char** environ;

namespace TestSupport {

// What a folder holds: relative path -> "D" for a folder, "L:<target>" for a link, or the file's bytes.
using TreeBytes = std::map<std::string, std::string>;

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline TreeBytes ReadTree(const std::string& folder) {
  namespace fs = std::filesystem;
  TreeBytes tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = fs::relative(it->path(), folder).string();
    std::error_code ignored;
    if (it->is_symlink(ignored)) {
      tree[name] = "L:" + fs::read_symlink(it->path(), ignored).string();
    } else if (it->is_directory(ignored)) {
      tree[name] = "D";
    } else {
      tree[name] = ReadWholeFile(it->path().string());
    }
  }
  return tree;
}

// The names of a tree, one a line (for messages).
inline std::string TreeNames(const TreeBytes& tree) {
  std::string names;
  for (const auto& entry : tree) names += entry.first + (entry.second == "D" ? "/\n" : "\n");
  return names;
}

// What a run of the installer program gave.
struct ProgramRun {
  int exitCode = -1;  // -1: ended by a signal
  std::string output;  // standard output and error
  std::string messages;  // the message log
};

// Runs the installer program with the arguments (the message log at messages, emptied first) and the
// process's environment plus the assignments ("NAME=value").
inline ProgramRun RunInstallerProgram(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& messages, const std::vector<std::string>& assignments) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), assignments.begin(), assignments.end());
  std::vector<std::string> withLog = arguments;
  withLog.insert(withLog.end(), {"--errors", messages});
  unlink(messages.c_str());
  const std::string out = messages + ".out", err = messages + ".err";
  ProgramRun run;
  run.exitCode = WaitForExit(StartWithOutput(program, withLog, environment, out, err), true);
  run.output = ReadWholeFile(out) + ReadWholeFile(err);
  run.messages = ReadWholeFile(messages);
  return run;
}

struct CommitFaultSweep {
  // Puts the old state back (the install folder as before the run).
  std::function<void()> prepare;
  // The install run, with the fault hook's assignments.
  std::function<ProgramRun(const std::vector<std::string>& assignments)> install;
  // The next start of the program: one that finds nothing to install and only recovers.
  std::function<ProgramRun()> restart;
  // The install folder, and the program's state folder (its temporary data folders go in there).
  std::string folder;
  std::string stateFolder;
  // Files of the new product that a run writes differently every time (archives whose entries go in
  // the order the jobs end): only that they are there is compared with a clean run's, and whole
  // (when given) checks them otherwise (false, with why).
  std::set<std::string> variable;
  std::function<bool(std::string* why)> whole;
};

namespace CommitFaultDetail {

inline bool SameTree(const TreeBytes& a, const TreeBytes& b, const std::set<std::string>& variable) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    if (i->second != j->second && variable.count(i->first) == 0) return false;
  }
  return true;
}

// The fault hook's line for the change, or "" when the run never reached it.
inline std::string HookLine(const std::string& output, int change) {
  const std::string mark = "the commit fault hook fails change " + std::to_string(change) + " (";
  const size_t at = output.find(mark);
  if (at == std::string::npos) return std::string();
  return output.substr(at, output.find('\n', at) - at);
}

}  // namespace CommitFaultDetail

// The install folder before the run (the old product) and after a clean run (the new one).
inline void OldAndNewProduct(const CommitFaultSweep& sweep, TreeBytes& before, TreeBytes& after) {
  sweep.prepare();
  before = ReadTree(sweep.folder);
  const ProgramRun clean = sweep.install({});
  EXPECT_EQ(clean.exitCode, 0) << clean.output << clean.messages;
  after = ReadTree(sweep.folder);
  EXPECT_FALSE(CommitFaultDetail::SameTree(before, after, {})) << "the install changed nothing";
}

// Checks a run that met the failure (its hook line given), then makes the next start and checks that
// the install folder holds the old product or the new one and nothing of the run is left.
inline void CheckRunAndNextStart(const CommitFaultSweep& sweep, const TreeBytes& before, const TreeBytes& after,
                                 const ProgramRun& run, const std::string& hook, bool killed) {
  using namespace CommitFaultDetail;
  const std::string what = hook + "\n" + run.output + run.messages;
  // A run that ended by itself said what failed: a failed install with its error, or one that
  // stands but could not finish removing the old files. Only the removal of the run's own journal,
  // which goes with its temporary data folder, may fail unseen.
  if (run.exitCode != -1) {
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << what;
    const bool reported = run.messages.find("ERROR: ") != std::string::npos;
    const bool ownJournal = hook.find("unlink ") != std::string::npos && hook.find("/Commit.journal)") != std::string::npos;
    EXPECT_TRUE(reported || (run.exitCode == 0 && ownJournal)) << "a failure not reported: " << what;
    EXPECT_EQ(run.output.find(run.exitCode == 0 ? "Install failed." : "Install succeeded."), std::string::npos) << what;
  } else {
    EXPECT_TRUE(killed) << "ended by a signal: " << what;
  }
  const ProgramRun next = sweep.restart();
  // The next start finds no medium in the bundle and says so on the standard error (as a root run says
  // which variables of the test's environment it dropped); any other error line there is the recovery's.
  std::string recovery = next.output;
  const std::string emptyMedium = "installer: There is no patch file to apply.\n";
  for (size_t at; (at = recovery.find(emptyMedium)) != std::string::npos;) recovery.erase(at, emptyMedium.size());
  recovery = TestSupport::WithoutDroppedVariables(recovery);
  EXPECT_EQ(recovery.find("installer: "), std::string::npos) << "the next start: " << next.output << "\nafter: " << what;
  const TreeBytes now = ReadTree(sweep.folder);
  const bool old = SameTree(now, before, {});
  std::string why;
  const bool whole = old || (SameTree(now, after, sweep.variable) && (!sweep.whole || sweep.whole(&why)));
  EXPECT_TRUE(whole) << "neither the old product nor the new one:\n" << TreeNames(now) << why << "\nafter: " << what;
  if (run.exitCode == 0) {
    EXPECT_FALSE(old) << "a run that succeeded left the old product: " << what;
  }
  std::error_code ignored;
  EXPECT_TRUE(!std::filesystem::exists(sweep.stateFolder, ignored) || std::filesystem::is_empty(sweep.stateFolder, ignored))
      << "left in the state folder: " << TreeNames(ReadTree(sweep.stateFolder)) << "\nafter: " << what;
}

// Runs the sweep with the error ("ENOSPC" or "EIO"): each change from the first until a run no longer
// reaches one. The sanitizer builds, whose runs are slow, take every eighth, from the first for ENOSPC
// and from the fifth for EIO, so that the two together fail every fourth. Returns how many changes the
// commit had (the last one tried, in the sanitizer builds); failures go to the test.
inline int RunCommitFaultSweep(const CommitFaultSweep& sweep, const std::string& error) {
  using namespace CommitFaultDetail;
  TreeBytes before, after;
  OldAndNewProduct(sweep, before, after);
  const int stride = KestruneTest::kUnderSanitizer ? 8 : 1;
  int change = KestruneTest::kUnderSanitizer && error == "EIO" ? 5 : 1;
  int last = 0;
  for (;; change += stride) {
    bool reached = false;
    // Killed just before the first change after the failing one, and just after it (before the second:
    // the first removal of an old file, say, made), or left to its end.
    for (const int killedAt : {1, 2, 0}) {
      const bool killed = killedAt != 0;
      SCOPED_TRACE(error + " at change " + std::to_string(change) +
                   (killed ? ", killed before the change " + std::to_string(killedAt) + " after it" : ""));
      sweep.prepare();
      std::vector<std::string> assignments = {"KESTRUNE_COMMIT_FAULT_STEP=" + std::to_string(change),
                                              "KESTRUNE_COMMIT_FAULT_ERROR=" + error};
      if (killed) {
        assignments.push_back("KESTRUNE_COMMIT_FAULT_SIGNAL=9");
        assignments.push_back("KESTRUNE_COMMIT_FAULT_SIGNAL_AFTER=" + std::to_string(killedAt));
      }
      const ProgramRun run = sweep.install(assignments);
      const std::string hook = HookLine(run.output, change);
      if (hook.empty()) {
        // Past the last change: the run is the clean one.
        EXPECT_EQ(run.exitCode, 0) << run.output << run.messages;
        if (!killed) break;
        continue;
      }
      reached = true;
      last = change;
      CheckRunAndNextStart(sweep, before, after, run, hook, killed);
    }
    if (!reached) break;
  }
  return last;
}

// The numbers of the journal's writes among the changes of a clean run, counted as a run failing with
// the error counts them (the hook's listing).
inline std::vector<int> JournalWriteChanges(const CommitFaultSweep& sweep, const std::string& error) {
  sweep.prepare();
  const ProgramRun listed = sweep.install({"KESTRUNE_COMMIT_FAULT_LIST=1", "KESTRUNE_COMMIT_FAULT_ERROR=" + error});
  EXPECT_EQ(listed.exitCode, 0) << listed.output << listed.messages;
  std::vector<int> changes;
  const std::string mark = "the commit fault hook counts change ";
  for (size_t at = listed.output.find(mark); at != std::string::npos; at = listed.output.find(mark, at + 1)) {
    const std::string line = listed.output.substr(at, listed.output.find('\n', at) - at);
    if (line.find("(write ") != std::string::npos && line.find("/Commit.journal)") != std::string::npos) {
      changes.push_back(std::stoi(line.substr(mark.size())));
    }
  }
  return changes;
}

// The journal failing from one of its writes on, as on a full disk (every later write of it fails
// too), for each of its writes in turn: a run left to its end, and runs killed before the first, the
// second, ... change after the failing one until a run ends by itself, so that every step of the undo
// (or of the finish) that follows is cut short once; each run is followed by the next start, which
// must find the old product or the new one and nothing of the run. Returns how many killed runs the
// sweep made (each a step after a failed journal write); journalWrites gets how many writes it failed.
inline int RunJournalFailureKillSweep(const CommitFaultSweep& sweep, const std::string& error, int* journalWrites) {
  using namespace CommitFaultDetail;
  TreeBytes before, after;
  OldAndNewProduct(sweep, before, after);
  int killedRuns = 0;
  *journalWrites = 0;
  // Only the journal's writes fail in this sweep (RunCommitFaultSweep fails every change): one listing
  // run names them.
  for (const int change : JournalWriteChanges(sweep, error)) {
    const std::vector<std::string> failing = {"KESTRUNE_COMMIT_FAULT_STEP=" + std::to_string(change),
                                              "KESTRUNE_COMMIT_FAULT_ERROR=" + error};
    sweep.prepare();
    const ProgramRun ended = sweep.install(failing);
    const std::string hook = HookLine(ended.output, change);
    if (hook.find("(write ") == std::string::npos || hook.find("/Commit.journal)") == std::string::npos) {
      ADD_FAILURE() << "the listing named change " << change << " a write of the journal; failing it, the run said: "
                    << (hook.empty() ? ended.output : hook);
      return killedRuns;
    }
    ++*journalWrites;
    {
      SCOPED_TRACE(error + " from the journal write at change " + std::to_string(change));
      CheckRunAndNextStart(sweep, before, after, ended, hook, false);
    }
    // The sanitizer builds, whose runs are slow, kill at every second step, from the first after one
    // journal write and from the second after the next, so that the two together cover each step.
    const int stride = KestruneTest::kUnderSanitizer ? 2 : 1;
    for (int killedAt = KestruneTest::kUnderSanitizer ? 1 + (*journalWrites + 1) % 2 : 1;; killedAt += stride) {
      SCOPED_TRACE(error + " from the journal write at change " + std::to_string(change) + ", killed before the change " +
                   std::to_string(killedAt) + " after it");
      std::vector<std::string> assignments = failing;
      assignments.push_back("KESTRUNE_COMMIT_FAULT_SIGNAL=9");
      assignments.push_back("KESTRUNE_COMMIT_FAULT_SIGNAL_AFTER=" + std::to_string(killedAt));
      sweep.prepare();
      const ProgramRun run = sweep.install(assignments);
      // A run that ends by itself had fewer changes after the failing one: the undo is swept.
      if (run.exitCode != -1) break;
      ++killedRuns;
      CheckRunAndNextStart(sweep, before, after, run, hook, true);
      if (::testing::Test::HasFailure()) return killedRuns;
    }
  }
  return killedRuns;
}

}  // namespace TestSupport
