// POSIX permissions: the process's file-creation mask, tests of an item's permission bits, and the
// widening of an install tree so that every user of the machine can patch a shared install.
#pragma once

#include <cstdint>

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
// (logs, temporary data, preferences, the install itself) writable by every user. Trees meant to be
// shared are widened explicitly by AddOthersReadWrite.
void ClearFileCreationMask();

// true when every bit asked for is set in the class of the item's mode (links followed); true for a
// missing or unreadable path.
bool HasPosixPermissions(const char* path, uint32_t access, uint32_t permissionClass);

// Adds read and write for others to the item and everything below it. Nothing changes when the item
// already has both (true). Symbolic links are never followed or changed, and the walk never leaves
// the device the item is on. false for a missing item; otherwise the result of the last change.
bool AddOthersReadWrite(const char* path);
