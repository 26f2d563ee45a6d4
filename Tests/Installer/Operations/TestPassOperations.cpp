// Passes, base paths and must-exist checks: pass numbering and its reset at the end of a phase, the base
// path of the executing phase, and the existence check on the disk and in the open archives with its
// prepared texts.
#include <gtest/gtest.h>

#include <string>

#include "Foundation/StringUtils.h"
#include "Operations/PassOperations.h"
#include "ScopeTestSupport.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// Makes single pass, base and must_exist operations from a tag and a list of alternating attribute
// names and values, calls their phase methods directly and compares the returned status or the
// shared installer state. Everything passes through the one object from GetInstallerState: a pass
// raises passNumber, a base element sets and clears basePath, and must_exist reads targetPath. A
// must_exist test therefore validates first, then sets targetPath, then runs ConflictCheck, which
// looks on the disk until a patch archive has been added to the state and in the archives from
// then on.
class PassOperations : public ScopeTest::ScopeFixture {};

TEST_F(PassOperations, PassesCountInEveryPhaseFromZero) {
  Made made;
  MakeOperation(made, "pass", {});
  ASSERT_NE(made.op, nullptr);
  InstallerState& state = GetInstallerState();
  using Step = InstallerStatus (FileOperation::*)();
  // One loop drives all six phases through member function pointers. Each phase has to count 1, 2,
  // 3 on its own; without the reset by EndPhase the second phase would begin at 4.
  for (Step step :
       {&FileOperation::Validate, &FileOperation::CalculateDiskSpaceAndInstallDuration, &FileOperation::ConflictCheck,
        &FileOperation::Preflight, &FileOperation::Execute, &FileOperation::Postflight}) {
    for (uint32_t pass = 1; pass <= 3; ++pass) {
      EXPECT_EQ((made.op->*step)().code, 0);
      EXPECT_EQ(state.passNumber, pass);
    }
    state.EndPhase();
    EXPECT_EQ(state.passNumber, 0u);
  }
}

// A refused attribute leaves no operation behind, so made.op is null here. A must_exist with a bad
// type differs: its operation is still made and can be validated.
TEST_F(PassOperations, PassTakesNoAttribute) {
  Made made;
  MakeOperation(made, "pass", {"name", "first"});
  EXPECT_EQ(made.op, nullptr);
  EXPECT_EQ(made.status.code, 3);
  EXPECT_EQ(made.status.message,
            FormatLocalizedString("Unrecognized attribute. {ContactTechSupport} (OpenPass::Create)"));
  EXPECT_EQ(made.status.action.code, kActionGenericError);
}

// The same RegisterFile call is made twice. With passNumber still 0 it is refused; the pass's
// ConflictCheck raises the number to 1, and the call is then accepted.
TEST_F(PassOperations, RegistrationsBeforeTheFirstPassAreRefused) {
  const UninstallInfo uninstall;
  const ConflictResolution conflict;
  const std::string file = ScopeFolder() + "a.txt";
  InstallerState& state = GetInstallerState();
  EXPECT_NE(ConflictManager::Get()
                .RegisterFile(state.passNumber, file, &uninstall, &conflict, false)
                .message.find("File operations must be wrapped inside a <pass> block."),
            std::string::npos);
  Made pass;
  MakeOperation(pass, "pass", {});
  EXPECT_EQ(pass.op->ConflictCheck().code, 0);
  EXPECT_EQ(ConflictManager::Get().RegisterFile(state.passNumber, file, &uninstall, &conflict, false).code, 0);
}

// Only Execute touches basePath: the opening element's other phases leave it empty, and the
// closing element's Validate leaves it set. The symbol is expanded on the way, so "{Data}\" with
// Data defined as "Data\Sub" gives "Data\Sub\".
TEST_F(PassOperations, BasePathOnlyWhileExecuting) {
  GetSymbols().Define("Data", "Data\\Sub");
  Made open, close;
  MakeOperation(open, "base", {"path", "{Data}\\"});
  // The last argument makes the closing element, which takes no attributes and empties the base
  // path when executed.
  MakeOperation(close, "base", {}, true);
  InstallerState& state = GetInstallerState();
  EXPECT_EQ(open.op->Validate().code, 0);
  EXPECT_EQ(open.op->Preflight().code, 0);
  EXPECT_EQ(open.op->ConflictCheck().code, 0);
  EXPECT_EQ(state.basePath, "");
  EXPECT_EQ(open.op->Execute().code, 0);
  EXPECT_EQ(state.basePath, "Data\\Sub\\");
  EXPECT_EQ(close.op->Validate().code, 0);
  EXPECT_EQ(state.basePath, "Data\\Sub\\");
  EXPECT_EQ(close.op->Execute().code, 0);
  EXPECT_EQ(state.basePath, "");
}

