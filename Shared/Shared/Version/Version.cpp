/*
 * Implements the small value types of a version lookup: a four-part version number, a
 * four-character product code, and a record that ties two codes to a path and a version text.
 * VersionNumber::Parse relies on ScanVersionParts and accepts a text when four non-negative parts
 * were read; otherwise it returns the parts of InvalidVersion, a shared constant. Product codes
 * are kept as four NUL-padded bytes and compared through ToInteger.
 */
#include "Shared/Version/Version.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "Kestrune/Sys/Fatal.h"

namespace Version {

int ScanVersionParts(const char* text, int32_t parts[4]) {
  if (!text) return 0;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return i;
      ++p;
    }
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return i;
    // The magnitude is kept in 64 bits and checked after every digit, so a long run never overflows.
    int64_t value = 0;
    // The negative range reaches one further, so -2147483648 is accepted while 2147483648 ends the
    // scan.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + (*p - '0');
      if (value > limit) return i;
      ++p;
    }
    parts[i] = static_cast<int32_t>(negative ? -value : value);
  }
  return 4;
}

VersionNumber::VersionNumber() { Clear(k_invalidValue); }

VersionNumber::VersionNumber(const VersionNumber& other)
    : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {
  std::memcpy(parts_, other.parts_, sizeof parts_);
}

VersionNumber& VersionNumber::operator=(const VersionNumber& other) {
  if (this != &other) {
    std::memcpy(parts_, other.parts_, sizeof parts_);
    text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
  }
  return *this;
}

VersionNumber::~VersionNumber() = default;

// Sets the four parts and leaves text_ as it is.
void VersionNumber::Clear(int32_t clearTo) {
  if (!(clearTo >= 0 || clearTo == k_invalidValue)) {
    Kestrune::Debug::Assert("clearTo >= 0 || clearTo == k_invalidValue", __FILE__, __LINE__);
  }
  for (int32_t& part : parts_) part = clearTo;
}

namespace {
void CheckIndex(int index) {
  if (!(index >= 0)) Kestrune::Debug::Assert("index >= 0", __FILE__, __LINE__);
  if (!(index < VersionNumber::Size())) Kestrune::Debug::Assert("index < Size()", __FILE__, __LINE__);
}
}  // namespace

int32_t VersionNumber::operator[](int index) const {
  CheckIndex(index);
  return parts_[index];
}

int32_t& VersionNumber::operator[](int index) {
  CheckIndex(index);
  return parts_[index];
}

VersionNumber& VersionNumber::CopyParts(const VersionNumber& other) {
  for (int i = 0; i < Size(); ++i) (*this)[i] = other[i];
  return *this;
}

// A function-local static is built on the first call, so this can be used while other static
// objects are still being set up.
const VersionNumber& InvalidVersion() {
  static const VersionNumber invalid;
  return invalid;
}

namespace {
// Built before main, as every failed parse copies it.
[[maybe_unused]] const VersionNumber& g_invalidAtStart = InvalidVersion();
}  // namespace

VersionNumber VersionNumber::Parse(const char* text) {
  VersionNumber result;
  if (!text || !*text) return result.CopyParts(InvalidVersion());
  int32_t parts[4] = {0, 0, 0, 0};
  if (ScanVersionParts(text, parts) < 4) return result.CopyParts(InvalidVersion());
  // The scan accepts signs, so "1.-2.3.4" yields four parts and is turned down here.
  for (int32_t part : parts) {
    if (part < 0) return result.CopyParts(InvalidVersion());
  }
  for (int i = 0; i < 4; ++i) result[i] = parts[i];
  return result;
}

ProductCode::ProductCode() : chars_(4, '\0') {}

ProductCode::ProductCode(const std::string& s) : chars_(4, '\0') {
  for (size_t i = 0; i < 4 && i < s.size(); ++i) chars_[i] = s[i];
}

ProductCode::ProductCode(const char* s) : chars_(4, '\0') {
  for (size_t i = 0; s && i < 4 && s[i]; ++i) chars_[i] = s[i];
}

int32_t ProductCode::ToInteger() const {
  // Each character is widened as a signed byte before the shift, so a byte of 0x80 or above in
  // positions 1 to 3 sets every bit above its own; order and equality use this value unchanged.
  uint32_t value = 0;
  // The first character lands in the top byte: "abcd" gives 0x61626364.
  for (size_t i = 0; i < 4; ++i) {
    const int32_t c = static_cast<signed char>(chars_[i]);
    value |= static_cast<uint32_t>(c) << (8 * (3 - i));
  }
  return static_cast<int32_t>(value);
}

std::string ProductCode::ToString() const {
  std::string out;
  for (char c : chars_) {
    if (c) out.push_back(c);
  }
  return out;
}

// A NUL in the stored code ends the comparison as a match, so the code "ab" matches "abcd", while
// the code "abcd" does not match "ab". An s shorter than the code differs at its own NUL, which
// returns before anything beyond it is read.
bool ProductCode::Matches(const char* s) const {
  if (!s) s = "";
  if (std::strlen(s) > 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (chars_[i] == '\0') return true;
    if (chars_[i] != s[i]) return false;
  }
  return true;
}

bool SameFourCharCode(const ProductCode& a, const ProductCode& b) { return a.ToInteger() == b.ToInteger(); }

ComponentRecord::ComponentRecord(const ProductCode& program_, const ProductCode& component_, const std::string& path_,
                                 const std::string& version_)
    : program(program_), component(component_), path(path_), version(version_) {}

}  // namespace Version
