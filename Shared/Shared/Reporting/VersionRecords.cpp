/*
 * Posts component records as an XML document and turns the XML reply into a map from record to
 * text. PostComponentRecords writes the document once and runs its attempts with a single
 * HttpPostCallback, which gathers the reply in OnData and signals its event in OnComplete, where
 * the attempt is waiting. Only a reply whose request ended with status 0 is parsed: expat calls
 * the static handlers of VersionReplyParser, which move posted records from remaining_ into
 * result_ as the reply names them. Parsing uses up that state, so a parser serves one reply.
 */
#include "Shared/Reporting/VersionRecords.h"

#include <expat.h>

#include <climits>
#include <cstring>

#include "Kestrune/Sys/Time.h"
#include "Shared/Text/Encoders.h"

namespace Version {

namespace {

// Only the starting capacity of the reply buffer; OnData enforces the actual limit,
// kMaxVersionReply.
constexpr size_t kReplyReserve = 4096;

std::atomic<RequestRunner> gRunner{nullptr};

bool RunRequest(const std::string& url, HttpPostCallback* callback) {
  // Loaded once, so the null test and the call see the same pointer even if another thread swaps
  // the runner in between.
  const RequestRunner runner = gRunner.load(std::memory_order_acquire);
  return runner != nullptr ? runner(url.c_str(), callback) : Kestrune::URL::PerformRequest(url.c_str(), callback);
}

std::string Escaped(const std::string& value) {
  std::string copy = value;
  return EscapeXml(copy);
}

// One attempt: true when the request started and ended with status 0. The attempts of one post share
// a bound, and a stop of the run ends them, as every fetch of a text.
bool Attempt(const std::string& url, HttpPostCallback* callback, uint32_t startedAt) {
  // Checked before the request starts: startedAt is that of the whole post, so a second attempt
  // gets only the time the first one left.
  if (!Kestrune::URL::BoundLeavesRoom(startedAt, Kestrune::URL::kTextWaitBound)) return false;
  if (RunRequest(url, callback)) {
    return callback->WaitForEndWithin(startedAt, Kestrune::URL::kTextWaitBound) && callback->Status() == 0;
  }
  // A request run on the calling thread reports its failure by false after it ended; its signal must
  // not stand for the next attempt's end.
  if (callback->Ended()) callback->WaitForEnd();
  return false;
}

}  // namespace

void SetRequestRunnerForTesting(RequestRunner runner) { gRunner.store(runner, std::memory_order_release); }

void WriteVersionDocument(std::string& out, const char* programName, const ComponentRecordList& records) {
  out = "<version program=\"";
  out += Escaped(programName != nullptr ? programName : "");
  out += "\">";
  for (const ComponentRecord& record : records) {
    out += "<record program=\"";
    out += Escaped(record.program.ToString());
    out += "\" component=\"";
    out += Escaped(record.component.ToString());
    out += "\" version=\"";
    out += Escaped(record.version);
    out += "\" />";
  }
  out += "</version>";
}

bool PostComponentRecords(ComponentCatalog* catalog, const std::string& url, const ComponentRecordList& records,
                          ComponentTextMap* out, std::string* failure) {
  // Any family but 1, and a null catalog, falls back to index 0, so the index into ProgramNames is
  // 0 or 1.
  const int32_t family = catalog != nullptr && catalog->family == 1 ? 1 : 0;
  std::string document;
  WriteVersionDocument(document, ProgramNames[family].c_str(), records);

  HttpPostCallback callback(document, kReplyReserve);
  const uint32_t startedAt = Kestrune::Time::GetMilliseconds();
  if (!Attempt(url, &callback, startedAt)) {
    // Reset leaves status_ alone, so the next line can still see that the first attempt timed out;
    // the time-out then goes from 15,000 to 30,000 ms.
    callback.Reset();
    if (callback.Status() == Kestrune::URL::kResultTimedOut) callback.SetTimeout(callback.GetTimeout() * 2);
    if (!Attempt(url, &callback, startedAt)) {
      if (failure != nullptr) *failure = callback.FailureReason(Kestrune::URL::kTextWaitBound);
      return false;
    }
  }
  // A well-formed reply that matches no posted record still replaces *out, with an empty map.
  if (!callback.Reply().empty() && out != nullptr) {
    VersionReplyParser parser(records);
    if (parser.Parse(callback.Reply())) parser.CopyResult(*out);
  }
  return true;
}

// --- The reply.

VersionReplyParser::VersionReplyParser(const ComponentRecordList& posted) : remaining_(posted) {}

// The final argument 1 tells expat that this is the whole document, so a reply cut off in the
// middle fails. Such a failure can leave current_ set, hence the reset after the parse.
bool VersionReplyParser::Parse(const std::string& reply) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, &VersionReplyParser::StartElement, &VersionReplyParser::EndElement);
  XML_SetCharacterDataHandler(parser, &VersionReplyParser::CharacterData);
  // expat takes the length as an int.
  const bool ok = reply.size() <= static_cast<size_t>(INT_MAX) &&
            XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  current_ = nullptr;
  return ok;
}

