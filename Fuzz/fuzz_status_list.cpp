// Fuzz target: the error sheet's list composed from arbitrary status texts, and link detection over
// arbitrary text. The input is lines: the first byte of each line gives the status code (byte - '0'),
// the rest is its message. Checked: the list's text is the messages with their blanks and separators,
// every link is an address the desktop may be handed, and link detection keeps the text as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FrontEnd/ErrorSheet.h"
#include "FrontEnd/LinkDetection.h"
#include "Platform/UI/OpenExternal.h"

namespace {

void CheckLinks(const Kestrune::UI::RichText& text) {
  for (const Kestrune::UI::RichTextRun& run : text.Runs()) {
    if (!run.attributes.link.empty() && !Kestrune::UI::IsExternalAddressAllowed(run.attributes.link)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  Kestrune::UI::RichText whole;
  whole.Append(input);
  DetectURLs(whole);
  if (whole.Characters() != input) abort();
  CheckLinks(whole);

  InstallerStatusList statuses;
  std::string expected;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    if (end > start) {
      const int code = static_cast<unsigned char>(input[start]) - '0';
      const std::string message = input.substr(start + 1, end - start - 1);
      statuses.emplace_back(code, message, InstallerStatus::Action());
      if (!message.empty()) expected += " " + message + "\n\n";
    }
    start = end + 1;
  }
  if (!expected.empty()) expected.pop_back();
  const Kestrune::UI::RichText list = ErrorSheet::ComposeList(statuses, nullptr);
  if (list.Characters() != expected) abort();
  CheckLinks(list);
  return 0;
}
