// Enumerators: the files and folders of an archive below a folder prefix, from the archive's name list
// (in name-list or block order), or from the disk for a folder archive.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Kestrune/Sys/Allocator_STL.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Vekka/SFile/SFileArchive.h"

namespace Kestrune::Vekka {

using System_Vekka::ArchiveLockGuard;
using System_Vekka::SFileArchive;

namespace {

constexpr uint32_t kSpecialBlockIndex = 0xFFFFFFFFu;
constexpr size_t kAtEnd = ~size_t{0};

struct CoreStringHash {
  size_t operator()(const CoreString& text) const {
    return std::hash<std::string_view>()(std::string_view(text.data(), text.size()));
  }
};

// Copies length characters of text and a NUL into buffer when they fit in size bytes.
bool CopyOut(char* buffer, uint32_t size, const char* text, size_t length) {
  if (!buffer || size <= length) return false;
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  return true;
}

}  // namespace

// The common part: the archive (one reference, held until destruction), the flags and the prefix.
class Enumerator {
 public:
  Enumerator(SFileArchive* archive, uint32_t flags, const CoreString& prefix)
      : archive_(archive), flags_(flags), prefix_(prefix) {
    archive_->AddReference();
  }
  virtual ~Enumerator() { System_Vekka::ReleaseArchivePtr(archive_); }
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  virtual bool Start() = 0;
  virtual uint32_t Next(char* buffer, uint32_t size) = 0;

 protected:
  SFileArchive* archive_;
  uint32_t flags_;
  CoreString prefix_;
};

// Archive files in name-list order. Every look at the name list is made under the archive's lock, so
// files created or removed meanwhile never leave it reading a record that moved.
class VKAEnumerator : public Enumerator {
 public:
  VKAEnumerator(SFileArchive* archive, uint32_t flags, const CoreString& prefix)
      : Enumerator(archive, flags, prefix) {
    // The prefix folder itself is never reported.
    CoreString folder = prefix_;
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    reportedFolders_.insert(folder);
  }
  ~VKAEnumerator() override {
    if (!acquired_) return;
    ArchiveLockGuard hold(archive_);
    System_Vekka::ReleaseFileNames(archive_);
  }

  bool Start() override {
    ArchiveLockGuard hold(archive_);
    namesComplete_ = System_Vekka::EnsureFileNames(archive_);
    acquired_ = true;
    cursor_ = 0;
    return namesComplete_;
  }

  uint32_t Next(char* buffer, uint32_t size) override;

  // The shallowest folder of name (below the prefix) not reported yet, now marked reported; empty when
  // the name has no folder, or its deepest folder was reported already. Folders not longer than the
  // prefix folder are the prefix folder (in whatever letter case the mask used) or above it, and count
  // as reported.
  CoreString NextNewFolder(const char* name);

 protected:
  // The record at index (its name and block index); false past the end. Called under the lock.
  virtual bool Record(size_t index, const char** name, uint32_t* blockIndex) {
    if (index >= archive_->nameList.size()) return false;
    const System_Vekka::FileNameRecord& record = archive_->nameList[index];
    *name = record.name;
    *blockIndex = record.blockIndex;
    return true;
  }

  bool namesComplete_ = false;
  bool acquired_ = false;
  size_t cursor_ = 0;
  std::unordered_set<CoreString, CoreStringHash, std::equal_to<CoreString>, Memory::AllocSTL<CoreString>>
      reportedFolders_;
};

// Archive files in block-table order, from a copy of the name list taken at the start. Opens also over
// an incomplete name list and then ends with kEnumerateEndIncomplete.
class VKAEnumeratorBlockOrder : public VKAEnumerator {
 public:
  using VKAEnumerator::VKAEnumerator;

  bool Start() override {
    ArchiveLockGuard hold(archive_);
    namesComplete_ = System_Vekka::EnsureFileNames(archive_);
    acquired_ = true;
    for (const System_Vekka::FileNameRecord& record : archive_->nameList) {
      if (record.blockIndex == kSpecialBlockIndex) continue;
      pairs_.emplace_back(record.blockIndex, CoreString(record.name, strnlen(record.name, sizeof(record.name))));
    }
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const Pair& a, const Pair& b) { return a.first < b.first; });
    cursor_ = 0;
    return true;
  }

 protected:
  bool Record(size_t index, const char** name, uint32_t* blockIndex) override {
    if (index >= pairs_.size()) return false;
    *name = pairs_[index].second.c_str();
    *blockIndex = pairs_[index].first;
    return true;
  }

 private:
  using Pair = std::pair<uint32_t, CoreString>;
  std::vector<Pair, Memory::AllocSTL<Pair>> pairs_;
};

