// LineWriter: an InstallerFile that collects text in a 4,096-byte buffer and writes it in blocks, so
// that many short lines cost few writes. WriteLine ends every line with CR LF.
//
// The buffer never grows: a text that does not fit in its room is written after the buffer has been
// flushed, straight to the file. A writer with no open file keeps what fits in the buffer and reports
// success; that text is lost when the writer is destroyed.
//
// A block write that fails leaves a hole in the file: from then on every write, flush and the close
// report that failure (the text is dropped), until the writer creates or opens a file again.
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/InstallerFile.h"

class LineWriter : public InstallerFile {
 public:
  static constexpr uint32_t kBufferSize = 4096;

  LineWriter() = default;
  // Close, its status dropped.
  ~LineWriter();

  // Creates (empties) the file, as InstallerFile::Create; an earlier failure is forgotten.
  InstallerStatus Create(const char* path);
  // Opens an existing file and moves to its end, so that writing appends; an earlier failure is
  // forgotten.
  InstallerStatus Open(const char* path);

  // Appends the text to the buffer; when the buffer is then full, flushes it.
  InstallerStatus Write(const std::string& text);
  // Write of the text followed by CR LF.
  InstallerStatus WriteLine(const std::string& text);
  // Writes the buffer at the file's position and empties it whatever the result. Without an open file
  // the buffer keeps its bytes and the result is success.
  InstallerStatus Flush();
  // Flush, then InstallerFile::Close; the worse of the two statuses (a failed block write since the
  // file was opened counts).
  InstallerStatus Close();

  uint32_t GetBufferedSize() const { return used_; }

 private:
  // Keeps the first failed block write's status; every later write reports it.
  InstallerStatus Written(InstallerStatus status);

  uint32_t used_ = 0;
  InstallerStatus failure_;
  uint8_t buffer_[kBufferSize];
};
