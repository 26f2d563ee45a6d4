// Writes the seeds of fuzz_compile into the folder given as the only argument: "patch.cmd" and the
// lists of the worked example's patch archive and of its variants, joined by the target's "--8<--"
// lines in its order of parts. Built with the fuzz targets.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Installer/PatchCompiler/Support/WorkedExample.h"

namespace {

using PatchCompilerTest::ArchiveFile;
using PatchCompilerTest::ExampleArchive;
using PatchCompilerTest::SetFile;

bool WriteSeed(const std::string& folder, const std::vector<ArchiveFile>& files, const std::string& name) {
  const char* const parts[] = {"patch.cmd",  "patch.lst",    "revert.lst",     "hdfiles.lst",
                               "delete.lst", "optional.lst", "preallocate.lst"};
  std::string text;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) text += "\n--8<--\n";
    for (const ArchiveFile& file : files)
      if (file.name == parts[i]) text += file.data;
  }
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "could not write %s/%s\n", folder.c_str(), name.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED-FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  bool ok = true;
  std::vector<ArchiveFile> files = ExampleArchive();
  SetFile(files, "patch.cmd", "PatchIndex 2\r\nTargetVersion 2.1.0.6200\r\nPatchVersion Test & fixes\r\n");
  ok &= WriteSeed(folder, files, "worked-example");
  SetFile(files, "patch.cmd", "PatchIndex 3\r\nTargetVersion 2.1.0.6200\r\nAllowPatchSplitting\r\n");
  ok &= WriteSeed(folder, files, "split");
  SetFile(files, "patch.lst", "Interface\\Glue\\Logo.blp;a.ptch;base\\Interface\r\nReadMe.txt;a.ptch;enUS\r\n");
  SetFile(files, "hdfiles.lst", "ReadMe.txt;enUS\r\n");
  ok &= WriteSeed(folder, files, "view-and-backup");
  SetFile(files, "patch.cmd", "Universal\r\nTargetVersion 2.0.0.1\r\n");
  SetFile(files, "patch.lst", "Docs\\Guide.txt;a.ptch;base\r\n");
  SetFile(files, "hdfiles.lst", "Docs\\Guide.txt;base\r\n");
  ok &= WriteSeed(folder, files, "universal");
  return ok ? 0 : 1;
}
