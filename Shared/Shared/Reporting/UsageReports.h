// Usage reports: how a run went, sent to a regional report endpoint as the query of two GET requests to
// "/announce" (an announce with the event "started" that carries the statistics, then one with the
// event "stopped"). The report is a list of named values that the install statistics set during the
// run; it is sent when the report begins and again when the installer quits.
//
// What is sent: the report kind, the build number, the locale, the items "sta", "err", "pd", "stg",
// "rt" and "it", a constant info hash, a random key and the peer id (20 hexadecimal digits of the
// machine identity, itself a digest, so no trait of the machine is sent in clear). Every value of the
// statistics text is percent-encoded, so product data cannot add fields to the query.
//
// When nothing is sent: the five endpoint host names are settings whose default is empty, so a stock
// build sends nothing. Where they are set, the user's preference "UsageReports" = 0 of the key
// "Kestrune Downloader" turns reports off; it is checked before every report.
//
// The item list and the report state are process-wide and unlocked: the engine sets them from one
// thread at a time (start-up, then the install thread, then the quitting main thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/Sync.h"

namespace ReportV2 {

class LogData {
 public:
  virtual std::string Format() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual ~LogData() = default;
};

// One named value; its text is cut to 255 characters.
template <typename T>
class TrackerData : public LogData {
 public:
  TrackerData(const std::string& name, const T& value) : name_(name), value_(value) {}
  std::string Format() const override;
  const std::string& GetName() const override { return name_; }
  const T& Value() const { return value_; }

 private:
  std::string name_;
  T value_;
};

using ItemList = std::vector<std::unique_ptr<LogData>>;
// The process-wide item list: each name once, in the order of its last setting.
ItemList& GetItems();

void SetString(const std::string& name, const std::string& value);
void SetInt(const std::string& name, int32_t value);
void SetInt64(const std::string& name, long long value);

// Stores the kind, version and locale (each cut to 1,023 characters), selects the endpoint by the
// locale and marks the report started.
void Begin(const std::string& kind, const std::string& version, const std::string& locale);
// Sends the report when it was begun.
void SendStats();
// Deletes every item and marks the report not started.
void Shutdown();
bool IsStarted();

// The endpoint of the locale's group (chosen once per process; a locale of no group, or a group whose
// host is not set, chooses none). Returns the endpoint URL, empty for none.
std::string SelectEndpoint(const std::string& locale);
// The group (1 to 5) of a locale code, compared ignoring case; 0 for none.
int EndpointGroup(const std::string& locale);

// The host of a group's endpoint ("host" or "host:port"; the port is 3724 unless given). Empty by
// default: a group without a host sends nothing.
void SetEndpointHost(int group, const std::string& host);
std::string GetEndpointHost(int group);

// The statistics text: "&stats=app=<kind>,ver=<version>,lang=<locale>" and ",<name>=<value>" per item.
std::string BuildStatsText();
// The announce URL of the selected endpoint; empty when none is selected.
std::string BuildAnnounceUrl(bool started, const std::string& statsText);
// Sends the started and the stopped announce when an endpoint is selected and the user allows reports.
void SendReport(const std::string& statsText);
// False when the user's preference "UsageReports" is 0.
bool ReportsAllowed();

// The peer id (20 upper-case hexadecimal digits of the machine identity's first 10 bytes) and the key
// (8 digits from '0' to '8'), each made on first use and kept.
const std::string& GetPeerId();
const std::string& GetKey();
std::string PeerIdFromIdentity(const uint8_t identity[10]);

// Letters, digits and "_.-/" pass; every other byte becomes '%' and two upper-case hexadecimal digits.
std::string PercentEncode(const void* bytes, size_t count);
inline std::string PercentEncode(const std::string& text) { return PercentEncode(text.data(), text.size()); }
// The two upper-case hexadecimal digits of a byte.
std::string HexByte(uint8_t value);

// Forgets the report state, the endpoint choice, the peer id and the key, and empties the items.
void ResetForTesting();

}  // namespace ReportV2

namespace Tracker {

// The callback of one report request: a GET with a 10-second time-out whose answer is not kept.
class TrackerHttpDataDownloadCallBack : public Kestrune::URL::DownloadCallback {
 public:
  static constexpr uint32_t kDefaultTimeout = 10000;

  TrackerHttpDataDownloadCallBack();
  ~TrackerHttpDataDownloadCallBack() override;
  TrackerHttpDataDownloadCallBack(const TrackerHttpDataDownloadCallBack&) = delete;
  TrackerHttpDataDownloadCallBack& operator=(const TrackerHttpDataDownloadCallBack&) = delete;

  uint32_t GetTimeout() override { return timeout_; }
  bool OnData(const void* bytes, uint32_t count) override;
  void OnComplete(int32_t code) override;
  virtual bool IsTrackerRequest() { return true; }
  virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

  // Runs one request and waits for its end when it started.
  void Run(const std::string& url);

 private:
  uint32_t timeout_ = kDefaultTimeout;
  Kestrune::Thread::Event event_;
  std::atomic<bool> ended_{false};
};

}  // namespace Tracker

namespace InstallStats {

struct State {
  uint32_t runStart = 0;      // seconds of the monotonic clock; the elapsed seconds once the run ended
  uint32_t installStart = 0;  // likewise for the install
  bool started = false;
};

// The seconds clock used for a time argument of 0 (Kestrune::Time::GetSeconds unless a test put
// another in its place; null restores it).
void SetClockForTesting(uint32_t (*clock)());

void SetOutcome(State& state, bool succeeded, bool stoppedOrPending);
void Start(State& state, const std::string& product, const std::string& version, const std::string& locale);
void SetError(State& state, int32_t code);
void BeginRun(State& state, uint32_t time);
void EndRun(State& state, uint32_t time);
void BeginInstall(State& state, uint32_t time);
void EndInstall(State& state, uint32_t time);

}  // namespace InstallStats