// A folder archive: its folder listed from the disk. Paths are kept in slash form, each the listed
// folder's path and the entry's name; the prefix is the folder's path with a trailing '/'.
class OnDiskEnumerator : public Enumerator {
 public:
  OnDiskEnumerator(SFileArchive* archive, uint32_t flags, const CoreString& prefix)
      : Enumerator(archive, flags, prefix) {}

  bool Start() override {
    if (File::GetPathType(prefix_.c_str()) != File::kPathDirectory) return false;
    return List(prefix_);
  }

  uint32_t Next(char* buffer, uint32_t size) override {
    for (;;) {
      while (!files_.empty()) {
        CoreString path = std::move(files_.front());
        files_.pop_front();
        if (!(flags_ & kEnumerateFiles)) continue;
        return Report(path, buffer, size, kEnumerateFile);
      }
      if (folders_.empty()) return kEnumerateEnd;
      CoreString folder = std::move(folders_.front());
      folders_.pop_front();
      if (flags_ & kEnumerateRecursive) {
        const size_t before = folders_.size();
        CoreString listed = folder;
        listed.push_back('/');
        List(listed);
        if (folders_.size() != before) std::sort(folders_.begin(), folders_.end());
      }
      if (flags_ & kEnumerateFolders) return Report(folder, buffer, size, kEnumerateFolder);
    }
  }

 private:
  using PathQueue = std::deque<CoreString, Memory::AllocSTL<CoreString>>;

  // Adds the entries of folder (given with its trailing '/') to the pending queues, in the order the
  // file API lists them; symbolic links are taken as files and not followed.
  bool List(const CoreString& folder) {
    struct Listing {
      const CoreString* folder;
      PathQueue* files;
      PathQueue* folders;
    } listing{&folder, &files_, &folders_};
    return File::EnumerateDirectory(
        folder.c_str(), &listing,
        [](File::EnumerateEntry* entry) {
          auto* into = static_cast<Listing*>(entry->context);
          CoreString path = *into->folder;
          path.append(entry->name);
          (entry->isDirectory ? into->folders : into->files)->push_back(std::move(path));
          return true;
        },
        true);
  }

  uint32_t Report(const CoreString& path, char* buffer, uint32_t size, uint32_t code) {
    const size_t length = path.size() > prefix_.size() ? path.size() - prefix_.size() : 0;
    if (!CopyOut(buffer, size, path.c_str() + prefix_.size(), length)) {
      files_.clear();
      folders_.clear();
      return kEnumerateBufferTooSmall;
    }
    for (uint32_t i = 0; i < length; ++i)
      if (buffer[i] == '/') buffer[i] = '\\';
    return code;
  }

  PathQueue files_;
  PathQueue folders_;
};

CoreString VKAEnumerator::NextNewFolder(const char* name) {
  const size_t prefixLength = prefix_.size();
  const char* last = std::strrchr(name, '\\');
  if (!last) return {};
  size_t end = static_cast<size_t>(last - name);
  size_t newest = kAtEnd;
  for (;;) {
    if (end < prefixLength) break;
    if (reportedFolders_.count(CoreString(name, end))) break;
    newest = end;
    const char* above = static_cast<const char*>(memrchr(name, '\\', end));
    if (!above) break;
    end = static_cast<size_t>(above - name);
  }
  if (newest == kAtEnd) return {};
  CoreString folder(name, newest);
  reportedFolders_.insert(folder);
  return folder;
}

uint32_t VKAEnumerator::Next(char* buffer, uint32_t size) {
  ArchiveLockGuard hold(archive_);
  const size_t prefixLength = prefix_.size();
  for (;;) {
    const char* name = nullptr;
    uint32_t blockIndex = 0;
    if (cursor_ == kAtEnd || !Record(cursor_, &name, &blockIndex))
      return namesComplete_ ? kEnumerateEnd : kEnumerateEndIncomplete;
    if (blockIndex == kSpecialBlockIndex || strncasecmp(name, prefix_.c_str(), prefixLength) != 0) {
      ++cursor_;
      continue;
    }
    if (flags_ & kEnumerateFolders) {
      const CoreString folder = NextNewFolder(name);
      if (!folder.empty()) {
        const char* below = folder.c_str() + prefixLength;
        const size_t belowLength = folder.size() - prefixLength;
        if (size <= belowLength) {
          cursor_ = kAtEnd;
          return kEnumerateBufferTooSmall;
        }
        if ((flags_ & kEnumerateRecursive) || !std::memchr(below, '\\', belowLength)) {
          CopyOut(buffer, size, below, belowLength);
          return kEnumerateFolder;  // the same name again next time, for its next deeper folder
        }
        ++cursor_;
        continue;
      }
    }
    if (!(flags_ & (kEnumerateFiles | kEnumerateDeleteMarkers))) {
      ++cursor_;
      continue;
    }
    const char* below = name + prefixLength;
    if (!(flags_ & kEnumerateRecursive) && std::strchr(below, '\\')) {
      ++cursor_;
      continue;
    }
    const int found = System_Vekka::FindFileInOpenArchives(archive_->Handle(), name, nullptr,
                                                           kFindClosedArchives, nullptr, nullptr,
                                                           nullptr, nullptr);
    uint32_t code = kEnumerateFile;
    if (found == kLookupDeleteMarker) {
      if (!(flags_ & kEnumerateDeleteMarkers)) {
        ++cursor_;
        continue;
      }
      code = kEnumerateDeleteMarker;
    } else if (!(flags_ & kEnumerateFiles)) {
      ++cursor_;  // asked for delete markers only
      continue;
    }
    if (!CopyOut(buffer, size, below, std::strlen(below))) {
      cursor_ = kAtEnd;
      return kEnumerateBufferTooSmall;
    }
    ++cursor_;
    return code;
  }
}

}  // namespace Kestrune::Vekka

