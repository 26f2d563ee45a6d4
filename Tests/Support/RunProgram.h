// Running another program of the build from a test, to its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Process.h"

namespace TestSupport {

// The program's output without the line in which a run as root names the variables of its environment
// that it dropped: the tests run as root, with the test's own environment.
inline std::string WithoutDroppedVariables(std::string output) {
  const std::string dropped = "installer: running as root, these variables of the environment are dropped: ";
  for (size_t at; (at = output.find(dropped)) != std::string::npos;) {
    const size_t end = output.find('\n', at);
    output.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return output;
}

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

// Starts program with the arguments and exactly the given environment ("NAME=value" texts), its output
// going to the files out and err. The program is killed when the thread that started it ends, even while
// it is held still (SIGKILL ends a stopped process). Returns the pid, -1 when no child could be made.
inline pid_t StartWithOutput(const std::string& program, const std::vector<std::string>& arguments,
                             std::vector<std::string> environment, const std::string& out, const std::string& err) {
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : args) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Whether a started program has ended, leaving it to be reaped (by WaitForExit).
inline bool HasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// Waits for a started program's end, at most about two minutes: its exit code, -1 when it did not end
// normally or in time. A program still running then is killed and reaped when killWhenLate is set, else
// it is left to the caller.
inline int WaitForExit(pid_t pid, bool killWhenLate) {
  if (pid <= 0) return -1;
  int status = 0;
  for (int i = 0; i < 12000; ++i) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    usleep(10000);
  }
  if (killWhenLate) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return -1;
}

}  // namespace TestSupport
