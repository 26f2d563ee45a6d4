// The readers of the four manifest text formats: the version-2 manifest (blocks of key=value
// statements, ManifestInfo), the version-1 file manifest (FileManifest), the source manifest
// (SourceManifest) and the transport manifest (Transport). Each can be read from a local file or
// downloaded over HTTP; a downloaded version-2 manifest is checked against the MD5 its file name
// carries ("...-<32 hex digits>.ext").
//
// Safety: a manifest that was downloaded, or that a downloaded one led to, may not name "file://"
// servers or sources (the read fails), so no server can make the installer copy local files into game
// data. Chains of manifests naming further manifests stop at a depth of 8 and at a manifest that is
// already in the chain. File sizes outside 0 .. 2^40 fail the read.
//
// Failures push records with category 20 onto the calling thread's error chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrune/Streaming/Manifest.h"

namespace Kestrune::Streaming::Manifests {

// Reads the streaming manifest (a path or an http(s) URL) into the process-wide set and links it; a
// null text reads nothing and succeeds.
bool Initialize(const char* pathOrURL);
// A text beginning with "http://" or "https://" is downloaded, any other is read from disk.
bool ReadFile(ManifestSet* set, const Text& text);
bool ReadDirectFile(ManifestSet* set, const Text& path);
bool ReadIndirectFile(ManifestSet* set, const Text& url);
// Whether data matches the MD5 in the URL's file name; true (with a warning record) when the name
// carries none.
bool ValidateMD5(ManifestSet* set, const Text& url, const void* data, size_t length);

// Splits "http://host/x/y" (also https and file) into "http://host/" and "x/y" (the run of '/' after
// the host dropped); false for another scheme or without a '/' after the host.
bool SplitServerURL(const Text& text, Text* base, Text* rest);

// One line of a manifest buffer.
struct ItemTag {
  Text key;
  Text value;
  bool hasKey = false;
};

// Splits the line at *position (up to the first NUL or the end of the buffer; lines end at a run of CR
// and LF, consumed whole): the key before the first '=', the value after the last one. False at the
// end of the text.
bool GetItemTag(const char* buffer, size_t size, size_t* position, ItemTag* tag);

class ManifestInfo {
 public:
  // GetItemTag with spaces, tabs, CR and LF trimmed from key and value. A line without '=' that is
  // empty after trimming is skipped; a non-empty one fails (false with *failed set).
  static bool GetItemTag(const char* buffer, size_t size, size_t* position, ItemTag* tag, bool* failed);
  static bool ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size);
};

// A file line of a version-1 manifest: name;size;version;flags.
struct FileLine {
  Text name;
  Text absolutePath;
  Text fileVersion;
  int64_t size = 0;
  int32_t flags = 0;
  bool sizeValid = true;  // false when the size lies outside 0 .. 2^40
};

class FileManifest {
 public:
  static bool ReadDirectFile(ManifestSet* set, const Text& path);
  static bool ReadIndirectFile(ManifestSet* set, const Text& url);
  static bool ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size);
  static FileLine ParseFileLine(const Text& value);
};

class SourceManifest {
 public:
  static bool Initialize(ManifestSet* set, const Text& text);
  static bool ReadDirectFile(ManifestSet* set, const Text& path);
  static bool ReadIndirectFile(ManifestSet* set, const Text& url);
  static bool ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size);
};

class Transport {
 public:
  static bool Initialize(ManifestSet* set, const Text& text);
  static bool ReadDirectFile(ManifestSet* set, const Text& path);
  static bool ReadIndirectFile(ManifestSet* set, const Text& url);
  static bool ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size);
  // name;md5size;splitsize; (a field counts only when a ';' follows it); false without a name.
  static bool ParseTransportLine(const Text& value, TransportItem* out);
};

// The largest file size a manifest may give.
constexpr int64_t kMaxManifestFileSize = int64_t{1} << 40;

}  // namespace Kestrune::Streaming::Manifests
