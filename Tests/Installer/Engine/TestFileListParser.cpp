/*
 * Feeds small XML file lists to the installer's file-list parser and checks which operations reach
 * the engine, in what order and with which attributes. Recording factories are registered for the
 * tags in kTags; they turn each tag and its attributes into the text of a RecordedOperation, which
 * Operations reads back as a list of strings. Parse writes the XML to a scratch file and loads it
 * into the fixture's own engine, and tests that compare several lists clear that engine between
 * loads. Behaviours lets a test script what a tag's factory and operation return. It is shared by
 * the whole process, so SetUp empties it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/OtherUser.h"

namespace {

using EngineTest::EngineFixture;

// An operation made by a recording factory: what it was made as, and the attributes it was given.
class RecordedOperation : public FileOperation {
 public:
  // The one phaseStatus answers both Validate and Execute, so a scripted failure turns up in both
  // phases.
  RecordedOperation(std::string text, InstallerStatus phaseStatus)
      : text_(std::move(text)), phaseStatus_(std::move(phaseStatus)) {}
  InstallerStatus Validate() override { return Run(); }
  InstallerStatus Execute() override { return Run(); }
  const std::string& text() const { return text_; }

 private:
  // The non-fatal scope's pair enters and leaves its block, as the real one does.
  InstallerStatus Run() {
    // The whole text is compared, so this works for a nonfatal tag without attributes; with one,
    // the text would go on with a bracket and no block would be entered. Each phase that runs the
    // operations enters and leaves the block once, which keeps the two calls balanced.
    if (text_ == "nonfatal") GetInstallerState().EnterNonfatal();
    if (text_ == "/nonfatal") GetInstallerState().LeaveNonfatal();
    return phaseStatus_;
  }

  std::string text_;
  InstallerStatus phaseStatus_;
};

// What the factory of a tag does besides recording.
struct FactoryBehaviour {
  // When false, op is left as the parser passed it in, which is how a factory that makes nothing
  // is played.
  bool giveOperation = true;
  InstallerStatus status;       // of the factory
  InstallerStatus phaseStatus;  // of the operation's Validate and Execute
};
// Keyed by tag name, and one entry serves both the opening and the closing factory of that tag. A
// tag without an entry gets the defaults: an operation is made and both statuses are default ones.
std::map<std::string, FactoryBehaviour>& Behaviours() {
  static std::map<std::string, FactoryBehaviour> behaviours;
  return behaviours;
}
int gFactoryCalls = 0;

// Every tag the parser hands to factories.
constexpr const char* kTags[] = {
    "install", "pass", "nonfatal", "archive", "source", "target", "base", "disc", "repack_into", "repack", "delete",
    "create_folder", "create_shortcut", "registry_key", "remove_registry_key", "add_remove_programs",
    "update_add_remove_programs_version", "create_uninstall_data", "update_uninstall_data", "must_exist", "log",
    "warn", "flunk", "progress", "pad_install_size", "launch_on_shutdown", "install_directx",
    "register_file_association", "register_games_explorer", "play_task", "support_task",
    "windows_firewall_add_app", "create_streaming_manifest"};

// Sets op before returning the status, so that an entry can hand back an operation and an error
// together. The operation comes from new and is the caller's from then on. Looking up the tag adds
// a default entry when the test has scripted none.
InstallerStatus Make(const std::string& text, const std::string& tag, FileOperation*& op) {
  ++gFactoryCalls;
  const FactoryBehaviour behaviour = Behaviours()[tag];
  if (behaviour.giveOperation) op = new RecordedOperation(text, behaviour.phaseStatus);
  return behaviour.status;
}

// The factories are plain function pointers and are not told their tag, so each tag gets its own
// instantiation, with the index naming it. Attributes are a flat array of name, value, name,
// value, ended by a null name: input0, a, to, b, null for repack becomes "repack(input0=a to=b)".
// A null or empty array gives the bare tag.
template <size_t I>
InstallerStatus CreateRecorded(FileOperation*& op, FileOperationAttributes attributes) {
  std::string text = kTags[I];
  if (attributes != nullptr && attributes[0] != nullptr) {
    text += "(";
    // Steps over two entries at a time, so each name has to be followed by a value that is not
    // null.
    for (const char** pair = attributes; pair[0] != nullptr; pair += 2) {
      if (pair != attributes) text += " ";
      text += std::string(pair[0]) + "=" + pair[1];
    }
    text += ")";
  }
  return Make(text, kTags[I], op);
}

// Marks the end of a scope with a slash, as in "/archive". It is registered for each tag in the
// table, also for those that have no closing operation, so a missing "/repack" in a result shows
// the parser's decision and not an absent factory.
template <size_t I>
InstallerStatus CloseRecorded(FileOperation*& op) {
  return Make(std::string("/") + kTags[I], kTags[I], op);
}

// The fold over the comma operator makes one registration call per index, in table order.
template <size_t... I>
bool RegisterAll(std::index_sequence<I...>) {
  (RegisterFileOperationFactories(kTags[I], &CreateRecorded<I>, &CloseRecorded<I>), ...);
  return true;
}
// The bool is there so that the registration runs while this variable is initialized, ahead of the
// tests; SetUp refers to it.
const bool gRegistered = RegisterAll(std::make_index_sequence<std::size(kTags)>());

std::vector<std::string> gPatchListReads;
// Stands in for reading a real patch list: it notes the archive's display name and returns a
// default status, so the test archives need no patch list inside.
InstallerStatus RecordPatchListRead(InstallerPatchList*, ArchiveHandle archive) {
  gPatchListReads.push_back(GetArchiveDisplayName(archive));
  return InstallerStatus();
}

// Each test has an engine_ of its own, but conditions, product data, symbols and the repack
// services belong to the process, so TearDown puts them back.
class FileListParserTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(gRegistered);
    Behaviours().clear();
    gFactoryCalls = 0;
    gPatchListReads.clear();
    RepackServices services;
    services.readInstallerPatchList = &RecordPatchListRead;
    SetRepackServices(services);
    Conditions::ResetForTesting();
  }
  void TearDown() override {
    engine_.Clear();
    SetRepackServices(RepackServices());
    Conditions::ResetForTesting();
    GetInstallerProductData().Clear();
    GetSymbols().Clear();
    EngineFixture::TearDown();
  }

  // Each load gets a file name of its own, InstallerFileList-1.xml, InstallerFileList-2.xml and so
  // on, since one test may load several lists.
  InstallerStatus Parse(const std::string& xml) {
    const std::string path = At("InstallerFileList-" + std::to_string(++loads_) + ".xml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the parser opens it.
    std::ofstream(path, std::ios::binary) << xml;
    return ParseFileListFromFile(path.c_str(), engine_);
  }
  std::vector<std::string> Operations() const {
    std::vector<std::string> texts;
    for (size_t i = 0; i < engine_.GetCount(); ++i) {
      // The cast is unchecked. It relies on the operations in engine_ having been made by Make,
      // which holds as long as the tags used in the lists are those in kTags.
      texts.push_back(static_cast<RecordedOperation*>(engine_.GetOperation(i))->text());
    }
    return texts;
  }
  // Returns a copy made under the log's mutex, so that a test can compare it after the lock is
  // gone.
  std::vector<std::string> LogEntries() {
    std::lock_guard<std::mutex> lock(EngineTest::Log().mutex);
    return EngineTest::Log().entries;
  }

  InstallerEngine engine_;
  int loads_ = 0;
};

using Ops = std::vector<std::string>;

TEST_F(FileListParserTest, ScopesBracketTheirContentAndFalseConditionsCreateNothing) {
  // Condition A is not set, so the first repack adds nothing, whatever its attributes are. The
  // install element brings a pass along although the XML has none, and that pass gets no closing
  // entry.
  const InstallerStatus status = Parse(
      "<install>\n"
      "  <archive path=\"Data.vka\">\n"
      "    <if true_condition=\"A\"><repack input0=\"skipped\" bogus=\"never parsed\"/></if>\n"
      "    <repack input0=\"kept\"/>\n"
      "  </archive>\n"
      "</install>\n");
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_EQ(Operations(), (Ops{"install", "pass", "archive(path=Data.vka)", "repack(input0=kept)", "/archive", "/install"}));
}

TEST_F(FileListParserTest, TheInstallEpilogueWritesUninstallDataOnWindowsOnly) {
  struct Case {
    const char* what;
    bool win32;
    bool baseKey;
    Ops operations;
  };
  // Without Win32 nothing stands between the pass and the closing install. With it, a target scope
  // for the uninstall location surrounds one operation on Uninstall.xml: it creates the data when
  // BaseUninstallRegistryKey is not defined and updates it when it is.
  const Case cases[] = {
      {"not Windows", false, false, {"install", "pass", "/install"}},
      {"Windows, new uninstall data", true, false,
       {"install", "pass", "target(location=uninstall)", "create_uninstall_data(path=Uninstall.xml)", "/target",
        "/install"}},
      {"Windows, existing uninstall key", true, true,
       {"install", "pass", "target(location=uninstall)", "update_uninstall_data(path=Uninstall.xml)", "/target",
        "/install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.Clear();
    Conditions::Set("Win32", c.win32);
    // Cleared for each row, so that the presence of the key depends on baseKey alone.
    GetInstallerProductData().Clear();
    if (c.baseKey) GetInstallerProductData().Define("BaseUninstallRegistryKey", "Software\\Kestrune");
    EXPECT_EQ(Parse("<install/>").code, StatusOk);
    EXPECT_EQ(Operations(), c.operations);
  }
  // A multi-pass install has neither the implicit pass nor the epilogue.
  engine_.Clear();
  // Win32 is still set from the last row, so the absence of the uninstall scope comes from the
  // element and not from the platform. The element is recorded as plain install, and the two
  // passes are the two that were written.
  EXPECT_EQ(Parse("<multipass_install><pass/><pass/></multipass_install>").code, StatusOk);
  EXPECT_EQ(Operations(), (Ops{"install", "pass", "pass", "/install"}));
}

TEST_F(FileListParserTest, ElementsWithoutACloseAddNothingAtTheirEndTag) {
  // pass, repack and delete have closing factories registered, yet their end tags add nothing,
  // whether written out or not; nonfatal and the install element do add an entry. preallocate is
  // not in kTags: the parser accepts it without an error and makes no operation.
  EXPECT_EQ(Parse("<multipass_install><pass></pass><repack input0=\"a\"></repack><delete path=\"b\"></delete>"
                  "<preallocate/><nonfatal><log text=\"x\"/></nonfatal></multipass_install>")
                .code,
            StatusOk);
  EXPECT_EQ(Operations(),
            (Ops{"install", "pass", "repack(input0=a)", "delete(path=b)", "nonfatal", "log(text=x)", "/nonfatal", "/install"}));
}

TEST_F(FileListParserTest, UnknownElementsAreErrorsAndParsingGoesOn) {
  struct Case {
    const char* xml;
    const char* name;
  };
  // Element names are case-sensitive: Repack is unknown although repack is registered. In both
  // rows the good repack after the unknown element is still created and the install scope still
  // closes.
  const Case cases[] = {
      {"<install><Repack input0=\"a\"/><repack input0=\"b\"/></install>", "Repack"},
      {"<install><uninstall_entire_folder path=\"x\"/><repack input0=\"b\"/></install>", "uninstall_entire_folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.Clear();
    const InstallerStatus status = Parse(c.xml);
    EXPECT_EQ(status.code, StatusError);
    EXPECT_EQ(status.message, std::string("Unrecognized attribute \"") + c.name + "\". (AttributeParser::Parse)");
    EXPECT_EQ(Operations(), (Ops{"install", "pass", "repack(input0=b)", "/install"}));
  }
}

TEST_F(FileListParserTest, WhatAFactoryHandsBack) {
  // An error with an operation: the operation is kept and the error is the load's result.
  Behaviours()["flunk"] = FactoryBehaviour{true, EngineTest::Error("bad attribute"), InstallerStatus()};
  // Neither an operation nor an error: the parse error naming the line.
  Behaviours()["log"] = FactoryBehaviour{false, InstallerStatus(), InstallerStatus()};
  const InstallerStatus status = Parse("<multipass_install>\n<flunk/>\n\n<log/>\n</multipass_install>");
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.message,
            FormatLocalizedString("Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", 4u));
  EXPECT_EQ(Operations(), (Ops{"install", "flunk", "/install"}));
}

TEST_F(FileListParserTest, MalformedXmlKeepsTheOperationsReadBeforeIt) {
  // The second repack tag is broken off by the start of another tag. The parser stops there, so
  // the end of the install is not reached and no closing entry follows.
  const InstallerStatus status = Parse("<multipass_install><repack input0=\"a\"/><repack </multipass_install>");
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(Operations(), (Ops{"install", "repack(input0=a)"}));
}

TEST_F(FileListParserTest, ReplaceDefinesSymbolsForTheRestOfTheLoadOnly) {
  GetSymbols().Define("Base", "C");
  // A replacement may use symbols defined earlier, by the test or by the same list: Base gives C,
  // Root gives C:\Games, and so Data comes out as C:\Games\Data.
  EXPECT_EQ(Parse("<multipass_install><replace symbol=\"Root\" with=\"{Base}:\\Games\"/>"
                  "<replace symbol=\"Data\" with=\"{Root}\\Data\"/></multipass_install>")
                .code,
            StatusOk);
  EXPECT_EQ(GetSymbols().Expand("{Data}"), "C:\\Games\\Data");
  // The next load reverts the file-list symbols to their defaults.
  EXPECT_EQ(Parse("<multipass_install/>").code, StatusOk);
  // Expand leaves an unknown symbol in its braces, which shows here that Data is gone. Base was
  // defined outside a file list and keeps its value.
  EXPECT_EQ(GetSymbols().Expand("{Data}"), "{Data}");
  EXPECT_EQ(GetSymbols().Expand("{Base}"), "C");

  const InstallerStatus missing = Parse("<replace with=\"x\"/>");
  EXPECT_EQ(missing.code, StatusError);
  EXPECT_EQ(missing.message, "A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n");
  // An attribute other than symbol and with makes the whole tag fail, and S stays undefined
  // although its name was given.
  EXPECT_EQ(Parse("<replace symbol=\"S\" bogus=\"x\"/>").code, StatusError);
  EXPECT_EQ(GetSymbols().Expand("{S}"), "{S}");
  // Inside a false condition nothing is defined.
  EXPECT_EQ(Parse("<if true_condition=\"Unset\"><replace symbol=\"Hidden\" with=\"1\"/></if>").code, StatusOk);
  EXPECT_EQ(GetSymbols().Expand("{Hidden}"), "{Hidden}");
}

TEST_F(FileListParserTest, MoveBecomesADeleteAndARepackIntoAFileTarget) {
  GetSymbols().Define("Src", "Old");
  struct Case {
    const char* what;
    const char* attributes;
    Ops operations;
  };
  // A move turns into a delete of the source and, inside a file target, a repack from the source
  // to the new place. Symbols in the paths are expanded, so {Src}\a.txt becomes Old\a.txt.
  // optional="1" also puts a nonfatal scope around the repack, while "0" is just handed to the
  // delete. An attribute that was not given is left out, as with to in the last row.
  const Case cases[] = {
      {"not optional", "from=\"{Src}\\a.txt\" to=\"New\\a.txt\" optional=\"0\"",
       {"delete(type=file path=Old\\a.txt optional=0 __use_source_path__=1)", "repack_into(type=file)",
        "repack(input0=Old\\a.txt to=New\\a.txt size=1?)", "/repack_into"}},
      {"optional", "from=\"a\" to=\"b\" optional=\"1\"",
       {"delete(type=file path=a optional=1 __use_source_path__=1)", "repack_into(type=file)", "nonfatal",
        "repack(input0=a to=b size=1?)", "/nonfatal", "/repack_into"}},
      {"empty values left out", "from=\"a\"",
       {"delete(type=file path=a __use_source_path__=1)", "repack_into(type=file)", "repack(input0=a size=1?)",
        "/repack_into"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.Clear();
    const InstallerStatus status = Parse(std::string("<move\n") + c.attributes + "/>");
    EXPECT_EQ(status.code, StatusWarning);
    EXPECT_EQ(status.message,
              FormatLocalizedString("The <move> tag is deprecated. (Used on line %d of the installer file list.) "
                                    "{ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                                    1));
    EXPECT_EQ(Operations(), c.operations);
  }

  // Skipped: still the warning, nothing created.
  engine_.Clear();
  EXPECT_EQ(Parse("<if true_condition=\"Unset\">\n<move from=\"a\" to=\"b\"/></if>").code, StatusWarning);
  EXPECT_TRUE(Operations().empty());
  // A name outside the table: the handler's own error in place of the warning.
  const InstallerStatus bad = Parse("<move from=\"a\" size=\"3\"/>");
  EXPECT_EQ(bad.code, StatusError);
  EXPECT_EQ(bad.message, FormatLocalizedString("Unrecognized attribute \"%s\". {ContactTechSupport} (%s)", "size",
                                               "FileListParser::SynthesizeMoveOp"));
}

TEST_F(FileListParserTest, CopyAndExtractBecomeARepackIntoAFileTarget) {
  struct Case {
    const char* xml;
    Ops operations;
  };
  // The attributes are divided up: conflict and uninstall go to the target scope, while to and
  // size go to the repack, where from is renamed input0. type_and_creator becomes an option of the
  // scope, options=type_and_creator/TEXTttxt, and is dropped when empty. extract already calls its
  // source input0.
  const Case cases[] = {
      {"<copy from=\"a\" to=\"b\" size=\"10\" type_and_creator=\"TEXTttxt\" conflict=\"replace\" uninstall=\"0\"/>",
       {"repack_into(type=file conflict=replace uninstall=0 options=type_and_creator/TEXTttxt)",
        "repack(input0=a to=b size=10)", "/repack_into"}},
      {"<extract input0=\"a\" to=\"b\" type_and_creator=\"\"/>",
       {"repack_into(type=file)", "repack(input0=a to=b)", "/repack_into"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    engine_.Clear();
    const InstallerStatus status = Parse(c.xml);
    EXPECT_EQ(status.code, StatusWarning);
    // copy and extract share one handler, so both warnings carry its name.
    EXPECT_NE(status.message.find("(FileListParser::SynthesizeCopyOp)"), std::string::npos);
    EXPECT_EQ(Operations(), c.operations);
  }
  // optional is an attribute of move; on a copy it is an error.
  EXPECT_EQ(Parse("<copy from=\"a\" optional=\"1\"/>").code, StatusError);
}

// Reports each file it is asked about as partial, which lets a test reach the path where a reuse
// archive is opened and then turned down.
class PartialEverything : public StreamingServices {
 public:
  bool IsPartialFile(Kestrune::File::PosixFile* file) override { return file != nullptr; }
};

// One repack target at a time: a repack_into inside another (written, or made for a <copy>) is refused
// while parsing with the line that opens it; its end makes nothing, and the outer scope ends where it
// was written. Scopes one after the other, also in the two branches of a condition, are fine.
TEST_F(FileListParserTest, ARepackIntoScopeInsideAnotherIsRefusedWithItsLine) {
  // line is where the inner scope opens: in the first row that is the fifth line, counting the
  // empty one before it. The contents of a refused scope are still recorded, so repack b stands
  // between a and c in the outer scope. A false condition does not excuse the nesting. In the last
  // row A is unset, so the else branch gives the fork scope.
  struct Case {
    const char* what;
    const char* xml;
    uint32_t line;  // 0: accepted
    Ops operations;
  } cases[] = {
      {"nested", "<multipass_install>\n<repack_into type=\"vka\">\n<repack input0=\"a\"/>\n\n"
                 "<repack_into type=\"file\"><repack input0=\"b\"/></repack_into>\n<repack input0=\"c\"/>\n"
                 "</repack_into>\n<repack input0=\"d\"/></multipass_install>",
       5, Ops{"install", "repack_into(type=vka)", "repack(input0=a)", "repack(input0=b)", "repack(input0=c)",
              "/repack_into", "repack(input0=d)", "/install"}},
      {"nested in a false condition", "<multipass_install><repack_into type=\"vka\">\n<if true_condition=\"A\">"
                                      "<repack_into type=\"file\"/></if></repack_into></multipass_install>",
       2, Ops{"install", "repack_into(type=vka)", "/repack_into", "/install"}},
      {"copy inside", "<multipass_install><repack_into type=\"vka\">\n\n<copy from=\"x\" to=\"y\"/>"
                      "</repack_into></multipass_install>",
       3, Ops{"install", "repack_into(type=vka)", "repack(input0=x to=y)", "/repack_into", "/install"}},
      {"one after the other", "<multipass_install><repack_into type=\"vka\"/><if true_condition=\"A\"><then>"
                              "<repack_into type=\"file\"/></then><else><repack_into type=\"fork\"/></else></if>"
                              "</multipass_install>",
       0, Ops{"install", "repack_into(type=vka)", "/repack_into", "repack_into(type=fork)", "/repack_into", "/install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.Clear();
    const InstallerStatus status = Parse(c.xml);
    if (c.line == 0) {
      EXPECT_FALSE(status.IsError()) << status.message;
    } else {
      EXPECT_EQ(status.code, StatusError);
      EXPECT_NE(status.message.find(FormatString("on line %u of the installer file list", c.line)), std::string::npos)
          << status.message;
      EXPECT_NE(status.message.find("(FileListParser::CreateOp)"), std::string::npos);
    }
    EXPECT_EQ(Operations(), c.operations);
  }
}

TEST_F(FileListParserTest, ReuseArchivesOpenBelowTheOriginalInstallFolder) {
  const std::string folder = At("installed");
  std::filesystem::create_directories(folder);
  const std::string archivePath = MakeArchiveFile("installed/Old.vka");
  GetSymbols().Define("OriginalInstallPath", folder);
  InstallerState& state = GetInstallerState();

  // The second archive does not exist. That is no error and leaves no log entry; the one entry
  // expected below is for Old.vka, its path joined to the folder with a backslash.
  EXPECT_EQ(Parse("<then><reuse_archive path=\"Old.vka\"/><reuse_archive path=\"Missing.vka\"/></then>").code, StatusOk);
  ASSERT_EQ(state.reuseArchives.size(), 1u);
  EXPECT_EQ(state.reuseArchives[0].sequence, kReuseArchiveSequence);
  EXPECT_EQ(state.archiveSequence, 6002u);  // each element advances the counter, opened or not
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"Loaded reuse archive " + folder + "\\Old.vka."}));
  state.ClearReuseArchives();
  // Puts the counter back to the value it had before the two elements moved it to 6002.
  state.archiveSequence = 6000;

  // An archive the streaming layer is still filling is closed again and not used.
  PartialEverything partial;
  SetStreamingServices(&partial);
  EXPECT_EQ(Parse("<reuse_archive path=\"Old.vka\"/>").code, StatusOk);
  EXPECT_TRUE(state.reuseArchives.empty());
  SetStreamingServices(nullptr);
  // 0 means that no open archive has this path, so the partial one really was closed and not
  // merely left out of the list.
  EXPECT_EQ(SFileFindOpenArchive(archivePath.c_str()), 0u);

  const InstallerStatus missing = Parse("<reuse_archive/>");
  EXPECT_EQ(missing.message, "A reuse archive tag is missing its path. {ContactTechSupport} (FileListParser::ReuseArchive)\n");
}

TEST_F(FileListParserTest, PatchArchivesOpenBelowTheSourceFolderAndReadTheirPatchList) {
  const std::string archivePath = MakeArchiveFile("Patch.vka");
  // The source path is given with its closing slash, so that adding the file name gives exactly
  // the path that MakeArchiveFile returned and the log entry shows.
  InstallerMain::SetSourcePath((root_ + "/").c_str());
  InstallerState& state = GetInstallerState();

  EXPECT_EQ(Parse("<then><patch_archive path=\"Patch.vka\"/><patch_archive path=\"Absent.vka\"/></then>").code, StatusOk);
  ASSERT_EQ(state.patchArchives.size(), 1u);
  EXPECT_EQ(state.patchArchives[0].sequence, kPatchArchiveSequence);
  // One read for two elements: the patch list is asked for when an archive has been opened, and
  // Absent.vka was not.
  EXPECT_EQ(gPatchListReads.size(), 1u);
  ASSERT_EQ(LogEntries().size(), 1u);
  EXPECT_EQ(LogEntries()[0], "Loaded patch archive " + archivePath + ".");
  state.ClearPatchArchives();

  // An empty path is treated like a missing one.
  const InstallerStatus missing = Parse("<patch_archive path=\"\"/>");
  EXPECT_EQ(missing.message, "A patch archive tag is missing its path. {ContactTechSupport} (FileListParser::PatchArchive)\n");
}

// Patch and reuse archives are only read: root-owned read-only ones (files 0444, folders 0555, as on a
// disc or in another user's files) open for an unprivileged user's run. The user's run is this test
// again, in a fresh process of the test binary run as nobody, given the scratch folder that holds them.
TEST_F(FileListParserTest, ReadOnlyPatchAndReuseArchivesOpenForAnotherUser) {
  // The child process takes this branch. The variable names the folder prepared by the parent, and
  // the return keeps the child from going on to start a process of its own.
  if (const char* given = getenv("KESTRUNE_OTHER_USER_SCRATCH")) {
    const std::string scratch = given;
    InstallerMain::SetSourcePath((scratch + "/medium/").c_str());
    GetSymbols().Define("OriginalInstallPath", scratch + "/installed");
    EXPECT_EQ(ParseFileListFromFile((scratch + "/InstallerFileList.xml").c_str(), engine_).code, StatusOk);
    EXPECT_EQ(GetInstallerState().patchArchives.size(), 1u);
    EXPECT_EQ(GetInstallerState().reuseArchives.size(), 1u);
    return;
  }
  // The link is resolved now, because in the shell command below /proc/self/exe would name the
  // shell and not this test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string why = TestSupport::WhyNoRunAsOtherUser(self);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::SharedScratch scratch;
  ASSERT_TRUE(scratch.Ready());
  const std::string medium = scratch.Root() + "/medium", installed = scratch.Root() + "/installed";
  std::filesystem::create_directories(medium);
  std::filesystem::create_directories(installed);
  std::filesystem::copy_file(MakeArchiveFile("Patch.vka"), medium + "/Patch.vka");
  std::filesystem::copy_file(MakeArchiveFile("Old.vka"), installed + "/Old.vka");
  ASSERT_TRUE(TestSupport::MakeRootReadOnly(medium) && TestSupport::MakeRootReadOnly(installed));
  // The temporary stream closes at the end of the statement, so the list is complete before the
  // child reads it.
  std::ofstream(scratch.Root() + "/InstallerFileList.xml")
      << "<then><patch_archive path=\"Patch.vka\"/><reuse_archive path=\"Old.vka\"/></then>";
  // The filter is built from the running test's own names, so the child runs exactly this test and
  // a renamed test needs no change here.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // exec lets the test binary take the place of the shell, so the code compared with 0 is the
  // binary's own. Its output is thrown away; when the child fails, the details have to be found by
  // running it by hand.
  EXPECT_EQ(TestSupport::RunAsNobody("KESTRUNE_OTHER_USER_SCRATCH=" + TestSupport::ShellQuoted(scratch.Root()) +
                                     " exec " + TestSupport::ShellQuoted(self) + " " + filter + " > /dev/null"),
            0);
}

// Archive paths of the file list are outside input: they never leave their folder.
TEST_F(FileListParserTest, ArchivePathsThatLeaveTheirFolderAreRefused) {
  std::filesystem::create_directories(At("inside"));
  // The archive really exists, one level above the folder the paths are resolved in, so the first
  // three paths cannot fail merely because there is no file.
  MakeArchiveFile("Outside.vka");
  GetSymbols().Define("OriginalInstallPath", At("inside"));
  InstallerMain::SetSourcePath((At("inside") + "/").c_str());
  // The paths climb out with either kind of slash, climb out after going down first
  // (sub/../../Outside.vka ends one level above the folder), start at the root with either slash,
  // or name a drive.
  const char* paths[] = {"..\\Outside.vka", "../Outside.vka", "sub/../../Outside.vka", "/etc/passwd",
                         "\\Outside.vka", "c:\\Outside.vka"};
  for (const char* element : {"reuse_archive", "patch_archive"}) {
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(element) + " " + path);
      const InstallerStatus status = Parse(std::string("<") + element + " path=\"" + path + "\"/>");
      EXPECT_EQ(status.code, StatusError);
      EXPECT_NE(status.message.find("leaves its folder"), std::string::npos) << status.message;
    }
  }
  EXPECT_TRUE(GetInstallerState().reuseArchives.empty());
  EXPECT_TRUE(GetInstallerState().patchArchives.empty());
  // An empty list shows that no refused patch archive got as far as having its patch list read.
  EXPECT_TRUE(gPatchListReads.empty());
}

TEST_F(FileListParserTest, ReadsTheFileListFromAnArchive) {
  const std::string xml = "<install><repack input0=\"from archive\"/></install>";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchive(At("Data.vka").c_str(), 0, 0, &archive, nullptr));
  IOUnit* unit = nullptr;
  // The size is fixed when the file is created, so the write that follows has to supply just as
  // many bytes as announced here.
  ASSERT_TRUE(SFileCreateFile(archive, "InstallerFileList.xml", static_cast<uint32_t>(xml.size()), 0, &unit));
  ASSERT_TRUE(SFileWriteFile(unit, xml.data(), static_cast<uint32_t>(xml.size())));
  // The file is finished and released before the parse, while the archive stays open, because the
  // parser is given its handle and not a path.
  ASSERT_TRUE(IOUnit::Release(unit));
  const InstallerStatus status = ParseFileListFromArchive(archive, "InstallerFileList.xml", engine_);
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_EQ(Operations(), (Ops{"install", "pass", "repack(input0=from archive)", "/install"}));
  // The parser leaves the archive open, so closing it remains the caller's task and has to succeed
  // here.
  EXPECT_TRUE(SFileCloseArchive(archive));
}

// A parsed file list runs through the six phases: the scopes open in each phase, an error inside a
// non-fatal block is tolerated, and cancelAt stops the executing phase.
TEST_F(FileListParserTest, AParsedListRunsThroughThePhases) {
  EngineTest::EnsurePools();
  // Fails when validated and executed, inside its non-fatal block.
  Behaviours()["flunk"] = FactoryBehaviour{true, InstallerStatus(), EngineTest::Error("tolerated")};
  ASSERT_EQ(Parse("<install><archive path=\"a\"><repack input0=\"1\"/><nonfatal><flunk/></nonfatal>"
                  "<repack input0=\"2\"/></archive></install>")
                .code,
            StatusOk);
  // The ten are install, pass, archive, repack, nonfatal, flunk, the closing nonfatal, repack, and
  // the closing archive and install.
  ASSERT_EQ(engine_.GetCount(), 10u);
  InstallerStatusList errors;
  EXPECT_TRUE(engine_.Validate(errors));
  EXPECT_TRUE(engine_.CalculateDiskSpaceAndInstallDuration(errors));
  EXPECT_TRUE(engine_.ConflictCheck(errors));
  EXPECT_TRUE(engine_.Preflight(errors));
  // Set after the four earlier phases, so that they run to their end and the stop falls into
  // Execute.
  EngineTest::SetCancelAt("50");
  EXPECT_FALSE(engine_.Execute(errors));
  EXPECT_TRUE(engine_.IsStopRequested());
  // Equal shares of a tenth: the executing phase stops once half of it is done.
  EXPECT_NEAR(GetProgressRangeStack().GetPosition(), 0.5f, 0.1001f);
  // Neither the tolerated failure nor the stop is added to the list, so it is the false from
  // Execute, together with the stop flag, that tells a stopped run from a finished one.
  EXPECT_TRUE(errors.empty());
}

}  // namespace
