// Range downloads of streamed files from a local nginx, 128 KiB at a time, against libcurl's easy
// interface on one reused handle fetching the same stored bytes in the same run:
// - a plain file: DownloadURL against the same ranges;
// - the transport layout (4 KiB blocks with their digests, 4 MiB parts): DownloadURL against the same
//   stored ranges of the part files, with the project's MD5 computed over every fetched block.
// Prints the ratios (goal: 0.9 or more), each one of medians over five runs.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "MachineLoad.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Sys/Hash.h"

namespace {

namespace S = Kestrune::Storage;

// The sizes nest: a range is 32 blocks, a part is 32 ranges and the file is 8 parts. A range
// starting at a multiple of kRange therefore begins on a block border and stays inside one part.
constexpr uint32_t kRange = 128 * 1024;
constexpr uint32_t kFileSize = 32 << 20;
constexpr int32_t kBlock = 4096;
constexpr int32_t kPart = 4 << 20;

// Set in main once the server runs and before the benchmarks start, because both sides read them.
std::string gPlainUrl, gTransportUrl;

// Gives the i-th range's offset in a scattered but repeatable order. The file has 256 ranges and
// 7919 is odd, so 256 consecutive values of i touch each range once: i = 1 gives range 239, i = 2
// gives range 222. Both sides count i from 0 and so fetch the same sequence.
uint64_t RangeStart(uint64_t i) { return (i * 7919 % (kFileSize / kRange)) * kRange; }

// The transport item is what separates the two cases; without it the request describes a plain
// file.
S::DownloadRequest Request(bool transport) {
  S::DownloadRequest request;
  request.url = transport ? gTransportUrl : gPlainUrl;
  request.attempts = 2;
  if (transport) {
    Kestrune::Streaming::Manifests::TransportItem item;
    item.md5size = kBlock;
    item.splitsize = kPart;
    request.transport = item;
  }
  return request;
}

void DownloadRanges(benchmark::State& state, bool transport) {
  // Built once outside the timed loop, so its string copies are not measured.
  const S::DownloadRequest request = Request(transport);
  std::vector<char> buffer(kRange);
  uint64_t i = 0;
  for (auto _ : state)
    if (!S::DownloadURL(request, buffer.data(), kFileSize, RangeStart(i++), kRange)) {
      state.SkipWithError("download failed");
      return;
    }
  // Counts only the bytes asked for, not the stored digests, as CurlRanges does; the two rates can
  // then be divided.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRange);
}
void BM_DownloadURLPlain(benchmark::State& state) { DownloadRanges(state, false); }
void BM_DownloadURLTransport(benchmark::State& state) { DownloadRanges(state, true); }

struct EasySink {
  std::string data;
};
size_t EasyWrite(char* data, size_t size, size_t count, void* user) {
  static_cast<EasySink*>(user)->data.append(data, size * count);
  // libcurl treats any other count as a write error and ends the transfer.
  return size * count;
}

// libcurl fetching the stored bytes DownloadURL fetches, on one handle; with transport, the MD5 of
// every block as well.
void CurlRanges(benchmark::State& state, bool transport) {
  // Keeping one handle for the whole run lets libcurl reuse its connection between requests.
  CURL* easy = curl_easy_init();
  EasySink sink;
  // Room for a range and 32 bytes for each of its 32 blocks, 132160 bytes in all, so that
  // appending an aligned range does not regrow the string.
  sink.data.reserve(kRange + 32 * (kRange / kBlock) + 64);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &EasyWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  std::vector<char> out(kRange);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t offset = RangeStart(i++);
    std::vector<S::DownloadSegment> segments;
    // HTTP ranges include their last byte, hence the minus one: offset 0 gives 0-131071.
    int64_t first = static_cast<int64_t>(offset), last = first + kRange - 1, skip = 0;
    if (transport) {
      skip = S::AlignRangeToBlocks(&first, &last, kBlock, kFileSize);
      S::BuildPartSegments(gTransportUrl, first, last, skip, kPart, kBlock, kRange, &segments);
    } else {
      segments.push_back({gPlainUrl, first, last, int64_t{kRange}});
    }
    size_t copied = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
      const std::string range = std::to_string(segments[s].first) + "-" + std::to_string(segments[s].last);
      curl_easy_setopt(easy, CURLOPT_URL, segments[s].url.c_str());
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      // EasyWrite appends, so the previous reply has to go first.
      sink.data.clear();
      if (curl_easy_perform(easy) != CURLE_OK) {
        state.SkipWithError("request failed");
        curl_easy_cleanup(easy);
        return;
      }
      // Only the first segment can hold bytes ahead of the wanted offset.
      size_t from = s == 0 ? static_cast<size_t>(skip) : 0;
      if (transport) {
        uint8_t digest[16];
        std::string data;
        // Each stored block is followed by 32 digest bytes, so the step is 4128. A reply of 132096
        // bytes takes 32 rounds and leaves 131072 bytes of data; a shorter last block is what
        // remains before its digest.
        for (size_t at = 0; at < sink.data.size(); at += kBlock + 32) {
          const size_t n = std::min<size_t>(kBlock, sink.data.size() - at - 32);
          Kestrune::Hash::MD5(digest, sink.data.data() + at, static_cast<uint32_t>(n));
          data.append(sink.data, at, n);
        }
        sink.data.swap(data);
      }
      // The cap keeps the copy within out, whatever the segments' counts add up to.
      const size_t n = std::min<size_t>(static_cast<size_t>(segments[s].count), kRange - copied);
      std::memcpy(out.data() + copied, sink.data.data() + from, n);
      copied += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRange);
}
void BM_CurlPlain(benchmark::State& state) { CurlRanges(state, false); }
void BM_CurlTransport(benchmark::State& state) { CurlRanges(state, true); }