// expat passes names and values alternately, ended by a null. For {"program", "p", "component",
// "c"}, i = 0 stores program_ and i = 2 searches remaining_ with it.
void VersionReplyParser::StartElement(void* self, const char* name, const char** attributes) {
  auto* p = static_cast<VersionReplyParser*>(self);
  if (std::strcmp(name, "record") != 0) return;
  for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    const char* attribute = attributes[i];
    const char* value = attributes[i + 1];
    if (std::strcmp(attribute, "program") == 0) {
      p->program_ = value;
    } else if (std::strcmp(attribute, "component") == 0) {
      if (p->program_.empty()) continue;
      const ProductCode program(p->program_);
      for (auto it = p->remaining_.begin(); it != p->remaining_.end(); ++it) {
        if (!SameFourCharCode(it->program, program) || !it->component.Matches(value)) continue;
        // An equal key already in the map keeps its entry and text.
        auto inserted = p->result_.emplace(*it, std::string());
        // Points at the key inside the map; later insertions do not move a std::map's nodes, so it
        // stays valid until the record ends.
        p->current_ = &inserted.first->first;
        // Erasing invalidates the iterator, so the loop must be left at once.
        p->remaining_.erase(it);
        break;
      }
    }
  }
}

void VersionReplyParser::EndElement(void* self, const char* name) {
  auto* p = static_cast<VersionReplyParser*>(self);
  if (std::strcmp(name, "record") != 0) return;
  // Without this, a following record lacking a program attribute would be matched under this one's
  // program.
  p->program_.clear();
  p->current_ = nullptr;
}

void VersionReplyParser::CharacterData(void* self, const char* text, int length) {
  auto* p = static_cast<VersionReplyParser*>(self);
  // The length is tested first because expat's text has no terminator and may be read only within
  // it.
  if (length < 1 || text[0] == '\n' || text[0] == '\r') return;
  if (p->current_ == nullptr) return;
  auto found = p->result_.find(*p->current_);
  if (found != p->result_.end()) found->second.assign(text, static_cast<size_t>(length));
}

}  // namespace Version

// --- The post callback.

HttpPostCallback::HttpPostCallback(const std::string& body, size_t reserve) : body_(body) {
  reply_.reserve(reserve);
  reply_.clear();
  Kestrune::Thread::CreateEvent(&event_);
}

HttpPostCallback::~HttpPostCallback() { Kestrune::Thread::CloseEvent(&event_); }

// The subtraction cannot wrap, since no accepted piece takes the reply past the limit. With
// 1,048,000 of 1,048,576 bytes held, a piece of 576 fits and one of 577 is refused.
bool HttpPostCallback::OnData(const void* bytes, uint32_t count) {
  if (count < 1 || bytes == nullptr) return true;
  // A reply beyond the limit is refused, which ends the attempt as a failure.
  if (count > Version::kMaxVersionReply - reply_.size()) return false;
  reply_.append(static_cast<const char*>(bytes), count);
  received_ += count;
  return true;
}

void HttpPostCallback::OnComplete(int32_t code) {
  // The status is stored before the flag and the signal, so a thread that sees either reads the
  // final status. The signal comes last because the waiting thread may then destroy this object.
  status_ = code;
  ended_.store(true, std::memory_order_release);
  Kestrune::Thread::SignalEvent(&event_);
}

void HttpPostCallback::Reset() {
  reply_.clear();
  received_ = 0;
  httpStatus_ = 0;
  transferError_.clear();
  ended_.store(false, std::memory_order_release);
}
