// Log channels: plain text logs without levels. A caller names a numbered channel and a log file and
// writes a line; the file is opened on first use (up to 16 stay open), every line gets the time of
// day in front, a header is written when a file is started or re-created, and a background thread
// closes files that have been open or idle too long.
//
// Channel 0 holds the defaults of every channel: mode "a", the start and date headers, a time
// prefix, at most 30 s open and 15 s idle, and the log root as its folder (the user's state folder,
// $XDG_STATE_HOME or ~/.local/state, with "Kestrune/" below it; the folder beside the application
// when no home is known). Relative file names are placed under the folder and their missing folders
// are created; a name may hold "%T" (the log start time), "%Y" (the start date) and "%%".
//
// Every line is flushed to its file when written (no fsync), so the last lines before a crash are on
// disk. Nothing here reports an error: a line that cannot be written is dropped.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace Kestrune::Log {

// Makes a header text in a block of Kestrune::Memory::RawAllocate (released with FreePlain once
// written); null writes no header.
using HeaderMaker = char* (*)();

// Options of SetOption; the value is cast to uintptr_t (texts and makers as pointers).
enum Option : uint32_t {
  kOptionOpenMode = 0,         // const char*, kept by the caller, given to fopen
  kOptionNewFileHeader = 1,    // HeaderMaker
  kOptionRecreatedHeader = 2,  // HeaderMaker
  kOptionDisabled = 3,         // 0 or 1
  kOptionNoTimePrefix = 4,     // 0 or 1
  kOptionMaxOpenTime = 5,      // milliseconds
  kOptionMaxIdleTime = 6,      // milliseconds
  kOptionFolder = 7,           // const char*, copied
};

constexpr uint32_t kMaxOpenFiles = 16;
// Channels at or above this number are refused (nothing is written).
constexpr uint32_t kMaxChannels = 65536;

// Writes one formatted text (no newline is added) to the file, unless the channel or channel 0 is
// disabled.
void Write(uint32_t channel, const char* fileName, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void Printf(uint32_t channel, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sets one field of the channel's record; unknown options are ignored.
void SetOption(uint32_t channel, uint32_t option, uintptr_t value);
// Starts the log system on first use, takes its (recursive) lock and makes sure the channel has a
// record. false, without the lock, once the log system has shut down or when it cannot start.
bool Lock(uint32_t channel);
// Releases the lock Lock took.
void Unlock();
// Stops the flush thread, closes every file and releases the state; every later call writes nothing.
// The module shutdown of "Kestrune::Log".
void Shutdown();

namespace Testing {
// The millisecond clock of the slots and the flush thread (null: Kestrune::Time::GetMilliseconds).
using MillisecondClock = uint32_t (*)();
void SetClock(MillisecondClock clock);
// Checks the flush thread has made (each closes the idle files).
uint32_t FlushCheckCount();
// Whether the file is open in a slot right now.
bool IsOpen(const char* fileName);
// Shuts the log system down when it runs and forgets the shut-down, so the next use starts it afresh
// with default channels (reading the log root again).
void Reset();
}  // namespace Testing

}  // namespace Kestrune::Log
