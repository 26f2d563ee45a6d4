// Reading a streamed file through the file API while it arrives, against curl fetching the same file
// from the same local nginx into a file, in the same run:
// - a whole 32 MiB file read from a fresh partial file in 1 MiB reads (goal: 0.9 of curl's rate or more);
// - the requests that read made (nginx's access log) against the ideal ceil(size / 128 KiB) (goal: 1.0),
//   and the same for one whole-file FetchRange;
// - that FetchRange's rate against curl's (goal: 0.9 or more);
// - reads of the then complete partial file through the file API against pread (goal: 0.95 or more);
// - a second process reading the file whole while this one fills it (it holds the store's lock): its
//   time against this process's (goal: 1.2 or less).
// Each figure is the median of five runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "MachineLoad.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;

constexpr uint64_t kSize = 32ull << 20;
constexpr uint32_t kRead = 1 << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Run {
  std::string folder;
  std::string data;
  void Fresh() const {
    std::error_code ignored;
    std::filesystem::remove(data, ignored);
    std::filesystem::remove(data + ".lock", ignored);
  }
};

// Reads an open streamed file whole in 1 MiB reads; the rate in bytes per second, 0 on failure.
double ReadAllOf(F::PosixFile* handle) {
  std::vector<char> buffer(kRead);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < kSize; at += kRead) {
    uint32_t n = kRead;
    if (!F::ReadAt(handle, buffer.data(), at, &n, 0) || n != kRead) return 0;
  }
  return kSize / Seconds(t0);
}

// Opens the streamed file and reads it whole; its rate, 0 on failure.
double ReadWhole(const Run& run) {
  if (!St::InitializeStreaming((run.folder + "/game.mfil").c_str(), nullptr)) return 0;
  St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  F::PosixFile* handle = nullptr;
  if (!F::Open(run.data.c_str(), F::kOpenRead, &handle)) return 0;
  const double rate = ReadAllOf(handle);
  F::Close(handle);
  St::ShutdownStreaming();
  return rate;
}

