// Error reporting of the archive library.
//
// Every failure is reported in two ways at once: the library's last error code, which SFileGetLastError
// returns, and a text record with the code and category 4 on the calling thread's error chain
// (Kestrune/Sys/FileError.h). The last error is kept per thread: a caller reads it on the thread on
// which the operation failed, and worker threads never overwrite each other's codes. It is written just
// before an operation reports a failure (and by SFileReadFile on a short read) and never cleared on
// success. Texts are formatted into a 1024-byte buffer (FormatIntoBuffer1024) before they are pushed.
#pragma once

#include <cstdint>
#include <vector>

#include "Kestrune/Sys/FileError.h"

// The codes of the archive library (values of SFileGetLastError and of the pushed records).
enum SFileErrorCode : uint32_t {
  kSFileErrorReadFailed = 0,              // "SFileReadFile - %s - %s", "SFileReadFile - %s" (record only)
  kSFileErrorFileNotFound = 2,            // SFILE_ERROR_FILE_NOT_FOUND
  kSFileErrorAccessDenied = 5,            // archive file present but not openable or lockable (no text)
  kSFileErrorInvalidHandle = 6,           // SFILE_ERROR_INVALID_HANDLE
  kSFileErrorHandleEOF = 38,              // fewer bytes read than asked (no text)
  kSFileErrorInvalidParameter = 87,       // SFILE_ERROR_INVALID_PARAMETER
  kSFileErrorCannotOpenFile = 104,        // a found file whose IO stack could not be built
  kSFileErrorNotArchive = 108,            // SFILE_ERROR_NOT_ARCHIVE, HTTP and table errors at open
  kSFileErrorInvalidParameters = 110,     // SFILE_ERROR_INVALID_PARAMETERS
  kSFileErrorMetaCorrupted = 131,         // metadata and delta layers
  kSFileErrorBadPathname = 161,           // SFILE_ERROR_BAD_PATHNAME
  kSFileErrorFileInvalid = 1006,          // SFILE_ERROR_FILE_INVALID
  kSFileErrorNotAuthenticated = 1244,     // SFILE_ERROR_NOT_AUTHENTICATED
  kSFileErrorCannotCreateCopyFile = 2001, // SFILE_ERROR_CANNOT_CREATE_COPY_FILE
  kSFileErrorCopyReadFailed = 2002,       // SFILE_ERROR_COPY_READ_FAILED
  kSFileErrorCopyWriteFailed = 2003,      // SFILE_ERROR_COPY_WRITE_FAILED
  kSFileErrorCopyCloseFailed = 2004,      // SFILE_ERROR_COPY_CLOSE_FAILED
};

// The start of the text of the record that the open pushes for a header whose sectors are larger than
// this system reads (the sector size in MiB and the archive's path follow), so that a caller can say
// why the archive was refused.
inline constexpr const char kSFileSectorsTooLargeText[] = "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - sectors of ";

// The start of the text of the record that a writer pushes, with kSFileErrorFileInvalid, for a file
// whose stored form (its sector offset table, sectors and checksum table) would pass the 4 GiB that an
// entry's stored size and its sector offsets can hold (the file's name follows, in quotes).
inline constexpr const char kSFileStoredFormTooLargeText[] = "SFileWriteFile - SFILE_ERROR_FILE_INVALID - stored form too large - ";

// The calling thread's last error of the archive library; 0 until something failed on this thread.
uint32_t SFileGetLastError();

namespace System_Vekka {

// Sets the calling thread's last error (without pushing a record).
void SetLastError(uint32_t code);

// Sets the last error to code, formats the text into a 1024-byte buffer and pushes it with that code and
// category 4 on the calling thread's error chain. A null format pushes nothing (last error only).
void ReportError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats and pushes a record with code and category 4 without touching the last error.
void PushError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when the calling thread's latest failure is a writer's refusal of a stored form too large for
// an entry (kSFileStoredFormTooLargeText): its last error and its newest record are that refusal.
bool LastErrorIsStoredFormTooLarge();

}  // namespace System_Vekka

namespace Kestrune::File {

// Appends to out every record of the chain (newest first, following the older links) whose category is
// category; true when any was found. The records stay owned by the chain.
bool FindErrorsByCategory(ErrorRecord* chain, uint32_t category, std::vector<ErrorRecord*>* out);

}  // namespace Kestrune::File

// The network start-up hook of the socket functions: nothing to do on this platform; always true.
bool NetStartup();
