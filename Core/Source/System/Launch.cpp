/*
 * Starts other programs, tells which are running, and reads this process's own arguments. A launch
 * resolves the path to an executable, spawns it and leaves the child's pid to a detached thread
 * that waits for its end. If there is a completion, a LaunchRecord goes along: the thread posts it
 * to the main run loop, where OnApplicationTerminated calls the completion and deletes the record.
 * The record has one owner at a time, and a step that cannot pass it on deletes it.
 */
#include "Kestrune/Sys/Launch.h"

#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Kestrune/Sys/Thread.h"
#include "Platform/Bundle.h"
#include "Platform/Process.h"

namespace Kestrune::System {

namespace {

constexpr char kReaperThreadName[] = "Kestrune Launch Reaper";

std::string SlashForm(const char* path) {
  std::string slash(path);
  File::ToSlashPath(slash.c_str(), slash.data(), static_cast<uint32_t>(slash.size() + 1));
  return slash;
}

// The lines of an argument text, without empty ones.
std::vector<std::string> SplitArguments(const char* text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  for (const char* p = text; *p;) {
    const char* end = strchr(p, '\n');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    // Two line breaks in a row give no argument: "a\n\nb" becomes a and b.
    if (length > 0) lines.emplace_back(p, length);
    if (!end) break;
    p = end + 1;
  }
  return lines;
}

// What a running executable counts as: its bundle when it lies in one, else the executable itself
// (the folder of a plain executable holds other programs too).
std::string ApplicationOf(const std::string& executable) {
  std::string root = Platform::BundleRootOf(executable);
  std::string folder = executable.substr(0, executable.rfind('/'));
  // A root equal to the executable's own folder is no bundle around it. For "/tool" the folder
  // comes out empty, so the root "/" needs its own test.
  if (root.empty() || root == folder || (folder.empty() && root == "/")) return executable;
  return root;
}

// Made by the launching thread; it belongs to ReapChild once that thread has started.
struct Reaping {
  int32_t pid;
  LaunchRecord* record;  // null without a completion
};

// Waits for the launched child (every child is reaped, so none stays a zombie) and hands its end to
// the main run loop.
uint32_t ReapChild(uintptr_t argument) {
  Reaping* reaping = reinterpret_cast<Reaping*>(argument);
  int status = 0;
  bool reaped = Platform::WaitForChild(reaping->pid, &status);
  LaunchRecord* record = reaping->record;
  int32_t pid = reaping->pid;
  delete reaping;
  if (!record) return 0;
  // Once posted, the record belongs to the closure, so it is deleted here only when the posting
  // did not happen.
  if (!reaped || !PostToMainRunLoop([record, pid] { OnApplicationTerminated(record, pid); }))
    delete record;  // no end to report, or no loop left to report it on
  return 0;
}

}  // namespace

// True means that the program runs, not that the completion will be called.
bool LaunchApplicationEx(const char* path, const char* argumentText, LaunchCompletion completion,
                         void* completionContext, bool reuseRunning) {
  if (!path || !*path) return false;
  std::string application = RealPathString(SlashForm(path).c_str());
  if (application.empty()) return false;
  struct stat info;
  if (stat(application.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) return false;
  std::string executable = S_ISDIR(info.st_mode) ? Platform::FindBundleExecutable(application) : application;
  if (executable.empty()) return false;

  // Nothing is started in this case, so the completion is not called either.
  if (reuseRunning && IsApplicationRunning(application.c_str())) return true;

  std::vector<std::string> arguments{executable};
  for (std::string& line : SplitArguments(argumentText)) arguments.push_back(std::move(line));
  int32_t pid = 0;
  int error = 0;
  if (!Platform::SpawnProcess(executable, arguments, &pid, &error)) return false;

  LaunchRecord* record = nullptr;
  if (completion) {
    record = new LaunchRecord{completion, completionContext, 0};
    // The pid goes into the record before the reaper starts: the child may end at once, and
    // OnApplicationTerminated accepts only a matching pid.
    OnApplicationLaunched(record, pid);
  }
  Reaping* reaping = new Reaping{pid, record};
  if (!Thread::StartDetachedThread(ReapChild, reinterpret_cast<uintptr_t>(reaping), kReaperThreadName)) {
    // The application runs, but its end cannot be watched: the completion will not come.
    delete reaping;
    delete record;
  }
  return true;
}

bool LaunchApplication(const char* path, LaunchCompletion completion, void* completionContext, bool reuseRunning) {
  return LaunchApplicationEx(path, nullptr, completion, completionContext, reuseRunning);
}

bool IsApplicationRunning(const char* path) { return path != nullptr && RunningApplications().Contains(path); }

// Takes a snapshot; programs that start or end later do not change it.
RunningApplications::RunningApplications() {
  for (const std::string& executable : Platform::ListRunningExecutables()) {
    std::string application = ApplicationOf(executable);
    if (!application.empty()) applications_.push_back(std::move(application));
  }
}

// True for a running application's own path and for any path inside it, without regard to ASCII
// case.
bool RunningApplications::Contains(const char* path) const {
  if (!path) return false;
  const std::string wanted = SlashForm(path);
  for (const std::string& application : applications_) {
    const size_t length = application.size();
    if (wanted.size() < length) continue;
    if (strncasecmp(wanted.c_str(), application.c_str(), length) != 0) continue;
    // The match must end at a path boundary: with "/A/B.app" running, "/A/B.app/Contents" matches
    // and "/A/B.apple" does not. At equal length the index reads the string's closing null.
    if (wanted[length] == '\0' || wanted[length] == '/') return true;
  }
  return false;
}

int32_t OnApplicationLaunched(LaunchRecord* record, int32_t processId) {
  if (!record || processId <= 0) return kEventNotHandled;
  record->processId = processId;
  return 0;
}

// With a wrong pid the record is left alone; otherwise it no longer exists when this returns.
int32_t OnApplicationTerminated(LaunchRecord* record, int32_t processId) {
  if (!record || processId <= 0 || processId != record->processId) return kEventNotHandled;
  record->completion(record->completionContext);
  delete record;
  return 0;
}

const char* ReadLaunchArguments() { return ""; }

std::string RealPathString(const char* path) {
  if (!path) return {};
  char* resolved = realpath(path, nullptr);
  if (!resolved) return {};
  std::string result(resolved);
  free(resolved);
  return result;
}

CommandLine::CommandLine() { Init(); }

void CommandLine::Init() { Init(Platform::GetProcessArguments()); }

void CommandLine::Init(const std::vector<std::string>& arguments) {
  argv.clear();
  text.clear();
  // Offsets rather than pointers, because text may move while it grows. The pointers in argv are
  // made only when it is complete, and hold until text next changes.
  std::vector<size_t> starts;
  auto append = [&](const std::string& argument) {
    starts.push_back(text.size());
    text.insert(text.end(), argument.begin(), argument.end());
    text.push_back('\0');
  };
  for (const std::string& argument : arguments)
    if (argument.compare(0, 5, "-psn_") != 0) append(argument);
  // Arguments from a launcher arrive in the argument vector itself; nothing to add from elsewhere.
  for (const std::string& line : SplitArguments(ReadLaunchArguments())) append(line);
  for (size_t start : starts) argv.push_back(text.data() + start);
}

}  // namespace Kestrune::System
