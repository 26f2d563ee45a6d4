// Sequential reads and writes through the file stack (with one pass-through layer pushed) against raw
// pread/pwrite on the same warm file, and the stack's file copy against cp. Prints ratios (stack time
// over baseline time; 1.00 means no overhead).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Kestrune/Sys/File.h"

namespace F = Kestrune::File;

namespace {

// Fills the whole ops table with the same forwarding function, so the pushed layer changes nothing
// and adds only the cost of one more layer. It is constexpr because gPassThrough has to be built
// at compile time.
constexpr F::FileLayer MakePassThrough(const F::FileLayer* self) {
  F::FileLayer layer{self, nullptr, {}};
  for (auto& op : layer.ops) op = &F::PassDown;
  return layer;
}
// The object passes its own address to its initialiser, which works because static storage fixes
// that address before anything runs. constinit makes the build fail if this ever needs run-time
// initialisation.
constinit F::FileLayer gPassThrough = MakePassThrough(&gPassThrough);

// 268,435,456 bytes. This must stay a multiple of each block size and of the 1 MiB fill buffer,
// since passes move whole buffers only (4096 calls at 64 KiB, 256 at 1 MiB); with a remainder the
// last read would come back short and end the run.
constexpr uint64_t kFileSize = 256ull << 20;
constexpr int kRounds = 7;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Explicit offsets leave the descriptor's file position unused, so passes can repeat without
// seeking. A short transfer ends the program, as its time would not cover the full size.
double RawPass(int fd, std::vector<char>& buffer, bool write) {
  double start = Now();
  for (uint64_t at = 0; at < kFileSize; at += buffer.size()) {
    ssize_t n = write ? pwrite(fd, buffer.data(), buffer.size(), static_cast<off_t>(at))
                      : pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n != static_cast<ssize_t>(buffer.size())) {
      fprintf(stderr, "raw io failed\n");
      exit(1);
    }
  }
  return Now() - start;
}

double StackPass(F::PosixFile* file, std::vector<char>& buffer, bool write) {
  double start = Now();
  for (uint64_t at = 0; at < kFileSize; at += buffer.size()) {
    // Goes in as the size wanted and is checked afterwards as the size moved, so it is set afresh
    // for each block.
    uint32_t count = static_cast<uint32_t>(buffer.size());
    bool ok = write ? F::WriteAt(file, buffer.data(), static_cast<int64_t>(at), &count, 0)
                    : F::ReadAt(file, buffer.data(), static_cast<int64_t>(at), &count, 0);
    if (!ok || count != buffer.size()) {
      fprintf(stderr, "stack io failed\n");
      exit(1);
    }
  }
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  std::string path = folder + "/kestrune-bench-files.bin";
  std::string copy = folder + "/kestrune-bench-files.copy";
  if (!F::PushLayer(&gPassThrough)) return 1;

  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  std::vector<char> fill(1 << 20);
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<char>(i * 7);
  for (uint64_t at = 0; at < kFileSize; at += fill.size())
    if (pwrite(fd, fill.data(), fill.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(fill.size())) return 1;
  // Writes the fill out now, so that its writeback does not fall into the timed passes.
  fsync(fd);
  F::PosixFile* file = nullptr;
  if (!F::Open(path.c_str(), 0x100F, &file)) return 1;

  struct Result {
    const char* what;
    size_t block;
    double raw, stack;
  };
  std::vector<Result> results;
  for (size_t block : {size_t{64} << 10, size_t{1} << 20}) {
    // Read passes overwrite the 'b' bytes, so the write passes that follow store what the last
    // read left here.
    std::vector<char> buffer(block, 'b');
    for (bool write : {false, true}) {
      RawPass(fd, buffer, write);  // warm up
      StackPass(file, buffer, write);
      // Start above any real time, so the first round always replaces them.
      double raw = 1e30, stack = 1e30;
      for (int r = 0; r < kRounds; ++r) {  // interleaved, best of each
        raw = std::min(raw, RawPass(fd, buffer, write));
        stack = std::min(stack, StackPass(file, buffer, write));
      }
      results.push_back({write ? "write" : "read", block, raw, stack});
      printf("%-5s %4zu KiB: raw %.1f MB/s, stack %.1f MB/s\n", write ? "write" : "read", block >> 10,
             kFileSize / raw / 1e6, kFileSize / stack / 1e6);
    }
  }
  F::Close(file);
  close(fd);

  double cpBest = 1e30, stackBest = 1e30;
  const std::string command = "cp '" + path + "' '" + copy + "'";
  for (int r = 0; r < 3; ++r) {
    unlink(copy.c_str());
    double start = Now();
    if (system(command.c_str()) != 0) return 1;
    cpBest = std::min(cpBest, Now() - start);
    // Both copies start without a destination file, so neither gains or loses by replacing one.
    unlink(copy.c_str());
    F::FileParams p{};
    p.op = F::kOpCopy;
    p.path = path.c_str();
    p.newPath = copy.c_str();
    start = Now();
    if (!F::CallTop(&p)) return 1;
    stackBest = std::min(stackBest, Now() - start);
  }
  unlink(copy.c_str());
  unlink(path.c_str());
  printf("copy 256 MiB: cp %.3f s, stack %.3f s\n", cpBest, stackBest);

  for (const Result& r : results)
    printf("ratio %s_%zuKiB stack/raw = %.3f\n", r.what, r.block >> 10, r.stack / r.raw);
  printf("ratio copy_256MiB stack/cp = %.3f\n", stackBest / cpBest);
  return 0;
}