using namespace System_Vekka;
using Kestrune::CoreString;
using Kestrune::Vekka::Enumerator;

namespace {

constexpr uint32_t kPrefixBufferSize = 1024;

// The prefix of an archive enumerator: the archive's name prefix joined with the mask, in '\\' form,
// cut to 1023 characters, with a trailing '\\' unless it is empty.
CoreString ArchivePrefix(const SFileArchive* archive, const char* mask) {
  char joined[kPrefixBufferSize] = {};
  Kestrune::File::JoinPath(joined, sizeof(joined), archive->namePrefix.c_str(), mask);
  Kestrune::File::ToBackslashPath(joined, joined, sizeof(joined));
  if (joined[0]) Kestrune::File::AddTrailingSeparator(joined, sizeof(joined), '\\');
  return CoreString(joined);
}

// The prefix of a folder archive's enumerator: a disk path, the mask joined under the archive's folder
// (the mask names a folder inside it and must not leave it), in slash form with a trailing '/'.
bool FolderPrefix(const SFileArchive* archive, const char* mask, CoreString* prefix) {
  while (Kestrune::File::IsSeparator(*mask)) ++mask;
  char joined[kPrefixBufferSize] = {};
  if (!*mask) {
    Kestrune::String::Copy(joined, archive->namePrefix.c_str(), sizeof(joined));
  } else if (!Kestrune::File::JoinPathContained(joined, sizeof(joined), archive->namePrefix.c_str(), mask,
                                                Kestrune::File::kContainRefuseLinks)) {
    return false;
  }
  if (!Kestrune::File::ToPosixPathChecked(joined, joined, sizeof(joined)) ||
      !Kestrune::File::AddTrailingSeparatorChecked(joined, sizeof(joined), '/')) {
    return false;
  }
  prefix->assign(joined);
  return true;
}

}  // namespace

bool SFileOpenArchiveEnumerator(ArchiveHandle handle, const char* mask, uint32_t flags, Enumerator** out) {
  if (out) *out = nullptr;
  ArchiveLockGuard guard(handle, false);
  if (!guard) return false;
  SFileArchive* archive = guard.Get();
  if (!mask) mask = "";

  // A view is enumerated as its base archive under the view's name.
  if (archive->IsView()) {
    const CoreString joined = ArchivePrefix(archive, mask);
    return SFileOpenArchiveEnumerator(archive->baseArchive, joined.c_str(), flags, out);
  }
  if (!(flags & (kEnumerateFiles | kEnumerateFolders)) || !out) {
    ReportError(kSFileErrorInvalidParameter, "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
    return false;
  }

  Enumerator* enumerator = nullptr;
  if (archive->IsFolderArchive()) {
    CoreString prefix;
    if (!FolderPrefix(archive, mask, &prefix)) {
      ReportError(kSFileErrorBadPathname, "SFileOpenArchiveEnumerator - SFILE_ERROR_BAD_PATHNAME - %s", mask);
      return false;
    }
    enumerator = new Kestrune::Vekka::OnDiskEnumerator(archive, flags, prefix);
  } else if (flags & kEnumerateBlockOrder) {
    enumerator = new Kestrune::Vekka::VKAEnumeratorBlockOrder(archive, flags, ArchivePrefix(archive, mask));
  } else {
    enumerator = new Kestrune::Vekka::VKAEnumerator(archive, flags, ArchivePrefix(archive, mask));
  }
  if (!enumerator->Start()) {
    delete enumerator;
    return false;
  }
  *out = enumerator;
  return true;
}

uint32_t SFileEnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t size) {
  return enumerator ? enumerator->Next(buffer, size) : kEnumerateEnd;
}

bool SFileCloseArchiveEnumerator(Enumerator* enumerator) {
  delete enumerator;
  return true;
}
