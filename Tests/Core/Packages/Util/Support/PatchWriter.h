// Test-side patch writer: builds chunked and legacy patches byte by byte from their layouts, packs
// data in the patch run-length format, and converts the output of a standard `bsdiff` tool (bzip2
// blocks, 64-bit fields) into this system's BSDIFF40 layout. Shared by the tests, the fuzz seed maker
// and the benchmark.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Util/PatchRanges.h"

namespace PatchWriter {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU32At(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void PutTag(Bytes& out, uint32_t tag) { PutU32(out, tag); }

// 32-bit sign-magnitude.
inline uint32_t SignMagnitude(int64_t v) {
  return v < 0 ? (0x80000000u | static_cast<uint32_t>(-v)) : static_cast<uint32_t>(v);
}

struct Triple {
  int64_t add, copy, seek;
};

// BSDIFF40 data of this system's layout from its three blocks.
inline Bytes MakeBsdiff(const std::vector<Triple>& triples, const Bytes& diff, const Bytes& extra, uint32_t newSize,
                        const Bytes& controlTail = {}) {
  Bytes control;
  for (const Triple& t : triples) {
    PutU32(control, SignMagnitude(t.add));
    PutU32(control, SignMagnitude(t.copy));
    PutU32(control, SignMagnitude(t.seek));
  }
  Append(control, controlTail);
  Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  PutU64(out, control.size());
  PutU64(out, diff.size());
  PutU64(out, newSize);
  Append(out, control);
  Append(out, diff);
  Append(out, extra);
  return out;
}

// Run-length packing: size field = length + s, then literal runs and zero runs of 1 to 128 bytes.
inline Bytes EncodeRunLength(const Bytes& data, uint32_t s) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(data.size()) + s);
  size_t i = 0;
  while (i < data.size()) {
    size_t n = 0;
    if (data[i] == 0) {
      while (i + n < data.size() && data[i + n] == 0 && n < 128) ++n;
      out.push_back(static_cast<uint8_t>(n - 1));
    } else {
      while (i + n < data.size() && n < 128 && !(data[i + n] == 0 && i + n + 1 < data.size() && data[i + n + 1] == 0))
        ++n;
      out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      out.insert(out.end(), data.begin() + i, data.begin() + i + n);
    }
    i += n;
  }
  return out;
}

inline void MD5Of(const Bytes& data, uint8_t* digest) {
  Kestrune::Hash::MD5(digest, data.data(), static_cast<uint32_t>(data.size()));
}

struct PtchOptions {
  Bytes betweenMD5AndXfrm;  // raw bytes of extra chunks placed before "XFRM"
  bool omitMD5 = false;
  bool omitXfrm = false;
};

// A chunked patch: "PTCH", "MD5_", optional chunks, "XFRM" with the transform tag and data.
inline Bytes MakePtch(uint32_t transform, const Bytes& data, const Bytes& source, const Bytes& target,
                      const PtchOptions& options = {}) {
  Bytes out;
  PutTag(out, Kestrune::Patch::kTagPTCH);
  PutU32(out, 0);  // filled in below
  PutU32(out, static_cast<uint32_t>(source.size()));
  PutU32(out, static_cast<uint32_t>(target.size()));
  if (!options.omitMD5) {
    PutTag(out, Kestrune::Patch::kTagMD5);
    PutU32(out, 40);
    uint8_t digest[16];
    MD5Of(source, digest);
    out.insert(out.end(), digest, digest + 16);
    MD5Of(target, digest);
    out.insert(out.end(), digest, digest + 16);
  }
  Append(out, options.betweenMD5AndXfrm);
  if (!options.omitXfrm) {
    PutTag(out, Kestrune::Patch::kTagXFRM);
    PutU32(out, static_cast<uint32_t>(12 + data.size()));
    PutTag(out, transform);
    Append(out, data);
  }
  PutU32At(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

// A legacy patch: the 24-byte header and the transform data.
inline Bytes MakeLegacy(uint8_t flag, const Bytes& data, const Bytes& source, uint32_t targetSize,
                        uint16_t headerSize = 24, uint8_t version = 4) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(headerSize));
  out.push_back(static_cast<uint8_t>(headerSize >> 8));
  out.push_back(version);
  out.push_back(flag);
  PutU32(out, Kestrune::Hash::CRC32(0, source.data(), source.size()));
  PutU32(out, static_cast<uint32_t>(source.size()));
  PutU32(out, targetSize);
  PutU32(out, 0);
  PutU32(out, 0);
  Append(out, data);
  return out;
}

