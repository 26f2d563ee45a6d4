/*
 * Sends text for the terminal either to an installed writer or to stderr. Formatted text is built
 * first and then takes the same path as plain text. One mutex covers both writing and changing the
 * writer, so lines from several threads don't mix.
 */
#include "Platform/StandardError.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace Kestrune::Platform {
namespace {

// Held while a line is written and while the writer changes: a writer removed is no longer running.
std::mutex& WriterMutex() {
  // Never deleted, so code running during static destruction can still lock it.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
StandardErrorWriter gWriter = nullptr;
void* gContext = nullptr;

}  // namespace

void WriteStandardError(const char* text) {
  if (text == nullptr || *text == '\0') return;
  std::lock_guard<std::mutex> lock(WriterMutex());
  if (gWriter != nullptr) {
    // Runs with the mutex held: a writer that calls back into these functions would deadlock.
    gWriter(text, gContext);
    return;
  }
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void PrintStandardError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring consumes a va_list, so it works on a copy.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  WriteStandardError(text.c_str());
}

StandardErrorWriter SetStandardErrorWriter(StandardErrorWriter writer, void* context) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  const StandardErrorWriter previous = gWriter;
  gWriter = writer;
  gContext = context;
  return previous;
}

}  // namespace Kestrune::Platform
