// "file://" sources of streamed files and local manifests: what the install medium names on the local
// disk. Every such name is data of the medium, like the names of its file list: it is taken only inside
// the medium's own folder, joined with the contained join (no absolute part below the folder, no ".."),
// and opened from the top of the file system without following a link that another user may have made
// (Platform/Unfollowed.h), non-blocking, and only when its descriptor shows a regular file. So a medium
// of another user can neither have root read a root-only file nor make it wait on a FIFO.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Storage {

// The medium's folder (native form; a trailing '/' is dropped). Empty, as at start: no "file://" name
// is taken anywhere. The installer's engine names its source folder before streaming starts.
void SetLocalSourceFolder(const std::string& folder);
std::string GetLocalSourceFolder();

// The path a "file://" URL names, when it lies in the medium's folder: the text after "file://" must be
// an absolute path (an empty host) that starts with the folder, and the rest is joined under it with the
// contained join. The folder itself counts when allowFolder is set (a server location that the file's
// path and name follow). False for anything else.
bool LocalSourcePath(const std::string& url, std::string* path, bool allowFolder = false);

// Opens the path for reading (native form) as the medium's files are opened: each folder on the way
// through the descriptor of the one before, no link another user may have made followed, the last
// component with O_NOFOLLOW|O_NONBLOCK. Gives the descriptor only for a regular file; else -1 with why
// in *reason ("a FIFO, not a regular file", "a symbolic link", the system's error).
int OpenLocalSource(const std::string& path, std::string* reason);

// Reads length bytes at offset of the file a "file://" URL names (LocalSourcePath, OpenLocalSource).
// The bytes come in pieces of at most 1 MiB; a stop of the transfers (TransfersCancelled) or a time
// budget run out (budgetMs; below 0: none) between two pieces ends the read. True only when all length
// bytes were read; otherwise why in *reason.
bool ReadLocalSource(const std::string& url, void* buffer, uint64_t offset, uint32_t length, int64_t budgetMs,
                     std::string* reason);

// Reads a local file whole into *out (a NUL kept after the data) as OpenLocalSource opens it: false for
// a file that is no regular file, is empty, or is larger than 64 MiB.
bool LoadLocalFile(const std::string& path, std::string* out, std::string* reason);

}  // namespace Kestrune::Storage
