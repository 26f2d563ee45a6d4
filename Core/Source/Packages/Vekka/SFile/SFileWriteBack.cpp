// The write-back of a changed archive at its close: compaction, "(listfile)", "(attributes)", the hash
// table's final size, the bit-packed tables, the classic tables, the header, the file size and the flush.
#include <cstdio>
#include <cstring>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Platform/StandardError.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

// Positions in the header and the block table count from archiveStart, not from the start of the
// file. With archiveStart 512, offset 2048 gives 1536; an offset below archiveStart gives 0
// instead of wrapping to a huge unsigned value.
uint64_t RelativeOffset(const SFileArchive* archive, uint64_t offset) {
  return offset >= archive->archiveStart ? offset - archive->archiveStart : 0;
}

// Compresses bytes in place with zlib when that makes them smaller; the size to write.
uint32_t CompressTableBytes(uint8_t* bytes, uint32_t size) {
  if (size == 0) return 0;
  FormatVector<uint8_t> packed(size);
  uint32_t packedSize = 0;
  uint8_t needsChecksum = 0;
  const uint16_t zlib = System_SComp::MakeListEntry(System_SComp::kMethodZlib);
  // The result is taken only when strictly smaller, so a returned size equal to the input means
  // that bytes still holds the raw table.
  if (!System_SComp::Compress(packed.data(), &packedSize, &needsChecksum, bytes, size, 1, &zlib) || packedSize >= size)
    return size;
  std::memcpy(bytes, packed.data(), packedSize);
  return packedSize;
}

// Allocates, writes bytes (size, allocated raw) and gives the unused tail back; the file offset, or
// kEndOfDataUnknown when the write failed.
uint64_t WriteTableAtEnd(SFileArchive* archive, const uint8_t* bytes, uint64_t reserved, uint32_t size) {
  const uint64_t offset = AllocateAtEnd(archive, reserved, true);
  if (offset == kEndOfDataUnknown) return kEndOfDataUnknown;
  const bool written = IOUnit::Write(archive->archiveFile, bytes, offset, size);
  // The reservation is made for the raw table, while size may be the compressed one: with 256
  // bytes reserved and 90 written, 166 go back. After a failed write the used size is 0 and the
  // whole reservation goes back.
  ReleaseAtEnd(archive, offset, reserved, written ? size : 0, true);
  return written ? offset : kEndOfDataUnknown;
}

// The MD5 of a table into the header field digest: only headers of version 3 and higher hold one.
void TableDigest(const SFileArchive* archive, uint8_t* digest, const uint8_t* bytes, uint32_t size) {
  // Callers pass the bytes as they lie in the file, after compression and enciphering, so the
  // digest must be taken after those steps. Zeros for the lower versions keep an old digest from
  // staying in the header.
  if (archive->header.formatVersion >= 3)
    Kestrune::Hash::MD5(digest, bytes, size);
  else
    std::memset(digest, 0, 16);
}

// Moves the existing entries down over the dropped ones, keeping their order, then renumbers
// whatever refers to them through newIndex. With entries 0, 1 and 2 and entry 1 dropped, newIndex
// holds 0, kHashEntryEmpty, 1, so a hash slot that named block 2 now names block 1. A block index
// taken before this call may be wrong after it.
void CompactBlockTable(SFileArchive* archive) {
  const uint32_t oldCount = static_cast<uint32_t>(archive->fileEntries.size());
  FormatVector<uint32_t> newIndex(oldCount, kHashEntryEmpty);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < oldCount; ++i) {
    if (!(archive->fileEntries[i].flags & kFileExists)) continue;
    // kept never runs ahead of i, so the copy cannot overwrite an entry that is still to be looked
    // at.
    if (kept != i) archive->fileEntries[kept] = archive->fileEntries[i];
    newIndex[i] = kept++;
  }
  archive->fileEntries.resize(kept);
  // With every entry kept no index moves: the tables and the name list stay as they are.
  if (kept == oldCount) return;
  for (VKAHashEntry& e : archive->hashTable) {
    // Passes over values that are no index into the old table, such as the empty and deleted
    // markers, and so keeps the look into newIndex in range.
    if (e.blockIndex >= oldCount) continue;
    // An entry that points at a dropped block (a file that never became one) must not keep its index,
    // which would name another file now: it becomes a deleted slot, rebuilt or filled below.
    e.blockIndex = newIndex[e.blockIndex] == kHashEntryEmpty ? kHashEntryDeleted : newIndex[e.blockIndex];
  }
  // A name whose entry was dropped (a file whose writing failed) names no file any more: it is not
  // listed, and its old index, which now belongs to another entry, goes.
  for (FileNameRecord& record : archive->nameList)
    if (record.blockIndex < oldCount) record.blockIndex = newIndex[record.blockIndex];
}

