/*
 * Builds status values and merges them. The text-only constructors make errors, each with a copy
 * of a shared generic-error Action; the others take their code from the caller. KeepWorstStatus
 * compares codes and leaves the copying to Update, which protects the first real Action. The
 * shared Actions are function-local statics, built on first use.
 */
#include "Status/InstallerStatus.h"

#include <algorithm>

InstallerStatus::Action::Action() : code(kActionNone) {}

InstallerStatus::Action::Action(int actionCode, const char* text) : code(actionCode), detail(text ? text : "") {}

const InstallerStatus::Action& InstallerStatus::Action::None() {
  static const Action none;
  return none;
}

namespace {
// Builds the no-Action constant before main runs, so the engine's flows never race to build it; the
// function-local static keeps it safe for static initialisers that run earlier.
[[maybe_unused]] const InstallerStatus::Action& gNoActionAtStart = InstallerStatus::Action::None();

// The static is built once, on the first call, and C++ makes concurrent first calls wait for it,
// so error statuses may be created on several threads.
const InstallerStatus::Action& GenericErrorActionForCharText() {
  static const InstallerStatus::Action action(kActionGenericError, "");
  return action;
}

const InstallerStatus::Action& GenericErrorActionForStringText() {
  static const InstallerStatus::Action action(kActionGenericError, "");
  return action;
}
}  // namespace

InstallerStatus::InstallerStatus() : code(StatusOk) {}

InstallerStatus::InstallerStatus(int statusCode) : code(statusCode) {}

InstallerStatus::InstallerStatus(int statusCode, const std::string& text, const Action& statusAction)
    : code(statusCode), message(text), action(statusAction) {}

InstallerStatus::InstallerStatus(const char* text)
    : code(StatusError), message(text ? text : ""), action(GenericErrorActionForCharText()) {}

InstallerStatus::InstallerStatus(const std::string& text)
    : code(StatusError), message(text), action(GenericErrorActionForStringText()) {}

// For example, a warning with Action 103 updated by an error with Action 109 takes the error's
// code and message but keeps Action 103.
InstallerStatus& InstallerStatus::Update(const InstallerStatus& other) {
  if (this == &other) return *this;
  code = other.code;
  message = other.message;
  if (action.code == kActionNone) action = other.action;
  return *this;
}

InstallerStatus& KeepWorstStatus(InstallerStatus& worst, const InstallerStatus& other) {
  if (other.code >= worst.code) worst.Update(other);
  return worst;
}

// An empty list contains no error, so the result is false.
bool ContainsErrorStatus(const std::vector<InstallerStatus>& statuses) {
  return std::any_of(statuses.begin(), statuses.end(), [](const InstallerStatus& s) { return s.IsError(); });
}

bool ContainsErrorStatus(const std::list<InstallerStatus>& statuses) {
  return std::any_of(statuses.begin(), statuses.end(), [](const InstallerStatus& s) { return s.IsError(); });
}