// The second process: waits for the word on its input, reads the file whole, writes its rate.
int SecondReader(const char* folder) {
  const Run run{folder, std::string(folder) + "/game.bin"};
  char go = 0;
  if (read(STDIN_FILENO, &go, 1) != 1) return 1;
  std::printf("%.0f\n", ReadWhole(run));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--second-reader") return SecondReader(argv[2]);
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) {
    std::printf("nginx could not be started: %s\n", error.c_str());
    return 1;
  }
  const std::string accessLog = nginx.Root().substr(0, nginx.Root().size() - 4) + "/access.log";
  nginx.Put("game.bin", StreamingTest::RandomBytes(kSize, 3));

  char pattern[] = "/tmp/kestrune-bench-stream-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string folder = pattern;
  Run run{folder, folder + "/game.bin"};
  {
    std::ofstream(folder + "/game.mfil", std::ios::binary)
        << StreamingTest::VersionTwoManifest(nginx.Url(""), "", {{"game.bin", "game.bin", int64_t(kSize), ""}});
  }
  std::vector<char> buffer(kRead);
  std::vector<double> streamed, curled, requests, fetchRequests, fetched, api, pread;

  for (int trial = 0; trial < 5; ++trial) {
    // curl into a file.
    const std::string curlOut = folder + "/curl.bin";
    auto t0 = std::chrono::steady_clock::now();
    const std::string command = "curl -s -o '" + curlOut + "' '" + nginx.Url("game.bin") + "'";
    if (std::system(command.c_str()) != 0) return 1;
    curled.push_back(kSize / Seconds(t0));
    std::filesystem::remove(curlOut);

    // The streamed read from a fresh partial file.
    run.Fresh();
    if (!St::InitializeStreaming((folder + "/game.mfil").c_str(), nullptr)) return 1;
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    F::PosixFile* handle = nullptr;
    if (!F::Open(run.data.c_str(), F::kOpenRead, &handle)) return 1;
    size_t before = CountLines(accessLog);
    t0 = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < kSize; at += kRead) {
      uint32_t n = kRead;
      if (!F::ReadAt(handle, buffer.data(), at, &n, 0) || n != kRead) {
        std::printf("streamed read failed at %llu\n", static_cast<unsigned long long>(at));
        return 1;
      }
    }
    streamed.push_back(kSize / Seconds(t0));
    requests.push_back(double(CountLines(accessLog) - before));

    // Reads of the complete partial file through the file API, against pread of the same file. The
    // passes alternate, so a change of the machine's load meets both sides alike.
    const int fd = open(run.data.c_str(), O_RDONLY);
    double apiSeconds = 0, preadSeconds = 0;
    for (int pass = 0; pass < 8; ++pass) {
      t0 = std::chrono::steady_clock::now();
      for (uint64_t at = 0; at < kSize; at += kRead) {
        uint32_t n = kRead;
        F::ReadAt(handle, buffer.data(), at, &n, 0);
      }
      apiSeconds += Seconds(t0);
      t0 = std::chrono::steady_clock::now();
      for (uint64_t at = 0; at < kSize; at += kRead)
        if (::pread(fd, buffer.data(), kRead, static_cast<off_t>(at)) != kRead) return 1;
      preadSeconds += Seconds(t0);
    }
    api.push_back(8 * kSize / apiSeconds);
    pread.push_back(8 * kSize / preadSeconds);
    close(fd);
    F::Close(handle);
    St::ShutdownStreaming();

    // One FetchRange over the whole fresh file.
    run.Fresh();
    if (!St::InitializeStreaming((folder + "/game.mfil").c_str(), nullptr)) return 1;
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    if (!F::Open(run.data.c_str(), F::kOpenRead, &handle)) return 1;
    before = CountLines(accessLog);
    auto* done = new St::FileCompletionCallback();
    t0 = std::chrono::steady_clock::now();
    St::FetchRange(handle, 0, static_cast<uint32_t>(kSize), 0, done);  // takes the one reference
    Kestrune::Thread::WaitEvent(&done->event);
    fetched.push_back(kSize / Seconds(t0));
    fetchRequests.push_back(double(CountLines(accessLog) - before));
    delete done;
    F::Close(handle);
    St::ShutdownStreaming();
  }
  // Two processes at once: this one opens first (its store takes the lock), then both read.
  std::vector<double> secondRatio;
  for (int trial = 0; trial < 3; ++trial) {
    run.Fresh();
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return 1;
    if (!St::InitializeStreaming((folder + "/game.mfil").c_str(), nullptr)) return 1;
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    F::PosixFile* holder = nullptr;
    if (!F::Open(run.data.c_str(), F::kOpenRead, &holder)) return 1;  // the store and its lock
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execl("/proc/self/exe", "/proc/self/exe", "--second-reader", folder.c_str(), nullptr);
      _exit(9);
    }
    close(input[0]);
    close(output[1]);
    if (write(input[1], "g", 1) != 1) return 1;
    const double first = ReadAllOf(holder);
    if (first <= 0) return 1;
    char text[64] = {};
    const ssize_t got = read(output[0], text, sizeof text - 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(input[1]);
    close(output[0]);
    F::Close(holder);
    St::ShutdownStreaming();
    const double second = got > 0 ? std::atof(text) : 0;
    if (second <= 0) {
      std::printf("the second reader failed\n");
      return 1;
    }
    secondRatio.push_back(first / second);  // the second's time over the first's
  }
  run.Fresh();
  std::filesystem::remove_all(folder);

  const double ideal = double((kSize + 128 * 1024 - 1) / (128 * 1024));
  std::printf("streamed read (1 MiB reads) / curl to a file: %.3f (goal >= 0.9); %.0f / %.0f MiB/s\n",
              Median(streamed) / Median(curled), Median(streamed) / (1 << 20), Median(curled) / (1 << 20));
  std::printf("requests of the streamed read / ideal ceil(size / 128 KiB) = %.0f / %.0f: %.3f (goal 1.0)\n",
              Median(requests), ideal, ideal / Median(requests));
  std::printf("requests of one whole-file FetchRange / ideal = %.0f / %.0f: %.3f (goal 1.0)\n", Median(fetchRequests),
              ideal, ideal / Median(fetchRequests));
  std::printf("whole-file FetchRange / curl to a file: %.3f (goal >= 0.9); %.0f / %.0f MiB/s\n",
              Median(fetched) / Median(curled), Median(fetched) / (1 << 20), Median(curled) / (1 << 20));
  std::printf("file API reads of a complete partial file / pread: %.3f (goal >= 0.95); %.0f / %.0f MiB/s\n",
              Median(api) / Median(pread), Median(api) / (1 << 20), Median(pread) / (1 << 20));
  std::printf("a second process reading the file the first fills, its time / the first's: %.3f (goal <= 1.2)\n",
              Median(secondRatio));
  std::printf("%s\n", Kestrune::Bench::MachineLoad().c_str());
  return 0;
}
