// Shared between the thread and thread-group code of the core library.
#pragma once

#include "Kestrune/Sys/Thread.h"

namespace Kestrune::Thread::Internal {

// A record with two references, state kThreadCreated and the name copied after it; null when the
// allocation fails.
ThreadRecord* NewRecord(ThreadFunction function, uintptr_t argument, const char* name);
// Thread records alive in the process (made and not yet freed), for the tests of their release.
int32_t LiveRecordCount();
// Destroys the default group, if one was made (the thread module's shutdown).
void DestroyDefaultGroup();

}  // namespace Kestrune::Thread::Internal
