// The partial-file trailer and bitmap reader, and the open that adopts or rebuilds a partial file. The
// first four bytes give the size the manifest would claim (below 1 MiB); the rest is the file on disk.
// Reading must stay inside the file and the bitmap; an adopted bitmap must describe exactly the claimed
// size; an opened store's answers must stay inside its data.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Memory.h"

namespace S = Kestrune::Storage;
namespace F = Kestrune::File;

namespace {

class NoWaitClock final : public S::StorageClock {
 public:
  uint32_t NowMilliseconds() override { return now; }
  void SleepMilliseconds(uint32_t ms) override { now += ms; }
  uint32_t now = 0;
};

const std::string& Path() {
  static const std::string path = "/tmp/fuzz_partial_trailer." + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoWaitClock clock;
  static bool once = (S::SetStorageClock(&clock), true);
  (void)once;
  if (size < 4) return 0;
  const uint64_t claimed = (uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16) % (1u << 20);
  const uint32_t version = data[3];
  FILE* out = fopen(Path().c_str(), "wb");
  if (!out) return 0;
  fwrite(data + 4, 1, size - 4, out);
  fclose(out);

  if (size - 4 >= S::kTrailerSize) {
    S::PartialFileTrailer t;
    uint64_t bitmapBytes = 0;
    if (S::DecodePartialFileTrailer(data + size - S::kTrailerSize, size - 4, &t, &bitmapBytes) &&
        t.size + bitmapBytes + S::kTrailerSize != size - 4)
      abort();
  }

  F::PosixFile* file = nullptr;
  if (F::Open(Path().c_str(), F::kOpenRead | F::kOpenExisting, &file)) {
    Kestrune::BitField bitmap;
    uint32_t blockSize = 0, fileVersion = 0;
    uint64_t dataSize = 0;
    if (S::ReadPartialFileTrailer(file, &bitmap, &blockSize, &dataSize, &fileVersion)) {
      const uint64_t blocks = dataSize / blockSize + (dataSize % blockSize != 0);
      if (bitmap.count != (blocks + 7) / 8 || dataSize + bitmap.count + S::kTrailerSize != size - 4) abort();
      Kestrune::Memory::FreeIndirect(&bitmap.bytes);
    }
    S::IsPartialFile(file);
    F::Close(file);
  }

  if (S::PartialFile* store = S::OpenStorageFile(nullptr, Path().c_str(), claimed, version)) {
    const uint64_t present = store->GetBytesPresent();
    if (store->IsComplete() ? present != claimed : present > claimed + store->GetBlockSize()) abort();
    uint8_t buffer[64];
    const uint32_t n = static_cast<uint32_t>(claimed < sizeof buffer ? claimed : sizeof buffer);
    if (store->IsRangePresent(0, n) && !store->Read(buffer, 0, n)) abort();
    delete store;
  }
  unlink(Path().c_str());
  return 0;
}
