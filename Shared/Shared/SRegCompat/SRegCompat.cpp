#include "Shared/SRegCompat/SRegCompat.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Sync.h"
#include "Platform/FileAlias.h"
#include "Platform/Folders.h"
#include "Shared/SRegCompat/SRegPrefsFormat.h"

namespace {

// Entry names and file paths are built in buffers of this size; longer ones are refused, never cut.
constexpr size_t kNameLimit = 1024;
// A preference file above this size is not read (and so never rewritten): it cannot be ours.
constexpr off_t kMaxFileSize = 64 << 20;

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

enum ValueType : uint32_t { kTypeNone = 0, kTypeDword = 1, kTypeString = 2, kTypeData = 3 };

struct Value {
  uint32_t type = kTypeNone;
  uint32_t dword = 0;
  std::string bytes;  // a string's text without its terminator, or the data
};

struct Registry {
  Kestrune::Thread::Mutex mutex;
  std::map<std::string, Value, CaseLess> cache;
  std::set<std::string, CaseLess> loadedFiles;
  // Files that exist but could not be read: the flush leaves them as they are.
  std::set<std::string, CaseLess> unreadableFiles;
  bool foldersKnown = false;
  std::string userFolder;
  std::string sharedFolder;

  Registry() { Kestrune::Thread::InitializeMutex(&mutex); }
};

// Built on first use and never destroyed, so static objects may still flush at exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

struct Root {
  const char* name;
  const char* subfolder;
  bool shared;
};

constexpr Root kVelmora{"Velmora", "/Velmora", true};
constexpr Root kLocalMachine{"Local Machine", "/Kestrune", true};
constexpr Root kCurrentUser{"Current User", "", false};

const Root& RootForFlags(uint32_t flags) {
  if ((flags & kSRegFlagVelmora) != 0) return kVelmora;
  if ((flags & kSRegFlagLocalMachine) != 0) return kLocalMachine;
  return kCurrentUser;
}

const Root* RootForEntryName(const std::string& entry) {
  switch (entry.empty() ? '\0' : entry[0]) {
    case 'C': return &kCurrentUser;
    case 'L': return &kLocalMachine;
    case 'V': return &kVelmora;
    default: return nullptr;
  }
}

// mkdir -p with mode 0755 for every folder made; true when the folder exists afterwards.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void LearnFolders(Registry& registry) {
  if (registry.foldersKnown) return;
  registry.foldersKnown = true;
  registry.userFolder = Kestrune::Platform::GetOrCreateFolder(Kestrune::Platform::Folder::kConfig);
  const char* shared = getenv("KESTRUNE_SHARED_FOLDER");
  if (shared != nullptr && shared[0] == '/') {
    registry.sharedFolder = shared;
  } else {
    const std::string data = Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kData);
    registry.sharedFolder = data.empty() ? std::string() : data + "/Shared";
  }
  while (registry.sharedFolder.size() > 1 && registry.sharedFolder.back() == '/') registry.sharedFolder.pop_back();
  if (!registry.sharedFolder.empty() && !MakeFolders(registry.sharedFolder)) registry.sharedFolder.clear();
}

const std::string& BaseFolder(Registry& registry, const Root& root) {
  LearnFolders(registry);
  return root.shared ? registry.sharedFolder : registry.userFolder;
}

bool HasLineFeed(const char* text) { return std::strchr(text, '\n') != nullptr; }

// The preference file of a root and first key component. Empty when the component would lead out of
// the folder, the base folder is unknown, or the path does not fit.
std::string PrefsFilePath(Registry& registry, const Root& root, const std::string& component) {
  // The component becomes part of a file name: one that is empty, "." or "..", or holds a '/', is refused.
  if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos) {
    return std::string();
  }
  const std::string& base = BaseFolder(registry, root);
  if (base.empty()) return std::string();
  std::string path = base + root.subfolder + "/com.kestrune." + component + ".prefs";
  if (path.size() >= kNameLimit) return std::string();
  return path;
}

struct EntryRef {
  std::string name;
  std::string file;
};

// The entry name and preference file of a key and value name; false when the call must be refused.
bool MakeEntry(Registry& registry, const char* key, const char* valueName, uint32_t flags, EntryRef& ref) {
  if (key == nullptr || valueName == nullptr || *key == '\0' || *valueName == '\0') return false;
  if (HasLineFeed(key) || HasLineFeed(valueName)) return false;
  const Root& root = RootForFlags(flags);
  ref.name = std::string(root.name) + "\\" + key + "\\" + valueName;
  if (ref.name.size() >= kNameLimit) return false;
  const char* backslash = std::strchr(key, '\\');
  const std::string component = backslash != nullptr ? std::string(key, backslash) : std::string(key);
  ref.file = PrefsFilePath(registry, root, component);
  return !ref.file.empty();
}