bool HasDeletedSlots(const SFileArchive* archive) {
  for (const VKAHashEntry& e : archive->hashTable)
    if (e.blockIndex == kHashEntryDeleted) return true;
  return false;
}

// A block entry that is no file: the target of filler slots.
uint32_t AppendFillerEntry(SFileArchive* archive) {
  VKAFileEntry filler;
  // An offset equal to archiveStart becomes position 0 in the block table, so the filler never
  // calls for the extended table.
  filler.offset = archive->archiveStart;
  archive->fileEntries.push_back(filler);
  return static_cast<uint32_t>(archive->fileEntries.size() - 1);
}

// Deleted slots become fillers that keep the probe chains intact and match no name.
void FillDeletedSlots(SFileArchive* archive, uint32_t fillerIndex) {
  // The slots need an index inside the block table: ReaderAcceptsArchive refuses a used slot that
  // points past it, and a leftover deleted marker counts as one.
  for (VKAHashEntry& e : archive->hashTable) {
    if (e.blockIndex != kHashEntryDeleted) continue;
    e.nameCheckA = 0xFFFFFFFFu;
    e.nameCheckB = 0xFFFFFFFFu;
    e.locale = 0xFFFF;
    e.platform = 0xFF;
    e.reserved = 0;
    e.blockIndex = fillerIndex;
  }
}

// The text goes back to the caller as well as into the archive, because WriteArchiveChanges builds
// the hash side of the bit-packed tables from it.
bool WriteListfile(SFileArchive* archive, std::string* text) {
  *text = BuildSortedListfileText(archive);
  if (text->size() > UINT32_MAX) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: creating listfile failed\n");
    return false;
  }
  IOUnit* unit = nullptr;
  // The size is declared before any byte is written. A true result without a unit is a failure
  // too, since the calls below use unit unchecked.
  if (!CreateArchiveFile(archive->Handle(), kListfileName, static_cast<uint32_t>(text->size()), kFileCompress, &unit,
                         true) ||
      !unit) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: creating listfile failed\n");
    return false;
  }
  bool ok = true;
  if (!text->empty() && !SFileWriteFile(unit, text->data(), static_cast<uint32_t>(text->size()))) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: writing listfile failed\n");
    ok = false;
  }
  // After a failed write the unit is still flushed and released, so the reference is given up on
  // each path. Flush is called by itself because its result decides whether the file was finished;
  // Release reports nothing here.
  if (!IOUnit::Flush(unit)) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: closing listfile failed\n");
    ok = false;
  }
  IOUnit::Release(unit);
  return ok;
}

