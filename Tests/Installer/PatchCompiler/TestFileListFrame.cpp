// The frame of the compiled file list and its small sections against golden fragments: the header with
// its Setup block (escaped patch version, the key text), a header that cannot create its file, the
// footer, the post-patch actions, the preallocated files from list texts, the patch notes from a
// patch archive, the longest line a section may write, a disk that fills up under the writer, and the
// key text read back by the archive scope against an archive signed with a throw-away key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Core/System/FileTestUtil.h"
#include "Engine/InstallerData.h"
#include "Foundation/StringUtils.h"
#include "Installer/Foundation/FoundationTestSupport.h"
#include "Installer/Operations/ScopeTestSupport.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "Operations/ArchiveScopes.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/PatchLists.h"
#include "Support/FileListOutput.h"
#include "Support/ProductTree.h"
#include "Support/SignedPatchArchive.h"

namespace {

using PatchCompiler::ChannelList;
using PatchCompiler::MemoryListLoader;
using PatchCompilerTest::Channels;
using PatchCompilerTest::Crlf;
using PatchCompilerTest::Framed;
using PatchCompilerTest::Golden;
using PatchCompilerTest::ParsesAsXml;
using PatchCompilerTest::ReadWholeFile;

// HexEncode works on a string, so the raw bytes are first wrapped with an explicit count, which
// keeps zero bytes from ending them early. The result is raised to upper case because the key text
// is compared letter for letter: the bytes 1, 0, 1, 0 must give "01000100".
std::string ToUpperHex(const uint8_t* bytes, size_t count) {
  std::string text = HexEncode(std::string(reinterpret_cast<const char*>(bytes), count));
  return ToUpper(text);
}

// The rule is held without its indentation, since the sections differ: the header and the
// preallocated files indent it by two spaces, the post-patch actions by three.
const std::string kRule = "<!-- " + std::string(72, '=') + " -->";

// Points the process-wide temporary data folder at the test's own folder, where the header creates
// its file, and puts the old setting back afterwards. Sections other than the header don't need
// that file: Run gives each of them a writer on a numbered file.
class FileListFrame : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    savedDataFolder_ = GetTemporaryDataFolder();
    SetTemporaryDataFolderForTesting(ToInstallerPath(temp_ + "/"));
  }
  void TearDown() override {
    SetTemporaryDataFolderForTesting(savedDataFolder_);
    // The signature key is set through a free function and so outlives the fixture. One test below
    // installs a throw-away key, which must not reach the test that runs next in this process.
    SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0);
    PatchCompilerFixture::TearDown();
  }
  // Runs the section on a new file of its own and returns what it wrote.
  template <typename Section>
  std::string Run(Section section, InstallerStatus* status = nullptr) {
    // The counter goes up before use, so the first run writes section-1.txt and a second run in
    // the same test gets a file of its own. The status may be left null when a test needs just the
    // text.
    return PatchCompilerTest::CaptureSection(Temp("section-" + std::to_string(++sections_) + ".txt"), section, status);
  }

  // Taken before SetUp changes the folder, so TearDown can restore exactly what was there.
  std::string savedDataFolder_;
  int sections_ = 0;
};

// ---- Header ----

