/*
 * Gathers the body of one transfer in memory, refuses data past the size bound and signals an
 * event on completion.
 */
#include "Kestrune/Streaming/HttpCallback.h"

namespace System_Streaming {

HttpCallback::HttpCallback() {
  body.reserve(1024);
  Kestrune::Thread::CreateEvent(&done);
}

HttpCallback::~HttpCallback() { Kestrune::Thread::CloseEvent(&done); }

bool HttpCallback::OnData(const void* bytes, uint32_t count) {
  if (count == 0) return true;
  if (body.size() + count > Kestrune::URL::kMaxBodyInMemory) return false;
  body.append(static_cast<const char*>(bytes), count);
  receivedBytes += count;
  return true;
}

void HttpCallback::OnComplete(int32_t status) {
  result = status;
  Kestrune::Thread::SignalEvent(&done);
}

// Leaves result alone, so a caller can still read how the last attempt ended.
void HttpCallback::Reset() {
  body.clear();
  receivedBytes = 0;
}

}  // namespace System_Streaming