bool WriteAttributeFile(SFileArchive* archive) {
  const AttributeBlocks blocks = BuildAttributeBlocks(archive);
  if (blocks.flags == 0) return true;
  // One more than the table holds now, to make room for the entry of "(attributes)" itself, which
  // is created further down. A table of 9 entries gives n = 10: 40 bytes of CRCs, 80 of times, 160
  // of MD5s, and (10 + 6) / 8 = 2 bytes of delta flags, which is one bit for each of n - 1
  // entries, rounded up.
  const uint64_t n = archive->fileEntries.size() + 1;
  struct Part {
    uint32_t flag;
    uint64_t size;
    const char* message;
  };
  const Part parts[] = {
      {0, 8, "*** WriteAttributeFile: writing attributes file header failed\n"},
      {kAttributeCRC, 4 * n, "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
      {kAttributeTime, 8 * n, "*** WriteAttributeFile: writing attributes file time block failed\n"},
      {kAttributeMD5, 16 * n, "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
      {kAttributeDeltaFlag, (n + 6) / 8, "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
  };
  // Only the present blocks are written, and a file closed before all its declared bytes fails: the
  // declared size is theirs.
  uint64_t declared = 0;
  // Flag 0 marks the 8-byte file header, which counts whatever blocks are present. For n = 10 with
  // just CRC and MD5 the declared size is 8 + 40 + 160 = 208.
  for (const Part& part : parts) {
    if (!part.flag || (blocks.flags & part.flag)) declared += part.size;
  }
  IOUnit* unit = nullptr;
  if (declared > UINT32_MAX ||
      !CreateArchiveFile(archive->Handle(), kAttributesName, static_cast<uint32_t>(declared), kFileCompress, &unit,
                         true) ||
      !unit) {
    Kestrune::Platform::WriteStandardError("*** WriteAttributeFile: creating attributes file failed\n");
    return false;
  }
  const FormatVector<uint8_t> bytes = SerializeAttributes(blocks, static_cast<uint32_t>(n));
  bool ok = true;
  uint64_t at = 0;
  // at steps over the present parts alone, so the order of parts has to be the order in which
  // SerializeAttributes lays them out. It advances after a failed write too, which keeps each
  // later part at its own bytes.
  for (const Part& part : parts) {
    if (part.flag && !(blocks.flags & part.flag)) continue;
    if (!SFileWriteFile(unit, bytes.data() + at, static_cast<uint32_t>(part.size))) {
      Kestrune::Platform::WriteStandardError(part.message);
      ok = false;
    }
    at += part.size;
  }
  if (!IOUnit::Flush(unit)) {
    Kestrune::Platform::WriteStandardError("*** WriteAttributeFile: closing attributes file failed\n");
    ok = false;
  }
  IOUnit::Release(unit);
  return ok;
}

bool WriteHashTable(SFileArchive* archive) {
  const uint32_t n = static_cast<uint32_t>(archive->hashTable.size());
  FormatVector<uint8_t> bytes(static_cast<size_t>(n) * kHashEntrySize);
  for (uint32_t i = 0; i < n; ++i) EncodeHashEntry(archive->hashTable[i], bytes.data() + 16ull * i);
  uint32_t size = static_cast<uint32_t>(bytes.size());
  // Compression has to come before enciphering, as enciphered bytes hardly shrink. From here on
  // size is the stored length, while bytes.size() stays the raw length to reserve.
  if (archive->createParams.compressTables) size = CompressTableBytes(bytes.data(), size);
  EncipherBlock(bytes.data(), size, kHashTableKey);
  const uint64_t offset = WriteTableAtEnd(archive, bytes.data(), bytes.size(), size);
  if (offset == kEndOfDataUnknown) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: writing hash table failed\n");
    return false;
  }
  TableDigest(archive, archive->header.md5HashTable, bytes.data(), size);
  // The position is split into its low 32 bits and the 16 above them: 0x123456789 becomes
  // hashTablePos 0x23456789 and hashTablePosHi 1. The count below is in slots and the size in
  // stored bytes, so the two need not agree once the table is compressed.
  const uint64_t position = RelativeOffset(archive, offset);
  archive->header.hashTablePos = static_cast<uint32_t>(position);
  archive->header.hashTablePosHi = static_cast<uint16_t>(position >> 32);
  archive->header.hashTableCount = n;
  archive->header.hashTableSize = size;
  return true;
}

bool WriteBlockTable(SFileArchive* archive, bool* needsExtended) {
  *needsExtended = false;
  const uint32_t n = static_cast<uint32_t>(archive->fileEntries.size());
  FormatVector<uint8_t> bytes(static_cast<size_t>(n) * kBlockEntrySize);
  for (uint32_t i = 0; i < n; ++i) {
    const VKAFileEntry& e = archive->fileEntries[i];
    const uint64_t position = RelativeOffset(archive, e.offset);
    // A block entry holds just the low 32 bits of a position. An entry at 0x100000200 is stored as
    // 0x200, and its upper part, 1, has to go into the extended table, which the caller writes
    // when this flag is set.
    if (position >> 32) *needsExtended = true;
    VKABlockEntry block;
    block.position = static_cast<uint32_t>(position);
    block.storedSize = static_cast<uint32_t>(e.storedSize);
    block.fileSize = static_cast<uint32_t>(e.size);
    block.flags = e.flags;
    EncodeBlockEntry(block, bytes.data() + 16ull * i);
  }
  uint32_t size = static_cast<uint32_t>(bytes.size());
  if (archive->createParams.compressTables) size = CompressTableBytes(bytes.data(), size);
  EncipherBlock(bytes.data(), size, kBlockTableKey);
  const uint64_t offset = WriteTableAtEnd(archive, bytes.data(), bytes.size(), size);
  if (offset == kEndOfDataUnknown) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: writing block table failed\n");
    return false;
  }
  TableDigest(archive, archive->header.md5BlockTable, bytes.data(), size);
  const uint64_t position = RelativeOffset(archive, offset);
  archive->header.blockTablePos = static_cast<uint32_t>(position);
  archive->header.blockTablePosHi = static_cast<uint16_t>(position >> 32);
  archive->header.blockTableCount = n;
  archive->header.blockTableSize = size;
  // The end of the archive moves to the end of this table, and WriteExtendedBlockTable moves it on
  // if it follows. The header's archive size and the final file size both come from archiveEnd, so
  // these tables must be written before either is set.
  archive->archiveEnd = offset + size;
  // Version 0 has nowhere to keep the upper position bits, so a table that needs them fails here,
  // and the header then goes out without its signature.
  if (*needsExtended && archive->header.formatVersion == 0) {
    Kestrune::Platform::WriteStandardError("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
    return false;
  }
  return true;
}

// Holds bits 32 to 47 of each position, in the same order as the block table, so entry i here
// completes entry i there. It is stored neither compressed nor enciphered, which is why the
// reserved and the written size are the same.
bool WriteExtendedBlockTable(SFileArchive* archive) {
  const uint32_t n = static_cast<uint32_t>(archive->fileEntries.size());
  FormatVector<uint8_t> bytes(static_cast<size_t>(n) * kExtBlockEntrySize);
  for (uint32_t i = 0; i < n; ++i)
    StoreLE16(bytes.data() + 2ull * i,
              static_cast<uint16_t>(RelativeOffset(archive, archive->fileEntries[i].offset) >> 32));
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const uint64_t offset = WriteTableAtEnd(archive, bytes.data(), size, size);
  if (offset == kEndOfDataUnknown) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: writing extended block table failed\n");
    return false;
  }
  TableDigest(archive, archive->header.md5ExtBlockTable, bytes.data(), size);
  archive->header.extBlockTablePos = RelativeOffset(archive, offset);
  archive->header.extBlockTableSize = size;
  archive->archiveEnd = offset + size;
  return true;
}

// The header as the archive's reader will take it, checked before the write-back reports success.
bool ReaderAcceptsArchive(SFileArchive* archive) {
  // The header is read back from the file instead of taken from memory, so the check covers the
  // bytes that were really written.
  uint8_t bytes[kHeaderCopySize] = {};
  uint32_t got = 0;
  if (!IOUnit::Read(archive->archiveFile, bytes, archive->archiveStart, kHeaderCopySize, &got)) return false;
  const uint64_t fileSize = IOUnit::GetSize(archive->archiveFile);
  // All ones is taken as a failed size query; the second test keeps the subtraction in the next
  // check from wrapping below zero.
  if (fileSize == ~0ull || fileSize < archive->archiveStart) return false;
  VKAHeader header;
  if (ParseArchiveHeader(bytes, got, fileSize - archive->archiveStart, &header) != HeaderCheck::kValid) return false;
  ClassicTableRegions regions;
  if (!GetClassicTableRegions(header, archive->archiveStart, archive->archiveStart + header.archiveSize64, fileSize,
                              &regions))
    return false;
  const uint32_t blocks = static_cast<uint32_t>(archive->fileEntries.size());
  for (const VKAHashEntry& e : archive->hashTable)
    if (e.blockIndex != kHashEntryEmpty && e.blockIndex >= blocks) return false;
  return true;
}

}  // namespace

