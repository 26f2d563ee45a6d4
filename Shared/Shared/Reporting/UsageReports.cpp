/*
 * Gathers named items about a program's run and sends them in two HTTP requests shaped like
 * BitTorrent tracker announces, one started and one stopped. Begin picks the endpoint from the
 * locale and opens the report, the setters fill one shared item list, and SendStats turns that
 * list into query text for SendReport. The install statistics at the end drive these calls.
 * Endpoint hosts must be set before Begin, because the choice is kept. The report state and the
 * item list are shared by the process without a lock, so calls that use them must not overlap.
 */
#include "Shared/Reporting/UsageReports.h"

#include <strings.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "Kestrune/Sys/Time.h"
#include "Shared/Reporting/MachineIdentity.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace ReportV2 {

namespace {

// Counts the terminating zero, so an item's text holds at most 255 bytes, name and equals sign
// included.
constexpr size_t kItemTextSize = 256;
constexpr size_t kStateTextMax = 1023;
constexpr int kGroups = 5;
constexpr const char* kReportPort = "3724";
constexpr const char* kInfoHash = "IHOLAGOWAGAQEVZAGGPA";

struct ReportState {
  bool started = false;
  std::string kind, version, locale;
  bool endpointChosen = false;
  std::string endpoint;
  std::string peerId;
  std::string key;
};

ReportState& State() {
  static ReportState state;
  return state;
}

// Endpoint hosts are settings that any thread may change; the report itself reads them once.
std::mutex gHostsMutex;
// Group n is stored at index n - 1; group 0 means no group and has no slot.
std::string gHosts[kGroups];

struct GroupEntry {
  const char* locale;
  int group;
};
constexpr GroupEntry kGroupTable[] = {
    {"enUS", 1}, {"esMX", 1}, {"deDE", 2}, {"enGB", 2}, {"esES", 2},
    {"frFR", 2}, {"ruRU", 2}, {"koKR", 3}, {"zhCN", 4}, {"zhTW", 5},
};

std::string Cut(const std::string& text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

// Replaces an item by removing the old one and appending a new one, since the new value may have
// another type. Names therefore stay unique, and an item that is set again moves to the end of the
// report. The loop must stop after erase, which invalidates the iterator.
template <typename T>
void Set(const std::string& name, const T& value) {
  ItemList& items = GetItems();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if ((*it)->GetName() == name) {
      items.erase(it);
      break;
    }
  }
  items.push_back(std::make_unique<TrackerData<T>>(name, value));
}

std::string CutItem(const char* text) { return Cut(text, kItemTextSize - 1); }

}  // namespace

template <>
std::string TrackerData<std::string>::Format() const {
  // Passing a C string ends the text at the first zero byte in the name or value, as the integer
  // forms do for the name.
  return CutItem((name_ + "=" + value_).c_str());
}
template <>
std::string TrackerData<int32_t>::Format() const {
  char buffer[kItemTextSize];
  snprintf(buffer, sizeof buffer, "%s=%d", name_.c_str(), value_);
  return buffer;
}
template <>
std::string TrackerData<long long>::Format() const {
  char buffer[kItemTextSize];
  snprintf(buffer, sizeof buffer, "%s=%lld", name_.c_str(), value_);
  return buffer;
}

ItemList& GetItems() {
  static ItemList items;
  return items;
}

void SetString(const std::string& name, const std::string& value) { Set<std::string>(name, value); }
void SetInt(const std::string& name, int32_t value) { Set<int32_t>(name, value); }
void SetInt64(const std::string& name, long long value) { Set<long long>(name, value); }

// Compares without regard to case, so "dede" gives group 2; an unknown locale gives 0.
int EndpointGroup(const std::string& locale) {
  for (const GroupEntry& entry : kGroupTable)
    if (strcasecmp(entry.locale, locale.c_str()) == 0) return entry.group;
  return 0;
}

void SetEndpointHost(int group, const std::string& host) {
  if (group < 1 || group > kGroups) return;
  std::lock_guard<std::mutex> lock(gHostsMutex);
  gHosts[group - 1] = host;
}

std::string GetEndpointHost(int group) {
  if (group < 1 || group > kGroups) return std::string();
  std::lock_guard<std::mutex> lock(gHostsMutex);
  return gHosts[group - 1];
}

