// The uninstall data file: a new file from the conflict manager's records (order, attribute texts,
// escaping, the file listed in itself), the update of an existing file (entries of removed objects
// dropped, created objects added once, the root's product, an empty root), the cases with nothing to
// update, and a write that fails below the operation.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Operations/UninstallData.h"
#include "ScopeTestSupport.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// Checks the text that create_uninstall_data and update_uninstall_data write, mostly by exact
// comparison. A test enters pass 1, registers or deletes objects with the conflict manager, and
// hands the operation to Run. The order matters: the conflict check announces the data file,
// CreateAllObjects makes the pass's objects, and only then can Execute write into the working file
// that WorkingText reads. Product name, localization and uninstall entries come from shared
// stores, and the fixture clears the first two before and after each test.
class UninstallData : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeTest::ScopeFixture::SetUp();
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
  }
  void TearDown() override {
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    ScopeTest::ScopeFixture::TearDown();
  }
  // Has to come before registrations and conflict checks: relative paths are placed below
  // targetPath, and the files are registered for pass 1.
  void EnterPass() {
    GetInstallerState().targetPath = ScopeFolder();
    GetInstallerState().passNumber = 1;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Registers the files and folders, runs the operation's conflict check, creates the pass's objects
  // and executes the operation; the status of the execution.
  InstallerStatus Run(FileOperation* op) {
    EXPECT_EQ(op->Validate().code, 0);
    const InstallerStatus checked = op->ConflictCheck();
    // Codes 0 and 1 let the run go on; a warning (2) or an error (3) from the conflict check fails
    // the test.
    EXPECT_LE(checked.code, 1) << checked.message;
    std::vector<InstallerStatus> errors;
    // Must run between the conflict check and Execute. The tests that do not use Run repeat this
    // step by hand for the same reason.
    ConflictManager::Get().CreateAllObjects(errors);
    EXPECT_TRUE(errors.empty());
    return op->Execute();
  }
  std::string WorkingText(const char* relative) {
    // The text is read from the working path of pass 1, not from the file's final place, where an
    // older version may still lie.
    const std::string working = ConflictManager::Get().GetWorkingPath(1, ScopeFolder() + relative);
    std::ifstream in(ToNativePath(working), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  UninstallInfo normal_;
  // An object registered with this one gets no entry in the data file.
  UninstallInfo skip_{UninstallInfo::skip, ""};
  // The message holds quotes, an ampersand and angle brackets, so each of them has to be escaped
  // in the option_message attribute.
  UninstallInfo recursive_{UninstallInfo::recursive, "Remove \"saves\" & <maps>?"};
  ConflictResolution conflict_;
};

TEST_F(UninstallData, NewFileListsEverythingTheInstallLeaves) {
  GetInstallerProductData().Define("AddRemoveProgramsKey", "Game & Co");
  GetInstallerLocalization().Define("Title", "A <b> title");
  EnterPass();
  ConflictManager& manager = ConflictManager::Get();
  const std::string root = ScopeFolder();
  ASSERT_EQ(manager.RegisterFile(1, root + "Data\\C.txt", &normal_, &conflict_, false).code, 0);
  // Registered after C.txt but listed before it. The order ignores case; by character codes the
  // capital C would come first.
  ASSERT_EQ(manager.RegisterFile(1, root + "Data\\b.txt", &normal_, &conflict_, false).code, 0);
  ASSERT_EQ(manager.RegisterFile(1, root + "Data\\hidden.txt", &skip_, &conflict_, false).code, 0);
  // Registered like the other files, yet its .lnk ending gives the entry the optional attribute.
  ASSERT_EQ(manager.RegisterFile(1, root + "Game.lnk", &normal_, &conflict_, false).code, 0);
  ASSERT_EQ(manager.RegisterFile(1, root + "R&D.txt", &normal_, &conflict_, false).code, 0);
  ASSERT_EQ(manager.RegisterFolder(1, root + "Saves", &recursive_, &conflict_, false, true).code, 0);
  // These lines are already finished markup and are copied unchanged behind the folders.
  GetInstallerState().uninstallEntries = {"<remove_registry_key key=\"k\" />"};
  Made made;
  MakeOperation(made, "create_uninstall_data", {"path", "Uninstall.xml"});
  ASSERT_NE(made.op, nullptr);
  ASSERT_EQ(Run(made.op).code, 0);

  const std::string native = ToNativePath(root);
  // The frame is followed by the files, then the folders, then the registry lines. The Data folder
  // was never registered by itself and is listed because of its files, and the data file lists
  // itself as deferred. In the localization the name is padded to 49 columns and followed by a
  // space, so the value after "Title" begins in column 51.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<uninstall product=\"Game &amp; Co\">\r\n"
      "<localization>\r\n" +
      FormatString("%-49s %s", "Title", "A &lt;b&gt; title") + "\r\n" +
      "</localization>\r\n"
      "<uninstall_file path=\"" + native + "Data/b.txt\"  />\r\n"
      "<uninstall_file path=\"" + native + "Data/C.txt\"  />\r\n"
      "<uninstall_file path=\"" + native + "Game.lnk\"  optional=\"1\" />\r\n"
      "<uninstall_file path=\"" + native + "R&amp;D.txt\"  />\r\n"
      "<uninstall_file path=\"" + native + "Uninstall.xml\" type=\"defer\" />\r\n"
      "<uninstall_folder path=\"" + native + "Data\"  />\r\n"
      "<uninstall_folder path=\"" + native + "Saves\" type=\"recursive\" option_message=\"Remove &quot;saves&quot; "
      "&amp; &lt;maps&gt;?\" />\r\n"
      "<remove_registry_key key=\"k\" />\r\n"
      "</uninstall>\r\n";
  EXPECT_EQ(WorkingText("Uninstall.xml"), expected);
}

TEST_F(UninstallData, EmptyInstallStillWritesTheFrame) {
  EnterPass();
  Made made;
  MakeOperation(made, "create_uninstall_data", {"path", "Uninstall.xml"});
  ASSERT_NE(made.op, nullptr);
  ASSERT_EQ(Run(made.op).code, 0);
  const std::string text = WorkingText("Uninstall.xml");
  // Finding the text from the back with start position 0 can only match at the very beginning, so
  // this tests for a prefix. The product and the localization are written even when empty.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"\">\r\n<localization>\r\n"
                       "</localization>\r\n",
                       0),
            0u)
      << text;
  // The file's own entry is directly followed by the closing tag, so an install without other
  // objects lists no folders or registry lines.
  EXPECT_NE(text.find("Uninstall.xml\" type=\"defer\" />\r\n</uninstall>\r\n"), std::string::npos) << text;
}

