// Applying a BSDIFF40 patch of a large file made by the outside `bsdiff`, as ratios against the outside
// `bspatch` on the same inputs (whose time includes bzip2 decoding of the blocks: its share is measured
// separately with libbz2) and against a floor of one memcpy of the new file plus one byte-add pass over
// the difference length.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../Tests/Core/Packages/Util/Support/PatchWriter.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"

namespace {

using PatchWriter::Bytes;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <typename F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    const double t = Seconds(t0, Clock::now());
    if (t < best) best = t;
  }
  return best;
}

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Runs bsdiff with a time limit; false when it failed or ran out of time.
bool TimedBsdiff(const std::string& folder, size_t size, Bytes* oldData, Bytes* newData, Bytes* standard,
                 double* seconds) {
  *oldData = PatchWriter::MakeOldFile(size, 1);
  *newData = PatchWriter::MakeNewFile(*oldData, 2);
  if (!PatchWriter::WriteFile(folder + "/old.bin", *oldData) || !PatchWriter::WriteFile(folder + "/new.bin", *newData))
    return false;
  const auto t0 = Clock::now();
  const std::string command = "timeout 60 bsdiff '" + folder + "/old.bin' '" + folder + "/new.bin' '" + folder +
                              "/patch.bsdiff'";
  const int rc = std::system(command.c_str());
  *seconds = Seconds(t0, Clock::now());
  return rc == 0 && PatchWriter::ReadFile(folder + "/patch.bsdiff", standard);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kestrune-bench-patch-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string folder = pattern;
  Bytes oldData, newData, standard;
  double diffSeconds = 0;
  size_t size = 64u << 20;
  if (!TimedBsdiff(folder, size, &oldData, &newData, &standard, &diffSeconds)) {
    std::printf("bsdiff on 64 MiB took more than a minute (or failed): using 16 MiB\n");
    size = 16u << 20;
    if (!TimedBsdiff(folder, size, &oldData, &newData, &standard, &diffSeconds)) return 1;
  }
  std::printf("file %zu MiB, new %zu bytes, standard patch %zu bytes, bsdiff %.1f s\n", size >> 20, newData.size(),
              standard.size(), diffSeconds);

  // The bzip2 share of the standard patch: decoding its three blocks with libbz2.
  const uint64_t c = ReadU64(&standard[8]), d = ReadU64(&standard[16]);
  Bytes control, diff, extra;
  const double bunzipSeconds = Best(3, [&] {
    PatchWriter::Bunzip(&standard[32], c, &control);
    PatchWriter::Bunzip(&standard[32 + c], d, &diff);
    PatchWriter::Bunzip(&standard[32 + c + d], standard.size() - 32 - c - d, &extra);
  });
  Bytes converted;
  if (!PatchWriter::ConvertStandardBsdiff(standard, &converted)) return 1;

  const uint32_t newSize = static_cast<uint32_t>(newData.size());
  Bytes out(newSize);
  bool ok = true;
  const double oursSeconds = Best(5, [&] {
    ok &= Kestrune::Patch::ApplyBsdiff(converted.data(), static_cast<uint32_t>(converted.size()), out.data(), newSize,
                                       oldData.data(), static_cast<uint32_t>(oldData.size()));
  });
  if (!ok || out != newData) {
    std::printf("ApplyBsdiff gave a wrong result\n");
    return 1;
  }
  const Bytes packed = PatchWriter::EncodeRunLength(converted, 0);
  const Bytes bsd0 = PatchWriter::MakePtch(Kestrune::Patch::kTagBSD0, packed, oldData, newData);
  const double bsd0Seconds = Best(5, [&] {
    ok &= ApplyPatchFromBuffer(bsd0.data(), static_cast<uint32_t>(bsd0.size()), out.data(), newSize, oldData.data(),
                               static_cast<uint32_t>(oldData.size()));
  });
  if (!ok || out != newData) return 1;

  // The outside tool on the same inputs (process start and file IO included).
  const std::string bspatch = "bspatch '" + folder + "/old.bin' '" + folder + "/bspatch.out' '" + folder +
                              "/patch.bsdiff'";
  const double bspatchSeconds = Best(3, [&] { ok &= std::system(bspatch.c_str()) == 0; });
  Bytes theirs;
  if (!ok || !PatchWriter::ReadFile(folder + "/bspatch.out", &theirs) || theirs != newData) return 1;

  // Floor: copy the new file once and add the old bytes over the difference length once.
  const size_t addLength = diff.size() < oldData.size() ? diff.size() : oldData.size();
  const double floorSeconds = Best(5, [&] {
    std::memcpy(out.data(), diff.data(), newSize < diff.size() ? newSize : diff.size());
    uint8_t* o = out.data();
    const uint8_t* a = oldData.data();
    for (size_t i = 0; i < addLength; ++i) o[i] = static_cast<uint8_t>(o[i] + a[i]);
  });
  if (std::system(("rm -rf '" + folder + "'").c_str()) != 0) std::printf("could not remove %s\n", folder.c_str());

  const double mb = newSize / 1e6;
  std::printf("ApplyBsdiff      %.3f s  (%.0f MB/s)\n", oursSeconds, mb / oursSeconds);
  std::printf("PTCH BSD0 apply  %.3f s  (%.0f MB/s)\n", bsd0Seconds, mb / bsd0Seconds);
  std::printf("bspatch          %.3f s  (bzip2 decoding of its blocks %.3f s)\n", bspatchSeconds, bunzipSeconds);
  std::printf("floor            %.3f s  (memcpy + byte add)\n", floorSeconds);
  std::printf("ratio ApplyBsdiff / bspatch = %.3f\n", oursSeconds / bspatchSeconds);
  std::printf("ratio ApplyBsdiff / (bspatch - bzip2 share) = %.3f\n", oursSeconds / (bspatchSeconds - bunzipSeconds));
  std::printf("ratio bzip2 share / bspatch = %.3f\n", bunzipSeconds / bspatchSeconds);
  std::printf("ratio PTCH BSD0 apply / bspatch = %.3f\n", bsd0Seconds / bspatchSeconds);
  std::printf("ratio ApplyBsdiff / floor = %.3f\n", oursSeconds / floorSeconds);
  return 0;
}
