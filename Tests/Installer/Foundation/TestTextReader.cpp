/*
 * Runs a text reader through scripted sequences of calls and checks the returned text and the
 * position after each step. Each case attaches its text to a new reader, carries out its steps in
 * order and finally compares the end state. Two separate tests cover a reader without text and
 * attaching a second time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/TextReader.h"

namespace {

// One step of a reading script: what is called and what it must give.
enum class Op { Line, Token, Blanks };
struct Step {
  Op op;
  std::string expected;  // the returned text (empty for Blanks)
  uint32_t position;     // the position afterwards
};
struct Case {
  const char* name;
  std::string text;
  std::vector<Step> steps;
  // Whether the reader must be at the end once all steps are done.
  bool atEnd;
};

class TextReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(TextReaderCases, ReadsAsScripted) {
  const Case& c = GetParam();
  TextReader reader;
  // The length is passed explicitly because some texts contain NUL bytes.
  EXPECT_FALSE(reader.Attach(c.text.data(), static_cast<uint32_t>(c.text.size())).IsError());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    std::string got;
    switch (s.op) {
      case Op::Line:
        got = reader.ReadLine();
        break;
      case Op::Token:
        got = reader.ReadToken();
        break;
      case Op::Blanks:
        reader.SkipBlanks();
        break;
    }
    // A Blanks step returns no text, so got stays empty and only the position tells what happened.
    EXPECT_EQ(got, s.expected) << "step " << i;
    EXPECT_EQ(reader.GetPosition(), s.position) << "step " << i;
  }
  EXPECT_EQ(reader.AtEnd(), c.atEnd);
}

using std::string_literals::operator""s;

// Positions count bytes, line ends included: in "\r\nx" the first line is empty and leaves the
// position at 2. Texts with a NUL need the s suffix, or they would be cut off there.
INSTANTIATE_TEST_SUITE_P(
    TextReader, TextReaderCases,
    ::testing::Values(
        Case{"LineWithoutEnd", "abc def", {{Op::Line, "abc def", 7}}, true},
        Case{"CrLfIsOneLineEnd", "\r\nx", {{Op::Line, "", 2}, {Op::Line, "x", 3}}, true},
        Case{"LfCrAreTwoLineEnds", "\n\rx", {{Op::Line, "", 1}, {Op::Line, "", 2}, {Op::Line, "x", 3}}, true},
        Case{"LoneCr", "a\rb", {{Op::Line, "a", 2}, {Op::Line, "b", 3}}, true},
        Case{"LineAtEndStays", "a\n", {{Op::Line, "a", 2}, {Op::Line, "", 2}}, true},
        Case{"NulBelongsToLine", "a\0b\nc"s, {{Op::Line, "a\0b"s, 4}}, false},
        Case{"TokenStopsAtCr", "key\r\nnext", {{Op::Token, "key", 3}, {Op::Line, "", 5}, {Op::Line, "next", 9}}, true},
        Case{"TokenSkipsFollowingBlanks", "key \t value", {{Op::Token, "key", 6}, {Op::Line, "value", 11}}, true},
        Case{"TokenKeepsHighBytes", "\xe9t\xc3\xa9 x", {{Op::Token, "\xe9t\xc3\xa9", 5}}, false},
        Case{"TokenStopsAtOtherWhiteSpace", "a\vb", {{Op::Token, "a", 1}}, false},
        Case{"TokenAtNulSkipsIt", "\0 \0x"s, {{Op::Token, "", 3}, {Op::Token, "x", 4}}, true},
        Case{"TokenAtWhiteSpaceIsEmpty", "\nx", {{Op::Token, "", 0}}, false},
        Case{"SkipBlanksStopsAtLineEnd", " \t\0\r\n"s, {{Op::Blanks, "", 3}}, false},
        Case{"EmptyText", "", {{Op::Token, "", 0}, {Op::Line, "", 0}}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TextReader, NewReaderAndNullTextAreAtEnd) {
  TextReader reader;
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadLine(), "");
  // A null text counts as empty even with a length of 10.
  reader.Attach(nullptr, 10);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadToken(), "");
}

TEST(TextReader, AttachRewinds) {
  const char text[] = "one two";
  TextReader reader;
  reader.Attach(text, 7);
  reader.ReadToken();
  // The token and the blank after it had moved the position to 4. The new length of 3 also hides
  // the rest of the same buffer.
  reader.Attach(text, 3);
  EXPECT_EQ(reader.GetPosition(), 0u);
  EXPECT_EQ(reader.ReadLine(), "one");
  EXPECT_TRUE(reader.AtEnd());
}

}  // namespace