// The first locale with a known group settles the endpoint, and later calls return it whatever
// locale they pass. An unknown locale settles nothing, so a later call can still choose.
std::string SelectEndpoint(const std::string& locale) {
  ReportState& state = State();
  if (state.endpointChosen) return state.endpoint;
  const int group = EndpointGroup(locale);
  if (group == 0) return std::string();
  // Set before the host is looked at: a group without a host leaves the endpoint empty for good,
  // and no report is sent.
  state.endpointChosen = true;
  const std::string host = GetEndpointHost(group);
  if (!host.empty()) {
    state.endpoint = "http://" + host;
    // A host that already contains a colon is taken to carry its own port; otherwise 3724 is
    // added.
    if (host.find(':') == std::string::npos) state.endpoint += std::string(":") + kReportPort;
    state.endpoint += "/announce";
  }
  return state.endpoint;
}

void Begin(const std::string& kind, const std::string& version, const std::string& locale) {
  ReportState& state = State();
  state.kind = Cut(kind, kStateTextMax);
  state.version = Cut(version, kStateTextMax);
  state.locale = Cut(locale, kStateTextMax);
  SelectEndpoint(state.locale);
  state.started = true;
}

bool IsStarted() { return State().started; }

std::string BuildStatsText() {
  const ReportState& state = State();
  std::string text = "&stats=app=" + PercentEncode(state.kind) + ",ver=" + PercentEncode(state.version) +
                     ",lang=" + PercentEncode(state.locale);
  for (const std::unique_ptr<LogData>& item : GetItems()) {
    // The item's own text, with its value (what follows "name=") encoded.
    const std::string formatted = item->Format();
    // Counts the name and its equals sign. For "sta=0" it is 4, so "sta=" is copied as it stands
    // and "0" is encoded. A comma inside a value becomes %2C and cannot be mistaken for the
    // separator between items.
    const size_t nameLength = item->GetName().size() + 1;
    text += ",";
    if (formatted.size() >= nameLength) {
      text += formatted.substr(0, nameLength);
      text += PercentEncode(formatted.data() + nameLength, formatted.size() - nameLength);
    } else {
      // Reached when the name alone filled the item's text, so that the cut removed the equals
      // sign.
      text += PercentEncode(formatted);
    }
  }
  return text;
}

void SendStats() {
  if (!State().started) return;
  SendReport(BuildStatsText());
}

// The endpoint, peer id and key survive, so a later Begin in the same process reports under the
// same ones.
void Shutdown() {
  GetItems().clear();
  State().started = false;
}

// Reports are on unless the setting exists and is zero; a value that cannot be loaded counts as
// consent.
bool ReportsAllowed() {
  uint32_t value = 1;
  if (!SRegLoadDword("Kestrune Downloader", "UsageReports", 0, &value)) return true;
  return value != 0;
}

std::string BuildAnnounceUrl(bool started, const std::string& statsText) {
  const ReportState& state = State();
  if (state.endpoint.empty()) return std::string();
  std::string url = state.endpoint;
  url += "?info_hash=" + PercentEncode(kInfoHash);
  url += "&peer_id=" + PercentEncode(GetPeerId());
  url += "&key=" + PercentEncode(GetKey());
  url += std::string("&port=") + kReportPort;
  url += "&uploaded=0";
  // The statistics travel only with the started request; the stopped one ignores statsText.
  if (started) {
    url += "&downloaded=0&left=1&event=started";
    url += statsText;
  } else {
    url += "&downloaded=1&left=0&event=stopped";
  }
  return url;
}

// Both announces share one callback object and run one after the other, so started is finished
// with before stopped is sent.
void SendReport(const std::string& statsText) {
  if (State().endpoint.empty() || !ReportsAllowed()) return;
  Tracker::TrackerHttpDataDownloadCallBack callback;
  callback.Run(BuildAnnounceUrl(true, statsText));
  callback.Run(BuildAnnounceUrl(false, statsText));
}

// Ten bytes give 20 hexadecimal characters, the length of a BitTorrent peer id; the other six
// identity bytes are not sent.
std::string PeerIdFromIdentity(const uint8_t identity[10]) {
  std::string id;
  for (int i = 0; i < 10; ++i) id += HexByte(identity[i]);
  return id;
}

const std::string& GetPeerId() {
  ReportState& state = State();
  if (state.peerId.empty()) {
    uint8_t identity[kMachineIdSize];
    GetMachineId(identity);
    state.peerId = PeerIdFromIdentity(identity);
  }
  return state.peerId;
}

const std::string& GetKey() {
  ReportState& state = State();
  if (state.key.empty()) {
    // The cast to unsigned keeps a negative draw from producing a character below '0'. The
    // remainder is 0 to 8: a draw of 17 gives '8'.
    for (int i = 0; i < 8; ++i)
      state.key.push_back(static_cast<char>('0' + static_cast<unsigned>(Reporting::DrawRandom()) % 9u));
  }
  return state.key;
}

std::string HexByte(uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string{kDigits[value >> 4], kDigits[value & 0x0F]};
}

