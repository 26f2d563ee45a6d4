// Shared inside the POSIX file layer (File_Posix.cpp, File_PosixNames.cpp, FilePreallocate.cpp).
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/File.h"

namespace Kestrune::File::Posix {

// A path in slash form, in a buffer sized to the path: the layer never acts on a cut path.
class PathText {
 public:
  explicit PathText(const char* path);
  const char* Get() const { return text_.data; }
  char* Get() { return text_.data; }
  uint32_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }

 private:
  uint32_t length_;
  Util::Buffer<1024, char> text_;
};

// Sets the thread's last error and pushes a file-layer record "format" with the path.
void Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Case-insensitive lookup of a path on a case-sensitive file system. Every component that does not
// exist under its exact name is replaced by the entry of its folder that matches it ignoring ASCII case
// (the first in byte order when several do). With parentOnly the last component is kept as given (a
// name about to be created). Writes the result into out and returns true when every component looked
// up exists; false (out as far as it was resolved, the rest as given) otherwise.
bool ResolveCase(const char* path, std::string* out, bool parentOnly);
// True for the errno values after which a case-insensitive lookup may find the path.
inline bool MayDifferInCase(int error) { return error == ENOENT || error == ENOTDIR; }

// The slash-form path with the fork suffix removed, when path names a resource fork.
bool SplitForkPath(const char* path, std::string* dataPath);

// Converts a modification time to nanoseconds since 2000 (saturating).
uint64_t ToFileTime(int64_t secondsSince1970);

// The layer's operations (handles and data in File_Posix.cpp, names and folders in File_PosixNames.cpp).
bool OpOpen(FileLayer*, FileParams*);
bool OpClose(FileLayer*, FileParams*);
bool OpRead(FileLayer*, FileParams*);
bool OpReadAt(FileLayer*, FileParams*);
bool OpWrite(FileLayer*, FileParams*);
bool OpWriteAt(FileLayer*, FileParams*);
bool OpGetPos(FileLayer*, FileParams*);
bool OpSetPos(FileLayer*, FileParams*);
bool OpSetSize(FileLayer*, FileParams*);
bool OpFlush(FileLayer*, FileParams*);
bool OpSetCacheMode(FileLayer*, FileParams*);
bool OpGetInfo(FileLayer*, FileParams*);  // a path, or the handle when the path is null
bool OpSetAttributes(FileLayer*, FileParams*);

bool OpGetPathType(FileLayer*, FileParams*);
bool OpGetPathInfo(FileLayer*, FileParams*);
bool OpEnumerateDirectory(FileLayer*, FileParams*);
bool OpCreateDirectory(FileLayer*, FileParams*);
bool OpRemoveDirectory(FileLayer*, FileParams*);
bool OpDelete(FileLayer*, FileParams*);
bool OpMove(FileLayer*, FileParams*);
bool OpCopy(FileLayer*, FileParams*);
bool OpIsFileLocked(FileLayer*, FileParams*);
bool OpGetFreeSpace(FileLayer*, FileParams*);
bool OpGetRootLength(FileLayer*, FileParams*);
bool OpIsAbsolutePath(FileLayer*, FileParams*);
bool OpMakeAbsolutePath(FileLayer*, FileParams*);
bool OpGetWorkingDirectory(FileLayer*, FileParams*);
bool OpSetWorkingDirectory(FileLayer*, FileParams*);
bool OpReserved(FileLayer*, FileParams*);
bool OpShutdown(FileLayer*, FileParams*);

}  // namespace Kestrune::File::Posix
