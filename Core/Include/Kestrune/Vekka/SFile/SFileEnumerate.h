// Enumerating the files and folders of an archive under a folder, one name per call.
//
// Archive files are listed from the archive's name list, so only named files can be listed; folders
// are derived from the names (an archive has no folder entries). A folder archive (an archive opened
// over a folder on disk) is listed from the disk. The mask names a folder ('/' or '\\' separators, no
// wildcards); an empty or null mask means the whole archive. Names of the archive match the mask
// ignoring ASCII case.
//
// Returned names are relative to the mask's folder, use '\\' as separator and are NUL-terminated. They
// come from archives and are outside input: join them under a root with JoinPathContained before they
// reach the disk.
//
// An enumerator belongs to one thread at a time. An archive enumerator holds a reference to its archive
// and a use of its name list until it is closed; each call reads the name list under the archive's
// lock, so files may be created or removed meanwhile (they may or may not be listed).
#pragma once

#include <cstdint>

#include "Kestrune/Vekka/SFile/SFile.h"

namespace Kestrune::Vekka {
class Enumerator;
}  // namespace Kestrune::Vekka

// Flags of SFileOpenArchiveEnumerator; at least one of kEnumerateFiles and kEnumerateFolders.
enum SFileEnumerateFlags : uint32_t {
  kEnumerateRecursive = 0x1,       // names at any depth below the mask (otherwise direct children only)
  kEnumerateFiles = 0x2,
  kEnumerateFolders = 0x4,
  kEnumerateDeleteMarkers = 0x8,   // archive enumerators only
  kEnumerateBlockOrder = 0x10,     // archive files in block-table order (otherwise name-list order)
};

// Results of SFileEnumeratorNext.
enum SFileEnumerateResult : uint32_t {
  kEnumerateEnd = 0,
  kEnumerateEndIncomplete = 1,  // the end, and some files of the archive could not be listed (unnamed)
  kEnumerateFile = 2,
  kEnumerateFolder = 3,
  kEnumerateDeleteMarker = 4,
  kEnumerateBufferTooSmall = 6, // the name did not fit; the enumeration is over
};

// Opens an enumerator over the archive's files below mask. False (and *out null) for an invalid
// handle, when neither files nor folders are asked for (87), for a folder archive whose folder is
// missing or whose mask would leave it (161), and, in name-list order, when the archive's names are
// incomplete.
bool SFileOpenArchiveEnumerator(ArchiveHandle archive, const char* mask, uint32_t flags,
                                Kestrune::Vekka::Enumerator** out);
// The next entry: its name in buffer (size bytes) and a SFileEnumerateResult.
uint32_t SFileEnumeratorNext(Kestrune::Vekka::Enumerator* enumerator, char* buffer, uint32_t size);
// Ends the enumeration (null accepted); always true.
bool SFileCloseArchiveEnumerator(Kestrune::Vekka::Enumerator* enumerator);
