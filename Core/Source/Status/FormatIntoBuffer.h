// The installer's one small formatter: printf-style formatting into a 1024-byte buffer. The core
// library's POSIX layer, the archive library (every text it pushes on the error chain) and the
// streaming read path build their messages with it, as do the detail texts of status records.
#pragma once

#include <cstdarg>
#include <cstdint>

// Capacity of the buffer FormatIntoBuffer1024 writes: at most 1023 characters and the terminator.
inline constexpr uint32_t kFormatBufferSize = 1024;

// Formats the arguments into buffer, which must hold kFormatBufferSize bytes, through
// Kestrune::String::VFormat. The buffer is always terminated; longer results are cut to their first
// 1023 characters. Returns VFormat's result (the length the whole text would have had). Never fails.
int FormatIntoBuffer1024(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with a va_list.
int VFormatIntoBuffer1024(char* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
