// Test-side writers: executables that carry a component section: Mach-O images (thin, of either
// width and byte order, and universal files of several images) written byte by byte from the
// published record layouts, component descriptions and Info.plist texts. Header-only, so the fuzz
// seed tool uses them too.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace DetectionTest {

// Appends value in little-endian order, or big-endian when big is set.
inline void Put32(std::string& out, uint32_t value, bool big) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big ? 8 * (3 - i) : 8 * i;
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

inline void Put64(std::string& out, uint64_t value, bool big) {
  if (big) {
    Put32(out, static_cast<uint32_t>(value >> 32), true);
    Put32(out, static_cast<uint32_t>(value), true);
  } else {
    Put32(out, static_cast<uint32_t>(value), false);
    Put32(out, static_cast<uint32_t>(value >> 32), false);
  }
}

inline void PutName16(std::string& out, const std::string& name) {
  std::string field = name.substr(0, 16);
  field.resize(16, '\0');
  out += field;
}

inline void Set32(std::string& image, size_t at, uint32_t value, bool big) {
  std::string bytes;
  Put32(bytes, value, big);
  image.replace(at, 4, bytes);
}

struct MachOSectionSpec {
  std::string segment;
  std::string section;
  std::string data;
  // When set, the section record claims this size instead of the data's.
  bool claimSize = false;
  uint32_t claimedSize = 0;
};

struct MachOImageSpec {
  bool wide = false;     // 64-bit header and segment commands
  bool swapped = false;  // big-endian fields (swapped on this machine)
  std::string segment = "__TEXT";
  std::vector<MachOSectionSpec> sections;
  bool leadingOtherCommand = true;  // a command that is not a segment comes first
};

// Where the writer put things, for tests that break them afterwards.
struct MachOLayout {
  size_t commandCountAt = 0;   // the header's command count
  size_t firstCommandAt = 0;   // the first load command
  size_t segmentCommandAt = 0;  // the segment command
  size_t sectionCountAt = 0;   // the segment's section count
  std::vector<size_t> sectionRecordAt;
};

// One thin Mach-O image. Section offsets are relative to the image's start.
inline std::string MachOImage(const MachOImageSpec& spec, MachOLayout* layout = nullptr) {
  const bool big = spec.swapped;
  const size_t headerSize = spec.wide ? 32 : 28;
  const size_t segmentSize = spec.wide ? 72 : 56;
  const size_t sectionSize = spec.wide ? 80 : 68;
  const size_t otherSize = spec.leadingOtherCommand ? 24 : 0;
  const size_t commandsSize = otherSize + segmentSize + sectionSize * spec.sections.size();
  size_t dataAt = headerSize + commandsSize;

  MachOLayout where;
  std::string out;
  Put32(out, spec.wide ? 0xFEEDFACFu : 0xFEEDFACEu, big);
  Put32(out, 7, big);  // CPU type
  Put32(out, 3, big);  // CPU subtype
  Put32(out, 2, big);  // executable
  where.commandCountAt = out.size();
  Put32(out, spec.leadingOtherCommand ? 2 : 1, big);
  Put32(out, static_cast<uint32_t>(commandsSize), big);
  Put32(out, 0, big);  // flags
  if (spec.wide) Put32(out, 0, big);
  where.firstCommandAt = out.size();
  if (spec.leadingOtherCommand) {
    Put32(out, 0x2, big);  // a symbol table command, passed over
    Put32(out, 24, big);
    out.append(16, '\0');
  }
  where.segmentCommandAt = out.size();
  Put32(out, spec.wide ? 0x19u : 0x1u, big);
  Put32(out, static_cast<uint32_t>(segmentSize + sectionSize * spec.sections.size()), big);
  PutName16(out, spec.segment);
  if (spec.wide) {
    for (int i = 0; i < 4; ++i) Put64(out, 0, big);
  } else {
    for (int i = 0; i < 4; ++i) Put32(out, 0, big);
  }
  Put32(out, 7, big);  // max protection
  Put32(out, 5, big);  // initial protection
  where.sectionCountAt = out.size();
  Put32(out, static_cast<uint32_t>(spec.sections.size()), big);
  Put32(out, 0, big);
  std::string data;
  for (const MachOSectionSpec& section : spec.sections) {
    where.sectionRecordAt.push_back(out.size());
    PutName16(out, section.section);
    PutName16(out, section.segment);
    const uint32_t size = section.claimSize ? section.claimedSize : static_cast<uint32_t>(section.data.size());
    if (spec.wide) {
      Put64(out, 0, big);
      Put64(out, size, big);
    } else {
      Put32(out, 0, big);
      Put32(out, size, big);
    }
    Put32(out, static_cast<uint32_t>(dataAt + data.size()), big);
    for (int i = 0; i < (spec.wide ? 7 : 6); ++i) Put32(out, 0, big);
    data += section.data;
  }
  out += data;
  if (layout) *layout = where;
  return out;
}

struct FatArchitecture {
  uint32_t cpuType;
  std::string image;
};

// A universal file: the big-endian header, one record per architecture, each image at a 16-byte
// boundary.
inline std::string FatFile(const std::vector<FatArchitecture>& architectures) {
  std::string out;
  Put32(out, 0xCAFEBABEu, true);
  Put32(out, static_cast<uint32_t>(architectures.size()), true);
  size_t at = 8 + 20 * architectures.size();
  std::vector<size_t> offsets;
  for (const FatArchitecture& architecture : architectures) {
    at = (at + 15) & ~size_t{15};
    offsets.push_back(at);
    at += architecture.image.size();
  }
  for (size_t i = 0; i < architectures.size(); ++i) {
    Put32(out, architectures[i].cpuType, true);
    Put32(out, 0, true);
    Put32(out, static_cast<uint32_t>(offsets[i]), true);
    Put32(out, static_cast<uint32_t>(architectures[i].image.size()), true);
    Put32(out, 4, true);
  }
  for (size_t i = 0; i < architectures.size(); ++i) {
    out.resize(offsets[i], '\0');
    out += architectures[i].image;
  }
  return out;
}

inline constexpr uint32_t kCpuPowerPC = 18;
inline constexpr uint32_t kCpuI386 = 7;
inline constexpr uint32_t kCpuX86_64 = 0x01000007;

// An image with the component section holding text (and, before it, a section of another name).
inline std::string ComponentImage(bool wide, bool swapped, const std::string& text) {
  MachOImageSpec spec;
  spec.wide = wide;
  spec.swapped = swapped;
  spec.sections = {{"__TEXT", "__text", std::string(8, '\x90')}, {"__TEXT", "KESTRUNECOMPONENT", text}};
  return MachOImage(spec);
}

// An XML property list whose top-level dictionary holds the given string values.
inline std::string InfoPlistText(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : values) plist += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  plist += "</dict>\n</plist>\n";
  return plist;
}

// The component description of one component.
inline std::string Description(const std::string& program, const std::string& component, const std::string& version) {
  return "<components><component><product>" + program + "</product><name>" + component + "</name><version>" +
         version + "</version></component></components>";
}

}  // namespace DetectionTest
