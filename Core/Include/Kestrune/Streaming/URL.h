// HTTP requests. Every HTTP transfer of the system goes through PerformRequest, which builds the request
// from a callback object's answers and reports the response through the same object.
//
// Transfers run on one HTTP thread of our own (libcurl's multi interface), started by the first request
// and stopped when the module shuts down; connections are kept alive between requests. Events reach a
// callback in this order, one at a time: OnStatus, OnSuccess, the header events in the order of the
// response, OnData for each piece of the body, and exactly one OnComplete.
//
// Called on the main thread (the thread of the main run loop) PerformRequest blocks until the end and
// delivers the whole body in one OnData, on the calling thread. Called on any other thread it returns at
// once and the events arrive on the HTTP thread; the caller waits for OnComplete itself (normally on an
// event that its callback signals).
//
// An asynchronous transfer also ends (code 9) as soon as its callback's IsCancelled says so, even while
// no data arrives.
//
// Safety: only http and https are spoken, redirects are followed to http and https only, and https
// keeps libcurl's certificate and host name checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Kestrune/Sys/Sync.h"

namespace Kestrune::URL {

struct DownloadRange {
  int64_t first;
  int64_t last;
};

struct DownloadCookie {
  const char* name;
  const char* value;
};

// Codes given to OnComplete.
enum ResultCode : int32_t {
  kResultOK = 0,
  kResultFailed = 1,        // not an HTTP response, another status, a failed connection
  kResultTimedOut = 2,      // no byte arrived for the time-out (asynchronous requests)
  kResultNotFound = 3,      // 404
  kResultNotModified = 4,   // 304
  kResultRefused = 5,       // OnData refused the data, or a body held in memory grew too large
  kResultForbidden = 6,     // 403
  kResultNetworkError = 8,  // a request on the main thread failed on the network (time-outs among them)
  kResultCancelled = 9,     // IsCancelled said so after a piece of data, or the HTTP thread stopped
  kResultBadRequest = 10,   // 400
};

// Bodies that are held in memory whole (the main thread's requests, the text fetchers) stop here.
constexpr uint32_t kMaxBodyInMemory = 64u << 20;

class DownloadCallback {
 public:
  virtual ~DownloadCallback() = default;
  virtual const char* GetIfModifiedSince() { return nullptr; }
  virtual bool WantsBody() { return true; }
  virtual void OnLastModified(const char*) {}
  virtual void OnContentLength(int64_t) {}
  virtual void OnSuccess() {}
  virtual void OnStatus(int32_t) {}
  // An idle time-out: the request fails when no byte moved for this many milliseconds.
  virtual uint32_t GetTimeout() { return 60000; }
  virtual DownloadRange GetRange() { return {-1, -1}; }
  virtual bool IsCancelled() { return false; }
  virtual const char* GetPostData() { return nullptr; }
  virtual const char* GetContentType() { return nullptr; }
  virtual DownloadCookie GetCookie() { return {nullptr, nullptr}; }
  virtual bool OnData(const void* bytes, uint32_t count) = 0;
  virtual void OnComplete(int32_t code) = 0;
  // Bytes per second below which a transfer fails as timed out (code 2): the rate is judged over each
  // period of the time-out, so a server that sends a byte now and then cannot hold a transfer. 0: none.
  virtual uint32_t GetMinimumRate() { return 0; }
  // Why a transfer ended without an answer to judge (a network error, a refused redirect, the idle
  // time-out), in words for a message; called just before OnComplete.
  virtual void OnTransferError(const char* /*reason*/) {}
};

// "scheme://host:port" of a URL (the scheme's port when it names none), the scheme and host in lower
// case: the server as messages name it, without credentials, path or query. Empty when the text forms no
// URL.
std::string ServerOrigin(std::string_view url);
// A duration in a person's words for messages: whole seconds as "60 s", others as "1.5 s", below a
// second "250 ms".
std::string DescribeDuration(uint32_t milliseconds);

// Starts (or, on the main thread, runs) a request. False without any callback event when the text forms
// no URL; on the main thread also false when the request did not finish with code 0.
bool PerformRequest(const char* url, DownloadCallback* callback);

// Waits for the event that a callback's OnComplete signals, and consumes it. An answer often comes
// sooner than a sleeping thread is woken, so the event is watched for a moment before the wait blocks.
void WaitForCompletion(Thread::Event* event);
// The same, giving up after the milliseconds (false; the event is not consumed then).
bool WaitForCompletionFor(Thread::Event* event, uint32_t milliseconds);

// Texts fetched whole (manifests, the server configuration, the version service's answer) have the
// bounds of range downloads: a transfer slower than this (judged over each period of its time-out, so
// a server that sends a byte now and then cannot hold it) fails as timed out, and the wait for all of
// its attempts is bounded (WaitForCompletionBounded).
constexpr uint32_t kTextMinimumRate = 4096;
// Without a manifest's stall time-out, the bound of a text's wait.
constexpr uint32_t kTextWaitBound = 120000;

// The stop of the run: while set, bounded waits give up at once and end their transfers, and no
// further attempt of a text fetch starts. The streaming engine's stop of its transfers sets it.
void SetRequestsStopped(bool stopped);
bool RequestsStopped();

// Waits for the event of a started request for as long as is left of a bound that started at
// startedAt (Time::GetMilliseconds). When the bound runs out or the run is stopped, *cancel is set,
// which the callback's IsCancelled gives, so that the HTTP thread ends the transfer (code 9) at its
// next poll, and the end is waited for; false then. True when the request ended by itself.
bool WaitForCompletionBounded(Thread::Event* event, std::atomic<bool>* cancel, uint32_t startedAt, uint32_t boundMs);
// Whether a bound that started at startedAt leaves room for another attempt (and no stop came).
bool BoundLeavesRoom(uint32_t startedAt, uint32_t boundMs);

// Why a fetch of a text failed, in words for a message: the stop of the run or the bound of its wait
// (a cancelled transfer, code 9), the transfer's error (OnTransferError), the HTTP status of a refused
// answer, or what was wrong with the answer.
std::string DescribeTextFailure(int32_t result, int32_t httpStatus, const std::string& transferError, uint32_t boundMs);

// Stops the HTTP thread: transfers under way end with code 9. The next request starts it again.
void ShutdownRequests();

// Percent-escapes what may not stand in a URL (spaces, controls, bytes above 127 and " < > \ ^ ` { | },
// and '%' unless two hex digits follow it).
std::string EscapeURL(std::string_view text);

// Response parsing, shared by the HTTP thread and its fuzz target.
// "HTTP/x[.y] NNN ..." gives NNN.
bool ParseStatusLine(std::string_view line, int32_t* status);
// Splits "Name: value\r\n" (white space around the value dropped).
bool ParseHeaderLine(std::string_view line, std::string_view* name, std::string_view* value);
// A Content-Length value read the way the original did: leading digits with a sign, saturated to the
// signed 32-bit range; 0 without digits.
int64_t ParseContentLength(std::string_view value);
// The first byte of "bytes first-last/total".
bool ParseContentRangeStart(std::string_view value, int64_t* first);

}  // namespace Kestrune::URL

