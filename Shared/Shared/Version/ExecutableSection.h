// Finding the component section of an executable. The first four bytes choose the reader: Mach-O
// (universal, or thin of either width and byte order) looks the section up by segment and section name
// over 16 characters; ELF (32 or 64 bits, either byte order) by section name alone, since ELF has no
// segment names. Any other file is not an executable we read, and gives false without a message.
//
// Every offset, size and count comes from the file: each is checked against the file's size in 64-bit
// arithmetic before it is used, no table is read whole into memory, and a section above
// kMaxDescriptionSize is never read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Version {

// The largest description text read from any place (file, archived file, section, offset text).
inline constexpr uint64_t kMaxDescriptionSize = 1u << 20;

// The segment and section of the component description.
inline constexpr const char* kComponentSegment = "__TEXT";
inline constexpr const char* kComponentSection = "KESTRUNECOMPONENT";

// Finds the named section of a Mach-O file (thin or universal). Diagnostics go to the standard error
// stream, one line each. On success offset is the section's offset in the file and size its size.
bool FindMachOSection(FILE* file, const char* segmentName, const char* sectionName, uint64_t* offset,
                      uint32_t* size);
// Finds the section of that name in an ELF file (not a section without file contents).
bool FindElfSection(FILE* file, const char* sectionName, uint64_t* offset, uint32_t* size);
// Either of the two, chosen by the file's first four bytes; the not-found line is shared.
bool FindExecutableSection(FILE* file, const char* segmentName, const char* sectionName, uint64_t* offset,
                           uint32_t* size);

// Reads the section found by FindExecutableSection: its bytes up to the first NUL (the whole section
// when it holds none). False when it is not found, is too large or cannot be read whole.
bool ReadMachOSection(std::string& out, FILE* file, const char* segmentName, const char* sectionName);

}  // namespace Version
