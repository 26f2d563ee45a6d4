// Text encoders of the installer and its reports: XML escapes, percent-encoding and hexadecimal digits.
//
// Functions that take a string by non-constant reference change it in place and also return a copy of
// the result. None keeps state; all are reentrant.
#pragma once

#include <string>

// '&' -> "&amp;", '"' -> "&quot;", '<' -> "&lt;", '>' -> "&gt;"; the apostrophe and every other byte stay.
std::string EscapeXml(std::string& text);

// Percent-encoding with lower-case hexadecimal digits of every byte below 0x21, every byte of 0x80 and
// above, and of '%', '<', '>', '{', '}' and '"'.
std::string UrlEncode(std::string& text);

// Each byte as two lower-case hexadecimal digits, high digit first.
std::string HexEncode(const std::string& bytes);
