/*
 * Checks the path helpers of Kestrune::File against tables of inputs and exact results. The first
 * tests cover pure text work: converting separators, appending one, joining, splitting and finding
 * parts of a path. There the plain forms cut a result that does not fit, while the Checked forms
 * return false. The PathContained tests cover a join that refuses names which could leave the
 * root, and the PathLinks fixture builds a real directory tree with symbolic links for the variant
 * that looks at the file system. Output buffers often start with old content, so that a call which
 * writes nothing cannot pass.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Kestrune/Sys/Path.h"

namespace F = Kestrune::File;

namespace {

using Conversion = char* (*)(const char*, char*, uint32_t);

// All conversions share one signature, so one table of function pointers drives them. The size
// includes the terminator: 5 bytes keep "0123" of the ten digits. NormalizeSeparators takes the
// first separator it meets as the style for the rest, so "a\\b/c/d" turns to backslashes and
// "/a\\b" to slashes.
TEST(Path, Conversions) {
  struct Case {
    Conversion fn;
    const char* src;
    uint32_t size;
    const char* expected;
  } cases[] = {
      {F::ToPosixPath, "a\\b\\c", 64, "a/b/c"},
      {F::ToSlashPath, "a\\b/c", 64, "a/b/c"},
      {F::ToBackslashPath, "a/b", 64, "a\\b"},
      {F::ToPosixPath, "0123456789", 5, "0123"},
      {F::ToBackslashPath, "0123456789", 1, ""},
      {F::NormalizeSeparators, "a\\b/c/d", 64, "a\\b\\c\\d"},
      {F::NormalizeSeparators, "/a\\b", 64, "/a/b"},
      {F::NormalizeSeparators, "abc", 64, "abc"},
      {F::NormalizeSeparators, "ab\\c/d", 5, "ab\\c"},
      {F::ToPosixPath, nullptr, 8, ""},
      {F::NormalizeSeparators, nullptr, 1, ""},
  };
  for (const Case& c : cases) {
    // Larger than the biggest size in the table (64), so out[c.size] is always a valid element to
    // inspect.
    char out[80];
    memset(out, 'x', sizeof out);
    // On char pointers EXPECT_EQ compares addresses: a conversion returns its output buffer, even
    // for a null source.
    EXPECT_EQ(c.fn(c.src, out, c.size), out);
    EXPECT_STREQ(out, c.expected) << (c.src ? c.src : "(null)") << " size " << c.size;
    // With size 5 the terminator belongs at index 4; one written at index 5 would replace the 'x'.
    EXPECT_EQ(out[c.size], 'x') << "wrote past its buffer";
  }
}

TEST(Path, ConversionsInPlaceAndDegenerateBuffers) {
  char buf[16] = "a\\b/c\\d";
  F::ToPosixPath(buf, buf, sizeof buf);
  EXPECT_STREQ(buf, "a/b/c/d");
  // Size 4 leaves three characters and a terminator, so the former "a/b/c/d" ends after "a\\b".
  F::ToBackslashPath(buf, buf, 4);
  EXPECT_STREQ(buf, "a\\b");
  strcpy(buf, "x/y\\z");
  F::NormalizeSeparators(buf, buf, sizeof buf);
  EXPECT_STREQ(buf, "x/y/z");

  char untouched[2] = {'q', 'q'};
  // With size 0 there is no room even for a terminator, so the buffer stays as it is. The return
  // values differ: ToPosixPath gives back the buffer, NormalizeSeparators null.
  EXPECT_EQ(F::ToPosixPath("abc", untouched, 0), untouched);
  EXPECT_EQ(untouched[0], 'q');
  EXPECT_EQ(F::NormalizeSeparators("abc", untouched, 0), nullptr);
  EXPECT_EQ(F::NormalizeSeparators("abc", nullptr, 8), nullptr);
  EXPECT_EQ(F::ToBackslashPath("abc", nullptr, 8), nullptr);
}

TEST(Path, CheckedConversionsRefuseWhatDoesNotFit) {
  char out[8];
  // Seven characters and the terminator fill the 8 bytes exactly. One more character is refused,
  // and the output is emptied instead of cut.
  EXPECT_TRUE(F::ToPosixPathChecked("a\\bcdef", out, 8));
  EXPECT_STREQ(out, "a/bcdef");
  EXPECT_FALSE(F::ToPosixPathChecked("a\\bcdefg", out, 8));
  EXPECT_STREQ(out, "");
  // A null source is a failure here, while the plain form turns it into an empty string. An empty
  // source succeeds and needs one byte.
  EXPECT_FALSE(F::ToBackslashPathChecked(nullptr, out, 8));
  EXPECT_FALSE(F::NormalizeSeparatorsChecked("abc", out, 0));
  EXPECT_TRUE(F::NormalizeSeparatorsChecked("\\a/b", out, 8));
  EXPECT_STREQ(out, "\\a\\b");
  EXPECT_TRUE(F::ToBackslashPathChecked("", out, 1));
  EXPECT_STREQ(out, "");
}

// A separator of 0 means that the path's own style decides, with '/' for a path that has none. An
// explicit one replaces a different trailing separator: "/a\\" becomes "/a/". In a full buffer the
// plain form gives up the last character ("abc" in 4 bytes becomes "ab/"), while the checked form
// returns false and leaves the text alone.
TEST(Path, AddTrailingSeparator) {
  struct Case {
    const char* path;
    uint32_t size;
    char separator;
    const char* expected;
    bool checkedOk;
    const char* checked;  // the checked form's result
  } cases[] = {
      {"/a", 16, 0, "/a/", true, "/a/"},
      {"c:\\dir", 16, 0, "c:\\dir\\", true, "c:\\dir\\"},
      {"/a\\", 16, '/', "/a/", true, "/a/"},
      {"", 16, 0, "/", true, "/"},
      {"abc", 4, 0, "ab/", false, "abc"},
      {"/a/", 16, 0, "/a/", true, "/a/"},
      {"ab", 4, '\\', "ab\\", true, "ab\\"},
      {"abc", 1, 0, "abc", false, "abc"},
  };
  for (const Case& c : cases) {
    char buf[16];
    strcpy(buf, c.path);
    F::AddTrailingSeparator(buf, c.size, c.separator);
    EXPECT_STREQ(buf, c.expected) << c.path << " size " << c.size;
    // The plain call may have changed the text, so the checked form needs a fresh copy.
    strcpy(buf, c.path);
    EXPECT_EQ(F::AddTrailingSeparatorChecked(buf, c.size, c.separator), c.checkedOk) << c.path;
    EXPECT_STREQ(buf, c.checked) << c.path;
  }
  F::AddTrailingSeparator(nullptr, 8, 0);
  EXPECT_FALSE(F::AddTrailingSeparatorChecked(nullptr, 8, 0));
}

// An empty or null dir adds no separator, and separators on both sides of the joint become one.
// The style of dir also governs the name: "/a" and "b/c\\d" give "/a/b/c/d". "/dir/save.tmp" has
// 13 characters and needs 14 bytes. With "abc" in 4 bytes the separator takes the place of the 'c'
// and nothing of the name is left.
TEST(Path, JoinPath) {
  struct Case {
    const char* dir;
    const char* name;
    uint32_t size;
    const char* expected;
    bool fits;
  } cases[] = {
      {"", "x", 64, "x", true},
      {nullptr, "x", 64, "x", true},
      {"c:\\a", "b\\c", 64, "c:\\a\\b\\c", true},
      {"/a/", "/b", 64, "/a/b", true},
      {"/a", "b/c\\d", 64, "/a/b/c/d", true},
      {"/a", nullptr, 64, "/a/", true},
      {"/dir", "save.tmp", 13, "/dir/save.tm", false},  // cut by the plain form, refused by the checked
      {"/dir", "save.tmp", 14, "/dir/save.tmp", true},
      {"abc", "d", 4, "ab/", false},
  };
  for (const Case& c : cases) {
    char out[64];
    F::JoinPath(out, c.size, c.dir, c.name);
    EXPECT_STREQ(out, c.expected) << (c.dir ? c.dir : "(null)") << " + " << (c.name ? c.name : "(null)");
    EXPECT_EQ(F::JoinPathChecked(out, c.size, c.dir, c.name), c.fits) << c.expected;
    // The same buffer still held the plain form's cut text, so an empty string here shows that a
    // refusal clears it.
    EXPECT_STREQ(out, c.fits ? c.expected : "");
  }
  F::JoinPath(nullptr, 8, "a", "b");
  EXPECT_FALSE(F::JoinPathChecked(nullptr, 8, "a", "b"));
}

// The directory part keeps its trailing separator, so joining the parts again gives the path.
// "/a/b/" needs 6 bytes; with 3 it is cut to "/a", but the name still arrives whole.
TEST(Path, SplitPath) {
  struct Case {
    const char* path;
    uint32_t dirSize;
    const char* dir;
    const char* name;
    bool fits;
  } cases[] = {
      {"/a/b/c", 1024, "/a/b/", "c", true},
      {"c", 1024, "", "c", true},
      {"/a/b/c", 3, "/a", "c", false},
      {"/a/b/c", 6, "/a/b/", "c", true},
      {"c:\\x\\y.txt", 1024, "c:\\x\\", "y.txt", true},
      {"/a/b/", 1024, "/a/b/", "", true},
  };
  for (const Case& c : cases) {
    char dir[1024], name[1024];
    F::SplitPath(c.path, dir, c.dirSize, name, sizeof name);
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_EQ(F::SplitPathChecked(c.path, dir, c.dirSize, name, sizeof name), c.fits) << c.path;
  }
  // Both start non-empty, so the empty strings below must have been written by the call for a null
  // path.
  char dir[8] = "x", name[4] = "y";
  F::SplitPath(nullptr, dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "");
  // A caller that wants only the name may pass a null directory buffer with size 0.
  F::SplitPath("/a/b", nullptr, 0, name, sizeof name);
  EXPECT_STREQ(name, "b");
  F::SplitPath("/a/longname", dir, 0, name, sizeof name);  // a dirSize of 0 writes nothing
  EXPECT_STREQ(name, "lon");
  EXPECT_FALSE(F::SplitPathChecked("/a/longname", nullptr, 0, name, sizeof name));
}

// The extension follows the last dot of the file name, so the dot in "dir.d/file" does not count.
// A leading dot does: ".profile" has the extension "profile". "name." and "name" both have an
// empty extension, and only FindExtensionDot tells them apart.
TEST(Path, FindingParts) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* extension;
    const char* dot;
  } cases[] = {
      {"a.tar.gz", "a.tar.gz", "gz", ".gz"},
      {"dir.d/file", "file", "", ""},
      {".profile", ".profile", "profile", ".profile"},
      {"name.", "name.", "", "."},
      {"/a/b/", "", "", ""},
      {"name", "name", "", ""},
      {"c:\\x.y\\z.txt", "z.txt", "txt", ".txt"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(F::FindFileName(c.path), c.fileName) << c.path;
    EXPECT_STREQ(F::GetExtension(c.path), c.extension) << c.path;
    EXPECT_STREQ(F::GetExtensionAlt(c.path), c.extension) << c.path;
    EXPECT_STREQ(F::FindExtensionDot(c.path), c.dot) << c.path;
    // Every result points into the path itself.
    EXPECT_GE(F::GetExtension(c.path), c.path);
    // The end itself is allowed, because an empty extension is a pointer to the path's terminator.
    EXPECT_LE(F::GetExtension(c.path), c.path + strlen(c.path));
  }
  const char* behind = "dir.d/file";
  EXPECT_EQ(F::GetExtension(behind), behind + strlen(behind));
  // EXPECT_STREQ tells null from "", so a null path has to give a real empty string.
  EXPECT_STREQ(F::FindFileName(nullptr), "");
  EXPECT_STREQ(F::GetExtension(nullptr), "");
  EXPECT_STREQ(F::FindExtensionDot(nullptr), "");
}

TEST(Path, FindLastSeparator) {
  const char* p = "/a/b\\c";
  // The number limits how many characters are searched: 3 covers "/a/" and finds index 2. A limit
  // beyond the end, such as 100, stops at the terminator.
  EXPECT_EQ(F::FindLastSeparator(p, 3), p + 2);
  EXPECT_EQ(F::FindLastSeparator(p, 1), p);
  EXPECT_EQ(F::FindLastSeparator(p, 100), p + 4);
  EXPECT_EQ(F::FindLastSeparator("abc", 100), nullptr);
  EXPECT_EQ(F::FindLastSeparator(nullptr, 100), nullptr);
  EXPECT_EQ(F::FindLastSeparatorBounded(p, '\\', 100), p + 4);
  EXPECT_EQ(F::FindLastSeparatorBounded(p, '/', 0), nullptr);
}

// ---- Contained join --------------------------------------------------------------------------------

TEST(PathContained, RefusesHostileNames) {
  // Any ".." component is refused, even where the result would stay inside, as in "a/b/../c". Both
  // separators count whatever the root's style is. Absolute names and drive prefixes are refused,
  // and so are names with nothing left after dropping "." components.
  const char* hostile[] = {
      "..",          "../x",          "..\\x",         "a/../../x",     "a\\..\\..\\x",   "a/..",
      "a/b/../c",    "/etc/passwd",   "\\etc\\passwd", "//server/x",    "\\\\server\\x",  "c:\\x",
      "C:x",         "c:/x",          "",              ".",             "./",             ".\\.\\",
      "a/./..",      "x/..\\..\\y",   "/",             "\\",            "..\\",           "a/\\../b/..",
  };
  for (const char* name : hostile) {
    // A caller that ignores the result must not find an old path, so both overloads clear their
    // output on refusal.
    char out[256] = "stale";
    EXPECT_FALSE(F::JoinPathContained(out, sizeof out, "/root/game", name)) << name;
    EXPECT_STREQ(out, "") << name;
    std::string s = "stale";
    EXPECT_FALSE(F::JoinPathContained(s, "/root/game", name)) << name;
    EXPECT_TRUE(s.empty());
  }
  char out[64];
  EXPECT_FALSE(F::JoinPathContained(out, sizeof out, nullptr, "a"));
  EXPECT_FALSE(F::JoinPathContained(out, sizeof out, "/r", nullptr));
  EXPECT_FALSE(F::JoinPathContained(nullptr, 8, "/r", "a"));
}

TEST(PathContained, RefusesNulInsideTheName) {
  const char name[] = "ok\0/../../etc";
  char out[64];
  // The length takes in the embedded NUL but not the literal's own terminator. Read as a C string
  // the name would be just "ok", which is why the NUL is refused when a length is given.
  EXPECT_FALSE(F::JoinPathContained(out, sizeof out, "/r", name, sizeof name - 1, 0));
  EXPECT_TRUE(F::JoinPathContained(out, sizeof out, "/r", name, 2, 0));
  EXPECT_STREQ(out, "/r/ok");
  std::string s;
  EXPECT_FALSE(F::JoinPathContained(s, "/r", std::string_view(name, sizeof name - 1)));
  EXPECT_FALSE(F::JoinPathContained(s, std::string_view("/r\0x", 4), "a"));
}

// The result takes the root's separator style and drops empty components, "." and a trailing
// separator: "a//b/./c/" adds "a/b/c". Only a component that is exactly ".." is refused, so "..."
// and "..a" are ordinary names. "ab:c" passes although "C:x" does not, as a colon alone is no
// drive prefix.
TEST(PathContained, JoinsHarmlessNames) {
  struct Case {
    const char* root;
    const char* name;
    const char* expected;
  } cases[] = {
      {"/root/game", "Data/file.txt", "/root/game/Data/file.txt"},
      {"/root/game", "Data\\Sub\\file.txt", "/root/game/Data/Sub/file.txt"},
      {"/root/game/", "a//b/./c/", "/root/game/a/b/c"},
      {"C:\\Games", "Data/x", "C:\\Games\\Data\\x"},
      {"", "a\\b", "a/b"},
      {"/root", "...", "/root/..."},
      {"/root", "..a/b..", "/root/..a/b.."},
      {"/root", "ab:c", "/root/ab:c"},
      {"/", "etc", "/etc"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_TRUE(F::JoinPathContained(out, sizeof out, c.root, c.name)) << c.root << " + " << c.name;
    EXPECT_STREQ(out, c.expected);
    std::string s;
    EXPECT_TRUE(F::JoinPathContained(s, c.root, c.name));
    EXPECT_EQ(s, c.expected);
  }
}

TEST(PathContained, RefusesWhatDoesNotFit) {
  // "/r/abc" needs 7 bytes.
  char out[8];
  EXPECT_TRUE(F::JoinPathContained(out, 7, "/r", "abc"));
  EXPECT_STREQ(out, "/r/abc");
  EXPECT_FALSE(F::JoinPathContained(out, 6, "/r", "abc"));
  EXPECT_STREQ(out, "");
  // The root alone is longer than the buffer here.
  EXPECT_FALSE(F::JoinPathContained(out, 3, "/root", "a"));
  EXPECT_FALSE(F::JoinPathContained(out, 0, "/r", "a"));
}

// Gives each test a new root with two links that lead out of it: Data/Escape to a sibling
// directory and Data/file to a system file.
class PathLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kestrune-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    outside = root + "-outside";
    ASSERT_EQ(mkdir((root + "/Data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/Data/Escape").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (root + "/Data/file").c_str()), 0);
  }
  void TearDown() override {
    // rm removes the links themselves and does not follow them, so their targets outside both
    // directories stay.
    std::string cmd = "rm -rf '" + root + "' '" + outside + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string root, outside;
};

// A link is refused in the middle of a name and also as its last component. Components that do not
// exist are accepted: "Escape" below "Missing" only shares the link's name.
TEST_F(PathLinks, LinksOnTheWayAreRefused) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"Data/Escape/x", false}, {"Data\\Escape\\x", false}, {"Data/Escape", false},
      {"Data/file", false},     {"Data/new/x", true},       {"Data", true},
      {"Missing/Escape/x", true},
  };
  for (const Case& c : cases) {
    char out[512];
    EXPECT_EQ(F::JoinPathContained(out, sizeof out, root.c_str(), c.name, F::kContainRefuseLinks), c.ok) << c.name;
    // Without the flag the name itself is harmless.
    EXPECT_TRUE(F::JoinPathContained(out, sizeof out, root.c_str(), c.name)) << c.name;
    // This relies on the join just above having refilled out, since a refused join leaves it
    // empty. The separate check must agree with the flag.
    EXPECT_EQ(F::CheckNoLinks(root.c_str(), out), c.ok) << c.name;
    std::string s;
    EXPECT_EQ(F::JoinPathContained(s, root, c.name, F::kContainRefuseLinks), c.ok) << c.name;
  }
  // The root itself may be reached through a link: it is ours.
  std::string linkedRoot = outside + "/root-link";
  // The link is made inside the outside directory, so TearDown removes it too.
  ASSERT_EQ(symlink(root.c_str(), linkedRoot.c_str()), 0);
  char out[512];
  EXPECT_TRUE(F::JoinPathContained(out, sizeof out, linkedRoot.c_str(), "Data/x", F::kContainRefuseLinks));
  // Paths outside the root are never accepted by the check.
  EXPECT_FALSE(F::CheckNoLinks(root.c_str(), "/etc/passwd"));
  // root + "x/y" begins with the root's text but names a sibling, so comparing prefixes without
  // looking for a separator would accept it.
  EXPECT_FALSE(F::CheckNoLinks(root.c_str(), (root + "x/y").c_str()));
  EXPECT_FALSE(F::CheckNoLinks(nullptr, "/a"));
}

}  // namespace
