// Whether the file system that holds a folder tells names apart by letter case: the stand-in for the
// volume parameters of the desktop platform, which carried a case-sensitive bit.
#pragma once

#include <cstdint>

namespace Kestrune::Platform {

// The file system's type (the statfs magic number) of the volume that holds the folder; 0, or the
// error number when it cannot be asked.
int GetVolumeType(const char* folder, uint64_t* type);

// Whether names in the folder are told apart by letter case: false on file systems that fold case
// (FAT, exFAT, NTFS, HFS) and on folders with the case-folding attribute (ext4, f2fs and others with
// casefold enabled); true otherwise. 0, or the error number when the folder cannot be opened.
int IsFolderCaseSensitive(const char* folder, uint64_t type, bool* caseSensitive);

}  // namespace Kestrune::Platform
