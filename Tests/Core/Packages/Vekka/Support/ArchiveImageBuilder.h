// Test-only builder of in-memory VKA archive images, until the archive writer exists.
//
// Usage:
//   VekkaTest::ArchiveImageBuilder b;
//   b.SetVersion(3).SetHashCount(16).SetCompressTables(true).SetBitPackedTables(true);
//   b.AddFile("data\\a.txt", Bytes("hello"));                      // plain: stored bytes = data
//   b.AddStoredFile("b.bin", storedBytes, fileSize, flags);         // stored bytes given as they are
//   b.AddFile(spec);                                                // FileSpec with an encode callback
//   std::vector<uint8_t> image = b.Build();
//   const VekkaTest::ImageLayout& l = b.Layout();                   // where everything went
//
// Image layout: [prefix bytes][user-data header + user data, padded to 512][archive header]
//   [file data, in the order added][HetTable record][BetTable record][hash table][block table]
//   [extended block table]. The block table (or the extended table) ends the archive, so the loader's
//   stored-size rule (distance to the next structure) holds for every version.
//
// Extending (for sector layouts): give a FileSpec an `encode` callback; it is called with that FileSpec and
// the archive-relative position of the file's data (file keys with flag 0x00020000 depend on it) and
// returns the stored bytes (sector offset table, sectors, checksum table ...). FileSpec::fileSize is
// the size recorded in the tables. Per-block MD5 digests behind data regions are not laid out.
//
// Hostile images: SetHeaderHook edits the decoded header just before it is encoded (the version 3
// header MD5 is computed after the hook, so edited fields still pass the MD5 check unless
// SetCorruptHeaderMD5 is set). Tables are enciphered with the project's keys and, when asked and when
// it shrinks them, compressed as a zlib block (method byte 0x02) by the compression dispatch; decode
// them with System_SComp::Decompress.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/Format/NameHash.h"

namespace VekkaTest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct FileSpec {
  std::string name;
  Bytes data;                // plain contents (used when encode is empty)
  uint64_t fileSize = 0;     // recorded file size (data.size() for plain files)
  uint32_t flags = System_Vekka::kFileExists;
  uint16_t locale = 0;
  uint8_t platform = 0;
  bool inHashTable = true;   // false: a block entry with no name
  // Stored bytes for a file whose data region starts at archive-relative position `position`.
  std::function<Bytes(const FileSpec& spec, uint64_t position)> encode;
};

struct ImageLayout {
  uint64_t archiveStart = 0;
  uint64_t archiveEnd = 0;
  uint64_t userDataHeaderPos = 0;  // 0 and hasUserData false when none
  bool hasUserData = false;
  uint32_t headerSize = 0;
  // Archive-relative positions.
  uint64_t hashTablePos = 0, blockTablePos = 0, extTablePos = 0, hetTablePos = 0, betTablePos = 0;
  uint32_t hashStoredSize = 0, blockStoredSize = 0, hetStoredSize = 0, betStoredSize = 0;
  bool hashCompressed = false, blockCompressed = false;
  std::vector<uint64_t> filePositions;  // archive-relative data position per block
  std::vector<uint32_t> hashSlots;      // hash-table slot per file (0xFFFFFFFF when not in the table)
  System_Vekka::VKAHeader header;       // as encoded
};

// A zlib block (method byte 0x02) made by the compression dispatch, or empty when the dispatch stored
// the data because zlib could not shrink it.
inline Bytes CompressBlockZlib(const Bytes& data) {
  if (data.empty()) return {};
  Bytes out(data.size());
  uint32_t size = static_cast<uint32_t>(out.size());
  uint8_t needsChecksum = 0;
  const uint16_t list[1] = {System_SComp::MakeListEntry(System_SComp::kMethodZlib)};
  if (!System_SComp::Compress(out.data(), &size, &needsChecksum, data.data(), static_cast<uint32_t>(data.size()), 1,
                              list) ||
      size >= data.size()) {
    return {};
  }
  out.resize(size);
  return out;
}

// Writes width bits of value at bit position pos (bit k = bit k&7 of byte k>>3, LSB first).
inline void PutBits(Bytes& bytes, uint64_t pos, uint32_t width, uint64_t value) {
  for (uint32_t i = 0; i < width; ++i, ++pos) {
    const uint8_t mask = static_cast<uint8_t>(1u << (pos & 7));
    if ((value >> i) & 1)
      bytes[pos >> 3] |= mask;
    else
      bytes[pos >> 3] &= static_cast<uint8_t>(~mask);
  }
}

