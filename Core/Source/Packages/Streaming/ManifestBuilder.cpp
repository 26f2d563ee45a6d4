/*
 * Builds the text of a start manifest from two network answers. LoadComponentLists first asks the
 * installed poster for component records and keeps each answer as a list of ';' items. BuildText
 * then has FetchServerConfiguration take a URL and two name parts from one such list, download the
 * XML document and parse it with expat; the parser passes servers, thresholds and settings of the
 * matching product back to the builder. The finished text names the servers and one partial
 * manifest in the form the version 2 reader takes.
 */
#include "Kestrune/Streaming/ManifestBuilder.h"

#include <expat.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>

#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Streaming {

namespace {

// Stored with release and loaded with acquire, so what the installing thread wrote beforehand is
// visible to the thread that calls the poster.
std::atomic<ComponentRecordPoster> gPoster{nullptr};

// The code as a four-character code keeps it: the first four characters, NULs dropped.
std::string FourCharText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < 4; ++i) {
    if (text[i] != '\0') out.push_back(text[i]);
  }
  return out;
}

// A value that would end its line in the ".mfil" text early.
bool BreaksLine(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// The configuration document's parse context.
class ServerConfigParser {
 public:
  explicit ServerConfigParser(StreamingManifestBuilder* builder) : builder_(builder) {}

  // expat calls plain functions, so both callbacks get the parser object back through the user
  // data pointer.
  static void OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes);
  static void OnEndElement(void* self, const XML_Char* name);

 private:
  using Handler = void (ServerConfigParser::*)(const XML_Char** attributes);
  struct Entry {
    const char* name;
    Handler handler;
  };

  void OnVersion(const XML_Char** attributes);
  void OnServer(const XML_Char** attributes);
  void OnThreshold(const XML_Char** attributes);
  void OnSetting(const XML_Char** attributes);

  static const Entry kElements[];

  std::vector<std::string> stack_;
  // True from the start of a version element that names the builder's product to the next version
  // end; the other handlers ignore elements outside it.
  bool matching_ = false;
  StreamingManifestBuilder* builder_;
};

const ServerConfigParser::Entry ServerConfigParser::kElements[] = {
    {"server", &ServerConfigParser::OnServer},
    {"version", &ServerConfigParser::OnVersion},
    {"threshold", &ServerConfigParser::OnThreshold},
    {"setting", &ServerConfigParser::OnSetting},
};

void ServerConfigParser::OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes) {
  auto* parser = static_cast<ServerConfigParser*>(self);
  for (const Entry& entry : kElements) {
    if (strcmp(entry.name, name) == 0) (parser->*entry.handler)(attributes);
  }
  parser->stack_.emplace_back(name);
}

void ServerConfigParser::OnEndElement(void* self, const XML_Char* name) {
  auto* parser = static_cast<ServerConfigParser*>(self);
  if (strcmp(name, "version") == 0) parser->matching_ = false;
  if (!parser->stack_.empty()) parser->stack_.pop_back();
}

void ServerConfigParser::OnVersion(const XML_Char** attributes) {
  // expat passes names and values in turn, ended by a null name, hence the steps of two.
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (strcmp(a[0], "product") == 0 && builder_->ProductCode() == a[1]) matching_ = true;
  }
}

void ServerConfigParser::OnServer(const XML_Char** attributes) {
  if (!matching_) return;
  ServerEntry entry;
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (strcmp(a[0], "url") == 0) entry.url = a[1];
    if (strcmp(a[0], "id") == 0) entry.id = a[1];
    // The attributes may come in either order; a server that lacks one of them is not added. Line
    // breaks and NULs are refused because BuildText writes id and URL as lines of the manifest,
    // where a break would start a new statement.
    if (!entry.url.empty() && !entry.id.empty()) {
      if (!BreaksLine(entry.id) && !BreaksLine(entry.url)) builder_->AddServer(std::move(entry));
      return;
    }
  }
}

