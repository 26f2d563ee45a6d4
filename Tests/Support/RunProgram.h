// Running another program of the build from a test, to its end.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Process.h"

namespace TestSupport {

// Runs program with the arguments and waits for it: its exit code, -1 when it could not be started or
// did not end normally.
inline int RunToEnd(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int32_t pid = -1;
  int error = 0;
  if (!Kestrune::Platform::SpawnProcess(program, argv, &pid, &error)) return -1;
  int status = 0;
  if (!Kestrune::Platform::WaitForChild(pid, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace TestSupport
