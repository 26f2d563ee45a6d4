// Shared inside the POSIX file layer (File_Posix.cpp, File_PosixNames.cpp, FilePreallocate.cpp).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

struct FolderNames;  // the folded names of one folder (File_PosixFolderIndex.cpp)

// Keeps the folded-name index of a folder current across one of this process's own changes in it:
// Begin (or a lookup that hands this record in) before the change, Added/Removed once it succeeded,
// End (or the destructor) afterwards. Without an index for the folder it does nothing.
class FolderChange {
 public:
  FolderChange() = default;
  ~FolderChange();
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;

  // The folder of entryPath is about to change.
  void Begin(const char* entryPath);
  void Added(const char* entryPath);
  void Removed(const char* entryPath);
  // The change is over: once no other change of the folder is under way, the index takes the
  // folder's new times.
  void End();
  // Used by the lookup: this record holds the folder's index (under the index's lock).
  void Hold(uint64_t device, uint64_t inode, std::shared_ptr<FolderNames> index, const std::string& folder);

 private:
  void Note(const char* entryPath, bool added);

  std::shared_ptr<FolderNames> index_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::string folder_;
};

namespace FolderIndex {
// The entry of folder (whose status the caller has just read) that matches name ignoring ASCII case:
// the exact spelling when it exists, else the first in byte order. Builds the folder's index on first
// use and again when the folder changed behind it. With change, the index is held for a change the
// caller is about to make in the folder.
bool Find(const char* folder, const struct stat& folderStatus, std::string_view name, std::string* match,
          FolderChange* change);
}  // namespace FolderIndex

// Case-insensitive lookup of a path on a case-sensitive file system. Every component that does not
// exist under its exact name is replaced by the entry of its folder that matches it ignoring ASCII case
// (the first in byte order when several do). With parentOnly the last component is kept as given (a
// name about to be created). Writes the result into out and returns true when every component looked
// up exists; false (out as far as it was resolved, the rest as given) otherwise.
// With change, the index of the folder that holds the last component is held for a change there.
bool ResolveCase(const char* path, std::string* out, bool parentOnly, FolderChange* change = nullptr);
// True for the errno values after which a case-insensitive lookup may find the path.
inline bool MayDifferInCase(int error) { return error == ENOENT || error == ENOTDIR; }

// The slash-form path with the fork suffix removed, when path names a resource fork.
bool SplitForkPath(const char* path, std::string* dataPath);

// Converts a modification time to nanoseconds since 2000 (saturating).
uint64_t ToFileTime(int64_t secondsSince1970);

// Tests: with true, enumeration treats every entry as one whose kind the file system does not report
// (as some network and FUSE file systems do), so the fallback that asks for each entry's status runs.
void SetEntryKindsUnreported(bool unreported);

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