void ServerConfigParser::OnThreshold(const XML_Char** attributes) {
  if (!matching_) return;
  SpeedThreshold threshold;
  bool speed = false;
  bool red = false;
  bool yellow = false;
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (strcmp(a[0], "speed") == 0) {
      threshold.speed = atoll(a[1]);
      speed = true;
    } else if (strcmp(a[0], "red") == 0) {
      threshold.red = atoll(a[1]);
      red = true;
    } else if (strcmp(a[0], "yellow") == 0) {
      threshold.yellow = atoll(a[1]);
      yellow = true;
    }
  }
  // A threshold counts only with all three attributes, and 0 is a valid value, hence the flags
  // instead of a test of the numbers.
  if (speed && red && yellow) builder_->AddThreshold(threshold);
}

void ServerConfigParser::OnSetting(const XML_Char** attributes) {
  if (!matching_) return;
  std::string name;
  std::string value;
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (strcmp(a[0], "name") == 0) name = a[1];
    if (strcmp(a[0], "value") == 0) value = a[1];
  }
  if (!name.empty()) builder_->AddSetting(name, value);
}

}  // namespace

// Packs the first four characters with the first in the top byte and pads with zeros: "AB" becomes
// 0x41420000. The cast to uint8_t keeps a character above 0x7F from spreading its sign over the
// other bytes.
int32_t PackFourCharCode(const std::string& code) {
  uint32_t packed = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int8_t c = i < code.size() ? static_cast<int8_t>(code[i]) : 0;
    packed = (packed << 8) | static_cast<uint8_t>(c);
  }
  return static_cast<int32_t>(packed);
}

// Only the first four characters of program and component take part, compared as unsigned numbers.
// Keys that differ elsewhere count as equal, so a map in this order holds one entry for them.
bool operator<(const ComponentKey& a, const ComponentKey& b) {
  const uint32_t ap = static_cast<uint32_t>(PackFourCharCode(a.program));
  const uint32_t bp = static_cast<uint32_t>(PackFourCharCode(b.program));
  if (ap != bp) return ap < bp;
  return static_cast<uint32_t>(PackFourCharCode(a.component)) < static_cast<uint32_t>(PackFourCharCode(b.component));
}

void SetComponentRecordPoster(ComponentRecordPoster poster) { gPoster.store(poster, std::memory_order_release); }

// Skips blanks before an item but keeps those after it. "a; b;" gives "a", "b" and an empty item,
// and an empty text gives one empty item, so the result has at least one element.
std::vector<std::string> SplitComponentList(const std::string& text) {
  std::vector<std::string> items;
  size_t at = 0;
  while (true) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t cut = text.find(';', at);
    if (cut == std::string::npos) {
      items.push_back(text.substr(at));
      return items;
    }
    items.push_back(text.substr(at, cut - at));
    at = cut + 1;
  }
}

// The caller owns the builder and gives it back to Destroy.
void StreamingManifestBuilder::Create(StreamingManifestBuilder** out, Version::ComponentCatalog* catalog,
                                      const std::string& productCode) {
  if (out != nullptr) *out = new StreamingManifestBuilder(catalog, productCode);
}

void StreamingManifestBuilder::Destroy(StreamingManifestBuilder* builder) { delete builder; }

StreamingManifestBuilder::StreamingManifestBuilder(Version::ComponentCatalog* catalog, const std::string& productCode)
    : catalog_(catalog), productCode_(FourCharText(productCode)) {}

// Must run before BuildText, which looks its list up here. The lists of an earlier call are
// replaced even when the post fails.
bool StreamingManifestBuilder::LoadComponentLists(const ComponentKeyList& records, const std::string& serviceURL) {
  const ComponentRecordPoster poster = gPoster.load(std::memory_order_acquire);
  ComponentAnswers answers;
  std::string why = "no poster of component records is installed";
  const bool posted = poster != nullptr && poster(catalog_, serviceURL, records, &answers, &why);
  failure_ = posted ? "" : "The version service " + Kestrune::Storage::URLForMessages(serviceURL) + " failed: " + why + ".";
  componentLists_.clear();
  for (const auto& answer : answers) componentLists_[answer.first] = SplitComponentList(answer.second);
  return posted;
}

