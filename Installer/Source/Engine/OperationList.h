// OperationList: the operations of the loaded install file list, in document order, and the six
// phases that run them: validating, calculating disk space and install durations, checking for
// conflicts (engine thread), preflighting, executing and postflighting (install thread).
//
// A phase calls the same operation of every FileOperation in list order. Every status an operation or
// a wait for the install jobs returns goes through HandleResult: warnings and errors are collected in
// the caller's error list and written to the install log; an error stops the phase unless a non-fatal
// block is open (it becomes information); a stop request turns the next status into a cancelled one.
// Every phase ends with a wait for the install jobs and InstallerState::EndPhase; a phase that stops
// requests a stop of the run and cancels every job first.
//
// The list is the base of the engine object, which supplies the stop requests and the job waits; only
// InstallerEngine is ever constructed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class InstallerEngine;

using InstallerStatusList = std::vector<InstallerStatus>;

class OperationList {
 public:
  OperationList(const OperationList&) = delete;
  OperationList& operator=(const OperationList&) = delete;

  // Appends; the list owns the operation from then on (null is ignored).
  void Add(FileOperation* operation);
  // Destroys every operation in list order and empties the list; the total disk size becomes 0.
  void Clear();
  bool IsEmpty() const { return operations_.empty(); }
  size_t GetCount() const { return operations_.size(); }
  FileOperation* GetOperation(size_t index) const { return index < operations_.size() ? operations_[index] : nullptr; }
  // The sum of the operations' disk sizes, valid after the disk-space phase.
  uint64_t GetTotalDiskSpace() const { return totalDiskSpace_; }

  // The phases. true when the phase went through every operation and its final wait did not stop it.
  bool Validate(InstallerStatusList& errors);
  // Also sums the disk sizes and scales the weights so that they add up to 1 (equal shares when every
  // weight is 0).
  bool CalculateDiskSpaceAndInstallDuration(InstallerStatusList& errors);
  bool ConflictCheck(InstallerStatusList& errors);
  bool Preflight(InstallerStatusList& errors);
  bool Execute(InstallerStatusList& errors);
  bool Postflight(InstallerStatusList& errors);

  // The result handler; may rewrite status. Returns whether the phase goes on.
  bool HandleResult(InstallerStatus& status, InstallerStatusList& errors, bool& stopReported);

 protected:
  OperationList() = default;
  ~OperationList();

 private:
  enum class Phase { Validate, Calculate, ConflictCheck, Preflight, Execute, Postflight };

  bool RunPhase(Phase phase, InstallerStatusList& errors);
  InstallerStatus RunStep(Phase phase, FileOperation* operation);
  InstallerStatus RunExecuteStep(FileOperation* operation);
  void NormaliseWeights();
  InstallerEngine& Engine();

  std::vector<FileOperation*> operations_;
  uint64_t totalDiskSpace_ = 0;
};