// The path of an existing file that matches path's name without regard to letter case (the exact name
// preferred, else the first match in byte order); path itself when none exists.
std::string ResolveFileName(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) return path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string folder = path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = path.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return path;
  std::string best;
  while (const dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0 && (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0)) {
      best = entry->d_name;
    }
  }
  closedir(dir);
  return best.empty() ? path : path.substr(0, slash + 1) + best;
}

enum class ReadResult { kRead, kMissing, kIgnored, kUnreadable };

// Reads a whole preference file. A file owned by someone other than the current user or root is
// ignored: anyone may create files in the shared folders, and their values steer the installer.
ReadResult ReadPrefsFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kUnreadable;
  struct stat info {};
  ReadResult result = ReadResult::kRead;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
    result = ReadResult::kUnreadable;
  } else if (info.st_uid != geteuid() && info.st_uid != 0) {
    result = ReadResult::kIgnored;
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t got = read(fd, text.data() + done, text.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = ReadResult::kUnreadable;
        break;
      }
      if (got == 0) break;  // shrank while read: what was there is the file
      done += static_cast<size_t>(got);
    }
    text.resize(done);
  }
  close(fd);
  if (result != ReadResult::kRead) text.clear();
  return result;
}

// The preference file an entry name belongs to; empty when the name has no root and first component.
std::string PrefsFileOfEntry(Registry& registry, const std::string& entry) {
  const size_t first = entry.find('\\');
  if (first == std::string::npos) return std::string();
  const size_t second = entry.find('\\', first + 1);
  const Root* root = RootForEntryName(entry);
  if (second == std::string::npos || root == nullptr || entry.compare(0, first, root->name) != 0) return std::string();
  return PrefsFilePath(registry, *root, entry.substr(first + 1, second - first - 1));
}

void LoadFileIntoCache(Registry& registry, const std::string& file) {
  const std::string actual = ResolveFileName(file);
  std::string text;
  const ReadResult result = ReadPrefsFile(actual, text);
  if (result == ReadResult::kUnreadable) registry.unreadableFiles.insert(file);
  if (result != ReadResult::kRead) return;
  SRegPrefs::ReadRecords(text, [&registry, &file](const SRegPrefs::Record& record) {
    uint32_t type = kTypeNone;
    switch (record.type) {
      case SRegPrefs::kTypeDword: type = kTypeDword; break;
      case SRegPrefs::kTypeString: type = kTypeString; break;
      case SRegPrefs::kTypeData: type = kTypeData; break;
      default: return true;  // not a record this system writes: left out
    }
    // A record that belongs in another file is left out: the flush would write it there and replace
    // that file's values, which were never read.
    const std::string name(record.name);
    if (strcasecmp(PrefsFileOfEntry(registry, name).c_str(), file.c_str()) != 0) return true;
    Value& value = registry.cache[name];
    value.type = type;
    value.dword = record.dword;
    value.bytes = record.bytes;
    if (type == kTypeString) {
      // A string ends at its first NUL, as the C string it is loaded into.
      const size_t nul = value.bytes.find('\0');
      if (nul != std::string::npos) value.bytes.resize(nul);
    }
    return true;
  });
}

Value* Lookup(Registry& registry, const EntryRef& ref) {
  auto found = registry.cache.find(ref.name);
  if (found != registry.cache.end()) return &found->second;
  if (registry.loadedFiles.insert(ref.file).second) LoadFileIntoCache(registry, ref.file);
  found = registry.cache.find(ref.name);
  return found != registry.cache.end() ? &found->second : nullptr;
}

Value& LookupForSave(Registry& registry, const EntryRef& ref) {
  Value* value = Lookup(registry, ref);
  return value != nullptr ? *value : registry.cache[ref.name];
}

bool SaveBytes(const char* key, const char* valueName, uint32_t flags, uint32_t type, const void* data,
               size_t size) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  Value& value = LookupForSave(registry, ref);
  value.type = type;
  value.dword = 0;
  value.bytes.assign(static_cast<const char*>(data), size);
  return true;
}

// Loads a data entry's bytes; false when the entry is not data.
bool LoadBytes(const char* key, const char* valueName, uint32_t flags, std::string& bytes) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  const Value* value = Lookup(registry, ref);
  if (value == nullptr || value->type != kTypeData) return false;
  bytes = value->bytes;
  return true;
}

// --- Flush.

struct OutputFile {
  std::string path;
  bool usable = false;
  bool written = false;
  std::string content;
};

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Replaces the file by a new one with the content: a temporary file beside it is written and synced,
// then renamed over it, so a crash or a full disk leaves the old file or the new one, never a cut one.
bool ReplaceFile(const std::string& path, const std::string& content) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

bool PrepareFolder(const std::string& folder, bool shared) {
  if (!MakeFolders(folder)) return false;
  // Everyone may add files to the shared folders, and only a file's owner may replace or remove it.
  if (shared) chmod(folder.c_str(), 01777);
  return true;
}

