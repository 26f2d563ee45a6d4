// The command file parse over fuzzed texts, against one fixed install folder (layout level 3, two
// locales, a game bundle) built at start-up in a temporary folder by the tests' product-tree builder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Engine/InstallerState.h"
#include "Installer/PatchCompiler/Support/ProductTreeBuilder.h"
#include "PatchCompiler/PatchCommandFile.h"
#include "PatchCompiler/PatchCompilerState.h"

namespace {

std::string gInstallPath;
std::string gRoot;

// The run's end (libFuzzer's time or run limit) leaves nothing in /tmp.
void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(gRoot, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kestrune-fuzz-patchcmd-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  const std::string root = pattern;
  gRoot = root;
  atexit(&RemoveRoot);
  // Error-log lines of failing parses go below the temporary folder, not the user's data folder.
  setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  PatchCompilerTest::ProductTree tree(root + "/game/");
  PatchCompilerTest::ProductTreeOptions options;
  options.level = 3;
  options.locales = {"enUS", "deDE"};
  options.appVersion = "3.0.9.7";
  if (!tree.Build(options)) abort();
  gInstallPath = tree.InstallPath();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  PatchCompiler::ResetForTesting();
  GetInstallerState().patchChainMode = 0;
  PatchCommand command;
  PatchCompiler::ParsePatchCmdText(gInstallPath, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), "fuzz",
                                   command);
  return 0;
}
