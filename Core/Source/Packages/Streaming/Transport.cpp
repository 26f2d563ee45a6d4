#include "Kestrune/Streaming/Transport.h"

#include <atomic>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Kestrune/Streaming/ChunkDigests.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Streaming {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasPrefixI(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

bool ParseHexMD5(uint8_t out[16], const char* text, size_t length) {
  if (!text || length != 32) return false;
  uint8_t bytes[16];
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  memcpy(out, bytes, sizeof bytes);
  return true;
}

bool IsHttpURL(const char* url) { return HasPrefixI(url, "http://") || HasPrefixI(url, "https://"); }
bool IsFileURL(const char* url) { return HasPrefixI(url, "file://"); }

}  // namespace Kestrune::Streaming

namespace Kestrune::Storage {

namespace M = Streaming::Manifests;

bool VerifyMD5Blocks(std::string& body, int32_t md5size) {
  if (body.empty() || md5size < 1) return false;
  const size_t block = static_cast<size_t>(md5size);
  const size_t step = block + 32;
  size_t in = 0, out = 0;
  while (in < body.size()) {
    const size_t rest = body.size() - in;
    if (rest <= 32) return false;
    const size_t n = rest >= step ? block : rest - 32;
    uint8_t expected[16], actual[16];
    if (!Streaming::ParseHexMD5(expected, body.data() + in + n, 32)) return false;
    Hash::MD5(actual, body.data() + in, static_cast<uint32_t>(n));
    if (memcmp(expected, actual, sizeof actual) != 0) return false;
    if (out != in) memmove(body.data() + out, body.data() + in, n);
    out += n;
    in += n + 32;
  }
  return true;
}

TransportSettings& GetTransportSettings() {
  static TransportSettings settings;
  return settings;
}

namespace {
std::atomic<bool> gTransfersCancelled{false};
constexpr uint32_t kDefaultStallTimeout = 120000;
constexpr uint32_t kWaitNotice = 3000;
}  // namespace

void SetTransfersCancelled(bool cancelled) { gTransfersCancelled.store(cancelled); }
// The stop of the run reaches every bounded request, the texts' among them.
void SetTransfersStopped(bool stopped) { URL::SetRequestsStopped(stopped); }
bool TransfersCancelled() { return gTransfersCancelled.load() || URL::RequestsStopped(); }

uint32_t GetRefusalPause() {
  const M::Text value = M::GetManifestSet()->GetParameter("refusalpause");
  if (value.empty()) return 25;
  return static_cast<uint32_t>(std::clamp<long long>(strtoll(value.c_str(), nullptr, 10), 1, 1000));
}

uint32_t GetStallTimeout() {
  const M::Text value = M::GetManifestSet()->GetParameter("stalltimeout");
  if (value.empty()) return kDefaultStallTimeout;
  return static_cast<uint32_t>(std::clamp<long long>(strtoll(value.c_str(), nullptr, 10), 100, 3600000));
}

uint32_t GetWaitNoticeTime() { return std::min(kWaitNotice, GetStallTimeout() / 2); }

int64_t AlignRangeToBlocks(int64_t* first, int64_t* last, int64_t B, int64_t S) {
  const int64_t wanted = *first;
  const int64_t fa = *first - *first % B;
  const int64_t ea = (*last + B) - (*last + B) % B;
  const int64_t i1 = fa / B, i2 = ea / B;
  int64_t lastData = ea - 1;
  if (lastData >= S) lastData = S - 1;
  *first = fa + 32 * i1;
  *last = lastData + 32 * i2;
  return wanted - fa;
}

void BuildPartSegments(const std::string& url, int64_t first, int64_t last, int64_t skip, int64_t P, int64_t B,
                       int64_t length, std::vector<DownloadSegment>* segments) {
  if (P <= 0 || first < 0 || last < first) return;
  const int64_t Q = B > 0 ? P + 32 * (P / B) : P;
  const int64_t k1 = first / Q, k2 = last / Q;
  int64_t copied = 0;
  for (int64_t k = k1; k <= k2; ++k) {
    // The first part from the range's start, the last up to its end, any part between whole.
    const int64_t start = k == k1 ? first % Q : 0;
    const int64_t end = k == k2 ? last % Q : Q - 1;
    const int64_t t = end - start + 1;
    int64_t count;
    if (B > 0) {
      const int64_t blocks = (t + B + 32 - 1) / (B + 32);
      count = t - 32 * blocks - (k == k1 ? skip : 0);
    } else {
      count = t - (k == k1 ? skip : 0);
    }
    if (k == k2) count = length - copied;
    count = std::clamp<int64_t>(count, 0, length - copied);
    copied += count;
    segments->push_back({url + "." + std::to_string(k), start, end, count});
  }
}

}  // namespace Kestrune::Storage

