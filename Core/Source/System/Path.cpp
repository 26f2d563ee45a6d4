/*
 * Edits and takes apart path strings in buffers the caller owns: it converts separators, joins,
 * splits and finds names and extensions. The plain forms cut a result that is too long, while the
 * checked forms refuse it and return false. The contained join builds a path component by
 * component so that its text stays below a root. On request it then passes the result to
 * CheckLinks, which asks the file system whether a symbolic link lies on the way.
 */
#include "Kestrune/Sys/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kestrune/Sys/String.h"

namespace Kestrune::File {

namespace {

const char kEmpty[] = "";

enum class Conversion { kToSlash, kToBackslash };

// Needs a non-null dest and destSize of at least 1, which the callers check. Longer text is cut:
// with destSize 4, "abcde" becomes "abc".
void Convert(const char* src, char* dest, uint32_t destSize, Conversion how) {
  if (!src) {
    dest[0] = '\0';
    return;
  }
  const char from = how == Conversion::kToSlash ? '\\' : '/';
  const char to = how == Conversion::kToSlash ? '/' : '\\';
  uint32_t i = 0;
  // A forward copy, so src and dest may be the same buffer.
  for (; i + 1 < destSize && src[i]; ++i) dest[i] = src[i] == from ? to : src[i];
  dest[i] = '\0';
}

// The first separator met sets the kind for the rest, so "a/b\c" becomes "a/b/c". Like Convert, it
// reads ahead of its writes and can work in place.
void Normalize(const char* src, char* dest, uint32_t destSize) {
  if (!src) {
    dest[0] = '\0';
    return;
  }
  char kind = 0;
  uint32_t i = 0;
  for (; i + 1 < destSize && src[i]; ++i) {
    char c = src[i];
    if (IsSeparator(c)) {
      if (!kind)
        kind = c;
      else
        c = kind;
    }
    dest[i] = c;
  }
  dest[i] = '\0';
}

char FirstSeparator(const char* path, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (IsSeparator(path[i])) return path[i];
  return 0;
}

// An explicit separator wins, then the first one found in the path, then '/'.
char ResolveSeparator(const char* path, size_t length, char separator) {
  if (separator) return separator;
  char first = FirstSeparator(path, length);
  return first ? first : '/';
}

// true when src (NUL-terminated) has fewer than destSize characters; else empties dest.
bool Fits(const char* src, char* dest, uint32_t destSize) {
  if (!src || !dest || destSize < 1) {
    if (dest && destSize >= 1) dest[0] = '\0';
    return false;
  }
  // strnlen reads at most destSize characters, and a result below destSize means that the
  // terminator fits too.
  if (strnlen(src, destSize) < destSize) return true;
  dest[0] = '\0';
  return false;
}

}  // namespace

char* ToPosixPath(const char* src, char* dest, uint32_t destSize) {
  if (dest && destSize >= 1) Convert(src, dest, destSize, Conversion::kToSlash);
  return dest;
}

char* ToSlashPath(const char* src, char* dest, uint32_t destSize) {
  if (dest && destSize >= 1) Convert(src, dest, destSize, Conversion::kToSlash);
  return dest;
}

char* ToBackslashPath(const char* src, char* dest, uint32_t destSize) {
  if (dest && destSize >= 1) Convert(src, dest, destSize, Conversion::kToBackslash);
  return dest;
}

char* NormalizeSeparators(const char* src, char* dest, uint32_t destSize) {
  if (!dest || destSize < 1) return nullptr;
  Normalize(src, dest, destSize);
  return dest;
}

bool ToPosixPathChecked(const char* src, char* dest, uint32_t destSize) {
  if (!Fits(src, dest, destSize)) return false;
  Convert(src, dest, destSize, Conversion::kToSlash);
  return true;
}

bool ToBackslashPathChecked(const char* src, char* dest, uint32_t destSize) {
  if (!Fits(src, dest, destSize)) return false;
  Convert(src, dest, destSize, Conversion::kToBackslash);
  return true;
}

bool NormalizeSeparatorsChecked(const char* src, char* dest, uint32_t destSize) {
  if (!Fits(src, dest, destSize)) return false;
  Normalize(src, dest, destSize);
  return true;
}

void AddTrailingSeparator(char* path, uint32_t size, char separator) {
  if (!path || size < 2) return;
  size_t length = strnlen(path, size);
  separator = ResolveSeparator(path, length, separator);
  // Already ends in the wanted kind. A trailing separator of the other kind is overwritten below
  // rather than doubled.
  if (length > 0 && path[length - 1] == separator) return;
  size_t k = (length > 0 && IsSeparator(path[length - 1])) ? 1 : 0;
  size_t at = length - k;
  // In a full buffer the separator replaces the last character: with size 4, "abc" has at = 3, is
  // held to 2 and becomes "ab/".
  if (at > size - 2) at = size - 2;
  path[at] = separator;
  path[at + 1] = '\0';
}

// Unlike the other checked forms, a refusal leaves the path as it was.
bool AddTrailingSeparatorChecked(char* path, uint32_t size, char separator) {
  if (!path || size < 2) return false;
  size_t length = strnlen(path, size);
  if (length >= size) return false;
  separator = ResolveSeparator(path, length, separator);
  if (length > 0 && IsSeparator(path[length - 1])) {
    path[length - 1] = separator;  // ends with a separator already: only its kind may change
    return true;
  }
  // Counts the new separator and the terminator: "abc" needs a size of 5.
  if (length + 2 > size) return false;
  path[length] = separator;
  path[length + 1] = '\0';
  return true;
}

void JoinPath(char* dest, uint32_t destSize, const char* directory, const char* name) {
  if (!dest || destSize == 0) return;
  String::Copy(dest, directory, destSize);
  // An empty directory gets no separator, which would turn a relative name into an absolute path.
  if (dest[0]) AddTrailingSeparator(dest, destSize, 0);
  if (name) {
    while (IsSeparator(*name)) ++name;
    String::Append(dest, name, destSize);
  }
  // The directory comes first in dest, so its separator kind, if it has one, is applied to the
  // name as well.
  Normalize(dest, dest, destSize);
}

bool JoinPathChecked(char* dest, uint32_t destSize, const char* directory, const char* name) {
  if (!dest || destSize == 0) return false;
  const char* dir = directory ? directory : kEmpty;
  const char* rest = name ? name : kEmpty;
  while (IsSeparator(*rest)) ++rest;
  size_t dirLength = strlen(dir);
  size_t total = dirLength + strlen(rest);
  // The separator JoinPath will insert. "a" and "b" give 1 + 1 + 1 = 3, so destSize must be at
  // least 4.
  if (dirLength > 0 && !IsSeparator(dir[dirLength - 1])) ++total;
  if (total >= destSize) {
    dest[0] = '\0';
    return false;
  }
  JoinPath(dest, destSize, directory, name);
  return true;
}

void SplitPath(const char* path, char* dirBuf, uint32_t dirSize, char* nameBuf, uint32_t nameSize) {
  if (!path) {
    if (dirBuf && dirSize >= 1) dirBuf[0] = '\0';
    if (nameBuf && nameSize >= 1) nameBuf[0] = '\0';
    return;
  }
  const char* name = FindFileName(path);
  if (dirBuf && dirSize >= 1) {
    // The directory part keeps its trailing separator: "a/b.txt" gives "a/" and "b.txt". The count
    // includes the terminator while it is held to dirSize, then drops it again.
    size_t count = static_cast<size_t>(name - path) + 1;
    if (count > dirSize) count = dirSize;
    --count;
    memmove(dirBuf, path, count);
    dirBuf[count] = '\0';
  }
  if (nameBuf && nameSize != 0) String::Copy(nameBuf, name, nameSize);
}

bool SplitPathChecked(const char* path, char* dirBuf, uint32_t dirSize, char* nameBuf, uint32_t nameSize) {
  // Both parts are measured before either is written, so a refusal empties both buffers instead of
  // leaving one filled. A null buffer is not measured.
  bool ok = path != nullptr;
  if (ok) {
    const char* name = FindFileName(path);
    if (dirBuf && static_cast<size_t>(name - path) >= dirSize) ok = false;
    if (nameBuf && strlen(name) >= nameSize) ok = false;
  }
  if (!ok) {
    if (dirBuf && dirSize >= 1) dirBuf[0] = '\0';
    if (nameBuf && nameSize >= 1) nameBuf[0] = '\0';
    return false;
  }
  SplitPath(path, dirBuf, dirSize, nameBuf, nameSize);
  return true;
}

// Returns a pointer into path, not a copy. A path that ends in a separator yields its terminator,
// an empty name.
const char* FindFileName(const char* path) {
  if (!path) return kEmpty;
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (IsSeparator(*p)) name = p + 1;
  return name;
}

const char* FindExtensionDot(const char* path) {
  if (!path) return kEmpty;
  // Starting at the file name keeps a dot in a directory from counting: "v1.2/readme" has no
  // extension.
  const char* p = FindFileName(path);
  const char* dot = nullptr;
  for (; *p; ++p)
    if (*p == '.') dot = p;
  // The last dot wins, so "a.tar.gz" gives ".gz". Without a dot, p stands on the terminator, so
  // callers can test *dot instead of null.
  return dot ? dot : p;
}

const char* GetExtension(const char* path) {
  if (!path) return kEmpty;
  const char* dot = FindExtensionDot(path);
  return *dot ? dot + 1 : dot;
}

const char* GetExtensionAlt(const char* path) { return GetExtension(path); }

const char* FindLastSeparatorBounded(const char* text, char separator, uint32_t maxLen) {
  // The separator is only checked for being one; the loop accepts either kind, whichever was
  // passed.
  if (!text || !IsSeparator(separator)) return nullptr;
  const char* last = nullptr;
  for (uint32_t i = 0; i < maxLen && text[i]; ++i)
    if (IsSeparator(text[i])) last = text + i;
  return last;
}

const char* FindLastSeparator(const char* path, uint32_t maxLen) {
  return FindLastSeparatorBounded(path, '/', maxLen);
}

// ---- Contained join ---------------------------------------------------------------------------------

namespace {

// Writes root + the name's components into dest (capacity bytes, terminator included). false when
// the name is refused or the result does not fit.
bool Contain(char* dest, size_t capacity, const char* root, size_t rootLength, const char* name,
             size_t nameLength) {
  if (capacity == 0) return false;
  // The name comes with a length and may hold a NUL, at which later C string calls would end the
  // path early.
  if (nameLength > 0 && memchr(name, '\0', nameLength)) return false;
  if (nameLength > 0 && IsSeparator(name[0])) return false;  // absolute
  if (nameLength >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return false;  // a drive prefix: absolute in the backslash form

  const char separator = ResolveSeparator(root, rootLength, 0);
  size_t at = 0;
  auto put = [&](const char* p, size_t n) {
    // Keeps at below capacity after every write, so the subtraction cannot wrap and the final
    // terminator has room.
    if (n >= capacity - at) return false;
    memcpy(dest + at, p, n);
    at += n;
    return true;
  };
  if (!put(root, rootLength)) return false;
  // A separator is written only in front of a component, so the result never gains a trailing one;
  // an empty root gets none in front.
  bool needSeparator = rootLength > 0 && !IsSeparator(root[rootLength - 1]);

  size_t components = 0;
  size_t i = 0;
  while (i < nameLength) {
    size_t start = i;
    while (i < nameLength && !IsSeparator(name[i])) ++i;
    size_t n = i - start;
    if (i < nameLength) ++i;  // the separator
    const char* component = name + start;
    // Empty and "." components are dropped: root "/r" with "a//./b" gives "/r/a/b".
    if (n == 0 || (n == 1 && component[0] == '.')) continue;
    // Refused wherever it stands, even in "a/../b", which would stay below the root.
    if (n == 2 && component[0] == '.' && component[1] == '.') return false;
    if (needSeparator && !put(&separator, 1)) return false;
    if (!put(component, n)) return false;
    needSeparator = true;
    ++components;
  }
  // Names such as "" or "./" would yield the root itself.
  if (components == 0) return false;
  dest[at] = '\0';
  return true;
}

}  // namespace

bool JoinPathContained(char* dest, uint32_t destSize, const char* root, const char* name, size_t nameLength,
                       uint32_t flags) {
  if (!dest || destSize == 0) return false;
  bool ok = root && name && Contain(dest, destSize, root, strlen(root), name, nameLength);
  // Links are checked on the finished path, after its text has passed. A link refused here empties
  // dest as well.
  if (ok && (flags & kContainRefuseLinks)) ok = CheckLinks(root, dest, flags, nullptr);
  if (!ok) dest[0] = '\0';
  return ok;
}

bool JoinPathContained(char* dest, uint32_t destSize, const char* root, const char* name, uint32_t flags) {
  if (!dest || destSize == 0) return false;
  if (!name) {
    dest[0] = '\0';
    return false;
  }
  return JoinPathContained(dest, destSize, root, name, strlen(name), flags);
}

// Neither view may point into out, which is cleared before they are read and filled only on
// success.
bool JoinPathContained(std::string& out, std::string_view root, std::string_view name, uint32_t flags) {
  out.clear();
  if (!root.empty() && memchr(root.data(), '\0', root.size())) return false;
  // The 2 covers one inserted separator and the terminator, so Contain cannot fail for lack of
  // room.
  std::string buffer(root.size() + name.size() + 2, '\0');
  std::string rootText(root);
  if (!Contain(buffer.data(), buffer.size(), rootText.c_str(), rootText.size(), name.data(), name.size()))
    return false;
  // Drops the unused tail; the string holds no earlier NUL, since both root and name were checked
  // for one.
  buffer.resize(strlen(buffer.c_str()));
  if ((flags & kContainRefuseLinks) && !CheckLinks(rootText.c_str(), buffer.c_str(), flags, nullptr)) return false;
  out = std::move(buffer);
  return true;
}

bool CheckNoLinks(const char* root, const char* path) { return CheckLinks(root, path, kContainNone, nullptr); }

namespace {
bool OwnedByUserOrRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }
}  // namespace

// Accepts a link only if it and the folder holding it belong to root or the effective user, and
// only if group and others cannot write to that folder. Otherwise another user could swap the
// link. Where the link points is not examined.
bool IsTrustedLink(const char* path) {
  if (!path) return false;
  struct stat link;
  if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || !OwnedByUserOrRoot(link)) return false;
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  // The folder of "link" is ".", that of "/link" is "/", and that of "/a/link" is "/a".
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  struct stat holder;
  // A folder with mode 0755 passes, one with 0775 does not.
  return stat(folder.c_str(), &holder) == 0 && S_ISDIR(holder.st_mode) && OwnedByUserOrRoot(holder) &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool CheckLinks(const char* root, const char* path, uint32_t flags, std::string* refusedLink) {
  // Cleared first and set only for a refused link, so false with an empty string means some other
  // cause.
  if (refusedLink) refusedLink->clear();
  if (!root || !path) return false;
  size_t rootLength = strlen(root);
  // A comparison of text: path must begin with root spelled exactly the same way, separators
  // included.
  if (strncmp(path, root, rootLength) != 0) return false;
  if (rootLength > 0 && path[rootLength] && !IsSeparator(root[rootLength - 1]) &&
      !IsSeparator(path[rootLength]))
    return false;  // "/data/gamex" is not under "/data/game"

  // lstat splits only at '/'. The swap keeps the length, so rootLength still marks the same place.
  std::string posix(path);
  for (char& c : posix)
    if (c == '\\') c = '/';
  // Walk each component below the root: every prefix that ends at a separator, then the whole path.
  size_t i = rootLength;
  // Starts behind the root, so links within the root's own path are not looked at. Root "/r" with
  // "/r/a/b" checks "/r/a", then "/r/a/b".
  while (i < posix.size()) {
    while (i < posix.size() && posix[i] == '/') ++i;
    if (i >= posix.size()) break;
    while (i < posix.size() && posix[i] != '/') ++i;
    std::string prefix = posix.substr(0, i);
    struct stat st;
    // Nothing can exist below a missing component or a non-directory, so no link remains to be
    // found. Other errors, such as denied access, count as a refusal.
    if (lstat(prefix.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISLNK(st.st_mode)) continue;
    // An accepted link does not end the walk: longer prefixes resolve through it and are checked
    // in turn.
    if ((flags & kContainFollowTrustedLinks) && IsTrustedLink(prefix.c_str())) continue;
    if (refusedLink) *refusedLink = prefix;
    return false;
  }
  return true;
}

}  // namespace Kestrune::File
