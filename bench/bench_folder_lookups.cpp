// Name lookups in large folders through the file stack, whose POSIX layer finds names ignoring letter
// case: existence checks of names that do not exist (each one a miss under its exact spelling) against
// stat, and creating files in one folder against open, in the same run. Then the cost of creating N
// files for N from 1,000 to 50,000, per file, to show that it grows linearly with N. Prints ratios
// (stack time over baseline time).
//
// Usage: bench_folder_lookups [folder] (default /tmp; the folder's file system is what is measured).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"

namespace F = Kestrune::File;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Name(const std::string& folder, const char* prefix, int i) {
  char name[64];
  snprintf(name, sizeof name, "/%s%07d.dat", prefix, i);
  return folder + name;
}

void Fill(const std::string& folder, int count) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    int fd = open(Name(folder, "Entry", i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror("fill");
      exit(1);
    }
    close(fd);
  }
}

// count existence checks of names that are not there.
double StatMisses(const std::string& folder, int count) {
  double start = Now();
  struct stat st;
  for (int i = 0; i < count; ++i)
    if (stat(Name(folder, "missing", i).c_str(), &st) == 0) exit(1);
  return Now() - start;
}

double StackMisses(const std::string& folder, int count) {
  double start = Now();
  for (int i = 0; i < count; ++i)
    if (F::GetPathType(Name(folder, "missing", i).c_str()) != F::kPathMissing) exit(1);
  return Now() - start;
}

// Creates count new files in an empty folder.
double OpenCreates(const std::string& folder, int count) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  double start = Now();
  for (int i = 0; i < count; ++i) {
    int fd = open(Name(folder, "New", i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) exit(1);
    close(fd);
  }
  return Now() - start;
}

double StackCreates(const std::string& folder, int count) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  F::SetErrorChainSwitch(false);  // as the installer runs
  double start = Now();
  for (int i = 0; i < count; ++i) {
    F::PosixFile* file = nullptr;
    if (!F::Open(Name(folder, "New", i).c_str(), F::kOpenCreateAlways | F::kOpenWrite, &file)) exit(1);
    F::Close(file);
  }
  double took = Now() - start;
  F::SetErrorChainSwitch(true);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = std::string(argc > 1 ? argv[1] : "/tmp") + "/kestrune-bench-lookups";
  const std::string folder = base + "/folder";
  std::vector<std::string> ratios;
  char line[256];

  for (int entries : {10000, 20000}) {
    Fill(folder, entries);
    const int checks = 10000;
    StatMisses(folder, checks);
    StackMisses(folder, checks);  // builds the folder's index once
    double raw = 1e30, stack = 1e30;
    for (int r = 0; r < 5; ++r) {
      raw = std::min(raw, StatMisses(folder, checks));
      stack = std::min(stack, StackMisses(folder, checks));
    }
    printf("%d missing names in a folder of %d: stat %.3f s, stack %.3f s\n", checks, entries, raw, stack);
    snprintf(line, sizeof line, "ratio missing_names_in_%d stack/stat = %.2f", entries, stack / raw);
    ratios.push_back(line);
  }

  {
    const int count = 20000;
    double raw = 1e30, stack = 1e30;
    for (int r = 0; r < 3; ++r) {
      raw = std::min(raw, OpenCreates(folder, count));
      stack = std::min(stack, StackCreates(folder, count));
    }
    printf("creating %d files in one folder: open %.3f s, stack %.3f s\n", count, raw, stack);
    snprintf(line, sizeof line, "ratio create_%d stack/open = %.2f", count, stack / raw);
    ratios.push_back(line);
  }

  double firstPerFile = 0;
  for (int count : {1000, 2000, 5000, 10000, 20000, 50000}) {
    double raw = 1e30, stack = 1e30;
    for (int r = 0; r < 2; ++r) {
      raw = std::min(raw, OpenCreates(folder, count));
      stack = std::min(stack, StackCreates(folder, count));
    }
    const double perFile = stack / count;
    if (firstPerFile == 0) firstPerFile = perFile;
    printf("creating %5d files: stack %.3f s (%.2f us per file), open %.3f s\n", count, stack, perFile * 1e6, raw);
    snprintf(line, sizeof line, "ratio create_%d per-file/per-file_at_1000 = %.2f, stack/open = %.2f", count,
             perFile / firstPerFile, stack / raw);
    ratios.push_back(line);
  }
  std::filesystem::remove_all(base);
  for (const std::string& r : ratios) printf("%s\n", r.c_str());
  return 0;
}