inline uint32_t BitLength(uint64_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

class ArchiveImageBuilder {
 public:
  ArchiveImageBuilder& SetVersion(uint16_t version, uint32_t headerSize = 0) {
    version_ = version;
    headerSize_ = headerSize;
    return *this;
  }
  ArchiveImageBuilder& SetSectorShift(uint16_t shift) {
    sectorShift_ = shift;
    return *this;
  }
  ArchiveImageBuilder& SetHashCount(uint32_t count) {
    hashCount_ = count;
    return *this;
  }
  // Bytes before the archive (or its user-data header); a multiple of 512 keeps it findable.
  ArchiveImageBuilder& SetPrefix(uint32_t bytes, uint8_t fill = 0xA5) {
    prefix_ = bytes;
    prefixFill_ = fill;
    return *this;
  }
  ArchiveImageBuilder& SetUserData(uint32_t userDataSize) {
    userData_ = true;
    userDataSize_ = userDataSize;
    return *this;
  }
  ArchiveImageBuilder& SetCompressTables(bool on) {
    compressTables_ = on;
    return *this;
  }
  ArchiveImageBuilder& SetExtendedTable(bool on) {
    extTable_ = on;
    return *this;
  }
  // Version 3 only: write a HetTable and a BetTable record as well.
  ArchiveImageBuilder& SetBitPackedTables(bool on) {
    bitPacked_ = on;
    return *this;
  }
  // Added to every data position (to place data beyond 4 GiB in the extended table) without bytes.
  ArchiveImageBuilder& SetExtendedPositionBias(uint16_t high) {
    extHigh_ = high;
    return *this;
  }
  ArchiveImageBuilder& SetHeaderHook(std::function<void(System_Vekka::VKAHeader&)> hook) {
    headerHook_ = std::move(hook);
    return *this;
  }
  ArchiveImageBuilder& SetCorruptHeaderMD5(bool on) {
    corruptMD5_ = on;
    return *this;
  }
  // Raw table hooks: edit the plain table bytes before they are compressed and enciphered.
  ArchiveImageBuilder& SetHashTableHook(std::function<void(Bytes&)> hook) {
    hashHook_ = std::move(hook);
    return *this;
  }
  ArchiveImageBuilder& SetBlockTableHook(std::function<void(Bytes&)> hook) {
    blockHook_ = std::move(hook);
    return *this;
  }
  ArchiveImageBuilder& SetHetDataHook(std::function<void(Bytes&)> hook) {
    hetHook_ = std::move(hook);
    return *this;
  }
  ArchiveImageBuilder& SetBetDataHook(std::function<void(Bytes&)> hook) {
    betHook_ = std::move(hook);
    return *this;
  }

  ArchiveImageBuilder& AddFile(const std::string& name, const Bytes& data,
                               uint32_t flags = System_Vekka::kFileExists) {
    FileSpec f;
    f.name = name;
    f.data = data;
    f.fileSize = data.size();
    f.flags = flags;
    files_.push_back(std::move(f));
    return *this;
  }
  ArchiveImageBuilder& AddStoredFile(const std::string& name, const Bytes& stored, uint64_t fileSize,
                                     uint32_t flags) {
    FileSpec f;
    f.name = name;
    f.fileSize = fileSize;
    f.flags = flags;
    f.encode = [stored](const FileSpec&, uint64_t) { return stored; };
    files_.push_back(std::move(f));
    return *this;
  }
  ArchiveImageBuilder& AddFile(FileSpec spec) {
    files_.push_back(std::move(spec));
    return *this;
  }

  const ImageLayout& Layout() const { return layout_; }

  Bytes Build() {
    using namespace System_Vekka;
    layout_ = ImageLayout{};
    Bytes image(prefix_, prefixFill_);
    if (userData_) {
      layout_.hasUserData = true;
      layout_.userDataHeaderPos = image.size();
      const uint64_t room = (static_cast<uint64_t>(userDataSize_) + kUserDataHeaderSize + 511) & ~511ull;
      Bytes ud(room, 0x5A);
      VKAUserDataHeader h{kUserDataSignature, userDataSize_, static_cast<uint32_t>(room)};
      EncodeUserDataHeader(h, ud.data());
      image.insert(image.end(), ud.begin(), ud.end());
    }
    const uint64_t start = image.size();
    layout_.archiveStart = start;
    const uint32_t headerSize = HeaderSizeFor();
    layout_.headerSize = headerSize;
    image.resize(start + headerSize, 0);

    // File data.
    const uint32_t blockCount = static_cast<uint32_t>(files_.size());
    std::vector<VKABlockEntry> blocks(blockCount);
    for (uint32_t i = 0; i < blockCount; ++i) {
      const FileSpec& f = files_[i];
      const uint64_t pos = image.size() - start;
      const uint64_t fullPos = pos + (static_cast<uint64_t>(extHigh_) << 32);
      Bytes stored = f.encode ? f.encode(f, fullPos) : f.data;
      blocks[i] = {static_cast<uint32_t>(pos), static_cast<uint32_t>(stored.size()),
                   static_cast<uint32_t>(f.fileSize), f.flags};
      layout_.filePositions.push_back(fullPos);
      image.insert(image.end(), stored.begin(), stored.end());
    }

    // Bit-packed tables.
    if (bitPacked_ && version_ >= 3) {
      Bytes betData, hetData;
      BuildBitPacked(blocks, start, &hetData, &betData);
      if (hetHook_) hetHook_(hetData);
      if (betHook_) betHook_(betData);
      layout_.hetTablePos = image.size() - start;
      Bytes het = Record(kHetSignature, hetData, kHashTableKey);
      layout_.hetStoredSize = static_cast<uint32_t>(het.size());
      image.insert(image.end(), het.begin(), het.end());
      layout_.betTablePos = image.size() - start;
      Bytes bet = Record(kBetSignature, betData, kBlockTableKey);
      layout_.betStoredSize = static_cast<uint32_t>(bet.size());
      image.insert(image.end(), bet.begin(), bet.end());
    }

    // Hash table.
    const uint32_t hashCount = hashCount_ ? hashCount_ : 16;
    Bytes hashPlain(static_cast<size_t>(hashCount) * kHashEntrySize, 0xFF);
    for (uint32_t i = 0; i < blockCount; ++i) {
      const FileSpec& f = files_[i];
      if (!f.inHashTable) {
        layout_.hashSlots.push_back(0xFFFFFFFFu);
        continue;
      }
      uint32_t slot = HashString(f.name.c_str(), 0) & (hashCount - 1);
      for (uint32_t probes = 0; probes < hashCount; ++probes) {
        if (LoadLE32(&hashPlain[slot * 16ull + 12]) == kHashEntryEmpty) break;
        slot = (slot + 1) & (hashCount - 1);
      }
      VKAHashEntry e;
      e.nameCheckA = HashString(f.name.c_str(), 1);
      e.nameCheckB = HashString(f.name.c_str(), 2);
      e.locale = f.locale;
      e.platform = f.platform;
      e.blockIndex = i;
      EncodeHashEntry(e, &hashPlain[slot * 16ull]);
      layout_.hashSlots.push_back(slot);
    }
    if (hashHook_) hashHook_(hashPlain);
    Bytes hashStored = Table(hashPlain, kHashTableKey, &layout_.hashCompressed);
    layout_.hashTablePos = image.size() - start;
    layout_.hashStoredSize = static_cast<uint32_t>(hashStored.size());
    image.insert(image.end(), hashStored.begin(), hashStored.end());

    // Block table.
    Bytes blockPlain(static_cast<size_t>(blockCount) * kBlockEntrySize, 0);
    for (uint32_t i = 0; i < blockCount; ++i) EncodeBlockEntry(blocks[i], &blockPlain[i * 16ull]);
    if (blockHook_) blockHook_(blockPlain);
    Bytes blockStored = Table(blockPlain, kBlockTableKey, &layout_.blockCompressed);
    layout_.blockTablePos = image.size() - start;
    layout_.blockStoredSize = static_cast<uint32_t>(blockStored.size());
    image.insert(image.end(), blockStored.begin(), blockStored.end());

    // Extended block table.
    const bool ext = (extTable_ || extHigh_ != 0) && version_ >= 1;
    if (ext) {
      layout_.extTablePos = image.size() - start;
      Bytes extBytes(static_cast<size_t>(blockCount) * 2, 0);
      for (uint32_t i = 0; i < blockCount; ++i) StoreLE16(&extBytes[i * 2ull], extHigh_);
      image.insert(image.end(), extBytes.begin(), extBytes.end());
    }
    const uint64_t archiveSize = image.size() - start;
    layout_.archiveEnd = image.size();

    // Header.
    VKAHeader h;
    h.signature = kHeaderSignature;
    h.headerSize = headerSize;
    h.archiveSize32 = static_cast<uint32_t>(archiveSize);
    h.formatVersion = version_;
    h.sectorSizeShift = sectorShift_;
    h.hashTablePos = static_cast<uint32_t>(layout_.hashTablePos);
    h.blockTablePos = static_cast<uint32_t>(layout_.blockTablePos);
    h.hashTableCount = hashCount;
    h.blockTableCount = blockCount;
    h.extBlockTablePos = layout_.extTablePos;
    h.archiveSize64 = archiveSize;
    h.hetTablePos = layout_.hetTablePos;
    h.betTablePos = layout_.betTablePos;
    h.hashTableSize = layout_.hashStoredSize;
    h.blockTableSize = layout_.blockStoredSize;
    h.extBlockTableSize = ext ? blockCount * 2ull : 0;
    h.hetTableSize = layout_.hetStoredSize;
    h.betTableSize = layout_.betStoredSize;
    Kestrune::Hash::MD5(h.md5HashTable, &image[start + layout_.hashTablePos], layout_.hashStoredSize);
    Kestrune::Hash::MD5(h.md5BlockTable, &image[start + layout_.blockTablePos], layout_.blockStoredSize);
    if (headerHook_) headerHook_(h);
    EncodeHeader(h, &image[start], headerSize >= kHeaderSizeV3 ? kHeaderSizeV3 : headerSize);
    if (corruptMD5_ && headerSize >= kHeaderSizeV3) image[start + kHeaderMD5Offset] ^= 0x01;
    layout_.header = h;
    return image;
  }

 private:
  uint32_t HeaderSizeFor() const {
    using namespace System_Vekka;
    if (headerSize_) return headerSize_;
    switch (version_) {
      case 0:
        return kHeaderSizeV0;
      case 1:
        return kHeaderSizeV1;
      case 2:
        return kHeaderSizeV2;
      default:
        return kHeaderSizeV3;
    }
  }

  // Compressed when asked and when it shrinks, then enciphered.
  Bytes Table(const Bytes& plain, uint32_t key, bool* compressed) {
    Bytes out = plain;
    *compressed = false;
    if (compressTables_) {
      Bytes c = CompressBlockZlib(plain);
      if (!c.empty()) {
        out = std::move(c);
        *compressed = true;
      }
    }
    System_Vekka::EncipherBlock(out.data(), static_cast<uint32_t>(out.size()), key);
    return out;
  }

  Bytes Record(uint32_t signature, const Bytes& data, uint32_t key) {
    bool compressed = false;
    Bytes body = Table(data, key, &compressed);
    Bytes rec(System_Vekka::kExtTableHeaderSize);
    System_Vekka::EncodeExtTableHeader({signature, 1, static_cast<uint32_t>(data.size())}, rec.data());
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
  }

  // The bit-packed tables as this system's writer lays them out: 64-bit name hashes, index width the
  // bit length of the file count, record fields as wide as their largest values.
  void BuildBitPacked(const std::vector<System_Vekka::VKABlockEntry>& blocks, uint64_t start, Bytes* hetOut,
                      Bytes* betOut) {
    using namespace System_Vekka;
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    std::vector<uint32_t> flagValues;
    std::vector<uint32_t> flagIndex(n);
    uint64_t maxOffset = 0, maxSize = 0, maxStored = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t off = start + layout_.filePositions[i];
      maxOffset = std::max(maxOffset, off);
      maxSize = std::max<uint64_t>(maxSize, files_[i].fileSize);
      maxStored = std::max<uint64_t>(maxStored, blocks[i].storedSize);
      uint32_t k = 0;
      while (k < flagValues.size() && flagValues[k] != blocks[i].flags) ++k;
      if (k == flagValues.size()) flagValues.push_back(blocks[i].flags);
      flagIndex[i] = k;
    }
    const uint32_t f = static_cast<uint32_t>(flagValues.size());
    const uint32_t w0 = BitLength(maxOffset), w1 = BitLength(maxSize), w2 = BitLength(maxStored);
    const uint32_t w3 = f > 1 ? BitLength(f) : 0;
    const uint32_t entryBits = w0 + w1 + w2 + w3;
    const uint32_t hashWidth = 56;
    const uint64_t recordBytes = (static_cast<uint64_t>(n) * entryBits + 7) / 8;
    const uint64_t hashBytes = (static_cast<uint64_t>(n) * hashWidth + 7) / 8;

    // HetTable.
    const uint32_t slots = static_cast<uint32_t>(static_cast<uint64_t>(n) * 100 / 75);
    const uint32_t indexWidth = BitLength(n);
    const uint64_t indexBytes = (static_cast<uint64_t>(slots) * indexWidth + 7) / 8;
    Bytes het(kHetHeaderSize + slots + indexBytes, 0);
    StoreLE32(&het[0], static_cast<uint32_t>(het.size()));
    StoreLE32(&het[4], n);
    StoreLE32(&het[8], slots);
    StoreLE32(&het[12], 64);
    StoreLE32(&het[16], indexWidth);
    StoreLE32(&het[20], 0);
    StoreLE32(&het[24], indexWidth);
    StoreLE32(&het[28], static_cast<uint32_t>(indexBytes));
    for (uint64_t i = kHetHeaderSize + slots; i < het.size(); ++i) het[i] = 0xFF;
    Bytes secondHashes(hashBytes, 0);
    for (uint32_t i = 0; i < n && slots; ++i) {
      if (!files_[i].inHashTable) continue;
      const uint64_t h = HashName64(files_[i].name.c_str()) | (1ull << 63);
      const uint8_t tag = static_cast<uint8_t>(h >> 56);
      uint32_t slot = static_cast<uint32_t>(h % slots);
      while (het[kHetHeaderSize + slot] != 0) slot = (slot + 1) % slots;
      het[kHetHeaderSize + slot] = tag;
      Bytes idx(het.begin() + kHetHeaderSize + slots, het.end());
      PutBits(idx, static_cast<uint64_t>(slot) * indexWidth, indexWidth, i);
      std::copy(idx.begin(), idx.end(), het.begin() + kHetHeaderSize + slots);
      PutBits(secondHashes, static_cast<uint64_t>(i) * hashWidth, hashWidth, h & ((1ull << 56) - 1));
    }

    // BetTable.
    Bytes bet(kBetHeaderSize + 4ull * f + recordBytes + hashBytes, 0);
    const uint32_t header[19] = {static_cast<uint32_t>(bet.size()), n, 0, entryBits, 0, w0, w0 + w1,
                                 w0 + w1 + w2, entryBits, w0, w1, w2, w3, 0, hashWidth, 0, hashWidth,
                                 static_cast<uint32_t>(hashBytes), f};
    for (uint32_t i = 0; i < 19; ++i) StoreLE32(&bet[4ull * i], header[i]);
    for (uint32_t i = 0; i < f; ++i) StoreLE32(&bet[kBetHeaderSize + 4ull * i], flagValues[i]);
    Bytes records(recordBytes, 0);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t base = static_cast<uint64_t>(i) * entryBits;
      PutBits(records, base, w0, start + layout_.filePositions[i]);
      PutBits(records, base + w0, w1, files_[i].fileSize);
      PutBits(records, base + w0 + w1, w2, blocks[i].storedSize);
      if (w3) PutBits(records, base + w0 + w1 + w2, w3, flagIndex[i]);
    }
    std::copy(records.begin(), records.end(), bet.begin() + kBetHeaderSize + 4ull * f);
    std::copy(secondHashes.begin(), secondHashes.end(), bet.begin() + kBetHeaderSize + 4ull * f + recordBytes);
    *hetOut = std::move(het);
    *betOut = std::move(bet);
  }

  uint16_t version_ = 1;
  uint32_t headerSize_ = 0;
  uint16_t sectorShift_ = 3;
  uint32_t hashCount_ = 16;
  uint32_t prefix_ = 0;
  uint8_t prefixFill_ = 0xA5;
  bool userData_ = false;
  uint32_t userDataSize_ = 0;
  bool compressTables_ = false;
  bool extTable_ = false;
  bool bitPacked_ = false;
  uint16_t extHigh_ = 0;
  bool corruptMD5_ = false;
  std::function<void(System_Vekka::VKAHeader&)> headerHook_;
  std::function<void(Bytes&)> hashHook_, blockHook_, hetHook_, betHook_;
  std::vector<FileSpec> files_;
  ImageLayout layout_;
};

}  // namespace VekkaTest
