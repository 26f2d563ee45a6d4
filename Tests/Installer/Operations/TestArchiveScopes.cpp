// Archive scopes: the attributes, opening under each origin with sequence numbers, optional and failed
// archives (whose empty entries keep an enclosing scope's archive in place), views, nested scopes on two
// channels, the unbalanced end, paths that would leave their origin folder, and signature checks with
// the file list's key, a failed check and the weak-check option.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Core/Packages/Vekka/Support/SigningKey.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ArchiveScopes.h"
#include "ScopeTestSupport.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// The test process's key pair, and the file-list form of its public half.
struct SigningKey {
  static const SigningKey& Get() {
    static const SigningKey key;
    return key;
  }

  // "modulus/exponent/text" with the bytes in hexadecimal, least significant first.
  std::string Attribute(const std::string& text) const {
    const std::vector<uint8_t>& modulus = VekkaTest::SigningKey::Get().Modulus();
    return HexEncode(std::string(modulus.begin(), modulus.end())) + "/01000100/" + text;
  }

  // Appends the signature block over the whole archive file followed by the text.
  void Sign(const std::string& path, const std::string& text) const {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> covered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    covered.insert(covered.end(), text.begin(), text.end());
    const std::vector<uint8_t> block = VekkaTest::SigningKey::Get().Block(covered);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
};

class ArchiveScopes : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    MakeArchive("Data/Base.vka", {{"a.txt", "alpha"}, {"Sound\\b.wav", "beta"}});
    GetInstallerState().sourcePath = ScopeFolder();
  }

  // Runs the start tag's Execute and keeps the operation for the test's life.
  InstallerStatus Open(const std::vector<const char*>& attributes) {
    made_.emplace_back(new Made);
    MakeOperation(*made_.back(), "archive", attributes);
    EXPECT_EQ(made_.back()->status.code, 0);
    return made_.back()->op->Execute();
  }
  InstallerStatus Close() {
    made_.emplace_back(new Made);
    MakeOperation(*made_.back(), "archive", {}, true);
    return made_.back()->op->Execute();
  }
  static bool FoundIn(ArchiveHandle archive, const char* name) {
    static const uint8_t kNoKey[16] = {0};
    return archive != 0 && SFileFindFileEx(archive, name, kNoKey, 0, nullptr) != 0;
  }

  std::vector<std::unique_ptr<Made>> made_;
};

TEST_F(ArchiveScopes, Attributes) {
  struct Case {
    std::vector<const char*> attributes;
    int32_t origin;
    uint32_t channel;
    int32_t code;
  } cases[] = {
      {{"origin", "disc"}, OpenArchive::kOriginSource, 0, 0},
      {{"origin", "source"}, OpenArchive::kOriginSource, 0, 0},
      {{"origin", "target"}, OpenArchive::kOriginTarget, 0, 0},
      {{"origin", "installer"}, OpenArchive::kOriginInstaller, 0, 0},
      {{"origin", "bundle"}, OpenArchive::kOriginBundle, 0, 0},
      {{"origin", "root", "origin", "Root"}, OpenArchive::kOriginRoot, 0, 3},
      {{"channel", "5"}, OpenArchive::kOriginSource, 5, 0},
      {{"input", "7"}, OpenArchive::kOriginSource, 7, 0},
      {{"channel", "many"}, OpenArchive::kOriginSource, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.back());
    Made made;
    MakeOperation(made, "archive", c.attributes);
    auto* op = dynamic_cast<OpenArchive*>(made.op);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->origin, c.origin);
    EXPECT_EQ(op->channel, c.channel);
    EXPECT_EQ(made.status.code, c.code);
  }
  Made root;
  MakeOperation(root, "archive", {"origin", "Root"});
  EXPECT_EQ(root.status.message,
            FormatLocalizedString("Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", "Root"));
}

