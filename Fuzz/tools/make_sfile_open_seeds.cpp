// Writes the seed archives of fuzz_sfile_open into the folder given as the only argument, with the
// test image builder. Built with the fuzz targets.
#include <cstdio>
#include <string>

#include "Support/ArchiveImageBuilder.h"
#include "Support/SectorImageBuilder.h"

namespace {

using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;
using VekkaTest::ToBytes;

// Repeatable filler: equal size and seed give equal bytes, because the unsigned arithmetic wraps
// modulo 2^32. The mask keeps bits 16 to 21 of the state, so values run from 0 to 63 and leave a
// compressor something to gain.
Bytes Pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>((x >> 16) & 0x3F);
  }
  return out;
}

VekkaTest::FileSpec SectorFile(const std::string& name, const Bytes& data, VekkaTest::SectorLayout layout) {
  VekkaTest::FileSpec spec;
  spec.name = name;
  // This is the unpacked length; the stored bytes come from `encode`, which needs the file's
  // position in the archive.
  spec.fileSize = data.size();
  spec.flags = VekkaTest::SectorFlags(layout) | System_Vekka::kFileExists;
  // Captures by value, since the returned spec carries this function beyond the life of the
  // parameters.
  spec.encode = [data, layout, name](const VekkaTest::FileSpec&, uint64_t position) {
    return VekkaTest::EncodeSectors(data, layout, name, position);
  };
  return spec;
}

void AddCommonFiles(ArchiveImageBuilder& b) {
  // The list mixes \r\n and \n endings, and names the four files added below.
  b.AddFile("(listfile)", ToBytes("a.txt\r\ndata\\b.bin\npacked.bin\nsecret.bin\n"));
  b.AddFile("a.txt", ToBytes("hello, archive"));
  b.AddFile("data\\b.bin", Pattern(700, 1));
  b.AddFile(SectorFile("packed.bin", Pattern(9000, 2), {}));
  VekkaTest::SectorLayout checked;
  checked.checksums = true;
  checked.encipher = true;
  b.AddFile(SectorFile("secret.bin", Pattern(5000, 3), checked));
}

bool Write(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(bytes.data(), 1, bytes.size(), f);
  // fclose writes out what is still buffered, so an error that shows only there also gives false.
  return fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  // Counts failed writes; a failure does not stop the later archives, but makes the exit code 1.
  int failures = 0;
  {
    ArchiveImageBuilder b;
    AddCommonFiles(b);
    failures += !Write(dir + "/classic_v1", b.Build());
  }
  {
    ArchiveImageBuilder b;
    b.SetVersion(0).SetHashCount(8);
    AddCommonFiles(b);
    failures += !Write(dir + "/classic_v0", b.Build());
  }
  {
    ArchiveImageBuilder b;
    b.SetVersion(3).SetBitPackedTables(true).SetCompressTables(true).SetHashCount(32);
    AddCommonFiles(b);
    failures += !Write(dir + "/bitpacked_v3", b.Build());
  }
  {
    ArchiveImageBuilder b;
    b.SetPrefix(1024).SetUserData(100).SetExtendedTable(true).SetCompressTables(true);
    AddCommonFiles(b);
    failures += !Write(dir + "/userdata_ext", b.Build());
  }
  {
    // One-unit and sector files whose claimed sizes the claims mode of the target mutates.
    ArchiveImageBuilder b;
    b.AddFile("(listfile)", ToBytes("unit.bin\r\nsectors.bin\r\n"));
    // 5000 equal bytes pack into a far shorter block, so the size claimed below differs widely
    // from the stored length.
    const Bytes block = VekkaTest::CompressBlockZlib(Bytes(5000, 'a'));
    b.AddStoredFile("unit.bin", block, 5000,
                    System_Vekka::kFileExists | System_Vekka::kFileCompress | System_Vekka::kFileSingleUnit);
    b.AddFile(SectorFile("sectors.bin", Pattern(9000, 4), {}));
    failures += !Write(dir + "/claims", b.Build());
  }
  return failures ? 1 : 0;
}
