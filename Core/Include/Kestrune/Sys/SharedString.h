// Reference-counted string handles that key the installer's hash maps, and the hash and ordering
// functors used with the system's string types.
//
// A handle is two words: the text it stands for and, when it owns its text, the shared representation
// (a 32-bit count followed by the characters). A handle without a representation borrows its text:
// whoever made it keeps that text alive while the handle is used. Counts are plain integers, so a handle
// and all handles sharing its representation belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrune/Sys/Allocator_STL.h"

namespace Kestrune::String {
// 32-bit FNV-1a; a null text hashes like the empty text.
uint32_t HashFNV1a(const char* text);
}  // namespace Kestrune::String

namespace Kestrune::Util {

namespace SharedStringPrivate {

struct Rep {
  uint32_t count;
  char text[1];  // the characters and their terminator follow the count
};

Rep* MakeRep(const char* text);
void Release(Rep* rep);

// The handle both string types share.
class Handle {
 public:
  Handle() = default;
  Handle(const Handle& other) : text_(other.text_), rep_(other.rep_) {
    if (rep_) ++rep_->count;
  }
  Handle& operator=(const Handle& other) {
    // The new reference is taken before the old one is dropped, so self-assignment is safe.
    if (other.rep_) ++other.rep_->count;
    Rep* old = rep_;
    text_ = other.text_;
    rep_ = other.rep_;
    if (old) Release(old);
    return *this;
  }
  ~Handle() {
    if (rep_) Release(rep_);
  }

  const char* GetText() const { return text_; }
  bool Owns() const { return rep_ != nullptr; }
  // True when both texts are non-null and byte-wise equal.
  bool operator==(const Handle& other) const;

 protected:
  void Own(Rep* rep);
  void SetBorrowed(const char* text) {
    text_ = text;
    rep_ = nullptr;
  }

  const char* text_ = nullptr;
  Rep* rep_ = nullptr;
};

}  // namespace SharedStringPrivate

class SharedString : public SharedStringPrivate::Handle {
 public:
  SharedString() = default;

  // Makes the handle own a new copy of text (empty for null). Used on fresh handles only: what the
  // handle held before is overwritten, not released.
  void FromText(const char* text) { Own(Allocate(text)); }
  // A new representation with count 1.
  static SharedStringPrivate::Rep* Allocate(const char* text) { return SharedStringPrivate::MakeRep(text); }
  // Points the handle at text without copying or releasing anything.
  void Borrow(const char* text) { SetBorrowed(text); }
  void BorrowText(const SharedString& other) { SetBorrowed(other.text_); }
};

class RegistryString : public SharedStringPrivate::Handle {
 public:
  RegistryString() = default;

  void FromTextAlt(const char* text) { Own(Allocate(text)); }
  static SharedStringPrivate::Rep* Allocate(const char* text) { return SharedStringPrivate::MakeRep(text); }
  // A new handle borrowing text.
  static RegistryString Borrow(const char* text) {
    RegistryString s;
    s.SetBorrowed(text);
    return s;
  }
  void BorrowText(const RegistryString& other) { SetBorrowed(other.text_); }

  // Case-insensitive strict ordering (null first).
  bool operator<(const RegistryString& other) const;
};

struct SharedStringHash {
  size_t operator()(const SharedString& s) const { return String::HashFNV1a(s.GetText()); }
};
struct SharedStringHasher {
  size_t operator()(const SharedString& s) const { return String::HashFNV1a(s.GetText()); }
};

// A new, empty core string on the heap (the constructor of per-thread strings).
void* CreateCoreString(uintptr_t unused = 0);

}  // namespace Kestrune::Util

namespace Kestrune::STL {

// Case-insensitive strict less-than of two texts: the same pointer (also two nulls) is not less, null
// is less than any text.
bool LessIgnoringCase(const char* a, const char* b);

struct StringHash {
  size_t operator()(const CoreString& s) const { return String::HashFNV1a(s.c_str()); }
};
struct StringEqual {
  bool operator()(const CoreString& a, const CoreString& b) const { return a == b; }
};
// The ordering of every ordered map keyed by core strings.
struct CaseInsensitive {
  bool operator()(const CoreString& a, const CoreString& b) const {
    return LessIgnoringCase(a.c_str(), b.c_str());
  }
};

// An entry of the archive's list of names, sorted by name and then by its order value.
struct NameRecord {
  char name[260];
  uint32_t order;
};
struct NameRecordLess {
  bool operator()(const NameRecord& a, const NameRecord& b) const;
};

}  // namespace Kestrune::STL