namespace Kestrune::Streaming::Transport {

TransportHttpCallback::TransportHttpCallback(uint32_t reserve, std::string* out)
    : output(out),
      timeout(Storage::GetTransportSettings().timeoutMs),
      minimumRate(Storage::GetTransportSettings().minimumRate) {
  output->reserve(reserve);
  output->clear();
  Thread::CreateEvent(&doneEvent);
}

TransportHttpCallback::~TransportHttpCallback() { Thread::CloseEvent(&doneEvent); }

URL::DownloadCookie TransportHttpCallback::GetCookie() {
  if (cookieName.empty() || cookieValue.empty()) return {nullptr, nullptr};
  return {cookieName.c_str(), cookieValue.c_str()};
}

bool TransportHttpCallback::IsCancelled() { return done || Storage::TransfersCancelled(); }

bool TransportHttpCallback::OnData(const void* bytes, uint32_t count) {
  const int64_t wanted = last - first + 1;
  if (static_cast<int64_t>(received) >= wanted) done = true;
  if (count < 1) return true;
  const int64_t room = std::max<int64_t>(wanted - static_cast<int64_t>(received), 0);
  const uint32_t take = static_cast<uint32_t>(std::min<int64_t>(count, room));
  if (direct)
    memcpy(direct + received, bytes, take);
  else
    output->append(static_cast<const char*>(bytes), take);
  received += take;
  if (take != count) done = true;
  return true;
}

void TransportHttpCallback::OnComplete(int32_t code) {
  result = code;
  success = code == URL::kResultOK || code == URL::kResultCancelled;
  completed = true;
  Thread::SignalEvent(&doneEvent);
}

}  // namespace Kestrune::Streaming::Transport

namespace Kestrune::Storage {

namespace {

using Streaming::Transport::TransportHttpCallback;

enum class AttemptFailure { kNone, kNotStarted, kShort, kRefused, kMD5 };

// The attempts per part come from a manifest's maxretry: a failing server is tried at most this often.
constexpr int32_t kMaxAttempts = 16;

// The output text of the calling thread's downloads, reused from one download to the next.
std::string& ThreadOutput() {
  thread_local std::string output;
  return output;
}

std::string& ThreadFailureReason() {
  thread_local std::string reason;
  return reason;
}

void Fail(const DownloadRequest& request, const char* text, int32_t code) {
  char message[1024];
  snprintf(message, sizeof message, "%s - %s", URLForMessages(request.url).c_str(), text);
  File::PushError(code, message, File::kCategoryRangeDownload);
}

// What went wrong with one attempt, in words.
std::string DescribeFailure(AttemptFailure failure, const TransportHttpCallback& callback) {
  switch (failure) {
    case AttemptFailure::kNotStarted: return "the request could not be made";
    case AttemptFailure::kMD5: return "a block did not match its MD5 (damaged on its way)";
    case AttemptFailure::kShort:
      return callback.transferError.empty() ? "the answer was shorter than the range asked for"
                                            : "the answer broke off (" + callback.transferError + ")";
    case AttemptFailure::kRefused:
      if (!callback.transferError.empty()) return callback.transferError;
      if (callback.status >= 200 && callback.status <= 299)
        return "HTTP status " + std::to_string(callback.status) + " with other bytes than the range asked for";
      if (callback.status > 0) return "HTTP status " + std::to_string(callback.status);
      return "the answer was no HTTP answer";
    case AttemptFailure::kNone: break;
  }
  return "no request was made";
}

// The attempt time-out learned per server ("scheme://host:port"): a server whose answers start later
// than the first time-out keeps the doubled one for its next requests, instead of having each request
// sent twice.
std::mutex gLearnedMutex;
std::map<std::string, uint32_t>& LearnedTimeouts() {
  static auto* learned = new std::map<std::string, uint32_t>();
  return *learned;
}

uint32_t LearnedTimeout(const std::string& server, uint32_t fallback) {
  std::lock_guard<std::mutex> lock(gLearnedMutex);
  const auto it = LearnedTimeouts().find(server);
  return it == LearnedTimeouts().end() ? fallback : std::max(it->second, fallback);
}

void LearnTimeout(const std::string& server, uint32_t timeout) {
  std::lock_guard<std::mutex> lock(gLearnedMutex);
  uint32_t& kept = LearnedTimeouts()[server];
  kept = std::max(kept, timeout);
}

}  // namespace

void ForgetLearnedTimeouts() {
  std::lock_guard<std::mutex> lock(gLearnedMutex);
  LearnedTimeouts().clear();
}

const std::string& DownloadFailureReason() { return ThreadFailureReason(); }

std::string URLForMessages(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = shown.find("://");
  if (scheme == std::string::npos) return shown;
  const size_t host = scheme + 3;
  const size_t path = shown.find('/', host);
  const size_t at = shown.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host) shown.erase(host, at + 1 - host);
  return shown;
}

