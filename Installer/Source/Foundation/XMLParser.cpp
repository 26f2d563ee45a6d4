/*
 * Drives expat over a document in chunks and passes its callbacks to the virtual events, merging
 * the status each event returns into worst_. Each load resets the parser, which fires the start
 * event, then parses chunk by chunk with a check after each one, and fires the end event only if
 * all of them passed. The file and archive loaders differ only in how they open their input; both
 * end in the same chunked loop. Static handlers find the object through expat's user data and do
 * nothing more once an item was refused as too large.
 */
#include "Foundation/XMLParser.h"

#include <cstring>

#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {
// The all-ones value stands for a failed size query; InternalLoad also uses it for a null handle.
constexpr uint64_t kSizeQueryFailed = ~0ull;
}  // namespace

XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr)) {
  if (!parser_) Kestrune::Memory::FatalStop("Out of memory");
}

XMLParser::~XMLParser() { XML_ParserFree(parser_); }

uint32_t XMLParser::GetCurrentLineNumber() const {
  return static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_));
}

void XMLParser::MergeStatus(const InstallerStatus& status) { KeepWorstStatus(worst_, status); }

// Resetting an expat parser clears its handlers and user data, so they are set again for each
// document. The counters restart here too, while worst_ is kept.
void XMLParser::PrepareDocument() {
  fed_ = 0;
  textRun_ = 0;
  tooLarge_ = false;
  XML_ParserReset(parser_, nullptr);
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XMLParser::OnStartElement, &XMLParser::OnEndElement);
  XML_SetCharacterDataHandler(parser_, &XMLParser::OnCharacterData);
  MergeStatus(StartDocument());
}

// Returns worst_ rather than the end event's own status, so an error from any earlier event
// reaches the caller although the parse went on.
InstallerStatus XMLParser::FinishDocument() {
  MergeStatus(EndDocument());
  return worst_;
}

// Stops expat for good (XML_FALSE: not resumable), which makes the running parse call return an
// error. Expat may still deliver a few callbacks after the stop, so the handlers test tooLarge_
// first.
void XMLParser::RefuseTooLarge() {
  if (tooLarge_) return;
  tooLarge_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

void XMLParser::OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes) {
  XMLParser* self = static_cast<XMLParser*>(userData);
  if (self->tooLarge_) return;
  // A tag ends the run of text, so the text before and after it is measured separately.
  self->textRun_ = 0;
  // The tag as written, and each value as it came out (entities expanded).
  bool tooLarge = XML_GetCurrentByteCount(self->parser_) > static_cast<int>(kMaxMarkupSize);
  // Steps over name and value pairs up to the null name. strnlen looks at no more than 1048577
  // bytes of a value: one of exactly 1048576 passes, one byte more is refused.
  for (const XML_Char** a = attributes; !tooLarge && a != nullptr && a[0] != nullptr; a += 2)
    tooLarge = strnlen(a[1], kMaxItemSize + 1) > kMaxItemSize;
  if (tooLarge) return self->RefuseTooLarge();
  self->MergeStatus(self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* userData, const XML_Char* name) {
  XMLParser* self = static_cast<XMLParser*>(userData);
  if (self->tooLarge_) return;
  self->textRun_ = 0;
  self->MergeStatus(self->EndElement(name));
}

void XMLParser::OnCharacterData(void* userData, const XML_Char* text, int length) {
  XMLParser* self = static_cast<XMLParser*>(userData);
  if (self->tooLarge_) return;
  // Expat may split one text over many calls, so the lengths are summed until the next tag.
  // Comments have no handler and do not end the run.
  self->textRun_ += static_cast<uint64_t>(length > 0 ? length : 0);
  if (self->textRun_ > kMaxItemSize) return self->RefuseTooLarge();
  self->MergeStatus(self->CharacterData(text, length));
}

// Called after every chunk, and adds its length to fed_ before measuring. Any status but success
// makes the loaders return at once, without the end event.
InstallerStatus XMLParser::CheckParsed(XML_Status parsed, uint32_t length, bool last, const char* where,
                                       const char* name) {
  fed_ += length;
  // What expat holds back is the unfinished item at the end of the input so far: it is scanned again
  // with every chunk that follows, so it may not grow past the largest item.
  const XML_Index at = XML_GetCurrentByteIndex(parser_);
  // When expat gives no usable index, everything fed so far counts as pending. Example: a tag that
  // opens at byte 1000 and never closes has 1047576 bytes pending after 8 chunks, which passes,
  // and 1178648 after 9, which exceeds the limit of 1114112.
  const uint64_t pending = at >= 0 && static_cast<uint64_t>(at) <= fed_ ? fed_ - static_cast<uint64_t>(at) : fed_;
  // Tested before the expat error, because a refused item also makes expat report an error, which
  // would only say that parsing was aborted. The last chunk is exempt from the pending test: expat
  // itself rejects an item left unfinished there.
  if (tooLarge_ || (parsed != XML_STATUS_ERROR && !last && pending > kMaxMarkupSize)) {
    const std::string message = FormatString("An attribute value, a text or a tag is larger than %u bytes at line %u",
                                             kMaxItemSize, static_cast<unsigned>(XML_GetCurrentLineNumber(parser_)));
    if (name == nullptr)
      return InstallerStatus(FormatLocalizedString("%s. {ContactTechSupport} (XMLParser::%s)", message.c_str(), where));
    return InstallerStatus(
        FormatLocalizedString("%s of \"%s\". {ContactTechSupport} (XMLParser::%s)", message.c_str(), name, where));
  }
  if (parsed != XML_STATUS_ERROR) return InstallerStatus();
  const char* error = XML_ErrorString(XML_GetErrorCode(parser_));
  const unsigned line = static_cast<unsigned>(XML_GetCurrentLineNumber(parser_));
  if (name == nullptr)
    return InstallerStatus(FormatLocalizedString("Expat: %s at line %u. {ContactTechSupport} (XMLParser::%s)", error,
                                                 line, where));
  return InstallerStatus(FormatLocalizedString("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::%s)",
                                               error, line, name, where));
}

// Null data or a negative length is parsed as an empty document, which expat reports as an error.
InstallerStatus XMLParser::LoadXMLFromMemory(const char* data, int32_t length) {
  PrepareDocument();
  if (length < 0 || data == nullptr) length = 0;
  // In chunks, as from a file, so that an oversized item is refused as soon as it is seen.
  uint32_t done = 0;
  const uint32_t total = static_cast<uint32_t>(length);
  // Runs at least once, so an empty document still gets its final call. For 300000 bytes the
  // chunks are 131072, 131072 and 37856, the third one marked last.
  do {
    const uint32_t chunk = total - done < kChunkSize ? total - done : kChunkSize;
    const bool last = done + chunk == total;
    const XML_Status parsed = XML_Parse(parser_, chunk != 0 ? data + done : "", static_cast<int>(chunk), last ? 1 : 0);
    const InstallerStatus checked = CheckParsed(parsed, chunk, last, "LoadXMLFromMemory", nullptr);
    if (checked.code != StatusOk) return checked;
    done += chunk;
  } while (done < total);
  return FinishDocument();
}

InstallerStatus XMLParser::LoadXMLFromFile(const char* path) {
  InstallerFile file;
  MergeStatus(file.Open(path));
  // worst_ also carries the statuses of earlier loads, so an error kept from one of them ends this
  // load here as well.
  if (worst_.IsError()) return worst_;
  return InternalLoad(file.GetHandle(), path);
}

InstallerStatus XMLParser::LoadXMLFromArchive(ArchiveHandle archive, const char* name) {
  // The name is looked up in the archive's own tables only (no loose file on disk stands in for it).
  IOUnit* unit = nullptr;
  if (!name || !SFileOpenFile(archive, name, 0, &unit) || !unit) {
    // Fetched before the archive name is asked for, so that call cannot replace the error being
    // reported.
    const int lastError = static_cast<int>(SFileGetLastError());
    char archiveName[1024] = "";
    if (!SFileGetArchiveName(archive, archiveName, sizeof archiveName)) archiveName[0] = '\0';
    MergeStatus(InstallerStatus(
        StatusError,
        FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (XMLParser::LoadXMLFromArchive)",
                              lastError, ToNativePath(name ? name : "").c_str(), ToNativePath(archiveName).c_str()),
        InstallerStatus::Action(kActionFileOperation, "")));
    return worst_;
  }
  InstallerStatus result = InternalLoad(unit, name);
  // Reached whether the load succeeded or not, since InternalLoad reports failure by its return
  // value.
  IOUnit::Release(unit);
  return result;
}

