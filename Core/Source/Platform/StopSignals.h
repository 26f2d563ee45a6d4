// The signals with which a user or a service manager asks a program to stop (SIGINT, a terminal's
// Ctrl-C, and SIGTERM), turned into calls on a thread of their own instead of ending the process.
#pragma once

namespace Kestrune::Platform {

// Receives the signal number, on the watching thread.
using StopSignalHandler = void (*)(int signal);

// Catches SIGINT and SIGTERM sent to the process: the signal handler only writes the signal's number
// to a pipe, and a detached thread reads it and calls the handler, once per delivery (signals of one
// kind pending together arrive as one). A stop signal that is pending when the watch begins (a program
// may block both signals first thing, BlockStopSignals, so that an early stop waits for the handler)
// reaches the handler too. The calling thread and the threads it starts afterwards block
// both signals, so they reach the watching thread (or a thread that a library started before, where
// the handler runs too) and never interrupt the program's own waits: call it on the main thread before
// the program starts threads. Programs started through SpawnProcess get an empty signal mask. Once per
// process; false when the pipe or the thread could not be made, or when called again (the signals then
// keep what they did).
bool WatchStopSignals(StopSignalHandler handler);
// Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it starts), so that a stop
// that comes before WatchStopSignals waits for it instead of ending the process. Safe before the
// program's own initialisation (from its pre-initialisation array).
void BlockStopSignals();
// Ends the calls of the handler, for a program that is about to tear down what its handler uses:
// returns once a call under way has returned, and no call starts afterwards. The signals stay caught:
// each one that arrives later is counted as handled and changes nothing else.
void EndStopSignalWatch();
// How many stop signals the handler has finished with since the watch began.
unsigned long StopSignalsHandled();

}  // namespace Kestrune::Platform
