/*
 * Copies text through Kestrune::String::Copy, passing the destination's size along.
 */
#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/String.h"

namespace Kestrune::Util::BufferPrivate {

void CopyText(char* dest, const char* text, uint32_t destSize) { Kestrune::String::Copy(dest, text, destSize); }

}  // namespace Kestrune::Util::BufferPrivate
