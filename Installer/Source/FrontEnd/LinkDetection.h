// Web, ftp and mail addresses in a formatted text become links.
//
// The text is taken word by word (a word is a run of characters other than white space and line
// breaks). A word containing "://" is its own address, a word starting with "www." or "ftp." gets
// "http://" or "ftp://" in front, a word starting with "mailto:" is its own address. The word becomes
// a link (underlined, blue) only when its address is a valid address with the scheme http, https, ftp
// or mailto: status messages carry text from archives and paths, and a link must never hand the
// desktop a local file or a program's own scheme.
#pragma once

#include <string>

#include "Platform/UI/RichTextView.h"

// The colour of detected links.
inline constexpr Kestrune::UI::Color kDetectedLinkColor{0.0, 0.0, 1.0, 1.0};

// The address a word links to; empty when the word stays plain text.
std::string LinkAddressForWord(const std::string& word);

// detectURLs: gives every linkable word of the text the link attributes; returns the text.
Kestrune::UI::RichText& DetectURLs(Kestrune::UI::RichText& text);
