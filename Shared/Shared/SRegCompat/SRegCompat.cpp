#include "Shared/SRegCompat/SRegCompat.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Kestrune/Sys/Log.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Sync.h"
#include "Platform/FileAlias.h"
#include "Platform/Folders.h"
#include "Platform/Unfollowed.h"
#include "Shared/SRegCompat/SRegPrefsFormat.h"

namespace {

namespace P = Kestrune::Platform;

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
  bool changed = false;  // saved or deleted since its file was read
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
  if (registry.sharedFolder.empty()) return;
  // Made through the descriptors of the folders above it: a link another user swaps in on the way (in
  // a sticky folder such as /tmp) is never followed, and a root run makes it only among root's own.
  const int fd = P::OpenOrMakeFolderPath(registry.sharedFolder, 0755, nullptr);
  if (fd < 0) {
    registry.sharedFolder.clear();
  } else {
    close(fd);
  }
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
  const Root* root = nullptr;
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
  ref.root = &root;
  return !ref.file.empty();
}

void LogRefused(const std::string& path, const std::string& why) {
  Kestrune::Log::Printf(0, "Installer.log", "Preferences: %s is not used, %s\n", path.c_str(), why.c_str());
}

// A descriptor that is closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::string FileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The folder of a root's preference files, as a descriptor; -1 when there is none or it is refused.
// The base folder (the user's own configuration, or the folder named for the machine) is walked to,
// and made, through the descriptors of the folders on the way (OpenOrMakeFolderPath). Anyone may add
// names to a shared base folder, so a shared root's subfolder below it is opened without following a
// link and must be a real folder of the current user or root: a link or another user's folder there
// would have this process read values, and write or widen what that user chose. With make, missing folders are made, and a shared subfolder is made sticky and open to all
// (01777) through its descriptor.
int OpenRootFolder(Registry& registry, const Root& root, bool make) {
  const std::string& base = BaseFolder(registry, root);
  if (base.empty()) return -1;
  const int baseFd =
      make ? P::OpenOrMakeFolderPath(base, 0755, nullptr) : P::OpenPathUnfollowed(base, O_RDONLY | O_DIRECTORY, nullptr);
  if (baseFd < 0 || !root.shared) return baseFd;
  const Descriptor baseFolder(baseFd);
  const std::string path = base + root.subfolder;
  const char* name = root.subfolder + 1;  // without its '/'
  struct stat info {};
  const int fd = make ? P::OpenOrMakeFolder(baseFd, name, 0755, &info)
                      : P::OpenUnfollowed(baseFd, name, O_RDONLY | O_DIRECTORY, &info);
  if (fd < 0) {
    if (errno != ENOENT) LogRefused(path, P::OpenFailureReason(errno));
    return -1;
  }
  const std::string why = P::UntrustedReason(info, P::kTrustFolder | P::kTrustOwnedByUserOrRoot);
  if (!why.empty()) {
    LogRefused(path, why);
    close(fd);
    return -1;
  }
  // Everyone may add files to the shared folders, and only a file's owner may replace or remove it.
  if (make && (info.st_mode & 07777) != 01777) fchmod(fd, 01777);
  return fd;
}

// The name of an existing entry of the folder that matches name without regard to letter case (the
// exact name preferred, else the first match in byte order); name itself when none exists.
std::string ResolveFileName(int folder, const std::string& name) {
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return name;
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return name;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return name;
  }
  std::string best;
  while (const dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0 && (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0)) {
      best = entry->d_name;
    }
  }
  closedir(dir);
  return best.empty() ? name : best;
}

enum class ReadResult { kRead, kMissing, kIgnored, kUnreadable };

// Reads a whole preference file of the folder. Anyone may create names in the shared folders, and the
// values steer the installer: the file is opened without following a link, without waiting on a FIFO,
// and is used only when it is a regular file of the current user or root that others may not write.
// Anything else is ignored (logged), and the flush puts a file of this process in its place.
ReadResult ReadPrefsFile(int folder, const std::string& name, const std::string& path, std::string& text) {
  text.clear();
  struct stat info {};
  const int fd = P::OpenUnfollowed(folder, name.c_str(), O_RDONLY, &info);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kMissing;
    if (errno != ELOOP) return ReadResult::kUnreadable;
    LogRefused(path, P::OpenFailureReason(errno));
    return ReadResult::kIgnored;
  }
  const Descriptor file(fd);
  const std::string why =
      P::UntrustedReason(info, P::kTrustRegularFile | P::kTrustOwnedByUserOrRoot | P::kTrustNotOthersWritable);
  if (!why.empty()) {
    LogRefused(path, why);
    return ReadResult::kIgnored;
  }
  if (info.st_size > kMaxFileSize) return ReadResult::kUnreadable;
  text.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = read(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      text.clear();
      return ReadResult::kUnreadable;
    }
    if (got == 0) break;  // shrank while read: what was there is the file
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  return ReadResult::kRead;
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

