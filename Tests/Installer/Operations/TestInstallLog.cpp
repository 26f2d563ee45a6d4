// The HTML install log: entries and statuses, the built-in and file templates, carrying earlier runs
// over, the file name, writing under a failing file-size limit, and entries from many threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ConflictTestSupport.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Operations/InstallLog.h"

namespace {

using ConflictTest::TempTree;

// The templates found in a folder of the test, and a fixed title.
class FolderEnvironment : public InstallLog::Environment {
 public:
  // While this is empty, LocateTemplate leaves the search to the base environment. Once it is set,
  // a name simply becomes a path under it, with a success status even if no such file exists.
  std::string folder;
  std::string installPath;
  // Holds markup on purpose, so that a test can tell the title, which reaches the page as it is,
  // from entry text, which is escaped.
  std::string title = "Patch <span class=\"v\">1.2</span>";
  std::string GetInstallPath() override { return installPath; }
  std::string LocateTemplate(const char* name, InstallerStatus& status) override {
    if (folder.empty()) return InstallLog::Environment::LocateTemplate(name, status);
    status = InstallerStatus();
    return folder + "/" + name;
  }
  std::string GetTitle() override { return title; }
};

// A small check of the HTML structure: every container element closes in order, "meta" stands alone,
// and text holds no bare '<' or '&' outside an entity.
bool IsWellFormedLog(const std::string& html, std::string& why) {
  // Names of the elements opened and not yet closed, innermost last. A closing tag has to match
  // the last one.
  std::vector<std::string> open;
  size_t pos = 0;
  while (pos < html.size()) {
    const char c = html[pos];
    if (c == '&') {
      const size_t end = html.find(';', pos);
      // Without a ';' the entity becomes the empty string, which fails the comparison below, so
      // the step to end + 1 never runs with npos.
      const std::string entity = end == std::string::npos ? "" : html.substr(pos, end - pos + 1);
      if (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" && entity != "&quot;") {
        why = "bare & at " + std::to_string(pos);
        return false;
      }
      pos = end + 1;
      continue;
    }
    if (c != '<') {
      ++pos;
      continue;
    }
    const size_t end = html.find('>', pos);
    if (end == std::string::npos) {
      why = "unclosed tag";
      return false;
    }
    std::string tag = html.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    const bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.erase(0, 1);
    // Cutting at the first white space drops the attributes: span class="v" becomes span. With no
    // white space the whole name stays.
    tag = tag.substr(0, tag.find_first_of(" \t\r\n"));
    if (tag == "meta") continue;
    // The list is closed: a doctype or an HTML comment is refused as well, since its name would
    // begin with '!'. A template that brings in a new element needs it added here.
    if (tag != "html" && tag != "head" && tag != "title" && tag != "style" && tag != "body" && tag != "h2" &&
        tag != "pre" && tag != "span") {
      why = "unexpected element " + tag;
      return false;
    }
    if (!closing) {
      open.push_back(tag);
    } else if (open.empty() || open.back() != tag) {
      why = "misnested </" + tag + ">";
      return false;
    } else {
      open.pop_back();
    }
  }
  // Only the innermost open element is named, and why is left untouched when the page is well
  // formed.
  if (!open.empty()) why = "unclosed <" + open.back() + ">";
  return open.empty();
}

class InstallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tables are reached through global functions and outlive the fixture, so they are
    // defined again before each test. Tests that change LogFileName also put it back at their end.
    GetInstallerProductData().Define("LogFileName", "Install Log");
    GetInstallerLocalization().Define("Warning", "Warning");
    GetInstallerLocalization().Define("Error", "Error");
    environment.installPath = tree.root();
    log.SetEnvironment(&environment);
  }

  // Plays one whole installer run: name, templates, entries, write, clear. Calling it twice in a
  // test gives two runs over the same file. It reads back a fixed name, so it works only while
  // LogFileName is "Install Log" and the install path is the root of the tree.
  std::string Run(const std::vector<std::string>& entries) {
    const std::string path = log.GetFileName();
    log.LoadTemplates(path);
    for (const std::string& entry : entries) log.AddEntry(entry);
    EXPECT_EQ(log.WriteFile(path).code, 0);
    log.Clear();
    return tree.Read("Install Log.html");
  }

  // Members are destroyed in reverse order, so the log goes before the environment whose address
  // it was given, and the folder goes last. Keep this order.
  TempTree tree;
  FolderEnvironment environment;
  InstallLog log;
};