bool DownloadURL(const DownloadRequest& request, void* destination, uint64_t fileSize, uint64_t offset,
                 uint32_t length) {
  const M::TransportItem* T = request.transport ? &*request.transport : nullptr;
  // Offsets stay far from the 64-bit limits, so the block arithmetic below cannot overflow.
  if (length == 0 || fileSize > (uint64_t{1} << 62) || offset > fileSize || fileSize - offset < length) {
    Fail(request, "Unknown error", 0);
    return false;
  }
  uint64_t capacity = length;
  if (T && T->md5size > 0) capacity += 32 * (length / static_cast<uint64_t>(T->md5size));
  std::string& output = ThreadOutput();
  TransportHttpCallback callback(static_cast<uint32_t>(std::min<uint64_t>(capacity, URL::kMaxBodyInMemory)), &output);

  int64_t first = static_cast<int64_t>(offset), last = static_cast<int64_t>(offset + length - 1);
  int64_t skip = 0;
  std::vector<DownloadSegment> segments;
  if (T) {
    // A transport without a block size or a part size has no layout to fetch from.
    if (T->md5size > 0 && T->splitsize > 0) {
      skip = AlignRangeToBlocks(&first, &last, T->md5size, static_cast<int64_t>(fileSize));
      BuildPartSegments(request.url, first, last, skip, T->splitsize, T->md5size, length, &segments);
    }
  } else {
    segments.push_back({request.url, first, last, int64_t{length}});
    if (request.overwritable) callback.direct = static_cast<uint8_t*>(destination);
  }
  // What the current attempt has received.
  auto receivedBytes = [&]() -> uint64_t { return callback.direct ? callback.received : output.size(); };

  const TransportSettings& settings = GetTransportSettings();
  const std::string server = URL::ServerOrigin(request.url);
  callback.timeout = LearnedTimeout(server, callback.timeout);
  // The time without progress starts now and again after each part that passed its checks.
  uint32_t progressAt = Time::GetMilliseconds();
  bool outOfTime = false;
  auto remaining = [&]() -> int64_t {
    if (request.budgetMs < 0) return INT64_MAX;
    return request.budgetMs - static_cast<int64_t>(Time::GetMilliseconds() - progressAt);
  };
  uint64_t copied = 0;
  uint64_t position = 0;  // where the current segment's bytes belong in the destination
  bool lastSucceeded = false;
  AttemptFailure failure = AttemptFailure::kNone;
  std::string& reason = ThreadFailureReason();
  reason.clear();
  for (size_t s = 0; s < segments.size(); ++s) {
    const DownloadSegment& segment = segments[s];
    const int64_t expected = segment.last - segment.first + 1;
    output.clear();
    callback.received = 0;
    callback.SetRange(segment.first, segment.last);
    callback.done = false;
    callback.success = false;
    if (!settings.cookieName.empty() && !settings.cookieValue.empty())
      callback.SetCookie(settings.cookieName, settings.cookieValue);
    lastSucceeded = false;
    const int32_t attempts = std::min(request.attempts, kMaxAttempts);
    for (int32_t attempt = 0; attempt < attempts && !lastSucceeded && !TransfersCancelled(); ++attempt) {
      const int64_t left = remaining();
      if (left <= 0) {
        outOfTime = true;
        break;
      }
      // An attempt never waits past the download's bound; the doubled time-out stays for the next.
      const uint32_t timeout = callback.timeout;
      if (left < timeout) callback.timeout = static_cast<uint32_t>(left);
      callback.completed = false;
      callback.status = -1;
      callback.transferError.clear();
      const bool started = URL::PerformRequest(segment.url.c_str(), &callback);
      callback.timeout = timeout;
      if (!started && !callback.completed) {
        Thread::Sleep(10);
        failure = AttemptFailure::kNotStarted;
      } else {
        while (!URL::WaitForCompletionFor(&callback.doneEvent, 250)) NoteNetworkWait(segment.url);
        if (!callback.success) {
          Thread::Sleep(10);
          failure = AttemptFailure::kRefused;
        } else if (static_cast<int64_t>(receivedBytes()) != expected) {
          failure = AttemptFailure::kShort;
        } else if (T && !VerifyMD5Blocks(output, T->md5size)) {
          failure = AttemptFailure::kMD5;
        } else {
          lastSucceeded = true;
          progressAt = Time::GetMilliseconds();
          break;
        }
      }
      reason = DescribeFailure(failure, callback);
      output.clear();
      callback.received = 0;
      callback.done = false;
      callback.success = false;
      if (callback.result == URL::kResultTimedOut) {
        callback.SetTimeout(callback.timeout > UINT32_MAX / 2 ? UINT32_MAX : callback.timeout * 2);
        LearnTimeout(server, callback.timeout);
      }
    }
    // Only a part that passed every check is copied, and always to its own place in the range: a
    // part after a failed one does not move up into the failed one's bytes.
    const uint64_t at = position;
    position = std::min<uint64_t>(length, position + static_cast<uint64_t>(std::max<int64_t>(segment.count, 0)));
    if (!lastSucceeded) continue;
    const uint64_t from = s == 0 ? static_cast<uint64_t>(skip) : 0;
    uint64_t n = position - at;
    const uint64_t got = receivedBytes();
    if (from > got) n = 0;
    n = std::min<uint64_t>(n, got - std::min<uint64_t>(from, got));
    if (!callback.direct) memcpy(static_cast<char*>(destination) + at, output.data() + from, n);
    copied += n;
  }

  if (lastSucceeded && copied == length) return true;
  const char* text = "Unknown error";
  int32_t code = callback.result;
  if (outOfTime && !lastSucceeded) {
    // The bound ran out: the download gives up as a timed-out attempt does.
    text = "DownloadURL failed - Timed out";
    // The bound itself, not what was left of it for this download.
    const uint32_t bound = GetStallTimeout();
    reason = "nothing usable came for " + URL::DescribeDuration(bound);
    code = URL::kResultTimedOut;
  } else if (lastSucceeded) {
    text = "Copied smaller than expected";
  } else if (!segments.empty()) {
    switch (failure) {
      case AttemptFailure::kNotStarted: text = "DownloadURL failed with no error"; break;
      case AttemptFailure::kShort: text = "Downloaded smaller than expected"; break;
      case AttemptFailure::kMD5: text = "MD5 check failed"; break;
      case AttemptFailure::kRefused:
        text = callback.result == URL::kResultTimedOut   ? "DownloadURL failed - Timed out"
               : callback.result == URL::kResultNotFound ? "DownloadURL failed - File not found"
                                                         : "DownloadURL failed";
        break;
      case AttemptFailure::kNone: break;  // no attempt at all
    }
  }
  Fail(request, text, code);
  return false;
}

