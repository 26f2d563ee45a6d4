// The callback with which streaming fetches whole small documents (manifests named by a URL): it
// collects the body and signals an event when the request has finished, so that the requesting thread
// can block until the answer is complete. Bodies stop at kMaxBodyInMemory (the request then ends with
// code 5).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/Sync.h"

namespace System_Streaming {

class HttpCallback : public Kestrune::URL::DownloadCallback {
 public:
  HttpCallback();
  ~HttpCallback() override;

  uint32_t GetTimeout() override { return timeoutMs; }
  uint32_t GetMinimumRate() override { return Kestrune::URL::kTextMinimumRate; }
  bool IsCancelled() override { return cancel.load(); }
  bool OnData(const void* bytes, uint32_t count) override;
  void OnComplete(int32_t status) override;
  virtual void SetTimeout(uint32_t milliseconds) { timeoutMs = milliseconds; }

  // Clears the body and the received count before another attempt.
  void Reset();

  std::string body;
  uint32_t receivedBytes = 0;
  int32_t result = 0;
  uint32_t timeoutMs = 15000;
  Kestrune::Thread::Event done;
  std::atomic<bool> cancel{false};  // set by a bounded wait that gave up
};

}  // namespace System_Streaming
