// Debugger presence and break.
#pragma once

namespace Kestrune::Platform {

// True when a tracer (debugger) is attached to this process.
bool IsDebuggerAttached();
// Stops in an attached debugger; does nothing when none is attached, so a following abort still runs.
void BreakIntoDebugger();

}  // namespace Kestrune::Platform