std::optional<M::TransportItem> GetFileTransport(const std::string& canonicalPath) {
  const auto item = M::GetManifestSet()->FindFileItem(M::Text(canonicalPath.c_str()));
  if (!item) return std::nullopt;
  return M::GetManifestSet()->FindTransport(item->transportItem);
}

namespace {
bool LocationPrefixes(const M::Text& location, const std::string& url) {
  return !location.empty() && url.size() >= location.size() &&
         strncasecmp(url.c_str(), location.c_str(), location.size()) == 0;
}
}  // namespace

int32_t GetServerMaxRetry(const std::string& url) {
  for (const auto& [id, server] : M::GetManifestSet()->Servers())
    if (LocationPrefixes(server.location, url)) return server.maxRetry;
  return 2;
}

void DeactivateServerForURL(const std::string& url) {
  for (const auto& [id, server] : M::GetManifestSet()->Servers())
    if (LocationPrefixes(server.location, url) && server.canDeactivate > 0)
      M::GetManifestSet()->SetServerEnabled(id, false);
}

bool ReadWholeFile(File::PosixFile* file, std::string* out) {
  out->clear();
  File::FileInfo info{};
  if (!file || !File::GetFileInfo(file, &info) || info.size == File::kNoSize || info.size == 0 ||
      info.size > URL::kMaxBodyInMemory)
    return false;
  out->resize(info.size);
  uint32_t got = static_cast<uint32_t>(info.size);
  if (!File::ReadAt(file, out->data(), 0, &got, 0) || got != info.size) {
    out->clear();
    return false;
  }
  return true;
}

