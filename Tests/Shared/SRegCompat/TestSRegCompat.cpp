/*
 * Tests a registry emulation that keeps its values in text files, one file for each root and first
 * key component. The first tests call the format functions directly: escaping, unescaping and
 * reading records. The others go through the SReg calls on real files in a temporary folder. A
 * save is held in memory until SRegFlush writes it, after which the test compares the file's exact
 * bytes, modes or absence; in the other direction a test plants a file first and then looks values
 * up in it. The last tests add a second user and concurrent threads.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Shared/SRegCompat/PreferenceHome.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "Shared/SRegCompat/SRegPrefsFormat.h"
#include "Support/OtherUser.h"

namespace {

// Gives the line with its closing line feed, since AppendEscapedLine writes a whole line.
std::string Escaped(const std::string& bytes) {
  std::string out;
  SRegPrefs::AppendEscapedLine(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

// Bytes that cannot stand in a line go into a run of hex digits between percent signs, and a
// percent sign outside a run is doubled. In "a\nb%" the line feed opens the run as 0A, b joins as
// 62 because another escaped byte follows, and the percent sign becomes 25: "a%0A6225%".
TEST(PrefsFormat, EscapingGolden) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  // Some literals are split, as in "\x01" "ab", because a hex escape takes in every hex digit that
  // follows it. The one with a zero byte needs its length given.
  const Case cases[] = {
      {"", "\n"},
      {"plain text ~\x7F", "plain text ~\x7F\n"},
      {"%", "%%\n"},
      {"100%", "100%%\n"},
      {std::string("\x01\x41\x02", 3), "%014102%\n"},
      {std::string("\x41\x01\x41\x41", 4), "A%01%AA\n"},
      {"a\nb%", "a%0A6225%\n"},
      {std::string("\x00", 1), "%00%\n"},
      {"\xFF", "%FF%\n"},
      {std::string("\x01%", 2), "%0125%\n"},
      {"\x01" "ab", "%01%ab\n"},
      {"\x01" "a", "%01%a\n"},          // a plain last byte ends the run
      {"\x01" "a\x02", "%016102%\n"},   // a lone plain byte between others stays in the run
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.bytes), c.line);
}

// Unescaping accepts more than escaping writes and never fails. Digits fill the high half of a
// byte first, so "%1%" is 0x10. "%%%%" is two doubled signs, while a single "%" opens a run that
// holds nothing.
TEST(PrefsFormat, UnescapingOfHandEditedLines) {
  struct Case {
    std::string line;
    std::string bytes;
  };
  const Case cases[] = {
      {"%0a%", "\n"},                       // lower-case digits
      {"%0%", std::string("\x00", 1)},      // an odd digit count leaves the low half 0
      {"%1%", "\x10"},
      {"%zz%", std::string("\x00", 1)},     // other characters count as 0
      {"%41", "A"},                         // a run open at the end of the line
      {"%%%%", "%%"},
      {"%", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SRegPrefs::UnescapeValue(c.line), c.bytes) << c.line;
}

TEST(PrefsFormat, EscapeRoundTripOfRandomValues) {
  // A fixed seed, so that a failing round fails again on the next run.
  std::mt19937 random(12345);
  const uint8_t interesting[] = {'%', 0x00, 0x0A, 0xFF, 'A', '0', ' ', 0x7F, 0x1F, 0x80};
  for (int round = 0; round < 2000; ++round) {
    const size_t size = random() % 301;
    std::string bytes;
    for (size_t i = 0; i < size; ++i) {
      // Half of the bytes come from the short table. Evenly drawn bytes would hold a percent sign
      // only once in 256, and the borders between plain text and runs would hardly be tested.
      bytes.push_back(static_cast<char>(random() % 2 ? interesting[random() % sizeof(interesting)] : random() % 256));
    }
    std::string line = Escaped(bytes);
    ASSERT_EQ(line.back(), '\n');
    // The closing line feed separates lines and is not part of the value, so it goes before
    // unescaping. No other may remain, or a reader would take the rest of the value for the next
    // record.
    line.pop_back();
    ASSERT_EQ(line.find('\n'), std::string::npos);
    ASSERT_EQ(SRegPrefs::UnescapeValue(line), bytes) << round;
  }
}

// Only the bounds are checked here, not which records come out. None of the texts holds more than
// one name line with its value line, so the limit of two is generous.
TEST(PrefsFormat, MalformedFilesAreReadWithinTheirBounds) {
  const std::string cases[] = {
      "",
      "#",                              // cut in the name
      "#Current User\\K\\V",            // no line feed after the name: dropped
      "#Current User\\K\\V\n",          // no value line
      "#Current User\\K\\V\n12",        // no final line feed
      "?Current User\\K\\V\nx\n",       // unknown type
      "$Current User\\K\\V\n%4",        // run cut after one digit
      "@" + std::string(20000, 'n') + "\n%\n",
      std::string("\0\n\0\n", 4),
  };
  for (const std::string& text : cases) {
    int records = 0;
    SRegPrefs::ReadRecords(text, [&records](const SRegPrefs::Record& record) {
      ++records;
      EXPECT_LE(record.name.size(), 20000u);
      return true;
    });
    EXPECT_LE(records, 2);
  }
}

class SRegTest : public PreferenceHomeTest {
 protected:
  // Where the values saved with kSRegFlagLocalMachine end up; User gives the place for values
  // saved with no flag.
  std::string Shared(const std::string& name) const { return root_ + "/shared/Kestrune/" + name; }
  std::string User(const std::string& name) const { return root_ + "/config/" + name; }
  // A file that cannot be opened reads as an empty string, so tests that care about absence use
  // Exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Sets the mode whatever the umask is, so a planted file has the same 0644 that a flush gives
  // its own files.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0644);
  }
  // Follows links, as Mode does; a link that leads nowhere therefore counts as absent.
  static bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
  }
  // The mask keeps the sticky bit along with the permissions, which the checks for 01777 need.
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
};

// The number is written as a signed one, so 4294967295 becomes -1 in the file and is read back as
// the unsigned value.
TEST_F(SRegTest, OneDwordGivesATwoLineFile) {
  ASSERT_TRUE(SRegSaveDword("K", "V", kSRegFlagLocalMachine, 4294967295u));
  EXPECT_FALSE(Exists(Shared("com.kestrune.K.prefs")));  // nothing reaches a file before the flush
  SRegFlush();
  // A record takes two lines: a type mark with root, key and value name, then the value.
  EXPECT_EQ(Read(Shared("com.kestrune.K.prefs")), "#Local Machine\\K\\V\n-1\n");
  EXPECT_EQ(Mode(root_ + "/shared/Kestrune"), 01777u);
  EXPECT_EQ(Mode(Shared("com.kestrune.K.prefs")), 0644u);
  uint32_t value = 0;
  ASSERT_TRUE(SRegLoadDword("K", "V", kSRegFlagLocalMachine, &value));
  EXPECT_EQ(value, 4294967295u);
}

// The marks are '#' for numbers, '@' for data and '$' for strings. A subkey shares the file of its
// first component. The order ignores letter case: "note" comes before "Sub", although in byte
// order a capital S would come first.
TEST_F(SRegTest, GoldenFileOfThreeTypesInNameOrder) {
  const std::string alias = std::string("\x01\x41\x02", 3);
  ASSERT_TRUE(SRegSaveString("Lands of Farreach", "note", kSRegFlagLocalMachine, "a\nb%"));
  ASSERT_TRUE(SRegSaveData("Lands of Farreach", "InstallPath", kSRegFlagLocalMachine, alias.data(), 3));
  ASSERT_TRUE(SRegSaveDword("Lands of Farreach\\Sub", "Build", kSRegFlagLocalMachine, 7));
  ASSERT_TRUE(SRegSaveDword("Lands of Farreach", "Build", kSRegFlagLocalMachine, 0xFFFFFFFFu));
  SRegFlush();
  EXPECT_EQ(Read(Shared("com.kestrune.Lands of Farreach.prefs")),
            "#Local Machine\\Lands of Farreach\\Build\n-1\n"
            "@Local Machine\\Lands of Farreach\\InstallPath\n%014102%\n"
            "$Local Machine\\Lands of Farreach\\note\na%0A6225%\n"
            "#Local Machine\\Lands of Farreach\\Sub\\Build\n7\n");
}

// Bit 2 selects the Velmora root and wins over bit 4, so 6 and 2 name the same entry and the
// second save leaves 2. Flag 1 holds neither bit and falls to the user's root, where 4 replaces 3.
TEST_F(SRegTest, RootsByFlags) {
  ASSERT_TRUE(SRegSaveDword("K", "V", 6, 1));
  ASSERT_TRUE(SRegSaveDword("K", "V", 2, 2));  // the same entry
  ASSERT_TRUE(SRegSaveDword("K", "V", 0, 3));
  ASSERT_TRUE(SRegSaveDword("K", "V", 1, 4));  // other bits mean nothing
  SRegFlush();
  EXPECT_EQ(Read(root_ + "/shared/Velmora/com.kestrune.K.prefs"), "#Velmora\\K\\V\n2\n");
  EXPECT_EQ(Mode(root_ + "/shared/Velmora"), 01777u);
  EXPECT_EQ(Read(User("com.kestrune.K.prefs")), "#Current User\\K\\V\n4\n");
}

// Lookups ignore letter case, but the first spelling is kept, both in the file's name and in the
// record: "Game\\Value" now holds the 2 saved under "GAME". The other record keeps its own
// spelling "game\\x".
TEST_F(SRegTest, LetterCaseOfNamesAndComponents) {
  ASSERT_TRUE(SRegSaveDword("Game", "Value", 4, 1));
  ASSERT_TRUE(SRegSaveDword("GAME", "VALUE", 4, 2));  // the same entry
  ASSERT_TRUE(SRegSaveDword("game\\x", "Other", 4, 3));
  SRegFlush();
  std::vector<std::string> files;
  // Listing the folder also reveals a second file that differs only in letter case, which checking
  // for one expected name would miss.
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/shared/Kestrune")) {
    files.push_back(entry.path().filename());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "com.kestrune.Game.prefs");
  EXPECT_EQ(Read(Shared(files[0])), "#Local Machine\\Game\\Value\n2\n#Local Machine\\game\\x\\Other\n3\n");
  uint32_t value = 0;
  ASSERT_TRUE(SRegLoadDword("gAmE", "vAlUe", 4, &value));
  EXPECT_EQ(value, 2u);
}

// The spelling on disk decides the file's name. Otherwise a save as "GAME" would leave two files
// for one key, and which of them counts would be unclear.
TEST_F(SRegTest, AFileOfOtherCaseIsReadAndRewrittenInPlace) {
  Write(Shared("com.kestrune.game.prefs"), "#Local Machine\\game\\Old\n5\n");
  uint32_t value = 0;
  ASSERT_TRUE(SRegLoadDword("GAME", "old", 4, &value));
  EXPECT_EQ(value, 5u);
  ASSERT_TRUE(SRegSaveDword("GAME", "New", 4, 6));
  SRegFlush();
  EXPECT_FALSE(Exists(Shared("com.kestrune.GAME.prefs")));
  EXPECT_EQ(Read(Shared("com.kestrune.game.prefs")), "#Local Machine\\GAME\\New\n6\n#Local Machine\\game\\Old\n5\n");
}

TEST_F(SRegTest, TypesAndLoads) {
  ASSERT_TRUE(SRegSaveString("K", "S", 0, "abcdef"));
  // An empty string is stored as a record with an empty value line, so it stays distinct from a
  // missing value.
  ASSERT_TRUE(SRegSaveString("K", "Empty", 0, ""));
  const uint8_t data[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(SRegSaveData("K", "D", 0, data, sizeof(data)));
  SRegFlush();
  EXPECT_EQ(Read(User("com.kestrune.K.prefs")),
            "@Current User\\K\\D\n%0102030405%\n$Current User\\K\\Empty\n\n$Current User\\K\\S\nabcdef\n");

  // Text is cut to fit and still terminated: three letters and the zero fill the four bytes.
  char small[4] = {'x', 'x', 'x', 'x'};
  ASSERT_TRUE(SRegLoadString("K", "S", 0, small, sizeof(small)));
  EXPECT_STREQ(small, "abc");
  char empty[8] = "junk";
  ASSERT_TRUE(SRegLoadString("K", "Empty", 0, empty, sizeof(empty)));
  EXPECT_STREQ(empty, "");

  // With a null buffer the call reports the stored size, 5. With a buffer it reports the bytes
  // copied, here 3, so a caller cannot tell from that second size that data was cut off.
  uint32_t size = 0;
  ASSERT_TRUE(SRegLoadData("K", "D", 0, nullptr, 0, &size));
  EXPECT_EQ(size, 5u);
  uint8_t part[3] = {};
  ASSERT_TRUE(SRegLoadData("K", "D", 0, part, sizeof(part), &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(part[2], 3);

  // A load of the wrong type fails and leaves its output alone; a save of another type replaces.
  uint32_t number = 77;
  EXPECT_FALSE(SRegLoadDword("K", "S", 0, &number));
  EXPECT_EQ(number, 77u);
  EXPECT_FALSE(SRegLoadString("K", "D", 0, small, sizeof(small)));
  EXPECT_FALSE(SRegLoadData("K", "S", 0, part, sizeof(part), &size));
  // The number takes the place of the string under the same name; an entry has one type at a time.
  ASSERT_TRUE(SRegSaveDword("K", "S", 0, 9));
  EXPECT_TRUE(SRegLoadDword("K", "S", 0, &number));
  EXPECT_EQ(number, 9u);
  EXPECT_FALSE(SRegLoadDword("K", "Missing", 0, &number));
}

// A line feed would split a record, which consists of lines, and a slash would put a path into the
// name of the file. Empty, null and overlong names are refused as well, and by all six calls
// alike.
TEST_F(SRegTest, RefusedNames) {
  const std::string longValue(1100, 'v');
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"", "V"},         {"K", ""},           {nullptr, "V"},         {"K", nullptr},
      {"K\n", "V"},      {"K", "V\nX"},       {"../../etc", "V"},     {"a/b\\c", "V"},
      {"K", longValue.c_str()},
  };
  for (const Case& c : cases) {
    uint32_t number = 0;
    char text[8];
    EXPECT_FALSE(SRegSaveDword(c.key, c.value, 0, 1));
    EXPECT_FALSE(SRegSaveString(c.key, c.value, 0, "x"));
    EXPECT_FALSE(SRegSaveData(c.key, c.value, 0, "x", 1));
    EXPECT_FALSE(SRegLoadDword(c.key, c.value, 0, &number));
    EXPECT_FALSE(SRegLoadString(c.key, c.value, 0, text, sizeof(text)));
    EXPECT_FALSE(SRegDeleteValue(c.key, c.value, 0));
  }
  // The flush would turn any name wrongly accepted above into a file, which the two checks then
  // find.
  SRegFlush();
  EXPECT_FALSE(Exists(root_ + "/etc"));
  EXPECT_FALSE(Exists(User("com.kestrune.K.prefs")));
}

TEST_F(SRegTest, RoundTripThroughAFreshRead) {
  std::mt19937 random(99);
  std::vector<std::pair<std::string, std::string>> values;
  for (int i = 0; i < 200; ++i) {
    std::string bytes;
    const size_t size = random() % 301;
    for (size_t b = 0; b < size; ++b) {
      const uint8_t choices[] = {'%', 0x00, 0x0A, 0xFF, 'q', 0x20};
      bytes.push_back(static_cast<char>(random() % 3 == 0 ? choices[random() % 6] : random() % 256));
    }
    values.emplace_back("v" + std::to_string(i), bytes);
    ASSERT_TRUE(SRegSaveData("Round", values.back().first.c_str(), 4, bytes.data(), static_cast<uint32_t>(bytes.size())));
    // A string ends at its first zero byte, so only the part before it is saved as text; without a
    // zero byte find gives npos and substr takes everything.
    const std::string text = bytes.substr(0, bytes.find('\0'));
    ASSERT_TRUE(SRegSaveString("Round", ("s" + std::to_string(i)).c_str(), 4, text.c_str()));
  }
  SRegFlush();
  // Empties the cache after the flush, so that the loads below have to read the files. Without it
  // they could be answered from memory and prove nothing about the format.
  SRegResetForTesting();
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& bytes = values[i].second;
    // One byte more than the value, so that data() is usable for an empty value too; the text
    // buffer below needs that byte for its terminator.
    std::vector<char> buffer(bytes.size() + 1);
    uint32_t size = 0;
    ASSERT_TRUE(SRegLoadData("Round", values[i].first.c_str(), 4, buffer.data(), static_cast<uint32_t>(buffer.size()), &size));
    ASSERT_EQ(std::string(buffer.data(), size), bytes);
    std::vector<char> text(bytes.size() + 1);
    ASSERT_TRUE(SRegLoadString("Round", ("s" + std::to_string(i)).c_str(), 4, text.data(), static_cast<uint32_t>(text.size())));
    ASSERT_EQ(std::string(text.data()), bytes.substr(0, bytes.find('\0')));
  }
}

// Deletion reaches the files at the flush, like a save. A file whose last value is gone is
// removed, and one with values left is rewritten with them. Deleting a missing value reports
// false.
TEST_F(SRegTest, Deletion) {
  ASSERT_TRUE(SRegSaveDword("Only", "V", 4, 1));
  ASSERT_TRUE(SRegSaveDword("Two", "A", 4, 1));
  ASSERT_TRUE(SRegSaveDword("Two", "B", 4, 2));
  SRegFlush();
  ASSERT_TRUE(Exists(Shared("com.kestrune.Only.prefs")));
  // Deleting before anything of the file was read still reaches the file.
  EXPECT_TRUE(SRegDeleteValue("Only", "V", 4));
  EXPECT_TRUE(SRegDeleteValue("Two", "A", 4));
  EXPECT_FALSE(SRegDeleteValue("Two", "Missing", 4));
  uint32_t value = 0;
  EXPECT_FALSE(SRegLoadDword("Two", "A", 4, &value));
  SRegFlush();
  EXPECT_FALSE(Exists(Shared("com.kestrune.Only.prefs")));
  EXPECT_EQ(Read(Shared("com.kestrune.Two.prefs")), "#Local Machine\\Two\\B\n2\n");
}

TEST_F(SRegTest, FilesOfOtherUsersAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Write(Shared("com.kestrune.Planted.prefs"), "$Local Machine\\Planted\\InstallPath\n/tmp/evil\n");
  // The owner is what makes the lookup refuse this file: the second file has the same mode and the
  // same kind of content but belongs to root, and its value is found.
  ASSERT_EQ(chown(Shared("com.kestrune.Planted.prefs").c_str(), 12345, 12345), 0);
  char text[64];
  EXPECT_FALSE(SRegLoadString("Planted", "InstallPath", 4, text, sizeof(text)));
  Write(Shared("com.kestrune.Root.prefs"), "$Local Machine\\Root\\InstallPath\n/opt/game\n");
  EXPECT_TRUE(SRegLoadString("Root", "InstallPath", 4, text, sizeof(text)));
  EXPECT_STREQ(text, "/opt/game");
}

// A flush that fails halfway must leave the previous file whole. The failure is forced by a limit
// on file size: the value has 4096 bytes and the limit is 64.
TEST_F(SRegTest, AFailingFlushKeepsTheOldFile) {
  ASSERT_TRUE(SRegSaveString("Big", "Keep", 4, "old value"));
  SRegFlush();
  const std::string before = Read(Shared("com.kestrune.Big.prefs"));
  // The limit holds for a whole process and would break later tests, so a child process takes it
  // on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceeding the limit raises a signal that ends the process by default. Once it is ignored,
    // the write returns an error and the flush has to deal with it.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(4096, 'x');
    bool ok = SRegSaveString("Big", "Huge", 4, big.c_str());
    SRegFlush();
    // Ends the child at once, without the exit handlers and buffers it shares in copy with the
    // test program. The code tells only that the save was accepted; whether the flush failed
    // properly is judged from the files.
    _exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(Shared("com.kestrune.Big.prefs")), before);
  // No temporary file is left beside it.
  int files = 0;
  // Everything in the folder is counted, so a leftover file is noticed under whatever name it has.
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/shared/Kestrune")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// An alias can be saved only for a folder that exists, and it loads only while that folder is
// still there.
TEST_F(SRegTest, AliasesLeadBackToExistingFolders) {
  const std::string folder = root_ + "/Games/Farreach";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(SRegSaveAlias("Lands", "InstallPath", 4, folder.c_str()));
  EXPECT_FALSE(SRegSaveAlias("Lands", "Missing", 4, (root_ + "/nothing").c_str()));
  SRegFlush();
  char path[1024];
  ASSERT_TRUE(SRegLoadAlias("Lands", "InstallPath", 4, path, sizeof(path)));
  // The loaded path is the resolved one, so the expected path is resolved too, in case the
  // temporary folder itself lies behind a link.
  EXPECT_EQ(std::string(path), std::filesystem::canonical(folder).string());
  std::filesystem::remove_all(root_ + "/Games");
  EXPECT_FALSE(SRegLoadAlias("Lands", "InstallPath", 4, path, sizeof(path)));
  // Bytes stored as plain data, not by SRegSaveAlias, must fail on loading and yield no path.
  ASSERT_TRUE(SRegSaveData("Lands", "Junk", 4, "KAL1xxxx", 8));
  EXPECT_FALSE(SRegLoadAlias("Lands", "Junk", 4, path, sizeof(path)));
}

// Good records are found between bad ones. The unknown type '?' yields no string, the name of
// 20000 characters does not stop the lookups, and "Cut" is dropped because its line never ends.
// The value "%4%" has a single digit, giving 0x40, which is "@".
TEST_F(SRegTest, MalformedFileDoesNotBreakLookups) {
  Write(Shared("com.kestrune.Bad.prefs"),
        "?Local Machine\\Bad\\Unknown\nzz\n#Local Machine\\Bad\\N\n 12 \n$Local Machine\\Bad\\S\n%4%\n"
        "#Local Machine\\Bad\\N\n13\n@" + std::string(20000, 'n') + "\n%%\n$Local Machine\\Bad\\Cut");
  uint32_t value = 0;
  ASSERT_TRUE(SRegLoadDword("Bad", "N", 4, &value));
  EXPECT_EQ(value, 13u);  // a repeated name: the later record wins
  char text[8];
  ASSERT_TRUE(SRegLoadString("Bad", "S", 4, text, sizeof(text)));
  EXPECT_STREQ(text, "@");
  EXPECT_FALSE(SRegLoadString("Bad", "Unknown", 4, text, sizeof(text)));
  EXPECT_FALSE(SRegLoadString("Bad", "Cut", 4, text, sizeof(text)));
}

// A record belongs in a file only if both its root and its first key component fit that file.
// Strays are not found by lookups, are not moved to the file they name, and disappear when the
// file is next rewritten.
TEST_F(SRegTest, ARecordOfAnotherFileIsLeftOut) {
  Write(Shared("com.kestrune.Other.prefs"), "#Local Machine\\Other\\Keep\n1\n");
  Write(Shared("com.kestrune.Here.prefs"),
        "#Local Machine\\Here\\Own\n2\n#Local Machine\\Other\\Stray\n3\n#Current User\\Here\\Stray\n4\n");
  uint32_t value = 0;
  ASSERT_TRUE(SRegLoadDword("Here", "Own", 4, &value));
  EXPECT_FALSE(SRegLoadDword("Here", "Stray", 0, &value));
  ASSERT_TRUE(SRegSaveDword("Here", "New", 4, 5));
  SRegFlush();
  EXPECT_EQ(Read(Shared("com.kestrune.Other.prefs")), "#Local Machine\\Other\\Keep\n1\n");
  EXPECT_EQ(Read(Shared("com.kestrune.Here.prefs")), "#Local Machine\\Here\\New\n5\n#Local Machine\\Here\\Own\n2\n");
}

// Another user (nobody) plants objects in a shared users folder that everyone may write, and in the
// shared roots' folders (open to all by design): links in place of the two folders, leading to folders
// only root may enter; a folder of its own; a FIFO and a link at preference file names. Root's lookups
// and flush neither hang, nor follow a link, nor widen or write into anything of nobody's choosing, nor
// take a value from what nobody planted; its own values land in files of its own.
TEST_F(SRegTest, WhatAnotherUserPlantsInTheSharedFoldersIsNeitherFollowedNorTrusted) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  // mkdtemp makes the folder for its owner alone; the other user has to be able to pass through
  // it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::filesystem::create_directories(root_ + "/shared");
  // The mode of /tmp: everyone may add names, but only an owner may remove or rename its own.
  ASSERT_EQ(chmod((root_ + "/shared").c_str(), 01777), 0);
  for (const char* name : {"private-a", "private-b"}) {
    std::filesystem::create_directories(At(name));
    ASSERT_EQ(chmod(At(name).c_str(), 0700), 0);
  }
  const std::string writable = At("everyone.prefs");  // a file others may write, with a value in it
  Write(writable, "$Local Machine\\Linked\\InstallPath\n/tmp/evil\n");
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  const auto q = [](const std::string& path) { return TestSupport::ShellQuoted(path); };
  // The shared roots' folders as links to root's private folders.
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + q(At("private-a")) + " " + q(At("shared/Velmora")) + " && ln -s " +
                                     q(At("private-b")) + " " + q(At("shared/Kestrune"))),
            0);
  // The saves succeed because they only reach memory; what the planted links lead to matters at
  // the flush.
  ASSERT_TRUE(SRegSaveDword("Game", "Build", kSRegFlagVelmora, 7));
  ASSERT_TRUE(SRegSaveDword("Game", "Build", kSRegFlagLocalMachine, 7));
  alarm(60);  // a hang fails the test instead of holding it for good
  SRegFlush();
  // A flush that followed the links would have left its marks here: the mode 01777 of a shared
  // root and a preference file inside.
  for (const char* name : {"private-a", "private-b"}) {
    EXPECT_EQ(Mode(At(name)), 0700u) << name;
    EXPECT_TRUE(std::filesystem::is_empty(At(name))) << name;
  }

  // Once the links are gone, root makes the folders (01777); nobody then plants a FIFO and a link to a
  // file others may write at two preference file names, and makes a folder of its own for the other
  // root.
  std::filesystem::remove(At("shared/Velmora"));
  std::filesystem::remove(At("shared/Kestrune"));
  SRegFlush();
  ASSERT_TRUE(SRegSaveDword("Game", "Build", kSRegFlagLocalMachine, 7));
  SRegFlush();
  ASSERT_EQ(Mode(At("shared/Kestrune")), 01777u);
  // Checking for 0 matters because the commands are chained: if one fails, the later objects are
  // not planted and the checks below would pass without testing anything. The mkdir also requires
  // that shared/Velmora does not exist at this moment.
  ASSERT_EQ(TestSupport::RunAsNobody("mkfifo " + q(Shared("com.kestrune.Fifo.prefs")) + " && ln -s " + q(writable) +
                                     " " + q(Shared("com.kestrune.Linked.prefs")) + " && mkdir -m 755 " +
                                     q(At("shared/Velmora"))),
            0);
  char text[64];
  uint32_t value = 0;
  // Opening a FIFO for reading normally waits for a writer, and none comes; the alarm set above
  // ends the test if that happens.
  EXPECT_FALSE(SRegLoadDword("Fifo", "Any", kSRegFlagLocalMachine, &value));
  EXPECT_FALSE(SRegLoadString("Linked", "InstallPath", kSRegFlagLocalMachine, text, sizeof(text)));
  // Saves under the very names that are occupied, so the flush has to put root's files where the
  // FIFO and the link are.
  ASSERT_TRUE(SRegSaveDword("Fifo", "Build", kSRegFlagLocalMachine, 8));
  ASSERT_TRUE(SRegSaveDword("Linked", "Build", kSRegFlagLocalMachine, 9));
  ASSERT_TRUE(SRegSaveDword("Game", "Build", kSRegFlagVelmora, 9));
  SRegFlush();
  alarm(0);

  EXPECT_EQ(Read(writable), "$Local Machine\\Linked\\InstallPath\n/tmp/evil\n");
  EXPECT_EQ(Mode(writable), 0666u);
  for (const char* name : {"com.kestrune.Fifo.prefs", "com.kestrune.Linked.prefs"}) {
    struct stat info {};
    // lstat looks at the name itself. stat would follow a link left in place and report a regular
    // file.
    ASSERT_EQ(lstat(Shared(name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name << ": root's own file took the planted object's place";
    EXPECT_EQ(info.st_uid, 0u) << name;
    EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
  }
  EXPECT_EQ(Read(Shared("com.kestrune.Linked.prefs")), "#Local Machine\\Linked\\Build\n9\n");
  // Still 7: the 9 was saved for the Velmora root, whose folder belongs to nobody, and must not
  // turn up under the other root.
  EXPECT_EQ(Read(Shared("com.kestrune.Game.prefs")), "#Local Machine\\Game\\Build\n7\n");
  // nobody's folder was neither widened nor written into.
  EXPECT_EQ(Mode(At("shared/Velmora")), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(At("shared/Velmora")));
}

// The shared users folder named below a link another user planted on the way (in a folder everyone may
// add names to, as /tmp), or below that user's own folder: a root run makes nothing where they lead,
// neither the folders on the way nor the "Kestrune" folder (01777) nor a preference file, and the
// value has no place to go.
TEST_F(SRegTest, ASharedFolderOnTheWayThroughAnotherUsersObjectsIsNotMade) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  // Opens the way to the folders below, as mkdtemp gave it to its owner alone.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::filesystem::create_directories(At("open"));
  ASSERT_EQ(chmod(At("open").c_str(), 01777), 0);
  std::filesystem::create_directories(At("private"));
  ASSERT_EQ(chmod(At("private").c_str(), 0700), 0);
  const auto q = [](const std::string& path) { return TestSupport::ShellQuoted(path); };
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + q(At("private")) + " " + q(At("open/link")) + " && mkdir " +
                                     q(At("open/theirs"))),
            0);
  for (const char* shared : {"open/link/shared", "open/theirs/shared"}) {
    SCOPED_TRACE(shared);
    setenv("KESTRUNE_SHARED_FOLDER", At(shared).c_str(), 1);
    // The variable has just changed, so the state held from the folder before is dropped and the
    // new one has to be examined.
    SRegResetForTesting();
    // Here the save itself fails, whereas with links directly at the roots' folders, in the test
    // above, it succeeds and only the flush has nowhere to write.
    EXPECT_FALSE(SRegSaveDword("Game", "Build", kSRegFlagLocalMachine, 7));  // no folder for it
    SRegFlush();
    EXPECT_TRUE(std::filesystem::is_empty(At("private")));
    EXPECT_TRUE(std::filesystem::is_empty(At("open/theirs")));
  }
}

// Readers load values while a writer saves and flushes; run under ThreadSanitizer.
TEST_F(SRegTest, ReadersAgainstAWriter) {
  ASSERT_TRUE(SRegSaveDword("Shared", "Steady", 4, 42));
  SRegFlush();
  std::atomic<bool> stop{false};
  // The readers only count; the check happens on the main thread after they have ended.
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        uint32_t value = 0;
        if (!SRegLoadDword("Shared", "Steady", 4, &value) || value != 42) misses.fetch_add(1);
        // The result is ignored, as "Flip" may not exist yet and changes all the time. The call is
        // there to overlap with the writer on the same entry.
        char text[32];
        (void)SRegLoadString("Shared", "Flip", 4, text, sizeof(text));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(SRegSaveString("Shared", "Flip", 4, std::to_string(i).c_str()));
    // Flushes at 0, 20 and so on up to 180, ten in all, so that loads meet both changes in memory
    // and the writing of the file.
    if (i % 20 == 0) SRegFlush();
  }
  // Must come before the joins, since the readers loop until they see it.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
