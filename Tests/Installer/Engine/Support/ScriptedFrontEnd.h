// A front end for the engine tests: answers each question from a script and records every call with
// the thread that made it.
//
// Threads it starts are joined by JoinThreads. Work posted to the main thread without waiting is kept
// until the test runs it with RunPosted (the test's thread plays the main thread); work posted with a
// wait runs at once on the caller. Error sheets answer from the queue of answers (1 when it is empty),
// or, with blocking sheets, stay open until the test presses a button or a cancel closes them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/FrontEndBridge.h"

namespace EngineTest {

class ScriptedFrontEnd : public FrontEndBridge {
 public:
  struct Call {
    std::string name;
    std::string text;    // the first text argument (title, message, path)
    std::string second;  // the second text argument (button, second text)
    std::vector<std::string> messages;  // the sheet's messages
    int64_t number = 0;
    std::thread::id thread;
  };

  ScriptedFrontEnd() { previous_ = SetFrontEndBridge(this); }
  ~ScriptedFrontEnd() override {
    JoinThreads();
    SetFrontEndBridge(previous_);
  }

  // --- Script.
  void QueueAnswer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
  }
  void SetBlockingSheets(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocking_ = on;
  }
  void SetPathSheetFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    pathSheetFolder_ = folder;
  }

  // --- What happened.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Call> CallsNamed(const std::string& name) {
    std::vector<Call> found;
    for (const Call& call : Calls()) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }
  size_t Count(const std::string& name) { return CallsNamed(name).size(); }
  // The progress texts in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (const Call& call : CallsNamed("message")) texts.push_back(call.text);
    return texts;
  }

  // --- The test's side.
  void JoinThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Runs what was posted to the main thread without waiting, on this thread, until none is left.
  size_t RunPosted() {
    size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (posted_.empty()) return ran;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
      ++ran;
    }
  }
  size_t PostedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_.size();
  }
  // Blocks until that many blocking sheets are open.
  void WaitForOpenSheets(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return openSheets_.size() >= count; });
  }
  // Closes the oldest open blocking sheet with the answer.
  void Press(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openSheets_.empty()) return;
    *openSheets_.front() = answer;
    openSheets_.pop_front();
    changed_.notify_all();
  }

  // --- The bridge.
  bool StartThread(ThreadMain function, uintptr_t argument, const char* name) override {
    Record("startThread", name);
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([function, argument] { function(argument); });
    return true;
  }
  bool CallOnMainThread(MainThreadFunction function, uintptr_t argument, bool wait) override {
    Record("callOnMainThread", wait ? "wait" : "post", "", argument);
    if (wait) {
      function(argument);
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back([function, argument] { function(argument); });
    return true;
  }
  void QuitApplication() override { Record("quit"); }
  void ProgressSheetShow(const char* notesPage) override { Record("show", notesPage); }
  void ProgressSheetUpdateBar(float fraction, int32_t, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fraction > bar_) bar_ = fraction;
    ++barUpdates_;
  }
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override {
    Record("message", text, secondText, flag);
  }
  void ProgressSheetWaitForOK() override { Record("waitForOK"); }
  void ProgressSheetDisableStop() override { Record("disableStop"); }
  void ToggleMainWindow() override { Record("toggleWindow"); }
  int ShowErrorSheet(const InstallerStatusList& statuses, const char* title, const char* firstButton,
                     const char* secondButton) override {
    Call call = MakeCall("sheet", title, secondButton != nullptr ? secondButton : "", 0);
    call.messages.push_back(firstButton != nullptr ? firstButton : "");
    for (const InstallerStatus& status : statuses) call.messages.push_back(status.message);
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (blocking_) {
      int answer = 0;
      openSheets_.push_back(&answer);
      changed_.notify_all();
      changed_.wait(lock, [&] { return answer != 0; });
      return answer;
    }
    if (answers_.empty()) return 1;
    const int answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void CancelErrorDialog() override {
    Record("cancelSheet");
    std::lock_guard<std::mutex> lock(mutex_);
    for (int* answer : openSheets_) *answer = 2;
    openSheets_.clear();
    changed_.notify_all();
  }
  void DoPathSheet(const InstallPathSheetRequest& request) override {
    Call call = MakeCall("pathSheet", request.currentInstallPath.c_str(), request.folderNameToAppend.c_str(),
                         request.installLocationRule);
    call.messages = {request.productName, std::to_string(request.requiredSpace), request.check ? "check" : "none"};
    std::string folder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      folder = pathSheetFolder_;
    }
    if (request.check != nullptr) request.check(folder.empty() ? nullptr : folder.c_str(), request.folderNameToAppend.c_str(), 1);
  }
  void Notify(const char* title, const char* text) override { Record("notify", title, text); }
  InstallerStatus PlaySoundFile(const char* relativePath, uint8_t flag, int32_t number) override {
    Record("sound", relativePath, std::to_string(flag).c_str(), number);
    return InstallerStatus();
  }
  void RestartComputer(const char* message) override { Record("restart", message); }

  float Bar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bar_;
  }

 private:
  static Call MakeCall(const char* name, const char* text, const char* second, int64_t number) {
    Call call;
    call.name = name;
    call.text = text != nullptr ? text : "";
    call.second = second != nullptr ? second : "";
    call.number = number;
    call.thread = std::this_thread::get_id();
    return call;
  }
  void Record(const char* name, const char* text = "", const char* second = "", int64_t number = 0) {
    Call call = MakeCall(name, text, second, number);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  FrontEndBridge* previous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::deque<int> answers_;
  std::deque<int*> openSheets_;
  bool blocking_ = false;
  std::string pathSheetFolder_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> posted_;
  float bar_ = 0.0f;
  uint64_t barUpdates_ = 0;
};

}  // namespace EngineTest
