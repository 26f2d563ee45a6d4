// Shared by the file-layer tests: a temporary folder per test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Support/TestFolders.h"

namespace FileTest {

// Fixture that gives each test its own folder, made before the body and removed after it. The
// helpers take names relative to that folder.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestSupport::MakeTestFolder(kPrefix);
    // A fatal failure here makes GoogleTest skip the test's body, but TearDown still runs, then
    // with an empty root_.
    ASSERT_FALSE(root_.empty());
    Kestrune::File::SetErrorChain(nullptr);
  }
  void TearDown() override {
    TestSupport::RemoveTestFolder(root_, kPrefix);
    // Cleared again so that an error chain set by this test does not reach the next one.
    Kestrune::File::SetErrorChain(nullptr);
  }
  static constexpr const char* kPrefix = "kestrune-file-";
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  void Put(const std::string& name, const std::string& data) const {
    // Replaces earlier content. The temporary stream closes at the end of the statement, so the
    // data is written out before Put returns.
    std::ofstream(At(name), std::ios::binary) << data;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(At(name), std::ios::binary);
    // A file that cannot be opened reads as empty; use Exists to tell it from an empty one.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Looks at the entry itself without following links, so a dangling symbolic link counts as
  // existing.
  bool Exists(const std::string& name) const { return std::filesystem::exists(std::filesystem::symlink_status(At(name))); }

  std::string root_;
};

// Inside a child process (EXPECT_EXIT): a failed check ends the child with code 1.
#define CHILD_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      _exit(1);                                                             \
    }                                                                       \
  } while (0)

}  // namespace FileTest
