#include "Engine/OperationList.h"

#include <cstdint>
#include <cstdlib>

#include "Engine/CommandLine.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"

namespace {

// The leading decimal integer of a text (0 when it does not start with one), clamped to the range of a
// 32-bit integer.
long ReadDecimalPercentage(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return value;
}

}  // namespace

OperationList::~OperationList() { Clear(); }

InstallerEngine& OperationList::Engine() {
  // Only the engine object is ever built as an operation list (the constructor is protected).
  return static_cast<InstallerEngine&>(*this);
}

void OperationList::Add(FileOperation* operation) {
  if (operation != nullptr) operations_.push_back(operation);
}

void OperationList::Clear() {
  for (FileOperation* operation : operations_) delete operation;
  operations_.clear();
  totalDiskSpace_ = 0;
}

bool OperationList::HandleResult(InstallerStatus& status, InstallerStatusList& errors, bool& stopReported) {
  bool goOn = !stopReported;
  if (!stopReported && Engine().IsStopRequested() && status.code != StatusCanceled) {
    stopReported = true;
    const std::string message =
        IsStreamingInitialized() ? FormatLocalizedString("{InstallationHalted}") : FormatLocalizedString("{InstallCanceled}");
    status.Update(InstallerStatus(StatusCanceled, message, InstallerStatus::Action::None()));
  }
  if (status.code > StatusWarning) {
    if (status.code == StatusError && GetInstallerState().IsNonfatal()) {
      status.code = StatusInfo;
    } else {
      goOn = false;
    }
  }
  if (status.code == StatusWarning || status.code == StatusError) errors.push_back(status);
  AddInstallLogStatus(status);
  return goOn;
}

InstallerStatus OperationList::RunStep(Phase phase, FileOperation* operation) {
  switch (phase) {
    case Phase::Validate:
      return operation->Validate();
    case Phase::Calculate:
      return operation->CalculateDiskSpaceAndInstallDuration();
    case Phase::ConflictCheck:
      return operation->ConflictCheck();
    case Phase::Execute:
      return RunExecuteStep(operation);
    case Phase::Preflight:
    case Phase::Postflight: {
      bool pushed = false;
      operation->AdvanceProgress(pushed);
      InstallerStatus status = phase == Phase::Preflight ? operation->Preflight() : operation->Postflight();
      if (pushed) GetProgressRangeStack().PopRange();
      return status;
    }
  }
  return InstallerStatus();
}

InstallerStatus OperationList::RunExecuteStep(FileOperation* operation) {
  InstallerStatus status;
  if ((operation->GetExecutionFlags() & ExecutionFlagWaitBefore) != 0) status = Engine().WaitForJobs(false);
  // An operation whose wait before it failed is not executed.
  if (status.code > StatusWarning) return status;
  bool pushed = false;
  operation->AdvanceProgress(pushed);
  KeepWorstStatus(status, operation->Execute());
  if (status.code <= StatusWarning && (operation->GetExecutionFlags() & ExecutionFlagWaitAfter) != 0) {
    KeepWorstStatus(status, Engine().WaitForJobs(false));
  }
  if (pushed) GetProgressRangeStack().PopRange();
  return status;
}

bool OperationList::RunPhase(Phase phase, InstallerStatusList& errors) {
  ProgressRangeStack& progress = GetProgressRangeStack();
  InstallerState& state = GetInstallerState();
  bool stopReported = false;
  progress.SetPosition(0.0f);

  // The executing phase stops once the running position reaches the option's percentage; a text that
  // does not start with a number reads as 0.
  bool hasCancelPoint = false;
  float cancelPoint = 0.0f;
  if (phase == Phase::Execute) {
    state.operationTotal = static_cast<uint32_t>(operations_.size());
    state.executedOperations = 0;
    const char* cancelAt = InstallerMain::GetOption(InstallerMain::kOptionCancelAt);
    if (cancelAt != nullptr && *cancelAt != '\0') {
      hasCancelPoint = true;
      cancelPoint = static_cast<float>(ReadDecimalPercentage(cancelAt)) * 0.01f;
    }
  }

  for (size_t index = 0; index < operations_.size(); ++index) {
    InstallerStatus status = RunStep(phase, operations_[index]);
    const bool goOn = HandleResult(status, errors, stopReported);
    if (goOn && phase == Phase::Execute) {
      if (const auto lookAhead = GetRepackServices().afterOperationExecuted) lookAhead(operations_, index);
    }
    const bool cancelHere = hasCancelPoint && progress.GetPosition() >= cancelPoint;
    if (cancelHere || !goOn) {
      Engine().RequestStop();
      Engine().CancelJobs();
      state.EndPhase();
      return false;
    }
  }

  InstallerStatus status = Engine().WaitForJobs(false);
  const bool result = HandleResult(status, errors, stopReported);
  // A failed final wait has cancelled the jobs, but statuses the cancelled jobs pushed meanwhile are
  // still queued: discard them, so that no later phase or run reads them.
  if (!result) Engine().CancelJobs();
  state.EndPhase();
  return result;
}

void OperationList::NormaliseWeights() {
  totalDiskSpace_ = 0;
  if (operations_.empty()) return;
  double sum = 0.0;
  for (FileOperation* operation : operations_) {
    // Sizes come from the file list: a sum that does not fit stays at the largest value rather than
    // wrapping round to a small one.
    if (__builtin_add_overflow(totalDiskSpace_, operation->diskSize, &totalDiskSpace_)) totalDiskSpace_ = UINT64_MAX;
    sum += static_cast<double>(operation->weight);
  }
  if (!(sum > 0.0)) {
    // No operation claimed any time (or the weights are not numbers): equal shares, so that the
    // progress and the cancel point of the install still move.
    const float share = static_cast<float>(1.0 / static_cast<double>(operations_.size()));
    for (FileOperation* operation : operations_) operation->weight = share;
    return;
  }
  const double scale = 1.0 / sum;
  for (FileOperation* operation : operations_) {
    operation->weight = static_cast<float>(static_cast<double>(operation->weight) * scale);
  }
}

bool OperationList::Validate(InstallerStatusList& errors) { return RunPhase(Phase::Validate, errors); }

bool OperationList::CalculateDiskSpaceAndInstallDuration(InstallerStatusList& errors) {
  if (!RunPhase(Phase::Calculate, errors)) return false;
  NormaliseWeights();
  return true;
}

bool OperationList::ConflictCheck(InstallerStatusList& errors) { return RunPhase(Phase::ConflictCheck, errors); }
bool OperationList::Preflight(InstallerStatusList& errors) { return RunPhase(Phase::Preflight, errors); }
bool OperationList::Execute(InstallerStatusList& errors) { return RunPhase(Phase::Execute, errors); }
bool OperationList::Postflight(InstallerStatusList& errors) { return RunPhase(Phase::Postflight, errors); }
