#include "Engine/StatusDialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Fatal.h"
#include "Platform/StandardError.h"
#include "Platform/Unfollowed.h"

namespace {

// One block at a time, from whichever thread.
std::mutex gMessageLogMutex;
std::atomic<MessageLogClock> gClock{nullptr};

time_t Now() {
  const MessageLogClock clock = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : time(nullptr);
}

// ctime's text of the time, cut at its last line feed.
std::string TimeText() {
  const time_t now = Now();
  char buffer[256] = {};
  if (ctime_r(&now, buffer) == nullptr) return std::string();
  char* lineFeed = strrchr(buffer, '\n');
  if (lineFeed != nullptr) *lineFeed = '\0';
  return buffer;
}

void AppendLine(std::string& block, const std::string& line) {
  block += line;
  block += "\r\n";
}

// The message log may be named in a folder that others can write (a shared folder, /tmp), where its
// name may be a planted link or FIFO. It is opened without following a link at its name and without
// waiting on a FIFO, and takes the block only when the descriptor shows a regular file of the running
// user or root that others may not write. Anything else gets nothing; the standard error says why, once
// for each reason. Returns the descriptor, or -1.
int OpenMessageLog(const char* path) {
  namespace P = Kestrune::Platform;
  struct stat info {};
  const int fd = P::OpenUnfollowed(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, &info, 0644);
  std::string why;
  if (fd < 0) {
    const int error = errno;
    // What stands there, for the line: a link or a FIFO is said as such.
    struct stat found {};
    if (lstat(path, &found) == 0) why = P::UntrustedReason(found, P::kTrustRegularFile);
    if (why.empty()) why = P::OpenFailureReason(error);
  } else {
    why = P::UntrustedReason(info, P::kTrustRegularFile | P::kTrustOwnedByUserOrRoot | P::kTrustNotOthersWritable);
    if (why.empty()) return fd;
    close(fd);
  }
  static std::string* lastReason = new std::string();
  if (*lastReason != why) {
    *lastReason = why;
    Kestrune::Platform::PrintStandardError("installer: nothing is written to the message log \"%s\": %s\n", path,
                                           why.c_str());
  }
  return -1;
}

// Appends the block to the file, created when missing; an existing log is never emptied. Failures are
// not reported in the log: the run goes on as if the preset button had been pressed, and the standard
// error says that the log did not take the block (the errors of the block are there already).
void AppendToMessageLog(const char* path, const std::string& block) {
  std::lock_guard<std::mutex> lock(gMessageLogMutex);
  const int fd = OpenMessageLog(path);
  if (fd < 0) return;
  const char* data = block.data();
  size_t left = block.size();
  int error = 0;
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0)
    Kestrune::Platform::PrintStandardError("installer: the message log \"%s\" could not take the messages: %s\n", path,
                                           strerror(error));
}

