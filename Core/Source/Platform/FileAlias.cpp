#include "FileAlias.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

namespace Kestrune::Platform {
namespace {

constexpr char kMagic[4] = {'K', 'A', 'L', '1'};
constexpr size_t kHeaderSize = 4 + 8 + 8 + 4;

void PutLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetLittleEndian(const uint8_t* data, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
  return value;
}

}  // namespace

bool MakeFileAlias(const char* path, std::vector<uint8_t>& alias) {
  alias.clear();
  if (path == nullptr || *path == '\0') return false;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return false;
  struct stat info {};
  if (stat(resolved, &info) != 0) return false;
  const size_t length = std::strlen(resolved);
  alias.insert(alias.end(), kMagic, kMagic + 4);
  PutLittleEndian(alias, static_cast<uint64_t>(info.st_dev), 8);
  PutLittleEndian(alias, static_cast<uint64_t>(info.st_ino), 8);
  PutLittleEndian(alias, length, 4);
  alias.insert(alias.end(), resolved, resolved + length);
  return true;
}

bool ResolveFileAlias(const uint8_t* data, size_t size, std::string& path) {
  path.clear();
  if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
  const uint64_t length = GetLittleEndian(data + 20, 4);
  if (length == 0 || length != size - kHeaderSize) return false;
  std::string stored(reinterpret_cast<const char*>(data + kHeaderSize), static_cast<size_t>(length));
  if (stored.find('\0') != std::string::npos || stored[0] != '/') return false;
  struct stat info {};
  if (stat(stored.c_str(), &info) != 0) return false;
  path = std::move(stored);
  return true;
}

}  // namespace Kestrune::Platform
