/*
 * Turns brace-token texts into what a user or a connected launcher reads. The variadic calls hand
 * their arguments to the checked formatter and pass the result through one boundary check, so a
 * cut text still ends on a whole UTF-8 character. Progress texts and launcher errors are built on
 * top of these calls. Nothing is kept here between calls.
 */
#include "FrontEnd/Localize.h"

#include <cstdarg>

#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"

namespace {

// The formatter cuts at a byte count: a character it cut through is dropped whole.
std::string AtCharacterBoundary(std::string text) {
  // A text shorter than the limit was not cut by the formatter, so only one that fills it is
  // examined.
  if (text.size() < kLocalizedTextMaxBytes) return text;
  return CutAtCharacter(text, kLocalizedTextMaxBytes);
}

// Length of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead of a longer one).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string CutAtCharacter(const std::string& text, size_t maxBytes) {
  size_t end = text.size() < maxBytes ? text.size() : maxBytes;
  // Find the lead byte of the last character in the prefix (at most three continuation bytes back).
  size_t lead = end;
  // Example: "é" is C3 A9. With maxBytes 1 the walk stops at C3, which needs 2 bytes where 1 is
  // left, so the result is empty; with maxBytes 2 it fits and stays.
  while (lead > 0 && end - lead < 4) {
    --lead;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
  }
  if (lead < end && (static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80 &&
      lead + SequenceLength(static_cast<unsigned char>(text[lead])) > end) {
    end = lead;
  }
  return text.substr(0, end);
}

std::string LocalizeFormat(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string result = VFormatLocalizedString(text, args);
  va_end(args);
  return AtCharacterBoundary(std::move(result));
}

std::string LocalizedNSString(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string result = VFormatLocalizedString(text, args);
  va_end(args);
  return AtCharacterBoundary(std::move(result));
}

std::string LocalizeWithText(const std::string& format, const std::string& text) {
  const std::string localized = GetInstallerLocalization().Expand(format);
  std::string result;
  if (!FormatCheckedText(result, localized.c_str(), "%s", text.c_str())) {
    return AtCharacterBoundary(text.substr(0, kLocalizedTextMaxBytes));
  }
  return AtCharacterBoundary(std::move(result));
}

std::string StripMnemonic(const std::string& text) {
  const size_t amp = text.find('&');
  if (amp == std::string::npos) return text;
  std::string result = text;
  // A group at the very start of the title keeps its parentheses.
  if (amp > 1 && text[amp - 1] == '(' && amp + 2 < text.size() && text[amp + 2] == ')') {
    // "Install (&I)" has amp at 9, so four characters from 8 go and the space before them stays;
    // "(&I)" has amp at 1 and becomes "(I)".
    result.erase(amp - 1, 4);
  } else {
    result.erase(amp, 1);
  }
  return result;
}

std::string ProgressSheetText(const std::string& text, const std::string& format) {
  return format.empty() ? text : LocalizeWithText(format, text);
}

int32_t ProgressPercent(float fraction) {
  const float scaled = fraction * 100.0f + 0.499999f;
  // Written as a negation so that NaN also gives 0.
  if (!(scaled > 0.0f)) return 0;
  // The largest float below 2^31: converting a float beyond the range of int32_t is undefined, so
  // such values never reach the cast.
  if (scaled >= 2147483520.0f) return INT32_MAX;
  return static_cast<int32_t>(scaled);
}

LauncherErrorMessage ComposeLauncherErrorMessage(const InstallerStatusList& statuses, const char* message,
                                                 const char* secondButton, bool stopRequested) {
  LauncherErrorMessage out;
  out.text = message != nullptr ? message : "";
  out.text += "||";
  for (const InstallerStatus& status : statuses) {
    if (status.message.empty()) continue;
    out.text += FormatString("%s\n", status.message.c_str());
  }
  out.kind = stopRequested ? 3 : 1;
  // The button is recognised by its text alone, so the caller must pass the title as localised,
  // with any '&' still in it.
  out.repairOffered = secondButton != nullptr && LocalizeFormat("{RepairButton}") == secondButton;
  return out;
}

bool TellLauncherOfError(const InstallerStatusList& statuses, const char* message, const char* secondButton) {
  InstallerEngine& engine = GetInstallerEngine();
  InstallerCommClient* client = engine.GetCommClient();
  if (!engine.IsLauncherConnected() || client == nullptr) return false;
  const LauncherErrorMessage sent =
      ComposeLauncherErrorMessage(statuses, message, secondButton, engine.IsStopRequested());
  (void)client->SendMessage(sent.text.c_str(), sent.kind, sent.repairOffered, InstallerStatus::Action::None());
  // True means that the launcher was connected and the send was tried; its result is not looked
  // at.
  return true;
}
