// The installer program's command line and its headless progress as a person at a terminal meets
// them: --help prints the options and ends, a misspelt option or one without its value is refused
// before anything is done, a launcher's own argument is passed over, a path with ".." is resolved
// once; the progress shows as one line kept up to date on a terminal (a real pseudo-terminal here)
// and as the percentage in front of each line into a file, the result lines last and unchanged. What a
// person saw is kept in the build tree's Screens/ as text.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps what a person saw as <Screens>/<name>.txt.
void Keep(const std::string& name, const std::string& text) {
  mkdir(KESTRUNE_SCREENS_DIR, 0755);
  std::ofstream(std::string(KESTRUNE_SCREENS_DIR) + "/" + name + ".txt", std::ios::binary) << text;
}

class CommandLineProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-command-line-XXXXXX";
    root_ = mkdtemp(pattern);
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The program's environment: headless, in a home of the run's own. Of the test's own only PATH, the
  // locale and the sanitizers' settings go along, so that a run as root (which names what it drops of
  // its environment) writes what a user's run writes.
  static std::vector<std::string> Environment(const std::string& name) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const bool kept = text.rfind("PATH=", 0) == 0 || text.rfind("LANG=", 0) == 0 || text.rfind("LC_", 0) == 0;
      if (kept) environment.push_back(text);
    }
    for (const std::string& setting : KestruneTest::SanitizerSettings()) environment.push_back(setting);
    fs::create_directories(Home(name) + "/runtime");
    for (const auto& [variable, value] : TestSupport::PrivateHomeVariables(Home(name))) {
      environment.push_back(variable + "=" + value);
    }
    environment.push_back("KESTRUNE_FRONTEND=headless");
    return environment;
  }
  static std::string Home(const std::string& name) { return root_ + "/" + name + "-home"; }

  // The program with its output into files <root>/<name>.out and .err: the exit code.
  static int Run(const std::string& name, const std::vector<std::string>& arguments) {
    return TestSupport::WaitForExit(TestSupport::StartWithOutput(KESTRUNE_INSTALLER_PROGRAM, arguments,
                                                                 Environment(name), root_ + "/" + name + ".out",
                                                                 root_ + "/" + name + ".err"),
                                    true);
  }
  static std::string Out(const std::string& name) { return Read(root_ + "/" + name + ".out"); }
  static std::string Err(const std::string& name) { return Read(root_ + "/" + name + ".err"); }

  // The installer's command line and environment, made before a fork; Exec runs it in the child.
  struct Command {
    Command(std::vector<std::string> environmentTexts, const std::vector<std::string>& arguments,
            const char* program = KESTRUNE_INSTALLER_PROGRAM)
        : environment(std::move(environmentTexts)), words{program} {
      words.insert(words.end(), arguments.begin(), arguments.end());
    }
    [[noreturn]] void Exec() {
      std::vector<char*> envp, argv;
      for (std::string& text : environment) envp.push_back(text.data());
      envp.push_back(nullptr);
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    std::vector<std::string> environment;
    std::vector<std::string> words;
  };

  // The program on a pseudo-terminal of 80 columns as its standard output and error: what it wrote
  // there, and its exit code.
  struct TerminalRun {
    std::string written;
    int code = -1;
    double seconds = 0;
  };
  // With variables (the commit fault hook's), the test build of the program that reads them.
  static TerminalRun RunOnTerminal(const std::string& name, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& variables = {}) {
    TerminalRun run;
    Command command(Environment(name), arguments,
                    variables.empty() ? KESTRUNE_INSTALLER_PROGRAM : KESTRUNE_FAULT_HOOKS_PROGRAM);
    command.environment.push_back("TERM=xterm");
    command.environment.insert(command.environment.end(), variables.begin(), variables.end());
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 24;
    int master = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) command.Exec();
    if (pid < 0) return run;
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        run.written.append(buffer, static_cast<size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the program and its children closed the terminal
      }
    }
    close(master);
    run.code = TestSupport::WaitForExit(pid, true);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
  }

  // The program with its standard output into a pipe that the test reads: what came through it.
  static std::string RunIntoPipe(const std::string& name, const std::vector<std::string>& arguments) {
    Command command(Environment(name), arguments);
    int ends[2];
    if (pipe(ends) != 0) return std::string();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(ends[1], 1);
      close(ends[0]);
      close(ends[1]);
      command.Exec();
    }
    close(ends[1]);
    std::string read;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) read.append(buffer, static_cast<size_t>(got));
      else if (errno != EINTR) break;
    }
    close(ends[0]);
    TestSupport::WaitForExit(pid, true);
    return read;
  }

  // What the terminal shows at the end: carriage returns go back to the line's start, "ESC [K" clears
  // to its end, line feeds start a new line.
  static std::string Screen(const std::string& written) {
    std::vector<std::string> screen(1);
    size_t column = 0;
    for (size_t i = 0; i < written.size(); ++i) {
      const char c = written[i];
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        screen.emplace_back();
        column = 0;
      } else if (c == '\x1b' && written.compare(i, 3, "\x1b[K") == 0) {
        screen.back().resize(column);
        i += 2;
      } else {
        if (screen.back().size() <= column) screen.back().resize(column + 1, ' ');
        screen.back()[column++] = c;
      }
    }
    std::string text;
    for (const std::string& line : screen) text += line + "\n";
    return text;
  }

  static std::string root_;
};

