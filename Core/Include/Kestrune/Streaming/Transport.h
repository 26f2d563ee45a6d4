// Range downloads of streamed files and the sources a streamed file's bytes come from.
//
// A file with a transport item is stored on its servers in the transport layout: its data cut into
// blocks of B bytes (the item's md5size; the last block may be shorter), each followed by the 32 hex
// digits of the block's MD5, the whole cut into part files of Q = P + 32 * (P / B) stored bytes (P the
// item's splitsize, a multiple of B) named "<url>.0", "<url>.1", ... A file without a transport item is
// stored plainly at its URL.
//
// DownloadURL fetches any byte range of either kind, part by part, checks every block's digest and
// copies exactly the wanted bytes into the caller's buffer; nothing reaches the buffer from a part that
// failed its checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/File.h"

namespace Kestrune::Streaming {

// Converts exactly 32 hex digits (either case) into 16 bytes, the first digit of a pair in the high
// half; a text of another length, or with another character, leaves the output unchanged (false).
bool ParseHexMD5(uint8_t out[16], const char* text, size_t length);

// Whether a URL begins with one of the HTTP schemes ("http://", "https://"), ignoring case.
bool IsHttpURL(const char* url);
// Whether a URL begins with "file://", ignoring case.
bool IsFileURL(const char* url);

}  // namespace Kestrune::Streaming

