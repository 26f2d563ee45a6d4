// Decoding ahead: the compressed files that the copy-patches of an archive scope take whole from
// that archive are decoded on threads of their own as soon as the archive is opened, while the
// operations before them run (which, between their waits, keep few processors busy). A copy-patch
// that finds its file decoded goes straight on to its patch step, compression and write; one that
// finds nothing (not decoded yet, decoding, failed, or beyond the limits) reads and decodes it on the
// pools as before, which also reports any error. Nothing is written here and no status is reported:
// a decode ahead only saves the time of the one that would come later.
//
// The bytes decoded are checked against the digests the archive records, as the pools' decode checks
// them. They are held until taken, and never past the archive: before the installer state closes an
// archive, the files still waiting are dropped and the decodes running on it are waited for. Only files
// whose stored bytes are on the machine are decoded ahead (a streamed archive's others are fetched in
// the install's order), and never more than an eighth of the byte budget is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Repack/InstallJob.h"

class FileOperation;

namespace DecodeAhead {

// The most plain bytes held decoded ahead at once, and the largest file decoded ahead.
constexpr uint64_t kHeldBytes = 64ull << 20;
constexpr uint64_t kLargestFile = 16ull << 20;

// After the executing phase has run operations[index]: when it opened an archive, its scope's
// copy-patches that take a compressed file of that archive have their files decoded ahead.
void AfterOperation(const std::vector<FileOperation*>& operations, size_t index);
// Before the installer state closes archive: nothing decoded ahead of it stays, and no decode still
// reads it.
void BeforeArchiveClose(ArchiveHandle archive);

// The plain bytes of path decoded ahead from archive (taken: a second call finds nothing); null when
// they are not ready.
Kestrune::Jobs::RefPtr<ManagedBuffer> Take(ArchiveHandle archive, const std::string& path);

// For tests: files decoded ahead and not taken, files waiting or decoding, and files taken so far.
size_t CountReady();
size_t CountPending();
uint64_t CountTaken();
// For tests: waits until no file waits or decodes.
void WaitForDecodes();

}  // namespace DecodeAhead
