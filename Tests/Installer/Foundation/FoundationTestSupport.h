// Shared by the foundation tests: a temporary folder per test, a scope that fills the localisation
// table for one test and empties it afterwards, and a file-size limit for child processes.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <utility>

#include "Core/System/FileTestUtil.h"
#include "Foundation/SymbolTable.h"

namespace FoundationTest {

// A temporary folder per test; the localisation table is emptied afterwards.
class TempFolder : public FileTest::TempFolder {
 protected:
  void TearDown() override {
    FileTest::TempFolder::TearDown();
    GetInstallerLocalization().Clear();
  }
};

// Defines the given entries in the localisation table for the scope's lifetime.
class LocalizationScope {
 public:
  LocalizationScope(std::initializer_list<std::pair<const char*, const char*>> entries) {
    GetInstallerLocalization().Clear();
    for (const auto& [key, value] : entries) GetInstallerLocalization().Define(key, value);
  }
  ~LocalizationScope() { GetInstallerLocalization().Clear(); }
};

// Limits the size of files this process may write (in a child process only); writes beyond it fail
// with EFBIG instead of raising SIGXFSZ.
// The soft limit only, so that LiftFileSizeLimit can take it back.
inline void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}
inline void LiftFileSizeLimit() {
  struct rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace FoundationTest