// Works on bytes, not characters, so a multi-byte UTF-8 character becomes several escapes. A space
// becomes %20, while a slash is left as it is.
std::string PercentEncode(const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = p[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out += HexByte(c);
    }
  }
  return out;
}

// Also forgets the endpoint, peer id and key, which Shutdown keeps; the endpoint hosts remain.
void ResetForTesting() {
  GetItems().clear();
  State() = ReportState();
}

}  // namespace ReportV2

// --- The request callback.

namespace Tracker {

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack() { Kestrune::Thread::CreateEvent(&event_); }

TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack() { Kestrune::Thread::CloseEvent(&event_); }

// The endpoint's answer is not used, so it is not kept.
bool TrackerHttpDataDownloadCallBack::OnData(const void*, uint32_t) { return true; }

// The flag is stored before the signal, so whoever is woken by the event already sees the request
// as ended.
void TrackerHttpDataDownloadCallBack::OnComplete(int32_t) {
  ended_.store(true, std::memory_order_release);
  Kestrune::Thread::SignalEvent(&event_);
}

// Blocks until the request has ended. An empty URL returns at once, as no request would ever
// signal the event.
void TrackerHttpDataDownloadCallBack::Run(const std::string& url) {
  ended_.store(false, std::memory_order_release);
  if (url.empty()) return;
  if (Kestrune::URL::PerformRequest(url.c_str(), this)) {
    Kestrune::Thread::WaitEvent(&event_);
  } else if (ended_.load(std::memory_order_acquire)) {
    // A request run on this thread that failed has ended already; its signal is taken here.
    Kestrune::Thread::WaitEvent(&event_);
  }
}

}  // namespace Tracker

// --- The install statistics.

namespace InstallStats {

namespace {

std::atomic<uint32_t (*)()> gClock{nullptr};

// Zero stands for "use the clock", so a caller cannot pass zero as a real time.
uint32_t Now(uint32_t time) {
  if (time != 0) return time;
  uint32_t (*clock)() = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Kestrune::Time::GetSeconds();
}

}  // namespace

void SetClockForTesting(uint32_t (*clock)()) { gClock.store(clock, std::memory_order_release); }

// Success wins over the other flag: 1 for success, 2 for stopped or pending, 3 for failure.
void SetOutcome(State&, bool succeeded, bool stoppedOrPending) {
  ReportV2::SetInt("sta", succeeded ? 1 : stoppedOrPending ? 2 : 3);
}

// Runs once per State. Product "LFT" always reports; others do so when a draw is a multiple of
// 100, such as 300 but not 301. The started flag is set before the draw, so a repeated call cannot
// draw again. When the draw fails Begin is not called here, and the items are still collected.
void Start(State& state, const std::string& product, const std::string& version, const std::string& locale) {
  if (state.started) return;
  state.started = true;
  ReportV2::SetInt("sta", 0);
  const bool always = product == "LFT";
  const std::string kind = always ? "STIN" : "SINS";
  if (!always && Reporting::DrawRandom() % 100 != 0) return;
  ReportV2::Begin(kind, version, locale);
  ReportV2::SetString("pd", product);
  ReportV2::SendStats();
  // The report just sent carried 0; from here the status reads 2 until SetOutcome or SetError
  // replaces it.
  ReportV2::SetInt("sta", 2);
}

void SetError(State&, int32_t code) {
  ReportV2::SetInt("sta", 3);
  ReportV2::SetInt("err", code);
}

void BeginRun(State& state, uint32_t time) {
  state.runStart = Now(time);
  ReportV2::SetString("stg", "init");
}

void EndRun(State& state, uint32_t time) {
  const uint32_t now = Now(time);
  // Without a start, or with a clock that has not advanced, no duration is recorded; the unsigned
  // subtraction below would wrap if time had gone back.
  if (state.runStart == 0 || now <= state.runStart) return;
  // The field now holds the elapsed time instead of the start: 100 and 160 leave 60. BeginRun must
  // set it again before another run is measured.
  state.runStart = now - state.runStart;
  ReportV2::SetInt64("rt", state.runStart);
}

void BeginInstall(State& state, uint32_t time) {
  state.installStart = Now(time);
  ReportV2::SetString("stg", "inst");
}

void EndInstall(State& state, uint32_t time) {
  const uint32_t now = Now(time);
  if (state.installStart != 0 && now > state.installStart) {
    state.installStart = now - state.installStart;
    ReportV2::SetInt64("it", state.installStart);
  }
  // The stage moves on even when no install time could be worked out.
  ReportV2::SetString("stg", "fini");
}

}  // namespace InstallStats
