/*
 * Starts and reaps child processes, and looks up executables and arguments in /proc and in bundle
 * folders. A child started by SpawnProcess stays a zombie after it ends until it is reaped, which
 * WaitForChild does for the pid it is given. The lookups report failure as an empty result, and
 * nothing is kept between calls.
 */
#include "Platform/Process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace Kestrune::Platform {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  // Folders usually pass the X_OK test as well, hence the check for a regular file. stat follows
  // links, so a link to a program counts.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string ReadLink(const std::string& path) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long target without an error, so a completely full buffer may hold only part
    // of it: 4096 bytes are then doubled to 8192 and the link is read again.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments, int32_t* pid,
                  int* error) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow the caller's strings, which must stay unchanged until posix_spawn returns;
  // the null entry pushed below ends the vector.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Only the standard streams are handed on: descriptors that are not closed on exec (a lock file, a
  // socket) stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // This process ignores SIGPIPE and may block signals on the spawning thread: the child starts clean.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  // posix_spawn returns the error number instead of setting errno, and takes the path as given,
  // without a search through PATH.
  int result = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    *error = result;
    return false;
  }
  *pid = child;
  return true;
}

bool WaitForChild(int32_t pid, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

std::vector<std::string> ListRunningExecutables() {
  std::vector<std::string> executables;
  DIR* proc = opendir("/proc");
  if (!proc) return executables;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;  // only the numbered entries
    std::string executable = ReadLink(std::string("/proc/") + entry->d_name + "/exe");
    // A process that ended during the scan yields an empty link and is skipped. Several processes
    // of one program give repeated paths.
    if (!executable.empty()) executables.push_back(std::move(executable));
  }
  closedir(proc);
  return executables;
}

std::vector<std::string> GetProcessArguments() {
  std::vector<std::string> arguments;
  FILE* file = fopen("/proc/self/cmdline", "re");
  if (!file) return arguments;
  std::string current;
  bool any = false;
  int c;
  while ((c = fgetc(file)) != EOF) {
    any = true;
    // Each NUL ends one argument, so two in a row yield an empty argument, which is kept.
    if (c == '\0') {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  // Keeps a last argument that has no NUL after it.
  if (any && !current.empty()) arguments.push_back(std::move(current));
  fclose(file);
  return arguments;
}

std::string FindBundleExecutable(const std::string& bundleRoot) {
  std::string root = bundleRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string folder = root + "/Contents/MacOS/";
  // For "/Apps/Foo.app/" the trimmed root gives "Foo.app" here and "Foo" below. Without a '/',
  // rfind's npos plus 1 wraps to 0 and the whole root is the name.
  std::string name = root.substr(root.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // Cuts at the last dot only, so "Foo.1.app" becomes "Foo.1"; a name that merely starts with a
  // dot stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (!name.empty() && IsExecutableFile(folder + name)) return folder + name;

  std::string only;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string candidate = folder + entry->d_name;
    if (!IsExecutableFile(candidate)) continue;
    if (!only.empty()) {
      only.clear();  // several: none is the bundle's executable for certain
      break;
    }
    only = std::move(candidate);
  }
  closedir(dir);
  return only;
}

}  // namespace Kestrune::Platform
