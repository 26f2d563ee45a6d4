/*
 * Formats printf-style text into a caller's buffer by handing Kestrune::String::VFormat the fixed
 * capacity; the variadic entry only wraps the va_list one.
 */
#include "Status/FormatIntoBuffer.h"

#include "Kestrune/Sys/String.h"

int VFormatIntoBuffer1024(char* buffer, const char* format, va_list args) {
  return Kestrune::String::VFormat(buffer, kFormatBufferSize, format, args);
}

int FormatIntoBuffer1024(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = VFormatIntoBuffer1024(buffer, format, args);
  va_end(args);
  return result;
}
