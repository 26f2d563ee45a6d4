/*
 * Reads manifests from the local disk or a download into a ManifestSet, then links it. ReadFile
 * enters the manifest into the thread's chain and picks the disk or HTTP reader; both load the
 * whole text and pass it to a line parser. The version 2 parser makes items and sets properties on
 * the latest one, and hands the rest of the text to FileManifest on meeting version 1, whose lines
 * may lead on to source and transport manifests. A thread-local flag marks downloaded text, which
 * may not name local places or set chunk digests.
 */
#include "Kestrune/Streaming/ManifestReaders.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/ChunkDigests.h"
#include "Kestrune/Streaming/HttpCallback.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Streaming::Manifests {

namespace {

constexpr int kMaxChainDepth = 8;

void Push(const char* text, int32_t code = 0) { File::PushError(code, text, File::kCategoryStreaming); }

void PushFormatted(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PushFormatted(int32_t code, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  Push(message, code);
}

bool Is(const Text& key, const char* name) { return String::EqualI(key.c_str(), name); }

// Version-1 keywords match on the key's first characters.
bool StartsWithI(const Text& key, const char* keyword) {
  const size_t n = strlen(keyword);
  return key.size() >= n && strncasecmp(key.c_str(), keyword, n) == 0;
}

// Leading white space and a sign, then digits, as atoi reads them; false when the value does not fit.
bool ToInt64Checked(const Text& text, int64_t* out) {
  // strtoll leaves errno untouched on success, so an old ERANGE would pass for a new one without
  // this.
  errno = 0;
  const long long v = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}
int32_t ToInt32(const Text& text) {
  int64_t v = 0;
  // An overflowing text falls back to the limit on its side, as told by the minus sign, and the
  // clamp then brings it into 32 bits: "-99999999999999999999" ends as -2147483648.
  if (!ToInt64Checked(text, &v)) v = text.find('-') != Text::npos ? INT64_MIN : INT64_MAX;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
bool ValidFileSize(const Text& text, int64_t* size) {
  return ToInt64Checked(text, size) && *size >= 0 && *size <= kMaxManifestFileSize;
}

// What the readers on this thread are reading: the chain of manifests that led here and whether any of
// them was downloaded.
struct ReaderContext {
  std::vector<std::string> chain;
  bool remote = false;
};
// Each thread has its own chain, so two threads reading the same manifest do not take it for a
// cycle.
thread_local ReaderContext gContext;

// Enters a manifest into the chain for the time of its reading; refused past the depth limit or when
// the manifest is already being read.
class ChainEntry {
 public:
  explicit ChainEntry(const Text& text) {
    const std::string name(text.c_str());
    // The size is taken before the push, so eight manifests may be nested and the ninth is
    // refused. Names are compared as written, letter for letter.
    if (gContext.chain.size() >= kMaxChainDepth ||
        std::find(gContext.chain.begin(), gContext.chain.end(), name) != gContext.chain.end())
      return;
    gContext.chain.push_back(name);
    entered_ = true;
  }
  // Only an entry that got in may pop, or a refused one would remove its parent's name.
  ~ChainEntry() {
    if (entered_) gContext.chain.pop_back();
  }
  bool Entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// Marks what is parsed during its lifetime as coming from a download.
class RemoteScope {
 public:
  // Remembers the old value instead of assuming false: a download inside a download must leave the
  // outer one marked. Local manifests that a download names are parsed under the mark as well.
  RemoteScope() : previous_(gContext.remote) { gContext.remote = true; }
  ~RemoteScope() { gContext.remote = previous_; }

 private:
  bool previous_;
};

// Two attempts at a download, within the stall time-out together (a stop of the run ends them at
// once); the body is kept on success. lastResult receives the last result code.
bool Download(ManifestSet* set, const Text& url, bool validate, std::string* body, int32_t* lastResult) {
  System_Streaming::HttpCallback callback;
  bool ok = false;
  const uint32_t startedAt = Time::GetMilliseconds(), bound = Storage::GetStallTimeout();
  for (int attempt = 0; attempt < 2 && !ok && URL::BoundLeavesRoom(startedAt, bound); ++attempt) {
    if (URL::PerformRequest(url.c_str(), &callback)) {
      URL::WaitForCompletionBounded(&callback.done, &callback.cancel, startedAt, bound);
      ok = callback.result == URL::kResultOK;
      // A body that arrived but fails its MD5 counts as a failed attempt, so it may be fetched
      // once more.
      if (ok && validate && !ValidateMD5(set, url, callback.body.data(), callback.body.size())) {
        PushFormatted(0, "%s - MD5 validation failed for %s", "ReadIndirectFile", url.c_str());
        ok = false;
      }
    }
    if (!ok) {
      // Drops the partial body, or the second attempt would append to it. Reset leaves result
      // alone, so the time-out test below still sees how this attempt ended; a time-out of 10000
      // ms is then doubled to 20000.
      callback.Reset();
      if (callback.result == URL::kResultTimedOut) callback.SetTimeout(callback.timeoutMs * 2);
    }
  }
  *lastResult = callback.result;
  if (ok) body->swap(callback.body);
  return ok;
}

// Whether a "file://" location or source may be taken: only from a manifest read from the local disk,
// and only inside the medium's folder.
bool LocalPlaceAllowed(const Text& url) {
  std::string path;
  return !gContext.remote && Storage::LocalSourcePath(std::string(url.c_str()), &path, true);
}

// A server base from a "source" line; file locations only from manifests read from the local disk, and
// only inside the medium's folder.
bool AddSource(ManifestSet* set, const Text& value, bool* refused) {
  *refused = false;
  Text base, rest;
  // False with refused unset means that the line is no server URL.
  if (!SplitServerURL(value, &base, &rest)) return false;
  if (IsFileURL(base.c_str()) && !LocalPlaceAllowed(value)) {
    *refused = true;
    return false;
  }
  ServerItem server;
  server.key = base;
  server.location = base;
  set->AddServer(base, server);
  // Version 1 files carry this key as their path, so a later source line replaces the path of an
  // earlier one, while a new base is added beside the servers already there.
  set->SetServerPath("old-version1-base", rest);
  return true;
}

bool SourceRefused(const char* reader) {
  PushFormatted(0, "%s - a downloaded manifest may not name local files, nor a local one files outside the medium",
                reader);
  return false;
}

// Falls back to the working folder as CreateItem does; empty only if that cannot be read either.
Text Root(ManifestSet* set) {
  Text root = set->GetRoot();
  if (root.empty()) {
    char cwd[1024];
    if (File::GetWorkingDirectory(cwd, sizeof cwd)) root = cwd;
  }
  return root;
}


using BufferReader = bool (*)(ManifestSet*, const char*, size_t);

// Loads a manifest from the local disk. One that a manifest names (nested) is a name of the medium: a
// relative name is joined under the working folder with the contained join, an absolute one is taken
// only inside the medium's folder. Every one is opened without following a link another user may have
// made, non-blocking, and read only when it is a regular file (never waiting on a FIFO).
bool LoadManifestFile(const Text& name, bool nested, std::string* data) {
  std::string path(name.c_str());
  std::replace(path.begin(), path.end(), '\\', '/');
  // The first manifest's name is used as it stands; only names found in manifests are bound to a
  // folder.
  if (nested) {
    std::string contained;
    if (!path.empty() && path[0] == '/') {
      // Dressed as a URL, so that the folder check for local sources serves here too.
      if (!Storage::LocalSourcePath("file://" + path, &contained)) {
        PushFormatted(0, "%s - \"%s\" lies outside the medium's folder", "LoadManifestFile", path.c_str());
        return false;
      }
    } else {
      char cwd[1024];
      if (!File::GetWorkingDirectory(cwd, sizeof cwd) || !File::JoinPathContained(contained, cwd, path)) {
        PushFormatted(0, "%s - \"%s\" is no name below the working folder", "LoadManifestFile", path.c_str());
        return false;
      }
    }
    path = contained;
  }
  std::string reason;
  if (!Storage::LoadLocalFile(path, data, &reason)) {
    PushFormatted(0, "%s - \"%s\": %s", "LoadManifestFile", path.c_str(), reason.c_str());
    return false;
  }
  return true;
}

// The source and transport readers' loading from disk and downloading.
bool LoadAndParse(ManifestSet* set, const Text& path, const char* loadFailed, BufferReader parse) {
  std::string data;
  // Source and transport manifests are named by another manifest, so the nested rules hold for
  // them at any depth.
  if (!LoadManifestFile(path, true, &data)) {
    Push(loadFailed);
    return false;
  }
  return parse(set, data.data(), data.size());
}

bool DownloadAndParse(ManifestSet* set, const Text& url, const char* reader, const char* failedText,
                      BufferReader parse) {
  std::string body;
  int32_t result = 0;
  if (!Download(set, url, false, &body, &result)) {
    if (result != 0) {
      PushFormatted(result, "%s - DownloadURL failed - %s", reader, url.c_str());
      Push(failedText, result);
    } else {
      PushFormatted(0, "%s - DownloadURL failed", reader);
    }
    return false;
  }
  // Set after the download yet before the parse, so that the text is held to the rules for
  // downloads.
  RemoteScope remote;
  return parse(set, body.data(), body.size());
}

}  // namespace

// --- Lines.

bool GetItemTag(const char* buffer, size_t size, size_t* position, ItemTag* tag) {
  if (!buffer) return false;
  size_t end = size;
  // A NUL ends the text even if size is larger. Further down, position moves past the whole run of
  // line breaks, so empty lines between two lines do not come up as tags.
  if (const void* nul = memchr(buffer, 0, size)) end = static_cast<const char*>(nul) - buffer;
  size_t at = *position;
  if (at >= end) return false;
  size_t lineEnd = at;
  while (lineEnd < end && buffer[lineEnd] != '\r' && buffer[lineEnd] != '\n') ++lineEnd;
  const std::string_view line(buffer + at, lineEnd - at);
  while (lineEnd < end && (buffer[lineEnd] == '\r' || buffer[lineEnd] == '\n')) ++lineEnd;
  *position = lineEnd;
  // The key ends at the first '=' and the value starts after the last one: "a=b=c" gives key "a"
  // and value "c". A line without '=' is all value.
  const size_t firstEq = line.find('='), lastEq = line.rfind('=');
  tag->hasKey = firstEq != std::string_view::npos;
  if (tag->hasKey) {
    tag->key.assign(line.data(), firstEq);
    tag->value.assign(line.data() + lastEq + 1, line.size() - lastEq - 1);
  } else {
    tag->key.clear();
    tag->value.assign(line.data(), line.size());
  }
  return true;
}

namespace {
void Trim(Text* text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text->size();
  while (b < e && blank((*text)[b])) ++b;
  while (e > b && blank((*text)[e - 1])) --e;
  *text = text->substr(b, e - b);
}
}  // namespace

// Trims the tag and skips blank lines. A false result needs failed to tell the end of the text
// from a line that has text but no '='.
bool ManifestInfo::GetItemTag(const char* buffer, size_t size, size_t* position, ItemTag* tag, bool* failed) {
  *failed = false;
  for (;;) {
    if (!Manifests::GetItemTag(buffer, size, position, tag)) return false;
    Trim(&tag->key);
    Trim(&tag->value);
    if (tag->hasKey) return true;
    if (!tag->value.empty()) {
      *failed = true;
      return false;
    }
  }
}

bool SplitServerURL(const Text& text, Text* base, Text* rest) {
  size_t prefix = 0;
  for (const char* scheme : {"http://", "https://", "file://"})
    if (StartsWithI(text, scheme)) prefix = strlen(scheme);
  if (prefix == 0) return false;
  const size_t slash = text.find('/', prefix);
  if (slash == Text::npos) return false;
  *base = text.substr(0, slash + 1);
  size_t after = slash;
  while (after < text.size() && text[after] == '/') ++after;
  *rest = text.substr(after);
  return true;
}

// --- Version 2.

bool ManifestInfo::ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size) {
  static constexpr char kTagFailed[] = "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed";
  size_t position = 0;
  // The latest item made; the lines below it set its properties until another item begins.
  ManifestItem* current = nullptr;
  ItemTag tag;
  for (;;) {
    bool failed = false;
    if (!ManifestInfo::GetItemTag(buffer, size, &position, &tag, &failed)) {
      if (!failed) return true;
      Push("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
      return false;
    }
    if (Is(tag.key, "version")) {
      set->version = ToInt32(tag.value);
      // Version 1 has its own grammar, so the rest of the buffer goes to its reader and this loop
      // ends.
      if (set->version == 1) return FileManifest::ReadDirectFileFromBuffer(set, buffer + position, size - position);
      continue;
    }
    if (Is(tag.key, "manifest")) {
      if (!ReadFile(set, tag.value)) {
        Push("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
        return false;
      }
      continue;
    }
    if (Is(tag.key, "manifest_partial")) {
      // Puts the location of one of the servers read so far before the name, so server lines must
      // come first. With no server to choose, the bare name goes to ReadFile.
      if (!ReadFile(set, set->ChooseServer({}) + tag.value)) {
        Push("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
        return false;
      }
      continue;
    }
    if (current) {
      // A size outside the engine's range and, in a downloaded manifest, a local server location are
      // refused before they reach the item.
      int64_t size64 = 0;
      // These tests come before SetProperty, which would take a size of any range: its conversion
      // saturates instead of failing.
      const bool badSize = dynamic_cast<FileItem*>(current) && Is(tag.key, "size") && !ValidFileSize(tag.value, &size64);
      const bool localServer = dynamic_cast<ServerItem*>(current) && Is(tag.key, "location") &&
                               IsFileURL(tag.value.c_str()) && !LocalPlaceAllowed(tag.value);
      if (badSize || localServer) {
        Push(kTagFailed);
        return false;
      }
      if (auto* file = dynamic_cast<FileItem*>(current); file && Is(tag.key, "chunkdigests")) {
        // The medium's pins; a downloaded manifest has no say in what is taken from the servers.
        if (gContext.remote) continue;
        std::string digests;
        if (!ParseChunkDigests(std::string_view(tag.value.data(), tag.value.size()), &digests)) {
          Push(kTagFailed);
          return false;
        }
        // Shared and constant, so copies of the item handed out by the set use one digest text.
        file->chunkDigests = std::make_shared<const std::string>(std::move(digests));
        continue;
      }
      // The current item gets the key first, and only a key it does not know can start a new item.
      // After "file=a.dat" and "size=10", the line "server=s1" is unknown to the file and makes a
      // server, which becomes current.
      if (current->SetProperty(tag.key, tag.value)) continue;
    }
    if (ManifestItem* item = set->CreateItem(tag.key, tag.value)) {
      current = item;
      continue;
    }
    // The key is neither a property nor a kind of item, or the set refused the file name.
    Push(kTagFailed);
    return false;
  }
}

bool ReadDirectFile(ManifestSet* set, const Text& path) {
  std::string data;
  // ReadFile has already entered this manifest, so the chain holds one name for the first manifest
  // and more for one named by another.
  if (!LoadManifestFile(path, gContext.chain.size() > 1, &data)) {
    Push("Manifests::ReadDirectFile - LoadFile failed");
    return false;
  }
  if (!ManifestInfo::ReadDirectFileFromBuffer(set, data.data(), data.size())) {
    Push("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return false;
  }
  return true;
}

bool ReadIndirectFile(ManifestSet* set, const Text& url) {
  std::string body;
  int32_t result = 0;
  // The true asks for a check against the MD5 in the URL's name, which the version 1 reader leaves
  // out.
  if (!Download(set, url, true, &body, &result)) {
    if (result != 0)
      PushFormatted(result, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url.c_str());
    else
      Push("FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    return false;
  }
  RemoteScope remote;
  return ManifestInfo::ReadDirectFileFromBuffer(set, body.data(), body.size());
}

bool ReadFile(ManifestSet* set, const Text& text) {
  // Stays alive until the manifest and those it names are read, so a manifest that leads back to
  // itself is refused here.
  ChainEntry entry(text);
  if (!entry.Entered()) return false;
  return IsHttpURL(text.c_str()) ? ReadIndirectFile(set, text) : ReadDirectFile(set, text);
}

bool Initialize(const char* pathOrURL) {
  if (!pathOrURL) return true;
  ManifestSet* set = GetManifestSet();
  // Link must wait for the whole reading, as an item may name a server path or timeslot that
  // follows later in the text.
  if (!ReadFile(set, Text(pathOrURL))) return false;
  return set->Link();
}

bool ValidateMD5(ManifestSet*, const Text& url, const void* data, size_t length) {
  const size_t slash = url.find_last_of("/\\");
  const Text name = slash == Text::npos ? url : url.substr(slash + 1);
  // The digest is the 32 characters after the last '-' of the name; what follows them, such as an
  // ending, is not looked at. A name with fewer characters there, or with no '-', only gives a
  // warning and passes.
  const size_t dash = name.rfind('-');
  if (dash == Text::npos || name.size() - dash - 1 < 32) {
    PushFormatted(0, "%s - Warning, failed to find MD5 from %s", "ValidateMD5", url.c_str());
    return true;
  }
  uint8_t expected[16] = {}, actual[16];
  ParseHexMD5(expected, name.c_str() + dash + 1, 32);
  Hash::MD5(actual, data, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
  // The hash takes a 32-bit length, so longer data would be hashed only in part and is refused.
  return length <= UINT32_MAX && memcmp(expected, actual, sizeof actual) == 0;
}

// --- Version 1.

FileLine FileManifest::ParseFileLine(const Text& value) {
  // Fields between runs of ';', each noting whether a ';' follows it.
  std::vector<std::pair<Text, bool>> fields;
  size_t at = 0;
  // Runs of ';' count as one, so "a.dat;;120;" reads like "a.dat;120;".
  while (at <= value.size() && fields.size() < 4) {
    const size_t semi = value.find(';', at);
    if (semi == Text::npos) {
      fields.emplace_back(value.substr(at), false);
      break;
    }
    fields.emplace_back(value.substr(at, semi - at), true);
    at = semi;
    while (at < value.size() && value[at] == ';') ++at;
    if (at == value.size()) break;
  }
  FileLine line;
  if (!fields.empty()) line.name = fields[0].first;
  // Size and version need a ';' after them, the flags do not. "a.dat;120;3;1" gives size 120,
  // version "3" and flags 1, while in "a.dat;120" the size is not taken.
  if (fields.size() > 1 && fields[1].second) line.sizeValid = ValidFileSize(fields[1].first, &line.size);
  if (!line.sizeValid) line.size = 0;
  if (fields.size() > 2 && fields[2].second) line.fileVersion = fields[2].first;
  if (fields.size() > 3) line.flags = ToInt32(fields[3].first);
  return line;
}

namespace {

bool AddFileLine(ManifestSet* set, const Text& value) {
  FileLine line = FileManifest::ParseFileLine(value);
  std::string joined;
  const Text root = Root(set);
  // The line fails unless it has a size in range and a name that stays below the root.
  if (!line.sizeValid || root.empty() ||
      !File::JoinPathContained(joined, std::string_view(root.data(), root.size()),
                               std::string_view(line.name.data(), line.name.size()))) {
    PushFormatted(0, "%s - invalid file line %s", "FileManifest::ReadDirectFileFromBuffer", line.name.c_str());
    return false;
  }
  if (line.size == 0 && File::GetPathType(joined.c_str()) != File::kPathDirectory)
    File::CreateDirectoryEx(joined.c_str(), true, 0);  // a folder the manifest lists; failure is not reported
  const Text canonical = GetCanonicalPath(joined.c_str());
  if (canonical.empty()) return true;  // a path that cannot be resolved is not streamed
  FileItem item;
  item.key = line.name;
  item.name = line.name;
  item.absolutePath = MakeAbsolutePath(Text(joined.c_str()));
  // The key of the path from the source line; AddFileItem swaps it for the file's own name when a
  // source manifest gave that file a path.
  item.path = "old-version1-base";
  item.size = line.size;
  item.fileVersion = line.fileVersion;
  item.flags = line.flags;
  item.transportItem = line.name;
  set->AddFileItem(canonical, item);
  return true;
}

}  // namespace

// The order of the tests matters: keywords match as prefixes, so sourcemanifest has to be tested
// before source. A key that matches none is ignored, and its value is read as a file line.
bool FileManifest::ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size) {
  size_t position = 0;
  ItemTag tag;
  while (Manifests::GetItemTag(buffer, size, &position, &tag)) {
    const Text& key = tag.key;
    if (StartsWithI(key, "version")) {
      if (ToInt32(tag.value) != 1) return false;
    } else if (StartsWithI(key, "isTrial")) {
      set->SetParameter("istrial", tag.value);
    } else if (StartsWithI(key, "manifest")) {
      // The other manifest takes over: its result is returned and the lines after this one are not
      // read. The chain is entered by hand because the version 1 readers are called directly,
      // without ReadFile.
      ChainEntry entry(tag.value);
      if (!entry.Entered()) return false;
      return IsHttpURL(tag.value.c_str()) ? ReadIndirectFile(set, tag.value) : ReadDirectFile(set, tag.value);
    } else if (StartsWithI(key, "sourcemanifest")) {
      // Source and transport lines must stand before the file lines, since AddFileItem looks up
      // both by file name as each file is added.
      if (!SourceManifest::Initialize(set, tag.value)) {
        Push("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed");
        return false;
      }
    } else if (StartsWithI(key, "transportmanifest")) {
      if (!Transport::Initialize(set, tag.value)) {
        Push("FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
        return false;
      }
    } else if (StartsWithI(key, "source")) {
      bool refused = false;
      // A line that is no server URL is passed over; only a refused local place stops the reading.
      if (!AddSource(set, tag.value, &refused) && refused) return SourceRefused("FileManifest::ReadDirectFileFromBuffer");
    } else if (StartsWithI(key, "bgpreloadsleep")) {
      set->SetParameter("bgpreloadsleep", tag.value);
    } else if (!AddFileLine(set, tag.value)) {
      return false;
    }
  }
  return true;
}

bool FileManifest::ReadDirectFile(ManifestSet* set, const Text& path) {
  std::string data;
  if (!LoadManifestFile(path, gContext.chain.size() > 1, &data)) {
    Push("FileManifest::ReadDirectFile - LoadFile failed");
    return false;
  }
  if (!ReadDirectFileFromBuffer(set, data.data(), data.size())) {
    Push("FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return false;
  }
  return true;
}

bool FileManifest::ReadIndirectFile(ManifestSet* set, const Text& url) {
  std::string body;
  int32_t result = 0;
  if (!Download(set, url, false, &body, &result)) {
    if (result != 0)
      PushFormatted(result, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url.c_str());
    else
      Push("FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    return false;
  }
  RemoteScope remote;
  return ReadDirectFileFromBuffer(set, body.data(), body.size());
}

// --- Source manifests.

bool SourceManifest::ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size) {
  size_t position = 0;
  ItemTag tag;
  while (Manifests::GetItemTag(buffer, size, &position, &tag)) {
    if (StartsWithI(tag.key, "version")) {
      if (ToInt32(tag.value) != 1) return false;
    } else if (StartsWithI(tag.key, "source")) {
      bool refused = false;
      if (!AddSource(set, tag.value, &refused) && refused) return SourceRefused("SourceManifest::ReadDirectFileFromBuffer");
    } else {
      const size_t semi = tag.value.find(';');
      if (semi == Text::npos) continue;
      Text base, rest;
      if (!SplitServerURL(tag.value.substr(semi + 1), &base, &rest)) continue;
      set->SetServerPath(tag.value.substr(0, semi), rest);
    }
  }
  return true;
}

bool SourceManifest::ReadDirectFile(ManifestSet* set, const Text& path) {
  return LoadAndParse(set, path, "SourceManifest::ReadDirectfile - failed to load file", &ReadDirectFileFromBuffer);
}

bool SourceManifest::ReadIndirectFile(ManifestSet* set, const Text& url) {
  return DownloadAndParse(set, url, "SourceManifest::ReadIndirectFile", "Failed to load source manifest.",
                          &ReadDirectFileFromBuffer);
}

bool SourceManifest::Initialize(ManifestSet* set, const Text& text) {
  // An empty name means there is no such manifest, which is no error.
  if (text.empty()) return true;
  return IsHttpURL(text.c_str()) ? ReadIndirectFile(set, text) : ReadDirectFile(set, text);
}

// --- Transport manifests.

bool Transport::ParseTransportLine(const Text& value, TransportItem* out) {
  // "a.dat;64;1024;" gives md5size 64 and splitsize 1024; without the last ';' the splitsize is 0.
  Text fields[3];
  size_t counted = 0, at = 0;
  while (counted < 3) {
    const size_t semi = value.find(';', at);
    if (semi == Text::npos) break;  // a field without a ';' after it does not count
    fields[counted++] = value.substr(at, semi - at);
    at = semi + 1;
  }
  if (counted == 0) return false;
  out->key = fields[0];
  out->md5size = counted > 1 ? ToInt32(fields[1]) : 0;
  out->splitsize = counted > 2 ? ToInt32(fields[2]) : 0;
  return true;
}

bool Transport::ReadDirectFileFromBuffer(ManifestSet* set, const char* buffer, size_t size) {
  size_t position = 0;
  ItemTag tag;
  while (Manifests::GetItemTag(buffer, size, &position, &tag)) {
    if (StartsWithI(tag.key, "version")) {
      if (ToInt32(tag.value) != 1) return false;
      continue;
    }
    TransportItem item;
    // A line without any ';' names no transport and is skipped. Setting one that exists replaces
    // it.
    if (ParseTransportLine(tag.value, &item)) set->SetTransport(item.key, item);
  }
  return true;
}

bool Transport::ReadDirectFile(ManifestSet* set, const Text& path) {
  // Neither this reader nor the download one enters the chain, as a transport manifest has no line
  // that leads to another manifest.
  return LoadAndParse(set, path, "Transport::ReadDirectFile - failed to load file", &ReadDirectFileFromBuffer);
}

bool Transport::ReadIndirectFile(ManifestSet* set, const Text& url) {
  return DownloadAndParse(set, url, "Transport::ReadIndirectFile", "Failed to load transport manifest.",
                          &ReadDirectFileFromBuffer);
}

bool Transport::Initialize(ManifestSet* set, const Text& text) {
  if (text.empty()) return true;
  return IsHttpURL(text.c_str()) ? ReadIndirectFile(set, text) : ReadDirectFile(set, text);
}

}  // namespace Kestrune::Streaming::Manifests