std::string CommandLineProgramTest::root_;

const char* const kOptions[] = {
    "path", "folios", "conditions", "errors", "nondestructive", "forceincremental", "externalpatchcmd",
    "externallocalizationxml", "externalproductdataxml", "externalproductvariantxml", "locale",
    "weaksignaturecheck", "destination", "skippostlaunch", "nopatchnotes", "hiddenProcessing", "hiddenPort",
    "toolsPatching", "patchlist", "noverify", "passthroughparams", "optout", "xml", "testui", "cancelAt"};

TEST_F(CommandLineProgramTest, HelpPrintsEveryOptionOnALineWithTheReadmesExamples) {
  ASSERT_EQ(Run("help", {"--help"}), 0) << Err("help");
  const std::string help = Out("help");
  Keep("CommandLine-help", help);
  EXPECT_EQ(Err("help"), "");
  EXPECT_EQ(help.rfind("Usage: installer ", 0), 0u) << help;
  for (const char* option : kOptions) {
    const std::regex line(std::string("(^|\n)  --") + option + " [A-Z0-9]+ +[a-z\"].*\n");
    EXPECT_TRUE(std::regex_search(help, line)) << option << "\n" << help;
  }
  // The examples are the README's commands.
  const std::string readme = Read(std::string(KESTRUNE_TEST_SOURCE_DIR) + "/../README.md");
  for (const char* example :
       {"installer --path build/sample/medium/ --errors build/sample/messages.log --destination build/sample/game",
        "installer --path <game folder>/ --patchlist Patch.VKA --errors messages.log"}) {
    EXPECT_NE(help.find(std::string("  ") + example + "\n"), std::string::npos) << example;
    EXPECT_NE(readme.find(example), std::string::npos) << example;
  }
  // Nothing of a run: no message log, no state.
  EXPECT_FALSE(fs::exists(Home("help") + "/state"));
  // "-h" is its short form, as people type it.
  ASSERT_EQ(Run("help-short", {"-h"}), 0) << Err("help-short");
  EXPECT_EQ(Out("help-short"), help);
  EXPECT_NE(help.find("\n  -h, --help "), std::string::npos) << help;
}

// An option the program does not know, or one whose value is missing, is named on standard error with
// the usage, and the run ends (exit code 2) before anything is done: nothing installed, no message log.
TEST_F(CommandLineProgramTest, AWrongCommandLineIsRefusedBeforeAnythingIsDone) {
  const std::string medium = root_ + "/sample/medium/", game = root_ + "/refused-game";
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string told;
  } cases[] = {
      {"misspelt", {"--destinaton", game, "--path", medium}, "installer: unknown option \"--destinaton\"\n"},
      {"after-a-typo", {"--path", medium, "--destination", game, "--patchlst", "P.VKA"},
       "installer: unknown option \"--patchlst\"\n"},
      {"no-value-at-the-end", {"--path", medium, "--destination"},
       "installer: the option \"--destination\" needs a value\n"},
      {"an-option-for-the-value", {"--path", "--destination", game},
       "installer: the option \"--path\" needs a value\n"},
      {"a-short-option", {"-d", game, "--path", medium}, "installer: unknown option \"-d\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.name, c.arguments), 2) << Out(c.name) << Err(c.name);
    const std::string err = Err(c.name);
    EXPECT_EQ(err.rfind(c.told, 0), 0u) << err;
    EXPECT_NE(err.find("\nUsage: installer "), std::string::npos) << err;
    EXPECT_NE(err.find("  --destination FOLDER "), std::string::npos) << err;
    EXPECT_EQ(Out(c.name), "");
    EXPECT_FALSE(fs::exists(game));
    EXPECT_FALSE(fs::exists(Home(c.name) + "/state"));
  }
}

