// A whole install of a file list through the engine, as the installer runs it: the list written to
// disk and parsed, then every phase up to the end of the install.
#pragma once

#include <fstream>
#include <string>

#include "../Operations/ScopeTestSupport.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Operations/ConflictManager.h"

namespace FileListInstall {

// Writes body (after the XML declaration) to path and installs it; false with the statuses on the first
// phase that fails.
inline bool Run(const std::string& path, const std::string& body, InstallerStatusList& statuses) {
  std::ofstream(path, std::ios::binary) << "<?xml version=\"1.0\"?>\n" << body;
  InstallerEngine& engine = GetInstallerEngine();
  const InstallerStatus loaded = ParseFileListFromFile(path.c_str(), engine);
  if (loaded.IsError()) {
    statuses.push_back(loaded);
    return false;
  }
  if (!engine.Validate(statuses) || !engine.CalculateDiskSpaceAndInstallDuration(statuses) ||
      !engine.ConflictCheck(statuses)) {
    return false;
  }
  ConflictManager::Get().CreateAllObjects(statuses);
  return engine.Install(statuses);
}

// A scope fixture whose engine is reset around each test, installing file lists written in its folder.
class Fixture : public ScopeTest::EngineResetFixture {
 protected:
  void SetUp() override {
    EngineResetFixture::SetUp();
    // The test's folder is the installer's own (the medium): archives named there by full path open.
    InstallerMain::SetSourcePath(ScopeFolder().c_str());
  }
  // Loads the list and runs every phase up to the end of the install; false with the statuses on the
  // first phase that fails.
  bool RunInstall(const std::string& body, InstallerStatusList& statuses) {
    return FileListInstall::Run(Path("InstallerFileList.xml"), body, statuses);
  }
};

}  // namespace FileListInstall
