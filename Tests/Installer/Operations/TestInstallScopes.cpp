// Install, non-fatal, source and target scopes: the location attribute and its table, the paths each
// location stands for, scope paths that do not nest, the install line of the log, the log file's
// registration and the closing message, and non-fatal blocks in the executing phase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Engine/BaseFolders.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Operations/InstallScopes.h"
#include "ScopeTestSupport.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

class InstallScopes : public ScopeTest::ScopeFixture {};

TEST_F(InstallScopes, LocationAttributes) {
  struct Case {
    std::vector<const char*> attributes;
    int32_t location;
    int32_t code;
    const char* message;
  } cases[] = {
      {{"location", "user"}, OpenSourceOrTargetPath::kUser, 0, ""},
      {{"destination", "uninstall"}, OpenSourceOrTargetPath::kUninstall, 0, ""},
      // Both given: the later one in the element wins.
      {{"location", "user", "destination", "desktop"}, OpenSourceOrTargetPath::kDesktop, 0, ""},
      {{"destination", "desktop", "location", "appdata_common"}, OpenSourceOrTargetPath::kAppDataCommon, 0, ""},
      // Exact and raw: letter case matters and variables are not expanded.
      {{"location", "User"}, 0, 3, "Unrecognized location \"User\". (OpenSourceOrTargetPath::SetLocation)"},
      {{"location", "{Where}"}, 0, 3, "Unrecognized location \"{Where}\". (OpenSourceOrTargetPath::SetLocation)"},
      // An unknown value leaves a location given before it.
      {{"location", "root", "destination", "nowhere"},
       OpenSourceOrTargetPath::kRoot,
       3,
       "Unrecognized location \"nowhere\". (OpenSourceOrTargetPath::SetLocation)"},
      {{}, 0, 0, ""},
  };
  GetSymbols().Define("Where", "user");
  for (const char* tag : {"source", "target"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tag) + " " + (c.attributes.empty() ? "" : c.attributes.back()));
      Made made;
      MakeOperation(made, tag, c.attributes);
      auto* op = dynamic_cast<OpenSourceOrTargetPath*>(made.op);
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->location, c.location);
      EXPECT_EQ(made.status.code, c.code);
      EXPECT_EQ(made.status.message, c.message);
      if (c.code == 3) {
        EXPECT_EQ(made.status.action.code, kActionGenericError);
      }
    }
  }
}

