#include "FrontEnd/HeadlessFrontEnd.h"

#include <cmath>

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
  if (!(fraction > 0.0f)) return;
  float bar = bar_.load(std::memory_order_acquire);
  if (fraction > bar) {
    bar_.store(fraction, std::memory_order_release);
    bar = fraction;
  }
  const int32_t percent = static_cast<int32_t>(std::floor(bar * 100.0f));
  GetInstallerEngine().ReportProgressToChannel(percent * 10000, 1000000);
}

void HeadlessFrontEnd::ProgressSheetSetMessage(const char* text, const char*, int32_t) {
  Line("", text);
  GetInstallerEngine().ReportMessageToChannel(text);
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
    case InstallerEngine::RunOutcome::kStopped: return kExitStopped;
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