namespace {

// The message log's folder, held open from the start so that a fatal end (in a signal handler, where
// no folder can be looked up) appends its block through it, and the log's name in it.
int gFatalLogFolder = -1;
char gFatalLogName[256];

// Appends text to out (size bytes, kept terminated) at *used; async-signal-safe.
void AppendText(char* out, size_t size, size_t* used, const char* text) {
  for (; text != nullptr && *text != '\0' && *used + 1 < size; ++text) out[(*used)++] = *text;
  out[*used] = '\0';
}

void WriteWhole(int fd, const char* text) {
  for (size_t left = strlen(text); left > 0;) {
    const ssize_t written = write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

bool AnyFatalEnd(Kestrune::Debug::FatalRecord*) { return true; }

// A fatal end says why on the standard error and in the message log (as an error of the run), and that
// the next start undoes what the run left. Runs in the fatal report, often a signal handler: it only
// formats into static buffers and writes through descriptors.
void ReportFatalEnd(Kestrune::Debug::FatalRecord* record) {
  static char reason[1024];
  size_t used = 0;
  AppendText(reason, sizeof reason, &used, "The installer stopped on a fatal error (");
  AppendText(reason, sizeof reason, &used, record->area->message);
  if (record->code == Kestrune::Debug::kCodeAssertion) {
    AppendText(reason, sizeof reason, &used, ": ");
    AppendText(reason, sizeof reason, &used, record->detail);
    AppendText(reason, sizeof reason, &used, " in ");
    AppendText(reason, sizeof reason, &used, record->text);
  } else if (record->detail != nullptr && *record->detail != '\0') {
    AppendText(reason, sizeof reason, &used, ": ");
    AppendText(reason, sizeof reason, &used, record->detail);
  }
  AppendText(reason, sizeof reason, &used, "). The next start of the installer undoes what the run left.");
  static char line[1200];
  used = 0;
  AppendText(line, sizeof line, &used, "installer: ");
  AppendText(line, sizeof line, &used, reason);
  AppendText(line, sizeof line, &used, "\n");
  WriteWhole(STDERR_FILENO, line);
  if (gFatalLogFolder < 0) return;
  const int fd = openat(gFatalLogFolder, gFatalLogName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat info {};
  // As for every block: a regular file of the running user or root that others may not write.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_uid == geteuid() || info.st_uid == 0) &&
      (info.st_mode & S_IWOTH) == 0) {
    static char block[1400];
    used = 0;
    AppendText(block, sizeof block, &used, "\r\n====  Message Log ");
    AppendText(block, sizeof block, &used, record->area->localTime);
    AppendText(block, sizeof block, &used, "  ====\r\n");
    AppendText(block, sizeof block, &used, MessageLogKind(StatusError));
    AppendText(block, sizeof block, &used, ": ");
    AppendText(block, sizeof block, &used, reason);
    AppendText(block, sizeof block, &used, "\r\nCLICKED: \r\n");
    WriteWhole(fd, block);
  }
  close(fd);
}

}  // namespace

// An unattended run's errors go to the standard error as well as to the message log, which may lie on
// the disk that failed.
void WriteErrorsToStandardError(const std::vector<InstallerStatus>& statuses) {
  for (const InstallerStatus& status : statuses) {
    if (status.code == StatusError && !status.message.empty())
      Kestrune::Platform::PrintStandardError("installer: %s\n", status.message.c_str());
  }
}

// While the launcher is connected it is told what a sheet would show: the title, "||" and every
// non-empty message with a line feed, as one message (kind 3 once a stop was asked for, else 1).
bool TellLauncher(const std::vector<InstallerStatus>& statuses, const char* title, const char* secondButton) {
  InstallerEngine& engine = GetInstallerEngine();
  InstallerCommClient* client = engine.GetCommClient();
  if (!engine.IsLauncherConnected() || client == nullptr) return false;
  std::string text = title != nullptr ? title : "";
  text += "||";
  for (const InstallerStatus& status : statuses) {
    if (status.message.empty()) continue;
    text += status.message;
    text += '\n';
  }
  const bool repairOffered = secondButton != nullptr && FormatLocalizedString("{RepairButton}") == secondButton;
  (void)client->SendMessage(text.c_str(), engine.IsStopRequested() ? 3 : 1, repairOffered,
                            InstallerStatus::Action::None());
  return true;
}

// The launcher is told instead of asking the user; the answer is the one the sheet gave last.
int AskOrTellLauncher(const std::vector<InstallerStatus>& statuses, const char* title, const char* firstButton,
                      const char* secondButton) {
  InstallerEngine& engine = GetInstallerEngine();
  if (TellLauncher(statuses, title, secondButton)) return engine.GetLastSheetAnswer();
  const int answer = GetFrontEndBridge().ShowErrorSheet(statuses, title, firstButton, secondButton);
  engine.SetLastSheetAnswer(answer);
  return answer;
}

// The empty cancelled status of a function that has already shown its failure: no sheet.
bool IsAlreadyShown(const std::vector<InstallerStatus>& statuses, const char* secondButton) {
  return statuses.size() == 1 && statuses[0].code == StatusCanceled && statuses[0].message.empty() &&
         secondButton == nullptr;
}

}  // namespace

const char* MessageLogKind(int32_t code) {
  switch (code) {
    case StatusOk: return "SUCCESS";
    case StatusInfo: return "MESSAGE";
    case StatusWarning: return "WARNING";
    case StatusError: return "  ERROR";
    case StatusCanceled: return " CANCEL";
    default: return "      ?";
  }
}

std::string FormatMessageLogBlock(const std::vector<InstallerStatus>& statuses, const char* timeText,
                                  const char* clickedButton) {
  std::string block;
  AppendLine(block, std::string());
  AppendLine(block, FormatString("====  Message Log %s  ====", timeText != nullptr ? timeText : ""));
  for (const InstallerStatus& status : statuses) {
    AppendLine(block, FormatString("%s: %s", MessageLogKind(status.code), status.message.c_str()));
  }
  AppendLine(block, FormatString("CLICKED: %s", clickedButton != nullptr ? clickedButton : ""));
  return block;
}

namespace {

// An error that a failed download caused says so in one line: which file of the product, from which
// server, and why. It stands for the errors it caused (the raw codes of the reads and opens of the
// archive's local copy, whose path means nothing to the user); warnings stay.
std::vector<InstallerStatus> WithDownloadFailures(const std::vector<InstallerStatus>& statuses) {
  const bool failed = std::any_of(statuses.begin(), statuses.end(),
                                  [](const InstallerStatus& status) { return status.code == StatusError; });
  if (!failed) return statuses;
  std::vector<InstallerStatus> shown;
  for (std::string& message : GetStreamingServices().TakeDownloadFailures())
    shown.emplace_back(StatusError, message, InstallerStatus::Action::None());
  const bool explained = !shown.empty();
  for (const InstallerStatus& status : statuses)
    if (!explained || status.code != StatusError) shown.push_back(status);
  return shown;
}

}  // namespace

int ShowStatusMessages(const std::vector<InstallerStatus>& given, const char* title, const char* firstButton,
                       const char* secondButton, int presetAnswer) {
  const std::vector<InstallerStatus> statuses = WithDownloadFailures(given);
  const char* messageLog = InstallerMain::GetOption(InstallerMain::kOptionErrors);
  if (messageLog[0] != '\0') {
    const char* clicked = presetAnswer == 1 ? firstButton : secondButton;
    WriteErrorsToStandardError(statuses);
    AppendToMessageLog(messageLog, FormatMessageLogBlock(statuses, TimeText().c_str(), clicked));
    // A hidden run for a launcher always has a message log (the program adds one): the launcher is
    // still told what the sheet would have shown.
    if (!IsAlreadyShown(statuses, secondButton)) TellLauncher(statuses, title, secondButton);
    return presetAnswer;
  }

  if (IsAlreadyShown(statuses, secondButton)) return 1;
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.IsSheetShowing()) GetFrontEndBridge().CancelErrorDialog();
  engine.SetSheetShowing(true);
  const int answer = AskOrTellLauncher(statuses, title, firstButton, secondButton);
  engine.SetSheetShowing(false);
  // An empty list has no first status to report.
  if (!statuses.empty() && statuses[0].action.code != kActionNone) {
    const UsageReportCalls reports = GetUsageReportCalls();
    if (reports.setError != nullptr) reports.setError(statuses[0].action.code);
  }
  return answer;
}

