// Canonical paths: absolute, links resolved, '/' form, lower case; the same for every spelling of a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/CanonicalPath.h"

namespace {

using Kestrune::CoreString;
using Kestrune::Streaming::GetCanonicalPath;

// Checks that GetCanonicalPath gives one lower-case absolute path however a file is spelled. The
// tests build folders under the temporary root_, and Lower turns root_ plus a known suffix into
// the expected answer, so root_ must itself be free of links. Input without a canonical form is
// expected to give an empty string.
class CanonicalPathTest : public FileTest::TempFolder {
 protected:
  CoreString Lower(const std::string& path) {
    CoreString out(path.c_str());
    // tolower is defined only for unsigned char values and EOF, so the cast keeps bytes above 0x7F
    // from arriving as negative numbers.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

TEST_F(CanonicalPathTest, SpellingsOfOneFileMeet) {
  std::filesystem::create_directories(At("Data/Sub"));
  Put("Data/Sub/File.VKA", "x");
  std::filesystem::create_directory_symlink(At("Data"), At("Link"));
  // The suffix names the real folder, so the case that goes through Link passes only if the link
  // is resolved to Data.
  const CoreString expected = Lower(root_ + "/data/sub/file.vka");
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"as written", At("Data/Sub/File.VKA")},
      {"other case", At("data/sub/file.vka")},
      {"backslashes", root_ + "\\Data\\Sub\\File.VKA"},
      {"dot components", At("Data/./Sub/../Sub/File.VKA")},
      {"through a link", At("Link/Sub/File.VKA")},
      {"not yet on disk", At("Data/Sub/file.vka")},
  };
  for (const Case& c : cases) EXPECT_EQ(GetCanonicalPath(c.path.c_str()), expected) << c.what;
  // A file that does not exist yet still has a canonical path (partial files are created later).
  EXPECT_EQ(GetCanonicalPath(At("Data/New.bin").c_str()), Lower(root_ + "/data/new.bin"));
  EXPECT_EQ(GetCanonicalPath(""), "");
  EXPECT_EQ(GetCanonicalPath(nullptr), "");
}

TEST_F(CanonicalPathTest, RelativePathsFollowTheWorkingFolder) {
  std::filesystem::create_directories(At("one"));
  std::filesystem::create_directories(At("two"));
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(At("one").c_str()), 0);
  const CoreString first = GetCanonicalPath("f.bin");
  ASSERT_EQ(chdir(At("two").c_str()), 0);
  const CoreString second = GetCanonicalPath("f.bin");
  // The working folder belongs to the whole process, so it is put back before the results are
  // compared.
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(first, Lower(root_ + "/one/f.bin"));
  EXPECT_EQ(second, Lower(root_ + "/two/f.bin"));
}

TEST_F(CanonicalPathTest, PathsThatDoNotFitAreNotCanonical) {
  // The result must be empty, not a shortened path that could name another file.
  const std::string longPath = root_ + "/" + std::string(2000, 'a');
  EXPECT_EQ(GetCanonicalPath(longPath.c_str()), "");
}

}  // namespace
