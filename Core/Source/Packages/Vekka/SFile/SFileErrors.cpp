/*
 * Keeps a last error code for each thread and turns formatted messages into archive-category
 * records on the file layer's error chain. ReportError sets the code and pushes a record,
 * PushError pushes without touching the code, and both format through VPush.
 * LastErrorIsStoredFormTooLarge later reads code and chain together.
 */
#include "Kestrune/Vekka/SFile/SFileErrors.h"

#include <cstdarg>
#include <cstring>

#include "Status/FormatIntoBuffer.h"

namespace {
thread_local uint32_t tLastError = 0;

// The format attribute needs this separate declaration, as GCC rejects it on a definition; the 0
// says the arguments come as a va_list.
void VPush(uint32_t code, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void VPush(uint32_t code, const char* format, va_list args) {
  char text[kFormatBufferSize];
  VFormatIntoBuffer1024(text, format, args);
  Kestrune::File::PushError(static_cast<int32_t>(code), text, Kestrune::File::kCategoryArchive);
}
}  // namespace

uint32_t SFileGetLastError() { return tLastError; }

namespace System_Vekka {

void SetLastError(uint32_t code) { tLastError = code; }

void ReportError(uint32_t code, const char* format, ...) {
  tLastError = code;
  if (!format) return;
  va_list args;
  va_start(args, format);
  VPush(code, format, args);
  va_end(args);
}

void PushError(uint32_t code, const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  VPush(code, format, args);
  va_end(args);
}

bool LastErrorIsStoredFormTooLarge() {
  // The code alone does not settle it, so the chain's record must also match in category, code and
  // opening text.
  if (SFileGetLastError() != kSFileErrorFileInvalid) return false;
  const Kestrune::File::ErrorRecord* record = Kestrune::File::GetErrorChain();
  return record != nullptr && record->category == Kestrune::File::kCategoryArchive &&
         record->code == static_cast<int32_t>(kSFileErrorFileInvalid) && record->text != nullptr &&
         std::strncmp(record->text, kSFileStoredFormTooLargeText, std::strlen(kSFileStoredFormTooLargeText)) == 0;
}

}  // namespace System_Vekka

namespace Kestrune::File {

bool FindErrorsByCategory(ErrorRecord* chain, uint32_t category, std::vector<ErrorRecord*>* out) {
  bool found = false;
  for (ErrorRecord* record = chain; record; record = record->previous) {
    if (record->category != category) continue;
    found = true;
    if (out) out->push_back(record);
  }
  return found;
}

}  // namespace Kestrune::File

bool NetStartup() { return true; }
