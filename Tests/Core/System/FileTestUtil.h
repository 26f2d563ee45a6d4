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

namespace FileTest {

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    Kestrune::File::SetErrorChain(nullptr);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
    Kestrune::File::SetErrorChain(nullptr);
  }
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  void Put(const std::string& name, const std::string& data) const {
    std::ofstream(At(name), std::ios::binary) << data;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(At(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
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