TEST_F(UninstallData, UpdateDropsRemovedEntriesAndAddsNewOnesOnce) {
  // The new root takes its product from this name and drops the old "Old". The test of a new file
  // defines AddRemoveProgramsKey instead.
  GetInstallerProductData().Define("ProductName", "Game & Co 2");
  const std::string native = ToNativePath(ScopeFolder());
  WriteFile("Uninstall.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<uninstall product=\"Old\">\r\n"
            "<localization>\r\nKey value &amp; more\r\n</localization>\r\n"
            "<uninstall_file path=\"" + native + "old.txt\"  />\r\n"
            "<uninstall_file path=\"" + native + "KEEP.txt\"  />\r\n"
            "<uninstall_folder path=\"" + native + "Gone\"><note>x</note></uninstall_folder>\r\n"
            "<remove_registry_key key=\"k\" />\r\n"
            "</uninstall>");
  // The old file and folder have to exist on the disk as well, since the pass deletes them below
  // and their entries are dropped for that reason.
  WriteFile("old.txt", "o");
  WriteFile("Gone/inside.txt", "i");
  EnterPass();
  ConflictManager& manager = ConflictManager::Get();
  const std::string root = ScopeFolder();
  ASSERT_EQ(manager.DeleteFile(1, root + "old.txt").code, 0);
  ASSERT_EQ(manager.DeleteFolder(1, root + "Gone").code, 0);
  // Differs from the listed KEEP.txt only in case. It counts as the same file, so the old entry
  // stays and no second one is added.
  ASSERT_EQ(manager.RegisterFile(1, root + "keep.txt", &normal_, &conflict_, false).code, 0);
  ASSERT_EQ(manager.RegisterFile(1, root + "new.txt", &normal_, &conflict_, false).code, 0);
  Made made;
  MakeOperation(made, "update_uninstall_data", {"path", "Uninstall.xml"});
  ASSERT_NE(made.op, nullptr);
  const InstallerStatus status = Run(made.op);
  ASSERT_EQ(status.code, 0) << status.message;
  // Kept parts come back from the parsed old file with plain line feeds and one space before the
  // closing slash; the added entry ends in a carriage return and line feed and has two spaces. The
  // entry for Gone disappears together with its child element, while the localization and the
  // registry line are kept. New entries go in just before the closing tag.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<uninstall product=\"Game &amp; Co 2\">\n"
      "<localization>\nKey value &amp; more\n</localization>\n"
      "\n"  // the line end after the dropped entry stays
      "<uninstall_file path=\"" + native + "KEEP.txt\" />\n"
      "\n"
      "<remove_registry_key key=\"k\" />\n"
      "<uninstall_file path=\"" + native + "new.txt\"  />\r\n"
      "</uninstall>";
  EXPECT_EQ(WorkingText("Uninstall.xml"), expected);
}

