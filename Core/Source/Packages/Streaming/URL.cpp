// HTTP requests on one HTTP thread of our own, over libcurl's multi interface.
//
// The requesting thread asks the callback for everything the request needs (method, headers, range,
// time-out) and hands the request to the HTTP thread, which owns every curl handle. For a request made on
// another thread the HTTP thread delivers the events itself; for a request made on the main thread it
// only collects the response, and the main thread delivers the events once the transfer is over.
#include "Kestrune/Streaming/URL.h"

#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Kestrune/Sys/Module.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Thread.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::URL {

// --- Parsing.

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool EqualI(std::string_view a, const char* b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool ParseStatusLine(std::string_view line, int32_t* status) {
  if (line.size() < 5 || line.substr(0, 5) != "HTTP/") return false;
  size_t i = 5;
  while (i < line.size() && line[i] != ' ') ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  int32_t value = 0;
  int digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
    value = value * 10 + (line[i] - '0');
    ++i;
    ++digits;
  }
  if (digits != 3) return false;
  if (i < line.size() && line[i] >= '0' && line[i] <= '9') return false;
  *status = value;
  return true;
}

bool ParseHeaderLine(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  *name = Trim(line.substr(0, colon));
  *value = Trim(line.substr(colon + 1));
  return !name->empty();
}

int64_t ParseContentLength(std::string_view value) {
  value = Trim(value);
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t v = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    v = v * 10 + (value[i] - '0');
    if (v > INT32_MAX) {
      v = int64_t{INT32_MAX} + 1;  // saturates below; the rest of the digits do not matter
      break;
    }
  }
  if (negative) return v > INT32_MAX ? INT32_MIN : -v;
  return v > INT32_MAX ? INT32_MAX : v;
}

bool ParseContentRangeStart(std::string_view value, int64_t* first) {
  value = Trim(value);
  if (value.size() < 6 || !EqualI(value.substr(0, 5), "bytes")) return false;
  value.remove_prefix(5);
  while (!value.empty() && (value.front() == ' ' || value.front() == '=')) value.remove_prefix(1);
  int64_t v = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (value[i] - '0');
  }
  if (i == 0 || i >= value.size() || value[i] != '-') return false;
  *first = v;
  return true;
}

std::string EscapeURL(std::string_view text) {
  static const char kUnsafe[] = "\"<>\\^`{|}";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool escape = c <= 0x20 || c >= 0x7F || strchr(kUnsafe, c) != nullptr;
    if (c == '%') escape = !(i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]));
    if (escape) {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// --- The HTTP thread.

namespace {

// libcurl's global state (and OpenSSL's, which reads its configuration then) is set up at the first
// transfer, not as the library loads: a root run has dropped the environment it does not keep by then.
void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

constexpr uint32_t kPollMs = 10;       // with transfers under way: their idle time-outs are checked this often
constexpr int kIdlePollMs = 1 << 30;  // with none: only a submission or the stop wakes the thread
constexpr size_t kKeptHandles = 8;
constexpr uint32_t kReceiveBuffer = 128 * 1024;

// A range from a near server is answered in a fraction of a millisecond, and putting a thread to sleep
// and waking it again costs a good part of that (more on a virtual machine, where an idle processor must
// be woken first). So both sides of a hand-over watch for it a moment before they block: the HTTP
// thread, after its last transfer ended, for the caller's next request; a caller for its answer.
constexpr uint64_t kWatchMicroseconds = 200;

inline void PauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Gives true as soon as ready() does, or false once the watch is over. The processor is offered to
// other threads every few microseconds, so on a busy machine the watch takes no one's turn.
template <typename Ready>
bool Watch(Ready ready) {
  const uint64_t until = Time::GetMicroseconds() + kWatchMicroseconds;
  do {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      PauseProcessor();
    }
    sched_yield();
  } while (Time::GetMicroseconds() < until);
  return ready();
}

struct Transfer {
  // The request, taken from the callback on the requesting thread.
  std::string url;
  std::vector<std::string> headerLines;
  std::string postBody;
  bool hasPost = false;
  bool head = false;
  uint32_t timeoutMs = 60000;
  uint32_t minimumRate = 0;  // bytes per second over each time-out period; 0: no check
  DownloadRange range{-1, -1};
  DownloadCallback* callback = nullptr;
  bool sync = false;  // the main thread waits and delivers the events itself

  // The response, seen on the HTTP thread.
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  bool haveStatus = false;
  int32_t status = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  bool handled = false;    // the response was judged (status and header events delivered)
  bool completed = false;  // OnComplete was delivered (or, sync, the result is fixed)
  int32_t code = 0;
  bool timedOut = false;
  bool tooSlow = false;  // timed out below the minimum rate, not for want of any byte
  uint32_t lastActivity = 0;
  uint32_t periodStart = 0;    // the rate check's current period
  uint64_t periodBytes = 0;    // bytes received in it
  uint64_t moved = 0;  // bytes moved either way, as last seen by the progress callback
  std::string body;  // sync only
  CURLcode curlResult = CURLE_OK;
  Thread::Event done;  // sync only: the transfer is over
  std::string origin;           // the server asked (ServerOrigin of the URL): redirects stay on it
  std::string refusedRedirect;  // the server of a redirect that was not followed
  char errorText[CURL_ERROR_SIZE] = {};
};

// The origin of a parsed URL, as ServerOrigin gives it.
std::string OriginOf(CURLU* u) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string origin;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : origin) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

