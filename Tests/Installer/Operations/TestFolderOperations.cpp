// create_folder and delete: what each registers with the conflict manager in the conflict check, the
// texts of missing, non-empty and optional objects, and the attribute checks, over a real folder tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Operations/FolderOperations.h"
#include "ScopeTestSupport.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// Each test takes an operation through parsing, Validate and ConflictCheck, then asks the conflict
// manager what it now holds for a path. That answer, not a look at the disk, is how a creation or
// removal is judged.
class FolderOperations : public ScopeTest::ScopeFixture {
 protected:
  // Pass 1 under the temporary folder as target folder.
  void EnterPass() {
    // Registrations are accepted only within a pass, so a test that skips this gets code 3 from
    // the conflict check.
    InstallerState& state = GetInstallerState();
    state.targetPath = ScopeFolder();
    state.passNumber = 1;
  }
  // Returns the status of the first step that fails: an invalid operation never reaches
  // ConflictCheck and so registers nothing. The attributes themselves are expected to parse
  // without error.
  InstallerStatus CheckDelete(const std::vector<const char*>& attributes) {
    Made made;
    MakeOperation(made, "delete", attributes);
    EXPECT_NE(made.op, nullptr);
    EXPECT_EQ(made.status.code, 0) << made.status.message;
    if (made.op == nullptr) return InstallerStatus("no operation");
    const InstallerStatus validated = made.op->Validate();
    if (validated.code != 0) return validated;
    return made.op->ConflictCheck();
  }
  // The 1 is the pass number set by EnterPass. The relative path is joined without a separator and
  // uses backslashes.
  ConflictManager::ObjectType TypeAfter(const std::string& relative) {
    return ConflictManager::Get().GetObjectType(1, ScopeFolder() + relative);
  }
};

// Creating New\Sub must also register the parent New, which does not exist yet. The option message
// is accepted here because the uninstall is recursive.
TEST_F(FolderOperations, CreateFolderRegistersTheFolderBelowTheTargetFolder) {
  EnterPass();
  Made made;
  MakeOperation(made, "create_folder", {"path", "New\\Sub", "uninstall", "recursive", "option_message", "Keep?"});
  ASSERT_NE(made.op, nullptr);
  ASSERT_EQ(made.status.code, 0);
  EXPECT_EQ(made.op->Validate().code, 0);
  EXPECT_EQ(made.op->ConflictCheck().code, 0);
  EXPECT_EQ(TypeAfter("New\\Sub"), ConflictManager::typeFolder);
  EXPECT_EQ(TypeAfter("New"), ConflictManager::typeFolder);
  EXPECT_EQ(made.op->Preflight().code, 0);
  EXPECT_EQ(made.op->Execute().code, 0);
}

TEST_F(FolderOperations, CreateFolderChecksItsAttributes) {
  EnterPass();
  {
    // An option message is only for recursive uninstalls.
    Made made;
    MakeOperation(made, "create_folder", {"path", "A", "option_message", "Keep?"});
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(made.op->Validate().code, 3);
  }
  {
    Made made;
    // A bad "conflict" value is already refused while parsing, so the code is read from
    // made.status and Validate is not called.
    MakeOperation(made, "create_folder", {"path", "A", "conflict", "sometimes"});
    EXPECT_EQ(made.status.code, 3);
  }
  {
    // Outside the target folder is refused, not registered.
    Made made;
    MakeOperation(made, "create_folder", {"path", "..\\Outside"});
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(made.op->ConflictCheck().code, 3);
    EXPECT_EQ(ConflictManager::Get().GetObjectType(1, ScopeFolder() + "..\\Outside"), ConflictManager::typeNothing);
  }
}

// Each row deletes one object and states the verdict. A warning on a removal that works gives code
// 2 with its text; "optional" turns a missing, mismatched or non-empty object into a plain 0 and
// drops the warning.
TEST_F(FolderOperations, DeleteTypesAndTheirVerdicts) {
  struct Case {
    const char* name;
    std::vector<const char*> attributes;
    int code;
    const char* message;  // part of the message; null: empty message
    const char* removed;  // path that is gone after the pass; null: nothing checked
  };
  // Built from the same localized template as the real message, so the test does not depend on the
  // wording. The table keeps a pointer into this string, so it must outlive the cases.
  const std::string notEmpty = FormatLocalizedString(
      "{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
      ToNativePath(ScopeFolder() + "Full").c_str());
  const std::vector<Case> cases = {
      {"file", {"path", "a.txt"}, 0, nullptr, "a.txt"},
      {"file with warning", {"path", "b.txt", "warning", "Old file removed"}, 2, "Old file removed", "b.txt"},
      {"optional missing file, warning dropped", {"path", "none.txt", "optional", "1", "warning", "W"}, 0, nullptr,
       nullptr},
      {"optional file that is a folder", {"path", "Full", "optional", "1"}, 0, nullptr, nullptr},
      {"missing file: the conflict manager's warning", {"path", "none.txt"}, 2, "none.txt", nullptr},
      {"empty folder", {"path", "Empty", "type", "folder"}, 0, nullptr, "Empty"},
      {"folder that keeps a file", {"path", "Full", "type", "folder"}, 3, notEmpty.c_str(), nullptr},
      {"optional folder that keeps a file", {"path", "Full", "type", "folder", "optional", "1", "warning", "W"}, 0,
       nullptr, nullptr},
      {"recursive folder", {"path", "Tree", "type", "recursive_folder"}, 0, nullptr, "Tree\\Deep\\c.txt"},
      {"optional recursive folder that is a file", {"path", "c.txt", "type", "recursive_folder", "optional", "1"}, 0,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State and files are made anew for every row, since a removal registered by one row would
    // change what the next one finds.
    ResetGlobals();
    WriteFile("a.txt", "a");
    WriteFile("b.txt", "b");
    WriteFile("c.txt", "c");
    WriteFile("Full/kept.txt", "k");
    WriteFile("Tree/Deep/c.txt", "c");
    std::filesystem::create_directories(Path("Empty"));
    EnterPass();
    const InstallerStatus status = CheckDelete(c.attributes);
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.message != nullptr) {
      EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
    } else if (c.code == 0) {
      EXPECT_EQ(status.message, "");
    }
    // Compares pointers, not text: only the row that was given notEmpty's own buffer matches, and
    // only that error must carry the read-only action.
    if (c.code == 3 && c.message == notEmpty.c_str()) {
      EXPECT_EQ(status.action.code, kActionReadOnly);
    }
    // For the recursive row this is a file two levels down, so removing Tree must have reached its
    // contents too.
    if (c.removed != nullptr) {
      EXPECT_EQ(TypeAfter(c.removed), ConflictManager::typeNothing);
    }
    // A success that names no removed path is an optional delete that did nothing, so both files
    // must still be registered as files.
    if (c.code == 0 && c.removed == nullptr) {
      EXPECT_EQ(TypeAfter("c.txt"), ConflictManager::typeFile);
      EXPECT_EQ(TypeAfter("Full\\kept.txt"), ConflictManager::typeFile);
    }
  }
}

