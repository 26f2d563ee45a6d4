// The installer status record: constructors, the merge rule, the error test and the formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "Status/FormatIntoBuffer.h"
#include "Status/InstallerStatus.h"

namespace {

TEST(InstallerStatus, ConstructorsBuildCompleteRecords) {
  InstallerStatus ok;
  EXPECT_EQ(ok.code, StatusOk);
  EXPECT_TRUE(ok.message.empty());
  EXPECT_EQ(ok.action.code, kActionNone);
  EXPECT_TRUE(ok.action.detail.empty());

  InstallerStatus warning(StatusWarning);
  EXPECT_EQ(warning.code, StatusWarning);
  EXPECT_EQ(warning.action.code, kActionNone);

  // Text alone, as a C string or a std::string, makes an error with the generic action.
  InstallerStatus fromChars("{CouldntOpenFile}");
  // The percent signs and braces are plain data here: the constructor stores the text as it is and
  // formats nothing.
  InstallerStatus fromString(std::string("{Error%dClosing%s}"));
  for (const InstallerStatus* s : {&fromChars, &fromString}) {
    EXPECT_EQ(s->code, StatusError);
    EXPECT_EQ(s->action.code, kActionGenericError);
    EXPECT_TRUE(s->action.detail.empty());
  }
  EXPECT_EQ(fromChars.message, "{CouldntOpenFile}");
  EXPECT_EQ(fromString.message, "{Error%dClosing%s}");

  InstallerStatus full(StatusWarning, "low", InstallerStatus::Action(kActionDiskSpace, "4096"));
  EXPECT_EQ(full.action.code, kActionDiskSpace);
  EXPECT_EQ(full.action.detail, "4096");
  EXPECT_EQ(InstallerStatus::Action::None().code, kActionNone);
}

TEST(InstallerStatus, ErrorTest) {
  // Cancelling counts as an error, while a warning is still on the harmless side of the border.
  const struct {
    int code;
    bool error;
  } cases[] = {{StatusOk, false}, {StatusInfo, false}, {StatusWarning, false}, {StatusError, true}, {StatusCanceled, true}};
  for (const auto& c : cases) EXPECT_EQ(InstallerStatus(c.code).IsError(), c.error) << c.code;
}

TEST(InstallerStatus, KeepTheWorstLeavesAnErrorAgainstALaterWarning) {
  InstallerStatus worst("{ErrorWriting} {ContactTechSupport} (VKATarget::Write/SFileWriteFile)");
  InstallerStatus warning(StatusWarning, "just a warning", InstallerStatus::Action(kActionReadOnly, ""));
  // A milder status changes nothing at all: its message and its read-only action are dropped along
  // with its code.
  KeepWorstStatus(worst, warning);
  EXPECT_EQ(worst.code, StatusError);
  EXPECT_EQ(worst.message, "{ErrorWriting} {ContactTechSupport} (VKATarget::Write/SFileWriteFile)");
  EXPECT_EQ(worst.action.code, kActionGenericError);
}

TEST(InstallerStatus, FirstRealActionStaysWithTheWorstStatus) {
  InstallerStatus worst;
  // The record starts as OK without an action, so the first error fills in code, message and
  // action together.
  KeepWorstStatus(worst, InstallerStatus("first"));
  EXPECT_EQ(worst.code, StatusError);
  EXPECT_EQ(worst.message, "first");
  EXPECT_EQ(worst.action.code, kActionGenericError);

  // The action follows a rule of its own: once a real one is set it stays, with its empty detail,
  // even when an equally bad status replaces the message.
  KeepWorstStatus(worst, InstallerStatus(StatusError, "second", InstallerStatus::Action(kActionDiskSpace, "12")));
  EXPECT_EQ(worst.message, "second");  // same code: the later message wins
  EXPECT_EQ(worst.action.code, kActionGenericError);
  EXPECT_TRUE(worst.action.detail.empty());

  // Canceled ranks above an error, so the code rises, yet the generic action of the first error is
  // still kept.
  KeepWorstStatus(worst, InstallerStatus(StatusCanceled, "", InstallerStatus::Action(kActionDiskSpace, "12")));
  EXPECT_EQ(worst.code, StatusCanceled);
  EXPECT_EQ(worst.action.code, kActionGenericError);
}

TEST(InstallerStatus, UpdateDoesNotCompareCodes) {
  InstallerStatus status("broken");
  // Unlike KeepWorstStatus, this lets a mere info overwrite the code and message of an error. Only
  // the action is protected: the generic one is already set, so the file operation does not
  // replace it.
  status.Update(InstallerStatus(StatusInfo, "fine", InstallerStatus::Action(kActionFileOperation, "")));
  EXPECT_EQ(status.code, StatusInfo);
  EXPECT_EQ(status.message, "fine");
  EXPECT_EQ(status.action.code, kActionGenericError);

  InstallerStatus none;
  // With no action set yet, the incoming one is taken over together with its detail.
  none.Update(InstallerStatus(StatusWarning, "w", InstallerStatus::Action(kActionFileUnreadable, "/tmp/a")));
  EXPECT_EQ(none.action.code, kActionFileUnreadable);
  EXPECT_EQ(none.action.detail, "/tmp/a");
}

TEST(InstallerStatus, ContainsErrorStatus) {
  // An empty container holds no error. The function takes different containers, here a vector and
  // further down a list.
  EXPECT_FALSE(ContainsErrorStatus(std::vector<InstallerStatus>{}));
  std::vector<InstallerStatus> mild{InstallerStatus(StatusWarning), InstallerStatus(StatusInfo), InstallerStatus()};
  EXPECT_FALSE(ContainsErrorStatus(mild));
  // One canceled entry at the very end is enough, so the mild ones before it must not stop the
  // search.
  mild.push_back(InstallerStatus(StatusCanceled));
  EXPECT_TRUE(ContainsErrorStatus(mild));
  EXPECT_TRUE(ContainsErrorStatus(std::list<InstallerStatus>{InstallerStatus("e")}));
}

TEST(InstallerStatus, CopiesLiveIndependentlyOnOtherThreads) {
  // A message of 200 characters is too long to be stored inside the string object in the common
  // standard libraries, so every copy has to deal with heap memory.
  InstallerStatus original(StatusError, std::string(200, 'm'), InstallerStatus::Action(kActionDiskSpace, "123456789"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture is by value: each thread owns a copy made on the main thread, and reads only
    // that one while it copies, changes and assigns.
    threads.emplace_back([original] {
      for (int i = 0; i < 1000; ++i) {
        InstallerStatus copy = original;
        copy.message += "x";
        InstallerStatus other;
        other = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(original.message.size(), 200u);
}

TEST(FormatIntoBuffer1024, FormatsAndCutsAt1023Characters) {
  char buffer[kFormatBufferSize];
  // The result counts characters without the terminator: 15 for the name, 3 for " - " and 1 for
  // the digit make 19.
  EXPECT_EQ(FormatIntoBuffer1024(buffer, "%s - %d", "SFileOpenFileEx", 2), 19);
  EXPECT_STREQ(buffer, "SFileOpenFileEx - 2");

  const std::string longText(1500, 'a');
  // Fills the buffer with a visible character, so that the zero found at index 1023 must have been
  // written by the call.
  std::memset(buffer, 'z', sizeof buffer);
  int result = FormatIntoBuffer1024(buffer, "%s!", longText.c_str());
  // As with snprintf, the result is the length the uncut text would have had, 1500 + 1. A result
  // of 1024 or more therefore tells the caller that the text was cut.
  EXPECT_EQ(result, 1501);
  EXPECT_EQ(std::string(buffer), std::string(1023, 'a'));
  EXPECT_EQ(buffer[1023], '\0');

  // The longest text that fits whole: 1023 characters and the terminator fill 1024 bytes.
  std::string exact(1023, 'b');
  FormatIntoBuffer1024(buffer, "%s", exact.c_str());
  EXPECT_EQ(std::string(buffer), exact);
}

}  // namespace
