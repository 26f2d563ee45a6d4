// Objects in folders that other local users can write (shared folders, /tmp, a medium in a sticky
// folder, an install folder) may be planted links, FIFOs or files. Before such an object is trusted it
// is opened without following a link at its name, non-blocking (a FIFO never waits for its other end),
// and judged on the descriptor it was opened as, never by another look at its path. Modes are changed
// through that descriptor (fchmod).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace Kestrune::Platform {

// Opens name below the folder descriptor (AT_FDCWD: the working folder; an absolute name ignores it)
// with flags plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, and fills *info (may be null) from the
// descriptor. mode is the creation mode when flags hold O_CREAT. The non-blocking flag is taken off
// again on a regular file or folder. Returns the descriptor, or -1 with errno (ELOOP: a link at name).
int OpenUnfollowed(int folder, const char* name, int flags, struct stat* info, mode_t mode = 0);

// Opens the folder name below the folder descriptor as OpenUnfollowed does (read-only, O_DIRECTORY),
// first making it with mode (under the umask) when it is missing. *made (may be null) tells whether
// this call made it. Returns the descriptor, or -1 with errno (ELOOP or ENOTDIR: not a real folder).
int OpenOrMakeFolder(int folder, const char* name, mode_t mode, struct stat* info, bool* made = nullptr);

// Opens the folder at the absolute path as OpenPathUnfollowed walks it (a folder on the way reached
// through the one before it, a link followed only when nobody else can have made it), making each
// missing folder on the way with mode (under the umask) through the descriptor of the one above it.
// For a run whose effective user is root every folder reached must be root's own (root's, writable by
// nobody else unless sticky): EACCES otherwise. Returns the descriptor (its status in *info, may be
// null), or -1 with errno.
int OpenOrMakeFolderPath(const std::string& path, mode_t mode, struct stat* info);

// Whether the link at name below the folder descriptor belongs to the effective user or root and lies
// in a folder of the user or root that neither its group nor others may write: nobody else can have
// made it or change where it points (a folder the user moved to another disk). Judged on descriptors.
bool IsTrustedLinkAt(int folder, const char* name);

// Opens the object at path ('/' separated) one component at a time from the top of the file system (a
// relative path: from the working folder), each folder reached through the descriptor of the one before it, without following a link
// unless nobody else can have made it or change where it points (a link of the effective user or
// root in a folder of the user or root that neither its group nor others may write, judged on the
// descriptors): a folder or file renamed aside and replaced by another user's link on the way is
// never entered. A missing component is looked for again ignoring ASCII letter case, as the file
// layer does. The last component is opened with flags (and mode, with O_CREAT) as OpenUnfollowed
// opens it (a name it would create is never reached through a link), and *info (may be null) filled
// from its descriptor. Returns the descriptor, or -1 with errno; a link refused on the
// way gives ELOOP with *refusedLink (may be null) set to its path, a ".." component EINVAL.
int OpenPathUnfollowed(const std::string& path, int flags, struct stat* info, std::string* refusedLink = nullptr,
                       mode_t mode = 0);

// What is asked of an object, combined as bits.
enum TrustCheck : unsigned {
  kTrustRegularFile = 1u,        // a regular file
  kTrustFolder = 2u,             // a folder
  kTrustOwnedByUserOrRoot = 4u,  // owned by the effective user or root
  kTrustNotGroupWritable = 8u,
  kTrustNotOthersWritable = 16u,
};

// Empty when the object passes every check asked for; else why not, for a log line ("a FIFO, not a
// regular file", "owned by user 65534", "writable by others").
std::string UntrustedReason(const struct stat& info, unsigned checks);

// Why an OpenUnfollowed or OpenOrMakeFolder failed, for a log line ("a symbolic link" for ELOOP).
std::string OpenFailureReason(int error);

// A listing of the folder descriptor's entries (its own descriptor, the caller's stays open), for
// readdir and closedir; null with errno.
DIR* OpenListing(int folder);

// Why an existing folder is not one a root install may write or delete in (empty when it is): it must be
// a folder of the effective user or root; one that every user may write only when it is sticky (as /tmp:
// nobody else may rename or remove what the install makes there), one that its group may write only when
// it is sticky or set-group-id (a folder set up for a group that shares the install) or when the group is
// the owner's primary group. For example "belongs to another user (user 65534)".
std::string FolderRefusal(const struct stat& info);

// Deletes the file (or link) at path without following a link on the way to it that another user may
// have made (OpenPathUnfollowed): the name is removed through the descriptor of the folder reached, so
// a folder on the way swapped for such a link is never deleted in (ELOOP). false with errno when
// nothing was deleted.
bool DeleteUnfollowed(const std::string& path);

// Removes the folder name below the folder descriptor with everything in it, each folder entered through
// the descriptor of the one before it and never through a link (a link inside is removed, not
// followed). With expected (may be null) the folder is removed only when name still shows the device
// and inode of *expected. false when something could not be removed.
bool RemoveTreeAt(int folder, const char* name, const struct stat* expected = nullptr);

}  // namespace Kestrune::Platform
