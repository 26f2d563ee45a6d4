// Every tag of the message, medium, shortcut, launch, padding, registry and other-platform elements,
// made by its registered factory with valid and invalid attribute sets: whether the operation is made,
// the factory's status, and what validation answers (code, exact text, Action).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "ScopeTestSupport.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// Adds nothing to ScopeFixture; TEST_F needs a class of the suite's name.
class OperationTags : public ScopeTest::ScopeFixture {};

// One row holds what is given to the factory of a tag, what the factory answers, and what Validate
// then answers on the same object. In the table action 109 goes with validation code 3 and action
// 100 with the other codes.
struct TagCase {
  const char* tag;
  // Flat pairs of name and value; the list may be empty, which stands for an element without
  // attributes.
  std::vector<const char*> attributes;
  // A failed creation does not decide the validation. For create_shortcut with origin "User" the
  // factory answers 3 and Validate 0, since the shortcut is otherwise complete. For registry_key
  // with where "User" both answer 3, because the refused destination leaves the flags unset and
  // Validate reports that.
  int createCode;
  std::string createMessage;
  // For the message elements this is how the text gets out: log answers 1, warn 2 and flunk 3,
  // each with its own message, while progress and a log without text answer 0.
  int validateCode;
  // Compared in full. Path errors show the path with forward slashes even where the attribute had
  // backslashes: "..\evil" is reported as "../evil" and "Sub\Play" as "Sub/Play".
  std::string validateMessage;
  int validateAction;
};

// The text with its tokens expanded as the operations expand their formats.
std::string L(const char* text) { return GetInstallerLocalization().Expand(text); }

