// Processes: starting a program directly (never through a shell), waiting for a child to end, and
// what /proc tells about running processes and this one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Platform {

// Starts the executable with the argument vector (arguments[0] is the program's name for itself) and
// this process's environment. The child keeps standard input, output and error and no other
// descriptor, and starts with default signal dispositions and an empty signal mask. On success *pid
// holds the child; on failure *error holds the errno value.
bool SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments, int32_t* pid,
                  int* error);
// Blocks until the child has ended and reaps it; *status gets its wait status. false when pid is not
// a child of this process (or was reaped already).
bool WaitForChild(int32_t pid, int* status);

// The executable path of every process whose /proc entry can be read (other users' processes and
// zombies are left out).
std::vector<std::string> ListRunningExecutables();
// This process's arguments from /proc/self/cmdline, the program path first; empty when unreadable.
std::vector<std::string> GetProcessArguments();

// The executable of a bundle folder: <root>/Contents/MacOS/<name of root without its extension>, else
// the only executable file in <root>/Contents/MacOS; empty when there is none or several.
std::string FindBundleExecutable(const std::string& bundleRoot);

}  // namespace Kestrune::Platform