// Where a redirect's Location leads from the URL being fetched: the target's origin, empty when it
// forms no URL.
std::string RedirectOrigin(const char* current, std::string_view location) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string origin;
  const std::string target(location);
  if (current && curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, target.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK)
    origin = OriginOf(u);
  curl_url_cleanup(u);
  return origin;
}

// Why a transfer that got no answer to judge ended, for OnTransferError.
std::string FailureReason(const Transfer* t, CURLcode result) {
  if (!t->refusedRedirect.empty())
    return "a redirect to another server (" + t->refusedRedirect + ") was refused";
  if (t->timedOut && t->tooSlow)
    return "fewer than " + std::to_string(t->minimumRate) + " bytes a second arrived for " + DescribeDuration(t->timeoutMs);
  if (t->timedOut) return "no data arrived for " + DescribeDuration(t->timeoutMs);
  if (t->errorText[0] != '\0') return t->errorText;
  return curl_easy_strerror(result);
}

// The response judgement: the status and header events, or the code of a refused response. Gives true
// when the body may follow; otherwise *code holds the completion code.
// A peer that answered with something other than HTTP (curl refuses such an answer as HTTP/0.9).
bool NotHttp(const Transfer* t, CURLcode result) {
  return !t->haveStatus && (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL);
}

bool JudgeResponse(Transfer* t, DownloadCallback* cb, int32_t* code) {
  if (!t->haveStatus) {
    cb->OnStatus(-1);
    *code = kResultFailed;
    return false;
  }
  cb->OnStatus(t->status);
  if (t->status >= 200 && t->status <= 299) {
    if (t->range.first != -1 || t->range.last != -1) {
      // A ranged request takes only the range it asked for: a 206 starting at its first byte, or a
      // whole body that starts at the same place.
      bool fits = false;
      if (t->status == 206) {
        for (auto& [name, value] : t->headers) {
          int64_t first = -1;
          if (EqualI(name, "Content-Range") && ParseContentRangeStart(value, &first)) fits = first == t->range.first;
        }
      } else if (t->status == 200) {
        fits = t->range.first == 0;
      }
      if (!fits) {
        *code = kResultFailed;
        return false;
      }
    }
    cb->OnSuccess();
    for (auto& [name, value] : t->headers) {
      if (EqualI(name, "Last-Modified"))
        cb->OnLastModified(value.c_str());
      else if (EqualI(name, "Content-Length"))
        cb->OnContentLength(ParseContentLength(value));
    }
    return true;
  }
  switch (t->status) {
    case 400: *code = kResultBadRequest; break;
    case 403: *code = kResultForbidden; break;
    case 404: *code = kResultNotFound; break;
    case 304: *code = kResultNotModified; break;
    default: *code = kResultFailed; break;
  }
  return false;
}

