// The delete list, the clean-up and the patch archive section against goldens over fixture trees:
// delete entries with and without the folder marker on folders, files and nothing, an application
// folder, case duplicates and refused lists; the clean-up walk's depth, links that loop or lead
// outside, paths too long for the walk, a missing install folder and the cache lines of the locales;
// the numbered partial archives beside the first patch archive and the counter of open elements.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/PatchLists.h"
#include "Support/FileListOutput.h"
#include "Support/ProductTree.h"

namespace {

using PatchCompiler::MemoryListLoader;
using PatchCompilerTest::Channels;
using PatchCompilerTest::Crlf;
using PatchCompilerTest::Framed;
using PatchCompilerTest::Golden;
using PatchCompilerTest::ParsesAsXml;

const std::string kRule = "<!-- " + std::string(72, '=') + " -->";

// Fixture whose tests write one section of the file list at a time and compare the text that comes
// back with a golden. The trees are built by hand with Touch and create_directories, so a golden
// depends on the few entries its own test makes.
class Sections : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  // Hands the section a file of its own, section-1.txt for the first call in a test, and returns
  // the text written there. A test that has no interest in the section's status leaves the pointer
  // null.
  template <typename Section>
  std::string Run(Section section, InstallerStatus* status = nullptr) {
    return PatchCompilerTest::CaptureSection(Temp("section-" + std::to_string(++sections_) + ".txt"), section, status);
  }
  // Makes the parent folders first, since an ofstream creates the file but not the folders above
  // it. Without data the file is empty, which is enough where just the name counts.
  void Touch(const std::string& path, const std::string& data = std::string()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // The lines of the text, sorted.
  static std::vector<std::string> SortedLines(const std::string& text) {
    // Splits at each CRLF and drops whatever follows the last one, so "b\r\na\r\n" gives "a", "b".
    // Sorting is needed where the lines come from a folder walk, as the file system promises no
    // order for its entries.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Raised before use, so two runs in one test do not share an output file.
  int sections_ = 0;
};

// ---- Delete list ----

TEST_F(Sections, DeleteListNamesWhatExistsOnceEach) {
  const std::string root = Temp("game/");
  Touch(root + "Data/obsolete.VKA", "x");
  Touch(root + "Data/file.txt", "x");
  Touch(root + "Cache/Old/inside.txt", "x");
  Touch(root + "R&D/inside.txt", "x");
  std::filesystem::create_directories(root + "Game.APP/Contents");
  std::filesystem::create_directories(root + "Plain");
  MemoryListLoader loader("Patch.VKA");
  // Files and entries marked F: come out first in list order, and the unmarked folders Game.APP
  // and Plain follow at the end. F:Data\file.txt names a file, so it becomes a file entry in spite
  // of its marker. F:Missing, Missing.txt and x match nothing on disk and leave no line, and
  // data\OBSOLETE.vka adds none as it repeats the first entry in other case.
  loader.SetList("delete.lst",
                 "Data\\obsolete.VKA\r\nF:Cache\\Old\r\nGame.APP\r\nPlain\r\nF:Data\\file.txt\r\nF:Missing\r\n"
                 "Missing.txt\r\ndata\\OBSOLETE.vka\r\nx\r\nF:R&D\r\n");
  InstallerStatus status;
  const std::string text = Run(
      [&](LineWriter& writer) {
        return PatchCompiler::WriteDeleteList(writer, PatchCommand(), ToInstallerPath(root), loader);
      },
      &status);
  EXPECT_EQ(status.code, 0) << status.message;
  // An unmarked folder is deleted recursively when it is an application folder such as Game.APP.
  // Plain gets the type "folder" with optional="1" instead. The ampersand of R&D has to be
  // escaped, or the XML check below would fail.
  EXPECT_EQ(text, Crlf("\n  " + kRule + "\n  <!-- Remove hard disk files -->\n  " + kRule + "\n") + Golden(R"(
  <!-- handle delete list -->
  <target location="user">
   <delete type="file" path="Data\obsolete.VKA" />
   <delete type="recursive_folder" path="Cache\Old" />
   <delete type="file" path="Data\file.txt" />
   <delete type="recursive_folder" path="R&amp;D" />
   <delete type="recursive_folder" path="Game.APP" />
   <delete type="folder" path="Plain" optional="1" />
  </target>
)"));
  EXPECT_TRUE(ParsesAsXml(Framed(text)));
}

TEST_F(Sections, DeleteListThatCannotBeReadEndsAfterItsHeader) {
  const std::string header = Crlf("\n  " + kRule + "\n  <!-- Remove hard disk files -->\n  " + kRule + "\n");
  struct Case {
    const char* name;
    const char* list;  // null: none
    const char* inMessage;
  } cases[] = {
      {"missing", nullptr, ""},
      {"a path that leaves the folder", "a.txt\r\nF:..\\..\\home\r\n", "delete.lst"},
      {"an absolute path", "\\etc\\passwd\r\n", "line 1"},
  };
  // One bad line refuses the whole list: in the second case a.txt is a valid first line, yet not
  // even the "handle delete list" comment is written after the header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryListLoader loader("Patch.VKA");
    // Without this call the loader holds no delete.lst at all, which is the "missing" case.
    if (c.list != nullptr) loader.SetList("delete.lst", c.list);
    InstallerStatus status;
    EXPECT_EQ(Run([&](LineWriter& writer) {
                return PatchCompiler::WriteDeleteList(writer, PatchCommand(), ToInstallerPath(Temp("")), loader);
              },
                  &status),
              header);
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.message.find(c.inMessage), std::string::npos) << status.message;
  }
}

// ---- Clean-up ----

TEST_F(Sections, CleanupListsATemporaryFileAndTheLocalesCaches) {
  const std::string root = Temp("game/");
  // The text is 12 characters long, and that size returns in the comment behind the delete line.
  Touch(root + "Data/stale.Temporary", "twelve bytes");
  Touch(root + "Data/kept.txt", "x");
  InstallerStatus status;
  const std::string text = Run(
      [&](LineWriter& writer) {
        // Of these three channels enUS alone gets cache lines; base and velm add nothing to the
        // golden.
        return PatchCompiler::WriteCleanup(writer, ToInstallerPath(root), Channels({"base", "enUS", "velm"}));
      },
      &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(text, Golden(R"(
  <!-- deleting left-over temporary files -->
  <target location="root">
   <delete path=")" + ToInstallerPath(root) + R"(Data\stale.Temporary" /><!--  12 -->
  </target>
  <!-- cleaning up QDBs -->
  <target location="user">
    <create_folder path="Cache" conflict="overlay_folders" uninstall="recursive" />
    <delete type="recursive_folder" path="Cache\QDB" optional="1" />
    <create_folder path="Cache\QDB\enUS" uninstall="recursive" />
    <delete type="recursive_folder" path="Data\enUS\QDB" optional="1" />
  </target>
)"));
  EXPECT_TRUE(ParsesAsXml(Framed(text)));
}

// The folder "missing/" is not created, so the whole block for temporary files is left out, its
// comment and target included. The cache lines are still written because they follow from the
// channel names.
TEST_F(Sections, CleanupWithoutTheInstallFolderStartsAtTheCaches) {
  const std::string text = Run([&](LineWriter& writer) {
    return PatchCompiler::WriteCleanup(writer, ToInstallerPath(Temp("missing/")), Channels({"base", "deDE"}));
  });
  EXPECT_EQ(text, Golden(R"(
  <!-- cleaning up QDBs -->
  <target location="user">
    <create_folder path="Cache" conflict="overlay_folders" uninstall="recursive" />
    <delete type="recursive_folder" path="Cache\QDB" optional="1" />
    <create_folder path="Cache\QDB\deDE" uninstall="recursive" />
    <delete type="recursive_folder" path="Data\deDE\QDB" optional="1" />
  </target>
)"));
}

// The walk reaches 15 folder levels below the install folder and no further, ends on a link loop,
// never leaves the folder through a link, and passes over paths longer than its 1,024 bytes.
TEST_F(Sections, CleanupWalkStaysInsideItsFolderAndDepth) {
  const std::string root = Temp("game/");
  // Becomes "L1/L2/.../L15/", the deepest folder whose files are still listed. deep15.Temporary
  // lies directly in it, while deep16.Temporary is one level further down in L16 and must be
  // absent.
  std::string depth15;
  for (int i = 1; i <= 15; ++i) depth15 += "L" + std::to_string(i) + "/";
  // The files to be found hold one, two and three bytes, so the size in each expected line also
  // shows that it belongs to the right file.
  Touch(root + "a.TRASH", "1");
  Touch(root + "d1/d2/d3/x.Temporary", "22");
  Touch(root + depth15 + "deep15.Temporary", "333");
  Touch(root + depth15 + "L16/deep16.Temporary", "4444");
  Touch(root + "keep.txt", "x");
  // Five names of 200 bytes, each with a slash, make 1,005 bytes, and far.Temporary brings that to
  // 1,018. The install folder in front takes the full path past 1,024, while no single name is too
  // long for the file system.
  const std::string longFolder = std::string(200, 'n') + "/" + std::string(200, 'o') + "/" + std::string(200, 'p') +
                                 "/" + std::string(200, 'q') + "/" + std::string(200, 'r') + "/";
  Touch(root + longFolder + "far.Temporary", "55555");
  Touch(Temp("outside/evil.Temporary"), "x");
  // The target ".." is resolved from d1, so the link leads back to the install folder and a walk
  // that followed it would come round again.
  ASSERT_EQ(symlink("..", (root + "d1/loop").c_str()), 0);
  ASSERT_EQ(symlink(Temp("outside").c_str(), (root + "out").c_str()), 0);
  ASSERT_EQ(symlink(Temp("outside/evil.Temporary").c_str(), (root + "link.Temporary").c_str()), 0);

  const std::string text = Run([&](LineWriter& writer) {
    return PatchCompiler::WriteCleanup(writer, ToInstallerPath(root), Channels({"base"}));
  });
  const std::string start = "  <!-- deleting left-over temporary files -->\r\n  <target location=\"root\">\r\n";
  ASSERT_EQ(text.rfind(start, 0), 0u);
  // The first closing target ends the temporary files block; the cache block behind it has a
  // target of its own.
  const size_t end = text.find("  </target>\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string installPath = ToInstallerPath(root);
  // In byte order capitals come before small letters, so the path starting with L1 precedes
  // a.TRASH. The size 1 for link.Temporary is that of the file it points to, which holds "x".
  const std::vector<std::string> expected = {
      "   <delete path=\"" + installPath + ToInstallerPath(depth15) + "deep15.Temporary\" /><!--  3 -->",
      "   <delete path=\"" + installPath + "a.TRASH\" /><!--  1 -->",
      "   <delete path=\"" + installPath + "d1\\d2\\d3\\x.Temporary\" /><!--  2 -->",
      // A link is listed by its own name inside the folder (deleting it removes the link).
      "   <delete path=\"" + installPath + "link.Temporary\" /><!--  1 -->",
  };
  EXPECT_EQ(SortedLines(text.substr(start.size(), end - start.size())), expected);
  EXPECT_EQ(text.find("outside"), std::string::npos);
}

// ---- Patch archives ----

TEST_F(Sections, PatchArchivesOpenTheNumberedPartialArchivesFirst) {
  const std::string head = Crlf("\n  " + kRule + "\n  <!-- Patching -->\n  " + kRule + "\n  <!-- Open patch archives -->\n");
  // Gives just the opening tag, as the section leaves its archive elements open for the patching
  // sections that go inside them.
  auto element = [](const std::string& path) {
    return "  <archive origin=\"root\" channel=\"1\" path=\"" + path + "\" signature=\"{PublicKey}\">\r\n";
  };
  struct Case {
    const char* name;
    const char* first;                   // the first patch archive's file name
    std::vector<std::string> partials;   // files beside it
    std::vector<std::string> expected;   // partial archives written, in order
  } cases[] = {
      {"one number, 1 2 and 4 present", "lof-3-{OS}-patch.VKA",
       {"lof-3-partial-1.VKA", "lof-3-partial-2.VKA", "lof-3-partial-4.VKA", "lof-partial-1.VKA"},
       {"lof-3-partial-1.VKA", "lof-3-partial-2.VKA"}},
      {"two numbers", "LOF-3-4-{os}-FINAL.vka", {"lof-3-4-partial-1.VKA", "lof-3-partial-1.VKA"}, {"lof-3-4-partial-1.VKA"}},
      {"a name outside the pattern", "Patch & Fixes.VKA",
       {"lof-partial-1.VKA", "lof-partial-2.VKA", "lof-3-partial-1.VKA"},
       {"lof-partial-1.VKA", "lof-partial-2.VKA"}},
      {"no partial archive", "lof-5-{OS}-patch.VKA", {"lof-5-partial-2.VKA"}, {}},
  };
  // Each case gets a new folder, so partials left by an earlier case cannot be picked up.
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Temp("patches-" + std::to_string(++folder) + "/");
    ASSERT_TRUE(PatchCompilerTest::WriteArchive(dir + c.first, {{"patch.cmd", "PatchIndex 2\r\n"}}));
    ASSERT_TRUE(PatchCompilerTest::WriteArchive(dir + "Extra.VKA", {{"a.txt", "a"}}));
    // These are empty files and no real archives; the section lists them because they exist under
    // the expected name.
    for (const std::string& partial : c.partials) Touch(dir + partial);
    ArchiveHandle first = 0;
    ArchiveHandle extra = 0;
    ASSERT_TRUE(SFileOpenArchive((dir + c.first).c_str(), 1000, 0, &first));
    ASSERT_TRUE(SFileOpenArchive((dir + "Extra.VKA").c_str(), 1000, 0, &extra));
    int count = 1;
    InstallerStatus status;
    const std::string text = Run(
        [&](LineWriter& writer) { return PatchCompiler::WritePatchArchives(writer, {first, extra}, count); }, &status);
    // The names are taken while the handles are still open, as they are needed for the expected
    // text after the archives are closed.
    const std::string firstName = GetArchiveDisplayName(first);
    const std::string extraName = GetArchiveDisplayName(extra);
    SFileCloseArchive(first);
    SFileCloseArchive(extra);

    std::string expected = head;
    for (const std::string& partial : c.expected) {
      std::string path = MakeInstallerPath(firstName.c_str()) + partial;
      expected += element(EscapeXml(path));
    }
    std::string firstEscaped = firstName;
    expected += element(EscapeXml(firstEscaped)) + element(extraName);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(status.code, 0);
    // The count grows by one for each element opened, from the 1 it starts with. The first case
    // ends at 1 + 2 partials + 2 patch archives = 5, and the loop below then adds four closing
    // tags, one for each open archive.
    EXPECT_EQ(count, 1 + static_cast<int>(c.expected.size()) + 2);
    std::string closers;
    for (int i = 1; i < count; ++i) closers += "  </archive>\r\n";
    EXPECT_TRUE(ParsesAsXml(Framed(text, closers)));
  }
}

TEST_F(Sections, NoPatchArchiveWritesOnlyTheComments) {
  // Starting at 3 rather than 1 shows that the section leaves the caller's count alone when it
  // opens nothing, instead of setting it anew.
  int count = 3;
  const std::string text = Run([&](LineWriter& writer) { return PatchCompiler::WritePatchArchives(writer, {}, count); });
  EXPECT_EQ(text, Crlf("\n  " + kRule + "\n  <!-- Patching -->\n  " + kRule + "\n  <!-- Open patch archives -->\n"));
  EXPECT_EQ(count, 3);
}

}  // namespace
