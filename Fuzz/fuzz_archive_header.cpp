// Decodes the header and the tables of a mutated in-memory archive image: the user-data hop, header
// validation at every 512-byte candidate, the classic tables (hash, block, extended) and the bit-packed
// tables, then looks a few names up and reads every record. Seeds in corpus/fuzz_archive_header/ are
// made by the test image builder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../Tests/Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "../Tests/Core/Packages/Vekka/Support/ImageDecoder.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/NameHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace System_Vekka;
  if (size > (1u << 20)) return 0;
  // A copy of exactly the input, so any read past it is caught.
  std::vector<uint8_t> image(data, data + size);
  const char* names[] = {"(listfile)", "Data\\Maps\\Field.map", "readme.txt", "Folder\\File1.dat"};
  for (uint64_t start = 0; start < size && start <= 4096; start += kHeaderAlignment) {
    VekkaTest::DecodedArchive a;
    const VekkaTest::DecodeStep step = VekkaTest::DecodeImage(image.data(), image.size(), start, true,
                                                              System_SComp::DecompressClaimed, &a, 0x13C0);
    if (step != VekkaTest::DecodeStep::kOk) continue;
    uint64_t sink = 0;
    if (a.het && a.bet) {
      for (const char* n : names) sink += static_cast<uint64_t>(HetFindName(*a.het, n, *a.bet));
      for (uint32_t i = 0; i < a.bet->fileCount && i < 4096; ++i) {
        VKAFileEntry e;
        if (ReadBetRecord(*a.bet, i, &e)) sink += e.offset + e.size;
        SetBetVerifyBit(*a.bet, i, true);
      }
    } else {
      for (const char* n : names) sink += static_cast<uint64_t>(VekkaTest::FindClassic(a, n));
      for (const VKAFileEntry& e : a.files) sink += e.offset ^ e.storedSize;
    }
    if (sink == 0x1234567) return 0;  // keeps the work observable
  }
  return 0;
}
