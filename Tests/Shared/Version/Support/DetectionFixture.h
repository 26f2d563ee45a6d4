// The detection tests' fixture: a temporary home per test (preference folders of the registry
// emulation included) with helpers that lay out install trees: files, bundles with their component
// descriptions and Info.plist, and archives made with the project's own writer.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Shared/SRegCompat/PreferenceHome.h"
#include "Shared/Version/Support/ExecutableWriter.h"
#include "Shared/Version/Version.h"

extern char** environ;

namespace DetectionTest {

class DetectionFixture : public PreferenceHomeTest {
 protected:
  // Writes data at the path below the temporary root, making its folders; returns the full path.
  std::string Write(const std::string& relative, const std::string& data) const {
    const std::string path = At(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string Folder(const std::string& relative) const {
    const std::string path = At(relative);
    std::filesystem::create_directories(path);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // An archive at the relative path holding the given files (name inside the archive -> bytes).
  std::string Archive(const std::string& relative, const std::map<std::string, std::string>& files) const {
    const std::string path = At(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) << path;
    for (const auto& [name, data] : files) {
      IOUnit* unit = nullptr;
      EXPECT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()),
                                  System_Vekka::kFileCompress, &unit))
          << name;
      if (!unit) continue;
      EXPECT_TRUE(data.empty() || SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
      IOUnit::Release(unit);
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
    return path;
  }

  // A bundle folder with a component description in Contents/Resources.
  std::string BundleWithDescription(const std::string& relative, const std::string& xml) const {
    Write(relative + "/Contents/Resources/KestruneComponent.xml", xml);
    return At(relative);
  }

  // A bundle folder with an Info.plist of the given top-level string values.
  std::string BundleWithInfo(const std::string& relative, const std::vector<std::pair<std::string, std::string>>& values) const {
    Write(relative + "/Contents/Info.plist", InfoPlistText(values));
    return At(relative);
  }
};

// Runs program with arguments and the extra environment entries; its exit status (-1 when it did not
// end normally).
inline int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const std::string& extra : environment) envText.push_back(extra);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies this test program into a bundle at bundleRoot (as Contents/MacOS/<name>) and runs the named
// test there with KESTRUNE_DETECTION_CHILD=1 and the extra environment; the child's exit status.
inline int RunTestInBundle(const std::string& bundleRoot, const std::string& testName,
                           const std::vector<std::string>& environment) {
  const std::string macos = bundleRoot + "/Contents/MacOS";
  std::filesystem::create_directories(macos);
  const std::string program = macos + "/KestruneDetectionTests";
  std::error_code error;
  std::filesystem::copy_file("/proc/self/exe", program, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return -1;
  std::filesystem::permissions(program, std::filesystem::perms::owner_all, error);
  std::vector<std::string> env = environment;
  env.push_back("KESTRUNE_DETECTION_CHILD=1");
  return RunProgram(program, {"--gtest_filter=" + testName}, env);
}

// True inside a child started by RunTestInBundle.
inline bool InChild() { return getenv("KESTRUNE_DETECTION_CHILD") != nullptr; }

}  // namespace DetectionTest
