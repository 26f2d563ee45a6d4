/*
 * Checks how folder paths are resolved from HOME, the XDG variables and the user-dirs.dirs file,
 * and how a missing folder is created. The fixture gives each test an empty home and puts the old
 * environment back afterwards. Tests change variables between lookups and expect the next answer
 * to follow, so a lookup may not keep an earlier result. The environment belongs to the whole
 * process, so these tests cannot share it with threads that read or change it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Folders.h"

namespace P = Kestrune::Platform;

namespace {

// A temporary home with every XDG override cleared; the previous environment comes back afterwards.
class TempHome : public ::testing::Test {
 protected:
  // A variable that a test sets has to be listed here, or its value leaks into later tests.
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                               "XDG_DESKTOP_DIR"};
  void SetUp() override {
    for (const char* v : kVariables) {
      const char* value = getenv(v);
      // The value is copied because getenv's pointer may not survive the changes below. An empty
      // optional means unset, which differs from set but empty.
      saved.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(v);
    }
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/kestrune-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + home + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    for (auto& [name, value] : saved) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  static bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string home;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(TempHome, DefaultsFollowTheHome) {
  EXPECT_EQ(P::GetFolder(P::Folder::kHome), home);
  EXPECT_EQ(P::GetFolder(P::Folder::kConfig), home + "/.config");
  EXPECT_EQ(P::GetFolder(P::Folder::kState), home + "/.local/state");
  EXPECT_EQ(P::GetFolder(P::Folder::kData), home + "/.local/share");
  EXPECT_EQ(P::GetFolder(P::Folder::kDesktop), home + "/Desktop");
  // Trailing slashes are dropped before joining: "/tmp/h//" still gives "/tmp/h/.config".
  setenv("HOME", (home + "//").c_str(), 1);
  EXPECT_EQ(P::GetFolder(P::Folder::kConfig), home + "/.config");
}

TEST_F(TempHome, AbsoluteOverridesWinRelativeOnesAreIgnored) {
  struct Case {
    const char* variable;
    P::Folder folder;
    const char* fallback;
  } cases[] = {
      {"XDG_CONFIG_HOME", P::Folder::kConfig, "/.config"},
      {"XDG_STATE_HOME", P::Folder::kState, "/.local/state"},
      {"XDG_DATA_HOME", P::Folder::kData, "/.local/share"},
      {"XDG_DESKTOP_DIR", P::Folder::kDesktop, "/Desktop"},
  };
  for (const Case& c : cases) {
    setenv(c.variable, (home + "/override/").c_str(), 1);
    EXPECT_EQ(P::GetFolder(c.folder), home + "/override") << c.variable;
    setenv(c.variable, "relative/path", 1);
    EXPECT_EQ(P::GetFolder(c.folder), home + c.fallback) << c.variable;
    // A variable set to nothing counts as unset and falls back like a relative path.
    setenv(c.variable, "", 1);
    EXPECT_EQ(P::GetFolder(c.folder), home + c.fallback) << c.variable;
    unsetenv(c.variable);
  }
}

TEST_F(TempHome, DesktopFromUserDirs) {
  std::string config = home + "/cfg";
  // The desktop entry is read from the config folder. XDG_DESKTOP_DIR itself stays unset here,
  // since it would win over the file.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  // $HOME expands only as a whole name, so "$HOMEx/no" is rejected. Leading blanks are accepted,
  // while a commented or unterminated entry leaves the default Desktop.
  struct Case {
    const char* line;
    std::string expected;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch"},
      {"  XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
      {"# XDG_DESKTOP_DIR=\"/commented\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOMEx/no\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"unterminated\n", home + "/Desktop"},
  };
  for (const Case& c : cases) {
    // Mode "w" truncates, so each case sees only its own text.
    FILE* f = fopen((config + "/user-dirs.dirs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.line, f);
    // Closing flushes the buffered text to disk before the lookup reads it.
    fclose(f);
    EXPECT_EQ(P::GetFolder(P::Folder::kDesktop), c.expected) << c.line;
  }
}

TEST_F(TempHome, GetOrCreateMakesTheFolderAndItsParents) {
  // Three levels are missing here, so creating only the last one would fail.
  std::string data = home + "/deep/er/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_FALSE(IsFolder(data));
  EXPECT_EQ(P::GetOrCreateFolder(P::Folder::kData), data);
  EXPECT_TRUE(IsFolder(data));
  EXPECT_EQ(P::GetOrCreateFolder(P::Folder::kData), data);  // already there

  // A file in the way: no folder.
  std::string blocked = home + "/file";
  FILE* f = fopen(blocked.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A regular file cannot be a parent folder, so creation fails and the empty string reports it.
  setenv("XDG_STATE_HOME", (blocked + "/state").c_str(), 1);
  EXPECT_EQ(P::GetOrCreateFolder(P::Folder::kState), "");
}

}  // namespace
