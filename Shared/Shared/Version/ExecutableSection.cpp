/*
 * Locates a named section in an executable by walking its headers straight from the file, and
 * hands back the text in it. ReadMachOSection calls FindExecutableSection, which tests the first
 * four bytes and passes on to FindElfSection or FindMachOSection. The latter settles on one
 * architecture and runs a HeaderParser over its load commands, which calls a SegmentParser for a
 * segment command. The parsers share one Search, through whose pointers the result and the found
 * flag travel back. Reads go through ReadAt, which seeks to an absolute offset, so no step depends
 * on where the stream was left.
 */
#include "Shared/Version/ExecutableSection.h"

#include <sys/types.h>

#include <cstring>

#include "Platform/StandardError.h"

namespace Version {

namespace {

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

uint16_t Load16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// The shifted bytes are widened to uint32_t first, because a byte of 0x80 or above shifted by 24
// as an int would run into the sign bit.
uint32_t Load32(const uint8_t* p, bool bigEndian) {
  return bigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint64_t Load64(const uint8_t* p, bool bigEndian) {
  const uint64_t a = Load32(p, bigEndian);
  const uint64_t b = Load32(p + 4, bigEndian);
  return bigEndian ? (a << 32 | b) : (b << 32 | a);
}

// A field of a Mach-O record as the machine (little-endian) reads it, swapped when the header says so.
uint32_t Field32(const uint8_t* p, bool swapped) {
  const uint32_t v = Load32(p, false);
  return swapped ? Swap32(v) : v;
}

// Loading the eight bytes as big-endian equals a little-endian load followed by a swap, so swapped
// can be passed on as the byte order.
uint64_t Field64(const uint8_t* p, bool swapped) { return Load64(p, swapped); }

// Leaves the stream at its end. A failed seek or tell gives 0, and with that size ReadAt refuses a
// read of even one byte.
uint64_t FileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(file);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Reads count bytes at offset; false unless all of them lie inside the file and were read.
bool ReadAt(FILE* file, uint64_t fileSize, uint64_t offset, void* buffer, size_t count) {
  // The subtraction comes after the test of offset and so cannot wrap, while offset + count could.
  // In a file of 100 bytes, 8 bytes at offset 96 are refused because only 4 remain.
  if (offset > fileSize || count > fileSize - offset) return false;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return fread(buffer, 1, count, file) == count;
}

void Diagnose(const char* line) { Kestrune::Platform::WriteStandardError(line); }

void NotFound(const char* segmentName, const char* sectionName) {
  Kestrune::Platform::PrintStandardError("Couldn't find requested segment/section %s/%s\n", segmentName, sectionName);
}

// A name that fills its 16-byte field has no NUL, so the comparison must stop at 16. A longer
// wanted name is matched by its first 16 characters: kComponentSection has 17 and is found here as
// "KESTRUNECOMPONEN", whereas FindElfSection compares it in full.
bool SameName16(const uint8_t* field, const char* wanted) {
  return std::strncmp(reinterpret_cast<const char*>(field), wanted, 16) == 0;
}

// The published Mach-O record shapes, by width: sizes of the header, of a segment command behind its
// 8-byte head, of a section record, and where their fields lie.
struct MachO32 {
  static constexpr size_t kHeaderSize = 28;
  static constexpr size_t kSegmentRest = 48;  // segname[16], 4 x u32, maxprot, initprot, nsects, flags
  // Counted from behind the 8-byte command head: 16 bytes of name, 16 for the four words and 8 for
  // the two protections make 40. With four 8-byte fields instead, the 64-bit shape arrives at 56.
  static constexpr size_t kNsectsAt = 40;
  static constexpr size_t kSectionSize = 68;  // sectname[16], segname[16], addr, size, offset, ...
  static constexpr size_t kSectionSizeAt = 36;
  static constexpr size_t kSectionOffsetAt = 40;
  static uint32_t SectionSize(const uint8_t* s, bool swapped) { return Field32(s + kSectionSizeAt, swapped); }
};

struct MachO64 {
  static constexpr size_t kHeaderSize = 32;
  static constexpr size_t kSegmentRest = 64;  // segname[16], 4 x u64, maxprot, initprot, nsects, flags
  static constexpr size_t kNsectsAt = 56;
  static constexpr size_t kSectionSize = 80;  // sectname[16], segname[16], addr64, size64, offset, ...
  static constexpr size_t kSectionSizeAt = 40;
  static constexpr size_t kSectionOffsetAt = 48;
  // Only the low 32 bits of the 64-bit size are taken.
  static uint32_t SectionSize(const uint8_t* s, bool swapped) {
    return static_cast<uint32_t>(Field64(s + kSectionSizeAt, swapped));
  }
};

// One lookup's inputs together with the addresses of its results. The parsers take it by const
// reference and still write through offset, size and found.
struct Search {
  FILE* file;
  uint64_t fileSize;
  const char* segmentName;
  const char* sectionName;
  uint64_t* offset;
  uint32_t* size;
  bool* found;
  bool swapped;
};

// False from Parse means a record could not be read. A segment without the wanted section gives
// true and leaves found unset, so the walk goes on to the next command.
class SegmentParser {
 public:
  virtual ~SegmentParser() = default;
  virtual bool Parse(const Search& search, uint64_t commandStart) const = 0;
};

template <typename Shape>
class SegmentParserTemplate : public SegmentParser {
 public:
  // A segment of another name is passed over without an error.
  bool Parse(const Search& s, uint64_t commandStart) const override {
    uint8_t rest[Shape::kSegmentRest];
    if (!ReadAt(s.file, s.fileSize, commandStart + 8, rest, sizeof rest)) {
      Diagnose("Unable to read segment header\n");
      return false;
    }
    if (!SameName16(rest, s.segmentName)) return true;
    const uint32_t sections = Field32(rest + Shape::kNsectsAt, s.swapped);
    // The section records follow the segment command directly; in the 64-bit shape the first one
    // starts 8 + 64 = 72 bytes after commandStart.
    uint64_t at = commandStart + 8 + Shape::kSegmentRest;
    // The count comes from the file and has no cap of its own: one that is too large ends at the
    // first record ReadAt refuses.
    for (uint32_t i = 0; i < sections; ++i, at += Shape::kSectionSize) {
      uint8_t section[Shape::kSectionSize];
      if (!ReadAt(s.file, s.fileSize, at, section, sizeof section)) {
        Diagnose("Unable to read section header\n");
        return false;
      }
      if (SameName16(section, s.sectionName) && SameName16(section + 16, s.segmentName)) {
        *s.offset = Field32(section + Shape::kSectionOffsetAt, s.swapped);
        *s.size = Shape::SectionSize(section, s.swapped);
        *s.found = true;
        return true;
      }
    }
    return true;
  }
};

class HeaderParser {
 public:
  virtual ~HeaderParser() = default;
  virtual bool Parse(const Search& search, uint64_t base) const = 0;
};

template <typename Shape>
class HeaderParserTemplate : public HeaderParser {
 public:
  bool Parse(const Search& s, uint64_t base) const override {
    uint8_t header[Shape::kHeaderSize];
    if (!ReadAt(s.file, s.fileSize, base, header, sizeof header)) {
      Diagnose("Unable to read Mach header\n");
      return false;
    }
    // The command count lies 16 bytes into the header in both widths.
    const uint32_t commands = Field32(header + 16, s.swapped);
    // The command number decides the width of a segment, not the Shape of the header, so both
    // parsers are at hand in either instance.
    static const SegmentParserTemplate<MachO32> segment32;
    static const SegmentParserTemplate<MachO64> segment64;
    uint64_t at = base + Shape::kHeaderSize;
    for (uint32_t i = 0; i < commands && !*s.found; ++i) {
      uint8_t head[8];
      if (!ReadAt(s.file, s.fileSize, at, head, sizeof head)) {
        Diagnose("Unable to read command header\n");
        return false;
      }
      // The top bit marks a command the dynamic loader must understand and is no part of the
      // command's kind, so it is masked off before comparing. Kinds 0x1 and 0x19 are the 32-bit
      // and 64-bit segment commands.
      const uint32_t command = Field32(head, s.swapped) & 0x7FFFFFFFu;
      const uint32_t commandSize = Field32(head + 4, s.swapped);
      // A command shorter than its own head would never move the walk forward.
      if (commandSize < 8) return false;
      if (command == 0x1) {
        if (!segment32.Parse(s, at)) return false;
      } else if (command == 0x19) {
        if (!segment64.Parse(s, at)) return false;
      }
      at += commandSize;
    }
    // Reaching the end of the commands is not an error; the caller looks at found to tell a miss
    // from a match.
    return true;
  }
};

}  // namespace

bool FindMachOSection(FILE* file, const char* segmentName, const char* sectionName, uint64_t* offset,
                      uint32_t* size) {
  if (!file || !segmentName || !sectionName || !offset || !size) return false;
  const uint64_t fileSize = FileSize(file);
  uint8_t magicBytes[4];
  if (!ReadAt(file, fileSize, 0, magicBytes, sizeof magicBytes)) {
    Diagnose("Unable to read Mach magic value\n");
    return false;
  }
  // A thin file keeps base at 0. For a universal file it becomes the start of the chosen
  // architecture, and later reads count from there.
  uint64_t base = 0;
  // The universal header and its records are big-endian whatever the architectures inside use,
  // hence the fixed byte order in this block.
  if (Load32(magicBytes, true) == 0xCAFEBABEu) {
    uint8_t fat[8];
    if (!ReadAt(file, fileSize, 0, fat, sizeof fat)) {
      Diagnose("Unable to read universal binary header\n");
      return false;
    }
    const uint32_t count = Load32(fat + 4, true);
    if (count == 0) {
      Diagnose("Universal binary has no architectures\n");
      return false;
    }
    // The records are read one at a time; the last 32-bit Intel one is taken, else the first.
    bool chosen = false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t record[20];
      // Records of 20 bytes follow the 8-byte header, so record 2 starts at 48. The product is
      // taken in 64 bits because i can run up to a 32-bit count from the file.
      if (!ReadAt(file, fileSize, 8 + uint64_t{20} * i, record, sizeof record)) {
        Diagnose("Unable to read fat architecture headers\n");
        return false;
      }
      const uint32_t cpuType = Load32(record, true);
      if (i == 0 || cpuType == 7) {
        if (cpuType == 7 || !chosen) base = Load32(record + 8, true);
        if (cpuType == 7) chosen = true;
      }
    }
  }
  uint8_t archMagic[4];
  if (!ReadAt(file, fileSize, base, archMagic, sizeof archMagic)) {
    Diagnose("Unable to read Mach magic\n");
    return false;
  }
  static const HeaderParserTemplate<MachO32> header32;
  static const HeaderParserTemplate<MachO64> header64;
  const HeaderParser* parser = nullptr;
  bool swapped = false;
  // The magic is loaded as little-endian: 0xFEEDFACE means the fields can be used as loaded, and
  // its byte-reversed form 0xCEFAEDFE means they need swapping. The pair ending in 0xCF selects
  // the 64-bit shape in the same way.
  switch (Load32(archMagic, false)) {
    case 0xFEEDFACEu: parser = &header32; break;
    case 0xCEFAEDFEu: parser = &header32; swapped = true; break;
    case 0xFEEDFACFu: parser = &header64; break;
    case 0xCFFAEDFEu: parser = &header64; swapped = true; break;
    default: return false;
  }
  bool found = false;
  // Relative to the architecture's own start, so base is added before it is handed out: base 4096
  // and a section offset of 512 give 4608.
  uint64_t sectionOffset = 0;
  uint32_t sectionSize = 0;
  const Search search{file, fileSize, segmentName, sectionName, &sectionOffset, &sectionSize, &found, swapped};
  if (!parser->Parse(search, base)) return false;
  if (!found) {
    NotFound(segmentName, sectionName);
    return false;
  }
  *offset = sectionOffset + base;
  *size = sectionSize;
  return true;
}

// Finds the section name table first, then goes through the section headers and looks up the name
// of each candidate in that table. The outputs are written on a match and left alone otherwise.
bool FindElfSection(FILE* file, const char* sectionName, uint64_t* offset, uint32_t* size) {
  if (!file || !sectionName || !offset || !size) return false;
  const uint64_t fileSize = FileSize(file);
  // Large enough for the longer of the two file headers. Once the header fields are taken out, the
  // buffer is used again for section names, which is why a wanted name above 64 bytes with its NUL
  // is refused further down.
  uint8_t ident[64];
  if (!ReadAt(file, fileSize, 0, ident, 16)) return false;
  if (std::memcmp(ident, "\x7F" "ELF", 4) != 0) return false;
  const bool wide = ident[4] == 2;
  if (ident[4] != 1 && ident[4] != 2) return false;
  if (ident[5] != 1 && ident[5] != 2) return false;
  const bool big = ident[5] == 2;
  const size_t headerSize = wide ? 64 : 52;
  if (!ReadAt(file, fileSize, 0, ident, headerSize)) return false;
  const uint64_t tableOffset = wide ? Load64(ident + 40, big) : Load32(ident + 32, big);
  const uint16_t entrySize = Load16(ident + (wide ? 58 : 46), big);
  uint64_t count = Load16(ident + (wide ? 60 : 48), big);
  uint32_t namesIndex = Load16(ident + (wide ? 62 : 50), big);
  const size_t minEntry = wide ? 64 : 40;
  // A table offset of 0 means the file has no section headers. Entries may be longer than the
  // fields read here: entrySize is the step between them and minEntry is how much of each is read.
  if (tableOffset == 0 || entrySize < minEntry) return false;

  uint8_t entry[64];
  struct SectionHeader {
    uint32_t name, type, link;
    uint64_t offset, size;
  };
  auto readHeader = [&](uint64_t index, SectionHeader* out) {
    if (!ReadAt(file, fileSize, tableOffset + index * entrySize, entry, minEntry)) return false;
    out->name = Load32(entry, big);
    out->type = Load32(entry + 4, big);
    out->offset = wide ? Load64(entry + 24, big) : Load32(entry + 16, big);
    out->size = wide ? Load64(entry + 32, big) : Load32(entry + 20, big);
    out->link = Load32(entry + (wide ? 40 : 24), big);
    return true;
  };
  // Counts and the name table's index beyond the header's fields live in the first section header.
  if (count == 0 || namesIndex == 0xFFFF) {
    SectionHeader first;
    if (!readHeader(0, &first)) return false;
    if (count == 0) count = first.size;
    if (namesIndex == 0xFFFF) namesIndex = first.link;
  }
  // Dividing avoids the product count * entrySize, which could wrap because count may come from a
  // 64-bit field. With 640 bytes left and entries of 64, at most 10 are accepted.
  if (tableOffset > fileSize || count > (fileSize - tableOffset) / entrySize) return false;
  if (namesIndex >= count) return false;
  SectionHeader names;
  if (!readHeader(namesIndex, &names)) return false;
  if (names.offset > fileSize || names.size > fileSize - names.offset) return false;

  // Comparing the NUL as well makes the match exact, so a wanted "abc" does not match a section
  // named "abcd".
  const size_t wantedLength = std::strlen(sectionName) + 1;  // with its NUL
  if (wantedLength > sizeof ident) return false;
  for (uint64_t i = 0; i < count; ++i) {
    SectionHeader section;
    if (!readHeader(i, &section)) return false;
    if (section.type == 8 /* no file contents */ || section.name >= names.size) continue;
    // A name that starts too close to the end of the table cannot be the wanted one, so the entry
    // is skipped and the search goes on.
    if (names.size - section.name < wantedLength) continue;
    if (!ReadAt(file, fileSize, names.offset + section.name, ident, wantedLength)) return false;
    if (std::memcmp(ident, sectionName, wantedLength) != 0) continue;
    *offset = section.offset;
    *size = section.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(section.size);
    // A size above UINT32_MAX has been reported as UINT32_MAX, not cut to its low bits, so the
    // size limit in ReadMachOSection still refuses it.
    return true;
  }
  return false;
}

// Once the ELF magic is seen the ELF answer is final and Mach-O is not tried; segmentName then
// serves the message alone. A file shorter than four bytes goes on to FindMachOSection, which
// reports that the magic could not be read.
bool FindExecutableSection(FILE* file, const char* segmentName, const char* sectionName, uint64_t* offset,
                           uint32_t* size) {
  if (!file || !segmentName || !sectionName || !offset || !size) return false;
  const uint64_t fileSize = FileSize(file);
  uint8_t magic[4];
  if (ReadAt(file, fileSize, 0, magic, sizeof magic) && std::memcmp(magic, "\x7F" "ELF", 4) == 0) {
    if (FindElfSection(file, sectionName, offset, size)) return true;
    NotFound(segmentName, sectionName);
    return false;
  }
  return FindMachOSection(file, segmentName, sectionName, offset, size);
}

// Serves ELF files too, whatever its name says, because the lookup goes through
// FindExecutableSection.
bool ReadMachOSection(std::string& out, FILE* file, const char* segmentName, const char* sectionName) {
  out.clear();
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!FindExecutableSection(file, segmentName, sectionName, &offset, &size)) return false;
  // The section must lie inside the file and be of a description's size before anything is allocated.
  const uint64_t fileSize = FileSize(file);
  if (size > kMaxDescriptionSize || offset > fileSize || size > fileSize - offset) return false;
  std::string bytes(size, '\0');
  // A section of size 0 skips the read and yields true with an empty text.
  if (size > 0 && !ReadAt(file, fileSize, offset, bytes.data(), size)) return false;
  const size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  out = std::move(bytes);
  return true;
}

}  // namespace Version