class Engine {
 public:
  Engine() {
    multi_ = curl_multi_init();
    Thread::CreateThread(&Engine::Main, reinterpret_cast<uintptr_t>(this), &thread_, "Kestrune URL", 0, 0);
  }
  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      attention_.store(true, std::memory_order_release);
    }
    curl_multi_wakeup(multi_);
    if (thread_) {
      Thread::JoinThread(thread_);
      Thread::ReleaseThread(thread_);
    }
    for (CURL* e : freeHandles_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
  }
  bool Running() const { return multi_ && thread_; }

  void Submit(Transfer* t) {
    bool refused, wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refused = stopping_;
      if (!refused) {
        pending_.push_back(t);
        attention_.store(true, std::memory_order_release);
        // Only a thread in curl_multi_poll needs the wake-up; otherwise it sees the queue before it polls.
        wake = polling_;
      }
    }
    if (refused)
      Finish(t, kResultCancelled);
    else if (wake)
      curl_multi_wakeup(multi_);
  }

 private:
  static uint32_t Main(uintptr_t self) {
    reinterpret_cast<Engine*>(self)->Loop();
    return 0;
  }

  void Loop() {
    for (;;) {
      std::deque<Transfer*> incoming;
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming.swap(pending_);
        attention_.store(false, std::memory_order_relaxed);
        polling_ = false;
        stopping = stopping_;
      }
      for (Transfer* t : incoming) Start(t);
      if (stopping) {
        for (Transfer* t : active_) {
          curl_multi_remove_handle(multi_, t->easy);
          Finish(t, kResultCancelled);
        }
        active_.clear();
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      const bool hadTransfers = !active_.empty() || !incoming.empty();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        const CURLcode result = msg->data.result;
        Remove(t);
        Done(t, result);
      }
      const uint32_t now = Time::GetMilliseconds();
      for (size_t i = 0; i < active_.size();) {
        Transfer* t = active_[i];
        if (!t->sync && !t->completed && t->callback->IsCancelled()) {
          // A caller that gave up (a stop) does not wait for the next byte of a silent server.
          Remove(t);
          Done(t, CURLE_OK, kResultCancelled);
        } else if (now - t->lastActivity > t->timeoutMs || TooSlow(t, now)) {
          t->timedOut = true;
          t->tooSlow = now - t->lastActivity <= t->timeoutMs;
          Remove(t);
          Done(t, CURLE_OPERATION_TIMEDOUT);
        } else {
          ++i;
        }
      }
      // The last transfer just ended: its caller often asks again at once.
      if (active_.empty() && hadTransfers && Watch([this] { return attention_.load(std::memory_order_acquire); }))
        continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.empty() || stopping_) continue;
        polling_ = true;
      }
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdlePollMs : static_cast<int>(kPollMs), nullptr);
    }
  }

  // Whether a transfer received less than its minimum rate over its last whole period (one time-out
  // long); a period that passed the check starts the next one.
  static bool TooSlow(Transfer* t, uint32_t now) {
    if (t->minimumRate == 0 || now - t->periodStart < t->timeoutMs) return false;
    const uint64_t elapsed = now - t->periodStart;
    if (t->periodBytes * 1000 < uint64_t{t->minimumRate} * elapsed) return true;
    t->periodStart = now;
    t->periodBytes = 0;
    return false;
  }

  void Remove(Transfer* t) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(std::remove(active_.begin(), active_.end(), t), active_.end());
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->lastActivity = Time::GetMilliseconds();
    t->periodBytes += n;
    std::string_view line(data, n);
    int32_t status = 0;
    if (ParseStatusLine(line, &status)) {
      // A new response (after a redirect or an interim answer): what came before is dropped.
      t->haveStatus = true;
      t->status = status;
      t->headers.clear();
      return n;
    }
    std::string_view name, value;
    if (ParseHeaderLine(line, &name, &value)) {
      // A redirect is followed only on the server asked: the same scheme, host and port.
      const bool followed = t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 || t->status == 308;
      if (followed && EqualI(name, "Location")) {
        char* current = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
        const std::string target = RedirectOrigin(current, value);
        if (target.empty() || target != t->origin) {
          t->refusedRedirect = target.empty() ? "not a URL" : target;
          return 0;  // ends the transfer
        }
      }
      t->headers.emplace_back(std::string(name), std::string(value));
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->lastActivity = Time::GetMilliseconds();
    t->periodBytes += n;
    if (t->completed) return 0;
    if (t->sync) {
      if (t->body.empty() && t->range.first >= 0 && t->range.last >= t->range.first &&
          t->range.last - t->range.first < int64_t{kMaxBodyInMemory})
        t->body.reserve(static_cast<size_t>(t->range.last - t->range.first + 1));
      if (t->body.size() + n > kMaxBodyInMemory) {
        t->completed = true;
        t->code = kResultRefused;
        return 0;
      }
      t->body.append(data, n);
      return n;
    }
    DownloadCallback* cb = t->callback;
    if (!t->handled) {
      t->handled = true;
      int32_t code = 0;
      if (!JudgeResponse(t, cb, &code)) {
        t->completed = true;
        cb->OnComplete(code);
        return 0;
      }
    }
    // Pieces are handed on whole; curl's pieces are far below 4 GiB.
    int32_t code = cb->OnData(data, static_cast<uint32_t>(n)) ? kResultOK : kResultRefused;
    if (cb->IsCancelled()) code = kResultCancelled;
    if (code != kResultOK) {
      t->completed = true;
      cb->OnComplete(code);
      return 0;
    }
    return n;
  }

  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    Transfer* t = static_cast<Transfer*>(user);
    // Uploads count as activity too.
    static_assert(sizeof(curl_off_t) == 8);
    if (ulnow > 0 || dlnow > 0) {
      const uint64_t moved = static_cast<uint64_t>(ulnow) + static_cast<uint64_t>(dlnow);
      if (moved != t->moved) {
        t->moved = moved;
        t->lastActivity = Time::GetMilliseconds();
      }
    }
    return 0;
  }

  // Easy handles are kept for the next transfers (their buffers and state are set up once).
  CURL* TakeHandle() {
    if (freeHandles_.empty()) return curl_easy_init();
    CURL* e = freeHandles_.back();
    freeHandles_.pop_back();
    return e;
  }
  void GiveBack(Transfer* t) {
    if (t->easy && freeHandles_.size() < kKeptHandles) {
      curl_easy_reset(t->easy);
      freeHandles_.push_back(t->easy);
      t->easy = nullptr;
    }
  }

  void Start(Transfer* t) {
    CURL* e = TakeHandle();
    if (!e) {
      Done(t, CURLE_FAILED_INIT);
      return;
    }
    t->easy = e;
    t->lastActivity = Time::GetMilliseconds();
    t->periodStart = t->lastActivity;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
    // A root run goes to its servers directly: a proxy named by the environment it was handed (another
    // user's, with su without "-") would receive every request, and the checks of a server's owner
    // would judge a server the transfer never reaches.
    if (geteuid() == 0) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    // Bytes arrive in pieces of up to 128 KiB (a range of the streaming engine's runs in few calls).
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    if (t->head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (t->hasPost) {
      // Received bytes count as activity in the header and body callbacks; a body being sent only
      // in the progress callback, which runs only for these.
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Engine::OnProgress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->postBody.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->postBody.data());
    }
    for (const std::string& line : t->headerLines) t->slist = curl_slist_append(t->slist, line.c_str());
    // No "Expect: 100-continue" round trip before a body.
    t->slist = curl_slist_append(t->slist, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->slist);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      Done(t, CURLE_FAILED_INIT);
      return;
    }
    active_.push_back(t);
  }

  // The transfer is over: deliver what is left to deliver, and release it.
  // cancelled: the caller's IsCancelled ended it (code 9), whatever curl had to say.
  void Done(Transfer* t, CURLcode result, int32_t cancelled = kResultOK) {
    t->curlResult = result;
    GiveBack(t);
    ReleaseHandles(t);
    if (t->sync) {
      Thread::SignalEvent(&t->done);
      return;
    }
    if (!t->completed) {
      DownloadCallback* cb = t->callback;
      int32_t code = kResultOK;
      if (cancelled != kResultOK) {
        code = cancelled;
      } else if (result == CURLE_OK) {
        if (!t->handled) {
          t->handled = true;
          JudgeResponse(t, cb, &code);
        }
      } else if (t->timedOut) {
        code = kResultTimedOut;
      } else if (NotHttp(t, result)) {
        cb->OnStatus(-1);
        code = kResultFailed;
      } else {
        code = kResultFailed;
      }
      if (result != CURLE_OK) cb->OnTransferError(FailureReason(t, result).c_str());
      t->completed = true;
      cb->OnComplete(code);
    }
    delete t;
  }

  static void ReleaseHandles(Transfer* t) {
    if (t->easy) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    curl_slist_free_all(t->slist);
    t->slist = nullptr;
  }

  static void Finish(Transfer* t, int32_t code) {
    ReleaseHandles(t);
    if (t->sync) {
      if (!t->completed) {
        t->completed = true;
        t->code = code;
      }
      Thread::SignalEvent(&t->done);
      return;
    }
    if (!t->completed) {
      t->completed = true;
      t->callback->OnComplete(code);
    }
    delete t;
  }

  CURLM* multi_ = nullptr;
  Thread::ThreadRecord* thread_ = nullptr;
  std::mutex mutex_;
  std::deque<Transfer*> pending_;
  std::atomic<bool> attention_{false};  // a transfer was queued or the stop asked for since the last look
  bool polling_ = false;               // the HTTP thread waits in curl_multi_poll (or is about to)
  bool stopping_ = false;
  std::vector<Transfer*> active_;      // HTTP thread only
  std::vector<CURL*> freeHandles_;     // HTTP thread only
};

