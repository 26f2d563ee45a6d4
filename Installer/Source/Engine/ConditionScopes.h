// The scope state of the install file list while it is read: "if"/"then"/"else" (ComparisonParser) and
// "dataset" (DatasetParser). The file-list parser derives from both and asks, before each element that
// would create an operation, define a symbol or open an archive, whether it takes effect: it does when
// neither IsSkipping nor IsInactive is true. They create no operations themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

class ComparisonParser {
 public:
  ComparisonParser() = default;
  virtual ~ComparisonParser() = default;

  // true while some enclosing condition is false.
  bool IsSkipping() const { return skipWord_ != 0; }

  // "if": evaluates the condition attributes in document order (short-circuit "or" and "and" rules,
  // starting from false) and pushes one bit, set when the result is false. An unrecognised attribute
  // gives the error and pushes nothing.
  InstallerStatus StartIf(const char** attributes);
  // Drops the innermost bit.
  InstallerStatus EndIf();
  // "else" start and end each invert the innermost bit.
  InstallerStatus StartElse(const char** attributes);
  InstallerStatus EndElse();
  // "then": no effect.
  InstallerStatus StartThen(const char** attributes);
  InstallerStatus EndThen();

  // The bit stack (bit 0 is the innermost "if"; nesting beyond 32 loses the outermost bits).
  uint32_t skipWord() const { return skipWord_; }

 private:
  struct Evaluation;
  friend struct Evaluation;

  uint32_t skipWord_ = 0;
};

class DatasetParser {
 public:
  DatasetParser() = default;
  virtual ~DatasetParser() = default;

  // true while a named dataset is open (no dataset list is active in this system).
  bool IsInactive() const { return !active_; }

  // "dataset": pushes the attribute "name" (when given) and recomputes the active flag.
  InstallerStatus StartDataset(const char** attributes);
  // Removes the most recent name (when there is one) and recomputes the active flag.
  InstallerStatus EndDataset();

  const std::vector<std::string>& datasetNames() const { return names_; }

  // Whether a stack of open dataset names is active: false for every list in this system.
  static bool IsDatasetActive(const std::vector<std::string>& names);

 private:
  InstallerStatus SetName(const char* value);
  void Recompute();

  bool active_ = true;
  std::vector<std::string> names_;
};
