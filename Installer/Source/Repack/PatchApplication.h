// Patch application: turns the bytes of one patch file and the bytes of the file it patches (the
// source) into the bytes of the patched file, all in memory. The patch formats belong to the archive
// library; here the transform code decides how a patch is applied, the output is sized and the
// errors are worded. Bytes that are no patch at all are the new file itself.
//
// Transform codes (four ASCII letters, read little-endian in file order):
//   "BSD0", "BSDP", "COUP"  the source is verified, then the patch object applies itself
//   "COPY"                  the transform data is the whole new file
//   "CPOG"                  the transform data is the whole new file as Ogg Vorbis, installed as WAV
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Util/Patch.h"
#include "Status/InstallerStatus.h"

namespace VLUpdate {

// Applies the patch to the source into output. name (the patch file's) is only used in messages.
InstallerStatus ApplyPatch(const char* name, const unsigned char* source, uint32_t sourceSize, const unsigned char* patch,
                           uint32_t patchSize, Kestrune::Util::Buffer<0, unsigned char>& output);
// Applies one patch object by its transform code; output already holds the target size.
InstallerStatus PTCApply(const char* name, Kestrune::Patch::Patch* patch, Kestrune::Util::Buffer<0, unsigned char>& output,
                         const unsigned char* source, uint32_t sourceSize);
// Verification and application by the patch object itself.
InstallerStatus PTCApply_BSDiff(const char* name, Kestrune::Patch::Patch* patch,
                                Kestrune::Util::Buffer<0, unsigned char>& output, const unsigned char* source,
                                uint32_t sourceSize);
// The failure of a patch that its object refused (a source that does not match, damaged data); reason
// is the object's own text.
InstallerStatus PatchApplicationFailed(const char* name, const std::string& reason);
// Copies the transform data, which must hold the whole target.
InstallerStatus PTCApply_Copy(const char* name, Kestrune::Patch::Patch* patch, Kestrune::Util::Buffer<0, unsigned char>& output);
// true when the bytes form a patch whose application reads the source (every code but "COPY" and
// "CPOG").
bool PatchNeedsSourceData(const unsigned char* patch, uint32_t patchSize);
// The old-style patch whose header stands in the first bytes of a file of size bytes read through read
// (the object holds only the header); null when they are no such header, or (readFailed set) could not
// be read.
std::unique_ptr<Kestrune::Patch::Patch> LegacyPatchOfHeader(Kestrune::Patch::ChunkReadFunction read, void* context,
                                                            uint32_t size, bool* readFailed);
// true when a file of size bytes, read through read(context, offset, destination, count), is surely no
// patch: the patch reader, given the whole file, would refuse it. Only the chunk headers the search for
// a "PTCH" chunk steps over and the first bytes are read. false for a patch, and for a file with a
// "PTCH" chunk that the reader would look into further.
bool IsSurelyNoPatch(Kestrune::Patch::ChunkReadFunction read, void* context, uint32_t size);

}  // namespace VLUpdate
