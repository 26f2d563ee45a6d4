// Where a shown text that quotes a path may break its lines. The line breaking of the toolkit's text
// layout follows the general rules for text, which allow a break after every slash, so a quoted path
// whose first name does not fit on the rest of the line broke right after its opening '"/' and left the
// quote and the first slash alone at the line's end. A quoted absolute path here breaks only after its
// separators, never after the first one; a path longer than the line still breaks inside it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kestrune::UI {

// The word joiner (U+2060): it draws nothing and holds the characters on either side of it together.
inline constexpr char kPathBreakGuard[] = "\xE2\x81\xA0";

// The byte offsets (ascending) of the valid UTF-8 text before which a guard goes: every place inside a
// quoted absolute path (an opening '"' or U+201C followed by '/', up to its closing quote on the same
// line) where the layout would break other than after a separator that is not the path's first.
std::vector<size_t> PathBreakGuards(const std::string& text);

// The text with those guards put in, as a window hands it to its layout.
std::string WithPathBreaks(const std::string& text);

// The text without any guard: what a copy of the shown text gives.
std::string WithoutPathBreaks(const std::string& text);

}  // namespace Kestrune::UI