// Picks a power of two, at least 4, that leaves about a quarter of the slots free: 100 files want
// 133 slots and get 256, and 0 files get 4. The arithmetic is in 64 bits so that 4 * count cannot
// overflow, and the result is capped at 2^31.
uint32_t HashTableSizeForCount(uint32_t count) {
  // This matters from 49153 files on, where the rule below would want 65537 slots and give 131072.
  // At 65535 files the table still has one slot free.
  if (count >= 32768 && count <= 65535) return 65536;
  const uint64_t wanted = 4ull * count / 3;
  uint64_t size = 4;
  while (size < wanted) size <<= 1;
  return size > (1ull << 31) ? (1u << 31) : static_cast<uint32_t>(size);
}

namespace {
// Stands in the pre-close slot while the write-back runs, so that the special files it creates find
// the archive prepared and do not install the write-back a second time; cleared when it ends.
bool WriteBackRunning(SFileArchive*) { return true; }
}  // namespace

// The order of the steps carries the result. The special files add block entries, so the hash
// table is sized after them; the tables are built from the final entries; the header comes last
// because it names where the tables landed. Most failures clear ok and go on, so that the header
// is still rewritten without its signature and the names are still released.
bool WriteArchiveChanges(SFileArchive* archive) {
  if (!archive || !archive->archiveFile) return false;
  archive->preCloseCallback.store(&WriteBackRunning, std::memory_order_release);
  // Declared before the guard and so destroyed after it: the slot is emptied once the guard has
  // ended, on whichever path the function returns.
  struct ClearSlot {
    SFileArchive* archive;
    ~ClearSlot() { archive->preCloseCallback.store(nullptr, std::memory_order_release); }
  } clearSlot{archive};
  ArchiveLockGuard guard(archive, true);
  bool ok = true;

  archive->locale = 0;
  archive->platform = 0;
  archive->checksumFlags = 1;

  // Every writer has ended by now; a replacement whose writer was closed without its last release
  // (which resolves it) is resolved here: the new file when it is complete, the old one otherwise.
  while (!archive->pendingReplacements.empty())
    ResolveReplacement(archive, archive->pendingReplacements.back().newBlockIndex, true);

  // Must follow the loop above, since pending replacements name their files by block index and
  // compaction changes those indices.
  CompactBlockTable(archive);

  std::string listfile;
  const bool listfileWritten = WriteListfile(archive, &listfile);
  if (!listfileWritten) ok = false;

  // When the table cannot be rebuilt from the names, its deleted slots are turned into fillers; their
  // target entry is added before "(attributes)" so that it counts the entry too.
  uint32_t fillerIndex = kHashEntryEmpty;
  if (!archive->namesLoaded && HasDeletedSlots(archive)) fillerIndex = AppendFillerEntry(archive);

  const bool attributesWritten = WriteAttributeFile(archive);
  if (!attributesWritten) ok = false;

  // Taken after both special files are created, so that their entries are counted in the table
  // size.
  const uint32_t count = static_cast<uint32_t>(archive->fileEntries.size());
  if (!GrowHashTable(archive, HashTableSizeForCount(count)) && HasDeletedSlots(archive)) {
    if (fillerIndex == kHashEntryEmpty) fillerIndex = AppendFillerEntry(archive);
    FillDeletedSlots(archive, fillerIndex);
  }

  // Tables not written this time are not named by the header.
  VKAHeader& header = archive->header;
  header.extBlockTablePos = 0;
  header.extBlockTableSize = 0;
  header.hetTablePos = 0;
  header.hetTableSize = 0;
  header.betTablePos = 0;
  header.betTableSize = 0;
  std::memset(header.md5ExtBlockTable, 0, 16);
  std::memset(header.md5HetTable, 0, 16);
  std::memset(header.md5BetTable, 0, 16);

  // Header versions 0 and 1 carry the classic tables alone. The listfile text supplies the names
  // for the hash side, so with an empty text neither bit-packed table is built and their header
  // fields stay zero.
  const bool bitPacked = header.formatVersion > 1 && !listfile.empty();
  if (bitPacked) {
    CreateBetTable(archive, false);
    CreateHetTable(archive, listfile.data(), static_cast<uint32_t>(listfile.size()), false);
  }

  // Stays false when a special file failed: no table is written then, and the header below loses
  // its signature.
  bool tablesWritten = false;
  if (listfileWritten && attributesWritten) {
    bool tables = true;
    // The block side is written only after the hash side exists and has been written; without the
    // hash side, both positions remain zero in the header.
    if (bitPacked && archive->hetTable) {
      tables = WriteHetTable(archive);
      if (tables && archive->betTable) tables = WriteBetTable(archive);
    }
    bool needsExtended = false;
    if (tables) tables = WriteHashTable(archive);
    if (tables) tables = WriteBlockTable(archive, &needsExtended);
    if (tables && needsExtended) tables = WriteExtendedBlockTable(archive);
    tablesWritten = tables;
    if (!tables) ok = false;
  }

  // After a failed step the header goes back without its signature: the positions it names may hold
  // other bytes by now, and the write-cache backup restores the archive as it was.
  if (!WriteHeaderBytes(archive, ok && tablesWritten)) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: writing archive header failed\n");
    ok = false;
  }

  // archiveEnd is already an offset in the file, so archiveStart is not added. An end of 5000 with
  // a minimum of 8192 sets 8192. After a failure the file keeps its length.
  if (ok && archive->createParams.setSizeOnClose) {
    uint64_t size = archive->archiveEnd;
    if (archive->createParams.minimumFileSize > size) size = archive->createParams.minimumFileSize;
    if (!IOUnit::SetSize(archive->archiveFile, size)) ok = false;
  }
  // Runs after a failure too, so that the header without a signature is also pushed out.
  if (!IOUnit::Flush(archive->archiveFile)) {
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: flushing archive failed\n");
    ok = false;
  }
  // Has to come after the size is set, because it measures the file, and before the tables are
  // cleared below, because it checks the hash slots in memory against the block entries.
  if (ok && !ReaderAcceptsArchive(archive)) ok = false;

  ReleaseFileNames(archive);
  // A count still above zero is reported but does not change the result.
  if (archive->namesAcquireCount > 0)
    Kestrune::Platform::WriteStandardError("*** WriteArchiveChanges: listfile was Acquired more than Released\n");

  // From version 2 on, the classic tables leave memory here, whether or not the write-back
  // succeeded, so nothing later may look a file up through them. clear() alone would keep the
  // storage; shrink_to_fit() asks for its release.
  if (header.formatVersion > 1) {
    archive->hashTable.clear();
    archive->hashTable.shrink_to_fit();
    archive->fileEntries.clear();
    archive->fileEntries.shrink_to_fit();
  }
  return ok;
}