namespace Kestrune::Storage {

// The checks of one transport download: the body is blocks of md5size bytes, each followed by its 32
// digest digits, the last block possibly shorter. Every digest must match; the blocks are then moved
// down so that they lie contiguous at the body's start (the body keeps its length). An empty body, a
// last piece of 32 bytes or fewer, or a block size below 1 fails.
bool VerifyMD5Blocks(std::string& body, int32_t md5size);

// Process-wide settings of range downloads. An attempt fails when no byte came for the time-out, or
// when fewer than minimumRate bytes per second came over a time-out's period.
struct TransportSettings {
  uint32_t timeoutMs = 10000;
  uint32_t minimumRate = 4096;
  std::string cookieName;
  std::string cookieValue;
};
TransportSettings& GetTransportSettings();

// How long the downloads of one streamed file may go without progress before its reads fail: the
// manifests' parameter "stalltimeout" (milliseconds, 100 to 3600000), 120000 without it.
uint32_t GetStallTimeout();
// When a read that waits on the network is announced (see SetNetworkWaitListener): after 3 s, or
// after half the stall time-out when that is shorter.
uint32_t GetWaitNoticeTime();
// The first pause before a chunk that the medium's pins refused is asked for again (doubled for each
// further refusal, at most ten times this): the manifests' parameter "refusalpause" (milliseconds, 1
// to 1000), 25 without it.
uint32_t GetRefusalPause();

// While set, range downloads start no further attempt (the download threads are stopping).
void SetTransfersCancelled(bool cancelled);
// While set, the same, and transfers under way end at once: the user stopped the run.
void SetTransfersStopped(bool stopped);
// Either of the two.
bool TransfersCancelled();

// What a scheme handler gets: the file's transport (when it has one), the URL and the attempts per part.
// budgetMs bounds the time the download may go without progress (a part that passed its checks): no
// attempt starts after it, and an attempt's time-out never runs past it; below 0: no bound.
struct DownloadRequest {
  std::optional<Streaming::Manifests::TransportItem> transport;
  std::string url;
  int32_t attempts = 0;
  int64_t budgetMs = -1;
  // The caller discards the destination after a failure: a range of one part (no transport layout)
  // is then received straight into it, not through the thread's output and a copy.
  bool overwritable = false;
};

// One request of a range download: a part file's URL, the first and last stored byte within it
// (inclusive) and the data bytes it yields.
struct DownloadSegment {
  std::string url;
  int64_t first;
  int64_t last;
  int64_t count;
};

// Widens the data range [first, last] to whole blocks of B bytes (the last block ending at the file
// size S) and turns it into stored offsets, from the first block's start to the end of the last
// block's digest. Gives the position of the wanted data inside the first block.
int64_t AlignRangeToBlocks(int64_t* first, int64_t* last, int64_t B, int64_t S);
// Cuts the stored range [first, last] into one segment per part file of P data bytes: the first part
// from first, the last up to last, any parts between whole. length is the data bytes wanted in all.
void BuildPartSegments(const std::string& url, int64_t first, int64_t last, int64_t skip, int64_t P, int64_t B,
                       int64_t length, std::vector<DownloadSegment>* segments);

// Tells the network wait listener (Downloads.h) when the calling thread's streamed read has waited on
// the network long enough; url names the server it waits for. Called by the waits of range downloads.
void NoteNetworkWait(const std::string& url);

// Copies length bytes of the file (of size fileSize) at offset into destination, over HTTP. True only
// when exactly length bytes were copied; otherwise an error record (category 21) names the URL (without
// credentials or query) and why, and DownloadFailureReason says why in words for the user.
bool DownloadURL(const DownloadRequest& request, void* destination, uint64_t fileSize, uint64_t offset,
                 uint32_t length);

// DownloadURL doubles an attempt's time-out after an attempt that timed out and keeps the longer one
// for the server's later requests, on every thread; this forgets what was learned (tests).
void ForgetLearnedTimeouts();

// Why the calling thread's last failed DownloadURL failed: the HTTP status, the network error, a refused
// redirect, or the check that refused the answer.
const std::string& DownloadFailureReason();
// A URL as messages show it: without credentials, query or fragment.
std::string URLForMessages(const std::string& url);

// A read of a streamed file that its server could not serve: the file as the manifest names it, the
// server (URL::ServerOrigin) and why (an HTTP status, a network error, bytes the medium does not pin).
struct DownloadFailure {
  std::string file;
  std::string server;
  std::string reason;
  bool operator==(const DownloadFailure&) const = default;
};
// The failures of the streamed files' last reads, for the installer's messages: one per file, the
// newest, dropped again when a later read of that file succeeds; bytes that the archive's checks
// refused for good (NoteDamagedData) stay the file's failure. Take gives them and forgets them.
void NoteDownloadFailure(const std::string& canonicalPath, const DownloadFailure& failure);
void ClearDownloadFailure(const std::string& canonicalPath);
// Bytes of a streamed file that came whole but that the archive's own checks refuse for good (the
// layout without pins, whose digests the server gives along): noted as the file's failure, naming what
// was refused ("the bytes of ...", "the archive's tables"), unless a failed download of it is noted.
// False when the path is no streamed file.
bool NoteDamagedData(const std::string& canonicalPath, const std::string& what);
// The local copy of a file without pins keeps blocks that an earlier run fetched: bytes of it that the
// archive's checks refuse may come from a file the server has replaced since, and are told so.
void NoteCopyTakenUp(const std::string& canonicalPath);
std::vector<DownloadFailure> TakeDownloadFailures();

// The transport of a manifest file (by canonical path); none without an item or a transport.
std::optional<Streaming::Manifests::TransportItem> GetFileTransport(const std::string& canonicalPath);
// The maxRetry of the first server whose location is a prefix of the URL (ignoring case); 2 when none.
int32_t GetServerMaxRetry(const std::string& url);
// Disables every server whose location is a prefix of the URL and that may be deactivated.
void DeactivateServerForURL(const std::string& url);

// Reads an open file whole (the text keeps a NUL after the data); false for an empty file, an unknown
// size, a file above 64 MiB or a short read.
bool ReadWholeFile(File::PosixFile* file, std::string* out);
// Opens a path through the top layer (read, existing only, plus extraMode), ReadWholeFile, closes it.
bool LoadWholeFile(const char* path, std::string* out, uint32_t extraMode);

// Reads a streamed file's bytes out of the engine's memory cache. Nothing fills that cache yet, so
// every read misses.
class CacheSource {
 public:
  explicit CacheSource(void* file) : file_(file) {}
  virtual ~CacheSource() = default;
  virtual bool Read(void* buffer, uint64_t offset, uint32_t length);
  // The streamed-file record the source belongs to (not a reference).
  void* File() const { return file_; }

