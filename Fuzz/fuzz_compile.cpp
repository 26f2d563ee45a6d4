// The whole compile from input bytes: the input is cut at lines "--8<--" into "patch.cmd" and the
// lists ("patch.lst", "revert.lst", "hdfiles.lst", "delete.lst", "optional.lst", "preallocate.lst", in
// this order; a part the input does not reach is missing from the patch archive), which the project's
// writer packs into a patch archive beside a fixed install. The compile must end with an error status,
// or with a file list that expat reads and whose every path lies inside the install folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/XMLParser.h"
#include "Installer/PatchCompiler/Support/ProductTreeBuilder.h"
#include "Kestrune/Sys/Path.h"
#include "PatchCompiler/CompileDriver.h"
#include "PatchCompiler/PatchArchiveAnalysis.h"

namespace {

using PatchCompilerTest::ArchiveFile;

const char* const kParts[] = {"patch.cmd",  "patch.lst",    "revert.lst",     "hdfiles.lst",
                              "delete.lst", "optional.lst", "preallocate.lst"};

struct FolderRemoval {
  std::string folder;
  ~FolderRemoval() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

struct Fixture {
  std::string root;     // native, with '/'
  std::string install;  // installer form, with '\\'
  std::string temp;
};

// The install every input is compiled against: layout level 2 with enUS, a backup and a base archive
// of the locale, an installed patch archive at slot 0 and 1, loose files and a temporary file.
const Fixture& GetFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    char pattern[] = "/tmp/kestrune-fuzz-compile-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    // The fixture's folder goes when the run ends.
    static const FolderRemoval removal{pattern};
    f.root = std::string(pattern) + "/game/";
    PatchCompilerTest::ProductTree tree(f.root);
    PatchCompilerTest::ProductTreeOptions options;
    options.level = 2;
    options.locales = {"enUS"};
    options.appVersion = "2.0.0.6080";
    bool ok = tree.Build(options);
    std::filesystem::remove(tree.At("Data\\tessar.VKA"));
    ok = tree.AddArchive("Data\\tessar.VKA", {{"Interface\\Glue\\Logo.blp", std::string(4000, 'g')},
                                              {"Data\\Table.dbc", std::string(3000, 't')}}) &&
         ok;
    ok = tree.AddArchive("Data\\patch.VKA", {{"Interface\\Old\\Kept.blp", "kept"}}) && ok;
    ok = tree.AddArchive("Data\\patch-2.VKA", {{"Interface\\Old\\Newer.blp", "newer"}}) && ok;
    ok = tree.AddArchive("Data\\enUS\\backup-enUS.VKA", {{"ReadMe.txt", "old readme"}}) && ok;
    ok = tree.AddArchive("Data\\enUS\\base-enUS.VKA", {{"Sound\\Speech.wav", "speech"}}) && ok;
    ok = tree.AddFile("ReadMe.txt", "readme") && ok;
    ok = tree.AddFile("Data\\stale.Temporary", "stale") && ok;
    if (!ok) abort();
    f.install = tree.InstallPath();
    f.temp = std::string(pattern) + "/temp/";
    std::filesystem::create_directories(f.temp);
    return f;
  }();
  return fixture;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts(1);
  size_t at = 0;
  while (at <= text.size() && parts.size() <= std::size(kParts)) {
    const size_t end = text.find("\n--8<--\n", at);
    if (end == std::string::npos) {
      parts.back() += text.substr(at);
      break;
    }
    parts.back() += text.substr(at, end - at + 1);
    at = end + 8;
    if (parts.size() == std::size(kParts)) break;
    parts.emplace_back();
  }
  return parts;
}

// Every path of the file list must stay inside the install folder (or, for the patch archive's private
// copy, the temporary data folder): full paths begin with it, other paths are relative names without
// ".." that join under it.
class PathChecker : public XMLParser {
 public:
  explicit PathChecker(const Fixture& fixture) : fixture_(fixture) {}
  InstallerStatus StartDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char*, const char** attributes) override {
    for (const char** a = attributes; *a != nullptr; a += 2) {
      const std::string name = a[0];
      if (name == "path" || name == "to" || name == "input0" || name == "container") Check(a[1]);
    }
    return InstallerStatus();
  }
  InstallerStatus CharacterData(const char*, int32_t) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
  InstallerStatus EndDocument() override { return InstallerStatus(); }

 private:
  void Check(const std::string& value) {
    const std::string path = ToInstallerPath(value);
    if (!path.empty() && path[0] == '\\') {
      // The patch archive itself is read from its private copy in the run's temporary data folder.
      const std::string temp = ToInstallerPath(fixture_.temp);
      if (path.compare(0, temp.size(), temp) == 0) {
        std::string joined;
        if (!Kestrune::File::JoinPathContained(joined, temp, path.substr(temp.size()))) abort();
        return;
      }
      if (path.compare(0, fixture_.install.size(), fixture_.install) != 0) abort();
      Relative(path.substr(fixture_.install.size()));
      return;
    }
    Relative(path);
  }
  void Relative(const std::string& path) {
    std::string joined;
    if (!path.empty() && !Kestrune::File::JoinPathContained(joined, fixture_.install, path)) abort();
  }
  const Fixture& fixture_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const Fixture& fixture = GetFixture();
  const std::vector<std::string> parts = Split(std::string(reinterpret_cast<const char*>(data), size));

  std::vector<ArchiveFile> files;
  for (size_t i = 0; i < parts.size(); ++i) files.push_back({kParts[i], parts[i]});
  files.push_back({"a.ptch", std::string(100, 'p')});
  const std::string archive = fixture.root + "fuzz.VKA";
  std::filesystem::remove(archive);
  if (!PatchCompilerTest::WriteArchive(archive, files)) return 0;

  PatchCompiler::ReleaseInstalledLanguages();
  ResetBaseDataArchiveCountForTesting();
  PatchCompiler::ResetForTesting();
  GetInstallerState().Reset();
  GetInstallerState().patchChainMode = 0;
  InstallerMain::ResetCommandLineForTesting();
  std::vector<std::string> arguments = {
      "installer", "--path", fixture.root, "--patchlist", "fuzz.VKA", "--weaksignaturecheck", "1"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  InstallerMain::ParseCommandLine(int(argv.size()), argv.data());
  InstallerMain::SetSourcePath(fixture.install.c_str());
  SetTemporaryDataFolderForTesting(ToInstallerPath(fixture.temp));
  const std::string fileList = fixture.temp + "InstallerFileList.xml";
  std::filesystem::remove(fileList);

  const InstallerStatus status = PatchCompiler::Compile();
  if (status.IsError()) return 0;
  PathChecker checker(fixture);
  if (checker.LoadXMLFromFile(fileList.c_str()).IsError()) abort();
  return 0;
}
