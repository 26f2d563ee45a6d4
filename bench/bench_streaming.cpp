// Streaming's hot paths against their bare baselines, measured in the same run:
// - 128 KiB ranges from a local nginx through PerformRequest (main thread: one blocking request each)
//   against libcurl's easy interface fetching the same ranges on one reused handle;
// - PartialFile Read / WriteBlocks against pread / pwrite of the same sizes on the same kind of file.
// Prints the ratios (goal: 0.9 or more for each); the HTTP ratio is one of medians over five runs.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "MachineLoad.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Streaming/URL.h"

namespace {

// File size, range size, store size and block size are all powers of two that divide evenly: 128
// ranges fit in the served file and 512 blocks in the store. RangeStart and BlockStart rely on
// this to keep each request whole and inside its file.
constexpr uint32_t kRange = 128 * 1024;
constexpr uint32_t kFileSize = 16 << 20;
constexpr uint32_t kBlockOp = 64 * 1024;
constexpr uint32_t kStoreSize = 32 << 20;

StreamingTest::NginxServer* gNginx = nullptr;
std::string gUrl;

// Steps through the ranges in a scattered order. 7919 is odd and there are 128 ranges, so 128
// consecutive values of i reach each range once before the order repeats. For i = 1, 7919 % 128 =
// 111, so the offset is 111 * 131072 = 14548992; i = 2 gives range 94.
uint64_t RangeStart(uint64_t i) { return (i * 7919 % (kFileSize / kRange)) * kRange; }

class RangeCallback final : public Kestrune::URL::DownloadCallback {
 public:
  // The buffer outlives the callback and serves every request, as curl's sink does.
  RangeCallback(uint64_t first, std::vector<char>* buffer) : buffer_(buffer), first_(first) {}
  // Both ends are inclusive, hence the - 1: a start of 0 asks for bytes 0 to 131071, which is
  // exactly kRange bytes.
  Kestrune::URL::DownloadRange GetRange() override {
    return {static_cast<int64_t>(first_), static_cast<int64_t>(first_ + kRange - 1)};
  }
  // A chunk that would run past the buffer is refused whole and received stays as it was. This
  // matters if a server ignores the range and sends the full 16 MiB file.
  bool OnData(const void* bytes, uint32_t count) override {
    if (received + count > buffer_->size()) return false;
    std::memcpy(buffer_->data() + received, bytes, count);
    received += count;
    return true;
  }
  void OnComplete(int32_t c) override { code = c; }
  uint32_t received = 0;
  int32_t code = -1;