TEST_F(InstallLogTest, EntriesAreEscapedAndTheTitleIsNot) {
  const std::string html = Run({"a <b> & \"c\" 'd'"});
  // The single quotes come through unchanged, and the entry ends with "\r\n" although the caller
  // passed no line end.
  EXPECT_NE(html.find("a &lt;b&gt; &amp; &quot;c&quot; 'd'\r\n"), std::string::npos) << html;
  EXPECT_NE(html.find("<h2>Patch <span class=\"v\">1.2</span></h2>\r\n<pre>\r\n"), std::string::npos);
  EXPECT_EQ(html.find("<title>Install Log</title>"), html.find("<title>"));
  std::string why;
  EXPECT_TRUE(IsWellFormedLog(html, why)) << why;
}

// Warnings and errors get their localized word in front, information stands bare, and a status
// with an empty message adds no line: four statuses give three entries.
TEST_F(InstallLogTest, StatusesBecomeEntries) {
  log.AddStatus(InstallerStatus(StatusWarning, "careful", InstallerStatus::Action()));
  log.AddStatus(InstallerStatus("broken {x}"));
  log.AddStatus(InstallerStatus(StatusInfo, "note", InstallerStatus::Action()));
  log.AddStatus(InstallerStatus(StatusWarning, "", InstallerStatus::Action()));
  EXPECT_EQ(log.GetEntries(), "Warning: careful\r\nError: broken {x}\r\nnote\r\n");
}

TEST_F(InstallLogTest, RunsStackNewestFirstAndStayHtml) {
  Run({"first run"});
  const std::string html = Run({"second run"});
  const size_t second = html.find("second run");
  const size_t first = html.find("first run");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  // Equal first and last positions mean that the element occurs no more than once: the earlier
  // run's entry is taken into the new page without its header and footer.
  EXPECT_EQ(html.find("<html>"), html.rfind("<html>"));
  EXPECT_EQ(html.find("</body>"), html.rfind("</body>"));
  std::string why;
  EXPECT_TRUE(IsWellFormedLog(html, why)) << why;
  // An extra check that runs only where xmllint is installed. The single quotes in the command
  // keep the space in the file name within one argument.
  if (system("command -v xmllint >/dev/null 2>&1") == 0) {
    const std::string command = "xmllint --html --noout '" + tree.Path("Install Log.html") + "' 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0);
  }
}

