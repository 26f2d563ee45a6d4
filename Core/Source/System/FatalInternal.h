// Shared by the fatal report and the crash handler: a bounded text builder that is safe in a signal
// handler (no locale, no allocation, no stdio) and the report's process-wide words.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kestrune/Sys/Fatal.h"

namespace Kestrune::Debug::Internal {

// Appends behind the terminated text held in a buffer of size bytes; the result always stays
// terminated and within the buffer (what does not fit is dropped).
class TextBuilder {
 public:
  TextBuilder(char* buffer, uint32_t size) : buffer_(buffer), size_(size), length_(0) {
    while (length_ + 1 < size_ && buffer_[length_]) ++length_;
    if (size_) buffer_[length_] = '\0';
  }
  TextBuilder& Text(const char* text, uint32_t limit = UINT32_MAX) {
    if (!text) return *this;
    for (uint32_t i = 0; text[i] && i < limit && length_ + 1 < size_; ++i) buffer_[length_++] = text[i];
    if (size_) buffer_[length_] = '\0';
    return *this;
  }
  TextBuilder& Char(char c) {
    char t[2] = {c, '\0'};
    return Text(t);
  }
  // Decimal, at least `width` digits (zero-padded).
  TextBuilder& Unsigned(uint64_t value, uint32_t width = 1) {
    char digits[24];
    uint32_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value && n < sizeof digits);
    while (n < width && n < sizeof digits) digits[n++] = '0';
    char out[25];
    for (uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return Text(out);
  }
  TextBuilder& Signed(int64_t value, uint32_t width = 1) {
    if (value < 0) {
      Char('-');
      return Unsigned(static_cast<uint64_t>(-(value + 1)) + 1, width);
    }
    return Unsigned(static_cast<uint64_t>(value), width);
  }
  // Lower-case hexadecimal, at least `width` digits.
  TextBuilder& Hex(uint64_t value, uint32_t width) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[17];
    uint32_t n = 0;
    do {
      digits[n++] = kDigits[value & 0xF];
      value >>= 4;
    } while (value && n < 16);
    while (n < width && n < 16) digits[n++] = '0';
    char out[17];
    for (uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return Text(out);
  }
  uint32_t Length() const { return length_; }

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t length_;
};

// The thread making a report right now (0 when none): a fault on that thread ends the process at once.
extern std::atomic<int32_t> gReportingThread;
// Gives the claimed record back (the exception handler, after a report that returned).
void ReleaseFatalRecord();

}  // namespace Kestrune::Debug::Internal