void StreamingManifestBuilder::FetchServerConfiguration(const std::string& program, const std::string& locale,
                                                        const std::string& version) {
  if (configurationLoaded_) return;
  const auto found = componentLists_.find(ComponentKey{program, locale, "", version});
  // The list needs four items: item 0 is the document's URL, items 2 and 3 are the name parts. A
  // missing or shorter list leaves failure_ as it was.
  if (found == componentLists_.end() || found->second.size() < 4) return;
  const std::vector<std::string>& items = found->second;
  // The name items end up in the text's last statement.
  if (BreaksLine(items[2]) || BreaksLine(items[3])) return;
  configurationURL_ = items[0];
  firstNamePart_ = items[2];
  secondNamePart_ = items[3];

  // Bounded as every fetch of a text is, and ended by a stop of the run: a host that sends a byte now
  // and then cannot hold start-up.
  Brine::TextFetcher fetcher(configurationURL_, nullptr, kConfigurationTimeout);
  const auto failed = [&](const std::string& why) {
    failure_ = "The download of the server configuration " + Kestrune::Storage::URLForMessages(configurationURL_) +
               " failed: " + why + ".";
  };
  const uint32_t startedAt = Kestrune::Time::GetMilliseconds();
  if (!Kestrune::URL::BoundLeavesRoom(startedAt, Kestrune::URL::kTextWaitBound)) return failed("the run was stopped");
  // False with no event: the text forms no URL; on the main thread also a request that ran and failed.
  if (Kestrune::URL::PerformRequest(configurationURL_.c_str(), &fetcher)) {
    Kestrune::URL::WaitForCompletionBounded(fetcher.Done(), fetcher.Cancel(), startedAt, Kestrune::URL::kTextWaitBound);
  } else if (fetcher.Result() == -1) {
    return failed("its URL is no URL");
  }
  // Other failures arrive here, including a request that ran and failed inside PerformRequest. An
  // OK result with status 404 or with an empty body fails as well.
  if (fetcher.Result() != Kestrune::URL::kResultOK || fetcher.Status() < 200 || fetcher.Status() > 299 ||
      fetcher.Body().empty()) {
    return failed(Kestrune::URL::DescribeTextFailure(fetcher.Result(), fetcher.Status(), fetcher.TransferError(),
                                                     Kestrune::URL::kTextWaitBound));
  }
  failure_.clear();
  // Set only after a whole parse, so a failed attempt is made again at the next BuildText.
  configurationLoaded_ = ParseServerConfiguration(fetcher.Body());
}

bool StreamingManifestBuilder::ParseServerConfiguration(const std::string& document) {
  // expat takes the length as an int.
  if (document.size() > static_cast<size_t>(INT32_MAX)) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  XML_ParserReset(parser, nullptr);
  ServerConfigParser context(this);
  XML_SetUserData(parser, &context);
  XML_SetElementHandler(parser, &ServerConfigParser::OnStartElement, &ServerConfigParser::OnEndElement);
  const int length = static_cast<int>(document.size());
  bool ok = false;
  void* buffer = XML_GetBuffer(parser, length);
  if (buffer != nullptr) {
    if (length > 0) std::memcpy(buffer, document.data(), document.size());
    // The 1 marks the final piece, so a document that stops in mid-element is an error.
    ok = XML_ParseBuffer(parser, length, 1) == XML_STATUS_OK;
  }
  XML_ParserFree(parser);
  return ok;
}

// "ABCD" with first part "12" and second part "us" gives "abcd-us-12.mfil"; the second part comes
// first. Only ASCII letters change, whatever the locale.
std::string StreamingManifestBuilder::GetPartialManifestName() const {
  std::string code = productCode_;
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code + "-" + secondNamePart_ + "-" + firstNamePart_ + ".mfil";
}

bool StreamingManifestBuilder::BuildText(const std::string& program, const std::string& locale,
                                         const std::string& version, std::string& text) {
  // The outcome of the fetch does not change the return value: without servers the text still has
  // its version and partial name.
  FetchServerConfiguration(program, locale, version);
  text = "version=2\r\n";
  // Built whole: a long identifier or URL never loses its line end.
  for (const ServerEntry& server : servers_) {
    text += "server=" + server.id + "\r\n\tlocation=" + server.url + "\r\n";
  }
  // Has to follow the servers: the reader picks one of those already read and puts its location
  // before this name.
  text += "manifest_partial=" + GetPartialManifestName();
  return true;
}

}  // namespace Kestrune::Streaming
