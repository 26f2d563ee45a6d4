/*
 * Gathers text in a fixed buffer and hands it to InstallerFile::Overwrite in blocks. WriteLine
 * goes through Write, which calls Flush when the buffer fills or a text does not fit. The first
 * failed block stays in failure_ until Create, a successful Open or Close resets it.
 */
#include "Foundation/LineWriter.h"

#include <cstring>

#include "Kestrune/Vekka/IO/IOUnit.h"

// The base destructor's Close knows nothing of the buffer, so the flush has to happen here.
LineWriter::~LineWriter() { Close(); }

// Drops text still buffered, so call Close first to keep it.
InstallerStatus LineWriter::Create(const char* path) {
  used_ = 0;
  failure_ = InstallerStatus();
  return InstallerFile::Create(path);
}

InstallerStatus LineWriter::Open(const char* path) {
  InstallerStatus status = InstallerFile::Open(path);
  if (status.code <= StatusWarning) failure_ = InstallerStatus();
  // Method 2 counts from the file's end.
  if (status.code <= StatusWarning) SFileSetFilePointer(handle_, 0, nullptr, 2);
  return status;
}

InstallerStatus LineWriter::Written(InstallerStatus status) {
  if (status.IsError() && !failure_.IsError()) failure_ = status;
  return status;
}

InstallerStatus LineWriter::Write(const std::string& text) {
  if (failure_.IsError()) return failure_;
  const size_t room = kBufferSize - used_;
  if (text.size() <= room) {
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += static_cast<uint32_t>(text.size());
    // With 4,090 bytes buffered, a 6-byte text is copied and flushed at once; a 7-byte text takes
    // the path below.
    return used_ >= kBufferSize ? Flush() : InstallerStatus();
  }
  if (!IsOpen()) {
    // Nothing to write to: keep what fits, as the buffer keeps text until a file is open.
    std::memcpy(buffer_ + used_, text.data(), room);
    used_ = kBufferSize;
    return InstallerStatus();
  }
  // Too long for the buffer's room: what is buffered goes first, then the text straight to the file.
  InstallerStatus result = Flush();
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const uint32_t piece = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    KeepWorstStatus(result, Written(Overwrite(piece, data)));
    if (result.IsError()) break;
    data += piece;
    left -= piece;
  }
  return result;
}

InstallerStatus LineWriter::WriteLine(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  return Write(line);
}

InstallerStatus LineWriter::Flush() {
  if (failure_.IsError()) {
    used_ = 0;
    return failure_;
  }
  if (!IsOpen() || used_ == 0) return InstallerStatus();
  const uint32_t count = used_;
  used_ = 0;  // emptied whatever the write's result
  return Written(Overwrite(count, buffer_));
}

InstallerStatus LineWriter::Close() {
  InstallerStatus result = Flush();
  KeepWorstStatus(result, InstallerFile::Close());
  failure_ = InstallerStatus();
  return result;
}
