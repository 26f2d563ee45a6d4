// Shared by the tests of the scope operations: a fixture that gives each test a temporary folder and
// puts the installer state, the conflict manager, the command line and the install log back into
// their starting state around it; small archives made by the archive library's own writer; and the
// factory call of a file-list element.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Operations/ConflictManager.h"
#include "Operations/InstallLog.h"

namespace ScopeTest {

class ScopeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-scopes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ResetGlobals();
  }
  void TearDown() override {
    ResetGlobals();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  static void ResetGlobals() {
    InstallerState& state = GetInstallerState();
    state.Reset();
    state.statusQueue.Clear();
    state.nonfatalDepth = 0;
    state.writeCacheBackupPath.clear();
    ConflictManager::Get().Reset();
    InstallLog::Get().Clear();
    InstallerMain::ResetCommandLineForTesting();
  }

  // The command line of the process for this test (argv[0] added).
  static void SetCommandLine(std::vector<std::string> arguments) {
    InstallerMain::ResetCommandLineForTesting();
    arguments.insert(arguments.begin(), "installer");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    InstallerMain::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // The temporary folder in installer form with its trailing separator, as scope paths are kept.
  std::string ScopeFolder() const {
    std::string folder = root_ + "/";
    for (char& c : folder) {
      if (c == '/') c = '\\';
    }
    return folder;
  }

  void WriteFile(const std::string& relative, const std::string& contents) const {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::ofstream(Path(relative), std::ios::binary) << contents;
  }

  // An archive written by the archive library with the named files.
  std::string MakeArchive(const std::string& relative, const std::map<std::string, std::string>& files) const {
    const std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << path;
    for (const auto& [name, contents] : files) {
      IOUnit* unit = nullptr;
      EXPECT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(contents.size()), 0, &unit)) << name;
      if (!contents.empty()) {
        EXPECT_TRUE(SFileWriteFile(unit, contents.data(), static_cast<uint32_t>(contents.size())));
      }
      IOUnit::Release(unit);
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
    return path;
  }

  std::string root_;
};

// A scope fixture whose engine is reset around each test (a failed phase leaves its marks on the engine).
class EngineResetFixture : public ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    GetInstallerEngine().Reset();
  }
  void TearDown() override {
    GetInstallerEngine().Reset();
    ScopeFixture::TearDown();
  }
};

// The operation a start tag makes (null when the factory made none) and the factory's status.
struct Made {
  FileOperation* op = nullptr;
  InstallerStatus status;
  ~Made() { delete op; }
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
};

// Runs the factory registered for the tag with the attributes (name, value, name, value, ...).
inline void MakeOperation(Made& made, const char* tag, const std::vector<const char*>& attributes, bool close = false) {
  std::vector<const char*> list = attributes;
  list.push_back(nullptr);
  const FileOperationFactories factories = FindFileOperationFactories(tag);
  if (close) {
    ASSERT_NE(factories.close, nullptr) << tag;
    made.status = factories.close(made.op);
  } else {
    ASSERT_NE(factories.create, nullptr) << tag;
    made.status = factories.create(made.op, list.data());
  }
}

}  // namespace ScopeTest
