// The attacker's swap for the tests that play another local user against an install in a folder that
// user can write: waits (inotify) until <parent>/<folder> appears and every name given has appeared in
// it, then at once renames the folder to <folder>.aside, makes a folder of its own under the old name
// and puts a symbolic link at each name, pointing where the test says.
//
//   FolderSwapper <parent> <folder> <timeout ms> <name>=<link target>...
//
// Or plants links beside an object instead: waits until <folder>/<trigger> appears, then at once puts a
// symbolic link at each name in that folder (names the install has not made yet):
//
//   FolderSwapper --plant <folder> <timeout ms> <trigger> <name>=<link target>...
//
// Or swaps the folder itself for a link: waits until <parent>/<folder> appears, renames it to
// <folder>.aside and puts a symbolic link to <link target> at its name:
//
//   FolderSwapper --link <parent> <folder> <timeout ms> <link target>
//
// Or keeps exchanging a folder with a link, as fast as it can: waits until <parent>/<folder> appears,
// puts a symbolic link to <link target> at <parent>/.<folder>.link and swaps the two names
// (renameat2 RENAME_EXCHANGE) over and over until the time is up or SIGTERM comes (then the folder is
// back at its name; a SIGTERM before the folder appeared gives 1):
//
//   FolderSwapper --exchange <parent> <folder> <timeout ms> <link target>
//
// Exit code 0 once swapped (or planted), 1 when the folder or a name did not appear in time, 2 when a
// step of the swap failed (a name to plant was taken first), 3 on bad arguments. Run by the tests
// through setpriv, as the attacker.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t gStop = 0;

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Waits until every path exists, watching folder (which must exist) for new names: false at the deadline.
bool WaitFor(const std::string& folder, const std::vector<std::string>& paths, long long deadline) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  bool watching = inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
  for (;;) {
    bool all = true;
    for (const std::string& path : paths) all = all && Exists(path);
    if (all) {
      close(watch);
      return true;
    }
    const long long left = deadline - NowMs();
    if (left <= 0 || gStop != 0) break;
    // Until the folder can be watched, look again every millisecond.
    if (!watching) {
      watching = inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
      if (!watching) usleep(1000);
      continue;
    }
    pollfd wait{watch, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left < 100 ? left : 100)) > 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 3;
  if (strcmp(argv[1], "--plant") == 0) {
    if (argc < 6) return 3;
    const std::string folder = argv[2];
    const long long deadline = NowMs() + atoll(argv[3]);
    if (!WaitFor(folder, {folder + "/" + argv[4]}, deadline)) return 1;
    for (int i = 5; i < argc; ++i) {
      const char* equals = strchr(argv[i], '=');
      if (equals == nullptr) return 3;
      const std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
      if (symlink(equals + 1, (folder + "/" + name).c_str()) != 0) return 2;
    }
    return 0;
  }
  if (strcmp(argv[1], "--link") == 0) {
    if (argc != 6) return 3;
    const std::string folder = std::string(argv[2]) + "/" + argv[3];
    const long long deadline = NowMs() + atoll(argv[4]);
    if (!WaitFor(argv[2], {folder}, deadline)) return 1;
    if (rename(folder.c_str(), (folder + ".aside").c_str()) != 0 || symlink(argv[5], folder.c_str()) != 0) return 2;
    return 0;
  }
  if (strcmp(argv[1], "--exchange") == 0) {
    if (argc != 6) return 3;
    const std::string folder = std::string(argv[2]) + "/" + argv[3];
    const std::string link = std::string(argv[2]) + "/." + argv[3] + ".link";
    signal(SIGTERM, [](int) { gStop = 1; });
    const long long deadline = NowMs() + atoll(argv[4]);
    if (!WaitFor(argv[2], {folder}, deadline)) return 1;
    if (symlink(argv[5], link.c_str()) != 0) return 2;
    long long swaps = 0;
    while ((NowMs() < deadline && gStop == 0) || swaps % 2 != 0) {
      if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) return 2;
      ++swaps;
    }
    return 0;
  }
  const std::string parent = argv[1];
  const std::string folder = parent + "/" + argv[2];
  const long long deadline = NowMs() + atoll(argv[3]);
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> names;
  for (int i = 4; i < argc; ++i) {
    const char* equals = strchr(argv[i], '=');
    if (equals == nullptr) return 3;
    links.emplace_back(std::string(argv[i], static_cast<size_t>(equals - argv[i])), equals + 1);
    names.push_back(folder + "/" + links.back().first);
  }
  if (!WaitFor(parent, {folder}, deadline) || !WaitFor(folder, names, deadline)) return 1;
  if (rename(folder.c_str(), (folder + ".aside").c_str()) != 0 || mkdir(folder.c_str(), 0755) != 0) return 2;
  for (const auto& [name, target] : links) {
    if (symlink(target.c_str(), (folder + "/" + name).c_str()) != 0) return 2;
  }
  return 0;
}
