// Three small records of the streamed-archive filling: the per-block MD5 digests of an archive's files
// ("-md5.lst"), the list of files that patch archives can make ("installerpatch.lst"), and one bit field
// per archive path.
//
// None of them locks: each is filled on one thread before its readers run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "Kestrune/Sys/BitField.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

// Largest "-md5.lst" body that is read (digests of archives far beyond the 4 GiB entries a chain takes).
inline constexpr uint64_t kMaxMD5ListBodySize = 256ull << 20;

class MD5List {
 public:
  struct Group {
    uint32_t count = 0;
    const uint8_t* digests = nullptr;  // count 16-byte digests, inside the list's block
    // What the digests take behind the file's stored bytes in the archive.
    uint64_t Bytes() const { return uint64_t{count} * 16; }
  };

  MD5List() = default;
  ~MD5List() { Clear(); }
  MD5List(const MD5List&) = delete;
  MD5List& operator=(const MD5List&) = delete;

  // Empties the list, then reads the named list file of the archive (a missing file leaves it empty).
  InstallerStatus Load(ArchiveHandle archive, const char* name);
  // The digests of the key; {0, null} when the key has none.
  Group Find(uint32_t key) const;
  void Clear();
  bool IsEmpty() const { return groups_.empty(); }
  size_t GetGroupCount() const { return groups_.size(); }

  // Takes over the body (size bytes from the core allocator) and indexes its groups until digestCount digests are seen.
  // false (the list left empty) when the groups run past the body or end before that many digests.
  bool AdoptBody(uint8_t* body, uint64_t size, uint32_t digestCount);
  // The whole file image: the 12-byte header, then the body. false (the list left empty) for a header
  // whose body is not all there, or a damaged body.
  bool ParseImage(const uint8_t* bytes, uint64_t size);

 private:
  std::map<uint32_t, Group> groups_;
  uint8_t* block_ = nullptr;
};

// The counts of a 12-byte list header and the body size they give, checked against the bytes available
// behind the header and the largest body read.
bool CheckMD5ListHeader(const uint8_t* header, uint64_t available, uint64_t* bodySize, uint32_t* digestCount);

// The one list of the process.
MD5List& GetMD5List();
// Reads name (or its fallback name) of the archive into the list.
InstallerStatus ReadInterleavedMD5List(MD5List& list, ArchiveHandle archive, const char* name);

struct InstallerPatchEntry {
  std::array<uint8_t, 16> keyMD5{};
  std::array<uint8_t, 16> baseMD5{};
  std::array<uint8_t, 16> patchMD5{};
  std::string baseName;
  std::string patchName;
};

class InstallerPatchList {
 public:
  // Loads "installerpatch.lst" of the patch archive and adds its entries (a later line wins).
  InstallerStatus Read(ArchiveHandle archive);
  // Adds the entries of a list text.
  InstallerStatus Parse(const char* text, uint32_t size);
  bool Find(const uint8_t* md5, InstallerPatchEntry& out) const;
  size_t GetCount() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  std::map<std::array<uint8_t, 16>, InstallerPatchEntry> entries_;
};

// The list the installer state keeps.
InstallerPatchList& GetInstallerPatchListObject();

// A field of 32 hexadecimal digits as 16 bytes; any other length gives 16 zero bytes.
std::array<uint8_t, 16> ParseMD5Field(const std::string& text);

// One field per archive path (compared case-sensitively), with the bit count it was made for.
struct RegisteredBitField {
  Kestrune::BitField field;
  uint32_t bitCount = 0;
};
using BitFieldRegistry = std::map<std::string, RegisteredBitField>;
BitFieldRegistry& GetBitFieldRegistry();
// 0 when no field has the name, or for a bit outside the field.
int GetBitFieldBit(BitFieldRegistry& registry, const std::string& name, uint32_t bit);
// Makes the field (bitCount bits) on first use. A bit outside the field is not set (false).
bool SetBitFieldBit(BitFieldRegistry& registry, const std::string& name, uint32_t bit, uint32_t bitCount);
void ClearBitFields(BitFieldRegistry& registry);