bool LoadWholeFile(const char* path, std::string* out, uint32_t extraMode) {
  File::PosixFile* file = nullptr;
  if (!path || !File::Open(path, File::kOpenRead | File::kOpenExisting | extraMode, &file)) return false;
  const bool ok = ReadWholeFile(file, out);
  File::Close(file);
  return ok;
}

bool CacheSource::Read(void*, uint64_t, uint32_t) { return false; }

namespace {

std::mutex gFailureMutex;
std::map<std::string, DownloadFailure>& Failures() {
  static std::map<std::string, DownloadFailure> failures;
  return failures;
}
// The files whose failure is bytes the archive's checks refused for good (NoteDamagedData): a later
// download of the file that succeeds does not make it go.
std::set<std::string>& DamagedFiles() {
  static auto* damaged = new std::set<std::string>();
  return *damaged;
}
// The files whose local copy kept blocks of an earlier run (NoteCopyTakenUp).
std::set<std::string>& TakenUpCopies() {
  static auto* copies = new std::set<std::string>();
  return *copies;
}

// Fetches [offset, offset + length) of the file from the URL into buffer; why it failed goes to reason.
bool FetchRange(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length,
                std::string* reason) {
  if (Streaming::IsFileURL(request.url.c_str())) {
    if (offset > fileSize || fileSize - offset < length) {
      *reason = "the range lies outside the file";
      return false;
    }
    // Only a regular file inside the medium's folder, read in pieces that a stop ends.
    return ReadLocalSource(request.url, buffer, offset, length, request.budgetMs, reason);
  }
  if (DownloadURL(request, buffer, fileSize, offset, length)) return true;
  *reason = DownloadFailureReason();
  return false;
}

}  // namespace

void NoteDownloadFailure(const std::string& canonicalPath, const DownloadFailure& failure) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  if (DamagedFiles().count(canonicalPath) == 0) Failures()[canonicalPath] = failure;
}

void NoteCopyTakenUp(const std::string& canonicalPath) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  TakenUpCopies().insert(canonicalPath);
}

bool NoteDamagedData(const std::string& canonicalPath, const std::string& what) {
  const auto item = M::GetManifestSet()->FindFileItem(M::Text(canonicalPath.c_str()));
  if (!item) return false;
  const std::string url(M::GetManifestSet()->GetFileURL(M::Text(canonicalPath.c_str())).c_str());
  std::lock_guard<std::mutex> lock(gFailureMutex);
  // Bytes kept from an earlier run beside bytes fetched now: the file may have been replaced between.
  const std::string cause =
      TakenUpCopies().count(canonicalPath) != 0
          ? " did not pass the archive's checks: the file on the server may have changed since an earlier run "
            "fetched part of it, or it was damaged on the way; what that run kept goes, and the next start "
            "fetches all of it again"
          : " did not pass the archive's checks (damaged on the way)";
  // A failed download of the file says more: it stays.
  if (Failures().emplace(canonicalPath, DownloadFailure{std::string(item->key.c_str()), URL::ServerOrigin(url), what + cause})
          .second)
    DamagedFiles().insert(canonicalPath);
  return true;
}

