// The small value types of product detection: four-part version numbers, four-character product and
// locale codes, and the record of one detected component. None of them holds a lock or anything but
// memory; they are copied freely between threads by value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Version {

// Scans text the way sscanf reads "%d.%d.%d.%d" (white space before each number, an optional sign,
// single dots between the numbers, anything after the fourth ignored) into parts, and returns how
// many numbers were converted. A number that does not fit 32 bits is not converted and ends the scan,
// so parts from there on keep their values. A null text converts nothing.
int ScanVersionParts(const char* text, int32_t parts[4]);

class VersionNumber {
 public:
  static constexpr int32_t k_invalidValue = -1;

  VersionNumber();
  VersionNumber(const VersionNumber& other);
  VersionNumber& operator=(const VersionNumber& other);
  ~VersionNumber();

  // Sets all four parts; clearTo must be 0 or more, or k_invalidValue.
  void Clear(int32_t clearTo);
  static constexpr int Size() { return 4; }
  int32_t operator[](int index) const;
  int32_t& operator[](int index);
  // Copies the four parts of other; the texts of both stay as they are.
  VersionNumber& CopyParts(const VersionNumber& other);

  // A value from "a.b.c.d"; the invalid version when the text is null or empty, holds fewer than four
  // numbers, a number beyond 32 bits or a negative number. The text is always absent.
  static VersionNumber Parse(const char* text);

  // The optional text of the version (copied deeply with the value).
  const std::string* GetText() const { return text_.get(); }
  void SetText(const std::string& text) { text_ = std::make_unique<std::string>(text); }

 private:
  int32_t parts_[4];
  std::unique_ptr<std::string> text_;
};

// The process-wide invalid version (all parts -1, no text).
const VersionNumber& InvalidVersion();

class ProductCode {
 public:
  ProductCode();
  ProductCode(const std::string& s);  // NOLINT: codes are built from texts everywhere
  ProductCode(const char* s);         // NOLINT
  ProductCode(const ProductCode& other) = default;
  ProductCode& operator=(const ProductCode& other) = default;

  // c0 << 24 | c1 << 16 | c2 << 8 | c3 with every character taken as a signed 8-bit value.
  int32_t ToInteger() const;
  // The non-NUL characters in order.
  std::string ToString() const;
  // The code equals the start of s up to the code's first NUL; false when s is longer than four.
  bool Matches(const char* s) const;
  char operator[](int index) const { return chars_[static_cast<size_t>(index)]; }

  friend bool operator<(const ProductCode& a, const ProductCode& b) {
    return static_cast<uint32_t>(a.ToInteger()) < static_cast<uint32_t>(b.ToInteger());
  }

 private:
  std::vector<char> chars_;  // always four characters
};

// Equality of codes throughout detection: equal packed values.
bool SameFourCharCode(const ProductCode& a, const ProductCode& b);

struct ComponentRecord {
  ComponentRecord(const ProductCode& program, const ProductCode& component, const std::string& path,
                  const std::string& version);
  ComponentRecord(const ComponentRecord& other) = default;
  ComponentRecord& operator=(const ComponentRecord& other) = default;

  ProductCode program;
  ProductCode component;
  std::string path;
  std::string version;

  // Orders by program, then component; path and version take no part.
  friend bool operator<(const ComponentRecord& a, const ComponentRecord& b) {
    if (a.program < b.program) return true;
    if (!SameFourCharCode(a.program, b.program)) return false;
    return a.component < b.component;
  }
};

using ComponentRecordList = std::vector<ComponentRecord>;

}  // namespace Version

// The name the other subsystems use for code equality.
using Version::SameFourCharCode;
