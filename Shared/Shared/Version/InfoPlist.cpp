/*
 * Pulls the string entries out of a bundle's information dictionary with a streaming XML reader.
 * CopyBundleInfoDictionary builds the path and loads the text, and ParseInfoPlist feeds it to
 * expat in one call, during which Start, Text and End are called back in document order. The
 * callbacks share a PlistContext, whose depth tells them the level they are at. Values gather in a
 * local map and move to the caller once the whole text has parsed.
 */
#include "Shared/Version/InfoPlist.h"

#include <expat.h>

#include <cstring>

#include "Kestrune/Sys/Path.h"
#include "Shared/Version/ComponentDescription.h"

namespace Version {

namespace {

// Where the reader stands: depth 1 is the "plist" element, depth 2 its top-level "dict", depth 3 the
// dictionary's keys and values. Deeper elements (nested arrays and dictionaries) are passed over.
struct PlistContext {
  InfoDictionary* out;
  int depth = 0;
  bool rootIsPlist = false;
  bool inTopDict = false;
  bool topDictSeen = false;
  std::string pendingKey;
  bool haveKey = false;
  std::string element;  // the depth-3 element being read
  std::string text;
};

void XMLCALL Start(void* userData, const XML_Char* name, const XML_Char**) {
  auto* c = static_cast<PlistContext*>(userData);
  // Raised before the tests here and lowered after them in End, so both callbacks see the same
  // depth for one element.
  ++c->depth;
  if (c->depth == 1) {
    c->rootIsPlist = std::strcmp(name, "plist") == 0;
  } else if (c->depth == 2) {
    if (c->rootIsPlist && !c->topDictSeen && std::strcmp(name, "dict") == 0) c->inTopDict = true;
  } else if (c->depth == 3 && c->inTopDict) {
    c->element = name;
    c->text.clear();
  }
}

void XMLCALL End(void* userData, const XML_Char*) {
  auto* c = static_cast<PlistContext*>(userData);
  if (c->depth == 3 && c->inTopDict) {
    if (c->element == "key") {
      c->pendingKey = c->text;
      c->haveKey = true;
    } else {
      // A key's value is the element that follows it; only string values are kept.
      if (c->haveKey && c->element == "string") (*c->out)[c->pendingKey] = c->text;
      // Whatever element follows a key uses it up: after a key, an integer and a string, the
      // string is not filed under that key.
      c->haveKey = false;
    }
  } else if (c->depth == 2 && c->inTopDict) {
    c->inTopDict = false;
    c->topDictSeen = true;
  }
  --c->depth;
}

void XMLCALL Text(void* userData, const XML_Char* text, int length) {
  auto* c = static_cast<PlistContext*>(userData);
  // Expat may deliver one run of text in several pieces, so they are appended; Start empties the
  // buffer for the next element.
  if (c->depth == 3 && c->inTopDict && length > 0) c->text.append(text, static_cast<size_t>(length));
}

constexpr uint64_t kMaxInfoPlistSize = 1u << 20;

}  // namespace

bool ParseInfoPlist(const std::string& text, InfoDictionary& out) {
  out.clear();
  if (text.empty() || text.size() > kMaxInfoPlistSize) return false;
  if (text.compare(0, 6, "bplist") == 0) return false;  // the binary form is not read
  InfoDictionary values;
  PlistContext context;
  context.out = &values;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  XML_SetUserData(parser, &context);
  XML_SetElementHandler(parser, Start, End);
  XML_SetCharacterDataHandler(parser, Text);
  // The size limit above keeps the cast to int in range. The last argument marks this as the final
  // piece, so an element left open is an error.
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || !context.topDictSeen) return false;
  out = std::move(values);
  return true;
}

bool CopyBundleInfoDictionary(const std::string& bundlePath, InfoDictionary& out) {
  out.clear();
  if (bundlePath.empty()) return false;
  char contents[1025];
  char plist[1025];
  if (!Kestrune::File::JoinPathChecked(contents, sizeof contents, bundlePath.c_str(), "Contents") ||
      !Kestrune::File::JoinPathChecked(plist, sizeof plist, contents, "Info.plist")) {
    return false;
  }
  std::string text;
  if (!ReadSmallFile(plist, kMaxInfoPlistSize, text)) return false;
  return ParseInfoPlist(text, out);
}

}  // namespace Version
