// Repack target scopes: the attributes, validation of the streamed kind, the target each phase makes
// and releases, the write-cache backup path, containers that would leave the target folder, the end of
// a scope without a target, the end-of-phase release, and an archive scope whose empty files and delete
// markers land in a new archive that the archive library reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../Operations/ScopeTestSupport.h"
#include "Engine/Conditions.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/RepackTargetScopes.h"
#include "Repack/VKATarget.h"
#include "Repack/VKAWrappers.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

class RepackTargetScopes : public ScopeTest::ScopeFixture {
 protected:
  OpenRepackTarget* MakeOpen(Made& made, const std::vector<const char*>& attributes) {
    MakeOperation(made, "repack_into", attributes);
    return dynamic_cast<OpenRepackTarget*>(made.op);
  }
};

TEST_F(RepackTargetScopes, Attributes) {
  GetSymbols().Define("Size", "1000");
  struct Case {
    std::vector<const char*> attributes;
    int32_t type;
    uint32_t size;
    bool estimated;
    uint32_t first;
    uint32_t last;
    int32_t code;
  } cases[] = {
      {{"type", "vka"}, OpenRepackTarget::kArchive, OpenRepackTarget::kNoSize, false, 0, 0xFFFFFFFFu, 0},
      {{"type", "file"}, OpenRepackTarget::kFile, OpenRepackTarget::kNoSize, false, 0, 0xFFFFFFFFu, 0},
      {{"type", "fork"}, OpenRepackTarget::kFork, OpenRepackTarget::kNoSize, false, 0, 0xFFFFFFFFu, 0},
      {{"type", "streamvka", "size", "{Size}?"}, OpenRepackTarget::kStreamedArchive, 1000, true, 0, 0xFFFFFFFFu, 0},
      {{"type", "VKA"}, OpenRepackTarget::kNoType, OpenRepackTarget::kNoSize, false, 0, 0xFFFFFFFFu, 3},
      // Only the low 32 bits of a larger size.
      {{"size", "4294967297"}, OpenRepackTarget::kNoType, 1, false, 0, 0xFFFFFFFFu, 0},
      {{"filerange", "3-7"}, OpenRepackTarget::kNoType, OpenRepackTarget::kNoSize, false, 3, 7, 0},
      {{"filerange", "5-*"}, OpenRepackTarget::kNoType, OpenRepackTarget::kNoSize, false, 5, 0xFFFFFFFFu, 0},
      {{"filerange", "-9"}, OpenRepackTarget::kNoType, OpenRepackTarget::kNoSize, false, 0, 9, 0},
      {{"filerange", "4"}, OpenRepackTarget::kNoType, OpenRepackTarget::kNoSize, false, 4, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.back());
    Made made;
    OpenRepackTarget* op = MakeOpen(made, c.attributes);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->type, c.type);
    EXPECT_EQ(op->size, c.size);
    EXPECT_EQ(op->sizeEstimated, c.estimated);
    EXPECT_EQ(op->fileRangeFirst, c.first);
    EXPECT_EQ(op->fileRangeLast, c.last);
    EXPECT_EQ(made.status.code, c.code);
  }
  Made upper;
  MakeOpen(upper, {"type", "VKA"});
  EXPECT_EQ(upper.status.message,
            FormatLocalizedString(
                "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", "VKA"));
  Made version;
  EXPECT_EQ(MakeOpen(version, {"vkaversion", "3"})->vkaVersion, 3);
}

