// The conflict and uninstall attributes: keyword parsing, the verdicts on an existing file, the
// validation of uninstall types and the attribute text of the uninstall data.
#include <gtest/gtest.h>

#include <string>

#include "Foundation/StringUtils.h"
#include "Foundation/XMLParser.h"
#include "Operations/ConflictResolution.h"

namespace {

// The text is a keyword, optionally followed by a slash and a message. The message ends at the
// next slash, so "overlay_folders/a/b" gives "a". Keywords are matched with their letter case. An
// unknown one is an error but still leaves a usable result: the type falls back to warn and the
// message is kept, as in "bogus/kept".
TEST(ConflictResolution, ParseKeywordsAndMessages) {
  const struct {
    const char* text;
    ConflictResolution::Type type;
    const char* message;
    int code;
  } cases[] = {
      {"warn", ConflictResolution::warn, "", 0},
      {"already_installed", ConflictResolution::already_installed, "", 0},
      {"replace/ignored text", ConflictResolution::replace, "ignored text", 0},
      {"overlay_folders/a/b", ConflictResolution::overlay_folders, "a", 0},
      {"warn/{MyFolderNote}", ConflictResolution::warn, "{MyFolderNote}", 0},
      {"Replace", ConflictResolution::warn, "", 3},
      {"", ConflictResolution::warn, "", 3},
      {"bogus/kept", ConflictResolution::warn, "kept", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with a leftover message to show that Parse overwrites it in all cases, also when it
    // fails or the text has no message.
    ConflictResolution out{ConflictResolution::replace, "old"};
    const InstallerStatus status = ConflictResolution::Parse(out, c.text);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.message, c.message);
    if (c.code == 3) {
      EXPECT_EQ(status.action.code, kActionGenericError);
      // The error quotes the whole attribute text, including the part after the slash.
      EXPECT_EQ(status.message,
                FormatLocalizedString("Unrecognized conflict resolution \"%s\". {ContactTechSupport} "
                                      "(ConflictResolution::Parse)",
                                      c.text));
    }
  }
}

// The order of the tests decides the verdict. already_installed and overlay_folders are settled
// first, so a read-only file under already_installed does not get the read-only message. Next,
// read-only turns replace and warn into errors. Only for a writable file do those two differ:
// replace passes silently with 0, warn gives 2 with a message.
TEST(ConflictResolution, ReplaceFileVerdictsInOrder) {
  // The key is in installer spelling, while the messages expected below show the path with forward
  // slashes.
  const std::string key = "\\games\\x\\a.txt";
  const struct {
    ConflictResolution::Type type;
    const char* message;
    bool readOnly;
    int code;
    int action;
    // Left empty where the row does not check the wording.
    std::string expected;
  } cases[] = {
      {ConflictResolution::already_installed, "", true, 3, 108, ""},
      {ConflictResolution::already_installed, "Mine", false, 3, 108, "Mine"},
      {ConflictResolution::overlay_folders, "", false, 3, 109, ""},
      {ConflictResolution::replace, "", true, 3, 108, FormatLocalizedString("{File%sIsReadOnly}", "/games/x/a.txt")},
      {ConflictResolution::warn, "", true, 3, 108, FormatLocalizedString("{File%sIsReadOnly}", "/games/x/a.txt")},
      {ConflictResolution::replace, "", false, 0, 100, ""},
      {ConflictResolution::warn, "", false, 2, 100,
       FormatLocalizedString("{File%sWillBeOverwritten}", "/games/x/a.txt")},
      {ConflictResolution::warn, "Own", false, 2, 100, "Own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.readOnly);
    const InstallerStatus status = ConflictResolution::ReplaceFile({c.type, c.message}, key, c.readOnly);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.action.code, c.action);
    if (!c.expected.empty()) {
      EXPECT_EQ(status.message, c.expected);
    }
  }
  // The table leaves this message unchecked; here only the tag naming its origin is looked for.
  EXPECT_NE(ConflictResolution::ReplaceFile({ConflictResolution::overlay_folders, ""}, key, false)
                .message.find("(ConflictResolution::ReplaceFile)"),
            std::string::npos);
}

// Covers reading the type, which types count as uninstalled, and which settings fit a file or a
// folder. A file can be neither recursive nor have an option message. A folder may have the
// message, but only together with recursive.
TEST(UninstallInfo, TypesAndValidation) {
  const struct {
    const char* text;
    UninstallInfo::Type type;
    int code;
  } types[] = {{"normal", UninstallInfo::normal, 0}, {"skip", UninstallInfo::skip, 0},
               {"defer", UninstallInfo::defer, 0},   {"recursive", UninstallInfo::recursive, 0},
               {"everything", UninstallInfo::normal, 3}, {"Skip", UninstallInfo::normal, 3}};
  for (const auto& t : types) {
    // Starts as defer, so the rows expecting normal show that an unknown type resets the value and
    // does not leave the old one.
    UninstallInfo out{UninstallInfo::defer, ""};
    const InstallerStatus status = UninstallInfo::SetUninstallType(out, t.text);
    EXPECT_EQ(status.code, t.code) << t.text;
    EXPECT_EQ(out.type, t.type) << t.text;
    if (t.code) {
      EXPECT_NE(status.message.find(t.text), std::string::npos);
    }
  }
  // skip is tested as the type that is left in place; a deferred entry still counts as
  // uninstalled.
  EXPECT_FALSE(UninstallInfo::IsUninstalled({UninstallInfo::skip, ""}));
  EXPECT_TRUE(UninstallInfo::IsUninstalled({UninstallInfo::defer, ""}));

  const struct {
    UninstallInfo info;
    int folder;
    int file;
    // Looked for only in the file's message; the folder's message is checked for the quoted option
    // text instead.
    const char* tail;
  } checks[] = {
      {{UninstallInfo::normal, ""}, 0, 0, ""},
      {{UninstallInfo::recursive, ""}, 0, 3, "(UninstallInfo::ValidateForFile)"},
      {{UninstallInfo::recursive, "Remove saved games?"}, 0, 3, "(UninstallInfo::ValidateForFile)"},
      {{UninstallInfo::normal, "Remove saved games?"}, 3, 3, "(UninstallInfo::ValidateForFile)"},
  };
  for (const auto& c : checks) {
    const InstallerStatus folder = UninstallInfo::ValidateForFolder(c.info);
    const InstallerStatus file = UninstallInfo::ValidateForFile(c.info);
    EXPECT_EQ(folder.code, c.folder);
    EXPECT_EQ(file.code, c.file);
    if (c.file) {
      EXPECT_EQ(file.action.code, kActionGenericError);
      EXPECT_NE(file.message.find(c.tail), std::string::npos) << file.message;
    }
    if (c.folder) {
      EXPECT_NE(folder.message.find("\"Remove saved games?\""), std::string::npos) << folder.message;
    }
  }
}

// normal is the default and is written as no attribute at all. The result has no space at either
// end, so whoever places it in an element has to add the separator.
TEST(UninstallInfo, AttributeTexts) {
  EXPECT_EQ(UninstallInfo::GetAttributes({UninstallInfo::normal, ""}), "");
  EXPECT_EQ(UninstallInfo::GetAttributes({UninstallInfo::skip, ""}), "type=\"skip\"");
  EXPECT_EQ(UninstallInfo::GetAttributes({UninstallInfo::defer, ""}), "type=\"defer\"");
  EXPECT_EQ(UninstallInfo::GetAttributes({UninstallInfo::recursive, ""}), "type=\"recursive\"");
  EXPECT_EQ(UninstallInfo::GetAttributes({UninstallInfo::recursive, "Remove saved games?"}),
            "type=\"recursive\" option_message=\"Remove saved games?\"");
}

// A message that tries to close the attribute and add an element of its own stays one attribute value.
TEST(UninstallInfo, OptionMessageCannotAddElements) {
  // Contains the characters that end a value or start markup: quotes, angle brackets and an
  // ampersand.
  const std::string hostile = "x\"/><uninstall_folder path=\"/home/u\" type=\"recursive\"/><a b=\"&";
  const std::string attributes = UninstallInfo::GetAttributes({UninstallInfo::recursive, hostile});
  const std::string document = "<uninstall><uninstall_folder path=\"/p\" " + attributes + "/></uninstall>";

  // Counts the uninstall_folder elements and keeps the option message as the parser delivers it;
  // the other callbacks only let the parse go on.
  class Reader : public XMLParser {
   public:
    int folders = 0;
    std::string message;
    InstallerStatus StartDocument() override { return InstallerStatus(); }
    InstallerStatus CharacterData(const char*, int32_t) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
    InstallerStatus EndDocument() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override {
      if (std::string(name) == "uninstall_folder") {
        ++folders;
        // Names and values alternate and a null name ends the list, hence the step of two.
        for (const char** a = attributes; a[0]; a += 2) {
          if (std::string(a[0]) == "option_message") message = a[1];
        }
      }
      return InstallerStatus();
    }
  } reader;
  EXPECT_EQ(reader.LoadXMLFromMemory(document.data(), static_cast<int32_t>(document.size())).code, 0);
  // A second folder would mean that the message had broken out of its attribute.
  EXPECT_EQ(reader.folders, 1);
  // The parser's unescaping must give back exactly the text that GetAttributes was given, so
  // nothing was dropped to make it fit.
  EXPECT_EQ(reader.message, hostile);
}

}  // namespace
