/*
 * Turns a path into one comparable spelling: absolute, with links resolved, in POSIX form and with
 * ASCII letters lowered. A map shared by all threads under one mutex remembers the answers for
 * paths that begin with a separator, and a failure comes back as an empty string.
 */
#include "Kestrune/Streaming/CanonicalPath.h"

#include <map>
#include <mutex>
#include <string>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"

namespace Kestrune::Streaming {

namespace {

std::mutex gCacheMutex;
std::map<std::string, CoreString>& Cache() {
  static auto* cache = new std::map<std::string, CoreString>();
  return *cache;
}

CoreString Resolve(const char* path) {
  char real[1024];
  File::FileParams p{};
  p.op = File::kOpMakeAbsolutePath;
  p.path = path;
  p.outBuffer = real;
  p.outSize = sizeof real;
  p.resolveLinks = 1;
  if (!File::CallTop(&p) || !real[0]) return CoreString();
  char slash[1024];
  if (!File::ToPosixPathChecked(real, slash, sizeof slash)) return CoreString();
  CoreString out(slash);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

CoreString GetCanonicalPath(const char* path) {
  if (!path || !*path) return CoreString();
  // A relative path's meaning moves with the working directory, so its answer is not kept.
  const bool cacheable = File::IsSeparator(path[0]);
  if (cacheable) {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    auto it = Cache().find(path);
    if (it != Cache().end()) return it->second;
  }
  // Resolved outside the lock; when two threads race, emplace keeps the first entry.
  CoreString canonical = Resolve(path);
  // Failures stay uncached, so a path that appears later can still resolve.
  if (cacheable && !canonical.empty()) {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    Cache().emplace(path, canonical);
  }
  return canonical;
}

}  // namespace Kestrune::Streaming
