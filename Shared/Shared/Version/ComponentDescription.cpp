/*
 * Turns component descriptions, small XML texts, into records of program, component and version.
 * The Decode functions differ in where the text lies: in a bundle's Resources folder, in an
 * archive, in a section of an executable, or at an offset given by a file's first four bytes. Each
 * clears the record list, loads the text and hands it to ParseComponentXml, whose expat callbacks
 * share one ComponentXmlContext. The records carry the path given to the decoder, which for an
 * archive includes the '#' and the folder behind it.
 */
#include "Shared/Version/ComponentDescription.h"

#include <expat.h>

#include <cstdio>
#include <cstring>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace Version {

namespace {

constexpr uint32_t kPathBufferSize = 1025;
constexpr uint32_t kOpenExistingRead = Kestrune::File::kOpenExisting | Kestrune::File::kOpenReadNoLock;  // 0x1004

void XMLCALL StartElement(void* userData, const XML_Char* name, const XML_Char**) {
  auto* context = static_cast<ComponentXmlContext*>(userData);
  // Clearing the fields here keeps a component that lacks one of them from taking over the value
  // of the component before it.
  if (std::strcmp(name, "component") == 0) {
    context->program = ProductCode();
    context->component = ProductCode();
    context->version.clear();
  }
  // Unknown elements are pushed as well, so that each end tag pops its own start tag and text
  // inside them is not taken for a field of the parent.
  context->openElements.push(name);
}

void XMLCALL EndElement(void* userData, const XML_Char* name) {
  auto* context = static_cast<ComponentXmlContext*>(userData);
  // The blueprints know this program as "H2". The change has to come before the record is made, or
  // FindInstalledComponent would find no match for it.
  if (SameFourCharCode(context->program, ProductCode("HX2"))) context->program = ProductCode("H2");
  if (std::strcmp(name, "component") == 0) {
    context->records->emplace_back(context->program, context->component, context->path, context->version);
  }
  if (!context->openElements.empty()) context->openElements.pop();
}

// Each piece replaces the field's value, so a value that arrives in several pieces keeps its last.
void XMLCALL CharacterData(void* userData, const XML_Char* text, int length) {
  auto* context = static_cast<ComponentXmlContext*>(userData);
  if (context->openElements.empty() || length < 0) return;
  const std::string piece(text, static_cast<size_t>(length));
  // Only the innermost open element counts. Line breaks between the fields arrive with "component"
  // on top and are dropped.
  const std::string& element = context->openElements.top();
  if (element == "product") {
    context->program = ProductCode(piece);
  } else if (element == "name") {
    context->component = ProductCode(piece);
  } else if (element == "version") {
    context->version = piece;
  }
}

bool JoinInto(std::string& out, const std::string& folder, const char* name) {
  char buffer[kPathBufferSize];
  // Joining into a local buffer leaves out as it was when the path does not fit.
  if (!Kestrune::File::JoinPathChecked(buffer, sizeof buffer, folder.c_str(), name)) return false;
  out = buffer;
  return true;
}

}  // namespace

