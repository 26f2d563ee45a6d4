// HeadlessFrontEnd: the front end of runs without a window. Sheets are never shown: an unattended run
// writes its statuses to the message log (the option "errors", which the headless front end supplies
// when the command line has none) and goes on with the caller's preset answer. Progress texts and
// notifications are printed as lines; the relays to the launcher are kept. While the progress sheet
// would show, the bar's percentage goes with the texts: on a terminal as one line kept up to date
// (DrawProgress redraws it, a few times a second), into a file or a pipe in front of each text's line.
// The result (the notification, a sheet's lines, and what follows them) is printed as plain lines. The main thread runs the
// main run loop until the application is asked to quit, and the run's outcome becomes the exit code.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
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

  // Whether the progress is one line kept up to date (the output is a terminal).
  bool DrawsProgressLine() const { return terminal_; }
  // On a terminal, redraws the progress line when the bar or the text changed since it was drawn.
  void DrawProgress();
  // Ends the progress display: a progress line drawn on a terminal is finished with its last state
  // and a line feed, so that the lines that follow (the result) stand on their own.
  void EndProgress();
  // How often the program redraws the progress line.
  static constexpr uint32_t kProgressRedrawMs = 200;

  // The bar as the window would show it (it never moves back).
  float GetBarFraction() const { return bar_.load(std::memory_order_acquire); }

  // The exit code of the run that ended last: 0 succeeded, 2 stopped, 1 failed or no install.
  static int ExitCodeForLastRun();
  // Adds "--errors <path>" to the arguments (after the program name) unless they name a message log.
  static void AddDefaultMessageLog(std::vector<std::string>& arguments, const std::string& path);

 private:
  // Writes the prefix, the text and a line feed.
  void Line(const char* prefix, const char* text);

  // A progress text: kept for the progress line, printed behind the percentage, or printed as it is.
  void ShowProgressText(const std::string& text);
  // Draws the progress line (console lock held).
  void DrawProgressLocked();
  void EndProgressLocked();

  FILE* out_;
  std::string installFolder_;
  bool terminal_ = false;
  // The progress display, under its own lock: the texts and the bar come from several threads.
  std::mutex console_;
  bool progressShown_ = false;  // between the progress sheet's show and the result
  bool lineDrawn_ = false;      // a progress line stands on the terminal, without its line feed
  bool changed_ = false;
  std::string text_;
  // Moved by the threads that report progress (one at a time, under the progress stack's lock).
  std::atomic<float> bar_{0.0f};
};
