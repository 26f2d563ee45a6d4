// Opens of the file layer that take a descriptor the caller holds instead of looking a path up again.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::File {

// A descriptor that the opens of one path take while an OpenWithDescriptor lives on the thread: the
// POSIX layer's open of exactly that path (in slash form, a resource fork excepted) takes a duplicate of
// the descriptor instead of looking the path up again, so the file opened is the one the descriptor was
// taken on, whatever has been renamed or linked in its place since. A truncating open truncates it.
struct DescriptorForPath {
  int32_t fd;
  const char* path;  // slash form; null: none
};
extern thread_local DescriptorForPath DescriptorOnOpen;

class OpenWithDescriptor {
 public:
  // fd stays the caller's: it is neither taken nor closed.
  OpenWithDescriptor(int32_t fd, const char* path);
  ~OpenWithDescriptor();
  OpenWithDescriptor(const OpenWithDescriptor&) = delete;
  OpenWithDescriptor& operator=(const OpenWithDescriptor&) = delete;

 private:
  DescriptorForPath saved_;
  std::string path_;
};

}  // namespace Kestrune::File
