// The installer's owning wrappers of the archive library: VKAArchive (an open archive), VKAEnumerator
// (an enumeration of an archive's files) and VKAFile (a file opened in the open archives). Each holds
// one handle, releases it when it is closed or destroyed, and turns the library's results and last
// errors into an InstallerStatus whose message names the failing method.
//
// Failures are code 3; their Action is the generic error (109) or the file error {108, ""}. Paths in
// messages are in '/' form; archives are named by their display name ("<any>" for none, "<unknown>"
// when the name cannot be read). A wrapper is used by one thread at a time and is not copied.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

namespace Kestrune::Vekka {
class Enumerator;
}  // namespace Kestrune::Vekka

class VKAArchive {
 public:
  VKAArchive() = default;
  ~VKAArchive();
  VKAArchive(const VKAArchive&) = delete;
  VKAArchive& operator=(const VKAArchive&) = delete;

  bool IsOpen() const { return handle_ != 0; }
  ArchiveHandle GetHandle() const { return handle_; }

  // Opens the archive at path (the disk flag 0x8000 is added). An archive already held stays open and
  // the call fails.
  InstallerStatus Open(const char* path, uint32_t priority, uint32_t flags);
  // Opens the disk file through the media stack, its stream cipher keyed with the bytes (none for a
  // length of 0), then the archive over it.
  InstallerStatus OpenWithKey(const char* path, const uint8_t* key, int32_t keyLength, uint32_t priority,
                              uint32_t flags);
  // Closes (writing pending changes back); the handle is cleared whatever the result. Success without
  // a handle.
  InstallerStatus Close();

 private:
  InstallerStatus AlreadyOpen(const char* path) const;

  ArchiveHandle handle_ = 0;
};

class VKAEnumerator {
 public:
  VKAEnumerator() = default;
  ~VKAEnumerator();
  VKAEnumerator(const VKAEnumerator&) = delete;
  VKAEnumerator& operator=(const VKAEnumerator&) = delete;

  InstallerStatus Open(ArchiveHandle archive, const char* mask, uint32_t flags);
  // The next entry: a file (isDeleteMarker false) or a delete marker (true); an empty name at the end,
  // with isDeleteMarker unchanged. Any other answer of the library is an error, name and flag unchanged.
  InstallerStatus Enumerate(std::string& name, bool& isDeleteMarker);
  InstallerStatus GetNext(std::string& name);
  InstallerStatus Close();

 private:
  Kestrune::Vekka::Enumerator* enumerator_ = nullptr;
  ArchiveHandle archive_ = 0;
};

class VKAFile {
 public:
  using MD5 = std::array<uint8_t, 16>;

  VKAFile() = default;
  ~VKAFile();
  VKAFile(const VKAFile&) = delete;
  VKAFile& operator=(const VKAFile&) = delete;

  // Opens name in *archive, or (archive 0) in every open archive; a full path (archive 0) is first
  // tried as a loose file, and refused outside the install folder and the installer's folder
  // (JoinSourcePath).
  static InstallerStatus OpenFromArchive(const char* name, const uint8_t* key, const ArchiveHandle* archive,
                                         uint32_t flags, IOUnit** out);
  // OpenFromArchive, then the new unit gives up its archive: it keeps no closed archive alive, and reads
  // only what its handler is pointed at (a decompress job's stored bytes).
  static InstallerStatus OpenDetached(const char* name, const uint8_t* key, const ArchiveHandle* archive,
                                      uint32_t flags, IOUnit** out);
  // Opens into this wrapper (which must be closed) and remembers the archive given.
  InstallerStatus OpenChecked(const char* name, const uint8_t* key, ArchiveHandle archive);
  InstallerStatus Open(const char* name, ArchiveHandle archive);
  InstallerStatus OpenWithMD5(const char* name, MD5 key);
  // Found: *out = archive, success; not found: code 3 with an empty message and Action 108.
  static InstallerStatus FindInArchive(ArchiveHandle* out, const char* name, const uint8_t* key, ArchiveHandle archive);
  // The unit's size; files of 4 GB or more are refused.
  static InstallerStatus GetUnitSize(uint32_t* out, IOUnit* unit);
  InstallerStatus GetFileSize(uint32_t* out) const { return GetUnitSize(out, unit_); }
  InstallerStatus Read(uint32_t count, void* buffer);
  // Loads a whole file into buffer; a failed read leaves it empty, a failed open or size as it was.
  static InstallerStatus LoadFileFromArchive(const char* name, ArchiveHandle archive,
                                             Kestrune::Util::Buffer<0, uint8_t>& buffer);
  static InstallerStatus LoadFile(const char* name, Kestrune::Util::Buffer<0, uint8_t>& buffer) {
    return LoadFileFromArchive(name, 0, buffer);
  }
  // LoadFileFromArchive by the name the patch compiler knows it by.
  static InstallerStatus LoadFileWithFlags(const char* name, ArchiveHandle archive,
                                           Kestrune::Util::Buffer<0, uint8_t>& buffer) {
    return LoadFileFromArchive(name, archive, buffer);
  }

  MD5 GetMD5() const;
  uint32_t GetChecksum() const { return IOUnit::GetCRC(unit_); }
  std::string GetName() const;
  // The path of the file's archive; "<unknown>" for none.
  std::string GetArchiveName() const;
  IOUnit* GetHandle() const { return unit_; }
  bool IsOpen() const { return unit_ != nullptr; }
  InstallerStatus Close();

 private:
  ArchiveHandle archive_ = 0;
  IOUnit* unit_ = nullptr;
};