// ---- Application in ranges ----

// Reads an old file held in a vector, for the ranged application.
inline bool ReadOld(void* context, uint64_t offset, void* destination, uint32_t count) {
  const Bytes& old = *static_cast<const Bytes*>(context);
  if (offset > old.size() || count > old.size() - offset) return false;
  if (count != 0) std::memcpy(destination, old.data() + offset, count);
  return true;
}

// BSDIFF40 data (run-length packed with s when packed) applied range by range, each range made on its
// own, in reverse order; false where the plan refuses the data.
inline bool ApplyBsdiffInRanges(const uint8_t* data, uint32_t length, bool packed, uint32_t s, const Bytes& old,
                                uint32_t newSize, uint32_t range, Bytes* out) {
  Kestrune::Patch::BsdiffData bsdiff;
  Kestrune::Patch::BsdiffRangePlan plan;
  if (!bsdiff.Open(data, length, packed, s) || !plan.Make(bsdiff, newSize, range)) return false;
  out->assign(newSize, 0xCC);
  for (uint32_t index = plan.RangeCount(); index-- > 0;) {
    const uint64_t at = uint64_t{index} * range;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(range, newSize - at));
    if (!plan.Apply(bsdiff, at, out->data() + at, count, ReadOld, const_cast<Bytes*>(&old),
                    static_cast<uint32_t>(old.size()))) {
      return false;
    }
  }
  return true;
}

// A whole patch of a BSDIFF40 transform applied so (after its source check, read in pieces); false
// where the patch, its check or its plan refuses.
inline bool ApplyPatchInRanges(const Bytes& patch, const Bytes& old, uint32_t range, Bytes* out) {
  Kestrune::Patch::Patch* p = CreatePatchFromBuffer(patch.data(), static_cast<uint32_t>(patch.size()));
  if (p == nullptr) return false;
  const uint32_t code = p->GetTransformType();
  const bool legacy = dynamic_cast<Kestrune::Patch::LegacyPatch*>(p) != nullptr;
  uint32_t length = 0;
  const uint8_t* data = p->GetTransformData(&length);
  const bool ok = (code == Kestrune::Patch::kTagBSDP || code == Kestrune::Patch::kTagBSD0) && data != nullptr &&
                  (!legacy || (patch.size() >= Kestrune::Patch::kBsdiffHeaderSize && old.size() == p->GetSourceSize())) &&
                  p->VerifyReading(ReadOld, const_cast<Bytes*>(&old), static_cast<uint32_t>(old.size()), nullptr) &&
                  ApplyBsdiffInRanges(data, length, code == Kestrune::Patch::kTagBSD0, legacy ? 24 : 0, old,
                                      p->GetTargetSize(), range, out);
  delete p;
  return ok;
}

// ---- Standard bsdiff output ----

inline int64_t ReadOfft(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  const int64_t magnitude = static_cast<int64_t>(v & 0x7FFFFFFFFFFFFFFFull);
  return (v >> 63) ? -magnitude : magnitude;
}

inline bool Bunzip(const uint8_t* data, size_t size, Bytes* out) {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
  out->assign(size * 4 + 4096, 0);
  s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  s.avail_in = static_cast<unsigned>(size);
  size_t produced = 0;
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    if (produced == out->size()) out->resize(out->size() * 2);
    s.next_out = reinterpret_cast<char*>(out->data() + produced);
    s.avail_out = static_cast<unsigned>(out->size() - produced);
    rc = BZ2_bzDecompress(&s);
    produced = out->size() - s.avail_out;
    if (rc == BZ_OK && s.avail_in == 0 && s.avail_out != 0) break;  // input ended without the stream end
  }
  BZ2_bzDecompressEnd(&s);
  out->resize(produced);
  return rc == BZ_STREAM_END;
}

