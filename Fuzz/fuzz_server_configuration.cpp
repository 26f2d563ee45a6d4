// Streaming server configuration documents from input bytes, read into a manifest builder. The parse
// must end without a crash, every recorded server has an id and a URL, and the ".mfil" text built from
// them has exactly the line ends of its own statements (no value adds a line of its own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Kestrune/Streaming/ManifestBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kestrune::Streaming::StreamingManifestBuilder;
  StreamingManifestBuilder* builder = nullptr;
  StreamingManifestBuilder::Create(&builder, nullptr, "LoF");
  builder->ParseServerConfiguration(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& server : builder->Servers()) {
    if (server.id.empty() || server.url.empty()) abort();
  }
  // No component list was loaded: the text comes from the recorded servers alone.
  std::string text;
  if (!builder->BuildText("LoF", "enUS", "1", text)) abort();
  size_t lineEnds = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') abort();
    ++lineEnds;
  }
  size_t returns = 0;
  for (char c : text) returns += c == '\r';
  if (lineEnds != 1 + 2 * builder->Servers().size() || returns != lineEnds) abort();
  if (text.find('\0') != std::string::npos) abort();
  StreamingManifestBuilder::Destroy(builder);
  return 0;
}
