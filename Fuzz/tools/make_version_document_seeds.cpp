// Writes seeds of fuzz_version_reply made by the version document writer (the records a streaming
// manifest build posts, and a record list with values that need escaping) into the folder given.
// Built with the fuzz targets.
#include <cstdio>
#include <fstream>
#include <string>

#include "Shared/Reporting/VersionRecords.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  struct Seed {
    const char* name;
    Version::ComponentRecordList records;
  };
  const Seed seeds[] = {
      {"document-manifest-records",
       {Version::ComponentRecord("LoF", "enUS", "", "1"), Version::ComponentRecord("Velm", "Win", "", "1")}},
      {"document-escaped",
       {Version::ComponentRecord("LoF", "deDE", "", "3.3.5 <&\">"), Version::ComponentRecord("H2", "base", "", "")}},
  };
  for (const Seed& seed : seeds) {
    std::string document;
    Version::WriteVersionDocument(document, "LoF", seed.records);
    std::ofstream(folder + "/" + seed.name, std::ios::binary) << document;
  }
  return 0;
}