bool WriteHeaderBytes(SFileArchive* archive, bool withSignature) {
  // Signature, sizes and sector shift are filled in on a copy; archive->header keeps its own
  // values for these fields.
  VKAHeader header = archive->header;
  const uint16_t version = header.formatVersion;
  const uint32_t size = version == 0 ? kHeaderSizeV0 : version == 1 ? kHeaderSizeV1 : version == 3 ? kHeaderSizeV3
                                                                                                   : kHeaderSizeV2;
  header.signature = kHeaderSignature;
  header.headerSize = size;
  const uint64_t archiveSize = archive->archiveEnd - archive->archiveStart;
  // Keeps the low 32 bits; the 64-bit field beside it holds the full size for header versions that
  // have one.
  header.archiveSize32 = static_cast<uint32_t>(archiveSize);
  header.archiveSize64 = archiveSize;
  uint16_t shift = 0;
  // Counts the doublings from 512: a sector size of 4096 gives 8, which is halved three times, so
  // the shift is 3; 512 gives 0.
  for (uint32_t s = archive->createParams.sectorSize / 512; s > 1; s >>= 1) ++shift;
  header.sectorSizeShift = shift;
  uint8_t bytes[kHeaderSizeV3] = {};
  // Version 2 is encoded at the longest length as well, which the buffer always has room for, but
  // the write below sends just size bytes.
  EncodeHeader(header, bytes, version > 1 ? kHeaderSizeV3 : size);
  if (!withSignature) StoreLE32(bytes, 0);
  return IOUnit::Write(archive->archiveFile, bytes, archive->archiveStart, size);
}

