/*
 * Checks the two parsers that decide which parts of a product file apply: ComparisonParser for if,
 * then and else blocks, and DatasetParser for datasets. Tests play the part of the XML reader,
 * passing attribute lists to the Start calls and pairing them with End calls. The if results live
 * as bits in one word, innermost last, so a start that pushes nothing or nesting that is too deep
 * changes what later ends remove. Conditions come from the process-wide set that the fixture
 * prepares.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/ConditionScopes.h"
#include "Engine/Conditions.h"

namespace {

class ConditionScopesTest : public ::testing::Test {
 protected:
  // "A" and "MacOS" are set and "B" never is, so throughout these tests a condition on "A" holds
  // and one on "B" fails.
  void SetUp() override {
    Conditions::ResetForTesting();
    Conditions::Set("A", true);
    Conditions::Set("MacOS", true);
  }
  void TearDown() override { Conditions::ResetForTesting(); }

  // Attributes arrive as alternating names and values, ended by a null pointer. The list holds
  // bare pointers, so the texts must outlive it; the tests pass literals.
  static std::vector<const char*> List(std::initializer_list<const char*> items) {
    std::vector<const char*> list(items);
    list.push_back(nullptr);
    return list;
  }
};

TEST_F(ConditionScopesTest, IfTruthTable) {
  struct Case {
    std::vector<const char*> attributes;
    bool holds;
  };
  // Attributes are applied from left to right to a result that starts false. For
  // "or_false_condition" B with "and_false_condition3" A: B is unset, so the result becomes true;
  // A is set, so the second one turns it false again.
  const Case cases[] = {
      {{}, false},
      {{"true_condition", "A"}, true},
      {{"false_condition", "A"}, false},
      {{"true_condition", "B"}, false},
      {{"false_condition", "B"}, true},
      {{"true_condition", "B", "or_true_condition1", "A"}, true},
      {{"and_true_condition", "A"}, false},  // the result starts false
      {{"true_condition", "A", "and_false_condition", "B"}, true},
      {{"true_condition", "A", "and_true_condition9", "B"}, false},
      {{"or_false_condition", "B", "and_false_condition3", "A"}, false},
      {{"or_true_condition9", "A"}, true},
      {{"or_false_condition5", "A", "or_false_condition6", "B"}, true},
      {{"true_condition", "macos"}, false},  // names are case-sensitive
      {{"true_condition", "MacOS"}, true},
      {{"true_condition", "{A}"}, false},    // not expanded
  };
  for (const Case& c : cases) {
    ComparisonParser parser;
    std::vector<const char*> list = c.attributes;
    list.push_back(nullptr);
    EXPECT_EQ(parser.StartIf(list.data()).code, StatusOk);
    EXPECT_EQ(!parser.IsSkipping(), c.holds) << (c.attributes.empty() ? "(none)" : c.attributes[0]);
    parser.EndIf();
    EXPECT_FALSE(parser.IsSkipping());
  }
}

TEST_F(ConditionScopesTest, NumberedFormsExistOnlyWhereTheyShould) {
  // The plain forms take no number and the joined forms take a single digit, so
  // "or_true_condition10" is refused; the capital T shows that letter case counts.
  for (const char* bad : {"true_condition1", "false_condition2", "or_true_condition10", "True_condition"}) {
    ComparisonParser parser;
    auto list = List({bad, "A"});
    InstallerStatus status = parser.StartIf(list.data());
    EXPECT_EQ(status.code, StatusError) << bad;
    EXPECT_EQ(status.message, std::string("Unrecognized attribute \"") + bad + "\". (AttributeParser::Parse)");
    EXPECT_EQ(parser.skipWord(), 0u);  // nothing pushed
  }
}

TEST_F(ConditionScopesTest, NestingAndElse) {
  ComparisonParser parser;
  auto holds = List({"true_condition", "A"});
  auto fails = List({"true_condition", "B"});
  auto none = List({});
  // outer holds, inner fails: inner skipped, inner else active
  parser.StartIf(holds.data());
  EXPECT_FALSE(parser.IsSkipping());
  parser.StartIf(fails.data());
  EXPECT_TRUE(parser.IsSkipping());
  parser.StartElse(none.data());
  EXPECT_FALSE(parser.IsSkipping());
  parser.EndElse();
  // Ending the else brings back the result of the if itself, which failed, so text between the
  // else and the end of the if is skipped.
  EXPECT_TRUE(parser.IsSkipping());
  parser.StartElse(none.data());  // a second else reads inverted again
  EXPECT_FALSE(parser.IsSkipping());
  parser.EndElse();
  parser.EndIf();
  EXPECT_FALSE(parser.IsSkipping());
  // then blocks change nothing
  parser.StartThen(none.data());
  EXPECT_FALSE(parser.IsSkipping());
  parser.EndThen();
  parser.EndIf();
  EXPECT_EQ(parser.skipWord(), 0u);

  // outer fails: an inner else stays skipped
  parser.StartIf(fails.data());
  // With a 1 for each failed if, the word is now 11. The else turns only the innermost result
  // round, and the outer 1 still causes skipping.
  parser.StartIf(fails.data());
  parser.StartElse(none.data());
  EXPECT_TRUE(parser.IsSkipping());
  parser.EndElse();
  parser.EndIf();
  parser.StartElse(none.data());
  EXPECT_FALSE(parser.IsSkipping());
  parser.EndElse();
  parser.EndIf();
  EXPECT_EQ(parser.skipWord(), 0u);
}

TEST_F(ConditionScopesTest, ElseOutsideAnyIfIsSkipped) {
  ComparisonParser parser;
  auto none = List({});
  // With no if open there is an implied result of "holds", and the else inverts it.
  parser.StartElse(none.data());
  EXPECT_TRUE(parser.IsSkipping());
  parser.EndElse();
  EXPECT_FALSE(parser.IsSkipping());
}

TEST_F(ConditionScopesTest, ABadIfPushesNothingButItsEndStillPops) {
  ComparisonParser parser;
  auto fails = List({"true_condition", "B"});
  auto bad = List({"bogus", "A"});
  // The document's end tags arrive whether or not the start was accepted. Here the refused if left
  // the word alone, so its end takes away the bit of the failed outer if and skipping stops early.
  parser.StartIf(fails.data());
  EXPECT_EQ(parser.StartIf(bad.data()).code, StatusError);
  parser.EndIf();  // drops the outer bit
  EXPECT_FALSE(parser.IsSkipping());
}

TEST_F(ConditionScopesTest, NestingBeyondThirtyTwoLosesTheOutermostBit) {
  ComparisonParser parser;
  auto fails = List({"true_condition", "B"});
  auto holds = List({"true_condition", "A"});
  parser.StartIf(fails.data());
  // Together with the failing one this makes 33 levels for 32 bits. Each push moves the first 1 up
  // one place, and the last push moves it out.
  for (int i = 0; i < 32; ++i) parser.StartIf(holds.data());
  EXPECT_FALSE(parser.IsSkipping());  // the failing outermost "if" was pushed out of the word
  // One end for each start; the last finds the word already empty and leaves it so.
  for (int i = 0; i < 33; ++i) parser.EndIf();
  EXPECT_FALSE(parser.IsSkipping());
}

TEST_F(ConditionScopesTest, Datasets) {
  DatasetParser parser;
  auto named = List({"name", "Extra"});
  auto unnamed = List({});
  EXPECT_FALSE(parser.IsInactive());
  EXPECT_EQ(parser.StartDataset(named.data()).code, StatusOk);
  EXPECT_TRUE(parser.IsInactive());
  EXPECT_EQ(parser.datasetNames(), std::vector<std::string>{"Extra"});
  // an unnamed dataset leaves the scope as it was, and its end removes the enclosing name
  EXPECT_EQ(parser.StartDataset(unnamed.data()).code, StatusOk);
  EXPECT_TRUE(parser.IsInactive());
  // This closes the unnamed dataset, yet "Extra" is what goes, so the scope turns active while the
  // named dataset is still open.
  parser.EndDataset();
  EXPECT_FALSE(parser.IsInactive());
  parser.EndDataset();  // nothing left to remove
  EXPECT_FALSE(parser.IsInactive());

  // Attributes are handled in order: "X" is pushed before "label" is refused.
  auto bad = List({"name", "X", "label", "Y"});
  InstallerStatus status = parser.StartDataset(bad.data());
  EXPECT_EQ(status.code, StatusError);
  // the name stays pushed but the flag was not recomputed
  EXPECT_EQ(parser.datasetNames().size(), 1u);
  EXPECT_FALSE(parser.IsInactive());
  // The end must still be called after a failed start, or "X" would stay on the list.
  parser.EndDataset();
  EXPECT_TRUE(parser.datasetNames().empty());
}

}  // namespace
