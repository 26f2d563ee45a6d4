// Writes the seeds of fuzz_patch_cmd into the folder given as the only argument: the texts of the
// command file test's corpus, one file per text. Built with the fuzz targets.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Installer/PatchCompiler/Support/PatchCommandCorpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED-FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  int index = 0;
  for (const PatchCompilerTest::CorpusCase& c : PatchCompilerTest::Corpus()) {
    const std::string path = folder + "/seed-" + std::to_string(index++) + ".cmd";
    std::ofstream out(path, std::ios::binary);
    out << c.text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
