// Lines for the person at the program's standard error: the libraries' notices and the program's own
// errors all go through here, never straight to stderr. A front end that keeps a line of its own on the
// terminal (the headless progress line) installs a writer, which clears that line first and then
// writes the text, so that the two never run into each other.
#pragma once

namespace Kestrune::Platform {

// Writes text (whole lines, with their line feeds) to the standard error, through the writer when one
// is installed.
void WriteStandardError(const char* text);
// The same, formatted as printf does.
void PrintStandardError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text to the standard error; called for every line while installed.
using StandardErrorWriter = void (*)(const char* text, void* context);
// Installs the writer (null: straight to the standard error again); returns the writer before. A
// writer is removed before what its context names goes away; a line being written meanwhile finishes
// first.
StandardErrorWriter SetStandardErrorWriter(StandardErrorWriter writer, void* context);

}  // namespace Kestrune::Platform
