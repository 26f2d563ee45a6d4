// A fixture for tests that touch the preference files: a temporary folder per test that holds the
// user's preferences folder ("config") and the shared users folder ("shared"), with the registry
// emulation's cache emptied before and after.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Shared/SRegCompat/SRegCompat.h"

class PreferenceHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-prefs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", (root_ + "/shared").c_str(), 1);
    SRegResetForTesting();
  }
  void TearDown() override {
    SRegResetForTesting();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("KESTRUNE_SHARED_FOLDER");
  }
  std::string At(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};