TEST_F(ArchiveScopes, Validation) {
  struct Case {
    std::vector<const char*> attributes;
    std::string message;
  } cases[] = {
      {{"channel", "1"}, FormatLocalizedString("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)")},
      {{"path", "a.vka", "channel", "8"},
       FormatLocalizedString("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", 8)},
      {{"path", "a.vka", "channel", "-1"},
       FormatLocalizedString("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", -1)},
      {{"path", "a.vka", "channel", "7"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Made made;
    MakeOperation(made, "archive", c.attributes);
    EXPECT_EQ(made.op->Validate().message, c.message);
  }
}

TEST_F(ArchiveScopes, SignatureAttribute) {
  struct Case {
    const char* value;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    const char* text;
  } cases[] = {
      {"0aFF1/010001/salt", {0x0a, 0xff}, {0x01, 0x00, 0x01}, "salt"},
      // Fewer than three fields: the check is on, against the built-in key.
      {"0aff/010001", {}, {}, ""},
      {"", {}, {}, ""},
      // A pair that is not hexadecimal is a zero byte.
      {"zz01/01/t", {0x00, 0x01}, {0x01}, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Made made;
    MakeOperation(made, "archive", {"signature", c.value});
    auto* op = dynamic_cast<OpenArchive*>(made.op);
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(op->checkSignature);
    EXPECT_EQ(op->keyModulus, c.modulus);
    EXPECT_EQ(op->keyExponent, c.exponent);
    EXPECT_EQ(op->signatureText, c.text);
  }
}

TEST_F(ArchiveScopes, OpensUnderTheOriginAndPushesInOrder) {
  InstallerState& state = GetInstallerState();
  ASSERT_EQ(Open({"path", "Data\\Base.vka", "channel", "2"}).code, 0);
  ArchiveEntry* top = state.TopArchive();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->sequence, 6001u);
  EXPECT_TRUE(FoundIn(top->handle, "a.txt"));
  int32_t priority = 0;
  EXPECT_TRUE(SFileGetArchivePriority(top->handle, &priority));
  EXPECT_EQ(priority, 6001);
  EXPECT_EQ(state.channelStacks[2].size(), 1u);

  // The root origin takes a full path inside the install folder; the target origin joins under the
  // target folder.
  state.installPath = ScopeFolder() + "Data\\";
  ASSERT_EQ(Open({"path", Path("Data/Base.vka").c_str(), "origin", "root", "channel", "0"}).code, 0);
  state.targetPath = ToInstallerPath(Path("Data")) + "\\";
  ASSERT_EQ(Open({"path", "Base.vka", "origin", "target", "channel", "5"}).code, 0);
  EXPECT_EQ(state.TopArchive()->sequence, 6003u);
  EXPECT_EQ(state.channelStacks[5].size(), 1u);

  // Ends pop the newest entry over all channels.
  EXPECT_EQ(Close().code, 0);
  EXPECT_EQ(state.channelStacks[5].size(), 0u);
  EXPECT_EQ(Close().code, 0);
  EXPECT_EQ(state.channelStacks[0].size(), 0u);
  EXPECT_EQ(Close().code, 0);
  EXPECT_EQ(state.channelStacks[2].size(), 0u);
  const InstallerStatus unbalanced = Close();
  EXPECT_EQ(unbalanced.code, 3);
  EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);

  // A full path outside it is refused with a message naming it, even for an optional archive.
  const std::string outside = MakeArchive("Other/Elsewhere.vka", {{"a.txt", "alpha"}});
  const InstallerStatus refused = Open({"path", outside.c_str(), "origin", "root", "optional", "1"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_NE(refused.message.find(ToNativePath(outside)), std::string::npos) << refused.message;
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
  EXPECT_EQ(Close().code, 0);
  state.installPath.clear();
}

TEST_F(ArchiveScopes, MissingArchives) {
  InstallerState& state = GetInstallerState();
  // Optional: success and an empty entry, which the end removes.
  EXPECT_EQ(Open({"path", "Data\\None.vka", "optional", "1", "channel", "3"}).code, 0);
  ASSERT_EQ(state.channelStacks[3].size(), 1u);
  EXPECT_EQ(state.channelStacks[3].back().handle, 0u);
  EXPECT_EQ(Close().code, 0);

  const InstallerStatus missing = Open({"path", "Data\\None.vka"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.action.code, kActionFileOperation);
  const std::string native = ToNativePath(ScopeFolder() + "Data\\None.vka");
  EXPECT_EQ(missing.message,
            FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", native.c_str()));

  // A file that is not an archive.
  WriteFile("Data/Text.vka", std::string(600, 't'));
  const InstallerStatus notArchive = Open({"path", "Data\\Text.vka"});
  EXPECT_EQ(notArchive.code, 3);
  EXPECT_NE(notArchive.message.find("(OpenArchive::Execute)"), std::string::npos);
}

TEST_F(ArchiveScopes, FailedOpenInsideNonfatalKeepsTheEnclosingArchive) {
  InstallerState& state = GetInstallerState();
  ASSERT_EQ(Open({"path", "Data\\Base.vka"}).code, 0);
  const ArchiveHandle outer = state.TopArchive()->handle;
  state.EnterNonfatal();
  // Failed, and optional and missing, on a channel above the outer archive's.
  for (const char* path : {"Data\\None.vka", "..\\Outside.vka", "Data\\Optional.vka"}) {
    SCOPED_TRACE(path);
    const bool optional = std::string(path) == "Data\\Optional.vka";
    EXPECT_EQ(Open({"path", path, "channel", "1", "optional", optional ? "1" : "0"}).code, optional ? 0 : 3);
    // The inner end removes the failed scope's empty entry, not the outer archive.
    EXPECT_EQ(Close().code, 0);
    ASSERT_NE(state.TopArchive(), nullptr);
    EXPECT_EQ(state.TopArchive()->handle, outer);
    EXPECT_TRUE(FoundIn(outer, "a.txt"));
  }
  state.LeaveNonfatal();
  EXPECT_EQ(Close().code, 0);
  EXPECT_EQ(state.CountChannelArchives(), 0u);
}

// No phase runs an archive scope that validation refused, but an unknown channel never leaves an
// archive open that nothing would close.
TEST_F(ArchiveScopes, UnvalidatedChannelLeavesNothingOpen) {
  EXPECT_EQ(Open({"path", "Data\\Base.vka", "channel", "8"}).code, 3);
  EXPECT_EQ(GetInstallerState().CountChannelArchives(), 0u);
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

TEST_F(ArchiveScopes, PathsStayInsideTheirOrigin) {
  WriteFile("Outside.vka", "x");
  GetInstallerState().sourcePath = ToInstallerPath(Path("Data")) + "\\";
  for (const char* path : {"..\\Outside.vka", "..\\..\\tmp\\x.vka", "/etc/passwd"}) {
    SCOPED_TRACE(path);
    const InstallerStatus status = Open({"path", path});
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.message.find("(JoinOperationPath)"), std::string::npos);
  }
  // No source folder at all: nothing is opened relative to the working folder.
  GetInstallerState().sourcePath.clear();
  EXPECT_EQ(Open({"path", "Data\\Base.vka"}).code, 3);
  GetInstallerState().EndPhase();
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

TEST_F(ArchiveScopes, Views) {
  InstallerState& state = GetInstallerState();
  ASSERT_EQ(Open({"path", "Data\\Base.vka", "view", "Sound"}).code, 0);
  ArchiveEntry* top = state.TopArchive();
  ASSERT_NE(top, nullptr);
  // Two sequence numbers: the base archive's and the view's.
  EXPECT_EQ(top->sequence, 6002u);
  EXPECT_TRUE(FoundIn(top->handle, "b.wav"));
  EXPECT_FALSE(FoundIn(top->handle, "a.txt"));
  EXPECT_EQ(Close().code, 0);
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);

  // A view that does not exist leaves nothing open.
  const InstallerStatus failed = Open({"path", "Data\\Base.vka", "view", "..\\Up"});
  EXPECT_EQ(failed.code, 3);
  EXPECT_NE(failed.message.find("(OpenArchive::Execute/SFileOpenArchiveView)"), std::string::npos);
  EXPECT_EQ(state.TopArchive()->handle, 0u);
  EXPECT_EQ(Close().code, 0);
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

TEST_F(ArchiveScopes, SignatureChecks) {
  InstallerState& state = GetInstallerState();
  const SigningKey& key = SigningKey::Get();
  const std::string signedPath = MakeArchive("Data/Signed.vka", {{"a.txt", "signed"}});
  key.Sign(signedPath, "Kestrel");

  // The file list's key with its text: verified, pushed, not checked again.
  const std::string attribute = key.Attribute("Kestrel");
  made_.emplace_back(new Made);
  MakeOperation(*made_.back(), "archive", {"path", "Data\\Signed.vka", "signature", attribute.c_str()});
  auto* op = dynamic_cast<OpenArchive*>(made_.back()->op);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Execute().code, 0);
  EXPECT_FALSE(op->checkSignature);
  EXPECT_TRUE(FoundIn(state.TopArchive()->handle, "a.txt"));
  EXPECT_EQ(Close().code, 0);

  // Another text, or an unsigned archive against the built-in key: an error, and nothing reads from the
  // archive (an empty entry stands for it).
  const std::string native = ToNativePath(ScopeFolder() + "Data\\Signed.vka");
  const std::string corrupt = FormatLocalizedString("{File%sIsCorrupt} {TryDownloadingAgain}", native.c_str());
  const std::string wrongText = key.Attribute("Other");
  for (const char* signature : {wrongText.c_str(), ""}) {
    SCOPED_TRACE(signature);
    const InstallerStatus failed = Open({"path", "Data\\Signed.vka", "signature", signature});
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.action.code, kActionFileOperation);
    EXPECT_EQ(failed.message, corrupt);
    EXPECT_EQ(state.TopArchive()->handle, 0u);
    EXPECT_EQ(Close().code, 0);
    EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
  }

  // With the weak check the archive is pushed and the install goes on with a warning.
  SetCommandLine({"--weaksignaturecheck", "1"});
  const InstallerStatus weak = Open({"path", "Data\\Base.vka", "signature", ""});
  EXPECT_EQ(weak.code, 2);
  EXPECT_EQ(weak.action.code, kActionNone);
  EXPECT_TRUE(FoundIn(state.TopArchive()->handle, "a.txt"));
  EXPECT_EQ(Close().code, 0);
}

}  // namespace
