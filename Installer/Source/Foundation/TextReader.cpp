/*
 * Walks a cursor through bytes the caller owns, cutting out tokens and lines. Every read of a byte
 * is preceded by a test against the size, so the position stops at the size at the latest.
 */
#include "Foundation/TextReader.h"

namespace {

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\0'; }

// The C locale's space class; bytes of 0x80 and above are never white space.
bool IsWhiteSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

InstallerStatus TextReader::Attach(const void* data, uint32_t size) {
  data_ = static_cast<const uint8_t*>(data);
  size_ = data_ ? size : 0;
  position_ = 0;
  return InstallerStatus();
}

void TextReader::SkipBlanks() {
  while (position_ < size_ && IsBlank(data_[position_])) ++position_;
}

std::string TextReader::ReadToken() {
  // Marks where the token begins: for "ab  c" the result is "ab" and the position ends at 4, on
  // the c.
  const uint32_t start = position_;
  while (position_ < size_ && data_[position_] != '\0' && !IsWhiteSpace(data_[position_])) ++position_;
  std::string token(reinterpret_cast<const char*>(data_) + start, position_ - start);
  SkipBlanks();
  return token;
}

std::string TextReader::ReadLine() {
  if (AtEnd()) return std::string();
  const uint32_t start = position_;
  while (position_ < size_ && data_[position_] != '\r' && data_[position_] != '\n') ++position_;
  std::string line(reinterpret_cast<const char*>(data_) + start, position_ - start);
  if (position_ < size_) {
    // CR LF is one line end; stepping over the CR alone would make the next call return an extra
    // empty line.
    if (data_[position_] == '\r' && position_ + 1 < size_ && data_[position_ + 1] == '\n') {
      position_ += 2;
    } else {
      ++position_;
    }
  }
  return line;
}