TEST_F(UninstallData, UpdateOfAnEmptyRootAndOfALongFile) {
  // The whole text is kept until it is written, however long the old file is.
  std::string many;
  // 400 entries without line breaks between them; the first and the last are looked for in the
  // result.
  for (int i = 0; i < 400; ++i) many += "<uninstall_file path=\"/games/file" + std::to_string(i) + ".dat\" />";
  WriteFile("Long.xml", "<uninstall product=\"P\">" + many + "</uninstall>");
  WriteFile("Empty.xml", "<uninstall product=\"P\"/>");
  EnterPass();
  ASSERT_EQ(ConflictManager::Get().RegisterFile(1, ScopeFolder() + "a.txt", &normal_, &conflict_, false).code, 0);
  Made longOne, emptyOne;
  MakeOperation(longOne, "update_uninstall_data", {"path", "Long.xml"});
  MakeOperation(emptyOne, "update_uninstall_data", {"path", "Empty.xml"});
  // Has to happen before Run handles the other operation, because the CreateAllObjects inside Run
  // creates the objects for both files. Afterwards only Execute is left to do for this one.
  ASSERT_EQ(longOne.op->ConflictCheck().code, 0);
  ASSERT_EQ(Run(emptyOne.op).code, 0);
  ASSERT_EQ(longOne.op->Execute().code, 0);
  const std::string entry = "<uninstall_file path=\"" + ToNativePath(ScopeFolder()) + "a.txt\"  />\r\n";
  // No product name is defined here, so the old "P" becomes empty. The self-closing root is opened
  // to take the new entry, and neither of the two updated data files is listed.
  EXPECT_EQ(WorkingText("Empty.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"\">\r\n" + entry + "</uninstall>");
  const std::string longText = WorkingText("Long.xml");
  EXPECT_GT(longText.size(), many.size());
  EXPECT_NE(longText.find("file399.dat\" />"), std::string::npos);
  EXPECT_NE(longText.find("file0.dat"), std::string::npos);
  EXPECT_NE(longText.find(entry + "</uninstall>"), std::string::npos);
}

TEST_F(UninstallData, NothingToUpdateAndBrokenOldFiles) {
  // Writing a file below this name makes Folder.xml a folder, which the update treats like a
  // missing file: code 0 and nothing done.
  WriteFile("Folder.xml/inside", "x");
  WriteFile("Broken.xml", "<uninstall><unclosed></uninstall>");
  EnterPass();
  struct Case {
    const char* path;
    int code;
  };
  for (const Case& c : {Case{"Missing.xml", 0}, Case{"Folder.xml", 0}, Case{"Broken.xml", 2}}) {
    SCOPED_TRACE(c.path);
    Made made;
    MakeOperation(made, "update_uninstall_data", {"path", c.path});
    ASSERT_NE(made.op, nullptr);
    const InstallerStatus status = Run(made.op);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_EQ(status.action.code, kActionNone);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("Missing.xml")));
  // The broken file gives a warning only, and the original keeps its text.
  EXPECT_EQ(Read("Broken.xml"), "<uninstall><unclosed></uninstall>");
  // Nothing registered for what is not a file.
  EXPECT_EQ(ConflictManager::Get().GetObjectType(1, ScopeFolder() + "Missing.xml"), ConflictManager::typeNothing);
  // Without a target folder nothing is looked at.
  GetInstallerState().targetPath.clear();
  Made made;
  // With a target folder this same file gave code 2 in the loop above, so two zeros show that it
  // was not read.
  MakeOperation(made, "update_uninstall_data", {"path", "Broken.xml"});
  EXPECT_EQ(made.op->ConflictCheck().code, 0);
  EXPECT_EQ(made.op->Execute().code, 0);
}