TEST_F(PassOperations, MustExistAttributesAndPreparedStatus) {
  // The first case uses this in its path: "Data\{Name}" is reported as "Data/Game.vka", with the
  // symbol expanded and the separator turned round. The warning text of the third case is expanded
  // as well.
  GetSymbols().Define("Name", "Game.vka");
  struct Case {
    // Names and values in the order in which they are applied. The last two cases hold the same
    // attributes and differ only in that order, which changes code and text.
    std::vector<const char*> attributes;
    int32_t createCode;
    int32_t validateCode;
    // What the check returns for a missing item.
    int32_t code;
    std::string message;
    int32_t action;
  } cases[] = {
      {{"type", "file", "path", "Data\\{Name}"},
       0,
       0,
       3,
       FormatLocalizedString("{RequiredFile%sMissing}", "Data/Game.vka"),
       kActionFileOperation},
      {{"type", "folder", "path", "Data"},
       0,
       0,
       3,
       FormatLocalizedString("{RequiredFolder%sMissing}", "Data"),
       kActionFileOperation},
      {{"type", "file", "path", "x", "warning", "Go on without {Name}"},
       0,
       0,
       2,
       "Go on without Game.vka",
       kActionNone},
      {{"type", "file", "path", "x", "error", "Need it"}, 0, 0, 3, "Need it", kActionGenericError},
      // The later text decides code and text; the error's Action stays.
      {{"type", "file", "path", "x", "error", "Need it", "warning", "Only a warning"},
       0,
       0,
       2,
       "Only a warning",
       kActionGenericError},
      {{"type", "file", "path", "x", "warning", "Only a warning", "error", "Need it"},
       0,
       0,
       3,
       "Need it",
       kActionGenericError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Made made;
    MakeOperation(made, "must_exist", c.attributes);
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(made.status.code, c.createCode);
    EXPECT_EQ(made.op->Validate().code, c.validateCode);
    // The test writes no files into this folder, so the item of each case is missing and the check
    // has to return its prepared status.
    GetInstallerState().targetPath = ScopeFolder();
    const InstallerStatus missing = made.op->ConflictCheck();
    EXPECT_EQ(missing.code, c.code);
    EXPECT_EQ(missing.message, c.message);
    EXPECT_EQ(missing.action.code, c.action);
  }
}

// The type is compared with its case, so "File" is refused. The operation survives without a type,
// which is why Validate then complains that none was specified.
TEST_F(PassOperations, MustExistRefusals) {
  Made badType;
  MakeOperation(badType, "must_exist", {"type", "File", "path", "x"});
  EXPECT_EQ(badType.status.code, 3);
  EXPECT_EQ(
      badType.status.message,
      FormatLocalizedString("Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", "File"));
  EXPECT_EQ(badType.op->Validate().message,
            FormatLocalizedString("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
  Made noPath;
  MakeOperation(noPath, "must_exist", {"type", "folder"});
  EXPECT_EQ(noPath.op->Validate().message,
            FormatLocalizedString("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
}

// Both separators find the file, and the kind has to match: "Data" asked for as a file and
// "Data\Game.vka" asked for as a folder count as missing, although both exist.
TEST_F(PassOperations, MustExistOnTheDisk) {
  WriteFile("Data/Game.vka", "x");
  InstallerState& state = GetInstallerState();
  struct Case {
    const char* type;
    const char* path;
    bool present;
  } cases[] = {
      {"file", "Data\\Game.vka", true}, {"file", "Data/Game.vka", true},     {"file", "Data", false},
      {"folder", "Data", true},         {"folder", "Data\\Game.vka", false}, {"file", "Data\\Other.vka", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Made made;
    MakeOperation(made, "must_exist", {"type", c.type, "path", c.path});
    ASSERT_EQ(made.op->Validate().code, 0);
    state.targetPath = ScopeFolder();
    EXPECT_EQ(made.op->ConflictCheck().code, c.present ? 0 : 3);
  }
  // Without a target folder the path is taken as it stands.
  Made absolute;
  MakeOperation(absolute, "must_exist", {"type", "file", "path", Path("Data/Game.vka").c_str()});
  ASSERT_EQ(absolute.op->Validate().code, 0);
  state.targetPath.clear();
  EXPECT_EQ(absolute.op->ConflictCheck().code, 0);
}

TEST_F(PassOperations, MustExistNeverLeavesTheTargetFolder) {
  // This file really exists at the place "..\outside.txt" leads to from the inside folder. A plain
  // existence check would find it and return 0.
  WriteFile("outside.txt", "x");
  WriteFile("inside/keep.txt", "x");
  Made made;
  MakeOperation(made, "must_exist", {"type", "file", "path", "..\\outside.txt"});
  ASSERT_EQ(made.op->Validate().code, 0);
  GetInstallerState().targetPath = ToInstallerPath(Path("inside")) + "\\";
  const InstallerStatus status = made.op->ConflictCheck();
  EXPECT_EQ(status.code, 3);
  // An ordinary missing file also gives code 3, so only the text shows that joining the path
  // refused it.
  EXPECT_NE(status.message.find("(JoinOperationPath)"), std::string::npos);
}

TEST_F(PassOperations, MustExistInTheOpenArchives) {
  const std::string path = MakeArchive("patch.vka", {{"Data\\Game.vka", "contents"}});
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  InstallerState& state = GetInstallerState();
  // From here on ConflictCheck searches the added archive instead of the disk.
  state.AddPatchArchive(archive);
  struct Case {
    const char* type;
    const char* path;
    int32_t code;
  } cases[] = {
      {"file", "Data\\Game.vka", 0},
      {"file", "Data\\Missing.vka", 3},
      {"folder", "Data", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Made made;
    MakeOperation(made, "must_exist", {"type", c.type, "path", c.path});
    // Validate accepts the folder type as well; it is ConflictCheck that refuses it once an
    // archive is open.
    ASSERT_EQ(made.op->Validate().code, 0);
    // The disk is not asked, whatever the target folder holds.
    state.targetPath = ScopeFolder();
    const InstallerStatus status = made.op->ConflictCheck();
    EXPECT_EQ(status.code, c.code);
    if (std::string(c.type) == "folder") {
      EXPECT_EQ(status.message,
                FormatLocalizedString(
                    "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)"));
    }
  }
  // The archive list belongs to the shared state, so it is emptied before the test ends.
  EXPECT_EQ(state.ClearPatchArchives().code, 0);
}

}  // namespace