// "--path" names the medium as a person types it: its folder with or without the trailing '/' (as a
// shell completes it), or an item in it. A path that names no medium is refused before anything is done
// (exit code 2), saying which path and what is wrong with it; without "--path" the installer's own
// bundle is the medium, as before (this build's holds none: the run fails, exit code 1).
TEST_F(CommandLineProgramTest, APathNamesItsMediumOrIsRefusedSayingWhy) {
  const std::string medium = root_ + "/sample/medium";
  fs::create_directories(root_ + "/no-medium");
  std::ofstream(root_ + "/no-medium/notes.txt") << "no medium here\n";
  const struct Case {
    const char* name;
    std::vector<std::string> path;  // the --path option (none when empty)
    int code;
    std::string told;  // the first line of the standard error ("" when it has none)
  } cases[] = {
      {"the-folder-without-its-slash", {"--path", medium}, 0, ""},
      {"the-folder-with-its-slash", {"--path=" + medium + "/"}, 0, ""},
      {"an-item-inside", {"--path", medium + "/lof-final.VKA"}, 0, ""},
      {"not-there", {"--path", root_ + "/not-there"}, 2, "installer: --path \"" + root_ + "/not-there\" does not exist"},
      {"not-there-below-a-file", {"--path", root_ + "/no-medium/notes.txt/medium/"}, 2,
       "installer: --path \"" + root_ + "/no-medium/notes.txt/medium/\" does not exist"},
      {"a-folder-of-no-medium", {"--path", root_ + "/no-medium"}, 2,
       "installer: --path \"" + root_ + "/no-medium\" holds no install medium: no \"lof-final.VKA\""},
      {"a-folder-above-the-medium", {"--path", root_ + "/sample/"}, 2,
       "installer: --path \"" + root_ + "/sample/\" holds no install medium: no \"lof-final.VKA\""},
      {"a-file-of-no-medium", {"--path", root_ + "/no-medium/notes.txt"}, 2,
       "installer: --path \"" + root_ + "/no-medium/notes.txt\" is a file of no install medium: no \"lof-final.VKA\" "
       "beside it"},
      {"a-patch-not-there", {"--path", medium, "--patchlist", "Patch.VKA"}, 2,
       "installer: --path \"" + medium + "\" holds no install medium: no \"Patch.VKA\""},
      {"no-path", {}, 1, "installer: There is no patch file to apply."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string game = root_ + "/" + c.name + "-game";
    std::vector<std::string> arguments = c.path;
    arguments.insert(arguments.end(), {"--errors", root_ + "/" + c.name + ".log", "--destination", game});
    EXPECT_EQ(Run(c.name, arguments), c.code) << Out(c.name) << Err(c.name);
    const std::vector<std::string> err = Lines(Err(c.name));
    EXPECT_EQ(err.empty() ? std::string() : err.front(), c.told) << Err(c.name);
    EXPECT_EQ(fs::exists(game + "/Data.VKA"), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", game}), 0);
    }
    if (c.code == 2) {
      EXPECT_EQ(Out(c.name), "");
      EXPECT_FALSE(fs::exists(Home(c.name) + "/state"));
    }
  }

  // A medium another user cannot read, its folder closed or its bootstrap archive: named with the
  // system's reason, not as missing.
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other;
  ASSERT_TRUE(other.Ready());
  const std::string closed = other.ReadOnlyCopy(medium, "closed"), locked = other.ReadOnlyCopy(medium, "locked");
  ASSERT_FALSE(closed.empty());
  ASSERT_FALSE(locked.empty());
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(chmod((locked + "/lof-final.VKA").c_str(), 0400), 0);
  const std::pair<std::string, std::string> unreadable[] = {
      {closed, "installer: --path \"" + closed + "\" cannot be read: Permission denied"},
      {locked + "/", "installer: --path \"" + locked + "/\": \"" + locked + "/lof-final.VKA\" cannot be read: Permission "
                     "denied"}};
  for (const auto& [path, told] : unreadable) {
    SCOPED_TRACE(path);
    EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", path, "--destination", other.User() + "/game"},
                        {"KESTRUNE_FRONTEND=headless"}),
              2);
    const std::vector<std::string> lines = Lines(Read(other.User() + "/run.out"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), told);
    EXPECT_FALSE(fs::exists(other.User() + "/game"));
  }
}

