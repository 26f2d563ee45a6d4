// The registry emulation: registry-style values (a root, a key path with '\\' separators, a value name;
// 32-bit numbers, strings, byte data, file aliases) kept in the installer's own preference files, one
// per root and first key component.
//
// Roots, chosen by the flags (value 2 is tested first, then 4):
//   flags & 2   "Velmora"        <shared users folder>/Velmora/com.kestrune.<component>.prefs
//   flags & 4   "Local Machine"  <shared users folder>/Kestrune/com.kestrune.<component>.prefs
//   otherwise   "Current User"   <user's preferences folder>/com.kestrune.<component>.prefs
// The user's preferences folder is $XDG_CONFIG_HOME (default ~/.config). The shared users folder is
// $KESTRUNE_SHARED_FOLDER when it is absolute, else "Shared" below $XDG_DATA_HOME (default
// ~/.local/share). The two shared subfolders are made sticky and writable by all (01777); every
// preference file is written 0644. Anyone may add names there, so the subfolders and the files are
// opened from their folder's descriptor without following links (a FIFO never blocks) and judged on the
// descriptor: a subfolder must be a folder of the current user or root, a file a regular file of the
// current user or root that others may not write. Anything else is not used (a line in
// "Installer.log"), and the flush puts a file of this process in a planted file's place.
//
// Values are read into a process-wide cache the first time an entry of their file is looked up, and
// nothing reaches a file before SRegFlush, which writes every file of the cache (a temporary file,
// synced, then renamed over the old one) and empties the cache. Entry names ("root\\key\\value") are
// compared without regard to letter case. One mutex guards everything, so any thread may call.
//
// Every call but SRegFlush returns false, changing nothing, for a null or empty key or value name, for
// a key or value name holding a line feed (it would break the file), and for an entry name or a file
// path that does not fit 1024 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The flags that choose a root.
inline constexpr uint32_t kSRegFlagVelmora = 2;
inline constexpr uint32_t kSRegFlagLocalMachine = 4;

bool SRegSaveDword(const char* key, const char* valueName, uint32_t flags, uint32_t value);
bool SRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text);
bool SRegSaveData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t size);
// Stores alias data for an existing file or folder (either separator); false when none can be made.
bool SRegSaveAlias(const char* key, const char* valueName, uint32_t flags, const char* path);

// true and the value when the entry holds a number; otherwise false and *value untouched.
bool SRegLoadDword(const char* key, const char* valueName, uint32_t flags, uint32_t* value);
// A string entry copied into buffer (at most size - 1 characters, always terminated when size > 0).
bool SRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size);
// A data entry: with a buffer and a non-zero bufferSize, copies min(bufferSize, stored size) bytes and
// reports the count copied; otherwise copies nothing and reports the stored size. size may be null.
bool SRegLoadData(const char* key, const char* valueName, uint32_t flags, void* buffer, uint32_t bufferSize,
                  uint32_t* size);
// Resolves stored alias data to a native path, copied into buffer (at most size - 1 characters).
bool SRegLoadAlias(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size);

// Marks the entry deleted (it is left out of its file at the next flush); true when it existed.
bool SRegDeleteValue(const char* key, const char* valueName, uint32_t flags);
// true when the calls take the key and value name (false for the names every call refuses), whether or
// not a value is stored under them; tells a refused delete from the delete of an absent value.
bool SRegIsEntryNameAccepted(const char* key, const char* valueName, uint32_t flags);

// A preference file the flush could not write, with values saved or deleted since it was read: its
// path, the reason (the system's, or why the file is not used) and those values' entry names.
struct SRegFlushFailure {
  std::string file;
  std::string reason;
  std::vector<std::string> entries;
};

// Writes the cache back to the preference files, then empties it. A file whose values were all
// deleted is removed. A file that cannot be written keeps its old content; when a value of it was
// changed, the flush answers false, logs it in "Installer.log" and adds it to failures (when given).
bool SRegFlush(std::vector<SRegFlushFailure>* failures = nullptr);

// The entry name ("root\\key\\value") the calls use for a key and value name; empty when refused.
std::string SRegEntryName(const char* key, const char* valueName, uint32_t flags);

// Empties the cache without writing and forgets the folders worked out so far (tests only).
void SRegResetForTesting();
