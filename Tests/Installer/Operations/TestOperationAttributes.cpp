// Making operations from file-list elements: the factories of the three kinds of class, the attribute
// setters, the join of operation paths under their scope, the base phase operations and the
// tag-to-factory table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ConflictTestSupport.h"
#include "Engine/CommandLine.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Operations/OperationAttributes.h"

namespace {

// An operation with one attribute of each kind, and a failing enumerated one.
class SampleOperation : public FileOperation {
 public:
  std::string path = "default";
  bool optional = false;
  // The default 7 differs from the 0 that unreadable text gives, so a test can tell an attribute
  // set to zero from one that was never set.
  int64_t megabytes = 7;
  ConflictResolution conflict;
  UninstallInfo uninstall;

  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override { return InstallerStatus(); }

  InstallerStatus SetPath(const char* value) { return SetTextAttribute(path, value); }
  InstallerStatus SetOptional(const char* value) { return SetBooleanAttribute(optional, value); }
  InstallerStatus SetMegabytes(const char* value) { return SetNumberAttribute(megabytes, value); }
  InstallerStatus SetConflict(const char* value) { return SetConflictAttribute(conflict, value); }
  InstallerStatus SetUninstall(const char* value) { return SetUninstallAttribute(uninstall, value); }

  // Names are matched with their case, so "Path" finds nothing here. The table is built on the
  // first call and shared by the later ones.
  static const AttributeParser<SampleOperation>& GetAttributeParser() {
    static const AttributeParser<SampleOperation> table{
        {"path", &SampleOperation::SetPath},         {"optional", &SampleOperation::SetOptional},
        {"megabytes", &SampleOperation::SetMegabytes}, {"conflict", &SampleOperation::SetConflict},
        {"uninstall", &SampleOperation::SetUninstall},
    };
    return table;
  }
  // Has the signature of a FileOperationFactory. The new object comes back through op as a raw
  // pointer that the caller then owns, and it may be there even when the returned status is an
  // error.
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes) {
    return CreateOperation<SampleOperation>(op, attributes);
  }
};

// Overrides only Validate and Execute, so what the other phases answer in DefaultsOfThePhases is
// the base class's own behaviour.
class BareOperation : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override { return InstallerStatus(); }
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes) {
    return CreateOperationWithoutAttributes<BareOperation>(op, attributes, "BeginInstall");
  }
  static InstallerStatus Close(FileOperation*& op) { return CreateCloser<BareOperation>(op); }
};

// Keeps object and status side by side because neither implies the other: a factory can report
// code 3 and still hand over an object. The unique_ptr frees the object when the test ends.
struct Made {
  std::unique_ptr<FileOperation> op;
  InstallerStatus status;
};

// Attributes are a flat list of name, value, name, value, ended by a null pointer. The list is
// taken by value so that the terminator goes into this function's own copy: {"path", "a"} reaches
// the factory as three pointers. op starts as null, so a factory that makes nothing yields an
// empty Made.
Made Make(FileOperationFactory factory, std::vector<const char*> attributes) {
  attributes.push_back(nullptr);
  FileOperation* op = nullptr;
  Made made;
  made.status = factory(op, attributes.data());
  made.op.reset(op);
  return made;
}

TEST(OperationFactories, UnknownAttributesKeepTheObjectAndTheOtherAttributes) {
  // The unknown "Path" stands between two good pairs. Its value "x" is skipped with it and parsing
  // goes on, so megabytes still becomes 12 while the status keeps the error.
  const Made made = Make(&SampleOperation::Create, {"path", "a\\b", "Path", "x", "megabytes", "12"});
  ASSERT_NE(made.op, nullptr);
  const auto* sample = static_cast<const SampleOperation*>(made.op.get());
  EXPECT_EQ(sample->path, "a\\b");
  EXPECT_EQ(sample->megabytes, 12);
  EXPECT_EQ(made.status.code, 3);
  EXPECT_EQ(made.status.message, "Unrecognized attribute \"Path\". (AttributeParser::Parse)");
  EXPECT_EQ(made.status.action.code, kActionGenericError);
}