TEST_F(InstallLogTest, ForeignOrOversizedEarlierLogsStartAfresh) {
  const std::string first = Run({"y"});
  // Everything before the first entry of a real log, so the earlier files below begin with exactly
  // the header that the log itself writes.
  const std::string headerText = first.substr(0, first.find("<h2>"));
  const std::string footer = "</body>\r\n</html>\r\n";
  // The three entry templates together are 26 bytes: a file of header, 26 bytes and footer is exactly
  // the size of the five templates.
  std::string middle = "old entry";
  // The sum is 4 + 14 + 8 = 26, so the 9 characters of "old entry" are followed by 17 dots.
  middle.resize(std::string("<h2>").size() + std::string("</h2>\r\n<pre>\r\n").size() + std::string("</pre>\r\n").size(), '.');
  // Every earlier file contains "old entry", so its absence afterwards shows that nothing was
  // carried over. The second case lacks just the footer. The last is a properly built log whose
  // 262144 filler characters alone set it apart.
  const struct {
    const char* what;
    std::string earlier;
  } cases[] = {
      {"exactly the templates' size", headerText + middle + footer},
      {"no footer", headerText + "<h2>t</h2>\r\n<pre>\r\nold entry\r\n</pre>\r\n"},
      {"someone else's page", "<html><body>old entry</body></html>\r\n"},
      {"too large", headerText + "<h2>t</h2>\r\n<pre>\r\nold entry" + std::string(0x40000, 'z') +
                        "\r\n</pre>\r\n</body>\r\n</html>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the page that the previous round wrote, so each case starts from its own earlier
    // file.
    tree.WriteFile("Install Log.html", c.earlier);
    const std::string html = Run({"new entry"});
    EXPECT_NE(html.find("new entry"), std::string::npos);
    EXPECT_EQ(html.find("old entry"), std::string::npos);
  }
}

TEST_F(InstallLogTest, TemplateFilesReplaceTheBuiltInOnes) {
  TempTree templates;
  templates.MakeFolder("InstallLogTemplate");
  templates.WriteFile("InstallLogTemplate/BaseHeader.html", "<html><body>\n");
  templates.WriteFile("InstallLogTemplate/EntryStartToTitle.html", "<h2>");
  templates.WriteFile("InstallLogTemplate/EntryTitleToContent.html", "</h2><pre>");
  templates.WriteFile("InstallLogTemplate/EntryContentToEnd.html", "</pre>\n");
  templates.WriteFile("InstallLogTemplate/BaseFooter.html", "</body></html>\n");
  // This is the parent of InstallLogTemplate, so the name handed to LocateTemplate has to carry
  // that folder itself.
  environment.folder = templates.root();
  environment.title = "T";
  // The template files end their lines with a bare '\n', so the "\r\n" after the entry comes from
  // the log and not from a template.
  EXPECT_EQ(Run({"e"}), "<html><body>\n<h2>T</h2><pre>e\r\n</pre>\n</body></html>\n");
}

TEST_F(InstallLogTest, FileNameIsTheWholePath) {
  GetInstallerProductData().Define("LogFileName", "Logs\\Install Log");
  // The long folder name shows that the path is not cut short, and the mixed separators that each
  // '\\' becomes '/'. The test creates none of these folders; only the text of the name is
  // compared.
  environment.installPath = "/games/" + std::string(1200, 'g') + "\\x";
  const std::string name = log.GetFileName();
  EXPECT_EQ(name, "/games/" + std::string(1200, 'g') + "/x/Logs/Install Log.html");
  GetInstallerProductData().Define("LogFileName", "Install Log");
  InstallLog other;
  FolderEnvironment plain;
  // A trailing separator on the install path must not be doubled in the name.
  plain.installPath = "/games/x/";
  other.SetEnvironment(&plain);
  EXPECT_EQ(other.GetFileName(), "/games/x/Install Log.html");
}

// The name comes with the product's data: one that would leave the install folder gives no log file,
// and a link on the way out is not followed.
TEST_F(InstallLogTest, FileNameStaysInsideTheInstallFolder) {
  tree.MakeFolder("game");
  tree.MakeFolder("elsewhere");
  // By its spelling Logs lies inside the install folder, but it resolves to a sibling of it.
  // Checking the text of the path alone would let it pass.
  ASSERT_EQ(symlink(tree.Path("elsewhere").c_str(), tree.Path("game/Logs").c_str()), 0);
  environment.installPath = tree.Path("game");
  // "Docs\\..\\..\\x" goes down one folder and up two, so it ends above the install folder. A
  // leading '\\' counts as absolute, just like '/'. A "." part is dropped, and Saves is accepted
  // although it does not exist yet.
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"..\\..\\x", ""},
      {"Docs\\..\\..\\x", ""},
      {"/etc/x", ""},
      {"\\x", ""},
      {"Logs\\Install Log", ""},  // through the link
      {".\\Install Log", tree.Path("game/Install Log.html")},
      {"Saves\\Install Log", tree.Path("game/Saves/Install Log.html")},
  };
  for (const auto& c : cases) {
    GetInstallerProductData().Define("LogFileName", c.name);
    EXPECT_EQ(log.GetFileName(), c.expected) << c.name;
  }
  GetInstallerProductData().Define("LogFileName", "Install Log");
}

TEST_F(InstallLogTest, NoLogFileNameNoLog) {
  GetInstallerProductData().Clear();
  EXPECT_EQ(log.GetFileName(), "");
  GetInstallerProductData().Define("LogFileName", "Install Log");
}

// The file cannot grow past a small limit: the write reports an error and claims no success.
TEST_F(InstallLogTest, WriteUnderAFileSizeLimitReportsTheFailure) {
  const std::string path = log.GetFileName();
  log.LoadTemplates(path);
  // 200 entries of 100 characters are 20000 bytes before any template, well past the limit of
  // 4096.
  for (int i = 0; i < 200; ++i) log.AddEntry(std::string(100, 'e'));
  // The limit holds for a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so only a child process takes it on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that WriteFile can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const InstallerStatus status = log.WriteFile(path);
    // _exit leaves without running the exit handlers and static destructors that the child
    // inherited from the test program. The result travels back as the exit code, 0 for a reported
    // error.
    _exit(status.code >= StatusError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case there would be no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Install jobs add entries from their threads while the install thread adds its own: every line
// arrives whole.
TEST_F(InstallLogTest, EntriesFromManyThreadsArriveWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) log.AddEntry("thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  }
  // These reads overlap with the writing threads. Their results are ignored, because how many
  // entries have arrived by then is not fixed.
  for (int i = 0; i < 100; ++i) {
    log.IsEmpty();
    log.GetEntries();
  }
  // All writers must be done before the final read, or the count of 4000 lines would not be
  // settled.
  for (std::thread& thread : threads) thread.join();
  const std::string entries = log.GetEntries();
  size_t lines = 0;
  size_t start = 0;
  while (start < entries.size()) {
    const size_t end = entries.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = entries.substr(start, end - start);
    // An entry split by another would leave a line with the wrong beginning or change the count.
    // The order between threads is left open.
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    EXPECT_NE(line.find(" entry "), std::string::npos) << line;
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, 8u * 500u);
}

}  // namespace