// Another user swaps the old file for a link to a file of root's once the install has checked it (a
// member of a shared install's group can): the update reads nothing through the link (neither the
// path's join nor the read, which goes through a descriptor of its own), says so, and the new data
// holds none of that file's entries.
TEST_F(UninstallData, AnOldFileSwappedForAnotherUsersLinkIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the link to another user";
  const std::string secret = Path("secret.xml");
  // The stream is a temporary that closes at the end of the statement, so the text is on the disk
  // before the link leads to it.
  std::ofstream(secret) << "<uninstall product=\"P\"><uninstall_file path=\"/root/only-root-knows\" /></uninstall>";
  WriteFile("Uninstall.xml", "<uninstall product=\"P\"></uninstall>");
  EnterPass();
  ASSERT_EQ(ConflictManager::Get().RegisterFile(1, ScopeFolder() + "a.txt", &normal_, &conflict_, false).code, 0);
  Made made;
  MakeOperation(made, "update_uninstall_data", {"path", "Uninstall.xml"});
  ASSERT_NE(made.op, nullptr);
  // The steps of Run are written out because the swap has to fall between creating the objects and
  // Execute, after the old file has been checked.
  ASSERT_EQ(made.op->ConflictCheck().code, 0);
  std::vector<InstallerStatus> errors;
  ConflictManager::Get().CreateAllObjects(errors);
  ASSERT_TRUE(errors.empty());
  // The place where the file's content from before pass 1 lies, which the update reads as its old
  // data.
  const std::string old = ToNativePath(ConflictManager::Get().GetWorkingPathBeforePass(1, ScopeFolder() + "Uninstall.xml"));
  ASSERT_EQ(unlink(old.c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), old.c_str()), 0);
  // lchown acts on the link itself; chown would follow it and change the owner of the file behind
  // it.
  ASSERT_EQ(lchown(old.c_str(), 65534, 65534), 0);
  const InstallerStatus status = made.op->Execute();
  EXPECT_EQ(status.code, 2) << status.message;
  // Code 2 alone could also mean an unreadable old file, as with Broken.xml, so the text has to
  // name the link as the reason.
  EXPECT_NE(status.message.find("symbolic link"), std::string::npos) << status.message;
  EXPECT_EQ(WorkingText("Uninstall.xml").find("only-root-knows"), std::string::npos);
}

TEST_F(UninstallData, AttributesAndEstimates) {
  for (const char* tag : {"create_uninstall_data", "update_uninstall_data"}) {
    SCOPED_TRACE(tag);
    Made empty;
    // An element without a path is still made; the missing path is reported only by Validate.
    MakeOperation(empty, tag, {});
    ASSERT_NE(empty.op, nullptr);
    EXPECT_EQ(empty.op->Validate().code, 3);
    EXPECT_NE(empty.op->Validate().message.find("Path not specified."), std::string::npos);
    EXPECT_EQ(empty.op->CalculateDiskSpaceAndInstallDuration().code, 0);
    // The estimate needs no path and no file: it is a fixed 65536 bytes on the disk with a weight
    // of four times that, the same for both elements.
    EXPECT_EQ(empty.op->weight, 262144.0f);
    EXPECT_EQ(empty.op->diskSize, 65536u);
    Made other;
    MakeOperation(other, tag, {"path", "U.xml", "name", "x"});
    EXPECT_EQ(other.status.code, 3);
  }
}

TEST_F(UninstallData, AFileSizeLimitFailsTheWriteAndSaysSo) {
  // The writer in a child whose files may not grow beyond 100 bytes: the status is an error, never
  // success with a cut file.
  for (int i = 0; i < 50; ++i) GetInstallerLocalization().Define(("Key" + std::to_string(i)).c_str(), "value");
  EnterPass();
  Made made;
  MakeOperation(made, "create_uninstall_data", {"path", "Uninstall.xml"});
  ASSERT_NE(made.op, nullptr);
  ASSERT_EQ(made.op->ConflictCheck().code, 0);
  std::vector<InstallerStatus> errors;
  ConflictManager::Get().CreateAllObjects(errors);
  ASSERT_TRUE(errors.empty());
  // Only the child lowers its limit. In the test process the lowered hard limit would stay in
  // force for the tests that follow.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // Execute can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const InstallerStatus status = made.op->Execute();
    // _exit leaves at once, without running the exit handlers or the rest of the test program a
    // second time. The exit code carries the verdict: 0 if Execute returned an error of 3 or more,
    // otherwise 1.
    _exit(status.code >= 3 ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  // The child must have ended by itself with 0; being killed by a signal fails the test as well.
  EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
}

}  // namespace
