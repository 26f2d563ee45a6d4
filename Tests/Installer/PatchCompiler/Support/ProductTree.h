// The patch compiler's test fixture: a temporary folder for product trees, and the compiler's and the
// engine's process-wide values put back to their start around every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerState.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "ProductTreeBuilder.h"

namespace PatchCompilerTest {

class PatchCompilerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-patchcompiler-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    ResetGlobals();
  }
  void TearDown() override {
    ResetGlobals();
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }
  static void ResetGlobals() {
    PatchCompiler::ResetForTesting();
    GetInstallerState().Reset();
    GetInstallerState().relaunchAllowed = true;
    GetInstallerState().patchChainMode = 0;
    InstallerMain::ResetCommandLineForTesting();
  }
  static void SetCommandLine(std::vector<std::string> arguments) {
    InstallerMain::ResetCommandLineForTesting();
    arguments.insert(arguments.begin(), "installer");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    InstallerMain::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  }
  // A fresh product tree in its own folder below the test's temporary folder.
  ProductTree MakeTree(const std::string& name, const ProductTreeOptions& options) {
    ProductTree tree(temp_ + "/" + name + "/");
    EXPECT_TRUE(tree.Build(options));
    return tree;
  }
  std::string Temp(const std::string& relative) const { return temp_ + "/" + relative; }

  std::string temp_;
};

}  // namespace PatchCompilerTest
