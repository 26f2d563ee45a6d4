// The streaming manifest builder: the ".mfil" text that names the download servers and the partial
// manifest of a product, made from two remote sources.
//
// 1. The version service answers a post of component records with a text per component. The text is
//    cut at ';' into the component list (spaces at the start of the text and after each ';' skipped,
//    everything else kept, an empty piece an item too). The product's list needs four items: the
//    server configuration's URL, one unused item, and the third and fourth items that make up the
//    partial manifest's name.
// 2. The server configuration, an XML document fetched from that URL, lists the servers per product:
//    "version" elements whose "product" attribute names the builder's product code open a section in
//    which "server" (url, id), "threshold" (speed, red, yellow) and "setting" (name, value) count.
//
// The text:
//   version=2\r\n
//   server=<id>\r\n\tlocation=<url>\r\n        one pair of lines per server, in document order
//   manifest_partial=<code>-<item 4>-<item 3>.mfil   (the lower-case product code, no final line end)
//
// A server whose id or URL holds CR, LF or NUL is not recorded, and a component list whose name items
// hold one is not used: such a value would add statements of its own to the text.
//
// The posting of component records belongs to product detection, a library above this one: it installs
// its poster with SetComponentRecordPoster. Without one, no post succeeds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Version {
class ComponentCatalog;
}  // namespace Version

namespace Kestrune::Streaming {

// A component record as the version service knows it: two four-character codes (the first four
// characters of their texts), a location and a version. Ordered by the codes packed big-endian into 32
// bits (each character taken as a signed byte); location and version take no part.
struct ComponentKey {
  std::string program;
  std::string component;
  std::string location;
  std::string version;
};
int32_t PackFourCharCode(const std::string& code);
bool operator<(const ComponentKey& a, const ComponentKey& b);

using ComponentKeyList = std::vector<ComponentKey>;
using ComponentAnswers = std::vector<std::pair<ComponentKey, std::string>>;

// Posts the records to the service URL and gives the service's text per record; false when the post
// failed (answers then unchanged, *failure says why in words).
using ComponentRecordPoster = bool (*)(Version::ComponentCatalog* catalog, const std::string& url,
                                       const ComponentKeyList& records, ComponentAnswers* answers,
                                       std::string* failure);
// Installs the poster (null removes it).
void SetComponentRecordPoster(ComponentRecordPoster poster);

struct ServerEntry {
  std::string id;
  std::string url;
};

struct SpeedThreshold {
  int64_t red = 0;
  int64_t yellow = 0;
  int64_t speed = 0;
};

// Cuts a version-service answer into its component list.
std::vector<std::string> SplitComponentList(const std::string& text);

class StreamingManifestBuilder {
 public:
  static constexpr uint32_t kConfigurationTimeout = 60000;

  static void Create(StreamingManifestBuilder** out, Version::ComponentCatalog* catalog, const std::string& productCode);
  static void Destroy(StreamingManifestBuilder* builder);  // null allowed

  StreamingManifestBuilder(Version::ComponentCatalog* catalog, const std::string& productCode);
  StreamingManifestBuilder(const StreamingManifestBuilder&) = delete;
  StreamingManifestBuilder& operator=(const StreamingManifestBuilder&) = delete;

  // Posts the records and replaces the component lists with the answers; the post's result.
  bool LoadComponentLists(const ComponentKeyList& records, const std::string& serviceURL);
  // Fetches and parses the server configuration named by the list of {program, locale, "", version},
  // once: nothing happens when it is loaded already or when that list is missing or too short.
  void FetchServerConfiguration(const std::string& program, const std::string& locale, const std::string& version);
  // Why the last post or configuration fetch failed, as a sentence that names the service or the
  // document with its server and the cause; empty when none failed.
  const std::string& Failure() const { return failure_; }
  // Fetches the configuration, then writes the ".mfil" text into text (replacing it). Always true: a
  // failed fetch gives a text without servers, which streaming start-up then fails to load.
  bool BuildText(const std::string& program, const std::string& locale, const std::string& version,
                 std::string& text);

  // Parses a configuration document into the builder's records (entries recorded before an XML error
  // stay); the parse's result, which becomes the loaded flag.
  bool ParseServerConfiguration(const std::string& document);
  // The lower-case product code (at most four characters), "-", item 4, "-", item 3 and ".mfil".
  std::string GetPartialManifestName() const;

  // The component lists from the last LoadComponentLists.
  const std::map<ComponentKey, std::vector<std::string>>& ComponentLists() const { return componentLists_; }
  const std::vector<ServerEntry>& Servers() const { return servers_; }
  const std::vector<SpeedThreshold>& Thresholds() const { return thresholds_; }
  const std::map<std::string, std::string>& Settings() const { return settings_; }
  const std::string& ConfigurationURL() const { return configurationURL_; }
  bool IsConfigurationLoaded() const { return configurationLoaded_; }

  // Called by the configuration parser for the recognised elements of a matching section.
  void AddServer(ServerEntry entry) { servers_.push_back(std::move(entry)); }
  void AddThreshold(const SpeedThreshold& threshold) { thresholds_.push_back(threshold); }
  void AddSetting(const std::string& name, const std::string& value) { settings_[name] = value; }
  const std::string& ProductCode() const { return productCode_; }

 private:
  ~StreamingManifestBuilder() = default;

  Version::ComponentCatalog* catalog_;
  std::string productCode_;  // the first four characters of the code given
  std::vector<SpeedThreshold> thresholds_;
  std::map<std::string, std::string> settings_;
  std::vector<ServerEntry> servers_;
  std::string secondNamePart_;  // item 4
  std::string configurationURL_;  // item 1
  std::string firstNamePart_;  // item 3
  bool configurationLoaded_ = false;
  std::string failure_;
  std::map<ComponentKey, std::vector<std::string>> componentLists_;
};

}  // namespace Kestrune::Streaming
