// InstallerStatus: the result of every installer operation, phase, job, loader and parser. A plain
// value type, copied freely (also across threads through the status queue): a severity code, the
// user-facing message and an Action that says what kind of failure it was.
//
// Merging: the "keep the worst" rule is the caller's. Wherever statuses are collected, the collector
// calls Update on its worst status with a candidate whose code is not lower than the worst one's, so
// of two statuses with the same code the later supplies the message, and the first real Action (code
// other than 100) stays even when a later, higher status brings another one.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "Kestrune/Sys/Allocator_STL.h"
#include "Status/FormatIntoBuffer.h"

// Status codes. A higher code is a worse status; a code above 2 is an error (a cancel counts as one).
enum InstallerStatusCode : int32_t {
  StatusOk = 0,
  StatusInfo = 1,     // also an error raised inside a "nonfatal" block of the file list
  StatusWarning = 2,  // the install goes on
  StatusError = 3,    // the phase that meets it stops
  StatusCanceled = 4, // the user or the launcher stopped the install
};

// Action codes the system produces; every other status carries kActionNone.
enum InstallerActionCode : int32_t {
  kActionNone = 100,
  kActionFileUnreadable = 102,  // detail: the path of the file
  kActionReadOnly = 103,
  kActionWriteFailed = 104,
  kActionDiskSpace = 105,       // detail: the shortfall in bytes, "%lld"
  kActionFileOperation = 108,
  kActionGenericError = 109,    // every status built by the error constructors
};

struct InstallerStatus {
  struct Action {
    int32_t code;
    Kestrune::CoreString detail;  // short machine-readable detail, usually empty

    // Code 100, empty detail: no Action.
    Action();
    // The code and a copy of the text; a null text counts as "".
    Action(int code, const char* text);

    // The shared constant that means no Action (built before main runs).
    static const Action& None();
  };

  int32_t code;
  std::string message;
  Action action;

  // Success: code 0, empty message, no Action.
  InstallerStatus();
  // The given code, empty message, no Action.
  explicit InstallerStatus(int code);
  InstallerStatus(int code, const std::string& message, const Action& action);
  // The error constructors: code 3, the text, Action {109, empty}. A null text gives an empty message.
  InstallerStatus(const char* text);         // NOLINT: implicit by design, errors are built from texts
  InstallerStatus(const std::string& text);  // NOLINT

  InstallerStatus(const InstallerStatus&) = default;
  InstallerStatus& operator=(const InstallerStatus&) = default;
  InstallerStatus(InstallerStatus&&) = default;
  InstallerStatus& operator=(InstallerStatus&&) = default;
  ~InstallerStatus() = default;

  // Code above 2.
  bool IsError() const { return code > StatusWarning; }

  // Takes other's code and message unconditionally, and other's Action only while the own Action is
  // none. Compares nothing: the caller decides whether to merge.
  InstallerStatus& Update(const InstallerStatus& other);
};


// Keeps the worse of the two in worst: Update when other's code is not lower than worst's code.
// Returns worst.
InstallerStatus& KeepWorstStatus(InstallerStatus& worst, const InstallerStatus& other);

// true when at least one status of the list is an error (searched from the front, stopping at the
// first error).
bool ContainsErrorStatus(const std::vector<InstallerStatus>& statuses);
bool ContainsErrorStatus(const std::list<InstallerStatus>& statuses);
