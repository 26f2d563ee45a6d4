// The text format of the registry emulation's preference files.
//
// A file is a sequence of two-line records, each line ended by one line feed, with no header, trailer
// or blank lines. Line 1 is a type character ('#' a 32-bit number, '$' a string, '@' byte data) and the
// entry name; line 2 is the number in signed decimal, or the string's or data's bytes escaped:
// bytes 0x20-0x7F other than '%' stand for themselves, "%%" is one '%', and any other byte opens a run
// "%HH...%" of upper-case hexadecimal pairs. Inside a run a plain byte stays hexadecimal unless it and
// the byte after it (if any) are both plain, so a run never ends just before a byte that needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace SRegPrefs {

enum RecordType : char {
  kTypeDword = '#',
  kTypeString = '$',
  kTypeData = '@',
};

// Appends the escaped form of the bytes and the line feed to out.
void AppendEscapedLine(std::string& out, const uint8_t* data, size_t size);
// Appends one record: "%c%s\n" and the value line. A DWORD is written as "%d".
void AppendDwordRecord(std::string& out, std::string_view name, uint32_t value);
void AppendBytesRecord(std::string& out, char type, std::string_view name, const uint8_t* data, size_t size);

// Decodes one escaped value (without its line feed).
std::string UnescapeValue(std::string_view line);

// One record read from a file: the type character as found, the entry name, and for '#' the number,
// otherwise the decoded bytes (a string's terminator is not included).
struct Record {
  char type;
  std::string_view name;
  uint32_t dword;
  std::string bytes;
};

// Reads the records of a file's text in order and calls onRecord for each (return false to stop). A
// record cut off before its name's line feed ends the reading. Records of another type character are
// passed on as they are (their value line read as an escaped line); the caller decides. Never reads
// outside the text.
template <class F>
void ReadRecords(std::string_view text, F&& onRecord);

// The non-template core of ReadRecords: the record at pos, pos moved past it; false at the end.
bool ReadNextRecord(std::string_view text, size_t& pos, Record& record);

template <class F>
void ReadRecords(std::string_view text, F&& onRecord) {
  size_t pos = 0;
  Record record;
  while (ReadNextRecord(text, pos, record)) {
    if (!onRecord(record)) return;
  }
}

}  // namespace SRegPrefs