 private:
  void* file_;
};

// Reads a byte range of a streamed file from one of its servers, chosen by the manifest: "http://"
// and "https://" locations through DownloadURL, "file://" locations from the local file. A failed
// read disables the server it used when the manifest allows it.
//
// The file's downloads share one bound: once they have gone the stall time-out without progress (the
// time since the first of a row of failed reads), every further read fails at once with the time-out
// text, whichever thread asks, until one succeeds. A row whose last failure lies a stall time-out back
// is over (nothing asked meanwhile).
//
// Bytes the medium pins (the file's chunk digests) are checked before they are handed on: an answer
// they refuse fails the read, and its chunks stay missing for the next read to fetch again. The same
// chunk is refused at most 3 times; after that the server is taken to serve something else there, and
// reads of it fail at once. Refusals anywhere else are fetched again as long as they stay rare: a file
// whose refused answers outnumber 3 plus one for every 4 MiB it accepted fails its reads at once too,
// so a server that damages everything is asked a few times, not once per chunk of the file.
class HttpSource {
 public:
  HttpSource(std::string canonicalPath, uint64_t size) : canonical_(std::move(canonicalPath)), size_(size) {}
  virtual ~HttpSource() = default;
  virtual bool Read(void* buffer, uint64_t offset, uint32_t length);
  // The byte ranges [first, end) of a read that the medium's pins took though others of it failed.
  using PassedRuns = std::vector<std::pair<uint64_t, uint64_t>>;
  // Read, and for a pinned file whose answer failed its pins only in some chunks: the runs of chunks
  // of [offset, offset + length) that passed go to *passed (their bytes are in the buffer, at their
  // place), so that the caller keeps them and asks again for the others only. False all the same.
  bool Read(void* buffer, uint64_t offset, uint32_t length, PassedRuns* passed);
  // The URL the file is fetched from now.
  std::string URL() const;

 private:
  std::string canonical_;
  uint64_t size_;
  std::atomic<uint32_t> failingSince_{0};  // milliseconds; 0 when the last read succeeded
  std::atomic<uint32_t> lastFailure_{0};
  // Why the pins' bound stops a read of [from, from + count) at once, in words; empty when it does not.
  std::string RefusalBound(uint64_t from, uint64_t count);
  void NoteRefusal(uint64_t chunkOffset);
  // Whether some bytes of the file are refused for good (their reads fail at once).
  bool RefusedForGood();
  void NoteAccepted(uint64_t bytes);

  // Waits out the pause before a chunk of [from, from + count) that the pins refused is asked for again:
  // it grows with the chunk's refusals, so a burst of damaged answers is not met by every retry at once.
  void PauseBeforeRefusedChunks(uint64_t from, uint64_t count);

  struct Refusals {
    uint32_t count = 0;   // how often the pins refused the chunk
    uint32_t lastMs = 0;  // when, the last time
  };
  std::mutex refusalMutex_;
  std::map<uint64_t, Refusals> refusedChunks_;  // by chunk offset
  uint64_t refusedBytes_ = 0;                   // bytes of chunks that the medium's digests refused
  uint64_t accepted_ = 0;                       // bytes that the digests took
  uint64_t refusedAt_ = 0;                      // the last refused chunk
};

}  // namespace Kestrune::Storage

namespace Kestrune::Streaming::Transport {

// Collects one ranged response into a caller's text, cut at the range's length; the done event is
// signalled at completion. Codes 0 and 9 (the cut) count as success.
class TransportHttpCallback : public URL::DownloadCallback {
 public:
  TransportHttpCallback(uint32_t reserve, std::string* output);
  ~TransportHttpCallback() override;

  uint32_t GetTimeout() override { return timeout; }
  uint32_t GetMinimumRate() override { return minimumRate; }
  URL::DownloadRange GetRange() override { return {first, last}; }
  bool IsCancelled() override;
  URL::DownloadCookie GetCookie() override;
  bool OnData(const void* bytes, uint32_t count) override;
  void OnComplete(int32_t code) override;
  void OnStatus(int32_t code) override { status = code; }
  void OnTransferError(const char* reason) override { transferError = reason ? reason : ""; }

  virtual void SetRange(int64_t rangeFirst, int64_t rangeLast) {
    first = rangeFirst;
    last = rangeLast;
  }
  virtual void SetCookie(const std::string& name, const std::string& value) {
    cookieName = name;
    cookieValue = value;
  }
  virtual void SetTimeout(uint32_t milliseconds) { timeout = milliseconds; }

  std::string* output;
  uint8_t* direct = nullptr;  // when set, the range's bytes go here instead of into output
  std::string cookieName;
  std::string cookieValue;
  uint32_t received = 0;
  int64_t first = 0;
  int64_t last = 0;
  uint32_t timeout;
  uint32_t minimumRate;
  Thread::Event doneEvent;
  bool done = false;
  int32_t result = 0;
  bool success = false;
  bool completed = false;  // OnComplete ran for the current attempt
  int32_t status = -1;        // the current attempt's HTTP status (-1: none)
  std::string transferError;  // why the current attempt got no answer, when it got none
};

}  // namespace Kestrune::Streaming::Transport
