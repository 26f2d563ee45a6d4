/*
 * Formats the error for an unmatched name in a stack buffer; a null name appears as empty quotes.
 */
#include "Engine/AttributeParser.h"

#include "Kestrune/Sys/String.h"

InstallerStatus MakeUnrecognizedAttributeStatus(const char* name) {
  char text[4096];
  Kestrune::String::Format(text, sizeof(text), "Unrecognized attribute \"%s\". (AttributeParser::Parse)",
                           name != nullptr ? name : "");
  return InstallerStatus(text);
}
