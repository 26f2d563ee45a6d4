// Component descriptions: the small XML text in which the products describe their installed components
// ("component" elements at any depth, each with "product", "name" and "version" children), and the
// four places it is read from: a bundle's Contents/Resources/KestruneComponent.xml, a file of that
// name inside an archive, the component section of an executable, and a file that stores the text's
// offset in its first four bytes. Each reader empties the list it is given and returns true when a
// description was found and parsed without an XML error. Nothing is ever reported to the user.
#pragma once

#include <stack>
#include <string>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "Shared/Version/ExecutableSection.h"
#include "Shared/Version/Version.h"

namespace Version {

inline constexpr const char* kComponentDescriptionName = "KestruneComponent.xml";

// The parser's state while one description is read.
struct ComponentXmlContext {
  ComponentRecordList* records;
  std::string path;
  ProductCode program;
  ProductCode component;
  std::string version;
  std::stack<std::string> openElements;
};

// Appends one record per "component" element, in document order, each with path as its path. False for
// an empty or malformed text (the records appended before the error stay).
bool ParseComponentXml(ComponentRecordList* records, const std::string& path, const std::string& text);

// Decode types 4 and 8: the description in the bundle's resources; the records name the bundle.
bool DecodeBundleComponent(const std::string& bundlePath, ComponentRecordList& records);
// Decode type 6: "archive" or "archive#folder"; the description at the archive's root or in the folder.
bool DecodeArchiveComponent(const std::string& path, ComponentRecordList& records);
// Decode type 9: the description in the executable's component section.
bool DecodeExecutableComponent(const std::string& executablePath, ComponentRecordList& records);
// Decode type 10: the description at the offset stored little-endian in the file's first four bytes,
// running to the first NUL or the end of the file.
bool DecodeOffsetComponent(const std::string& filePath, ComponentRecordList& records);

// Splits at the first "#": the archive path before it, the folder inside the archive after it (empty
// without one). False for an empty path.
bool SplitArchivePath(const std::string& path, std::string& archivePath, std::string& folder);
// The archived file's text up to its first NUL; empty when it is missing, empty, unreadable or larger
// than kMaxDescriptionSize.
std::string LoadArchivedFile(ArchiveHandle archive, const std::string& fileName);

// Reads a whole disk file (opened for reading only) of at most maxSize bytes; false when it is not a
// regular file, is larger, or cannot be read whole.
bool ReadSmallFile(const std::string& path, uint64_t maxSize, std::string& out);

}  // namespace Version