int ShowStatus(const InstallerStatus& status, const char* title, const char* firstButton, const char* secondButton,
               int presetAnswer) {
  const std::vector<InstallerStatus> statuses{status};
  return ShowStatusMessages(statuses, title, firstButton, secondButton, presetAnswer);
}

void CancelStatusMessages() { GetFrontEndBridge().CancelErrorDialog(); }

void SetMessageLogClockForTesting(MessageLogClock clock) { gClock.store(clock, std::memory_order_release); }

void PrepareFatalMessageLog() {
  static std::once_flag added;
  std::call_once(added, [] { Kestrune::Debug::AddFatalHandler({&AnyFatalEnd, &ReportFatalEnd}); });
  const std::string path = InstallerMain::GetOption(InstallerMain::kOptionErrors);
  if (path.empty()) return;
  std::string folder = ".";
  std::string name = path;
  const size_t cut = path.find_last_of('/');
  if (cut != std::string::npos) {
    folder = cut == 0 ? "/" : path.substr(0, cut);
    name = path.substr(cut + 1);
  }
  if (folder == "." || folder[0] != '/') {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return;
    folder = folder == "." ? std::string(here) : std::string(here) + "/" + folder;
  }
  if (name.empty() || name.size() >= sizeof gFatalLogName) return;
  const int fd = Kestrune::Platform::OpenPathUnfollowed(folder, O_RDONLY | O_DIRECTORY, nullptr);
  if (fd < 0) return;
  memcpy(gFatalLogName, name.c_str(), name.size() + 1);
  const int previous = gFatalLogFolder;
  gFatalLogFolder = fd;
  if (previous >= 0) close(previous);
}