TEST_F(InstallScopes, ValidationNeedsALocation) {
  Made made;
  MakeOperation(made, "target", {"location", "Desktop"});
  const InstallerStatus status = made.op->Validate();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message,
            FormatLocalizedString("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
  EXPECT_EQ(status.action.code, kActionGenericError);
}

TEST_F(InstallScopes, LocationPaths) {
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_DESKTOP_DIR", Path("Desk").c_str(), 1);
  setenv("XDG_DATA_HOME", Path("share").c_str(), 1);
  InstallerState& state = GetInstallerState();
  state.installPath = "\\games\\Kestrel\\";
  state.uninstallPath = "\\games\\Kestrel\\Uninstall\\";
  // The desktop and the data folder as the platform layer gives them (the data folder in native form
  // with '\\' appended), once they exist.
  std::filesystem::create_directories(Path("Desk"));
  std::filesystem::create_directories(Path("share"));
  const std::string desktop = ToInstallerPath(Path("Desk")) + "\\";
  const std::string data = Path("share") + "\\";
  EXPECT_EQ(desktop, InstallerGetDesktopPath());
  EXPECT_EQ(data, InstallerGetUserDocumentsPath());
  struct Case {
    const char* location;
    std::string path;
  } cases[] = {
      {"root", ""},
      {"user", state.installPath},
      {"uninstall", state.uninstallPath},
      {"desktop", desktop},
      {"start_menu", state.installPath},
      {"start_menu_user", state.installPath},
      {"my_documents_user", data},
      {"appdata_user", state.installPath},
      {"appdata_common", state.installPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Made made;
    MakeOperation(made, "target", {"location", c.location});
    state.targetPath = "stale";
    EXPECT_EQ(made.op->Validate().code, 0);
    EXPECT_EQ(state.targetPath, c.path);
    Made source;
    MakeOperation(source, "source", {"location", c.location});
    EXPECT_EQ(source.op->Execute().code, 0);
    EXPECT_EQ(state.sourcePath, c.path);
  }
  // Without the folders: no desktop (the empty path), and the install folder for the documents.
  std::filesystem::remove_all(Path("Desk"));
  std::filesystem::remove_all(Path("share"));
  for (const auto& [location, path] : {std::pair<const char*, std::string>{"desktop", ""},
                                       std::pair<const char*, std::string>{"my_documents_user", state.installPath}}) {
    SCOPED_TRACE(std::string(location) + " missing");
    Made missing;
    MakeOperation(missing, "target", {"location", location});
    EXPECT_EQ(missing.op->Validate().code, 0);
    EXPECT_EQ(state.targetPath, path);
  }
  // The path is worked out again in every phase: a new install folder is seen.
  Made made;
  MakeOperation(made, "target", {"location", "user"});
  state.installPath = "\\elsewhere\\";
  EXPECT_EQ(made.op->Preflight().code, 0);
  EXPECT_EQ(state.targetPath, "\\elsewhere\\");
  unsetenv("XDG_DESKTOP_DIR");
  unsetenv("XDG_DATA_HOME");
}

TEST_F(InstallScopes, UnknownLocationNumberLeavesThePath) {
  OpenTargetPath op;
  op.location = 10;
  GetInstallerState().targetPath = "\\kept\\";
  const InstallerStatus status = op.Execute();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message, "Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
  EXPECT_EQ(GetInstallerState().targetPath, "\\kept\\");
}

TEST_F(InstallScopes, ScopePathsDoNotNest) {
  InstallerState& state = GetInstallerState();
  state.installPath = "\\games\\";
  Made outer, inner, innerEnd;
  MakeOperation(outer, "target", {"location", "user"});
  MakeOperation(inner, "target", {"location", "root"});
  MakeOperation(innerEnd, "target", {}, true);
  EXPECT_EQ(outer.op->Execute().code, 0);
  EXPECT_EQ(state.targetPath, "\\games\\");
  EXPECT_EQ(inner.op->Execute().code, 0);
  EXPECT_EQ(state.targetPath, "");
  state.targetPath = "\\games\\";
  // The inner end empties the path for the rest of the outer scope; the source path is another field.
  state.sourcePath = "\\source\\";
  EXPECT_EQ(innerEnd.op->Execute().code, 0);
  EXPECT_EQ(state.targetPath, "");
  EXPECT_EQ(state.sourcePath, "\\source\\");
  Made sourceEnd;
  MakeOperation(sourceEnd, "source", {}, true);
  EXPECT_EQ(sourceEnd.op->Validate().code, 0);
  EXPECT_EQ(state.sourcePath, "");
}

TEST_F(InstallScopes, ElementsWithoutAttributes) {
  for (const char* tag : {"install", "multipass_install", "nonfatal"}) {
    SCOPED_TRACE(tag);
    Made made;
    MakeOperation(made, tag, {"any", "1"});
    EXPECT_EQ(made.op, nullptr);
    EXPECT_EQ(made.status.code, 3);
    const std::string className = std::string(tag) == "nonfatal" ? "BeginNonfatal" : "BeginInstall";
    EXPECT_EQ(made.status.message,
              FormatLocalizedString("Unrecognized attribute. {ContactTechSupport} (%s::Create)", className.c_str()));
  }
}

TEST_F(InstallScopes, InstallLineNamesProductKindFolderAndTime) {
  GetInstallerProductData().Define("DisplayProductName", "Kestrel Wings");
  GetInstallerState().installPath = "\\games\\Kestrel\\";
  struct Case {
    const char* condition;
    const char* suffix;
  } cases[] = {
      {nullptr, ""},
      {"FullInstallDM", " - Full Installer"},
      {"24xMigrationInstallDM", " - 2.4.x Migration Installer"},
      {"MigrationInstallDM", " - 2.x.x Migration Installer"},
  };
  // Conditions add up in this order; the first match of the fixed order wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    if (c.condition != nullptr) Conditions::Set(c.condition, true);
    const std::string product = std::string("Kestrel Wings") + c.suffix;
    EXPECT_EQ(BeginInstall::FormatInstallLine("Sat Dec 19 09:00:00 2026"),
              FormatLocalizedString("{Installing%sTo%sOn%s}", product.c_str(), "/games/Kestrel/",
                                    "Sat Dec 19 09:00:00 2026"));
  }
  for (const Case& c : cases) {
    if (c.condition != nullptr) Conditions::Set(c.condition, false);
  }
  Made made;
  MakeOperation(made, "install", {});
  EXPECT_EQ(made.op->Preflight().code, 0);
  const std::string entries = InstallLog::Get().GetEntries();
  EXPECT_NE(entries.find("Kestrel Wings"), std::string::npos);
  EXPECT_EQ(entries.find("Kestrel Wings -"), std::string::npos);
  // One line: the time text lost its line feed.
  EXPECT_EQ(entries.find('\n'), entries.size() - 1);
}

TEST_F(InstallScopes, FinishRegistersTheLogFileAndReportsSuccess) {
  Made made;
  MakeOperation(made, "install", {}, true);
  ASSERT_NE(made.op, nullptr);
  GetInstallerProductData().Define("LogFileName", "Install Log");
  GetInstallerState().installPath = ScopeFolder();
  EXPECT_EQ(made.op->ConflictCheck().code, 0);
  EXPECT_EQ(ConflictManager::Get().GetObjectType(1, InstallLog::Get().GetFileName()), ConflictManager::typeFile);

  const InstallerStatus done = made.op->Postflight();
  EXPECT_EQ(done.code, 1);
  EXPECT_EQ(done.message, FormatLocalizedString("{InstallSuccessful}"));
  EXPECT_EQ(done.action.code, kActionNone);
}

TEST_F(InstallScopes, NonfatalDepthChangesOnlyWhileExecuting) {
  Made begin, end;
  MakeOperation(begin, "nonfatal", {});
  MakeOperation(end, "nonfatal", {}, true);
  InstallerState& state = GetInstallerState();
  EXPECT_EQ(begin.op->Validate().code, 0);
  EXPECT_EQ(begin.op->Preflight().code, 0);
  EXPECT_FALSE(state.IsNonfatal());
  // Nested blocks: after the inner end the outer block still holds.
  EXPECT_EQ(begin.op->Execute().code, 0);
  EXPECT_EQ(begin.op->Execute().code, 0);
  EXPECT_EQ(end.op->Execute().code, 0);
  EXPECT_TRUE(state.IsNonfatal());
  EXPECT_EQ(end.op->Execute().code, 0);
  EXPECT_FALSE(state.IsNonfatal());
}

}  // namespace
