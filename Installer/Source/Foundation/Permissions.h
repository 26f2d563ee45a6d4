// POSIX permissions: the process's file-creation mask, tests of an item's permission bits, and the
// widening of what an install created, so that the members of a shared group can patch a shared install.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// Permission classes, named by the class's execute bit.
inline constexpr uint32_t kPermissionOwner = 0100;
inline constexpr uint32_t kPermissionGroup = 010;
inline constexpr uint32_t kPermissionOthers = 01;
// Access bits: 1 read, 2 or 8 write, 4 execute.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kAccessExecute = 4;
inline constexpr uint32_t kAccessWriteAlt = 8;

// Sets the process's file-creation mask once at start-up. It becomes 022, not 0: the file layer
// creates folders 0777 and files 0666, and a mask of 0 would leave every file the installer makes
// (logs, temporary data, preferences, the install itself) writable by every user.
void ClearFileCreationMask();

// true when every bit asked for is set in the class of the item's mode (links followed); true for a
// missing or unreadable path.
bool HasPosixPermissions(const char* path, uint32_t access, uint32_t permissionClass);

// Whether an install folder is set up for an install that every member of a group may patch: a real
// folder (not a link), owned by the running user or root, not writable by others, with the set-group-id
// bit, whose group is shared (neither root's group nor the primary group of the folder's owner). Only
// then is anything widened.
bool IsSharedInstallFolder(const char* folder);

// Adds write for the group to each of the paths (native, as the install created them) that lies below
// the folder, or is the folder itself. Each is reached from the folder one component at a time without
// following a link, must be a regular file or a folder owned by the running user, and is changed
// through its descriptor; anything else is left alone. Nothing is ever opened to others, and nothing
// outside the paths given changes. true when every item found was changed.
bool AddGroupWriteToCreated(const char* folder, const std::vector<std::string>& paths);

// Why an existing folder is not one a root install may write in (empty when it is): it must be a folder
// of the running user or root; one that every user may write only when it is sticky (as /tmp: nobody
// else may rename or remove what the install makes there), one that its group may write only when it is
// sticky or set-group-id (a folder set up for a group that shares the install) or when the group is the
// owner's primary group. For example "belongs to another user (user 65534)".
std::string FolderRefusal(const struct stat& info);

// The same judgement of every existing folder from "/" to the one at path (native), each reached from
// the one before without following a link that nobody else can have made (Kestrune::Platform::
// IsTrustedLinkAt): "\"<folder>\" <why>" for the first folder refused, "\"<link>\" is a symbolic link
// that another user may have made or may change" for such a link, empty when all pass. A missing part
// of the path is not refused: there is nothing in it to trust.
std::string RefusedFolderOnTheWay(const std::string& path);
