// HeadlessFrontEnd: the front end of runs without a window. Sheets are never shown: an unattended run
// writes its statuses to the message log (the option "errors", which the headless front end supplies
// when the command line has none) and goes on with the caller's preset answer. Progress texts and
// notifications are printed as lines; the relays to the launcher are kept. While the progress sheet
// would show, the bar's percentage goes with the texts: on a terminal as one line kept up to date
// (DrawProgress redraws it, a few times a second), into a file or a pipe as a line each time the
// percentage moves, with the current text, once a text has stood for a second (a long file, a wait
// for a server), every few seconds while nothing moves, and a last line at the end. The result (the notification, a sheet's lines, and what follows them) is printed as plain
// lines, each once. Lines written to the standard error meanwhile clear the progress line first
// (WriteStandardErrorLine). The main thread runs the main run loop until the application is asked to
// quit, and the run's outcome becomes the exit code.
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
  // On a terminal, redraws the progress line when the bar or the text changed since it was drawn; into
  // a file or a pipe, writes the current progress line again when none was written for a while.
  void DrawProgress();
  // Ends the progress display: a progress line drawn on a terminal is finished with its last state
  // and a line feed, so that the lines that follow (the result) stand on their own.
  void EndProgress();
  // How often the program redraws the progress line.
  static constexpr uint32_t kProgressRedrawMs = 200;
  // Into a file or a pipe: the longest stretch without a progress line while the install runs, and how
  // long a text stands before it gets its line when the percentage has not moved.
  static constexpr uint32_t kProgressLineEveryMs = 5000;
  static constexpr uint32_t kProgressTextStandsMs = 1000;
  // Writes a text to the standard error for the front end (a Kestrune::Platform standard-error writer,
  // whose context is the front end): a progress line on the terminal is cleared first, and drawn again
  // below the text.
  static void WriteStandardErrorLine(const char* text, void* frontEnd);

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
  // Into a file or a pipe: writes the percentage and the current text as a line (console lock held).
  void WriteProgressLineLocked();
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
  // Into a file or a pipe: the last progress line written (-1: none since the progress showed) and
  // when, on the steady clock in milliseconds.
  int linePercent_ = -1;
  std::string lineText_;
  uint64_t lineAtMs_ = 0;
  uint64_t textAtMs_ = 0;  // when the current text came
  // The result the notification told, which the progress text repeats once the progress has ended.
  std::string told_;
  // Moved by the threads that report progress (one at a time, under the progress stack's lock).
  std::atomic<float> bar_{0.0f};
};
