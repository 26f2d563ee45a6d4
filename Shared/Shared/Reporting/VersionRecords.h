// Version records over HTTP: the detected components are posted to a version service as a small XML
// document (the version document), and the service's reply, a second XML document of `record`
// elements, gives a text for each posted component.
//
// The version document is one line:
//   <version program="P"><record program="p" component="c" version="v" />...</version>
// with every attribute value escaped for XML, so no version text can change the document's shape.
// The reply counts only its `record` elements: their `program` attribute (which must come first) and
// `component` attribute name a posted component, their character data is its text. A posted component
// takes the first reply record that names it; later ones are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/Sync.h"
#include "Shared/Version/ComponentCatalog.h"
#include "Shared/Version/Version.h"

namespace Version {

// A posted record and the service's text for it.
using ComponentTextMap = std::map<ComponentRecord, std::string>;

// The largest reply kept; a longer one fails its attempt.
constexpr uint32_t kMaxVersionReply = 1u << 20;

// Writes the version document for the program name and the records into out (replacing it).
void WriteVersionDocument(std::string& out, const char* programName, const ComponentRecordList& records);

// Posts the records of the catalog's family to the URL and, when the service answers with a reply that
// parses, replaces *out with the texts it gives. Two attempts at most (the second after a time-out of
// the first waits twice as long); false when both fail, *out then unchanged. An empty or malformed
// reply still gives true and leaves *out unchanged. Blocks the calling thread until each attempt ends.
// When the post fails and failure is given, it says why (Kestrune::URL::DescribeTextFailure).
bool PostComponentRecords(ComponentCatalog* catalog, const std::string& url, const ComponentRecordList& records,
                          ComponentTextMap* out, std::string* failure = nullptr);

// The function that starts a request (Kestrune::URL::PerformRequest unless a test put another in its
// place); null restores PerformRequest.
using RequestRunner = bool (*)(const char* url, Kestrune::URL::DownloadCallback* callback);
void SetRequestRunnerForTesting(RequestRunner runner);

class VersionReplyParser {
 public:
  explicit VersionReplyParser(const ComponentRecordList& posted);

  // Parses the reply in one pass; false when it is not well-formed XML. Matches found before the
  // failure stay in the result, which the caller then does not use.
  bool Parse(const std::string& reply);
  // Replaces the whole content of out with the result.
  void CopyResult(ComponentTextMap& out) const { out = result_; }

 private:
  static void StartElement(void* self, const char* name, const char** attributes);
  static void EndElement(void* self, const char* name);
  static void CharacterData(void* self, const char* text, int length);

  std::string program_;
  const ComponentRecord* current_ = nullptr;  // a key of result_, or null outside a matched record
  ComponentRecordList remaining_;
  ComponentTextMap result_;
};

}  // namespace Version

// The callback of one version post: sends the body as "text/html", collects the reply and signals its
// event when the request ends.
class HttpPostCallback : public Kestrune::URL::DownloadCallback {
 public:
  static constexpr uint32_t kDefaultTimeout = 15000;

  HttpPostCallback(const std::string& body, size_t reserve);
  ~HttpPostCallback() override;
  HttpPostCallback(const HttpPostCallback&) = delete;
  HttpPostCallback& operator=(const HttpPostCallback&) = delete;

  uint32_t GetTimeout() override { return timeout_; }
  const char* GetPostData() override { return body_.c_str(); }
  bool OnData(const void* bytes, uint32_t count) override;
  void OnComplete(int32_t code) override;
  virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }
  const char* GetContentType() override { return "text/html"; }

  // Empties the reply for another attempt.
  void Reset();
  // Waits for the end of a started request. A request that ran on the calling thread and did not start
  // may still have ended (a main-thread request that failed): its signal is taken here too.
  void WaitForEnd() { Kestrune::Thread::WaitEvent(&event_); }
  // The same within a bound that started at startedAt, or until a stop of the run: the transfer is
  // ended then, and false.
  bool WaitForEndWithin(uint32_t startedAt, uint32_t boundMs) {
    return Kestrune::URL::WaitForCompletionBounded(&event_, &cancel_, startedAt, boundMs);
  }
  bool IsCancelled() override { return cancel_.load(); }
  uint32_t GetMinimumRate() override { return Kestrune::URL::kTextMinimumRate; }
  void OnStatus(int32_t status) override { httpStatus_ = status; }
  void OnTransferError(const char* reason) override { transferError_ = reason != nullptr ? reason : ""; }
  // Why the last attempt failed, in words for a message.
  std::string FailureReason(uint32_t boundMs) const {
    return Kestrune::URL::DescribeTextFailure(status_, httpStatus_, transferError_, boundMs);
  }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }

  const std::string& Reply() const { return reply_; }
  uint32_t Received() const { return received_; }
  int32_t Status() const { return status_; }

 private:
  Kestrune::Thread::Event event_;
  std::string reply_;
  uint32_t received_ = 0;
  int32_t status_ = 0;
  int32_t httpStatus_ = 0;
  std::string transferError_;
  uint32_t timeout_ = kDefaultTimeout;
  std::string body_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> cancel_{false};
};