bool ParseComponentXml(ComponentRecordList* records, const std::string& path, const std::string& text) {
  // Expat takes lengths as int, and the buffer request below adds 1, so the largest size allowed
  // still fits.
  if (!records || text.empty() || text.size() > static_cast<size_t>(INT32_MAX - 1)) return false;
  ComponentXmlContext context{records, path, ProductCode(), ProductCode(), std::string(), {}};
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  XML_SetUserData(parser, &context);
  XML_SetElementHandler(parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser, CharacterData);
  bool ok = false;
  // The buffer belongs to the parser and goes away with XML_ParserFree; null means that expat
  // could not allocate it.
  void* buffer = XML_GetBuffer(parser, static_cast<int>(text.size() + 1));
  if (buffer) {
    std::memcpy(buffer, text.data(), text.size());
    // The last argument marks the text as complete, so a document that breaks off is an error.
    // Records of components closed before an error stay in the list although the result is false.
    ok = XML_ParseBuffer(parser, static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  }
  XML_ParserFree(parser);
  return ok;
}

bool ReadSmallFile(const std::string& path, uint64_t maxSize, std::string& out) {
  out.clear();
  Kestrune::File::FileInfo info{};
  if (!Kestrune::File::GetPathInfo(path.c_str(), &info) || info.type != Kestrune::File::kPathFile) return false;
  // The size is tested before the string is allocated. maxSize should stay within 32 bits, since
  // the read length is cast to that.
  if (info.size == Kestrune::File::kNoSize || info.size > maxSize) return false;
  Kestrune::File::PosixFile* file = nullptr;
  if (!Kestrune::File::Open(path.c_str(), kOpenExistingRead, &file)) return false;
  std::string bytes(static_cast<size_t>(info.size), '\0');
  // An empty file counts as read and gives an empty text, which ParseComponentXml then refuses.
  const bool read = bytes.empty() || Kestrune::File::ReadExact(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
  Kestrune::File::Close(file);
  if (!read) return false;
  out = std::move(bytes);
  return true;
}

bool DecodeBundleComponent(const std::string& bundlePath, ComponentRecordList& records) {
  records.clear();
  std::string contents, resources, file;
  if (!JoinInto(contents, bundlePath, "Contents") || !JoinInto(resources, contents, "Resources") ||
      !JoinInto(file, resources, kComponentDescriptionName)) {
    return false;
  }
  // Read-only: an install the user may not write is still detected.
  std::string text;
  if (!ReadSmallFile(file, kMaxDescriptionSize, text)) return false;
  return ParseComponentXml(&records, bundlePath, text);
}

bool SplitArchivePath(const std::string& path, std::string& archivePath, std::string& folder) {
  if (path.empty()) return false;
  // Only the first '#' separates: "patch.HX2Archive#Mods/Core.HX2Mod" gives the archive
  // "patch.HX2Archive" and the folder "Mods/Core.HX2Mod".
  const size_t hash = path.find('#');
  if (hash == std::string::npos) {
    archivePath = path;
    folder.clear();
  } else {
    archivePath = path.substr(0, hash);
    folder = path.substr(hash + 1);
  }
  return true;
}

std::string LoadArchivedFile(ArchiveHandle archive, const std::string& fileName) {
  IOUnit* unit = nullptr;
  if (!SFileOpenFile(archive, fileName.c_str(), 0, &unit) || !unit) return std::string();
  // The size is checked before anything is allocated for the text.
  const uint64_t size = SFileGetFileSize(unit);
  std::string text;
  // An empty, oversized or partly read file ends as the same empty text as one that cannot be
  // opened, and parsing fails on it.
  if (size > 0 && size <= kMaxDescriptionSize) {
    text.resize(static_cast<size_t>(size));
    uint32_t read = 0;
    if (!SFileReadFile(unit, text.data(), static_cast<uint32_t>(size), &read) || read != size) text.clear();
  }
  IOUnit::Release(unit);
  // Expat rejects a NUL byte, so padding behind the text has to be cut off before parsing.
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool DecodeArchiveComponent(const std::string& path, ComponentRecordList& records) {
  records.clear();
  std::string archivePath, folder, fileName;
  if (!SplitArchivePath(path, archivePath, folder)) return false;
  if (!JoinInto(fileName, folder, kComponentDescriptionName)) return false;
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return false;
  const std::string text = LoadArchivedFile(archive, fileName);
  // The text is a copy by now, so the archive can be closed before parsing.
  SFileCloseArchive(archive);
  return ParseComponentXml(&records, path, text);
}

bool DecodeExecutableComponent(const std::string& executablePath, ComponentRecordList& records) {
  records.clear();
  FILE* file = std::fopen(executablePath.c_str(), "rb");
  if (!file) return false;
  std::string text;
  const bool found = ReadMachOSection(text, file, kComponentSegment, kComponentSection);
  std::fclose(file);
  if (!found) return false;
  return ParseComponentXml(&records, executablePath, text);
}

bool DecodeOffsetComponent(const std::string& filePath, ComponentRecordList& records) {
  records.clear();
  Kestrune::File::PosixFile* file = nullptr;
  if (!Kestrune::File::Open(filePath.c_str(), kOpenExistingRead, &file)) return false;
  std::string text;
  bool ok = false;
  uint8_t head[4];
  Kestrune::File::FileInfo info{};
  if (Kestrune::File::ReadExact(file, head, sizeof head) && Kestrune::File::GetFileInfo(file, &info) &&
      info.size != Kestrune::File::kNoSize) {
    // The offset is stored low byte first: bytes 10 02 00 00 in hexadecimal give 0x210, or 528.
    // Widening before the shift keeps a high last byte from overflowing a signed int.
    const uint64_t offset = uint64_t{head[0]} | uint64_t{head[1]} << 8 | uint64_t{head[2]} << 16 | uint64_t{head[3]} << 24;
    // An offset equal to the file size passes, but leaves nothing to read, and the empty text
    // fails in ParseComponentXml.
    if (offset <= info.size && Kestrune::File::SetPos(file, static_cast<int64_t>(offset), 0)) {
      // The text runs to its NUL or the end of the file, read in pieces, and is never longer than a
      // description may be.
      ok = true;
      char piece[4096];
      uint64_t remaining = info.size - offset;
      while (remaining > 0) {
        // ReadExact wants the exact count, so the last piece is cut to what is left: 5000 bytes
        // are read as 4096 and 904.
        const uint32_t count = remaining < sizeof piece ? static_cast<uint32_t>(remaining) : uint32_t{sizeof piece};
        if (!Kestrune::File::ReadExact(file, piece, count)) {
          ok = false;
          break;
        }
        remaining -= count;
        const void* nul = std::memchr(piece, '\0', count);
        const size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - piece) : count;
        // Checked before appending, so a text of exactly the maximum passes and a longer one fails
        // instead of being cut short.
        if (text.size() + take > kMaxDescriptionSize) {
          ok = false;
          break;
        }
        text.append(piece, take);
        if (nul) break;
      }
    }
  }
  Kestrune::File::Close(file);
  if (!ok) return false;
  return ParseComponentXml(&records, filePath, text);
}

}  // namespace Version