OutputFile* OutputFor(Registry& registry, std::map<std::string, OutputFile, CaseLess>& outputs,
                      const std::string& entry) {
  const size_t first = entry.find('\\');
  if (first == std::string::npos) return nullptr;
  const size_t second = entry.find('\\', first + 1);
  if (second == std::string::npos) return nullptr;
  const std::string group = entry.substr(0, second);
  auto found = outputs.find(group);
  if (found != outputs.end()) return &found->second;
  OutputFile& output = outputs[group];
  const Root* root = RootForEntryName(entry);
  if (root == nullptr) return nullptr;
  output.path = PrefsFilePath(registry, *root, entry.substr(first + 1, second - first - 1));
  if (output.path.empty()) return &output;
  const std::string folder = BaseFolder(registry, *root) + root->subfolder;
  output.usable = registry.unreadableFiles.count(output.path) == 0 && PrepareFolder(folder, root->shared);
  return &output;
}

}  // namespace

bool SRegSaveDword(const char* key, const char* valueName, uint32_t flags, uint32_t value) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  Value& stored = LookupForSave(registry, ref);
  stored.type = kTypeDword;
  stored.dword = value;
  stored.bytes.clear();
  return true;
}

bool SRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text) {
  if (text == nullptr) text = "";
  return SaveBytes(key, valueName, flags, kTypeString, text, std::strlen(text));
}

bool SRegSaveData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t size) {
  if (data == nullptr && size != 0) return false;
  return SaveBytes(key, valueName, flags, kTypeData, size != 0 ? data : "", size);
}

bool SRegSaveAlias(const char* key, const char* valueName, uint32_t flags, const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  std::vector<uint8_t> alias;
  if (!Kestrune::Platform::MakeFileAlias(native.c_str(), alias)) return false;
  return SRegSaveData(key, valueName, flags, alias.data(), static_cast<uint32_t>(alias.size()));
}

bool SRegLoadDword(const char* key, const char* valueName, uint32_t flags, uint32_t* value) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  const Value* stored = Lookup(registry, ref);
  if (stored == nullptr || stored->type != kTypeDword) return false;
  if (value != nullptr) *value = stored->dword;
  return true;
}

bool SRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  const Value* stored = Lookup(registry, ref);
  if (stored == nullptr || stored->type != kTypeString) return false;
  if (buffer != nullptr && size != 0) Kestrune::String::Copy(buffer, stored->bytes.c_str(), size);
  return true;
}

bool SRegLoadData(const char* key, const char* valueName, uint32_t flags, void* buffer, uint32_t bufferSize,
                  uint32_t* size) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  const Value* stored = Lookup(registry, ref);
  if (stored == nullptr || stored->type != kTypeData) return false;
  const uint32_t storedSize = static_cast<uint32_t>(stored->bytes.size());
  uint32_t reported = storedSize;
  if (buffer != nullptr && bufferSize != 0) {
    reported = bufferSize < storedSize ? bufferSize : storedSize;
    std::memcpy(buffer, stored->bytes.data(), reported);
  }
  if (size != nullptr) *size = reported;
  return true;
}

bool SRegLoadAlias(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size) {
  std::string bytes;
  if (!LoadBytes(key, valueName, flags, bytes) || bytes.empty()) return false;
  std::string path;
  if (!Kestrune::Platform::ResolveFileAlias(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path)) {
    return false;
  }
  if (buffer == nullptr || size == 0) return false;
  Kestrune::String::Copy(buffer, path.c_str(), size);
  return true;
}

bool SRegDeleteValue(const char* key, const char* valueName, uint32_t flags) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  if (!MakeEntry(registry, key, valueName, flags, ref)) return false;
  Value* stored = Lookup(registry, ref);
  if (stored == nullptr) return false;
  *stored = Value();
  return true;
}

bool SRegIsEntryNameAccepted(const char* key, const char* valueName, uint32_t flags) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  return MakeEntry(registry, key, valueName, flags, ref);
}

void SRegFlush() {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  std::map<std::string, OutputFile, CaseLess> outputs;
  for (const auto& [name, value] : registry.cache) {
    OutputFile* output = OutputFor(registry, outputs, name);
    if (output == nullptr || value.type == kTypeNone || !output->usable) continue;
    if (value.type == kTypeDword) {
      SRegPrefs::AppendDwordRecord(output->content, name, value.dword);
    } else {
      SRegPrefs::AppendBytesRecord(output->content, value.type == kTypeString ? SRegPrefs::kTypeString : SRegPrefs::kTypeData,
                                   name, reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size());
    }
    output->written = true;
  }
  registry.cache.clear();
  registry.loadedFiles.clear();
  registry.unreadableFiles.clear();
  for (auto& [group, output] : outputs) {
    if (!output.usable) continue;
    const std::string actual = ResolveFileName(output.path);
    if (output.written) {
      ReplaceFile(actual, output.content);
    } else {
      unlink(actual.c_str());
    }
  }
}

void SRegResetForTesting() {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  registry.cache.clear();
  registry.loadedFiles.clear();
  registry.unreadableFiles.clear();
  registry.foldersKnown = false;
  registry.userFolder.clear();
  registry.sharedFolder.clear();
}