// What a launching program adds (its "-psn_" argument) is passed over, and its options work.
TEST_F(CommandLineProgramTest, ALaunchersOwnArgumentIsPassedOver) {
  const std::string game = root_ + "/launched-game";
  ASSERT_EQ(Run("launched", {"-psn_0_4711", "--path", root_ + "/sample/medium/", "--errors", root_ + "/launched.log",
                             "--destination", game}),
            0)
      << Out("launched") << Err("launched");
  EXPECT_TRUE(fs::exists(game + "/Data.VKA"));
}

// A path with ".." is resolved once, as the system walks it: the medium is found and the install goes
// into the folder meant. A ".." through a folder that is not there is refused, saying which and why.
TEST_F(CommandLineProgramTest, APathWithParentComponentsIsResolvedOnceOrRefusedSayingWhy) {
  fs::create_directories(root_ + "/elsewhere/deeper");
  const std::string game = root_ + "/dotted-game";
  ASSERT_EQ(Run("dotted", {"--path", root_ + "/elsewhere/deeper/../../sample/medium/", "--errors",
                           root_ + "/elsewhere/../dotted.log", "--destination", root_ + "/elsewhere/../dotted-game"}),
            0)
      << Out("dotted") << Err("dotted") << Read(root_ + "/dotted.log");
  EXPECT_TRUE(fs::exists(game + "/Data.VKA"));
  EXPECT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", game}), 0);

  EXPECT_EQ(Run("missing", {"--path", root_ + "/nothere/../sample/medium/", "--destination", root_ + "/missing-game"}),
            2);
  EXPECT_EQ(Err("missing").rfind("installer: the value of \"--path\" cannot be used: the folder \"" + root_ +
                                     "/nothere/..\" cannot be reached: No such file or directory\n",
                                 0),
            0u)
      << Err("missing");
  EXPECT_FALSE(fs::exists(root_ + "/missing-game"));
}

// Into a file or a pipe, the progress is a line each time the percentage moves (not one a file), the
// percentage in front of the current text, never going back and ending at 100%; the result lines come
// last, the result told once.
TEST_F(CommandLineProgramTest, IntoAFileOrAPipeTheProgressIsALineWhenThePercentageMoves) {
  ASSERT_EQ(Run("file", {"--path", root_ + "/sample/medium/", "--errors", root_ + "/file.log", "--destination",
                         root_ + "/file-game"}),
            0)
      << Err("file");
  Keep("HeadlessProgress-file", Out("file"));
  const std::pair<const char*, std::string> outputs[] = {
      {"file", Out("file")},
      {"pipe", RunIntoPipe("pipe", {"--path", root_ + "/sample/medium/", "--errors", root_ + "/pipe.log",
                                    "--destination", root_ + "/pipe-game"})}};
  const std::vector<std::string> result = {"Sample Product: The sample product was installed.", "Install succeeded."};
  const std::regex progress("( {0,2})([0-9]{1,3})% (.+)");
  for (const auto& [name, output] : outputs) {
    SCOPED_TRACE(name);
    const std::vector<std::string> lines = Lines(output);
    // 3,123 files: at most a line for each percent, and one every few seconds while it stands.
    ASSERT_GT(lines.size(), 20u) << output;
    EXPECT_LE(lines.size(), 101u + 2u + 10u) << output;
    ASSERT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), result) << output;
    EXPECT_EQ(lines.front(), "  0% Preparing to install...");
    int last = -1, standing = 0;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(lines[i], match, progress)) << lines[i];
      EXPECT_EQ(match[1].length() + match[2].length(), 3) << lines[i];
      const int percent = std::stoi(match[2]);
      EXPECT_GE(percent, last) << lines[i];
      EXPECT_LE(percent, 100);
      standing += percent == last ? 1 : 0;
      last = percent;
    }
    EXPECT_LE(standing, 10) << output;
    EXPECT_EQ(last, 100) << output;
  }
}