std::mutex gEngineMutex;
Engine* gEngine = nullptr;

void StopEngine() {
  Engine* engine;
  {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    engine = gEngine;
    gEngine = nullptr;
  }
  delete engine;
}

Using::ModuleRegistration gModule("Kestrune::URL", &StopEngine);

bool Submit(Transfer* t) {
  std::lock_guard<std::mutex> lock(gEngineMutex);
  if (!gEngine) {
    InitializeCurlOnce();
    gEngine = new Engine();
    if (!gEngine->Running()) {
      delete gEngine;
      gEngine = nullptr;
      return false;
    }
  }
  gEngine->Submit(t);
  return true;
}

bool IsMainThread() { return System::IsMainRunLoopThread(); }

// Delivers a finished main-thread transfer's events on the calling thread; gives the completion code.
int32_t DeliverSync(Transfer* t) {
  DownloadCallback* cb = t->callback;
  if (t->completed && t->code != kResultOK) {  // refused in flight (too large) or stopped
    if (t->code == kResultRefused) {
      int32_t ignored = 0;
      if (!JudgeResponse(t, cb, &ignored)) {
        cb->OnComplete(ignored);
        return ignored;
      }
    }
    cb->OnComplete(t->code);
    return t->code;
  }
  if (t->curlResult != CURLE_OK) {
    cb->OnTransferError(FailureReason(t, t->curlResult).c_str());
    if (NotHttp(t, t->curlResult)) {
      cb->OnStatus(-1);
      cb->OnComplete(kResultFailed);
      return kResultFailed;
    }
    cb->OnComplete(kResultNetworkError);
    return kResultNetworkError;
  }
  int32_t code = 0;
  if (!JudgeResponse(t, cb, &code)) {
    cb->OnComplete(code);
    return code;
  }
  code = cb->OnData(t->body.data(), static_cast<uint32_t>(t->body.size())) ? kResultOK : kResultRefused;
  cb->OnComplete(code);
  return code;
}

}  // namespace

