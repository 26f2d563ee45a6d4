// Shared by the tests of the message, medium, shortcut, registry and other-platform elements: a fixture
// that loads a file list through the parser and runs the engine's phases over a real temporary tree,
// with a scripted front end that also answers medium requests, and a fake kernel tree in which folders
// of the test are mounted volumes on removable disks.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Engine/RunCalls.h"
#include "Installer/Engine/Support/ScriptedFrontEnd.h"
#include "Platform/MountTable.h"
#include "ScopeTestSupport.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace OperationRunTest {

class MediaFrontEnd : public EngineTest::ScriptedFrontEnd {
 public:
  // Answers of the medium requests in turn ("" = the user cancels); cancels when none is left.
  void QueueMedium(const std::string& root) {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    media_.push_back(root);
  }
  std::string RequestMedium(const char* volumeName, const char* filePath, const char* displayName) override {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    requests_.push_back(std::string(volumeName) + "|" + filePath + "|" + displayName);
    if (media_.empty()) return std::string();
    std::string answer = media_.front();
    media_.pop_front();
    return answer;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    return requests_;
  }

 private:
  std::mutex mediaMutex_;
  std::deque<std::string> media_;
  std::vector<std::string> requests_;
};

// Points the registry emulation's preference folders into a folder of the test for the object's life,
// with the emulation's cache emptied before and after; the environment is put back afterwards.
class TemporaryPreferenceHome {
 public:
  explicit TemporaryPreferenceHome(const std::string& folder) {
    const char* config = getenv("XDG_CONFIG_HOME");
    hadConfig_ = config != nullptr;
    if (hadConfig_) savedConfig_ = config;
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", (folder + "/shared").c_str(), 1);
    SRegResetForTesting();
  }
  ~TemporaryPreferenceHome() {
    SRegResetForTesting();
    if (hadConfig_) {
      setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    unsetenv("KESTRUNE_SHARED_FOLDER");
  }
  TemporaryPreferenceHome(const TemporaryPreferenceHome&) = delete;
  TemporaryPreferenceHome& operator=(const TemporaryPreferenceHome&) = delete;

 private:
  std::string savedConfig_;
  bool hadConfig_ = false;
};

class RunFixture : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    GetInstallerEngine().Reset();
    // An install writes below its install folder (the install log, when an earlier test named one):
    // the test's own folder, never the working folder.
    GetInstallerState().installPath = ScopeFolder();
    // The test's folder is the installer's own (the medium): archives named there by full path open.
    InstallerMain::SetSourcePath(ScopeFolder().c_str());
    frontEnd_ = std::make_unique<MediaFrontEnd>();
  }
  void TearDown() override {
    frontEnd_.reset();
    Kestrune::Platform::SetSystemRoots(Kestrune::Platform::SystemRoots());
    InstallerMain::SetSourcePath("");
    GetInstallerEngine().Reset();
    GetInstallerEngine().Clear();
    ScopeFixture::TearDown();
  }

  InstallerStatus Load(const std::string& body) {
    WriteFile("InstallerFileList.xml", "<?xml version=\"1.0\"?>\n" + body);
    GetInstallerEngine().Clear();
    return ParseFileListFromFile(Path("InstallerFileList.xml").c_str(), GetInstallerEngine());
  }

  // Validate, calculate and the conflict check, the manager's objects, then the install (preflight,
  // execute, conflict resolution, postflight); after a failure the install is rolled back. The
  // statuses of every phase collect in errors.
  bool RunAll(InstallerStatusList& errors) {
    InstallerEngine& engine = GetInstallerEngine();
    if (!engine.Validate(errors) || !engine.CalculateDiskSpaceAndInstallDuration(errors) ||
        !engine.ConflictCheck(errors)) {
      return false;
    }
    ConflictManager::Get().CreateAllObjects(errors);
    if (!engine.Install(errors)) {
      UncreateAllObjects(errors);
      return false;
    }
    return true;
  }

  // The mount table of the fake kernel tree: each folder (relative to the test folder) is a volume on
  // a removable disk of its own.
  void MountRemovable(const std::vector<std::string>& folders) {
    namespace fs = std::filesystem;
    std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    int index = 0;
    for (const std::string& folder : folders) {
      const std::string disk = std::string("sd") + static_cast<char>('b' + index);
      const std::string number = "8:" + std::to_string(16 * (index + 1) + 1);
      const std::string device = "sys/devices/usb/block/" + disk;
      WriteFile(device + "/removable", "1\n");
      WriteFile(device + "/" + disk + "1/partition", "1\n");
      fs::create_directories(Path("sys/block"));
      fs::create_directories(Path("sys/class/block"));
      fs::create_directories(Path("sys/dev/block"));
      fs::create_symlink("../devices/usb/block/" + disk, Path("sys/block/" + disk));
      fs::create_symlink("../../devices/usb/block/" + disk, Path("sys/class/block/" + disk));
      fs::create_symlink("../../devices/usb/block/" + disk + "/" + disk + "1", Path("sys/class/block/" + disk + "1"));
      fs::create_symlink("../../devices/usb/block/" + disk + "/" + disk + "1", Path("sys/dev/block/" + number));
      fs::create_directories(Path(folder));
      table += std::to_string(40 + index) + " 22 " + number + " / " + Path(folder) + " rw shared:7 - vfat /dev/" +
               disk + "1 rw\n";
      ++index;
    }
    WriteFile("proc/self/mountinfo", table);
    fs::create_directories(Path("dev"));
    Kestrune::Platform::SystemRoots roots;
    roots.proc = Path("proc");
    roots.sys = Path("sys");
    roots.dev = Path("dev");
    Kestrune::Platform::SetSystemRoots(roots);
  }

  // A folder of the test in installer form with a trailing separator.
  std::string Folder(const std::string& relative) const {
    std::string folder = Path(relative) + "/";
    for (char& c : folder) {
      if (c == '/') c = '\\';
    }
    return folder;
  }

  std::unique_ptr<MediaFrontEnd> frontEnd_;
};

}  // namespace OperationRunTest