InstallerStatus XMLParser::InternalLoad(IOUnit* handle, const char* name) {
  const std::string nativeName = ToNativePath(name ? name : "");
  const uint64_t size = handle ? SFileGetFileSize(handle) : kSizeQueryFailed;
  // Sizes of 2^63 and above would be negative as signed numbers and are refused too. This comes
  // before PrepareDocument, so no start event fires for such a file.
  if (size == kSizeQueryFailed || static_cast<int64_t>(size) < 0) {
    return InstallerStatus(FormatLocalizedString("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)",
                                                 static_cast<int>(Kestrune::File::GetLastError()), nativeName.c_str()));
  }
  PrepareDocument();
  uint64_t remaining = size;
  for (;;) {
    // A size that is an exact multiple needs no extra empty call: of 262144 bytes, the second
    // chunk is already the last.
    const bool last = remaining <= kChunkSize;
    const uint32_t chunk = last ? static_cast<uint32_t>(remaining) : kChunkSize;
    XML_Status parsed;
    if (chunk == 0) {
      // An empty file: nothing to read, and expat hands out no buffer of 0 bytes.
      parsed = XML_Parse(parser_, "", 0, 1);
    } else {
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(chunk));
      uint32_t read = 0;
      // A short read counts as a failure, because the chunk length was derived from the file's
      // size.
      if (!buffer || !SFileReadFile(handle, buffer, chunk, &read) || read != chunk) {
        return InstallerStatus(FormatLocalizedString(
            "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)",
            static_cast<int>(Kestrune::File::GetLastError()), nativeName.c_str(), GetVolumeRoot(nativeName).c_str()));
      }
      parsed = XML_ParseBuffer(parser_, static_cast<int>(chunk), last ? 1 : 0);
    }
    const InstallerStatus checked = CheckParsed(parsed, chunk, last, "InternalLoad", nativeName.c_str());
    if (checked.code != StatusOk) return checked;
    if (last) break;
    // Only reached when remaining was above kChunkSize, so it cannot wrap below zero.
    remaining -= kChunkSize;
  }
  return FinishDocument();
}
