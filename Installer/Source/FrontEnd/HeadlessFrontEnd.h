// HeadlessFrontEnd: the front end of runs without a window. Sheets are never shown: an unattended run
// writes its statuses to the message log (the option "errors", which the headless front end supplies
// when the command line has none) and goes on with the caller's preset answer. Progress texts and
// notifications are printed as lines; the relays to the launcher are kept. The main thread runs the
// main run loop until the application is asked to quit, and the run's outcome becomes the exit code.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "Engine/FrontEndBridge.h"

class HeadlessFrontEnd : public FrontEndBridge {
 public:
  // Exit codes a script can test.
  static constexpr int kExitSucceeded = 0;
  static constexpr int kExitFailed = 1;
  static constexpr int kExitStopped = 2;

  // Lines go to out (null: nowhere). installFolder, when not empty, is the folder the install-path
  // sheet chooses; otherwise the sheet is cancelled.
  explicit HeadlessFrontEnd(FILE* out, std::string installFolder = std::string());
  ~HeadlessFrontEnd() override = default;

  void ProgressSheetShow(const char* notesPage) override;
  void ProgressSheetUpdateBar(float fraction, int32_t number, const char* text) override;
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override;
  void ProgressSheetWaitForOK() override;
  int ShowErrorSheet(const InstallerStatusList& statuses, const char* title, const char* firstButton,
                     const char* secondButton) override;
  void DoPathSheet(const InstallPathSheetRequest& request) override;
  std::string DoFindGamePathSheet(const char* startPath, const char* productName) override;
  void Notify(const char* title, const char* text) override;
  bool IsUnattended() override { return true; }

  // The bar as the window would show it (it never moves back).
  float GetBarFraction() const { return bar_.load(std::memory_order_acquire); }

  // The exit code of the run that ended last: 0 succeeded, 2 stopped, 1 failed or no install.
  static int ExitCodeForLastRun();
  // Adds "--errors <path>" to the arguments (after the program name) unless they name a message log.
  static void AddDefaultMessageLog(std::vector<std::string>& arguments, const std::string& path);

 private:
  // Writes the prefix, the text and a line feed.
  void Line(const char* prefix, const char* text);

  FILE* out_;
  std::string installFolder_;
  // Moved by the threads that report progress (one at a time, under the progress stack's lock).
  std::atomic<float> bar_{0.0f};
};
