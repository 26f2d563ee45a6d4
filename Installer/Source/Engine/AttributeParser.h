// AttributeParser<T>: a table that maps attribute (or element) names of the install file list to member
// functions of a class T, and parses an attribute list through it.
//
// A handler has one of three shapes: an attribute setter (object, value text), a start-tag handler
// (object, attribute list) or an end-tag handler (object); each returns an InstallerStatus. Member
// functions of T's base classes may be used. Names are compared exactly (letter case matters). A table
// holds at most 1024 entries; later pairs are ignored, and a name given twice keeps one handler.
//
// Each owner builds its table once, as a function-local static:
//   static const AttributeParser<MyOperation> table{
//       {"path", &MyOperation::SetPath},
//       {"flags", &MyOperation::SetFlags},
//   };
// after which it is read-only and may be used from any thread.
//
// An attribute list, as the XML reader delivers it, is name, value, name, value, ..., then a null name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Status/InstallerStatus.h"

// The most entries one table holds.
inline constexpr uint32_t kAttributeTableCapacity = 1024;

// The error for a name that no table entry has: "Unrecognized attribute "%s". (AttributeParser::Parse)"
// with the name, code 3 and the error Action.
InstallerStatus MakeUnrecognizedAttributeStatus(const char* name);

template <class T>
class AttributeParser {
 public:
  using Setter = InstallerStatus (T::*)(const char* value);
  using StartTag = InstallerStatus (T::*)(const char** attributes);
  using EndTag = InstallerStatus (T::*)();

  class Handler {
   public:
    enum Kind : uint8_t { kNone, kSetter, kStartTag, kEndTag };

    Handler() = default;
    Handler(Setter setter) : kind_(kSetter), setter_(setter) {}        // NOLINT: table entries convert
    Handler(StartTag start) : kind_(kStartTag), start_(start) {}       // NOLINT
    Handler(EndTag end) : kind_(kEndTag), end_(end) {}                 // NOLINT

    Kind kind() const { return kind_; }

    // Calls the handler with what its shape takes; a call of the wrong shape (or of no handler) gives
    // the error for an unrecognised name.
    InstallerStatus CallSetter(T* object, const char* value, const char* name) const {
      if (kind_ != kSetter || setter_ == nullptr) return MakeUnrecognizedAttributeStatus(name);
#if defined(__GNUC__) && !defined(__clang__)
      // g++ at -O3 checks the virtual branch of a member-function call against a small record without
      // a virtual table and reports a read outside it that the call never makes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
      return (object->*setter_)(value);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    InstallerStatus CallStartTag(T* object, const char** attributes, const char* name) const {
      if (kind_ != kStartTag || start_ == nullptr) return MakeUnrecognizedAttributeStatus(name);
      return (object->*start_)(attributes);
    }
    InstallerStatus CallEndTag(T* object, const char* name) const {
      if (kind_ != kEndTag || end_ == nullptr) return MakeUnrecognizedAttributeStatus(name);
      return (object->*end_)();
    }

   private:
    Kind kind_ = kNone;
    Setter setter_ = nullptr;
    StartTag start_ = nullptr;
    EndTag end_ = nullptr;
  };

  struct Entry {
    const char* name;  // null ends a table given as an array
    Handler handler;
  };

  // From pairs; a pair with a null name ends the table.
  AttributeParser(std::initializer_list<Entry> entries) { Build(entries.begin(), entries.end()); }
  // From an array that ends with a null name.
  explicit AttributeParser(const Entry* entries) {
    const Entry* end = entries;
    while (end != nullptr && end->name != nullptr) ++end;
    Build(entries, end);
  }

  AttributeParser(const AttributeParser&) = delete;
  AttributeParser& operator=(const AttributeParser&) = delete;

  // The handler of the name; null when the table has none (also for a null name).
  const Handler* Lookup(const char* name) const {
    if (name == nullptr) return nullptr;
    auto found = index_.find(std::string_view(name));
    return found == index_.end() ? nullptr : &handlers_[found->second];
  }

  // Runs the setter of every (name, value) pair in list order and merges the statuses by the
  // keep-the-worst rule; every pair is processed, also after an error. An unknown name gives
  // MakeUnrecognizedAttributeStatus. A null list is an empty list.
  InstallerStatus Parse(T* object, const char** attributes) const {
    InstallerStatus result;
    if (attributes == nullptr) return result;
    for (const char** pair = attributes; pair[0] != nullptr; pair += 2) {
      const char* value = pair[1] != nullptr ? pair[1] : "";
      const Handler* handler = Lookup(pair[0]);
      InstallerStatus status =
          handler != nullptr ? handler->CallSetter(object, value, pair[0]) : MakeUnrecognizedAttributeStatus(pair[0]);
      KeepWorstStatus(result, status);
      if (pair[1] == nullptr) break;  // a list cut after a name ends here
    }
    return result;
  }

  uint32_t size() const { return static_cast<uint32_t>(handlers_.size()); }

 private:
  template <class It>
  void Build(It begin, It end) {
    names_.reserve(kAttributeTableCapacity);
    handlers_.reserve(kAttributeTableCapacity);
    for (It it = begin; it != end && it->name != nullptr && handlers_.size() < kAttributeTableCapacity; ++it) {
      names_.emplace_back(it->name);
      // names_ never reallocates (reserved above), so the views stay valid.
      auto [slot, inserted] = index_.emplace(std::string_view(names_.back()), static_cast<uint32_t>(handlers_.size()));
      if (!inserted) {
        handlers_[slot->second] = it->handler;
        names_.pop_back();
        continue;
      }
      handlers_.push_back(it->handler);
    }
    handlers_.shrink_to_fit();
  }

  std::vector<std::string> names_;
  std::vector<Handler> handlers_;
  std::unordered_map<std::string_view, uint32_t> index_;
};
