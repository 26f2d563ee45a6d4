// What a failed decompression tells the dispatch about its cause: a codec that stopped because its output
// was full (the block may well be sound, and expand further in a larger output) says so here, on the
// calling thread.
#pragma once

namespace System_SComp::Internal {

void NoteOutputFull();
// Clears the note and returns whether it was set.
bool TakeOutputFull();

}  // namespace System_SComp::Internal