bool WriteArchiveHeader(SFileArchive* archive) { return WriteHeaderBytes(archive, true); }

// --- Writing the bit-packed table records

namespace {

// Serves both bit-packed tables, with het choosing the source, key, signature and header fields.
// The record is the table header followed by the data; the caller must make sure that the chosen
// table exists, as it is dereferenced at once.
bool WriteExtTableRecord(SFileArchive* archive, bool het) {
  const uint32_t size = het ? GetHetSaveSize(*archive->hetTable) : GetBetSaveSize(*archive->betTable);
  if (size == UINT32_MAX || size > kMaxExtTableDataSize) {
    Kestrune::Platform::WriteStandardError(het ? "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n"
                                               : "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
    return false;
  }
  FormatVector<uint8_t> record(static_cast<size_t>(size) + kExtTableHeaderSize, 0);
  // The data is built behind the space for the table header, so that one write can send both.
  uint8_t* data = record.data() + kExtTableHeaderSize;
  bool ok = het ? SaveHashEntryTableToBuffer(*archive->hetTable, data, size)
                : SaveBlockTableToBuffer(*archive->betTable, data, size);
  if (!ok) {
    Kestrune::Platform::WriteStandardError(het ? "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n"
                                               : "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
  }
  uint32_t stored = size;
  // Compression shortens stored but leaves size alone. With 1000 bytes packed to 600, the record
  // takes 600 bytes plus the table header, while dataSize below still says 1000, which tells how
  // large the data is once unpacked.
  if (archive->createParams.compressTables && size > 0) {
    FormatVector<uint8_t> packed(size);
    uint32_t packedSize = 0;
    uint8_t needsChecksum = 0;
    const uint16_t zlib = System_SComp::MakeListEntry(System_SComp::kMethodZlib);
    if (System_SComp::Compress(packed.data(), &packedSize, &needsChecksum, data, size, 1, &zlib) && packedSize < size) {
      std::memcpy(data, packed.data(), packedSize);
      stored = packedSize;
    }
  }
  // Only the data is enciphered; the table header is encoded later and stays readable.
  EncipherBlock(data, stored, het ? kHashTableKey : kBlockTableKey);

  const uint64_t recordSize = static_cast<uint64_t>(stored) + kExtTableHeaderSize;
  // The final length is known by now, so exactly that much is reserved and there is no tail to
  // give back, unlike in WriteTableAtEnd.
  const uint64_t offset = AllocateAtEnd(archive, recordSize, false);
  if (offset == kEndOfDataUnknown) {
    Kestrune::Platform::WriteStandardError(het ? "*** WriteArchiveChangesNew: writing hash table failed\n"
                                               : "*** WriteArchiveChangesNew: writing block table failed\n");
    return false;
  }
  if (het) {
    archive->header.hetTablePos = offset - archive->archiveStart;
    archive->header.hetTableSize = recordSize;
  } else {
    archive->header.betTablePos = offset - archive->archiveStart;
    archive->header.betTableSize = recordSize;
  }
  VKAExtTableHeader tableHeader;
  tableHeader.signature = het ? kHetSignature : kBetSignature;
  tableHeader.version = 1;
  tableHeader.dataSize = size;
  EncodeExtTableHeader(tableHeader, record.data());
  if (!IOUnit::Write(archive->archiveFile, record.data(), offset, static_cast<uint32_t>(recordSize))) {
    Kestrune::Platform::WriteStandardError(het ? "*** WriteArchiveChangesNew: writing hash table failed\n"
                                               : "*** WriteArchiveChangesNew: writing block table failed\n");
    return false;
  }
  // Covers the table header and the stored data together, so it has to wait until the header has
  // been encoded into the record.
  Kestrune::Hash::MD5(het ? archive->header.md5HetTable : archive->header.md5BetTable, record.data(),
                      static_cast<uint32_t>(recordSize));
  const uint32_t blockSize = archive->header.md5BlockSize;
  // A block size of 0 means that no piecewise digests are kept; otherwise they go directly behind
  // the record, at offset + recordSize.
  if (ok && blockSize > 0)
    ok = WriteRegionDigests(archive->archiveFile, record.data(), offset + recordSize, recordSize,
                            static_cast<int32_t>(blockSize));
  return ok;
}

}  // namespace

bool WriteHetTable(SFileArchive* archive) { return archive->hetTable && WriteExtTableRecord(archive, true); }
bool WriteBetTable(SFileArchive* archive) { return archive->betTable && WriteExtTableRecord(archive, false); }

}  // namespace System_Vekka
