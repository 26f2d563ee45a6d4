/*
 * Hashes text, keeps counted copies of it and orders names without regard to case. MakeRep puts
 * count and characters in one block, a Handle takes that block through Own, and Release frees it
 * with the last reference.
 */
#include "Kestrune/Sys/SharedString.h"

#include <strings.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace Kestrune::String {

uint32_t HashFNV1a(const char* text) {
  uint32_t h = 2166136261u;
  if (!text) return h;
  // Bytes are read as unsigned, so the hash of non-ASCII text doesn't depend on whether char is
  // signed.
  for (auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return h;
}

}  // namespace Kestrune::String

namespace Kestrune::Util {

namespace SharedStringPrivate {

Rep* MakeRep(const char* text) {
  if (!text) text = "";
  size_t len = strlen(text);
  // Keeps len + 8, the characters plus room for count and terminator, from wrapping in 32 bits.
  if (len > UINT32_MAX - 8) Memory::FatalStop("Out of memory");
  auto* rep = static_cast<Rep*>(Memory::Allocate(static_cast<uint32_t>(len + 8), 0, __FILE__, __LINE__, ""));
  rep->count = 1;
  memcpy(rep->text, text, len + 1);
  return rep;
}

void Release(Rep* rep) {
  if (--rep->count == 0) free(rep);
}

void Handle::Own(Rep* rep) {
  assert(rep_ == nullptr && "FromText is for fresh handles");
  rep_ = rep;
  text_ = rep->text;
}

// A handle without text equals nothing, not even another such handle.
bool Handle::operator==(const Handle& other) const {
  return text_ && other.text_ && strcmp(text_, other.text_) == 0;
}

}  // namespace SharedStringPrivate

bool RegistryString::operator<(const RegistryString& other) const {
  return STL::LessIgnoringCase(text_, other.text_);
}

void* CreateCoreString(uintptr_t) { return new CoreString(); }

}  // namespace Kestrune::Util

namespace Kestrune::STL {

// Null sorts before any text, and equal pointers are not less, as a strict ordering needs.
bool LessIgnoringCase(const char* a, const char* b) {
  if (a == b) return false;
  if (!a) return true;
  if (!b) return false;
  return strcasecmp(a, b) < 0;
}

bool NameRecordLess::operator()(const NameRecord& a, const NameRecord& b) const {
  // The names live in fixed arrays; compare no further than the array even without a terminator.
  int c = strncasecmp(a.name, b.name, sizeof a.name);
  if (c != 0) return c < 0;
  return a.order < b.order;
}

}  // namespace Kestrune::STL
