// The signals with which a user or a service manager asks a program to stop (SIGINT, a terminal's
// Ctrl-C, and SIGTERM), turned into calls on a thread of their own instead of ending the process.
#pragma once

namespace Kestrune::Platform {

// Receives the signal number, on the watching thread.
using StopSignalHandler = void (*)(int signal);

// Catches SIGINT and SIGTERM sent to the process: the signal handler only writes the signal's number
// to a pipe, and a detached thread reads it and calls the handler, once per delivery (signals of one
// kind pending together arrive as one). The calling thread and the threads it starts afterwards block
// both signals, so they reach the watching thread (or a thread that a library started before, where
// the handler runs too) and never interrupt the program's own waits: call it on the main thread before
// the program starts threads. Programs started through SpawnProcess get an empty signal mask. Once per
// process; false when the pipe or the thread could not be made, or when called again (the signals then
// keep what they did).
bool WatchStopSignals(StopSignalHandler handler);
// How many stop signals the handler has finished with since the watch began.
unsigned long StopSignalsHandled();

}  // namespace Kestrune::Platform
