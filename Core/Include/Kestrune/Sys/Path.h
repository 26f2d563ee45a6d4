// Paths: NUL-terminated byte strings in which '/' and '\\' are both separators, so a path may be
// written in either form; the operating system wants '/'. Every function writes into a caller buffer
// of a given size and never beyond it. Nothing here touches the disk except CheckNoLinks.
//
// The plain conversions and joins cut a result that does not fit. Code that changes the disk (create,
// write, delete, move) uses the *Checked forms, which refuse such a result (false, an empty dest).
// Names that come from outside (archive entries, file lists, manifests, patch lists) are joined under
// their root with JoinPathContained only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrune::File {

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Conversions (src, dest, destSize). src and dest may be the same buffer. A null dest or a destSize
// below 1 does nothing; a null src gives an empty dest; at most destSize - 1 characters are written.
char* ToPosixPath(const char* src, char* dest, uint32_t destSize);      // every '\\' becomes '/'
char* ToSlashPath(const char* src, char* dest, uint32_t destSize);      // the same as ToPosixPath
char* ToBackslashPath(const char* src, char* dest, uint32_t destSize);  // every '/' becomes '\\'
// Every separator takes the kind of the first separator in src. Returns null (not dest) for a null
// dest or a destSize below 1.
char* NormalizeSeparators(const char* src, char* dest, uint32_t destSize);

// Appends a separator to the path held in a buffer of size characters. A separator of 0 means the kind
// of the first separator in the path, or '/' when it has none. A path that fills its buffer loses its
// last character to the separator.
void AddTrailingSeparator(char* path, uint32_t size, char separator);
// dest = directory + separator + name (the name's leading separators dropped), separators normalised.
void JoinPath(char* dest, uint32_t destSize, const char* directory, const char* name);
// Splits at the last separator: the directory part keeps its final separator. Either buffer may be null.
void SplitPath(const char* path, char* dirBuf, uint32_t dirSize, char* nameBuf, uint32_t nameSize);

// The checked forms: false (and an empty dest, when there is one) when the whole result does not fit
// or an argument is null, instead of a cut result.
bool ToPosixPathChecked(const char* src, char* dest, uint32_t destSize);
bool ToBackslashPathChecked(const char* src, char* dest, uint32_t destSize);
bool NormalizeSeparatorsChecked(const char* src, char* dest, uint32_t destSize);
// Leaves the path unchanged and returns false when the separator does not fit behind it.
bool AddTrailingSeparatorChecked(char* path, uint32_t size, char separator);
bool JoinPathChecked(char* dest, uint32_t destSize, const char* directory, const char* name);
// Either buffer may be null; false when a part that is asked for does not fit.
bool SplitPathChecked(const char* path, char* dirBuf, uint32_t dirSize, char* nameBuf, uint32_t nameSize);

// Finding parts: each returns a pointer into the path, or into a static empty string for a null path.
const char* FindFileName(const char* path);
const char* GetExtension(const char* path);     // behind the file name's last '.', or its end
const char* GetExtensionAlt(const char* path);  // the same as GetExtension
const char* FindExtensionDot(const char* path);  // the file name's last '.', or its end
// The last separator among the first maxLen characters; null when there is none or path is null.
const char* FindLastSeparator(const char* path, uint32_t maxLen);
// The same for a given separator kind ('/' or '\\'; both kinds match each other).
const char* FindLastSeparatorBounded(const char* text, char separator, uint32_t maxLen);

// Contained join. Joins a relative name from outside under root: dest = root + separator + the name's
// components. Refused (false, empty dest): a null root or name, an absolute name (a leading separator
// or a drive prefix such as "c:"), a ".." component, a NUL inside the name, a name with no component
// left once "." and empty components are dropped, and a result that does not fit. The components are
// joined with the root's separator kind ('/' when the root has none).
enum ContainFlags : uint32_t {
  kContainNone = 0,
  // Also refuse when an existing component below root is a symbolic link (see CheckNoLinks).
  kContainRefuseLinks = 1,
  // With kContainRefuseLinks: a link that can be trusted is followed instead (see IsTrustedLink).
  kContainFollowTrustedLinks = 2,
};
bool JoinPathContained(char* dest, uint32_t destSize, const char* root, const char* name,
                       uint32_t flags = kContainNone);
// The same for a name given with its length (it may hold a NUL, which is refused).
bool JoinPathContained(char* dest, uint32_t destSize, const char* root, const char* name, size_t nameLength,
                       uint32_t flags);
// The same into a standard string (no length limit besides the system's path length).
bool JoinPathContained(std::string& out, std::string_view root, std::string_view name,
                       uint32_t flags = kContainNone);

// true when no existing component of path below root is a symbolic link (root itself is trusted).
// path must start with root, as JoinPathContained makes it. Checking stops at the first component
// that does not exist. false also when path is not under root or cannot be converted.
bool CheckNoLinks(const char* root, const char* path);
// The same, following the links that can be trusted when flags has kContainFollowTrustedLinks; the
// first link refused goes to refusedLink (when not null; emptied otherwise).
bool CheckLinks(const char* root, const char* path, uint32_t flags, std::string* refusedLink);
// true when the symbolic link at path belongs to the running user or root, and so does the folder that
// holds it, which neither its group nor others may write: nobody else can have put it there or change
// where it points (a user who moved a folder of the install to another disk).
bool IsTrustedLink(const char* path);

}  // namespace Kestrune::File