 private:
  std::vector<char>* buffer_;
  uint64_t first_;
};

void BM_PerformRequestRanges(benchmark::State& state) {
  uint64_t i = 0;
  std::vector<char> buffer(kRange);
  for (auto _ : state) {
    // A new callback per request starts received at 0 again, while the buffer is allocated once
    // outside the timed loop. A short reply counts as a failure too, so the throughput below is
    // based on full ranges.
    RangeCallback cb(RangeStart(i++), &buffer);
    if (!Kestrune::URL::PerformRequest(gUrl.c_str(), &cb) || cb.received != kRange) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRange);
}

struct EasySink {
  // Parentheses are needed here: braces around kRange would build a vector of one element instead
  // of kRange elements.
  std::vector<char> buffer = std::vector<char>(kRange);
  size_t received = 0;
};
size_t EasyWrite(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<EasySink*>(user);
  const size_t n = size * count;
  // Returning a count other than n makes libcurl end the transfer with a write error, so an
  // oversized reply shows up as a failed curl_easy_perform.
  if (sink->received + n > sink->buffer.size()) return 0;
  std::memcpy(sink->buffer.data() + sink->received, data, n);
  sink->received += n;
  return n;
}

void BM_CurlEasyRanges(benchmark::State& state) {
  // One handle serves the whole loop, which lets libcurl keep its connection open between
  // requests.
  CURL* easy = curl_easy_init();
  EasySink sink;
  curl_easy_setopt(easy, CURLOPT_URL, gUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &EasyWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t first = RangeStart(i++);
    const std::string range = std::to_string(first) + "-" + std::to_string(first + kRange - 1);
    // libcurl copies the string, so range may go out of scope at the end of the iteration.
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    // The sink is shared by all iterations. Without this reset the second transfer would find the
    // buffer full and fail.
    sink.received = 0;
    if (curl_easy_perform(easy) != CURLE_OK || sink.received != kRange) {
      state.SkipWithError("request failed");
      // Leaves the loop rather than the function, so the handle is still cleaned up.
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRange);
}

// Set in main before the benchmarks run. Both files lie in the same temporary folder, so the store
// and the plain file share a file system.
std::string gStorePath, gPlainPath;

// Same scheme as RangeStart, over 512 blocks: 40503 is odd, so 512 consecutive values of i reach
// each block once. For i = 1, 40503 % 512 = 55, giving offset 55 * 65536 = 3604480.
uint64_t BlockStart(uint64_t i) { return (i * 40503 % (kStoreSize / kBlockOp)) * kBlockOp; }

void BM_PartialFileWriteBlocks(benchmark::State& state) {
  std::unique_ptr<Kestrune::Storage::PartialFile> store(
      Kestrune::Storage::OpenStorageFile(nullptr, gStorePath.c_str(), kStoreSize, 1));
  const std::string data = StreamingTest::RandomBytes(kBlockOp, 1);
  uint64_t i = 0;
  for (auto _ : state)
    if (!store || !store->WriteBlocks(data.data(), BlockStart(i++), kBlockOp)) {
      state.SkipWithError("write failed");
      return;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockOp);
}

void BM_PartialFileRead(benchmark::State& state) {
  std::unique_ptr<Kestrune::Storage::PartialFile> store(
      Kestrune::Storage::OpenStorageFile(nullptr, gStorePath.c_str(), kStoreSize, 1));
  std::vector<char> buffer(kBlockOp);
  const std::string data = StreamingTest::RandomBytes(kBlockOp, 1);
  // Writes all 512 blocks before timing starts, so the reads don't depend on the write benchmark
  // having run first, for example under a filter.
  for (uint64_t at = 0; store && at < kStoreSize; at += kBlockOp) store->WriteBlocks(data.data(), at, kBlockOp);
  uint64_t i = 0;
  for (auto _ : state)
    if (!store || !store->Read(buffer.data(), BlockStart(i++), kBlockOp)) {
      state.SkipWithError("read failed");
      return;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockOp);
}

void BM_Pwrite(benchmark::State& state) {
  const int fd = open(gPlainPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const std::string data = StreamingTest::RandomBytes(kBlockOp, 1);
  uint64_t i = 0;
  for (auto _ : state)
    if (pwrite(fd, data.data(), kBlockOp, static_cast<off_t>(BlockStart(i++))) != kBlockOp) {
      state.SkipWithError("pwrite failed");
      break;
    }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockOp);
}

void BM_Pread(benchmark::State& state) {
  const int fd = open(gPlainPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  std::vector<char> buffer(kBlockOp);
  // Gives the file its full 32 MiB even if BM_Pwrite was filtered out; in a shorter file, pread
  // would return fewer bytes and fail the check below. Data already written within that size is
  // kept.
  if (ftruncate(fd, kStoreSize) != 0) state.SkipWithError("ftruncate failed");
  uint64_t i = 0;
  for (auto _ : state)
    if (pread(fd, buffer.data(), kBlockOp, static_cast<off_t>(BlockStart(i++))) != kBlockOp) {
      state.SkipWithError("pread failed");
      break;
    }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockOp);
}

// The machine is shared: medians of several runs each keep the ratio steadier.
BENCHMARK(BM_CurlEasyRanges)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// Wall-clock time is used because a request mostly waits for the server, which the thread's CPU
// time would not show. The repetition count and the real-time setting become part of the reported
// name, so changing them means changing the names passed to PrintRatio in main.
BENCHMARK(BM_PerformRequestRanges)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Pwrite);
BENCHMARK(BM_PartialFileWriteBlocks);
BENCHMARK(BM_Pread);
BENCHMARK(BM_PartialFileRead);

// Divides throughputs, so higher is better: 900 MB/s against 1000 MB/s prints 0.90. The presence
// check comes first because at() throws on a missing name.
void PrintRatio(const Kestrune::Bench::Results& r, const char* what, const char* ours, const char* base) {
  if (!r.Has(r.bytesPerSecond, ours, base)) {
    std::printf("%s: no result\n", what);
    return;
  }
  std::printf("%s: %.2f (goal >= 0.9)\n", what, r.bytesPerSecond.at(ours) / r.bytesPerSecond.at(base));
}

}  // namespace

int main(int argc, char** argv) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) {
    std::fprintf(stderr, "bench_streaming: %s\n", error.c_str());
    return 1;
  }
  // The size must be kFileSize: the last range RangeStart can give, number 127, ends at the file's
  // last byte.
  nginx.Put("data.bin", StreamingTest::RandomBytes(kFileSize, 9));
  gNginx = &nginx;
  gUrl = nginx.Url("data.bin");
  // A writable array, since mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/kestrune-bench-streaming-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  gStorePath = std::string(folder) + "/store.bin";
  gPlainPath = std::string(folder) + "/plain.bin";

  const Kestrune::Bench::Results r = Kestrune::Bench::RunAll(argc, argv, "0.5");
  std::printf("%s\n", Kestrune::Bench::MachineLoad().c_str());
  PrintRatio(r, "PerformRequest / curl easy, 128 KiB ranges", "BM_PerformRequestRanges/repeats:5/real_time_median",
             "BM_CurlEasyRanges/repeats:5/real_time_median");
  PrintRatio(r, "PartialFile WriteBlocks / pwrite, 64 KiB", "BM_PartialFileWriteBlocks", "BM_Pwrite");
  PrintRatio(r, "PartialFile Read / pread, 64 KiB", "BM_PartialFileRead", "BM_Pread");

  // Runs after the last request and while the local server still exists, as nginx is destroyed
  // only when main returns.
  Kestrune::URL::ShutdownRequests();
  std::error_code ignored;
  // The error_code overload doesn't throw, so a failed cleanup leaves the exit code at 0.
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