// The machine is shared: medians of several runs each keep the ratios steadier.
BENCHMARK(BM_CurlPlain)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DownloadURLPlain)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlTransport)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DownloadURLTransport)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void PrintRatio(const Kestrune::Bench::Results& r, const char* what, const std::string& ours, const std::string& base) {
  // Must match the names the registrations produce: Repetitions(5) and UseRealTime supply its
  // parts. Changing either there makes the lookup miss and prints no result.
  const std::string suffix = "/repeats:5/real_time_median";
  if (!r.Has(r.bytesPerSecond, ours + suffix, base + suffix)) {
    std::printf("%s: no result\n", what);
    return;
  }
  std::printf("%s: %.2f (goal >= 0.9)\n", what, r.bytesPerSecond.at(ours + suffix) / r.bytesPerSecond.at(base + suffix));
}

}  // namespace

int main(int argc, char** argv) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) {
    std::fprintf(stderr, "bench_range_downloads: %s\n", error.c_str());
    return 1;
  }
  const std::string data = StreamingTest::RandomBytes(kFileSize, 9);
  nginx.Put("plain.bin", data);
  const auto parts = StreamingTest::TransportParts(data, kBlock, kPart);
  // Parts are numbered from 0, t.bin.0 to t.bin.7 here, while gTransportUrl carries no number.
  for (size_t k = 0; k < parts.size(); ++k) nginx.Put("t.bin." + std::to_string(k), parts[k]);
  gPlainUrl = nginx.Url("plain.bin");
  gTransportUrl = nginx.Url("t.bin");

  const Kestrune::Bench::Results r = Kestrune::Bench::RunAll(argc, argv, "0.5");
  std::printf("%s\n", Kestrune::Bench::MachineLoad().c_str());
  PrintRatio(r, "DownloadURL / curl easy, plain 128 KiB ranges", "BM_DownloadURLPlain", "BM_CurlPlain");
  PrintRatio(r, "DownloadURL / curl easy + MD5, transport 128 KiB ranges", "BM_DownloadURLTransport",
             "BM_CurlTransport");
  Kestrune::URL::ShutdownRequests();
  return 0;
}
