// File errors: the calling thread's last file error code and its chain of error records.
//
// A failing operation of the file stack sets the thread's last error; operations that read or write
// the disk, the archive library and streaming also push a readable record on the thread's chain, so
// the whole story of a failure on one thread can be shown, newest first. Everything is per thread.
#pragma once

#include <cstdint>

namespace Kestrune::File {

// Who pushed a record.
enum ErrorCategory : uint32_t {
  kCategoryFile = 1,
  kCategoryArchive = 4,
  kCategoryStreaming = 20,
  kCategoryRangeDownload = 21,
};

// Codes of the file stack (values of the last error).
enum FileErrorCode : int32_t {
  kErrorNotFound = 2,       // open reached a folder, status of the opened file failed, copy source
  kErrorOpenRefused = 4,    // the system or the lock refused an open
  kErrorWroteNothing = 6,
  kErrorEndOfFile = 7,
  kErrorFailed = 8,         // the other failures of the POSIX layer
  kErrorPreallocate = 9,    // Reserved slot, slow preallocation
  kErrorSystemBase = 100,   // + errno of a failed read or write
};

struct ErrorRecord {
  ErrorRecord* previous;  // the next older record; null for the oldest
  int32_t depth;          // 0 for the first record of a chain, else one more than the record below
  char* fullText;         // "[depth] err=code text=text\n" followed by the older records' lines
  char* text;             // the text given to PushError ("" for null)
  int32_t code;
  uint32_t category;
};

// A record's full text keeps at most this many lines and bytes (its own line is always kept whole);
// older lines beyond are dropped, so a chain that is never cleared cannot grow without bound.
constexpr uint32_t kMaxFullTextLines = 64;
constexpr uint32_t kMaxFullTextBytes = 64 * 1024;
// Past this depth, each push drops the oldest record: a chain holds at most 16 records.
constexpr int32_t kMaxChainDepth = 15;

// The calling thread's last file error; 0 until something failed. Nothing resets it.
int32_t GetLastError();
// Sets the calling thread's last file error (the failing operation does this itself).
void SetLastError(int32_t code);
// Adds a record on top of the calling thread's chain (when the error-chain switch is on). The head
// record keeps its address. Does not change the last error.
void PushError(int32_t code, const char* text, uint32_t category);
// The calling thread's newest record, or null; the chain stays owned by the thread.
ErrorRecord* GetErrorChain();
// Installs chain as the thread's chain, freeing the one held so far when it is a different pointer.
// SetErrorChain(nullptr) clears the chain.
void SetErrorChain(ErrorRecord* chain);
// Frees a record, its texts and every older record behind it; null does nothing.
void FreeErrorChain(ErrorRecord* record);

// The process-wide switch that PushError obeys (initially on). Kestrune::Debug::SetErrorChainEnabled
// sets it.
void SetErrorChainSwitch(bool enabled);
bool IsErrorChainEnabled();

}  // namespace Kestrune::File
