// Writes the seeds of fuzz_delta_header and fuzz_patch_chain into the two folders given as arguments,
// with the test builders. Built with the fuzz targets.
#include <cstdio>
#include <string>

#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"

namespace {

using DeltaTest::Bytes;

void Write(const std::string& path, const Bytes& bytes) {
  if (!PatchWriter::WriteFile(path, bytes)) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

// `size` is the length of the file the delta rebuilds, not of `stored`: main passes v3.size()
// while `stored` holds only the delta.
Bytes PatchArchive(const Bytes& stored, uint64_t size) {
  VekkaTest::ArchiveImageBuilder b;
  b.AddStoredFile("data\\file.bin", stored, size, DeltaTest::kDeltaFlags);
  b.AddFile("data\\other.bin", VekkaTest::ToBytes("plain file beside the delta"));
  return b.Build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string header = argv[1], chain = argv[2];
  const Bytes v1 = PatchWriter::FuzzOldFile();
  const Bytes v2 = DeltaTest::NextVersion(v1, 1, 40);
  // Each version derives from the one before, so v1 to v2 to v3 forms a chain and a delta can join
  // neighbours or skip the middle one.
  const Bytes v3 = DeltaTest::NextVersion(v2, 2, 60);
  const Bytes delta12 = DeltaTest::DeltaStored(DeltaTest::MakePatch(v1, v2));
  Write(header + "/delta_v1_v2", delta12);
  // The iterator range needs a delta of at least 28 bytes; a shorter one would make begin() + 28
  // invalid.
  Write(header + "/header_only", Bytes(delta12.begin(), delta12.begin() + 28));
  // Works on a copy, so delta12 stays intact and the two seeds differ in the byte at offset 6 at
  // most.
  Bytes corrupted = delta12;
  corrupted[6] = 1;
  Write(header + "/bad_marker", corrupted);

  const Bytes delta23 = DeltaTest::DeltaStored(DeltaTest::MakePatch(v2, v3));
  Write(chain + "/delta_v2_v3", PatchArchive(delta23, v3.size()));
  const Bytes other = VekkaTest::ToBytes("no such source");
  Write(chain + "/unknown_source", PatchArchive(DeltaTest::DeltaStored(DeltaTest::MakePatch(v2, v3, &other)), v3.size()));
  // Goes from v1 straight to v3, skipping v2, unlike delta_v2_v3.
  Write(chain + "/over_the_base", PatchArchive(DeltaTest::DeltaStored(DeltaTest::MakePatch(v1, v3)), v3.size()));
  return 0;
}
