// Writes the seed corpora of the patch fuzz targets: patches of PatchWriter::FuzzOldFile made by the
// outside `bsdiff` and wrapped by the test-side writer. Not part of the test binary; build and run by
// hand when the seeds need remaking:
//   g++ -std=c++20 -I Core/Include -I Tests/Core/Packages/Util Tests/Core/Packages/Util/Support/MakePatchSeeds.cpp
//       <build>/Core/Source/System/libKestruneSystem.a <build>/Core/Source/Platform/libKestrunePlatform.a -lz -lbz2
//   ./a.out Fuzz/corpus
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Support/PatchWriter.h"

using namespace PatchWriter;
using namespace Kestrune::Patch;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  const Bytes old = FuzzOldFile();
  Bytes target = old;
  for (size_t i = 0; i < target.size(); i += 29) target[i] ^= 0x5A;
  target.insert(target.begin() + 100, {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'});
  char folder[] = "/tmp/kestrune-seeds-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  Bytes standard, bsdiff;
  if (!RunBsdiff(folder, old, target, &standard) || !ConvertStandardBsdiff(standard, &bsdiff)) return 1;
  if (std::system((std::string("rm -rf '") + folder + "'").c_str()) != 0) return 1;

  Bytes note;
  PutTag(note, MakeTag('N', 'O', 'T', 'E'));
  PutU32(note, 12);
  PutU32(note, 0);
  PtchOptions withNote;
  withNote.betweenMD5AndXfrm = note;
  const uint32_t size = static_cast<uint32_t>(target.size());
  const struct {
    const char* folder;
    const char* name;
    Bytes bytes;
  } seeds[] = {
      {"fuzz_patch_ptch", "bsdp", MakePtch(kTagBSDP, bsdiff, old, target)},
      {"fuzz_patch_ptch", "bsd0", MakePtch(kTagBSD0, EncodeRunLength(bsdiff, 0), old, target, withNote)},
      {"fuzz_patch_ptch", "copy", MakePtch(kTagCOPY, {}, old, old)},
      {"fuzz_patch_legacy", "bsdp", MakeLegacy(kLegacyBSDP, bsdiff, old, size)},
      {"fuzz_patch_legacy", "bsd0", MakeLegacy(kLegacyBSD0, EncodeRunLength(bsdiff, 24), old, size)},
      {"fuzz_patch_legacy", "copy", MakeLegacy(kLegacyCOPY, target, old, size)},
  };
  for (const auto& s : seeds) {
    const std::string dir = root + "/" + s.folder;
    mkdir(dir.c_str(), 0755);
    if (!WriteFile(dir + "/" + s.name, s.bytes)) return 1;
  }
  const std::string dir = root + "/fuzz_patch_bsdiff";
  mkdir(dir.c_str(), 0755);
  Bytes plain = {0}, packed = {1}, legacyPacked = {3};
  Append(plain, bsdiff);
  Append(packed, EncodeRunLength(bsdiff, 0));
  Append(legacyPacked, EncodeRunLength(bsdiff, 24));
  if (!WriteFile(dir + "/plain", plain) || !WriteFile(dir + "/packed", packed) ||
      !WriteFile(dir + "/packed-legacy", legacyPacked))
    return 1;
  return 0;
}