void ClearDownloadFailure(const std::string& canonicalPath) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  // Bytes refused for good stay the file's failure, whatever other ranges of it still come (read-ahead
  // in flight when the install's checks gave up dropped the note, and the failure was a bare code).
  if (DamagedFiles().count(canonicalPath) == 0) Failures().erase(canonicalPath);
}

std::vector<DownloadFailure> TakeDownloadFailures() {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  std::vector<DownloadFailure> taken;
  for (auto& [path, failure] : Failures()) taken.push_back(std::move(failure));
  Failures().clear();
  DamagedFiles().clear();
  return taken;
}

namespace {
// How often the same refused chunk of a pinned file is fetched again: a burst of damaged answers in a
// row (a proxy that spoils everything for a moment) may all fall on the one chunk a reader waits for.
constexpr uint32_t kRefusedAnswers = 16;
// Beyond those bytes, a file's refused chunks may take as many bytes as it accepted: rare damage
// anywhere passes, a server that damages everything is asked a few times, not once per chunk.
constexpr uint64_t kRefusedBytesAllowed = 12u << 20;
// The pause before a refused chunk is asked for again is GetRefusalPause, doubled for each further
// refusal, at most this many times it (by default the retries of a chunk refused every time take about
// 3.4 s in all).
constexpr uint32_t kLongestRefusalPauses = 10;

std::string RefusalText(uint64_t at) { return "the bytes at " + std::to_string(at) + " are not the ones the medium gives"; }
}  // namespace

std::string HttpSource::RefusalBound(uint64_t from, uint64_t count) {
  std::lock_guard<std::mutex> lock(refusalMutex_);
  if (refusedBytes_ > kRefusedBytesAllowed + accepted_) return RefusalText(refusedAt_);
  for (auto it = refusedChunks_.lower_bound(from); it != refusedChunks_.end() && it->first - from < count; ++it)
    if (it->second.count > kRefusedAnswers) return RefusalText(it->first);
  return std::string();
}

bool HttpSource::RefusedForGood() {
  std::lock_guard<std::mutex> lock(refusalMutex_);
  if (refusedBytes_ > kRefusedBytesAllowed + accepted_) return true;
  return std::any_of(refusedChunks_.begin(), refusedChunks_.end(),
                     [](const auto& chunk) { return chunk.second.count > kRefusedAnswers; });
}

void HttpSource::NoteRefusal(uint64_t chunkOffset) {
  std::lock_guard<std::mutex> lock(refusalMutex_);
  Refusals& chunk = refusedChunks_[chunkOffset];
  ++chunk.count;
  chunk.lastMs = Time::GetMilliseconds();
  refusedBytes_ += std::min<uint64_t>(Streaming::kPinnedChunkSize, size_ - std::min(size_, chunkOffset));
  refusedAt_ = chunkOffset;
}

void HttpSource::NoteAccepted(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(refusalMutex_);
  accepted_ += bytes;
}

void HttpSource::PauseBeforeRefusedChunks(uint64_t from, uint64_t count) {
  uint32_t wait = 0;
  {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    const uint32_t now = Time::GetMilliseconds();
    const uint32_t first = GetRefusalPause();
    for (auto it = refusedChunks_.lower_bound(from); it != refusedChunks_.end() && it->first - from < count; ++it) {
      const uint32_t pause = std::min(first * kLongestRefusalPauses, first << std::min<uint32_t>(it->second.count - 1, 8));
      const uint32_t since = now - it->second.lastMs;
      if (since < pause) wait = std::max(wait, pause - since);
    }
  }
  // In short steps, so that a stop ends the wait at once.
  for (uint32_t waited = 0; waited < wait && !TransfersCancelled(); waited += 10)
    Thread::Sleep(std::min<uint32_t>(10, wait - waited));
}

std::string HttpSource::URL() const {
  return std::string(M::GetManifestSet()->GetFileURL(M::Text(canonical_.c_str())).c_str());
}

bool HttpSource::Read(void* buffer, uint64_t offset, uint32_t length) { return Read(buffer, offset, length, nullptr); }