bool PerformRequest(const char* url, DownloadCallback* callback) {
  if (!url || !callback) return false;
  const std::string escaped = EscapeURL(url);
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  const CURLUcode valid = curl_url_set(parsed, CURLUPART_URL, escaped.c_str(), 0);
  const std::string origin = valid == CURLUE_OK ? OriginOf(parsed) : std::string();
  curl_url_cleanup(parsed);
  if (valid != CURLUE_OK) return false;

  auto* t = new Transfer();
  t->url = escaped;
  t->origin = origin;
  t->callback = callback;
  t->timeoutMs = callback->GetTimeout();
  t->minimumRate = callback->GetMinimumRate();
  if (const char* post = callback->GetPostData()) {
    t->hasPost = true;
    t->postBody = std::string(post) + "\r\n";
    const char* type = callback->GetContentType();
    t->headerLines.push_back(std::string("Content-type: ") + (type ? type : "text/html"));
  } else if (!callback->WantsBody()) {
    t->head = true;
  }
  if (const char* since = callback->GetIfModifiedSince()) t->headerLines.push_back(std::string("If-Modified-Since: ") + since);
  t->range = callback->GetRange();
  if (t->range.first != -1 || t->range.last != -1) {
    char line[96];
    snprintf(line, sizeof line, "Range: bytes=%" PRId64 "-%" PRId64, t->range.first, t->range.last);
    t->headerLines.push_back(line);
  }
  const DownloadCookie cookie = callback->GetCookie();
  if (cookie.name && cookie.value) t->headerLines.push_back(std::string("Cookie: ") + cookie.name + "=" + cookie.value);
  // Header values from callers never carry a line break into the request.
  for (std::string& line : t->headerLines)
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());

  t->sync = IsMainThread();
  if (!t->sync) {
    if (!Submit(t)) {
      delete t;
      return false;
    }
    return true;
  }
  Thread::CreateEvent(&t->done);
  if (!Submit(t)) {
    Thread::CloseEvent(&t->done);
    delete t;
    return false;
  }
  WaitForCompletion(&t->done);
  const int32_t code = DeliverSync(t);
  Thread::CloseEvent(&t->done);
  delete t;
  return code == kResultOK;
}

