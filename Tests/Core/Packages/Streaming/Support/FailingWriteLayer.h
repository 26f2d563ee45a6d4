// A failing disk below the streaming layer, for the tests of what streamed writes do when the disk
// refuses them. File layers stay on the stack for the process, and this one must sit below the streaming
// layer, so a test pushes it in a fresh run of its own test binary (RunCurrentTestInChild) before it
// starts streaming.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"

namespace StreamingTest {

// While set, every write and positioned write through the layer fails with "no space left"; with
// gFailWritesEnding set, only those to files whose path ends so.
inline std::atomic<bool> gFailWrites{false};
inline std::atomic<const char*> gFailWritesEnding{nullptr};

inline bool FailingWriteHits(const Kestrune::File::PosixFile* file) {
  const char* ending = gFailWritesEnding.load();
  if (ending == nullptr) return true;
  const std::string path = file != nullptr && file->path != nullptr ? file->path : "";
  const size_t n = std::char_traits<char>::length(ending);
  return path.size() >= n && path.compare(path.size() - n, n, ending) == 0;
}

inline bool FailingWrite(Kestrune::File::FileLayer* self, Kestrune::File::FileParams* p) {
  if (gFailWrites.load() && FailingWriteHits(p->file)) {
    Kestrune::File::SetLastError(28);  // no space left
    return false;
  }
  return Kestrune::File::PassDown(self, p);
}

inline const Kestrune::File::FileLayer* FailingTemplate() {
  static Kestrune::File::FileLayer layer = [] {
    Kestrune::File::FileLayer l{};
    l.layerTemplate = &layer;
    l.ops[Kestrune::File::kOpWriteAt] = &FailingWrite;
    l.ops[Kestrune::File::kOpWrite] = &FailingWrite;
    return l;
  }();
  return &layer;
}

// Runs the test now running again, alone, in a fresh process of this test binary whose environment
// holds `childVariable`; returns the child's exit code, or -1 when it could not be run or did not exit.
inline int RunCurrentTestInChild(const char* childVariable) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return -1;
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    setenv(childVariable, "1", 1);
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), nullptr);
    _exit(9);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace StreamingTest