namespace Brine {

// Collects a response body as text; a 204 answer leaves it empty.
class TextFetcher : public Kestrune::URL::DownloadCallback {
 public:
  TextFetcher(std::string url, Kestrune::Thread::Event* callerEvent, uint32_t timeoutSetting);
  ~TextFetcher() override;
  virtual uint32_t GetTimeoutSetting() { return timeoutSetting_; }

  void OnStatus(int32_t status) override { status_ = status; }
  bool OnData(const void* bytes, uint32_t count) override;
  void OnComplete(int32_t code) override;
  uint32_t GetMinimumRate() override { return Kestrune::URL::kTextMinimumRate; }
  void OnTransferError(const char* reason) override { transferError_ = reason != nullptr ? reason : ""; }
  bool IsCancelled() override { return cancel_.load(); }
  // Set by a bounded wait that gave up: the transfer ends at the HTTP thread's next poll.
  std::atomic<bool>* Cancel() { return &cancel_; }

  const std::string& URL() const { return url_; }
  const std::string& Body() const { return body_; }
  int32_t Status() const { return status_; }
  int32_t Result() const { return result_; }
  const std::string& TransferError() const { return transferError_; }
  Kestrune::Thread::Event* Done() { return &done_; }

 private:
  std::string url_;
  std::string body_;
  Kestrune::Thread::Event* callerEvent_;
  int32_t status_ = 0;
  uint32_t timeoutSetting_;
  Kestrune::Thread::Event done_;
  int32_t result_ = -1;
  std::string transferError_;
  std::atomic<bool> cancel_{false};
};

}  // namespace Brine