void LoadFileIntoCache(Registry& registry, const std::string& file, const Root& root) {
  const Descriptor folder(OpenRootFolder(registry, root, false));
  if (folder.Get() < 0) return;
  std::string text;
  const ReadResult result = ReadPrefsFile(folder.Get(), ResolveFileName(folder.Get(), FileNameOf(file)), file, text);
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
  if (registry.loadedFiles.insert(ref.file).second) LoadFileIntoCache(registry, ref.file, *ref.root);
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
  value.changed = true;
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
  const Root* root = nullptr;
  bool usable = false;
  bool written = false;
  std::string content;
  // Why the file cannot be written (empty while it can), and the entries changed since it was read.
  std::string whyUnusable;
  std::vector<std::string> changed;
};

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = EIO;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// A new file of the folder with a name made of name and a random suffix, opened for writing (0600);
// -1 when none can be made.
int CreateTemporaryFile(int folder, const std::string& name, std::string* temp) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    *temp = name + ".";
    for (unsigned char byte : random) temp->push_back(kLetters[byte % (sizeof kLetters - 1)]);
    const int fd = openat(folder, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Replaces the folder's file name by a new one with the content: a temporary file beside it is written
// and synced, then renamed over it (the name's object itself is replaced, never what a link there
// leads to), so a crash or a full disk leaves the old file or the new one, never a cut one. 0, or the
// system's error of the step that failed.
int ReplaceFile(int folder, const std::string& name, const std::string& content) {
  std::string temp;
  const int fd = CreateTemporaryFile(folder, name, &temp);
  if (fd < 0) return errno != 0 ? errno : EIO;
  int error = 0;
  if (fchmod(fd, 0644) != 0 || !WriteAll(fd, content) || fsync(fd) != 0) error = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && renameat(folder, temp.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0) {
    unlinkat(folder, temp.c_str(), 0);
    return error;
  }
  fsync(folder);
  return 0;
}

// The root folders opened by one flush, each once; closed with the object.
class FlushFolders {
 public:
  explicit FlushFolders(Registry& registry) : registry_(registry) {}
  ~FlushFolders() {
    for (const auto& [root, fd] : folders_) {
      if (fd >= 0) close(fd);
    }
  }
  FlushFolders(const FlushFolders&) = delete;
  FlushFolders& operator=(const FlushFolders&) = delete;
  int For(const Root& root) {
    auto found = folders_.find(&root);
    if (found == folders_.end()) found = folders_.emplace(&root, OpenRootFolder(registry_, root, true)).first;
    return found->second;
  }

 private:
  Registry& registry_;
  std::map<const Root*, int> folders_;
};

OutputFile* OutputFor(Registry& registry, FlushFolders& folders, std::map<std::string, OutputFile, CaseLess>& outputs,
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
  output.root = root;
  if (registry.unreadableFiles.count(output.path) != 0) {
    output.whyUnusable = "its old values could not be read, so it is left as it is";
  } else {
    errno = 0;
    if (folders.For(*root) < 0) {
      output.whyUnusable = errno != 0 && errno != ENOENT ? std::strerror(errno) : "its folder cannot be made or used";
    }
  }
  output.usable = output.whyUnusable.empty();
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
  stored.changed = true;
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
  stored->changed = true;
  return true;
}

bool SRegIsEntryNameAccepted(const char* key, const char* valueName, uint32_t flags) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  return MakeEntry(registry, key, valueName, flags, ref);
}

std::string SRegEntryName(const char* key, const char* valueName, uint32_t flags) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  EntryRef ref;
  return MakeEntry(registry, key, valueName, flags, ref) ? ref.name : std::string();
}

bool SRegFlush(std::vector<SRegFlushFailure>* failures) {
  Registry& registry = TheRegistry();
  Kestrune::Thread::ScopedLock lock(&registry.mutex);
  FlushFolders folders(registry);
  std::map<std::string, OutputFile, CaseLess> outputs;
  for (const auto& [name, value] : registry.cache) {
    OutputFile* output = OutputFor(registry, folders, outputs, name);
    if (output != nullptr && value.changed) output->changed.push_back(name);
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
  bool complete = true;
  for (auto& [group, output] : outputs) {
    std::string why = output.whyUnusable;
    if (output.usable) {
      const int folder = folders.For(*output.root);
      const std::string actual = ResolveFileName(folder, FileNameOf(output.path));
      int error = 0;
      if (output.written) {
        error = ReplaceFile(folder, actual, output.content);
      } else if (unlinkat(folder, actual.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
      }
      if (error != 0) why = std::strerror(error);
    }
    // A file that keeps its old content loses nothing unless a value of it was changed.
    if (why.empty() || output.changed.empty() || output.path.empty()) continue;
    complete = false;
    std::string names;
    for (const std::string& name : output.changed) names += (names.empty() ? "" : ", ") + name;
    Kestrune::Log::Printf(0, "Installer.log", "Preferences: \"%s\" could not be written (%s); not stored: %s\n",
                          output.path.c_str(), why.c_str(), names.c_str());
    if (failures != nullptr) failures->push_back(SRegFlushFailure{output.path, why, std::move(output.changed)});
  }
  return complete;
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