// On a terminal the progress is one line redrawn in place (percentage and current text), a few times a
// second at most and never wider than the terminal; the result lines follow on their own lines.
TEST_F(CommandLineProgramTest, OnATerminalTheProgressIsOneLineKeptUpToDate) {
  const std::string game = root_ + "/terminal-game";
  // A larger medium, so that the install lasts a while.
  ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--payload", root_ + "/payload", "48", "stored"}), 0);
  const TerminalRun run = RunOnTerminal(
      "terminal", {"--path", root_ + "/payload/medium/", "--errors", root_ + "/terminal.log", "--destination", game});
  ASSERT_EQ(run.code, 0) << run.written;
  const std::string screen = Screen(run.written);
  Keep("HeadlessProgress-terminal", screen);
  std::vector<std::string> lines = Lines(screen);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The progress line, then the result's lines.
  ASSERT_GE(lines.size(), 3u) << screen;
  ASSERT_LE(lines.size(), 8u) << screen;
  const std::vector<std::string> result = {"Sample Product: The sample product was installed.", "Install succeeded."};
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), result) << screen;
  EXPECT_EQ(lines.size(), 3u) << screen;
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex("100% .+"))) << screen;
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex("( {0,2})[0-9]{1,3}% .+"))) << screen;
  // Every drawing of the line: carriage return, percentage and text, clear to the end.
  const std::regex drawing("\r( {0,2}[0-9]{1,3})% ([^\r\n\x1b]*)\x1b\\[K");
  int drawings = 0, last = 0;
  for (auto it = std::sregex_iterator(run.written.begin(), run.written.end(), drawing); it != std::sregex_iterator();
       ++it) {
    ++drawings;
    const int percent = std::stoi((*it)[1]);
    EXPECT_GE(percent, last);
    last = percent;
    EXPECT_LE((*it)[0].length() - 4, 79u) << (*it)[0];
  }
  // Drawn while the install ran (when it lasted long enough to be redrawn), and once at its end.
  EXPECT_GE(drawings, run.seconds > 0.6 ? 2 : 1) << run.written;
  // At most five drawings a second (and the last one at the end).
  EXPECT_LE(drawings, static_cast<int>(run.seconds * 5) + 2) << drawings << " drawings in " << run.seconds << " s";
  EXPECT_TRUE(fs::exists(game));
}

// On a terminal, a line of the standard error that comes while the progress line stands (here the
// commit fault hook's notice as the sample's files are put in place, and the failure it causes, as a
// library's notice would come) first clears the progress line: it stands on a line of its own, and
// the progress line is drawn again below it. The progress line shows from the first text on.
TEST_F(CommandLineProgramTest, OnATerminalOtherLinesClearTheProgressLineFirst) {
  const std::string game = root_ + "/interrupted-game";
  // The 13th change of the sample's first install is the first of its commit, after every file.
  const TerminalRun run = RunOnTerminal(
      "interrupted", {"--path", root_ + "/sample/medium/", "--errors", root_ + "/interrupted.log", "--destination", game},
      {"KESTRUNE_COMMIT_FAULT_STEP=13", "KESTRUNE_COMMIT_FAULT_ERROR=EIO"});
  EXPECT_EQ(run.code, 1) << run.written;
  EXPECT_FALSE(fs::exists(game + "/Data.VKA"));
  const std::string screen = Screen(run.written);
  Keep("HeadlessProgress-terminal-interrupted", screen);
  int told = 0;
  for (const std::string& line : Lines(screen)) {
    const size_t at = line.find("installer: ");
    if (at == std::string::npos) continue;
    ++told;
    EXPECT_EQ(at, 0u) << "glued onto another line: " << line << "\n" << screen;
  }
  EXPECT_GE(told, 2) << screen;
  // The progress line stood when the first of them came, and every one came on a line of its own:
  // after a line feed, or after the progress line was cleared.
  const size_t first = run.written.find("installer: ");
  ASSERT_NE(first, std::string::npos) << run.written;
  EXPECT_NE(run.written.rfind("\x1b[K", first), std::string::npos) << run.written;
  for (size_t at = first; at != std::string::npos; at = run.written.find("installer: ", at + 1)) {
    const bool clears = at >= 4 && run.written.compare(at - 4, 4, "\r\x1b[K") == 0;
    EXPECT_TRUE(at == 0 || run.written[at - 1] == '\n' || clears) << run.written.substr(at > 80 ? at - 80 : 0, 160);
  }
}

}  // namespace