bool HttpSource::Read(void* buffer, uint64_t offset, uint32_t length, PassedRuns* passed) {
  if (passed) passed->clear();
  const std::optional<M::FileItem> item = M::GetManifestSet()->FindFileItem(M::Text(canonical_.c_str()));
  DownloadRequest request{item ? M::GetManifestSet()->FindTransport(item->transportItem) : std::nullopt, URL(), 0};
  request.attempts = GetServerMaxRetry(request.url);
  // A failed read's buffer is the caller's to discard (refused pinned bytes land there too).
  request.overwritable = true;
  if (!Streaming::IsFileURL(request.url.c_str()) && !Streaming::IsHttpURL(request.url.c_str()))
    return false;  // no handler for the scheme: nothing is contacted
  const uint32_t now = Time::GetMilliseconds();
  const uint32_t stall = GetStallTimeout();
  uint32_t since = failingSince_.load();
  if (since != 0 && now - lastFailure_.load() >= stall) since = 0;  // an old row of failures
  request.budgetMs = since == 0 ? int64_t{stall} : int64_t{stall} - static_cast<int64_t>(now - since);
  if (request.budgetMs < 0) request.budgetMs = 0;
  const std::shared_ptr<const std::string> pins = item ? item->chunkDigests : nullptr;
  const std::string file = item ? std::string(item->key.c_str()) : canonical_;

  // What the medium pins is checked chunk by chunk: a range that starts or ends inside a chunk is
  // fetched as whole chunks, and only its own bytes are handed on.
  uint64_t from = offset, count = length;
  if (pins) Streaming::AlignToChunks(size_, &from, &count);
  std::vector<uint8_t> whole;
  uint8_t* into = static_cast<uint8_t*>(buffer);
  if (from != offset || count != length) {
    whole.resize(static_cast<size_t>(count));
    into = whole.data();
  }
  std::string reason;
  bool ok = false;
  if (pins && !Streaming::ChunkDigestsFit(*pins, size_)) {
    reason = "the medium's digests do not fit the file's size";
  } else if (count > UINT32_MAX) {
    reason = "the range is too large";
  } else if (pins) {
    reason = RefusalBound(from, count);
  }
  if (reason.empty()) {
    if (pins) PauseBeforeRefusedChunks(from, count);
    ok = FetchRange(request, into, size_, from, static_cast<uint32_t>(count), &reason);
    uint64_t bad = 0;
    // Refused bytes never reach the store: the chunks stay missing, and the next read of them (the
    // download queue's retries, the install's read retries) fetches them again. The chunks of the
    // answer that match their pins are the file's all the same: a caller that can keep them does.
    if (ok && pins && !Streaming::CheckChunks(*pins, size_, from, into, count, &bad)) {
      ok = false;
      reason = RefusalText(bad);
      Fail(request, reason.c_str(), 0);
      const bool keeping = passed != nullptr && into == buffer;
      for (uint64_t at = 0; at < count; at += Streaming::kPinnedChunkSize) {
        const uint64_t n = std::min<uint64_t>(Streaming::kPinnedChunkSize, count - at);
        uint64_t chunkBad = 0;
        if (!Streaming::CheckChunks(*pins, size_, from + at, into + at, n, &chunkBad)) {
          NoteRefusal(from + at);
        } else if (keeping) {
          if (!passed->empty() && passed->back().second == from + at)
            passed->back().second += n;
          else
            passed->emplace_back(from + at, from + at + n);
          NoteAccepted(n);
        }
      }
    } else if (ok && pins) {
      NoteAccepted(count);
    }
  }
  if (ok) {
    if (into != buffer) memcpy(buffer, into + (offset - from), length);
    failingSince_.store(0);
    // Bytes refused for good stay the file's failure, whatever other ranges of it still come.
    if (!pins || !RefusedForGood()) ClearDownloadFailure(canonical_);
    return true;
  }
  if (!TransfersCancelled()) {
    if (since == 0) failingSince_.store(now == 0 ? 1 : now);  // a new row starts with this read
    lastFailure_.store(Time::GetMilliseconds());
    NoteDownloadFailure(canonical_, {file, URL::ServerOrigin(request.url), reason});
    DeactivateServerForURL(request.url);
  }
  return false;
}

}  // namespace Kestrune::Storage
