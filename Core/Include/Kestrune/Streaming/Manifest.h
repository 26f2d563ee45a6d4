// The manifest model: which streamed files exist and how large they are, the download servers and
// their server paths, how the servers share the load over the day, how files are split and checksummed
// on the servers (transports), and named parameters. One process-wide set holds it.
//
// The set has a reader-writer lock: every operation may be called from any thread, and lookups give
// copies, so no caller ever holds a pointer into the set while another thread changes it.
//
// File identifiers from a manifest are names relative to the set's root (the folder streaming works
// in): they are joined under it with the contained join, so a manifest can never name a file outside
// that folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <vector>

#include "Kestrune/Sys/Allocator_STL.h"

namespace Kestrune::Streaming {

// The server chooser's random source.
class ManifestRandomNumberGenerator {
 public:
  ManifestRandomNumberGenerator();  // seeded from the clock
  virtual ~ManifestRandomNumberGenerator() = default;
  // A number in [0, n); n > 0.
  virtual uint32_t Next(uint32_t n);

 private:
  std::mt19937 engine_;
};

namespace Manifests {

using Text = CoreString;

struct ScheduleEntry {
  int64_t time;  // a time of day as a timestamp on 2000-01-01
  int32_t weight;
  bool operator==(const ScheduleEntry&) const = default;
};

class ManifestItem {
 public:
  virtual ~ManifestItem() = default;
  // Stores a property (keys compare ignoring case); false when the key does not belong to the kind.
  virtual bool SetProperty(const Text& key, const Text& value);
  Text key;
};

class TransportItem : public ManifestItem {
 public:
  bool SetProperty(const Text& key, const Text& value) override;
  int32_t md5size = 0;
  int32_t splitsize = 0;
};

class FileItem : public ManifestItem {
 public:
  bool SetProperty(const Text& key, const Text& value) override;
  int32_t GetFileVersion() const;
  Text name;
  Text path;
  Text absolutePath;
  Text reserved;
  Text transportItem;
  int64_t size = 0;
  const TransportItem* transport = nullptr;  // the linked transport in the set; not owned
  int32_t flags = 0;
  Text fileVersion;
  std::vector<Text> validServers;
  // The digests of the file's chunks that a manifest on the local disk (the medium) gives
  // (ChunkDigests.h); null when nothing pins the file. Downloaded manifests never set them, and a
  // downloaded manifest that names the file again keeps them.
  std::shared_ptr<const std::string> chunkDigests;
};

class ServerItem : public ManifestItem {
 public:
  ServerItem();
  bool SetProperty(const Text& key, const Text& value) override;
  void ApplyTimeslot(int64_t start, int64_t end, int32_t usage);
  // Inserts an entry lasting until `until` (0: the end of the day).
  void InsertScheduleEntry(ScheduleEntry entry, int64_t until);
  int32_t GetWeight(int64_t timeOfDay) const;

  Text location;
  std::vector<Text> timeslotIds;
  std::vector<ScheduleEntry> schedule;
  int32_t useCount = 0;
  int32_t canDeactivate = 0;
  int32_t maxRetry = 5;
  bool enabled = true;
};

class ServerPathItem : public ManifestItem {
 public:
  bool SetProperty(const Text& key, const Text& value) override;
  Text path;
};

class ParameterItem : public ManifestItem {
 public:
  bool SetProperty(const Text& key, const Text& value) override;
  Text value;
};

class TimeslotItem : public ManifestItem {
 public:
  bool SetProperty(const Text& key, const Text& value) override;
  int64_t startTime = 0;
  int64_t endTime = 0;
  int32_t usage = 0;
};

class ManifestSet {
 public:
  ManifestSet();
  ManifestSet(const ManifestSet&) = delete;
  ManifestSet& operator=(const ManifestSet&) = delete;

  // The folder under which "file" identifiers are joined (empty: the working folder at the call).
  void SetRoot(const Text& root);
  Text GetRoot() const;

  // Creates an item of a kind ("file", "server", "serverpath", "timeslot", "transport", "parameter",
  // ignoring case) and stores it, replacing an item under the same key. Gives the stored item, which the
  // caller may fill in with SetProperty before it calls anything else on the set (the readers build a
  // set on one thread before streaming starts). Null for another kind, and for a "file" identifier that
  // is absolute or climbs out of the root.
  ManifestItem* CreateItem(const Text& kind, const Text& identifier);

  void AddServer(const Text& name, const ServerItem& server);
  void SetServerPath(const Text& name, const Text& path);
  void SetParameter(const Text& name, const Text& value);
  void SetTransport(const Text& name, const TransportItem& transport);

  std::optional<FileItem> FindFileItem(const Text& canonicalPath) const;
  void AddFileItem(const Text& canonicalPath, const FileItem& item);
  void RemoveFileItem(const Text& canonicalPath);
  Text GetParameter(const Text& name) const;
  std::optional<ServerItem> FindServer(const Text& name) const;
  std::optional<TransportItem> FindTransport(const Text& name) const;
  // Disables a server (after a failed download when it may be deactivated).
  void SetServerEnabled(const Text& name, bool enabled);

  // The location of a server chosen among the listed ones (all servers when the list is empty) by
  // their weights at the current time of day; empty when every weight is 0.
  Text ChooseServer(const std::vector<Text>& serverIds);
  // A chosen server's location + the file's path + name; empty without such a file.
  Text GetFileURL(const Text& canonicalPath);
  // Resolves server paths, transports and time slots; false when one is missing (everything is still
  // processed).
  bool Link();

  int32_t version = 0;

  // Test hooks: the random source and the time of day the chooser uses.
  void SetRandom(std::unique_ptr<ManifestRandomNumberGenerator> random);
  void SetTimeOfDaySource(std::function<int64_t()> source);

  // Copies of the maps, for the readers' checks and for tests.
  std::map<Text, FileItem> Files() const;
  std::map<Text, ServerItem> Servers() const;

 private:
  Text ChooseServerLocked(const std::vector<Text>& serverIds);

  mutable std::shared_mutex mutex_;
  Text root_;
  std::map<Text, ServerItem> servers_;
  std::map<Text, TimeslotItem> timeslots_;
  std::map<Text, ServerPathItem> serverPaths_;
  std::map<Text, ParameterItem> parameters_;
  std::map<Text, TransportItem> transports_;
  std::map<Text, FileItem> files_;
  std::unique_ptr<ManifestRandomNumberGenerator> random_;
  std::function<int64_t()> timeOfDay_;
};

// The process-wide set, created on first use; DestroyManifestSet deletes it (the next use makes a new one).
ManifestSet* GetManifestSet();
void DestroyManifestSet();

int32_t GetBackgroundPreloadSleep();
int32_t GetBackgroundDownloadDelay(int32_t unused);

// The absolute '/' form of a path through the top file layer; empty when it cannot be made.
Text MakeAbsolutePath(const Text& path);
// "H:M" as a timestamp on 2000-01-01 at that hour and minute; a text that does not match gives 0:00.
int64_t ParseTimeOfDay(const Text& text);

}  // namespace Manifests
}  // namespace Kestrune::Streaming
