#include "FrontEnd/HeadlessFrontEnd.h"

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "FrontEnd/Localize.h"

HeadlessFrontEnd::HeadlessFrontEnd(FILE* out, std::string installFolder)
    : out_(out), installFolder_(std::move(installFolder)) {}

void HeadlessFrontEnd::Line(const char* prefix, const char* text) {
  if (out_ == nullptr) return;
  fprintf(out_, "%s%s\n", prefix, text != nullptr ? text : "");
  fflush(out_);
}

void HeadlessFrontEnd::ProgressSheetShow(const char*) {}

void HeadlessFrontEnd::ProgressSheetUpdateBar(float fraction, int32_t, const char*) {
  // As the windowed sheet: the bar only moves forward, and only a move is relayed.
  float bar = bar_.load(std::memory_order_acquire);
  do {
    if (!(fraction > bar)) return;
  } while (!bar_.compare_exchange_weak(bar, fraction, std::memory_order_acq_rel, std::memory_order_acquire));
  GetInstallerEngine().ReportProgressToChannel(ProgressPercent(fraction) * 10000, 1000000);
}

void HeadlessFrontEnd::ProgressSheetSetMessage(const char* text, const char* format, int32_t) {
  // The text itself is printed; the launcher gets what the windowed sheet shows.
  Line("", text);
  GetInstallerEngine().ReportMessageToChannel(
      ProgressSheetText(text != nullptr ? text : "", format != nullptr ? format : "").c_str());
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
  if (request.check != nullptr) {
    request.check(folder, request.folderNameToAppend.c_str(), 1);
  } else if (folder != nullptr) {
    GetInstallerState().installPath = installFolder_;
  }
}

std::string HeadlessFrontEnd::DoFindGamePathSheet(const char*, const char*) { return installFolder_; }

void HeadlessFrontEnd::Notify(const char* title, const char* text) {
  if (out_ == nullptr) return;
  fprintf(out_, "%s: %s\n", title != nullptr ? title : "", text != nullptr ? text : "");
  fflush(out_);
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
