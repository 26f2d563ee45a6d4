// The conflict manager over a whole game's worth of files: registering N files (half of them replacing
// files already in a large folder) against the bare work of a sorted map insert and an lstat per path,
// and the commit (temporary objects, renames, deletions) against creating, renaming and deleting the
// same files with bare system calls, in the same run. Prints ratios (manager time over baseline time)
// for N = 10,000 and 40,000, so that growth beyond N log N shows. A fresh install (N files in folders
// that are not there yet) is measured the same way: against a map insert and an lstat per path, and
// against making the folders and files under temporary names and renaming them, with bare calls.
//
// Usage: bench_conflict_manager [folder] (default /tmp; the folder's file system is what is measured).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "MachineLoad.h"
#include "Operations/ConflictManager.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string FileName(int i) {
  char name[64];
  snprintf(name, sizeof name, "Data%02d/file%06d.dat", i % 20, i);
  return name;
}

// A root with 20 folders holding the even-numbered files of 0 .. count-1 (the odd ones are new).
void Fill(const std::string& root, int count) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (int f = 0; f < 20; ++f) {
    char folder[32];
    snprintf(folder, sizeof folder, "/Data%02d", f);
    std::filesystem::create_directories(root + folder);
  }
  for (int i = 0; i < count; i += 2) {
    const int fd = open((root + "/" + FileName(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror("fill");
      exit(1);
    }
    close(fd);
  }
}

// expected: how many of the paths are there.
double BaselineRegister(const std::string& root, int count, int expected) {
  const double start = Now();
  std::map<std::string, int> map;
  struct stat st;
  int found = 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = root + "/" + FileName(i);
    found += lstat(path.c_str(), &st) == 0;
    map.emplace(ToInstallerPath(path), i);
  }
  if (found != expected) exit(1);
  return Now() - start;
}

double ManagerRegister(ConflictManager& manager, const std::string& root, int count) {
  const ConflictResolution replace{ConflictResolution::replace, ""};
  const double start = Now();
  for (int i = 0; i < count; ++i) {
    if (manager.AddFile(1, root + "/" + FileName(i), &UninstallInfo::Normal, &replace, false).code != 0) exit(1);
  }
  return Now() - start;
}

// What a commit must do at least: an exclusive create per file, then for replaced files two renames and
// a deletion, for new files one rename.
double BaselineCommit(const std::string& root, int count) {
  const double start = Now();
  for (int i = 0; i < count; ++i) {
    const std::string path = root + "/" + FileName(i) + ".temp";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) exit(1);
    close(fd);
  }
  for (int i = 0; i < count; ++i) {
    const std::string final = root + "/" + FileName(i);
    if (i % 2 == 0) {
      if (renameat2(AT_FDCWD, final.c_str(), AT_FDCWD, (final + ".Trash").c_str(), RENAME_NOREPLACE) != 0) exit(1);
    }
    if (renameat2(AT_FDCWD, (final + ".temp").c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) exit(1);
  }
  for (int i = 0; i < count; i += 2) unlink((root + "/" + FileName(i) + ".Trash").c_str());
  return Now() - start;
}

// A fresh install's commit at least: the folders and a file each under temporary names, every file
// renamed inside its folder, then the folders renamed.
double BaselineFreshCommit(const std::string& root, int count) {
  const double start = Now();
  if (mkdir((root + ".temp").c_str(), 0777) != 0) exit(1);
  for (int f = 0; f < 20; ++f) {
    char folder[32];
    snprintf(folder, sizeof folder, "/Data%02d.temp", f);
    if (mkdir((root + ".temp" + folder).c_str(), 0777) != 0) exit(1);
  }
  auto inTemp = [&](int i) {
    std::string name = FileName(i);
    name.insert(name.find('/'), ".temp");
    return root + ".temp/" + name;
  };
  for (int i = 0; i < count; ++i) {
    const int fd = open((inTemp(i) + ".temp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) exit(1);
    close(fd);
  }
  for (int i = 0; i < count; ++i) {
    const std::string final = inTemp(i);
    if (renameat2(AT_FDCWD, (final + ".temp").c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) exit(1);
  }
  for (int f = 0; f < 20; ++f) {
    char folder[32];
    snprintf(folder, sizeof folder, "/Data%02d", f);
    const std::string final = root + ".temp" + folder;
    if (renameat2(AT_FDCWD, (final + ".temp").c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) exit(1);
  }
  if (renameat2(AT_FDCWD, (root + ".temp").c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) exit(1);
  return Now() - start;
}

double ManagerCommit(ConflictManager& manager) {
  std::vector<InstallerStatus> errors;
  const double start = Now();
  manager.CreateAllObjects(errors);
  if (!manager.ResolveConflicts(errors) || !errors.empty()) exit(1);
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = std::string(argc > 1 ? argv[1] : "/tmp") + "/kestrune-bench-conflicts";
  std::printf("%-16s %14s %14s %8s %14s %14s %8s\n", "files", "register s", "baseline s", "ratio", "commit s",
              "baseline s", "ratio");
  for (int count : {10000, 40000}) {
    Fill(base, count);
    const double registerBaseline = BaselineRegister(base, count, count / 2);
    const double commitBaseline = BaselineCommit(base, count);
    Fill(base, count);
    ConflictManager manager;
    const double registerTime = ManagerRegister(manager, base, count);
    const double commitTime = ManagerCommit(manager);
    std::printf("%-16d %14.3f %14.3f %8.2f %14.3f %14.3f %8.2f\n", count, registerTime, registerBaseline,
                registerTime / registerBaseline, commitTime, commitBaseline, commitTime / commitBaseline);
  }
  // A fresh install: nothing of the game is there yet.
  std::filesystem::remove_all(base);
  const std::string game = base + "/Game";
  for (int count : {10000, 40000}) {
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const double registerBaseline = BaselineRegister(game, count, 0);
    const double commitBaseline = BaselineFreshCommit(game, count);
    std::filesystem::remove_all(game);
    ConflictManager manager;
    const double registerTime = ManagerRegister(manager, game, count);
    const double commitTime = ManagerCommit(manager);
    std::printf("%-16s %14.3f %14.3f %8.2f %14.3f %14.3f %8.2f\n", (std::to_string(count) + " fresh").c_str(),
                registerTime, registerBaseline, registerTime / registerBaseline, commitTime, commitBaseline,
                commitTime / commitBaseline);
  }
  std::printf("(%s)\n", Kestrune::Bench::MachineLoad().c_str());
  std::filesystem::remove_all(base);
  return 0;
}
