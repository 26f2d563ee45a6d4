// Writes the seeds of fuzz_component_description, fuzz_exe_section and fuzz_info_plist into the three
// folders given as arguments, with the detection tests' own writers (Mach-O images, universal files,
// descriptions, Info.plist texts). ELF seeds come from binutils: objcopy adds the section to small
// objects of each width and byte order (see the detection tests). Built with the fuzz targets.
#include <cstdio>
#include <fstream>
#include <string>

#include "Shared/Version/Support/ExecutableWriter.h"

namespace {

bool Put(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DESCRIPTION-FOLDER SECTION-FOLDER PLIST-FOLDER\n", argv[0]);
    return 2;
  }
  using namespace DetectionTest;
  const std::string xml = Description("LoF", "Game", "2.0.1.17");
  bool ok = Put(argv[1], "one", xml);
  ok &= Put(argv[1], "two", "<r>" + Description("HX2", "1Plr", "3") + Description("LoFX1", "enUSX", "\n1") + "</r>");
  ok &= Put(argv[1], "root", "<component><product>Velm</product><name>Mac</name></component>");

  ok &= Put(argv[2], "thin32", ComponentImage(false, false, xml));
  ok &= Put(argv[2], "thin64-swapped", ComponentImage(true, true, xml));
  ok &= Put(argv[2], "fat-ppc-i386", FatFile({{kCpuPowerPC, ComponentImage(false, true, "ppc")}, {kCpuI386, ComponentImage(false, false, xml)}}));
  ok &= Put(argv[2], "fat-ppc-x86_64", FatFile({{kCpuPowerPC, ComponentImage(false, true, xml)}, {kCpuX86_64, ComponentImage(true, false, "x")}}));

  ok &= Put(argv[3], "both", InfoPlistText({{"CFBundleVersion", "5"}, {"KestruneFileVersion", "3.0.9.8"}}));
  ok &= Put(argv[3], "standard", InfoPlistText({{"CFBundleVersion", "12"}, {"CFBundleName", "Game &amp; more"}}));
  ok &= Put(argv[3], "nested", "<plist><dict><key>A</key><dict><key>B</key><string>1</string></dict><key>CFBundleVersion</key><string>1.2</string></dict></plist>");
  return ok ? 0 : 1;
}
