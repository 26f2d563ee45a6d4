// Text utilities of the windowed front end: every text a window shows is a brace-token text of the
// localisation table, expanded and formatted here; button titles lose their accelerator marker.
//
// Localised texts come from install media and patch archives, so they are formats from outside: they
// go through the installer's checked formatter (a translation whose conversions do not match the
// arguments of the call is not used; "%n" never is). Results are cut on a character boundary.
//
// The text a launcher receives in place of an error sheet is composed here too, for both front ends.
#pragma once

#include <cstdint>
#include <string>

#include "Engine/FrontEndBridge.h"

// The most bytes a formatted text holds (the formatting buffer of 4,096 bytes less its terminator).
inline constexpr size_t kLocalizedTextMaxBytes = 4095;

// The text expanded through the installer's localisation table and used as the format of the
// arguments (checked). At most kLocalizedTextMaxBytes bytes, never ending inside a character.
std::string LocalizeFormat(const char* text, ...) __attribute__((format(printf, 1, 2)));
// The same, as the text a window shows.
std::string LocalizedNSString(const char* text, ...) __attribute__((format(printf, 1, 2)));

// The localised form of format with text as its one string argument ("{Installing%s}" and a file
// name). When the localised form is not a format of exactly one string, the text is shown as it is.
std::string LocalizeWithText(const std::string& format, const std::string& text);

// The progress text both front ends show and relay to the launcher: the text alone, or the localised
// format with it ("{Installing%s}" and a file name) when the engine gives one.
std::string ProgressSheetText(const std::string& text, const std::string& format);

// The percent of a progress fraction that the title shows and the launcher is sent: the integer part
// of f x 100 + 0.499999 in single precision (an exact half rounds down), 0 for nothing or less.
int32_t ProgressPercent(float fraction);

// A button title without its accelerator marker: of the first '&', a group "(&X)" that does not start
// the title is removed whole, otherwise only the '&'. Titles without '&' stay as they are.
std::string StripMnemonic(const std::string& text);

// The longest prefix of at most maxBytes bytes that does not end inside a UTF-8 character.
std::string CutAtCharacter(const std::string& text, size_t maxBytes);

// What a launcher is sent in place of an error sheet: the message, "||", and each non-empty status
// message followed by a line feed; kind 3 when a stop was requested, else 1; the repair flag when
// the second button's text is the localised repair button's.
struct LauncherErrorMessage {
  std::string text;
  int32_t kind = 1;
  bool repairOffered = false;
};
LauncherErrorMessage ComposeLauncherErrorMessage(const InstallerStatusList& statuses, const char* message,
                                                 const char* secondButton, bool stopRequested);

// While the launcher is connected: sends it the error (no action) and returns true. Otherwise false,
// and nothing is sent.
bool TellLauncherOfError(const InstallerStatusList& statuses, const char* message, const char* secondButton);
