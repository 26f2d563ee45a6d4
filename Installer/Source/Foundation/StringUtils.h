// String and path utilities of the installer: formatting into a string, localised message formatting,
// the two path forms, small edits at the end of strings, field splitting and (through
// Shared/Text/Encoders.h) three encoders.
//
// Path forms: the installer writes paths with '\\' separators (the installer form) and turns them into
// the native form with '/' separators only where a path reaches the file system. Conversion is
// character by character and idempotent.
//
// Functions that take a string by non-constant reference change it in place and also return a copy of
// the result. None keeps state; all are reentrant.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Text/Encoders.h"

// Capacity of the buffers FormatString and FormatLocalizedString format into: results hold at most
// 4095 characters and are cut there.
inline constexpr uint32_t kFormatStringBufferSize = 4096;

// The arguments formatted into a 4096-byte buffer by Kestrune::String::VFormat (which counts only the
// first 2047 characters of the format).
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatString(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A user-facing message: the format's brace-delimited tokens are first expanded through the
// localisation table (GetInstallerLocalization()), then the arguments are formatted into the expanded
// text as by FormatString.
//
// Localised texts come from install media, patch archives and the command line, so they are checked
// before they are used as a format: the expanded text is accepted only when its conversions match
// those of the format as written here (the same count and, argument by argument, the same kind of
// value; "%n" never). Otherwise the arguments are formatted into the format as written, whose
// conversions the compiler has checked against the arguments.
std::string FormatLocalizedString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatLocalizedString(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A text from outside (a localised text) formatted with the arguments of reference, a format the
// compiler checked against them, into a 4096-byte buffer as by FormatString. The text is checked as
// the core formatter will read it (its "%I64" rewritten to "%ll" first), and only when it consumes the
// same arguments as reference is it used: true with the result in out. False, leaving out alone and
// the arguments unread, otherwise.
bool FormatCheckedText(std::string& out, const char* text, const char* reference, ...);
bool VFormatCheckedText(std::string& out, const char* text, const char* reference, va_list args);

// A copy with every '\\' turned into '/'.
std::string ToNativePath(const std::string& path);
// A copy with every '/' turned into '\\'.
std::string ToInstallerPath(const std::string& path);

// The root prefix of the path in native form (Kestrune::File::GetRootLength characters): "/" for an
// absolute path, "/Volumes/<name>/" for a path on a mounted volume; "<unknown>" for a relative or
// empty path.
std::string GetVolumeRoot(const std::string& path);

// Removes every trailing '\\' and '/'.
std::string StripTrailingSeparators(std::string& text);
// Removes every trailing occurrence of c.
std::string StripTrailingChars(std::string& text, char c);
// Appends c unless the text already ends with it (an empty text gets it).
std::string AppendCharIfMissing(std::string& text, char c);
// Each byte through the C library's toupper.
std::string ToUpper(std::string& text);

// The field after the index-th delimiter (index from 0), up to the next delimiter or the end; empty
// when the text has fewer delimiters than the index (or a negative index, or a null text).
std::string GetDelimitedField(const char* text, char delimiter, int index);
// Appends every non-empty field of the text to fields; returns the vector's new size.
int SplitString(const std::string& text, char delimiter, std::vector<std::string>& fields);

// "--" for 0 bytes when dashForZero is set; otherwise the localised "{%.1fMB}" text of the decimal
// megabytes up to 999,999,999 bytes, and the "{%.1fGB}" text of the decimal gigabytes above.
std::string FormatByteSize(uint64_t bytes, bool dashForZero);

// The localised text of the key "Pretty_<name>", with the name as its first argument.
std::string GetPrettyText(const char* name);