TEST_F(FolderOperations, FolderEmptiedEarlierInThePassIsRemoved) {
  WriteFile("Dir/one.txt", "1");
  WriteFile("Dir/two.txt", "2");
  EnterPass();
  EXPECT_EQ(CheckDelete({"path", "Dir\\one.txt"}).code, 0);
  EXPECT_EQ(CheckDelete({"path", "Dir", "type", "folder"}).code, 3);
  EXPECT_EQ(CheckDelete({"path", "Dir\\two.txt"}).code, 0);
  EXPECT_EQ(CheckDelete({"path", "Dir", "type", "folder"}).code, 0);
  EXPECT_EQ(TypeAfter("Dir"), ConflictManager::typeNothing);
}

// With __use_source_path__ the name is resolved below sourcePath instead of targetPath, so "s.txt"
// means Source\s.txt.
TEST_F(FolderOperations, DeleteTakesTheSourceFolderOnRequest) {
  WriteFile("Source/s.txt", "s");
  EnterPass();
  GetInstallerState().sourcePath = ScopeFolder() + "Source\\";
  EXPECT_EQ(CheckDelete({"path", "s.txt", "__use_source_path__", "1"}).code, 0);
  EXPECT_EQ(TypeAfter("Source\\s.txt"), ConflictManager::typeNothing);
  // The same name below the target folder does not exist.
  EXPECT_EQ(CheckDelete({"path", "s.txt"}).code, 2);
}

TEST_F(FolderOperations, DeleteAttributeChecks) {
  EnterPass();
  {
    Made made;
    // Type names are case-sensitive: "Folder" is refused although "folder" is valid, and the type
    // stays at kFile.
    MakeOperation(made, "delete", {"path", "x", "type", "Folder"});
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(made.status.code, 3);
    EXPECT_EQ(made.status.message, "Unrecognized delete type \"Folder\". (DeleteFile::SetType)");
    EXPECT_EQ(made.status.action.code, kActionGenericError);
    EXPECT_EQ(static_cast<DeleteFile*>(made.op)->type, DeleteFile::kFile);
    // The estimate still works after the refused type: a delete needs no disk space and has a
    // fixed weight of 1024.
    EXPECT_EQ(made.op->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(made.op->weight, 1024.0f);
    EXPECT_EQ(made.op->diskSize, 0u);
  }
  const std::string noPath = FormatLocalizedString("Path not specified. {ContactTechSupport} (DeleteFile::Validate)");
  struct Case {
    const char* type;
    int code;
  };
  // An empty path names the scope folder: a file cannot be meant, and removing the whole scope folder
  // with everything in it is refused; an empty folder may go.
  for (const Case& c : {Case{"file", 3}, Case{"recursive_folder", 3}, Case{"folder", 0}}) {
    SCOPED_TRACE(c.type);
    Made made;
    MakeOperation(made, "delete", {"type", c.type});
    ASSERT_NE(made.op, nullptr);
    const InstallerStatus status = made.op->Validate();
    EXPECT_EQ(status.code, c.code);
    if (c.code == 3) {
      EXPECT_EQ(status.message, noPath);
    }
  }
  // A path that leaves the target folder is refused in the conflict check.
  WriteFile("a.txt", "a");
  // a.txt exists inside the target folder, but the path points one level above it, so the refusal
  // concerns the place and not a missing file.
  Made made;
  MakeOperation(made, "delete", {"path", "..\\a.txt"});
  ASSERT_NE(made.op, nullptr);
  EXPECT_EQ(made.op->ConflictCheck().code, 3);
}

// The target folder is set and the file exists, but EnterPass is not called. The missing pass is
// thus the one thing left to refuse.
TEST_F(FolderOperations, RegistrationsOutsideAPassAreRefused) {
  WriteFile("a.txt", "a");
  GetInstallerState().targetPath = ScopeFolder();
  const InstallerStatus status = CheckDelete({"path", "a.txt"});
  EXPECT_EQ(status.code, 3);
  EXPECT_NE(status.message.find("File operations must be wrapped inside a <pass> block."), std::string::npos);
}

}  // namespace
