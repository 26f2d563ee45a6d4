// log, warn, flunk and progress as the parser makes them and the phases run them.
#include <gtest/gtest.h>

#include <string>

#include "Engine/Conditions.h"
#include "Foundation/StringUtils.h"
#include "OperationRunSupport.h"
#include "Operations/MessageOperations.h"

namespace {

class MessageOperations : public OperationRunTest::RunFixture {};

TEST_F(MessageOperations, ValidationReportsInDocumentOrderAndStopsAtFlunk) {
  // The condition is never set, so the warning inside the if element must show up neither in the
  // errors nor in the log.
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <log message=\"Started\"/>\n"
      "  <if true_condition=\"NoSuchCondition\"><warn message=\"hidden\"/></if>\n"
      "  <warn message=\"First\"/>\n"
      "  <warn message=\"Second\"/>\n"
      "  <flunk message=\"Broken\"/>\n"
      "  <warn message=\"After\"/>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  EXPECT_FALSE(GetInstallerEngine().Validate(errors));
  // The two warnings and the flunk. The log element writes only to the log, and the flunk ends the
  // phase before "After" is reached.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].code, 2);
  EXPECT_EQ(errors[0].message, "First");
  EXPECT_EQ(errors[1].message, "Second");
  EXPECT_EQ(errors[2].code, 3);
  EXPECT_EQ(errors[2].message, "Broken");
  EXPECT_EQ(errors[2].action.code, kActionGenericError);
  const std::string log = InstallLog::Get().GetEntries();
  const size_t started = log.find("Started");
  const size_t first = log.find("First");
  const size_t broken = log.find("Broken");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(broken, std::string::npos) << log;
  // The log keeps the order of the document too, with plain messages and reported statuses in one
  // sequence.
  EXPECT_LT(started, first);
  EXPECT_LT(first, broken);
  EXPECT_EQ(log.find("After"), std::string::npos) << log;
  EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
}

TEST_F(MessageOperations, WarningsAloneLetValidationComplete) {
  // Warnings are collected in the list, but the phase still returns true. A log element without a
  // message is accepted and adds no error.
  ASSERT_EQ(Load("<install><warn message=\"A\"/><warn message=\"B\"/><log/></install>").code, 0);
  InstallerStatusList errors;
  EXPECT_TRUE(GetInstallerEngine().Validate(errors));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "A");
  EXPECT_EQ(errors[1].message, "B");
}

TEST_F(MessageOperations, ProgressShowsTheTextOfParseTimeWhenExecuting) {
  // The symbol changes between loading and running, so "Copying one" shows that the text was
  // expanded while parsing. Expansion at execution would give "Copying two".
  GetSymbols().Define("Part", "one");
  ASSERT_EQ(Load("<install><progress message=\"Copying {Part}\"/></install>").code, 0);
  GetSymbols().Define("Part", "two");
  InstallerStatusList errors;
  ASSERT_TRUE(GetInstallerEngine().Validate(errors));
  // Validation passes over the element without showing anything; the text appears only in the
  // executing phase.
  EXPECT_TRUE(frontEnd_->Messages().empty());
  ASSERT_TRUE(GetInstallerEngine().Execute(errors));
  const std::vector<std::string> messages = frontEnd_->Messages();
  // Ends the test if the count is wrong, so the [0] below cannot read from an empty list.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Copying one");
  const auto calls = frontEnd_->CallsNamed("message");
  EXPECT_EQ(calls[0].second, "");
}

TEST_F(MessageOperations, ProgressWaitsForTheJobsQueuedBeforeIt) {
  // The executing phase does not wait before the text: the text itself waits for the install jobs
  // queued before it (the repack tests run it between jobs), and the operations after it go on.
  ProgressMessage progress;
  // Compared for equality, so an additional flag would fail the test as well as a missing one.
  EXPECT_EQ(progress.GetExecutionFlags(), ExecutionFlagNoWait);
}

}  // namespace
