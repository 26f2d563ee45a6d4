// Launching other applications, the running-application test, and the process's own command line.
//
// An application is an executable or a bundle folder (<root>/Contents/MacOS/<name>). It is started
// directly, never through a shell, with its arguments in its argument vector; it inherits the
// environment and the standard streams but none of the other open descriptors, and starts with the
// default signal dispositions and an empty signal mask. Launched applications are children of this
// process: each one is reaped when it ends, and a completion given at launch then runs once, on the
// main run loop (RunLoop.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::System {

using LaunchCompletion = void (*)(void* context);

// Answer of the launch event handlers for an event that is not theirs.
constexpr int32_t kEventNotHandled = -9874;

// Made for a launch with a completion; freed once the completion has run.
struct LaunchRecord {
  LaunchCompletion completion;  // called once, when the launched application has ended
  void* completionContext;      // handed to completion
  int32_t processId;            // the launched process, stored by OnApplicationLaunched (0 before)
};

// Launches the application at path (either separator kind). argumentText is null, empty, or arguments
// separated by "\n"; empty lines give no arguments. completion may be null. With reuseRunning set and
// the application already running, nothing is launched and the result is true (the completion then
// never runs: the running copy is not this process's child). false when the path names no executable
// or bundle, or the process cannot be started.
bool LaunchApplicationEx(const char* path, const char* argumentText, LaunchCompletion completion,
                         void* completionContext, bool reuseRunning);
// LaunchApplicationEx without arguments.
bool LaunchApplication(const char* path, LaunchCompletion completion, void* completionContext, bool reuseRunning);
// true when path is a running application, or lies inside a running application's bundle (letter case
// ignored). A process outside the bundle shape counts as its executable alone, not its whole folder.
bool IsApplicationRunning(const char* path);

// The applications running at one moment, read once from the process table: many paths are checked
// against one reading (IsApplicationRunning reads the table on every call).
class RunningApplications {
 public:
  RunningApplications();  // reads them now
  // What IsApplicationRunning(path) answered at the reading.
  bool Contains(const char* path) const;

 private:
  std::vector<std::string> applications_;
};

// The two launch events. OnApplicationLaunched stores the started process in the record (0; an
// invalid process gives kEventNotHandled). OnApplicationTerminated, for the record's own process,
// calls the completion, frees the record and answers 0; any other process is left alone
// (kEventNotHandled). The launch event comes on the launching thread, the end on the main run loop.
int32_t OnApplicationLaunched(LaunchRecord* record, int32_t processId);
int32_t OnApplicationTerminated(LaunchRecord* record, int32_t processId);

// The argument text a launcher left for this process: always "" here, since arguments reach a
// launched application in its argument vector.
const char* ReadLaunchArguments();
// The path with symbolic links resolved (realpath); empty when it cannot be resolved.
std::string RealPathString(const char* path);

// The process's argument list, the program path first, without arguments that start with "-psn_".
class CommandLine {
 public:
  CommandLine();
  // Rebuilds the list from the process's arguments.
  void Init();
  // Builds the list from the given arguments instead (the same filtering).
  void Init(const std::vector<std::string>& arguments);

  int argc() const { return static_cast<int>(argv.size()); }

  std::vector<char*> argv;  // one pointer per argument, each into text
  std::vector<char> text;   // every argument followed by a NUL
};

}  // namespace Kestrune::System