TEST_F(RepackTargetScopes, Validation) {
  Made untyped;
  EXPECT_EQ(MakeOpen(untyped, {"container", "a.vka"})->Validate().message,
            FormatLocalizedString("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
  Made unsized;
  const InstallerStatus warning = MakeOpen(unsized, {"type", "streamvka", "container", "Data\\s.vka"})->Validate();
  EXPECT_EQ(warning.code, 2);
  EXPECT_EQ(warning.message, "No size was given for \"Data/s.vka\". (OpenRepackTarget::Validate)");
  Made sized;
  const InstallerStatus notReady =
      MakeOpen(sized, {"type", "streamvka", "container", "Data\\s.vka", "size", "100"})->Validate();
  EXPECT_EQ(notReady.code, 3);
  EXPECT_EQ(
      notReady.message,
      "Stream tag for \"Data/s.vka\" encountered and Installer is not streaming ready. (OpenRepackTarget::Validate)");
  Made plain;
  EXPECT_EQ(MakeOpen(plain, {"type", "vka", "container", "a.vka"})->Validate().code, 0);
}

TEST_F(RepackTargetScopes, StreamedEstimate) {
  GetInstallerState().targetPath = ScopeFolder();
  Made unsized;
  OpenRepackTarget* op = MakeOpen(unsized, {"type", "streamvka", "container", "s.vka"});
  // The streamed kind is made (its end tag would release it, here the test does); the estimate stands
  // by itself.
  auto estimate = [&op] {
    op->CalculateDiskSpaceAndInstallDuration();
    EXPECT_EQ(GetInstallerState().PopRepackTarget().code, 0);
  };
  EXPECT_EQ(op->CalculateDiskSpaceAndInstallDuration().code, 0);
  EXPECT_EQ(GetInstallerState().PopRepackTarget().code, 0);
  EXPECT_EQ(op->diskSize, 1u);
  EXPECT_FLOAT_EQ(op->weight, 1.0f);
  Made sized;
  op = MakeOpen(sized, {"type", "streamvka", "container", "s.vka", "size", "1000"});
  estimate();
  EXPECT_EQ(op->diskSize, 1000u);
  EXPECT_FLOAT_EQ(op->weight, 9000.0f);
  // An existing archive is reused and adds nothing, unless the install is an upgrade.
  WriteFile("s.vka", "existing");
  estimate();
  EXPECT_EQ(op->diskSize, 0u);
  Conditions::Set("UpgradeInstall", true);
  estimate();
  EXPECT_EQ(op->diskSize, 1000u);
  Conditions::Set("UpgradeInstall", false);
}

TEST_F(RepackTargetScopes, EachPhaseMakesAndReleasesItsTarget) {
  InstallerState& state = GetInstallerState();
  state.targetPath = ScopeFolder();
  state.passNumber = 1;
  Made open, close;
  MakeOpen(open, {"type", "vka", "container", "Data\\Game.vka"});
  MakeOperation(close, "repack_into", {}, true);
  ASSERT_NE(close.op, nullptr);

  EXPECT_EQ(open.op->Validate().code, 0);
  EXPECT_EQ(state.GetRepackTarget(), nullptr);

  // The conflict check registers the archive in the current pass.
  ASSERT_EQ(open.op->ConflictCheck().code, 0);
  auto* target = dynamic_cast<VKATarget*>(state.GetRepackTarget());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->GetPath(), ScopeFolder() + "Data\\Game.vka");
  EXPECT_EQ(ConflictManager::Get().GetObjectType(1, target->GetPath()), ConflictManager::typeFile);
  EXPECT_EQ(close.op->ConflictCheck().code, 0);
  // Once registered, the archive is written under its working name, and its backup lies beside that.
  EXPECT_EQ(open.op->Preflight().code, 0);
  const std::string working = ConflictManager::Get().GetWorkingPath(1, ScopeFolder() + "Data\\Game.vka");
  EXPECT_NE(working, ScopeFolder() + "Data\\Game.vka");
  EXPECT_EQ(std::string(state.writeCacheBackupPath.c_str()), working + ".writeCacheBackup");
  EXPECT_EQ(close.op->Preflight().code, 0);
  EXPECT_EQ(state.GetRepackTarget(), nullptr);
  EXPECT_TRUE(state.writeCacheBackupPath.empty());

  // The end of a scope whose target was not made is an error, never a release of nothing.
  const InstallerStatus none = close.op->Execute();
  EXPECT_EQ(none.code, 3);
  EXPECT_NE(none.message.find("(CloseRepackTarget)"), std::string::npos);

  // A phase that stops inside the scope has its target released by the end-of-phase reset.
  EXPECT_EQ(open.op->Preflight().code, 0);
  EXPECT_NE(state.GetRepackTarget(), nullptr);
  state.EndPhase();
  EXPECT_EQ(state.GetRepackTarget(), nullptr);

  // The scope pushes no progress range and is not counted.
  bool pushed = false;
  open.op->AdvanceProgress(pushed);
  EXPECT_FALSE(pushed);
  state.executedOperations = 4;
  open.op->CountOperation();
  EXPECT_EQ(state.executedOperations, 4u);
  state.executedOperations = 0;
  // A scope without a kind makes nothing.
  Made untyped;
  const InstallerStatus unmade = MakeOpen(untyped, {"container", "x.vka"})->Execute();
  EXPECT_EQ(unmade.code, 3);
  EXPECT_EQ(unmade.message,
            FormatLocalizedString(
                "Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
  EXPECT_EQ(state.GetRepackTarget(), nullptr);
}

TEST_F(RepackTargetScopes, ContainersStayInsideTheTargetFolder) {
  InstallerState& state = GetInstallerState();
  state.targetPath = ToInstallerPath(Path("Game")) + "\\";
  for (const char* container : {"..\\Outside.vka", "\\etc\\x.vka", "Data\\..\\..\\x.vka"}) {
    SCOPED_TRACE(container);
    Made made;
    const InstallerStatus status = MakeOpen(made, {"type", "vka", "container", container})->Execute();
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.message.find("(JoinOperationPath)"), std::string::npos);
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
  }
  // No target folder (the root location): a full path, taken only inside the install folder.
  state.targetPath.clear();
  state.installPath = ToInstallerPath(Path("Game")) + "\\";
  std::filesystem::create_directories(Path("Game"));
  Made outside;
  const InstallerStatus refused = MakeOpen(outside, {"type", "vka", "container", Path("Root.vka").c_str()})->Execute();
  EXPECT_EQ(refused.code, 3);
  EXPECT_NE(refused.message.find("\"" + Path("Root.vka") + "\""), std::string::npos) << refused.message;
  EXPECT_EQ(state.GetRepackTarget(), nullptr);
  Made made;
  OpenRepackTarget* op = MakeOpen(made, {"type", "vka", "container", Path("Game/Root.vka").c_str()});
  EXPECT_EQ(op->Execute().code, 0);
  auto* target = dynamic_cast<VKATarget*>(state.GetRepackTarget());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(ToNativePath(target->GetPath()), Path("Game/Root.vka"));
  EXPECT_EQ(state.PopRepackTarget().code, 0);
  state.installPath.clear();
}

TEST_F(RepackTargetScopes, EmptyFilesAndDeleteMarkersLandInANewArchive) {
  InstallerState& state = GetInstallerState();
  state.targetPath = ScopeFolder();
  Made open, close;
  // The conflict manager makes the folders before the executing phase.
  std::filesystem::create_directories(Path("Data"));
  MakeOpen(open, {"type", "vka", "container", "Data\\Patch.vka", "vkaversion", "3"});
  MakeOperation(close, "repack_into", {}, true);
  const InstallerStatus opened = open.op->Execute();
  ASSERT_EQ(opened.code, 0) << opened.message;
  RepackTarget* target = state.GetRepackTarget();
  ASSERT_NE(target, nullptr);
  // What the empty-file converter does: open, no write, close.
  RepackTarget::OpenResult empty = target->Open("Interface\\blank.txt", "", 0, "", 0);
  ASSERT_EQ(empty.status.code, 0);
  ASSERT_EQ(target->Close(empty.handle).code, 0);
  // What the delete-marker converter does: a marker in the target's archive.
  ArchiveHandle archive = 0;
  ASSERT_EQ(target->GetVKAArchive(&archive).code, 0);
  ASSERT_TRUE(SFileCreateDeleteMarker(archive, "Interface\\old.txt"));
  EXPECT_EQ(close.op->Execute().code, 0);
  EXPECT_EQ(state.GetRepackTarget(), nullptr);
  EXPECT_GT(state.consumedDiskSpace, 0u);

  VKAArchive written;
  ASSERT_EQ(written.Open(Path("Data/Patch.vka").c_str(), 0, 0).code, 0);
  Kestrune::Util::Buffer<0, uint8_t> contents;
  EXPECT_EQ(VKAFile::LoadFileFromArchive("Interface\\blank.txt", written.GetHandle(), contents).code, 0);
  EXPECT_EQ(contents.size, 0u);
  VKAEnumerator enumerator;
  ASSERT_EQ(
      enumerator.Open(written.GetHandle(), "", kEnumerateFiles | kEnumerateRecursive | kEnumerateDeleteMarkers).code,
      0);
  std::map<std::string, bool> entries;
  for (;;) {
    std::string name;
    bool marker = false;
    ASSERT_EQ(enumerator.Enumerate(name, marker).code, 0);
    if (name.empty()) break;
    entries[name] = marker;
  }
  EXPECT_EQ(entries, (std::map<std::string, bool>{{"Interface\\blank.txt", false}, {"Interface\\old.txt", true}}));
  // The marker hides the name from lookups.
  static const uint8_t kNoKey[16] = {0};
  EXPECT_EQ(SFileFindFileEx(written.GetHandle(), "Interface\\old.txt", kNoKey, 0, nullptr), 0);
}

}  // namespace
