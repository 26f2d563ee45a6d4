// Delta files and chains of patch archives for the delta tests and fuzz targets: chunked BSDIFF40
// patches between versions of a file, delta files (header + patch), and archives opened over them with
// the MD5 of their one entry set, as "(attributes)" would give it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Vekka/SFile/SFileArchive.h"
#include "ArchiveImageBuilder.h"

namespace DeltaTest {

using VekkaTest::Bytes;

inline void Digest(const Bytes& data, uint8_t* out) {
  Kestrune::Hash::MD5(out, data.data(), static_cast<uint32_t>(data.size()));
}

// A chunked patch from one version to the next: one BSDIFF40 triple (add over the common length,
// copy the rest from the extra block). sourceForMD5 is the text whose MD5 the patch names as its source.
inline Bytes MakePatch(const Bytes& from, const Bytes& to, const Bytes* sourceForMD5 = nullptr,
                       const Bytes* targetForMD5 = nullptr) {
  const size_t common = std::min(from.size(), to.size());
  Bytes diff(common);
  for (size_t i = 0; i < common; ++i) diff[i] = static_cast<uint8_t>(to[i] - from[i]);
  Bytes extra(to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
  const Bytes bsdiff = PatchWriter::MakeBsdiff({{static_cast<int64_t>(common), static_cast<int64_t>(extra.size()), 0}},
                                               diff, extra, static_cast<uint32_t>(to.size()));
  return PatchWriter::MakePtch(Kestrune::Patch::kTagBSDP, bsdiff, sourceForMD5 ? *sourceForMD5 : from,
                               targetForMD5 ? *targetForMD5 : to);
}

// The stored bytes of a delta file: the 28-byte header and the patch.
inline Bytes DeltaStored(const Bytes& patch) {
  Bytes out(System_Vekka::kDeltaHeaderSize);
  uint8_t md5[16];
  Digest(patch, md5);
  System_Vekka::EncodeDeltaHeader(static_cast<uint32_t>(patch.size()), md5, out.data());
  out.insert(out.end(), patch.begin(), patch.end());
  return out;
}

// A version of a file derived from the one before: a few bytes changed, some appended.
inline Bytes NextVersion(const Bytes& before, uint32_t seed, size_t grow) {
  Bytes out = before;
  for (size_t i = seed % 97; i < out.size(); i += 331) out[i] = static_cast<uint8_t>(out[i] + seed + 1);
  for (size_t i = 0; i < grow; ++i) out.push_back(static_cast<uint8_t>((i * 7 + seed) & 0xFF));
  return out;
}

inline constexpr uint32_t kDeltaFlags = System_Vekka::kFileExists | System_Vekka::kFilePatch;

// Sets the MD5 (and the patch bit) of an archive's entry, as "(attributes)" would.
inline void SetEntryMD5(ArchiveHandle handle, uint32_t blockIndex, const uint8_t* md5) {
  System_Vekka::SFileArchive* archive = System_Vekka::GetArchivePtr(handle, false);
  if (!archive || !System_Vekka::LoadArchiveTables(archive)) return;
  System_Vekka::VKAFileEntry entry;
  if (!System_Vekka::GetFileEntry(archive, blockIndex, &entry)) return;
  std::memcpy(entry.md5, md5, 16);
  entry.patchBit = (entry.flags & System_Vekka::kFilePatch) ? 1 : 0;
  System_Vekka::StoreFileEntry(archive, blockIndex, entry);
  archive->md5Index.clear();
  archive->md5IndexBuilt = 0;
}

}  // namespace DeltaTest