void WaitForCompletion(Thread::Event* event) {
  if (!Watch([event] { return Thread::WaitEventTimeout(0, event) != nullptr; })) Thread::WaitEvent(event);
}

bool WaitForCompletionFor(Thread::Event* event, uint32_t milliseconds) {
  if (Watch([event] { return Thread::WaitEventTimeout(0, event) != nullptr; })) return true;
  return Thread::WaitEventTimeout(milliseconds, event) != nullptr;
}

namespace {
std::atomic<bool> gRequestsStopped{false};
}  // namespace

void SetRequestsStopped(bool stopped) { gRequestsStopped.store(stopped); }
bool RequestsStopped() { return gRequestsStopped.load(); }

bool BoundLeavesRoom(uint32_t startedAt, uint32_t boundMs) {
  return !RequestsStopped() && Time::GetMilliseconds() - startedAt < boundMs;
}

bool WaitForCompletionBounded(Thread::Event* event, std::atomic<bool>* cancel, uint32_t startedAt, uint32_t boundMs) {
  constexpr uint32_t kLook = 50;  // how often the bound and the stop are looked at
  while (!WaitForCompletionFor(event, kLook)) {
    if (BoundLeavesRoom(startedAt, boundMs)) continue;
    cancel->store(true);
    WaitForCompletion(event);
    return false;
  }
  return true;
}

std::string DescribeDuration(uint32_t milliseconds) {
  if (milliseconds < 1000) return std::to_string(milliseconds) + " ms";
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  char text[32];
  snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
  return text;
}

std::string DescribeTextFailure(int32_t result, int32_t httpStatus, const std::string& transferError, uint32_t boundMs) {
  if (RequestsStopped()) return "the run was stopped";
  if (result == kResultCancelled) {
    return "it did not come in full within " + DescribeDuration(boundMs);
  }
  if (httpStatus == -1) return "the answer was no HTTP answer";
  if (!transferError.empty()) return transferError;
  if (httpStatus > 0 && (httpStatus < 200 || httpStatus > 299)) return "HTTP status " + std::to_string(httpStatus);
  if (result == kResultRefused) return "the answer was too large";
  return "the answer was empty";
}

void ShutdownRequests() { StopEngine(); }

std::string ServerOrigin(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return {};
  const std::string text(url);
  std::string origin;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK) origin = OriginOf(u);
  curl_url_cleanup(u);
  return origin;
}

}  // namespace Kestrune::URL

// --- Text fetcher.

namespace Brine {

TextFetcher::TextFetcher(std::string url, Kestrune::Thread::Event* callerEvent, uint32_t timeoutSetting)
    : url_(std::move(url)), callerEvent_(callerEvent), timeoutSetting_(timeoutSetting) {
  Kestrune::Thread::CreateEvent(&done_);
}

TextFetcher::~TextFetcher() { Kestrune::Thread::CloseEvent(&done_); }

bool TextFetcher::OnData(const void* bytes, uint32_t count) {
  if (!bytes || count < 1) return true;
  if (body_.size() + count > Kestrune::URL::kMaxBodyInMemory) return false;
  body_.append(static_cast<const char*>(bytes), count);
  return true;
}

void TextFetcher::OnComplete(int32_t code) {
  if (code == 0 && status_ == 204) body_.clear();
  result_ = code;
  if (callerEvent_) Kestrune::Thread::SignalEvent(callerEvent_);
  Kestrune::Thread::SignalEvent(&done_);
}

}  // namespace Brine