TEST_F(FileListFrame, HeaderCreatesTheFileWithTheSetupBlock) {
  // The cases cover the characters with a special meaning inside a double-quoted attribute: &, <,
  // > and the double quote are escaped, while the apostrophe stays as it is. An empty version
  // still gets its log line.
  struct Case {
    const char* patchVersion;
    const char* logLine;
  } cases[] = {
      {"", "  <log message=\"\" />"},
      {"Test Patch 2.1.0 & fixes", "  <log message=\"Test Patch 2.1.0 &amp; fixes\" />"},
      {"the \"big\" one", "  <log message=\"the &quot;big&quot; one\" />"},
      {"<b>'x'</b>", "  <log message=\"&lt;b&gt;'x'&lt;/b&gt;\" />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patchVersion);
    PatchCommand command;
    command.patchVersion = c.patchVersion;
    {
      // The inner block ends the writer's life before the file is read below; text still in its
      // buffer would otherwise be absent from the comparison.
      LineWriter writer;
      ASSERT_EQ(PatchCompiler::WriteHeader(writer, command).code, 0);
      EXPECT_EQ(writer.GetPath(), temp_ + "/InstallerFileList.xml");
    }
    const std::string text = ReadWholeFile(temp_ + "/InstallerFileList.xml");
    // The key is taken from GetPublicKeyText at run time, so this fragment pins where the key
    // stands, while the key tests at the end pin its form.
    EXPECT_EQ(text, Golden(R"(
<?xml version="1.0" encoding="utf-8"?>
<install>

  )" + kRule + R"(
  <!-- Setup -->
  )" + kRule + R"(
  <pad_install_size megabytes="50" />
)" + std::string(c.logLine) + R"(
  <replace symbol="PublicKey" with=")" + PatchCompiler::GetPublicKeyText() + R"(" />
)"));
    // The header leaves <install> open for the sections that follow, so the closing tag the footer
    // would write is added here before parsing.
    std::string error;
    EXPECT_TRUE(ParsesAsXml(text + "</install>\r\n", &error)) << error;
  }
}

TEST_F(FileListFrame, HeaderThatCannotCreateItsFileWritesNothing) {
  // Root may write into any folder, so the child gives up its privileges first.
  const std::string folder = Temp("read-only");
  std::filesystem::create_directories(folder);
  // The child may run as another user and needs search permission on the parent folder. Without it
  // the path would be out of reach altogether, and the test would no longer be about a folder that
  // refuses new files.
  chmod(temp_.c_str(), 0755);
  // Mode 0555 lets anyone enter and list the folder but gives nobody the right to create a file in
  // it.
  chmod(folder.c_str(), 0555);
  SetTemporaryDataFolderForTesting(ToInstallerPath(folder + "/"));
  const std::string path = folder + "/InstallerFileList.xml";
  // Built in the parent from the same path; the forked child inherits the string and compares the
  // whole message with it.
  const std::string expected = FormatLocalizedString(
      "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", path.c_str());
  // The checks run in a child because dropped root privileges can't be regained and would affect
  // later tests. The group is changed before the user, since a process that is no longer root may
  // not change its group. Reaching _exit(0) means that each check held.
  EXPECT_EXIT(
      {
        if (geteuid() == 0) CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
        LineWriter writer;
        PatchCommand command;
        command.patchVersion = "1.0";
        const InstallerStatus status = PatchCompiler::WriteHeader(writer, command);
        CHILD_CHECK(status.code == 3);
        CHILD_CHECK(status.message == expected);
        CHILD_CHECK(!writer.IsOpen());
        CHILD_CHECK(writer.GetBufferedSize() == 0);
        CHILD_CHECK(access(path.c_str(), F_OK) != 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An empty folder setting must be refused, not joined with the file name, which would give a path
// relative to the working directory.
TEST_F(FileListFrame, HeaderWithoutATemporaryFolderIsAnError) {
  SetTemporaryDataFolderForTesting("");
  LineWriter writer;
  EXPECT_EQ(PatchCompiler::WriteHeader(writer, PatchCommand()).code, 3);
  EXPECT_FALSE(writer.IsOpen());
  // The relative name is looked up in the working directory, where a list created from an empty
  // folder setting would land.
  EXPECT_FALSE(std::filesystem::exists("InstallerFileList.xml"));
}

// ---- Footer and post-patch actions ----

TEST_F(FileListFrame, FooterClosesEachOpenArchiveAndTheFile) {
  // The count is the number of archive elements still open: 0 gives just the blank line and
  // </install>, 2 puts two </archive> lines before them.
  struct Case {
    int count;
    const char* expected;
  } cases[] = {
      {0, "\r\n</install>\r\n"},
      {2, "  </archive>\r\n  </archive>\r\n\r\n</install>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    InstallerStatus status;
    bool closed = false;
    EXPECT_EQ(Run(
                  [&](LineWriter& writer) {
                    InstallerStatus result = PatchCompiler::WriteFooter(writer, c.count);
                    // Read inside the section, straight after the footer returns, so it shows that
                    // the footer itself closed the writer and not the helper that runs the
                    // section.
                    closed = !writer.IsOpen();
                    return result;
                  },
                  &status),
              c.expected);
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(closed);
  }
}

TEST_F(FileListFrame, PostPatchActionsNameTheLauncherWhenThereIsOne) {
  // Written with plain line feeds for legibility; Crlf turns them into the file's line ends at the
  // comparison. The launch line below is indented one space deeper than these comments.
  const std::string comments = "\n   " + kRule + "\n   <!-- Post-patch actions -->\n   " + kRule + "\n";
  struct Case {
    const char* launcher;
    std::string expected;
  } cases[] = {
      {"", comments},
      {"Launcher.app", comments + "    <launch_on_shutdown path=\"Launcher.app\" />\n"},
      {"Tools & \"More\"\\Run.app", comments + "    <launch_on_shutdown path=\"Tools &amp; &quot;More&quot;\\Run.app\" />\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    PatchCommand command;
    command.launcherPath = c.launcher;
    const std::string text = Run([&](LineWriter& writer) { return PatchCompiler::WriteLaunchOnShutdown(writer, command); });
    EXPECT_EQ(text, Crlf(c.expected));
    // Without a launcher the text consists of comments alone, which is no XML document, so the
    // fragment is framed before parsing.
    EXPECT_TRUE(ParsesAsXml(Framed(text)));
  }
}

// ---- Preallocated files ----

TEST_F(FileListFrame, PreallocatedFilesFromListTexts) {
  // Head and tail are written even when the list holds nothing but comments; a list that doesn't
  // exist gives no output at all.
  const std::string head = "\n  " + kRule + "\n  <!-- Preallocated files -->\n  " + kRule + "\n  <target location=\"user\">\n";
  const std::string tail = "  </target>\n\n";
  // In the mixed case a lone carriage return ends a line, "12x" reads as 12, missing numbers
  // become 0, and 99999999999 is capped at 2147483647. The lines for deDE and velm are skipped
  // because those channels aren't asked for, and "x" because it has no fields. In the failing
  // cases a good line ahead of the bad one isn't written either, so the list is judged as a whole
  // before output starts. The bytes ef bf be encode U+FFFE, which XML 1.0 forbids.
  struct Case {
    const char* name;
    const char* list;  // null: no list
    std::string expected;
    int code;
  } cases[] = {
      {"two channels, one in other case", "base;Data\\patch-2.VKA;10485760;1000\r\nENUS;Data\\enUS\\x.VKA;5;2\r\n",
       head + "   <preallocate path=\"Data\\patch-2.VKA\" size=\"10485760\" numOfFiles=\"1000\"/>\n" +
           "   <preallocate path=\"Data\\enUS\\x.VKA\" size=\"5\" numOfFiles=\"2\"/>\n" + tail,
       0},
      {"comments only", "# sizes\r\n#base;a.dat;1;1\n", head + tail, 0},
      {"no list", nullptr, "", 0},
      {"endings, short lines, other channels, numbers",
       "base;a.dat;12x;3\rdeDE;b.dat;1;1\nx\r\n\r\nbase;c & d.dat\nbase;e.dat;-5;99999999999\nvelm;f.dat;x1;1",
       head + "   <preallocate path=\"a.dat\" size=\"12\" numOfFiles=\"3\"/>\n" +
           "   <preallocate path=\"c &amp; d.dat\" size=\"0\" numOfFiles=\"0\"/>\n" +
           "   <preallocate path=\"e.dat\" size=\"-5\" numOfFiles=\"2147483647\"/>\n" + tail,
       0},
      {"a path that leaves the folder", "base;a.dat;1;1\nbase;..\\..\\x.dat;1;1\n", "", 3},
      {"a control character in the path", "base;a\x01.dat;1;1\n", "", 3},
      {"a character the file list cannot carry", "base;a\xef\xbf\xbe.dat;1;1\n", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryListLoader loader("Patch.VKA");
    // A null list is not registered with the loader, which is different from registering an empty
    // text.
    if (c.list != nullptr) loader.SetList("preallocate.lst", c.list);
    InstallerStatus status;
    const std::string text = Run(
        [&](LineWriter& writer) {
          // The channel is asked for as "enUS" while the first case lists it as "ENUS", so channel
          // names must match without regard to case. The text "ignored" must not show up in the
          // output.
          return PatchCompiler::WritePreallocateSection(writer, "ignored", Channels({"base", "enUS"}), loader);
        },
        &status);
    EXPECT_EQ(text, Crlf(c.expected));
    EXPECT_EQ(status.code, c.code) << status.message;
    // An error has to name both the list and the archive it came from, so that the person building
    // the patch can find the faulty entry.
    if (c.code != 0) {
      EXPECT_NE(status.message.find("preallocate.lst"), std::string::npos) << status.message;
      EXPECT_NE(status.message.find("Patch.VKA"), std::string::npos) << status.message;
    }
    EXPECT_TRUE(ParsesAsXml(Framed(text)));
  }
}

// The reader reports a missing list as an error, whereas the section above treats the same
// situation as nothing to write and returns 0. The section therefore has to tell a missing list
// from a faulty one.
TEST_F(FileListFrame, PreallocateListReaderReportsAMissingList) {
  MemoryListLoader loader;
  std::vector<PatchCompiler::PreallocateEntry> entries;
  EXPECT_TRUE(PatchCompiler::ReadPreallocateList(entries, "", Channels({"base"}), loader).IsError());
  loader.SetList("preallocate.lst", "base;a;1;2\n");
  ASSERT_EQ(PatchCompiler::ReadPreallocateList(entries, "", Channels({"base"}), loader).code, 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "a");
  EXPECT_EQ(entries[0].size, 1);
  EXPECT_EQ(entries[0].fileCount, 2);
}

// A line of 4,095 characters goes out whole behind text already buffered; one character more fails
// the section with an error naming the path, and the rest of the block is still written.
TEST_F(FileListFrame, LongestLineFitsAndOneMoreFails) {
  // The line with an empty path is 49 characters long, so a path of 4,095 - 49 = 4,046 characters
  // fills the limit exactly. If the section's format changes, this text must change with it.
  const std::string fixed = "   <preallocate path=\"\" size=\"1\" numOfFiles=\"1\"/>";
  for (size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const std::string path(PatchCompiler::kMaxFileListLine - fixed.size() + extra, 'a');
    MemoryListLoader loader;
    loader.SetList("preallocate.lst", "base;" + path + ";1;1\n");
    // These 3,000 characters and their line end make the 3,002 bytes checked below, so the long
    // line arrives at a writer that already holds text.
    const std::string before(3000, 'b');
    InstallerStatus status;
    uint32_t buffered = 0;
    const std::string text = Run(
        [&](LineWriter& writer) {
          writer.WriteLine(before);
          buffered = writer.GetBufferedSize();
          return PatchCompiler::WritePreallocateSection(writer, "", Channels({"base"}), loader);
        },
        &status);
    EXPECT_EQ(buffered, 3002u);
    const std::string line = "   <preallocate path=\"" + path + "\" size=\"1\" numOfFiles=\"1\"/>";
    EXPECT_EQ(line.size(), PatchCompiler::kMaxFileListLine + extra);
    // The whole line must be present at the limit and must not be found whole one character beyond
    // it.
    EXPECT_EQ(text.find(line) != std::string::npos, extra == 0);
    // A reverse search from position 0 can match just at the start, so this asks whether the text
    // begins with the earlier line, which a failing section must leave intact.
    EXPECT_EQ(text.rfind(before + "\r\n", 0), 0u);
    EXPECT_NE(text.find("  <target location=\"user\">\r\n"), std::string::npos);
    EXPECT_NE(text.find("  </target>\r\n"), std::string::npos);
    if (extra == 0) {
      EXPECT_EQ(status.code, 0);
    } else {
      EXPECT_EQ(status.code, 3);
      // The message would carry over 4,000 characters of path, so just its first 80 are printed
      // when the check fails.
      EXPECT_EQ(status.message.rfind("The file list line for aaaa", 0), 0u) << status.message.substr(0, 80);
    }
  }
}

// ---- Patch notes ----

TEST_F(FileListFrame, PatchNotesFromTheOpenArchives) {
  const std::string open = "    <!-- patch notes -->\n    <repack_into type=\"file\" conflict=\"replace\">\n";
  const std::string close = "    </repack_into>\n";
  PatchCompiler::PendingRepackList pending;
  // No archive holds a note: the block is only its frame.
  EXPECT_EQ(Run([&](LineWriter& writer) {
              return PatchCompiler::WritePatchNotes(writer, "\\Games\\LoF\\", pending, Channels({"base", "enUS"}));
            }),
            Crlf(open + close));

  const std::string archivePath = Temp("Notes.VKA");
  // The sizes are chosen to be recognisable in the output: 2,048 bytes for the base note and 10
  // for "enUS notes". The third file is no patch note and must not appear.
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(
      archivePath, {{"Patch.txt", std::string(2048, 't')}, {"patch-enUS.txt", "enUS notes"}, {"other.txt", "x"}}));
  ArchiveHandle archive = 0;
  // The archive isn't passed to the section, which looks the notes up among the archives open at
  // that moment. It therefore has to be opened before the run and closed after it.
  ASSERT_TRUE(SFileOpenArchive(archivePath.c_str(), 1000, 0, &archive));
  InstallerStatus status;
  const std::string text = Run(
      [&](LineWriter& writer) {
        return PatchCompiler::WritePatchNotes(writer, "\\Games\\R&D\\", pending, Channels({"base", "enUS", "deDE"}));
      },
      &status);
  SFileCloseArchive(archive);
  EXPECT_EQ(status.code, 0);
  // The base note goes into the install folder itself, the enUS note below Data\enUS. The deDE
  // channel was asked for too, but the archive has no note for it, so it gets no line and causes
  // no error.
  EXPECT_EQ(text, Crlf(open + R"(     <nonfatal><repack input0_channel1="Patch.txt" to="\Games\R&amp;D\Patch.txt" size="2048" /></nonfatal>
     <nonfatal><repack input0_channel1="patch-enUS.txt" to="\Games\R&amp;D\Data\enUS\patch-enUS.txt" size="10" /></nonfatal>
)" + close));
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(ParsesAsXml(Framed(text)));
}

// ---- A disk that fills up ----

// With the file size limited below what the sections write, the block write that fails shows in the
// section's status (naming the file); nothing claims success.
TEST_F(FileListFrame, FullDiskFailsTheSectionThatCouldNotWrite) {
  // Each entry gives a line of at least 68 bytes with its line end, so 400 of them come to more
  // than 27,000 bytes, far over the 6,000 allowed in the child.
  std::string list;
  for (int i = 0; i < 400; ++i) list += "base;Data\\file-" + std::to_string(i) + ".dat;100;1\n";
  MemoryListLoader loader;
  loader.SetList("preallocate.lst", list);
  const std::string path = temp_ + "/InstallerFileList.xml";
  // The limit is set in a child so that the other tests can still write. The header is small
  // enough to succeed, the preallocated files are not, and the footer's result is merged through
  // KeepWorstStatus, which must keep the earlier 3. The writer has to end up closed even so.
  EXPECT_EXIT(
      {
        FoundationTest::LimitFileSize(6000);
        LineWriter writer;
        CHILD_CHECK(PatchCompiler::WriteHeader(writer, PatchCommand()).code == 0);
        InstallerStatus status = PatchCompiler::WritePreallocateSection(writer, "", Channels({"base"}), loader);
        CHILD_CHECK(status.code == 3);
        CHILD_CHECK(status.message.find(path) != std::string::npos);
        KeepWorstStatus(status, PatchCompiler::WriteFooter(writer, 0));
        CHILD_CHECK(status.code == 3);
        CHILD_CHECK(!writer.IsOpen());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- The key text ----

TEST_F(FileListFrame, KeyTextHoldsTheBuiltInKeySetting) {
  const std::string text = PatchCompiler::GetPublicKeyText();
  // 512 digits of modulus, 8 of exponent, a word of 7 letters and two slashes make 529.
  EXPECT_EQ(text.size(), 529u);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{512}/[0-9A-F]{8}/[A-Za-z]{7}"))) << text;
  // The word starts at 512 + 1 + 8 + 1 = 522.
  EXPECT_EQ(text.substr(522), std::string(PatchCompiler::kPublicKeyKindWord));

  uint8_t modulus[256];
  // Zeroed because the exponent may be shorter than the four bytes that the text spells out; the
  // bytes not filled in must compare as 00.
  uint8_t exponent[8] = {};
  // Both sizes go in as the room in the buffers and come back as the bytes used, hence the check
  // for 256 after the call.
  uint32_t modulusSize = sizeof modulus;
  uint32_t exponentSize = sizeof exponent;
  ASSERT_TRUE(SFileGetBuiltInSignatureKey(modulus, &modulusSize, exponent, &exponentSize));
  ASSERT_EQ(modulusSize, 256u);
  EXPECT_EQ(text.substr(0, 512), ToUpperHex(modulus, 256));
  EXPECT_EQ(text.substr(513, 8), ToUpperHex(exponent, 4));
}

// The text written into the header, read back by the archive scope as its signature attribute,
// verifies an archive signed with the key's private half and the kind word, and refuses one signed
// with another word.
TEST_F(FileListFrame, KeyTextVerifiesAnArchiveThroughTheArchiveScope) {
  const PatchCompilerTest::SigningKey& key = PatchCompilerTest::SigningKey::Get();
  const uint8_t exponent[] = {1, 0, 1};
  // The key must be installed before the text is built, since GetPublicKeyText spells out the key
  // set at that moment.
  ASSERT_TRUE(SFileSetBuiltInSignatureKey(key.Modulus().data(), 256, exponent, sizeof exponent));
  const std::string text = PatchCompiler::GetPublicKeyText();
  ASSERT_EQ(text.size(), 529u);
  // The three exponent bytes 1, 0, 1 are padded with a zero byte to four, giving 01000100 between
  // the slashes.
  EXPECT_EQ(text.substr(512, 10), "/01000100/");

  // The operations below name their archive by a relative path, which is resolved against this
  // folder, where the archives are written.
  GetInstallerState().sourcePath = ToInstallerPath(temp_ + "/");
  struct Case {
    const char* signedWith;
    // "Another" has seven letters like the real word, so the refusal comes from the signature and
    // not from a difference in length.
    int code;
  } cases[] = {{PatchCompiler::kPublicKeyKindWord, 0}, {"Another", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signedWith);
    const std::string path = Temp(std::string("Signed-") + c.signedWith + ".VKA");
    ASSERT_TRUE(PatchCompilerTest::WriteArchive(path, {{"a.txt", "signed"}}));
    ASSERT_TRUE(PatchCompilerTest::SignArchiveFile(path, c.signedWith));
    ScopeTest::Made open;
    const std::string relative = std::string("Signed-") + c.signedWith + ".VKA";
    ScopeTest::MakeOperation(open, "archive", {"path", relative.c_str(), "signature", text.c_str()});
    ASSERT_NE(open.op, nullptr);
    EXPECT_EQ(open.op->Execute().code, c.code);
    ScopeTest::Made close;
    // Run after the refused archive as well, so that the second half of the pair is exercised in
    // both cases.
    ScopeTest::MakeOperation(close, "archive", {}, true);
    ASSERT_NE(close.op, nullptr);
    close.op->Execute();
  }
}

}  // namespace
