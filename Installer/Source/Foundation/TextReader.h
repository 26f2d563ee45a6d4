// TextReader: a cursor over a text held in memory that reads blanks, tokens and lines of the
// installer's line-oriented texts (symbol-table blocks, list files loaded whole into memory).
//
// The text is bytes: it need not be terminated and may hold NUL bytes. The reader owns nothing; the
// caller keeps the text alive while the reader is used. It copies nothing but the strings it returns.
//
// Character classes:
//   blank       space, tab, NUL
//   white space space, tab, LF, VT, FF, CR (the C locale's space class; bytes of 0x80 and above never)
//   line end    CR LF, a lone CR or a lone LF
#pragma once

#include <cstdint>
#include <string>

#include "Status/InstallerStatus.h"

class TextReader {
 public:
  // No text: size 0, position 0.
  TextReader() = default;

  // Points the reader at size bytes of data and moves to position 0. Always succeeds.
  InstallerStatus Attach(const void* data, uint32_t size);

  // The position has reached the size.
  bool AtEnd() const { return position_ >= size_; }

  // Moves over blanks; stops at the first other byte or the end. Line ends are not blanks.
  void SkipBlanks();

  // The bytes up to (not including) the first white-space byte, NUL byte or the end; the position
  // moves past them and then over the blanks that follow. Empty at the end, at white space or at a NUL
  // (a NUL and the blanks after it are still skipped).
  std::string ReadToken();

  // The bytes up to (not including) the first CR or LF or the end (NUL bytes belong to the line); the
  // position moves past them and past one line end. At the end: empty, and the position stays.
  std::string ReadLine();

  uint32_t GetPosition() const { return position_; }
  uint32_t GetSize() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
};
