// InstallerFile: the installer's handle on one file on disk, its data fork or, through the path
// followed by "/..namedfork/rsrc", its resource fork. Every operation returns an InstallerStatus with a
// localised message that names the file, so callers pass failures straight on to the install log and
// the error sheets. File data goes through the archive library's IOUnit; Finder information through the
// file layer's AppleDouble sidecar.
//
// The recorded path is in native form ('/' separators); it is empty exactly while no file is open,
// except after CloseSilently, which keeps it until Close. An InstallerFile is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Status/InstallerStatus.h"

class IOUnit;

class InstallerFile {
 public:
  InstallerFile() = default;
  // Closes an open file (its status is dropped).
  ~InstallerFile();

  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  bool IsOpen() const { return !path_.empty(); }
  // The path, or "<unknown>" when none is open.
  std::string GetDisplayName() const;
  const std::string& GetPath() const { return path_; }
  // The archive library's handle of the open file; null when none is open.
  IOUnit* GetHandle() const { return handle_; }

  // Creates the file for reading and writing, truncating an existing one. A file this object already
  // holds is closed first.
  InstallerStatus Create(const char* path);
  // Opens an existing file, for reading and writing when it may be written, else read-only. Fails
  // without touching it when a file is already open.
  InstallerStatus Open(const char* path);
  // Opens the resource fork of the file at path ("<path>/..namedfork/rsrc") like Open.
  InstallerStatus OpenRF(const char* path);

  // Reads count bytes at the current position; the position advances.
  InstallerStatus Read(uint32_t count, void* buffer);
  // Writes count bytes at the current position; the position advances.
  InstallerStatus Overwrite(uint32_t count, const void* buffer);
  // The same on any handle (the message names the handle's file).
  static InstallerStatus OverwriteHandle(IOUnit* handle, uint32_t count, const void* buffer);

  // The file's size; a size above 4,294,967,295 gives a warning and size 4,294,967,295.
  InstallerStatus GetFileSize(uint32_t& size);
  // Sets the file's size.
  InstallerStatus Resize(uint32_t size);

  // Releases the handle and forgets the path. Closing a closed object succeeds.
  InstallerStatus Close();
  // For a stopped install: drops the handle's unwritten data and releases it. The path stays until
  // Close. Always succeeds.
  InstallerStatus CloseSilently();

  // Replaces the Finder flags word of the file's Finder information.
  InstallerStatus SetFinderFlags(uint16_t flags);
  // Replaces the file type and creator codes of the file's Finder information; failures are warnings.
  InstallerStatus SetTypeAndCreator(uint32_t fileType, uint32_t creator);

 protected:
  std::string path_;
  IOUnit* handle_ = nullptr;
};

// The largest file LoadFileIntoBuffer reads whole into memory. Its callers read lists and documents;
// a larger file is refused rather than read in part.
inline constexpr uint32_t kMaxLoadFileIntoBufferSize = 1u << 30;

// Reads the whole file at path into buffer (resized to the file's size; an empty file leaves size 0 and
// no data). A missing file returns the open error and leaves the buffer untouched; a failed read frees
// the data and sets the size to 0; a file above kMaxLoadFileIntoBufferSize is refused with an error.
InstallerStatus LoadFileIntoBuffer(const char* path, Kestrune::Util::Buffer<0, unsigned char>& buffer);
