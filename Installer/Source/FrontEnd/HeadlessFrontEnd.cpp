#include "FrontEnd/HeadlessFrontEnd.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StatusDialogs.h"
#include "Foundation/StringUtils.h"
#include "FrontEnd/Localize.h"

HeadlessFrontEnd::HeadlessFrontEnd(FILE* out, std::string installFolder)
    : out_(out), installFolder_(std::move(installFolder)) {
  terminal_ = out_ != nullptr && isatty(fileno(out_)) != 0;
}

void HeadlessFrontEnd::Line(const char* prefix, const char* text) {
  if (out_ == nullptr) return;
  std::lock_guard<std::mutex> lock(console_);
  EndProgressLocked();
  fprintf(out_, "%s%s\n", prefix, text != nullptr ? text : "");
  fflush(out_);
}

void HeadlessFrontEnd::ProgressSheetShow(const char*) {
  std::lock_guard<std::mutex> lock(console_);
  progressShown_ = true;
  linePercent_ = -1;
  lineText_.clear();
}

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The terminal's width in columns (80 when it does not say).
size_t TerminalColumns(FILE* out) {
  struct winsize size {};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The text as one terminal line of at most columns characters: control characters (which would move
// the cursor or drive the terminal) are shown as '?', and a longer text is cut at a character boundary.
std::string TerminalLine(const std::string& text, size_t columns) {
  std::string line;
  size_t shown = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool continuation = (c & 0xC0) == 0x80;
    if (!continuation) {
      if (shown == columns) break;
      ++shown;
    }
    line.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  return line;
}

}  // namespace

void HeadlessFrontEnd::DrawProgress() {
  if (out_ == nullptr) return;
  std::lock_guard<std::mutex> lock(console_);
  if (!progressShown_) return;
  if (terminal_) {
    if (changed_) DrawProgressLocked();
  } else if (linePercent_ >= 0) {
    const uint64_t now = NowMs();
    if (now - lineAtMs_ >= kProgressLineEveryMs || (text_ != lineText_ && now - textAtMs_ >= kProgressTextStandsMs)) {
      WriteProgressLineLocked();
    }
  }
}

void HeadlessFrontEnd::WriteProgressLineLocked() {
  linePercent_ = ProgressPercent(bar_.load(std::memory_order_acquire));
  lineText_ = text_;
  lineAtMs_ = NowMs();
  fprintf(out_, "%3d%% %s\n", linePercent_, text_.c_str());
  fflush(out_);
}

void HeadlessFrontEnd::WriteStandardErrorLine(const char* text, void* context) {
  auto* frontEnd = static_cast<HeadlessFrontEnd*>(context);
  {
    std::lock_guard<std::mutex> lock(frontEnd->console_);
    const bool drawn = frontEnd->terminal_ && frontEnd->lineDrawn_;
    if (drawn) {
      fputs("\r\x1b[K", frontEnd->out_);
      fflush(frontEnd->out_);
    }
    fputs(text, stderr);
    fflush(stderr);
    // The progress line again, below the text.
    if (drawn) frontEnd->DrawProgressLocked();
  }
}

void HeadlessFrontEnd::DrawProgressLocked() {
  char percent[8];
  snprintf(percent, sizeof percent, "%3d%% ", ProgressPercent(bar_.load(std::memory_order_acquire)));
  // The line never reaches the last column: a terminal that wraps there could not redraw it.
  const size_t columns = TerminalColumns(out_);
  const std::string line = TerminalLine(percent + text_, columns > 1 ? columns - 1 : 1);
  fprintf(out_, "\r%s\x1b[K", line.c_str());
  fflush(out_);
  lineDrawn_ = true;
  changed_ = false;
}

void HeadlessFrontEnd::EndProgress() {
  std::lock_guard<std::mutex> lock(console_);
  EndProgressLocked();
}

void HeadlessFrontEnd::EndProgressLocked() {
  if (progressShown_ && terminal_ && (lineDrawn_ || changed_)) {
    DrawProgressLocked();
    fputs("\n", out_);
    fflush(out_);
  }
  // The last state, as the terminal's line shows it at the end.
  if (progressShown_ && !terminal_ && out_ != nullptr && linePercent_ >= 0 &&
      (ProgressPercent(bar_.load(std::memory_order_acquire)) != linePercent_ || text_ != lineText_)) {
    WriteProgressLineLocked();
  }
  linePercent_ = -1;
  progressShown_ = false;
  lineDrawn_ = false;
  changed_ = false;
}

void HeadlessFrontEnd::ProgressSheetUpdateBar(float fraction, int32_t, const char*) {
  // As the windowed sheet: the bar only moves forward, and only a move is relayed.
  float bar = bar_.load(std::memory_order_acquire);
  do {
    if (!(fraction > bar)) return;
  } while (!bar_.compare_exchange_weak(bar, fraction, std::memory_order_acq_rel, std::memory_order_acquire));
  GetInstallerEngine().ReportProgressToChannel(ProgressPercent(fraction) * 10000, 1000000);
  if (out_ == nullptr) return;
  std::lock_guard<std::mutex> lock(console_);
  if (terminal_) {
    changed_ = true;
  } else if (progressShown_ && linePercent_ >= 0 && ProgressPercent(fraction) != linePercent_) {
    // The percentage moved: a line with the text that stands now.
    WriteProgressLineLocked();
  }
}

void HeadlessFrontEnd::ProgressSheetSetMessage(const char* text, const char* format, int32_t) {
  // The text itself is printed; the launcher gets what the windowed sheet shows.
  ShowProgressText(text != nullptr ? text : "");
  GetInstallerEngine().ReportMessageToChannel(
      ProgressSheetText(text != nullptr ? text : "", format != nullptr ? format : "").c_str());
}

void HeadlessFrontEnd::ShowProgressText(const std::string& text) {
  if (out_ == nullptr) return;
  std::lock_guard<std::mutex> lock(console_);
  if (progressShown_ && terminal_) {
    text_ = text;
    changed_ = true;
    // The first text shows at once; the redraws that follow keep to their rate.
    if (!lineDrawn_) DrawProgressLocked();
    return;
  }
  if (progressShown_) {
    // A line when the percentage moved since the last one (the first text always); the texts between
    // are the current text of the lines that follow, and one that stands gets its own (DrawProgress).
    if (text != text_) textAtMs_ = NowMs();
    text_ = text;
    if (linePercent_ < 0 || ProgressPercent(bar_.load(std::memory_order_acquire)) != linePercent_) {
      WriteProgressLineLocked();
    }
    return;
  }
  // The result that the notification has just told is not told twice.
  if (!told_.empty() && text == told_) {
    told_.clear();
    return;
  }
  fprintf(out_, "%s\n", text.c_str());
  fflush(out_);
}

void HeadlessFrontEnd::ProgressSheetWaitForOK() {}

int HeadlessFrontEnd::ShowErrorSheet(const InstallerStatusList& statuses, const char* title, const char*,
                                     const char* secondButton) {
  // A connected launcher is told instead, as the windowed front end tells it.
  if (TellLauncherOfError(statuses, title, secondButton)) return GetInstallerEngine().GetLastSheetAnswer();
  // Only reached without a message log: nobody can answer, so the sheet counts as cancelled.
  Line("", title);
  for (const InstallerStatus& status : statuses) Line("  ", status.message.c_str());
  return 2;
}

void HeadlessFrontEnd::DoPathSheet(const InstallPathSheetRequest& request) {
  const char* folder = installFolder_.empty() ? nullptr : installFolder_.c_str();
  if (folder == nullptr) {
    // Nobody is there to choose a folder: the run cannot go on, which is a failure to tell (printed and
    // logged), not a person's cancel. The run ends with no install folder.
    const std::string title = FormatLocalizedString("{InstallFailed}");
    const std::string ok = FormatLocalizedString("{OK}");
    ShowStatus(InstallerStatus(StatusError, "no install folder: give --destination FOLDER",
                               InstallerStatus::Action(kActionGenericError, "")),
               title.c_str(), ok.c_str(), nullptr, 1);
    GetInstallerState().installPath.clear();
    return;
  }
  if (request.check != nullptr) {
    request.check(folder, request.folderNameToAppend.c_str(), 1);
  } else if (folder != nullptr) {
    GetInstallerState().installPath = installFolder_;
  }
}

std::string HeadlessFrontEnd::DoFindGamePathSheet(const char*, const char*) { return installFolder_; }

void HeadlessFrontEnd::Notify(const char* title, const char* text) {
  if (out_ == nullptr) return;
  // The notification tells the result: it and what follows are plain lines.
  std::lock_guard<std::mutex> lock(console_);
  EndProgressLocked();
  fprintf(out_, "%s: %s\n", title != nullptr ? title : "", text != nullptr ? text : "");
  fflush(out_);
  told_ = text != nullptr ? text : "";
}

int HeadlessFrontEnd::ExitCodeForLastRun() {
  switch (GetInstallerEngine().GetLastOutcome()) {
    case InstallerEngine::RunOutcome::kSucceeded: return kExitSucceeded;
    case InstallerEngine::RunOutcome::kStopped:
    case InstallerEngine::RunOutcome::kCancelled: return kExitStopped;
    default: return kExitFailed;
  }
}

void HeadlessFrontEnd::AddDefaultMessageLog(std::vector<std::string>& arguments, const std::string& path) {
  for (const std::string& argument : arguments) {
    if (argument == "--errors" || argument.rfind("--errors=", 0) == 0) return;
  }
  const auto at = arguments.empty() ? arguments.end() : arguments.begin() + 1;
  arguments.insert(arguments.insert(at, "--errors") + 1, path);
}
