// Readers against writers of one archive: threads that append files to an archive while other threads
// look names up in it (by handle and across every open archive), open and read the files already
// complete, and ask for file sizes. Run under ThreadSanitizer as well: lookups read the tables while
// entries are appended and the hash table and the entry array grow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWriters = 2;
constexpr uint32_t kFilesPerWriter = 300;
constexpr uint32_t kReaders = 3;

std::string NameOf(uint32_t writer, uint32_t i) {
  return "w" + std::to_string(writer) + "\\dir" + std::to_string(i % 7) + "\\f" + std::to_string(i) + ".bin";
}

Bytes DataOf(uint32_t writer, uint32_t i) {
  Bytes out(200 + (i * 37 + writer * 11) % 5000);
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>((k / 3 + i * 7 + writer) & 0x7F);
  return out;
}

bool Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit) || !unit) return false;
  bool ok = true;
  for (size_t at = 0; at < data.size(); at += 1500) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(1500, data.size() - at));
    ok = SFileWriteFile(unit, data.data() + at, n) && ok;
  }
  return IOUnit::Release(unit) && ok;
}

bool ReadsBack(ArchiveHandle archive, const std::string& name, const Bytes& want) {
  IOUnit* unit = nullptr;
  if (SFileOpenFileEx(archive, name.c_str(), nullptr, 0, &unit) != kOpenedFromArchive || !unit) return false;
  Bytes got(want.size() + 1);
  uint32_t read = 0;
  const bool ok = IOUnit::GetSize(unit) == want.size() && SFileReadFile(unit, got.data(), static_cast<uint32_t>(got.size()), &read) &&
                  read == want.size() && std::equal(want.begin(), want.end(), got.begin());
  IOUnit::Release(unit);
  return ok;
}

TEST(ConcurrentWrites, ReadersFindAndReadWhileWritersAppend) {
  char t[] = "/tmp/kestrune_concurrent_XXXXXX";
  ASSERT_TRUE(mkdtemp(t));
  const std::string folder = t;
  const std::string path = folder + "/archive.vka";

  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.sectorSize = 4096;
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &params));

  // done[w] files of writer w are complete (published after their writer unit was released).
  std::atomic<uint32_t> done[kWriters] = {};
  std::atomic<bool> writing{true};
  std::atomic<uint32_t> writeFailures{0}, readFailures{0}, lookups{0};

  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < kFilesPerWriter; ++i) {
        const uint32_t flags = i % 3 == 0 ? 0u : uint32_t{System_Vekka::kFileCompress};
        if (!Add(archive, NameOf(w, i), DataOf(w, i), flags)) ++writeFailures;
        done[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (uint32_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      uint32_t x = r * 7919 + 1;
      while (writing.load(std::memory_order_acquire)) {
        x = x * 1103515245u + 12345u;
        const uint32_t w = (x >> 8) % kWriters;
        const uint32_t complete = done[w].load(std::memory_order_acquire);
        if (complete == 0) continue;
        const uint32_t i = (x >> 12) % complete;
        const std::string name = NameOf(w, i);
        // By handle, across every open archive, and a name still to come (not found, no harm).
        if (SFileFindFile(archive, name.c_str(), 0, nullptr) != kLookupInArchive) ++readFailures;
        if (SFileFindFileEx(0, name.c_str(), nullptr, 0, nullptr) != kLookupInArchive) ++readFailures;
        SFileFindFile(archive, NameOf(w, kFilesPerWriter + i).c_str(), 0, nullptr);
        if (x % 4 == 0 && !ReadsBack(archive, name, DataOf(w, i))) ++readFailures;
        ++lookups;
      }
    });
  }
  for (uint32_t w = 0; w < kWriters; ++w) threads[w].join();
  writing.store(false, std::memory_order_release);
  for (uint32_t r = 0; r < kReaders; ++r) threads[kWriters + r].join();
  EXPECT_EQ(writeFailures.load(), 0u);
  EXPECT_EQ(readFailures.load(), 0u);
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  for (uint32_t w = 0; w < kWriters; ++w)
    for (uint32_t i = 0; i < kFilesPerWriter; ++i) EXPECT_TRUE(ReadsBack(archive, NameOf(w, i), DataOf(w, i))) << NameOf(w, i);
  EXPECT_TRUE(SFileCloseArchive(archive));
  std::filesystem::remove_all(folder);
}

}  // namespace
