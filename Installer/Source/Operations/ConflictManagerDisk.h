// The disk underneath the conflict manager: every look at and every change of the user's files that
// the conflict manager makes goes through one ConflictManagerDisk, so tests can count the steps, fail
// one of them or end the process at it.
//
// Paths are in either separator form. The POSIX implementation never follows a symbolic link at the
// last component (a link is an object of its own: a file), creates temporary objects exclusively
// (O_CREAT | O_EXCL | O_NOFOLLOW, mkdir) and never moves anything over an existing name
// (renameat2 with RENAME_NOREPLACE). Every change is made through the descriptor of the folder that
// holds the object, held since this disk made or checked that folder (see CheckFolder), and an object
// it made is renamed or removed only while its name still holds that object (device and inode), so
// another user who can write a folder of the install and renames or replaces things in it never
// redirects a change of the install elsewhere. A missing path component is looked up again ignoring ASCII case,
// as the rest of the file layer does, and a file's AppleDouble sidecar ("._<name>", its resource fork)
// moves and goes with it and is not listed as an object of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ConflictManagerDisk {
 public:
  // Why a creation or a move failed.
  enum Result : int32_t {
    kDone = 0,
    kExists = 1,  // something is at the new name
    kFailed = 2,  // anything else
    kReplaced = 3,  // the name no longer holds the object this disk made there: another took its place
  };

  virtual ~ConflictManagerDisk();

  // 0 nothing, 1 file (a symbolic link or any other non-folder counts as a file), 2 folder.
  virtual uint32_t GetPathType(const std::string& path);
  // true for a symbolic link to a folder that nobody else can have made (Kestrune::File::IsTrustedLink):
  // a folder the user moved elsewhere. New files may go below it; the link itself stays an object of
  // its own (removed, never followed, when it is deleted).
  virtual bool IsTrustedFolderLink(const std::string& path);
  // A regular file is there that cannot be opened for writing.
  virtual bool IsLocked(const std::string& path);
  // GetPathType, and for a file IsLocked too, as one question: the POSIX disk looks at the path once.
  virtual uint32_t GetPathTypeAndLock(const std::string& path, bool& locked);
  // Whether a name for a new object is taken (GetPathType is not 0). The POSIX disk answers a name
  // missing from its folder from the file layer's index of that folder, checked against the folder's
  // times, so a name another program took within the same tick of the folder's clock may be missed:
  // the exclusive creation then finds it taken.
  virtual bool IsNameTaken(const std::string& path);
  // The names inside a folder, without "." and "..", links not followed; false when it cannot be read.
  virtual bool List(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders);
  // An empty file created exclusively (mode 0666 under the umask).
  virtual Result CreateEmptyFile(const std::string& path);
  // One folder (0777 under the umask). grantEveryone is not used here: a shared install folder's group
  // gets write to the created folders that carry it at the end of a successful run.
  virtual Result CreateFolder(const std::string& path, bool grantEveryone);
  // Removes a file or a link (never what a link points to).
  virtual bool DeleteFile(const std::string& path);
  // Removes an empty folder.
  virtual bool RemoveFolder(const std::string& path);
  // Renames without ever replacing what is at to.
  virtual Result Move(const std::string& from, const std::string& to);
  // Whether the install may write in an existing folder: false, with *refused set to the folder's path
  // and why ("\"<path>\" belongs to another user (user 65534)"), when it, or a folder on the way to it,
  // is not a folder of the running user or root, can be written by every user without being sticky or
  // by its group without being sticky or set-group-id, or is reached through a link that another user
  // may have made. The POSIX disk holds the folder (and each one on the way) from then on; a missing
  // folder is not refused.
  virtual bool CheckFolder(const std::string& path, std::string* refused);
  // A descriptor (read and write, the caller's to close) of a file to write into: a temporary file made
  // by CreateEmptyFile, still the one it made (-1 with ESTALE when another object is at its name now),
  // or an existing regular file of the user or root that others may not write; with create, a missing
  // file is made (exclusively, 0666 under the umask). Reached from its held folder without following a
  // link at its name.
  virtual int OpenForWriting(const std::string& path, bool create = false);
  // Forgets the folders and files made or checked (between runs); the POSIX disk closes what it holds.
  virtual void ForgetObjects();
  // Writes a small file of our own in full, durably: a temporary sibling is written and synced, then
  // renamed over path, and the folder is synced. Used for the commit journal only. On failure errno
  // tells why, and *replaced (when given) whether path holds the new contents all the same (only the
  // folder's sync failed: the new file is in place but may not survive a power cut) or still the old.
  virtual bool WriteFileDurably(const std::string& path, const std::string& contents, bool* replaced);
  // Makes what the install wrote durable, with the entries of the given folders: each file this disk
  // made or opened for writing is synced (fsync, many at a time), then each folder; a sync of a file
  // also reports a write-back error of its data written earlier. Above 256 files and folders, or when
  // one of them is not reached as this disk knows it (renamed or replaced since, a folder that may not
  // be held), every file system that holds one of them is synced once instead (syncfs; a folder that
  // is gone stands for its nearest existing parent). false, with *failed set to the file or folder,
  // when a sync fails or no folder can be reached.
  virtual bool SyncFileSystems(const std::vector<std::string>& folders, std::string* failed);
  // Reads a whole file of our own of at most maxBytes bytes: a regular file (no link) owned by this
  // user that no one else may write; any other file is refused.
  virtual bool ReadOwnFile(const std::string& path, std::string& contents, uint64_t maxBytes);

  // true when the calls above may come from several threads at once. The POSIX disk allows it (the
  // conflict manager then deletes many files at a time, so that each deletion's wait on the disk, for
  // the freeing and discarding of the file's blocks, overlaps the others'); a subclass gets one call at
  // a time unless it says otherwise.
  virtual bool AllowsConcurrentCalls();

  // The clock and the pause of the retry loops.
  virtual uint32_t GetMilliseconds();
  virtual void Sleep(uint32_t milliseconds);

  // The process's POSIX disk.
  static ConflictManagerDisk& Posix();

 protected:
  // One sync of SyncFileSystems: fsync of the open file or folder fd, or with fileSystem syncfs of the
  // file system that holds it; false with errno set when it fails. Called from several threads at once.
  virtual bool SyncDescriptor(int fd, bool fileSystem);
};