// Converts a standard BSDIFF40 file (bzip2 blocks, 24-byte triples of 64-bit sign-magnitude numbers)
// into this system's layout. False when the input is not such a file or a number does not fit 31 bits.
inline bool ConvertStandardBsdiff(const Bytes& in, Bytes* out) {
  if (in.size() < 32 || std::memcmp(in.data(), "BSDIFF40", 8) != 0) return false;
  const int64_t controlLength = ReadOfft(in.data() + 8);
  const int64_t diffLength = ReadOfft(in.data() + 16);
  const int64_t newSize = ReadOfft(in.data() + 24);
  if (controlLength < 0 || diffLength < 0 || newSize < 0 || newSize >= (1ll << 31)) return false;
  if (static_cast<uint64_t>(32 + controlLength + diffLength) > in.size()) return false;
  Bytes control, diff, extra;
  const uint8_t* base = in.data() + 32;
  if (!Bunzip(base, controlLength, &control) || !Bunzip(base + controlLength, diffLength, &diff) ||
      !Bunzip(base + controlLength + diffLength, in.size() - 32 - controlLength - diffLength, &extra))
    return false;
  if (control.size() % 24 != 0) return false;
  std::vector<Triple> triples;
  for (size_t i = 0; i < control.size(); i += 24) {
    Triple t{ReadOfft(&control[i]), ReadOfft(&control[i + 8]), ReadOfft(&control[i + 16])};
    for (int64_t v : {t.add, t.copy, t.seek})
      if (v >= (1ll << 31) || v <= -(1ll << 31)) return false;
    triples.push_back(t);
  }
  *out = MakeBsdiff(triples, diff, extra, static_cast<uint32_t>(newSize));
  return true;
}

inline bool ReadFile(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

inline bool WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// Runs the outside `bsdiff` on two files in folder and returns its standard patch.
inline bool RunBsdiff(const std::string& folder, const Bytes& oldData, const Bytes& newData, Bytes* standard) {
  const std::string oldPath = folder + "/old.bin", newPath = folder + "/new.bin", patchPath = folder + "/patch.bsdiff";
  if (!WriteFile(oldPath, oldData) || !WriteFile(newPath, newData)) return false;
  const std::string command = "bsdiff '" + oldPath + "' '" + newPath + "' '" + patchPath + "'";
  if (std::system(command.c_str()) != 0) return false;
  return ReadFile(patchPath, standard);
}

// The chunked BSDIFF40 patch from oldData to newData, made by the outside `bsdiff` in folder.
inline bool MakeBsdiffPatch(const std::string& folder, const Bytes& oldData, const Bytes& newData, Bytes* patch) {
  Bytes standard, converted;
  if (!RunBsdiff(folder, oldData, newData, &standard) || !ConvertStandardBsdiff(standard, &converted)) return false;
  *patch = MakePtch(Kestrune::Patch::kTagBSDP, converted, oldData, newData);
  return true;
}

// Deterministic generator for test data.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// An "old file" of structured records (like a game data table: names, counters, small floats) and a
// realistic next version: some records edited, counters bumped, a block inserted, a block removed.
inline Bytes MakeOldFile(size_t size, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    char record[64];
    const int n = std::snprintf(record, sizeof record, "item_%06u hp=%u dmg=%u.%02u flags=%08x\n",
                                static_cast<unsigned>(rng.Next() % 1000000), static_cast<unsigned>(rng.Next() % 5000),
                                static_cast<unsigned>(rng.Next() % 300), static_cast<unsigned>(rng.Next() % 100),
                                static_cast<unsigned>(rng.Next()));
    out.insert(out.end(), record, record + n);
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(rng.Next() % 7 == 0 ? rng.Next() : 0));
  }
  out.resize(size);
  return out;
}

inline Bytes MakeNewFile(const Bytes& old, uint64_t seed) {
  Rng rng(seed);
  Bytes out = old;
  // Scattered small edits: about one changed byte per 2 KiB, in place (a bumped counter, a flag).
  for (size_t i = 0; i < out.size() / 2048; ++i) out[rng.Next() % out.size()] += static_cast<uint8_t>(1 + rng.Next() % 3);
  // A removed block and an inserted block of new content.
  if (out.size() > 64) {
    const size_t at = rng.Next() % (out.size() / 2), length = out.size() / 64;
    out.erase(out.begin() + at, out.begin() + at + length);
    Bytes inserted(out.size() / 50 + 1);
    for (auto& b : inserted) b = static_cast<uint8_t>(rng.Next());
    out.insert(out.begin() + out.size() / 2 + rng.Next() % (out.size() / 4), inserted.begin(), inserted.end());
  }
  return out;
}

// The fixed old file of the patch fuzz targets (their seeds are patches of it).
inline Bytes FuzzOldFile() {
  Bytes old(256);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 37 + 11);
  return old;
}

}  // namespace PatchWriter
