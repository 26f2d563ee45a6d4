/*
 * Decides whether the elements of the install file list take effect, from the "if" and "dataset"
 * scopes around them. StartIf folds its attributes into one boolean through an Evaluation and
 * pushes the outcome onto skipWord_; "else" flips that bit for its own extent and EndIf drops it.
 * The dataset calls keep a separate stack of names, from which Recompute derives active_. Start
 * and end calls must come in matching, nested order, since both stacks know a scope only by its
 * position.
 */
#include "Engine/ConditionScopes.h"

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"

// One "if" evaluation: the result so far and the attribute setters of the condition rules.
struct ComparisonParser::Evaluation {
  bool result = false;

  // The four setters fold left to right without precedence: an "or" rule can only turn false into
  // true, an "and" rule only true into false. With A set and B not set, true_condition="A"
  // and_true_condition="B" or_false_condition="B" goes true, false, true.
  InstallerStatus OrTrue(const char* name) {
    if (!result) result = Conditions::IsSet(name);
    return InstallerStatus();
  }
  InstallerStatus OrFalse(const char* name) {
    if (!result) result = !Conditions::IsSet(name);
    return InstallerStatus();
  }
  // The result starts false, so an "and" rule has no effect until an "or" rule has made it true.
  InstallerStatus AndTrue(const char* name) {
    if (result) result = Conditions::IsSet(name);
    return InstallerStatus();
  }
  InstallerStatus AndFalse(const char* name) {
    if (result) result = !Conditions::IsSet(name);
    return InstallerStatus();
  }

  static const AttributeParser<Evaluation>& Table() {
    using E = Evaluation;
    // An XML element may not repeat an attribute name, so the numbered variants let one "if" test
    // several conditions. The number itself does not affect the order of evaluation.
    static const AttributeParser<E> table{
        {"true_condition", &E::OrTrue},          {"or_true_condition", &E::OrTrue},
        {"or_true_condition1", &E::OrTrue},      {"or_true_condition2", &E::OrTrue},
        {"or_true_condition3", &E::OrTrue},      {"or_true_condition4", &E::OrTrue},
        {"or_true_condition5", &E::OrTrue},      {"or_true_condition6", &E::OrTrue},
        {"or_true_condition7", &E::OrTrue},      {"or_true_condition8", &E::OrTrue},
        {"or_true_condition9", &E::OrTrue},      {"false_condition", &E::OrFalse},
        {"or_false_condition", &E::OrFalse},     {"or_false_condition1", &E::OrFalse},
        {"or_false_condition2", &E::OrFalse},    {"or_false_condition3", &E::OrFalse},
        {"or_false_condition4", &E::OrFalse},    {"or_false_condition5", &E::OrFalse},
        {"or_false_condition6", &E::OrFalse},    {"or_false_condition7", &E::OrFalse},
        {"or_false_condition8", &E::OrFalse},    {"or_false_condition9", &E::OrFalse},
        {"and_true_condition", &E::AndTrue},     {"and_true_condition1", &E::AndTrue},
        {"and_true_condition2", &E::AndTrue},    {"and_true_condition3", &E::AndTrue},
        {"and_true_condition4", &E::AndTrue},    {"and_true_condition5", &E::AndTrue},
        {"and_true_condition6", &E::AndTrue},    {"and_true_condition7", &E::AndTrue},
        {"and_true_condition8", &E::AndTrue},    {"and_true_condition9", &E::AndTrue},
        {"and_false_condition", &E::AndFalse},   {"and_false_condition1", &E::AndFalse},
        {"and_false_condition2", &E::AndFalse},  {"and_false_condition3", &E::AndFalse},
        {"and_false_condition4", &E::AndFalse},  {"and_false_condition5", &E::AndFalse},
        {"and_false_condition6", &E::AndFalse},  {"and_false_condition7", &E::AndFalse},
        {"and_false_condition8", &E::AndFalse},  {"and_false_condition9", &E::AndFalse},
    };
    return table;
  }
};

InstallerStatus ComparisonParser::StartIf(const char** attributes) {
  Evaluation evaluation;
  InstallerStatus status = Evaluation::Table().Parse(&evaluation, attributes);
  if (status.code >= StatusError) return status;
  // A false outer "if" around a true inner one gives binary 10, which is still nonzero, so the
  // inner scope is skipped as well.
  skipWord_ = (skipWord_ << 1) | (evaluation.result ? 0u : 1u);
  return status;
}

InstallerStatus ComparisonParser::EndIf() {
  skipWord_ >>= 1;
  return InstallerStatus();
}

InstallerStatus ComparisonParser::StartElse(const char** /*attributes*/) {
  // Only the innermost bit flips, so an "else" below a false outer "if" stays skipped.
  skipWord_ ^= 1u;
  return InstallerStatus();
}

InstallerStatus ComparisonParser::EndElse() {
  skipWord_ ^= 1u;
  return InstallerStatus();
}

InstallerStatus ComparisonParser::StartThen(const char** /*attributes*/) { return InstallerStatus(); }
InstallerStatus ComparisonParser::EndThen() { return InstallerStatus(); }

bool DatasetParser::IsDatasetActive(const std::vector<std::string>& /*names*/) { return false; }

InstallerStatus DatasetParser::SetName(const char* value) {
  // A null value is stored as an empty name, which still counts as an entry and makes the dataset
  // inactive.
  names_.emplace_back(value != nullptr ? value : "");
  return InstallerStatus();
}

void DatasetParser::Recompute() { active_ = names_.empty() ? true : IsDatasetActive(names_); }

InstallerStatus DatasetParser::StartDataset(const char** attributes) {
  static const AttributeParser<DatasetParser> table{{"name", &DatasetParser::SetName}};
  InstallerStatus status = table.Parse(this, attributes);
  if (status.code < StatusError) Recompute();
  return status;
}

InstallerStatus DatasetParser::EndDataset() {
  if (!names_.empty()) names_.pop_back();
  Recompute();
  return InstallerStatus();
}