// disc needs a name and either a title or a check file: name and title together pass, a name alone
// does not. install_directx refuses "0,9" with the same text as an empty version, so a version
// that starts with 0 counts as unspecified.
TEST_F(OperationTags, FactoriesAndValidation) {
  // This text holds no token, so it is compared as it stands, without going through L.
  const std::string unknown = "Unrecognized attribute \"bogus\". (AttributeParser::Parse)";
  // The pad_install_size rows probe the limits 0 and 4000: "4000" passes, "abc" passes because it
  // reads as 0, and "4001" and "-1" are refused. A missing attribute is refused as well, so its
  // default lies outside the range and differs from a given 0.
  const std::vector<TagCase> cases = {
      // Messages.
      {"log", {"message", "hello"}, 0, "", 1, "hello", 100},
      {"log", {}, 0, "", 0, "", 100},
      {"warn", {"message", "careful"}, 0, "", 2, "careful", 100},
      {"flunk", {"message", "no"}, 0, "", 3, "no", 109},
      {"flunk", {"message", "no", "bogus", "1"}, 3, unknown, 3, "no", 109},
      {"progress", {"message", "Copying"}, 0, "", 0, "", 100},
      {"progress", {"Message", "x"}, 3, "Unrecognized attribute \"Message\". (AttributeParser::Parse)", 0, "", 100},
      // Discs.
      {"disc", {"name", "Disc 2", "with_title", "GAME2"}, 0, "", 0, "", 100},
      {"disc", {"with_title", "GAME2"}, 0, "", 3,
       L("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"), 109},
      {"disc", {"name", "Disc 2"}, 0, "", 3,
       L("CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"), 109},
      {"disc", {"name", "Disc 2", "with_file", "../outside.txt"}, 0, "", 3,
       L("The path \"../outside.txt\" of the installer file list does not lie inside its folder. "
         "{ContactTechSupport} (RequestCD::Validate)"),
       109},
      // Shortcuts.
      {"create_shortcut", {"path", "Game", "shortcut_name", "Play"}, 0, "", 0, "", 100},
      {"create_shortcut", {"shortcut_name", "Sub\\Play"}, 0, "", 3,
       L("Shortcut source path for \"Sub/Play\" not specified. {ContactTechSupport} (CreateShortcut::Validate)"), 109},
      {"create_shortcut", {"path", "Bin\\Game"}, 0, "", 3,
       L("Shortcut path for \"Bin/Game\" not specified. {ContactTechSupport} (CreateShortcut::Validate)"), 109},
      {"create_shortcut", {"path", "Game", "shortcut_name", "Play", "origin", "User"}, 3,
       L("Unrecognized shortcut origin \"User\". {ContactTechSupport} (CreateShortcut::SetOrigin)"), 0, "", 100},
      {"create_shortcut", {"path", "..\\..\\etc\\passwd", "shortcut_name", "Play"}, 0, "", 3,
       L("The path \"../../etc/passwd\" of the installer file list does not lie inside its folder. "
         "{ContactTechSupport} (CreateShortcut::Validate)"),
       109},
      {"create_shortcut", {"path", "Game", "shortcut_name", "/tmp/Play"}, 0, "", 3,
       L("The path \"/tmp/Play\" of the installer file list does not lie inside its folder. "
         "{ContactTechSupport} (CreateShortcut::Validate)"),
       109},
      // Launch and padding.
      {"launch_on_shutdown", {"path", "Game.app"}, 0, "", 0, "", 100},
      {"launch_on_shutdown", {}, 0, "", 3, L("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"),
       109},
      {"launch_on_shutdown", {"path", "..\\evil"}, 0, "", 3,
       L("The path \"../evil\" of the installer file list does not lie inside its folder. "
         "{ContactTechSupport} (LaunchOnShutdown::Validate)"),
       109},
      {"pad_install_size", {"megabytes", "4000"}, 0, "", 0, "", 100},
      {"pad_install_size", {"megabytes", "abc"}, 0, "", 0, "", 100},
      {"pad_install_size", {"megabytes", "4001"}, 0, "", 3,
       L("Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"), 109},
      {"pad_install_size", {"megabytes", "-1"}, 0, "", 3,
       L("Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"), 109},
      {"pad_install_size", {}, 0, "", 3,
       L("Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"), 109},
      {"pad_install_size", {"megabytes", "99999999999"}, 0, "", 3,
       L("Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"), 109},
      // Registry.
      {"registry_key", {"key_name", "Game\\Setup", "value_name", "Path", "where", "user", "string", "x"}, 0, "", 0, "",
       100},
      {"registry_key", {"key_name", "Game", "value_name", "V", "where", "User", "dword", "1"}, 3,
       L("Unknown registry key destination \"User\"! {ContactTechSupport} (CreateRegistryKey::SetRegistryDestination)"),
       3, L("Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"), 109},
      {"registry_key", {"key_name", "Game", "value_name", "V", "where", "machine"}, 0, "", 3,
       L("Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"), 109},
      {"registry_key", {"value_name", "V", "where", "machine", "dword", "abc"}, 0, "", 3,
       L("Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"), 109},
      {"registry_key", {"key_name", "Game", "where", "velmora", "target_path", ""}, 0, "", 3,
       L("Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"), 109},
      {"remove_registry_key", {"key", "Game", "value", "V", "flags", "1"}, 0, "", 0, "", 100},
      {"remove_registry_key", {"key", "Game", "value", "V"}, 0, "", 3,
       L("Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"), 109},
      {"remove_registry_key", {"value", "V", "flags", "4"}, 0, "", 3,
       L("Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"), 109},
      {"remove_registry_key", {"key", "Game", "flags", "4"}, 0, "", 3,
       L("Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"), 109},
      // Other platforms.
      {"add_remove_programs", {"product", "Game", "icon_path", "g.ico", "uninstaller_path", "u.exe"}, 0, "", 0, "", 100},
      {"add_remove_programs", {"icon_path", "g.ico", "uninstaller_path", "u.exe"}, 0, "", 3,
       L("Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"), 109},
      {"add_remove_programs", {"product", "Game", "uninstaller_path", "u.exe"}, 0, "", 3,
       L("Path to icon file left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"), 109},
      {"add_remove_programs", {"product", "Game", "icon_path", "g.ico"}, 0, "", 3,
       L("Path to uninstaller left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"), 109},
      {"update_add_remove_programs_version", {"product", "Game", "version", "1.2"}, 0, "", 0, "", 100},
      {"update_add_remove_programs_version", {"bogus", "1"}, 3, unknown, 0, "", 100},
      {"register_file_association", {"extension", ".sav", "file_type", "Save", "executable", "g.exe", "icon_index", "0"},
       0, "", 0, "", 100},
      {"register_games_explorer", {"executable", "g.exe", "guid", "{0000}"}, 0, "", 0, "", 100},
      {"play_task", {"name", "Play", "file", "g.exe", "args", "-x", "working_dir", ".", "all_users", "0"}, 0, "", 0, "",
       100},
      {"support_task", {"name", "Help", "file", "help.html", "all_users", "1"}, 0, "", 0, "", 100},
      {"support_task", {"args", "-x"}, 3, "Unrecognized attribute \"args\". (AttributeParser::Parse)", 0, "", 100},
      {"install_directx", {"minimum_version", ""}, 0, "", 3,
       L("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"), 109},
      {"install_directx", {"minimum_version", "0,9"}, 0, "", 3,
       L("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"), 109},
      {"windows_firewall_add_app", {"executable", "g.exe", "display_name", "Game"}, 0, "", 0, "", 100},
      {"windows_firewall_add_app", {"display_name", "Game"}, 0, "", 3,
       L("Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"), 109},
      {"windows_firewall_add_app", {"executable", "g.exe"}, 0, "", 3,
       L("Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"), 109},
  };
  // All rows run on one fixture, so whatever an operation writes to the global installer state
  // while it is made or validated is still there for the next row. The checks look only at the
  // object and the returned statuses.
  for (const TagCase& c : cases) {
    // The trace gives the tag and the first attribute's name. Several rows share these, so the
    // compared values are needed to find the row of a failure. The test for an empty list is
    // required because attributes[0] may not be read from one.
    SCOPED_TRACE(std::string(c.tag) + (c.attributes.empty() ? "" : std::string(" ") + c.attributes[0]));
    Made made;
    MakeOperation(made, c.tag, c.attributes);
    // ASSERT ends the whole test when nothing was made, leaving later rows unrun, because the
    // pointer is followed just below. Every row expects an object, including those whose factory
    // answers 3.
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(made.status.code, c.createCode);
    EXPECT_EQ(made.status.message, c.createMessage);
    // Called once and kept, so that code, text and action come from the same answer, and called
    // even after a failed creation.
    const InstallerStatus validated = made.op->Validate();
    EXPECT_EQ(validated.code, c.validateCode);
    EXPECT_EQ(validated.message, c.validateMessage);
    EXPECT_EQ(validated.action.code, c.validateAction);
  }
}

}  // namespace