TEST(OperationFactories, OfTwoFailuresTheLaterMessageAndTheFirstActionStay) {
  // Both pairs fail: "Replace" is refused as a conflict type and "bogus" is no attribute. The
  // returned status has room for one message, that of the later pair, so the text about "Replace"
  // does not reach the caller.
  const Made made = Make(&SampleOperation::Create, {"conflict", "Replace", "bogus", "1"});
  ASSERT_NE(made.op, nullptr);
  EXPECT_EQ(made.status.code, 3);
  EXPECT_EQ(made.status.message, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)");
  EXPECT_EQ(made.status.action.code, kActionGenericError);
  EXPECT_EQ(static_cast<const SampleOperation*>(made.op.get())->conflict.type, ConflictResolution::warn);
}

TEST(OperationFactories, ValuesAreExpandedWhenTheListIsParsed) {
  // Game is defined before the parse and Later after it. The member stores the expanded text, so
  // {Game} becomes Kestrel at once, while the still unknown {Later} is kept literally, braces
  // included, and its definition comes too late to change it.
  GetSymbols().Define("Game", "Kestrel");
  const Made made = Make(&SampleOperation::Create, {"path", "{Game}\\{Later}", "uninstall", "{Kind}"});
  GetSymbols().Define("Later", "too late");
  const auto* sample = static_cast<const SampleOperation*>(made.op.get());
  EXPECT_EQ(sample->path, "Kestrel\\{Later}");
  EXPECT_EQ(made.status.code, 3);  // "{Kind}" is no uninstall type
}

