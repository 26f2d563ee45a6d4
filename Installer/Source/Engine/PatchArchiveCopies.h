// The patch archives a run applies may be another account's files (a download in a shared folder, a
// patch on someone else's disk), whose owner can rewrite them at any moment. Each one is therefore read
// exactly once, into a private copy in the run's temporary data folder, and everything after that (the
// texts start-up loads from it, the strong-signature check, the compile, and the archives the compiled
// file list opens) reads the copy: the bytes the signature vouches for are the bytes that are used.
//
// A copy keeps its original's file name, in a folder of copies that stands for the original's folder,
// so that the partial archives found beside a patch archive are found (and copied) beside its copy.
// The copies belong to the temporary data folder they were made in: another folder starts afresh.
#pragma once

#include <string>

// The private copy of the patch archive at path (native form), made on the first call for that path
// and the same file on every later one (native form). Empty when the original is no regular file or
// could not be read, or the copy could not be written; *why (may be null) then holds the message that
// names what failed (the original, or the copy in the temporary data folder) and the system's reason.
std::string GetPatchArchiveCopy(const std::string& path, std::string* why = nullptr);

// The original of a private copy (native form); any other path as it stands.
std::string GetPatchArchiveOriginal(const std::string& path);
// The private copy already made of the archive at path (native form); any other path as it stands.
std::string FindPatchArchiveCopy(const std::string& path);

// Deletes the copies made so far and forgets them: start-up does so before it reads a run's patch, so
// that each run reads its patch archives afresh, once.
void ForgetPatchArchiveCopies();
