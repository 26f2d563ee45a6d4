/*
 * Holds what the manifests say about files, servers, paths, timeslots, transports and parameters,
 * and turns a file into a download URL. A reader calls CreateItem and then SetProperty on the item
 * it got, or adds finished items directly. Link then replaces names by what they refer to and
 * works the timeslots into the server schedules. After that GetFileURL picks a server by its
 * weight at the current time of day and joins location, path and name. ManifestSet guards its maps
 * with a shared mutex, and GetManifestSet gives the whole process one set.
 */
#include "Kestrune/Streaming/Manifest.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Streaming {

ManifestRandomNumberGenerator::ManifestRandomNumberGenerator()
    : engine_(static_cast<uint32_t>(Time::GetTimestamp() ^ static_cast<int64_t>(Time::GetNanoseconds()))) {}

// Draws evenly from 0 to n - 1. Zero is answered first, since n - 1 would wrap to 4294967295.
uint32_t ManifestRandomNumberGenerator::Next(uint32_t n) {
  if (n == 0) return 0;
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_);
}

namespace Manifests {

namespace {

constexpr int64_t kDayNs = int64_t{24} * 3600 * 1000000000;

bool Is(const Text& key, const char* name) { return String::EqualI(key.c_str(), name); }

// Decimal numbers from manifests: leading white space and sign, digits, clamped to the type's range.
int64_t ToInt64(const Text& text) {
  return strtoll(text.c_str(), nullptr, 10);  // saturates at the limits
}
int32_t ToInt32(const Text& text) {
  const int64_t v = ToInt64(text);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

}  // namespace

int64_t ParseTimeOfDay(const Text& text) {
  int hours = 0, minutes = 0;
  // Text without two numbers around a ':' yields 0; anything after the minutes is ignored.
  if (sscanf(text.c_str(), "%d:%d", &hours, &minutes) != 2) return 0;
  Time::CalendarTime c{};
  // The date is the same for each call, so two results differ only by their hours and minutes.
  c.year = 2000;
  c.month = 1;
  c.day = 1;
  c.hour = hours;
  c.minute = minutes;
  return Time::FromCalendar(c);
}

Text MakeAbsolutePath(const Text& path) {
  char absolute[1024];
  File::FileParams p{};
  p.op = File::kOpMakeAbsolutePath;
  p.path = path.c_str();
  p.outBuffer = absolute;
  p.outSize = sizeof absolute;
  if (!File::CallTop(&p)) return Text();
  char slash[1024];
  if (!File::ToPosixPathChecked(absolute, slash, sizeof slash)) return Text();
  return Text(slash);
}

// --- Items.

bool ManifestItem::SetProperty(const Text&, const Text&) { return false; }

// False for an unknown key is no error by itself: the version 2 reader then tries the key as the
// kind of a new item. A repeated validserver adds to the list, while the other keys overwrite.
bool FileItem::SetProperty(const Text& k, const Text& v) {
  if (Is(k, "name")) name = v;
  else if (Is(k, "size")) size = ToInt64(v);
  else if (Is(k, "fileversion")) fileVersion = v;
  else if (Is(k, "flags")) flags = ToInt32(v);
  else if (Is(k, "path")) path = v;
  else if (Is(k, "transportitem")) transportItem = v;
  else if (Is(k, "validserver")) validServers.push_back(v);
  else return false;
  return true;
}

int32_t FileItem::GetFileVersion() const { return ToInt32(fileVersion); }

// A server starts with one entry, weight 100 from midnight on, so it can be chosen without any
// timeslot.
ServerItem::ServerItem() { schedule.push_back({ParseTimeOfDay("0:00"), 100}); }

bool ServerItem::SetProperty(const Text& k, const Text& v) {
  if (Is(k, "location")) location = v;
  else if (Is(k, "timeslotid")) timeslotIds.push_back(v);
  else if (Is(k, "maxretry")) maxRetry = ToInt32(v);
  else if (Is(k, "candeactivate")) canDeactivate = ToInt32(v);
  else return false;
  return true;
}

bool ServerPathItem::SetProperty(const Text& k, const Text& v) {
  if (!Is(k, "path")) return false;
  path = v;
  return true;
}

bool ParameterItem::SetProperty(const Text& k, const Text& v) {
  if (!Is(k, "value")) return false;
  value = v;
  return true;
}

bool TransportItem::SetProperty(const Text& k, const Text& v) {
  if (Is(k, "md5size")) md5size = ToInt32(v);
  else if (Is(k, "splitsize")) splitsize = ToInt32(v);
  else return false;
  return true;
}

bool TimeslotItem::SetProperty(const Text& k, const Text& v) {
  if (Is(k, "starttime")) startTime = ParseTimeOfDay(v);
  else if (Is(k, "endtime")) endTime = ParseTimeOfDay(v);
  else if (Is(k, "usage")) usage = ToInt32(v);
  else return false;
  return true;
}

// Keeps the schedule sorted by time; a weight holds from its entry's time to the next one's. With
// 0:00 at 100, 8:00 at 50 and 18:00 at 100, a weight of 20 from 6:00 until 20:00 leaves 0:00 at
// 100, 6:00 at 20 and 20:00 at 100.
void ServerItem::InsertScheduleEntry(ScheduleEntry entry, int64_t until) {
  // An entry that lasts to the end of the day (until 0) swallows every later entry.
  const int64_t end = until == 0 ? kDayNs : until;
  size_t i = 0;
  while (i < schedule.size() && schedule[i].time < entry.time) ++i;
  if (i == schedule.size()) {
    schedule.push_back(entry);
    if (until != 0) schedule.push_back({until, 100});
    return;
  }
  schedule.insert(schedule.begin() + static_cast<std::ptrdiff_t>(i), entry);
  const size_t r = i + 1;
  schedule[r].time = end;
  // Entries starting no later than the end are absorbed, and the last of them gives the weight
  // that holds afterwards: in the example 8:00 moves to 20:00 and takes the 100 of 18:00.
  while (r + 1 < schedule.size() && schedule[r + 1].time <= end) {
    schedule[r].weight = schedule[r + 1].weight;
    schedule.erase(schedule.begin() + static_cast<std::ptrdiff_t>(r + 1));
  }
  // An entry at the end of the day would begin at the next midnight, so it is dropped.
  if (schedule[r].time >= kDayNs) schedule.erase(schedule.begin() + static_cast<std::ptrdiff_t>(r));
}

// Equal times mean the whole day, and a start after the end means a stretch across midnight,
// entered as two parts. On a new server 22:00 to 6:00 with usage 20 gives 0:00 at 20, 6:00 at 100
// and 22:00 at 20.
void ServerItem::ApplyTimeslot(int64_t start, int64_t end, int32_t usage) {
  const int64_t midnight = ParseTimeOfDay("0:00");
  if (start == end) {
    schedule.clear();
    InsertScheduleEntry({midnight, usage}, 0);
  } else if (start > end) {
    InsertScheduleEntry({midnight, usage}, end);
    InsertScheduleEntry({start, usage}, 0);
  } else {
    InsertScheduleEntry({start, usage}, end);
  }
}

// Takes the last entry that does not start after t. A disabled server, or a t before the first
// entry, has weight 0, which keeps the server out of the choice.
int32_t ServerItem::GetWeight(int64_t t) const {
  int32_t weight = 0;
  for (const ScheduleEntry& e : schedule) {
    if (e.time > t || !enabled) break;
    weight = e.weight;
  }
  return weight;
}

// --- The set.

ManifestSet::ManifestSet()
    : random_(std::make_unique<ManifestRandomNumberGenerator>()), timeOfDay_(&Time::GetTimeOfDay) {}

void ManifestSet::SetRoot(const Text& root) {
  std::unique_lock lock(mutex_);
  root_ = root;
}

Text ManifestSet::GetRoot() const {
  std::shared_lock lock(mutex_);
  return root_;
}

void ManifestSet::SetRandom(std::unique_ptr<ManifestRandomNumberGenerator> random) {
  std::unique_lock lock(mutex_);
  // A null generator brings back the default, so random_ is never null when a server is drawn.
  random_ = random ? std::move(random) : std::make_unique<ManifestRandomNumberGenerator>();
}

void ManifestSet::SetTimeOfDaySource(std::function<int64_t()> source) {
  std::unique_lock lock(mutex_);
  timeOfDay_ = source ? std::move(source) : std::function<int64_t()>(&Time::GetTimeOfDay);
}

// Returns a pointer into the set's map, which the reader fills after the lock is gone. Creating
// the same name again assigns in place, so the pointer holds until the entry is erased or the set
// destroyed. Null means an unknown kind or a file name that could not be resolved below the root.
ManifestItem* ManifestSet::CreateItem(const Text& kind, const Text& identifier) {
  if (Is(kind, "file")) {
    // The identifier names a file below the root; anything that would leave it is refused.
    Text root = GetRoot();
    if (root.empty()) {
      char cwd[1024];
      if (!File::GetWorkingDirectory(cwd, sizeof cwd)) return nullptr;
      root = cwd;
    }
    std::string joined;
    if (!File::JoinPathContained(joined, std::string_view(root.data(), root.size()),
                                 std::string_view(identifier.data(), identifier.size())))
      return nullptr;
    const Text canonical = GetCanonicalPath(joined.c_str());
    if (canonical.empty()) return nullptr;
    FileItem item;
    item.key = identifier;
    item.absolutePath = MakeAbsolutePath(Text(joined.c_str()));
    item.flags = 0;
    std::unique_lock lock(mutex_);
    // What the medium pinned stays pinned when a later manifest names the file again.
    FileItem& stored = files_[canonical];
    item.chunkDigests = stored.chunkDigests;
    return &(stored = std::move(item));
  }
  std::unique_lock lock(mutex_);
  auto store = [&](auto& map) -> ManifestItem* {
    using Item = typename std::decay_t<decltype(map)>::mapped_type;
    Item item;
    item.key = identifier;
    return &(map[identifier] = std::move(item));
  };
  if (Is(kind, "server")) return store(servers_);
  if (Is(kind, "serverpath")) return store(serverPaths_);
  if (Is(kind, "timeslot")) return store(timeslots_);
  if (Is(kind, "transport")) return store(transports_);
  if (Is(kind, "parameter")) return store(parameters_);
  return nullptr;
}

void ManifestSet::AddServer(const Text& name, const ServerItem& server) {
  std::unique_lock lock(mutex_);
  servers_[name] = server;
}

void ManifestSet::SetServerPath(const Text& name, const Text& path) {
  ServerPathItem item;
  item.key = name;
  item.path = path;
  std::unique_lock lock(mutex_);
  serverPaths_[name] = std::move(item);
}

void ManifestSet::SetParameter(const Text& name, const Text& value) {
  ParameterItem item;
  item.key = name;
  item.value = value;
  std::unique_lock lock(mutex_);
  parameters_[name] = std::move(item);
}

void ManifestSet::SetTransport(const Text& name, const TransportItem& transport) {
  TransportItem item = transport;
  item.key = name;
  std::unique_lock lock(mutex_);
  transports_[name] = std::move(item);
}

// Returns a copy, usable without the lock; its transport pointer still leads into the set.
std::optional<FileItem> ManifestSet::FindFileItem(const Text& canonicalPath) const {
  std::shared_lock lock(mutex_);
  auto it = files_.find(canonicalPath);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void ManifestSet::AddFileItem(const Text& canonicalPath, const FileItem& item) {
  std::unique_lock lock(mutex_);
  // Version 1 ties a file to its transport and server path by the file's own name, so both must be
  // in the set before the file is added; otherwise path stays as the caller set it.
  FileItem& stored = files_[canonicalPath] = item;
  if (transports_.count(stored.key)) stored.transportItem = stored.key;
  if (serverPaths_.count(stored.key)) stored.path = stored.key;
}

void ManifestSet::RemoveFileItem(const Text& canonicalPath) {
  std::unique_lock lock(mutex_);
  files_.erase(canonicalPath);
}

Text ManifestSet::GetParameter(const Text& name) const {
  std::shared_lock lock(mutex_);
  auto it = parameters_.find(name);
  return it == parameters_.end() ? Text() : it->second.value;
}

std::optional<ServerItem> ManifestSet::FindServer(const Text& name) const {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

std::optional<TransportItem> ManifestSet::FindTransport(const Text& name) const {
  std::shared_lock lock(mutex_);
  auto it = transports_.find(name);
  if (it == transports_.end()) return std::nullopt;
  return it->second;
}

void ManifestSet::SetServerEnabled(const Text& name, bool enabled) {
  std::unique_lock lock(mutex_);
  auto it = servers_.find(name);
  if (it != servers_.end()) it->second.enabled = enabled;
}

std::map<Text, FileItem> ManifestSet::Files() const {
  std::shared_lock lock(mutex_);
  return files_;
}

std::map<Text, ServerItem> ManifestSet::Servers() const {
  std::shared_lock lock(mutex_);
  return servers_;
}

// The caller must hold the exclusive lock, since this advances the generator and counts the use.
// Candidates get the running total of the weights: 100 and 50 give totals of 100 and 150, and a
// draw of 120 out of 0 to 149 skips the first and takes the second.
Text ManifestSet::ChooseServerLocked(const std::vector<Text>& serverIds) {
  const int64_t t = timeOfDay_();
  std::vector<std::pair<ServerItem*, uint64_t>> candidates;  // server, cumulative weight
  uint64_t total = 0;
  auto consider = [&](ServerItem& server) {
    const int32_t weight = server.GetWeight(t);
    if (weight <= 0) return;
    total += static_cast<uint64_t>(weight);
    candidates.emplace_back(&server, total);
  };
  // No ids means that any server will do; unknown ids are passed over.
  if (serverIds.empty()) {
    for (auto& [id, server] : servers_) consider(server);
  } else {
    for (const Text& id : serverIds) {
      auto it = servers_.find(id);
      if (it != servers_.end()) consider(it->second);
    }
  }
  if (total == 0) return Text();
  // The generator draws below 2^32; weights of thousands of servers stay far below that.
  const uint64_t r = random_->Next(static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
  for (auto& [server, cumulative] : candidates) {
    if (cumulative > r) {
      ++server->useCount;
      return server->location;
    }
  }
  return Text();
}

Text ManifestSet::ChooseServer(const std::vector<Text>& serverIds) {
  std::unique_lock lock(mutex_);
  return ChooseServerLocked(serverIds);
}

// An unknown file gives an empty text. With no server to choose, the result is just path and name,
// without a location.
Text ManifestSet::GetFileURL(const Text& canonicalPath) {
  std::unique_lock lock(mutex_);
  auto it = files_.find(canonicalPath);
  if (it == files_.end()) return Text();
  const FileItem file = it->second;
  return ChooseServerLocked(file.validServers) + file.path + file.name;
}

// Goes on after a name that leads nowhere, so the rest is still linked, and reports it at the end.
// Run it once after reading: path holds a server path's key before and that item's path
// afterwards, so a second run would look up the path as a key.
bool ManifestSet::Link() {
  std::unique_lock lock(mutex_);
  bool ok = true;
  for (auto& [canonical, file] : files_) {
    if (file.size == 0) continue;
    if (!file.path.empty()) {
      auto sp = serverPaths_.find(file.path);
      if (sp != serverPaths_.end())
        file.path = sp->second.path;
      else
        ok = false;
    }
    file.transport = nullptr;
    if (!file.transportItem.empty()) {
      // Version 1 files name a transport after themselves whether or not one exists, so only later
      // versions count a missing one as an error. The pointer stays good while the transport
      // remains in its map.
      auto tr = transports_.find(file.transportItem);
      if (tr != transports_.end())
        file.transport = &tr->second;
      else if (version > 1)
        ok = false;
    }
  }
  for (auto& [id, server] : servers_) {
    for (const Text& slotId : server.timeslotIds) {
      auto slot = timeslots_.find(slotId);
      if (slot == timeslots_.end()) {
        ok = false;
        continue;
      }
      server.ApplyTimeslot(slot->second.startTime, slot->second.endTime, slot->second.usage);
    }
  }
  return ok;
}

// --- The process-wide set.

namespace {
std::mutex gSetMutex;
ManifestSet* gSet = nullptr;
}  // namespace

// Creates the set at the first call. The pointer dies with DestroyManifestSet, which must not run
// while others still use it.
ManifestSet* GetManifestSet() {
  std::lock_guard<std::mutex> lock(gSetMutex);
  if (!gSet) gSet = new ManifestSet();
  return gSet;
}

void DestroyManifestSet() {
  std::lock_guard<std::mutex> lock(gSetMutex);
  delete gSet;
  gSet = nullptr;
}

int32_t GetBackgroundPreloadSleep() {
  const Text value = GetManifestSet()->GetParameter("bgpreloadsleep");
  // A missing parameter counts as 100; negative values become 0.
  if (value.empty()) return 100;
  const int32_t sleep = ToInt32(value);
  return sleep < 0 ? 0 : sleep;
}

int32_t GetBackgroundDownloadDelay(int32_t) { return GetBackgroundPreloadSleep(); }

}  // namespace Manifests
}  // namespace Kestrune::Streaming