TEST(OperationFactories, BooleanAndNumberValues) {
  // Each text goes through both setters. A leading number counts and the rest is ignored: "2abc"
  // gives 2, " 40" gives 40, "yes" gives 0. The flag is true exactly where the number is not zero,
  // so "-1" is true. Values beyond 64 bits stop at INT64_MAX or INT64_MIN.
  const struct {
    const char* text;
    bool flag;
    int64_t number;
  } cases[] = {
      {"1", true, 1},          {"0", false, 0},       {"", false, 0},
      {"yes", false, 0},       {"2abc", true, 2},     {"-1", true, -1},
      {" 40", true, 40},       {"4000", true, 4000},  {"99999999999999999999", true, INT64_MAX},
      {"-99999999999999999999", true, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Made made = Make(&SampleOperation::Create, {"optional", c.text, "megabytes", c.text});
    const auto* sample = static_cast<const SampleOperation*>(made.op.get());
    // Malformed text is no error for these two kinds, so an operation that needs a range has to
    // check it itself, as pad_install_size does in Validate.
    EXPECT_EQ(made.status.code, 0);
    EXPECT_EQ(sample->optional, c.flag);
    EXPECT_EQ(sample->megabytes, c.number);
  }
}

TEST(OperationFactories, ClassesWithoutAttributesAndClosers) {
  const Made bare = Make(&BareOperation::Create, {});
  EXPECT_NE(bare.op, nullptr);
  EXPECT_EQ(bare.status.code, 0);
  // Here an unknown pair prevents the object altogether, whereas CreateOperation keeps it. Callers
  // must therefore check the pointer as well as the status.
  const Made refused = Make(&BareOperation::Create, {"x", "1"});
  EXPECT_EQ(refused.op, nullptr);
  EXPECT_EQ(refused.status.code, 3);
  EXPECT_EQ(refused.status.action.code, kActionGenericError);
  EXPECT_EQ(refused.status.message,
            FormatLocalizedString("Unrecognized attribute. {ContactTechSupport} (BeginInstall::Create)"));
  // This object does not pass through Make, so no unique_ptr takes it and the test deletes it
  // itself.
  FileOperation* closer = nullptr;
  EXPECT_EQ(BareOperation::Close(closer).code, 0);
  ASSERT_NE(closer, nullptr);
  delete closer;
}

TEST(OperationPaths, JoinStaysInsideTheScope) {
  // Accepted paths come back in installer form: slashes turn into backslashes, "." parts vanish
  // and a trailing separator is dropped, so "Data/Sub/" ends in "Data\Sub". An empty relative path
  // gives the scope with its separator. "Data\..\..\x" goes one folder down and two up, which
  // leaves the scope. A leading separator, a drive letter, or a path under an empty scope is
  // refused too.
  const struct {
    const char* scope;
    const char* relative;
    bool ok;
    const char* joined;
  } cases[] = {
      {"\\games\\Kestrel\\", "Data\\a.vka", true, "\\games\\Kestrel\\Data\\a.vka"},
      {"\\games\\Kestrel\\", "Data/Sub/", true, "\\games\\Kestrel\\Data\\Sub"},
      {"/games/Kestrel/", ".\\Data\\.\\a", true, "\\games\\Kestrel\\Data\\a"},
      {"\\games\\Kestrel\\", "", true, "\\games\\Kestrel\\"},
      {"\\games\\Kestrel\\", "..\\..\\etc\\passwd", false, ""},
      {"\\games\\Kestrel\\", "Data\\..\\..\\x", false, ""},
      {"\\games\\Kestrel\\", "\\etc\\passwd", false, ""},
      {"\\games\\Kestrel\\", "/etc/passwd", false, ""},
      {"\\games\\Kestrel\\", "c:\\windows", false, ""},
      {"", "Data\\a", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Starts filled so that the empty result of a refused join proves that out is cleared; a
    // caller that overlooks the status then holds no old path.
    std::string out = "stale";
    const InstallerStatus status = JoinOperationPath(c.scope, c.relative, out);
    EXPECT_EQ(status.code, c.ok ? 0 : 3) << status.message;
    EXPECT_EQ(out, c.joined);
    if (!c.ok) {
      EXPECT_NE(status.message.find(c.relative), std::string::npos);
      EXPECT_NE(status.message.find("(JoinOperationPath)"), std::string::npos);
    }
  }
}

// A folder below the scope that is a symbolic link (moved to another disk) is followed when nobody else
// can have made it or change it: the link and the folder holding it belong to the running user (or
// root), and that folder is not writable by its group or others. Otherwise the join is refused, naming
// the link.
TEST(OperationPaths, OnlyTrustedLinksBelowTheScopeAreFollowed) {
  // The modes differ in their write bits: 0755 has none for group or others, 0775 adds the group's
  // and 0777 both. Only the first row is followed; the others change either the mode or the link's
  // owner.
  const struct {
    const char* what;
    mode_t holderMode;
    bool otherOwner;  // the link belongs to another user (needs root to make)
    bool followed;
  } cases[] = {
      {"own link in an own folder", 0755, false, true},
      {"folder writable by others", 0777, false, false},
      {"folder writable by its group", 0775, false, false},
      {"link of another user", 0755, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && geteuid() != 0) {
      continue;
    }
    // Two separate trees, so that the link's target really lies outside the scope.
    ConflictTest::TempTree scope;
    ConflictTest::TempTree outside;
    scope.MakeFolder("Data");
    scope.MakeFolder("Saves");
    const std::string link = scope.Path("Saves/Slots");
    ASSERT_EQ(symlink(outside.root().c_str(), link.c_str()), 0);
    if (c.otherOwner) {
      // lchown changes the link itself; chown would follow it and change the folder it points to.
      ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(scope.Path("Saves").c_str(), c.holderMode), 0);
    std::string out;
    // A path beside the link is joined in each row, which ties a later refusal to the link and not
    // to the scope. It also leaves out filled, so the empty result below proves that the refusal
    // clears it.
    EXPECT_EQ(JoinOperationPath(scope.root() + "/", "Data\\new.bin", out).code, 0);
    EXPECT_EQ(out, ToInstallerPath(scope.Path("Data/new.bin")));
    const InstallerStatus joined = JoinOperationPath(scope.root() + "/", "Saves\\Slots\\slot1", out);
    if (c.followed) {
      EXPECT_EQ(joined.code, 0) << joined.message;
      // The result keeps the path through the link; the target's own path does not appear. slot1
      // does not have to exist.
      EXPECT_EQ(out, ToInstallerPath(scope.Path("Saves/Slots/slot1")));
    } else {
      EXPECT_EQ(joined.code, 3);
      EXPECT_EQ(out, "");
      EXPECT_NE(joined.message.find("\"" + link + "\" is a symbolic link"), std::string::npos) << joined.message;
    }
    chmod(scope.Path("Saves").c_str(), 0755);
  }
}

// The root location has no folder: an absolute path is taken when it lies inside the install folder,
// and joined there like any other path; everything else stays refused.
TEST(OperationPaths, TheRootLocationTakesAbsolutePathsInsideTheInstallFolder) {
  ConflictTest::TempTree install;
  install.MakeFolder("Data");
  const std::string folder = ToInstallerPath(install.root()) + "\\";
  // Installer state is global, so the path is cleared at the end. The checks in between are
  // EXPECT, which do not leave the test early, so the reset is reached.
  GetInstallerState().installPath = folder;
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {folder + "Data\\old.Temporary", true},
      {folder + "a\\b\\c\\d\\e\\f\\g\\h\\i\\x.Trash", true},
      {ToNativePath(folder) + "Data/old.Trash", true},
      {folder + "Data\\..\\..\\escaped", false},
      {folder.substr(0, folder.size() - 1) + "-other\\x.Trash", false},
      {folder, false},
      {"\\etc\\passwd", false},
      {"Data\\relative.Trash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    const InstallerStatus status = JoinOperationPath("", c.path, out);
    EXPECT_EQ(status.code, c.ok ? 0 : 3) << status.message;
    if (c.ok) {
      EXPECT_EQ(ToNativePath(out), ToNativePath(c.path));
    }
  }
  GetInstallerState().installPath.clear();
}

// A full path the file list reads from is taken inside the install folder, the uninstall folder, the
// installer's source folder and the run's temporary data folder, and refused anywhere else with an
// error naming it.
TEST(OperationPaths, RootedSourcesLieInsideTheInstallOrTheInstallersFolders) {
  ConflictTest::TempTree tree;
  for (const char* folder : {"game", "game/Data", "uninstall", "medium", "temp", "elsewhere"}) tree.MakeFolder(folder);
  const std::string root = ToInstallerPath(tree.root()) + "\\";
  InstallerState& state = GetInstallerState();
  state.installPath = root + "game\\";
  state.uninstallPath = root + "uninstall\\";
  InstallerMain::SetSourcePath((root + "medium\\").c_str());
  SetTemporaryDataFolderForTesting(root + "temp\\");
  // Two refused rows are near misses: "medium\..\elsewhere" begins inside an allowed folder but
  // ends outside it, and "medium-other" only shares the beginning of a name. None of the accepted
  // files exists, so the location alone decides.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {root + "game\\Data\\a.txt", true},
      {root + "uninstall\\Uninstall.exe", true},
      {root + "medium\\Data.VKA", true},
      {root + "temp\\Patch Archives 1\\Patch.VKA", true},
      {root + "elsewhere\\secret.txt", false},
      {root + "medium\\..\\elsewhere\\secret.txt", false},
      {root + "medium-other\\Data.VKA", false},
      {"\\etc\\shadow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    const InstallerStatus status = JoinSourcePath(c.path, out);
    EXPECT_EQ(status.code, c.ok ? 0 : 3) << status.message;
    if (c.ok) {
      EXPECT_EQ(ToNativePath(out), ToNativePath(c.path));
    } else {
      EXPECT_NE(status.message.find("\"" + ToNativePath(c.path) + "\""), std::string::npos) << status.message;
    }
  }
  // The root location writes into the uninstall folder too, never into the others.
  std::string out;
  EXPECT_EQ(JoinOperationPath("", root + "uninstall\\Uninstall.exe", out).code, 0);
  // JoinSourcePath accepted this same path above, for reading.
  EXPECT_EQ(JoinOperationPath("", root + "medium\\Data.VKA", out).code, 3);
  state.installPath.clear();
  state.uninstallPath.clear();
  InstallerMain::SetSourcePath("");
  SetTemporaryDataFolderForTesting("");
}

TEST(FileOperationBase, DefaultsOfThePhases) {
  BareOperation op;
  EXPECT_EQ(op.weight, 0.0f);
  EXPECT_EQ(op.diskSize, 0u);
  EXPECT_EQ(op.GetExecutionFlags(), ExecutionFlagWaitBefore);
  for (const InstallerStatus& status :
       {op.CalculateDiskSpaceAndInstallDuration(), op.ConflictCheck(), op.Preflight(), op.Preload(), op.Postflight()})
    EXPECT_EQ(status.code, 0);

  // Progress: each operation covers the next stretch of its weight.
  ProgressRangeStack& stack = GetProgressRangeStack();
  // The position starts at 0.25 and the weight is 0.5, so the operation's range starts at 0.25
  // with scale 0.5 and the position moves to 0.25 + 0.5 = 0.75.
  stack.Reset();
  stack.SetPosition(0.25f);
  op.weight = 0.5f;
  bool pushed = false;
  // pushed tells the caller that a range now lies on the stack and has to be popped, as done
  // below.
  op.AdvanceProgress(pushed);
  EXPECT_TRUE(pushed);
  EXPECT_FLOAT_EQ(stack.GetPosition(), 0.75f);
  EXPECT_FLOAT_EQ(stack.GetCurrentRange().start, 0.25f);
  EXPECT_FLOAT_EQ(stack.GetCurrentRange().scale, 0.5f);
  stack.PopRange();
  stack.Reset();

  // An operation counts itself as executed.
  InstallerState& state = GetInstallerState();
  state.executedOperations = 4;
  op.CountOperation();
  EXPECT_EQ(state.executedOperations, 5u);
  state.executedOperations = 0;
}

// Serves as a second close function whose address differs from BareOperation::Close; the table
// test compares addresses and does not call it.
InstallerStatus NoClose(FileOperation*& op) {
  op = nullptr;
  return InstallerStatus(StatusWarning);
}

TEST(FileOperationFactoryTable, RegistrationsByTag) {
  static FileOperationRegistration sample("test_sample_tag", &SampleOperation::Create);
  static FileOperationRegistration bare("test_bare_tag", &BareOperation::Create, &BareOperation::Close);
  // An unknown tag, a tag in another case or a null tag is answered with null factories, which the
  // caller has to test for. close is also null when the registration gave none.
  EXPECT_EQ(FindFileOperationFactories("test_sample_tag").create, &SampleOperation::Create);
  EXPECT_EQ(FindFileOperationFactories("test_sample_tag").close, nullptr);
  EXPECT_EQ(FindFileOperationFactories("test_bare_tag").close, &BareOperation::Close);
  EXPECT_EQ(FindFileOperationFactories("Test_Sample_Tag").create, nullptr);
  EXPECT_EQ(FindFileOperationFactories(nullptr).create, nullptr);
  // A later registration replaces only what it gives.
  RegisterFileOperationFactories("test_bare_tag", nullptr, &NoClose);
  EXPECT_EQ(FindFileOperationFactories("test_bare_tag").create, &BareOperation::Create);
  EXPECT_EQ(FindFileOperationFactories("test_bare_tag").close, &NoClose);
  const std::vector<std::string> tags = GetRegisteredFileOperationTags();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "test_sample_tag"), tags.end());
  const char* attributes[] = {"a", "1", "b", "2", nullptr};
  // Counts pairs, not pointers: four strings before the null make 2.
  EXPECT_EQ(CountFileOperationAttributes(attributes), 2u);
  EXPECT_EQ(CountFileOperationAttributes(nullptr), 0u);
}

}  // namespace
