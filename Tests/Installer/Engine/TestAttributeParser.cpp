/*
 * Tests a table that maps attribute names to member functions and runs them over a null-terminated
 * list of alternating names and values. The target's handlers log each call and return scripted
 * statuses, so a test can check both which handlers ran and how their results were merged into
 * one. Most tests share one constant table and use a fresh target, while the capacity test builds
 * its own tables. Handlers for opening and closing tags live in the same table but are called
 * through Lookup, not Parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/AttributeParser.h"

namespace {

struct Base {
  // Lives in the base so that inherited and own handlers log into one sequence and their order can
  // be compared.
  std::vector<std::string> calls;
  InstallerStatus SetBase(const char* value) {
    calls.push_back(std::string("base=") + value);
    return InstallerStatus();
  }
};

struct Target : Base {
  InstallerStatus SetName(const char* value) {
    calls.push_back(std::string("name=") + value);
    return InstallerStatus();
  }
  InstallerStatus Warn(const char* value) {
    calls.push_back(std::string("warn=") + value);
    // Action 105 differs from the generic error action, so a test can tell whether it survived a
    // merge.
    return InstallerStatus(StatusWarning, std::string("warned ") + value, InstallerStatus::Action(105, "w"));
  }
  InstallerStatus Fail(const char* value) {
    calls.push_back(std::string("fail=") + value);
    // A status built from text alone has the code StatusError and the generic error action.
    return InstallerStatus(std::string("failed ") + value);
  }
  InstallerStatus Start(const char** attributes) {
    // Logs the first attribute name to prove that the list arrived, or "start" when the list is
    // null or empty.
    calls.push_back(attributes != nullptr && attributes[0] != nullptr ? attributes[0] : "start");
    return InstallerStatus();
  }
  InstallerStatus End() {
    calls.push_back("end");
    return InstallerStatus();
  }
};

const AttributeParser<Target>& Table() {
  // The handler's signature decides its kind: one string makes a setter, a string list a start
  // tag, no argument an end tag. &Target::SetBase has the type of a Base member, so the table must
  // accept that as well.
  static const AttributeParser<Target> table{
      {"name", &Target::SetName}, {"base", &Target::SetBase}, {"warn", &Target::Warn},
      {"fail", &Target::Fail},    {"open", &Target::Start},   {"close", &Target::End},
  };
  return table;
}

TEST(AttributeParser, EmptyListIsOkAndCallsNothing) {
  Target t;
  const char* empty[] = {nullptr};
  InstallerStatus status = Table().Parse(&t, empty);
  EXPECT_EQ(status.code, StatusOk);
  EXPECT_EQ(status.action.code, kActionNone);
  EXPECT_TRUE(t.calls.empty());
  // A null list counts as an empty one.
  EXPECT_EQ(Table().Parse(&t, nullptr).code, StatusOk);
}

TEST(AttributeParser, SettersRunInDocumentOrderIncludingBaseClassMembers) {
  Target t;
  // The repeated "name" must run its setter twice, once for each value.
  const char* list[] = {"name", "x", "base", "y", "name", "z", nullptr};
  EXPECT_EQ(Table().Parse(&t, list).code, StatusOk);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"name=x", "base=y", "name=z"}));
}

TEST(AttributeParser, MergeRules) {
  struct Case {
    // Held without the closing null, which the loop adds.
    std::vector<const char*> list;
    int code;
    std::string message;
    int action;
    size_t calls;
  };
  // An error outranks a warning, and between two errors the later message wins. In the second case
  // "warn" first gives a warning with action 105; the unknown name then replaces code and message,
  // but 105 stays. The call count shows that an error does not stop parsing: "fail", "name",
  // "fail" makes 3 calls.
  const Case cases[] = {
      // two unknown names: the message names the second
      {{"one", "1", "two", "2"}, StatusError, "Unrecognized attribute \"two\". (AttributeParser::Parse)",
       kActionGenericError, 0},
      // a warning with an Action, then an unknown name: the error carries the warning's Action
      {{"warn", "a", "bogus", "b"}, StatusError, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)", 105, 1},
      // setters after an error still run; the later error of the same code wins the message
      {{"fail", "a", "name", "n", "fail", "b"}, StatusError, "failed b", kActionGenericError, 3},
      // an error followed by a warning keeps the error
      {{"fail", "a", "warn", "b"}, StatusError, "failed a", kActionGenericError, 2},
      // letter case matters
      {{"Name", "x"}, StatusError, "Unrecognized attribute \"Name\". (AttributeParser::Parse)", kActionGenericError, 0},
  };
  for (const Case& c : cases) {
    Target t;
    // Copied because the case is const and the list needs its terminator.
    std::vector<const char*> list = c.list;
    list.push_back(nullptr);
    InstallerStatus status = Table().Parse(&t, list.data());
    EXPECT_EQ(status.code, c.code) << c.message;
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.action.code, c.action) << c.message;
    EXPECT_EQ(t.calls.size(), c.calls) << c.message;
  }
}

TEST(AttributeParser, LookupGivesTheHandlerOfItsShape) {
  Target t;
  EXPECT_EQ(Table().Lookup("missing"), nullptr);
  EXPECT_EQ(Table().Lookup(nullptr), nullptr);
  const auto* open = Table().Lookup("open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->kind(), AttributeParser<Target>::Handler::kStartTag);
  const char* attrs[] = {"first", "v", nullptr};
  EXPECT_EQ(open->CallStartTag(&t, attrs, "open").code, StatusOk);
  const auto* close = Table().Lookup("close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->CallEndTag(&t, "close").code, StatusOk);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"first", "end"}));
  // A start-tag handler met where an attribute setter is expected is no setter.
  const char* misuse[] = {"open", "v", nullptr};
  // The name is known, but its handler has the wrong shape, so the result is an error just as for
  // an unknown name.
  EXPECT_EQ(Table().Parse(&t, misuse).code, StatusError);
}

TEST(AttributeParser, CapacityAndRepeatedNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) names.push_back("a" + std::to_string(i));
  std::vector<AttributeParser<Target>::Entry> entries;
  // The entries point into the strings of names, so names must be complete before this loop:
  // growing it later could move short strings and leave the pointers dangling.
  for (const std::string& n : names) entries.push_back({n.c_str(), &Target::SetName});
  entries.push_back({"a0", &Target::SetBase});  // beyond the capacity: ignored
  // Only a pointer is passed to the constructor, so a null name marks the end of the array.
  entries.push_back({nullptr, {}});
  const AttributeParser<Target> big(entries.data());
  EXPECT_EQ(big.size(), kAttributeTableCapacity);
  // Names count from a0, so a1023 is the 1024th and last one kept; later entries are dropped
  // without an error.
  EXPECT_NE(big.Lookup("a1023"), nullptr);
  EXPECT_EQ(big.Lookup("a1024"), nullptr);

  const AttributeParser<Target> twice{{"x", &Target::SetName}, {"x", &Target::SetBase}, {"y", &Target::SetName}};
  // Three entries give a size of 2, because the repeated "x" takes one place.
  EXPECT_EQ(twice.size(), 2u);
  Target t;
  const char* list[] = {"x", "1", nullptr};
  EXPECT_EQ(twice.Parse(&t, list).code, StatusOk);
  // One call shows that a single handler is kept for "x"; the test does not say which of the two.
  EXPECT_EQ(t.calls.size(), 1u);
}

}  // namespace
