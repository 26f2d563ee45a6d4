// Where a product lies or goes: tests of where a path lies, install paths stored in the registry
// emulation, archive display names, listing a folder tree and deleting files of one extension from
// it, the free-space check, the census of an install's base data archives, the base and default
// install locations, extension replacement, and the first product's names. Paths are in the
// installer form ('\\' separators) unless a function says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

// The folder part of the path (up to and including its last '/' or '\\') in installer form; empty for
// a path without a separator.
std::string MakeInstallerPath(const char* path);
// The longest prefix of the path, cut after a separator (or the whole path), that is an existing
// folder; the path's root ("/", or empty for a relative path) when there is none.
std::string FindExistingParentFolder(const char* path);
// true when the path lies in the folder (compared without regard to case, the folder taken with a
// trailing '\\'); with mustBeLonger the path must also be longer than that. false for an empty folder.
bool IsPathInFolder(const char* path, const char* folder, bool mustBeLonger);
// IsPathInFolder with the system folder "\\System\\".
bool IsPathInSystemFolder(const char* path);
// true unless the path names an existing file on a volume that is not on ejectable media.
bool IsOnEjectableMediaOrMissing(const std::string& path);

// An install path stored under the key and value name: the stored alias when it still resolves, else
// the stored text when that exists on disk; folders get a trailing '\\'. For the value "InstallPath"
// an application bundle ("*.app") stands for the folder holding it. Empty when nothing usable is stored.
std::string GetInstallPathFromRegistry(const char* key, const char* valueName, uint32_t flags);
// {key, value name}: the text cut at its last separator; when there is none, or it is the first or the
// last character, the whole text is the key and the value name is empty.
std::pair<std::string, std::string> SplitRegistryValuePath(const char* text);
std::string GetInstallPathFromRegistryPath(const char* keyAndValue, uint32_t flags);

// The archive's file name for messages: "<any>" for no archive, "<unknown>" when it has none.
std::string GetArchiveDisplayName(ArchiveHandle archive);

// Lists the folder's files and folders, each folder's own entries before those of its subfolders, down
// to depth levels. Symbolic links are listed as files and never entered, and folders on another device
// than the starting folder are neither listed nor entered. false when depth is below 1, a folder
// cannot be enumerated, or a folder lies at the depth limit (the vectors keep what was listed).
bool ListFolderTree(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders,
                    int depth);
// Deletes every file below the folder, down to depth levels, whose extension equals the given one
// exactly (letter case matters). Every delete goes through the descriptor of a folder opened from the
// folder down without following a link, judged as the install's folders are (FolderRefusal, and
// RefusedFolderOnTheWay for the folder itself); folders on another device are left out. Always the
// success status; failures are not reported.
InstallerStatus DeleteFilesWithExtension(const std::string& folder, const std::string& extension, int depth);

// Success when the volume holding the nearest existing folder of the path has at least the required
// free bytes; otherwise an error whose message is the format (localised) with the argument, the free
// and the required size, and whose Action is 105 with the shortfall.
InstallerStatus CheckDiskSpace(const char* path, const char* argument, const char* format, uint64_t required)
    __attribute__((format(printf, 3, 0)));
// Replaces the free-space query (tests); null restores it.
using FreeSpaceQuery = uint64_t (*)(const char* nativePath);
void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);

// The data layout level: 2 to 4 by the "tessar" archives found in the install folder's "Data", 4 for
// a "brumil.VKA" without them, else 1; computed on the first call only.
int CountBaseDataArchives(const char* installFolder);
// Forgets the level, so the next call probes again (tests).
void ResetBaseDataArchiveCountForTesting();
// Where installs go: the product data's "MacOS_BaseInstallLocation" when it is an existing folder the
// user can write that is an ordinary place (below), else "/opt" for root and "~/Games" for a user (made
// when missing); computed on the first call only. Nothing is probed or made anywhere else.
std::string GetBaseInstallLocation();
// Forgets it, so the next call finds it again (tests, which start many runs in one process).
void ResetBaseInstallLocationForTesting();
// Places that never hold an install (native paths; "." and ".." taken back, links of the existing part
// resolved): the top of the file system, the user's home folder itself, and the system's own trees.
enum class InstallPlace { kOrdinary, kFileSystemRoot, kHomeFolder, kSystemFolder };
InstallPlace GetInstallPlace(const std::string& native);
// true for a native path in or below /bin, /boot, /dev, /etc, /lib*, /proc, /run, /sbin, /sys, /usr or /var.
bool IsInSystemTree(const std::string& native);
// true when the running user may make and remove entries in the native folder (its effective rights;
// a read-only volume refuses root too).
bool IsWritableFolder(const std::string& native);
// GetBaseInstallLocation with the product data's "{AppendToInstallLocation}" appended.
std::string GetDefaultInstallLocation();

// Replaces the path's extension by newExtension when it equals oldExtension ignoring case.
void ReplaceFileExtension(std::string& path, const char* oldExtension, const char* newExtension);

// The first product's application bundle name.
const char* GetGameApplicationName();
// Stores the install folder (and its launcher) as aliases under the first product's key, then flushes
// the preference files. false when the folder's alias cannot be stored.
bool StoreGameInstallPath(const std::string& installFolder);
