// Patch-on-demand: the installer mode ("optout") that applies an installed patch archive to the game's
// files ahead of use. For each installed language channel it opens the product's archives and the
// patch archive's view of the channel, loads every file the view lists through the archive library's
// patch chain, and keeps each patched result in a per-channel cache archive
// ("Data\<channel>\patch_<channel>_<build>.vka" below the source folder; "Data\patch_base_<build>.vka"
// for "base"). When every channel is done it leaves the marker "<source>lof-update-<build>.applied",
// tells a parent launcher that it has finished and ends the application.
//
// The capture: while patch-on-demand runs, the archive library's patched-data hook hands every patched
// file to PatchOnDemandWriteHook, which queues a copy of its bytes as a write job on a one-thread job
// pool; the patching thread waits for those writes after every file and before a channel's cache
// archive is closed. A file the cache archive holds already is not loaded again, so an interrupted run
// resumes where it stopped. A run in which a cache write (or the cache archive's write-back) failed
// leaves no marker, as a stopped run does.
//
// The services of the engine, the front end and the patch compiler (libraries above this one) reach it
// through PatchOnDemandCalls, which those libraries install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

namespace Kestrune::Streaming {

inline constexpr int kPatchOnDemandChannelCount = 13;
// The installed languages: up to 13 four-letter codes, each NUL-terminated in a 5-byte slot; the first
// empty slot ends the list.
struct PatchOnDemandChannels {
  char codes[kPatchOnDemandChannelCount][5] = {};
};

// A naming record of the patch compiler: a name pattern ("****" stands for the channel code), an
// optional numbered pattern (one "%d"), and the two flags its channel test reads.
struct PatchOnDemandNameRule {
  std::string pattern;
  std::string numberedPattern;
  bool localized = false;
  bool velm = false;
};

struct PatchOnDemandCalls {
  // --- Engine.
  // The text of the "optout" option ("" when not given).
  std::string (*getOptOut)() = nullptr;
  // The installer's source path, in installer form with a trailing separator.
  std::string (*getSourcePath)() = nullptr;
  bool (*isStopRequested)() = nullptr;
  void (*resetProgressRanges)() = nullptr;
  // Tells a connected parent launcher that the installer has finished (nothing without one).
  void (*reportFinished)() = nullptr;
  // Records how the run ended (the program's exit code follows it): applied, stopped, or failed.
  void (*setOutcome)(bool applied, bool stopped) = nullptr;
  // --- Front end.
  // Starts a detached thread running function(argument); false when none started.
  bool (*startThread)(void (*function)(uintptr_t), uintptr_t argument) = nullptr;
  void (*showProgressSheet)(const char* title) = nullptr;
  void (*updateProgressBar)(float fraction) = nullptr;
  void (*setProgressMessage)(const char* text) = nullptr;
  // Asks the main thread, without waiting, to end the application.
  void (*terminateApplication)() = nullptr;
  // --- Patch compiler.
  // The product's install path; a code of 3 or more when none was found.
  InstallerStatus (*findInstallPath)(std::string& installPath) = nullptr;
  // The installed languages of the install path.
  InstallerStatus (*setLanguage)(const char* installPath, PatchOnDemandChannels& out) = nullptr;
  std::vector<PatchOnDemandNameRule> (*getLocaleRecords)() = nullptr;
  std::vector<PatchOnDemandNameRule> (*getPatchArchiveRules)() = nullptr;
  int (*getPatchArchiveSlotCount)() = nullptr;
  bool (*isChannelRuleAllowed)(bool localized, bool velm, const char* channel) = nullptr;
  std::string (*substituteLocaleCode)(const std::string& pattern, const char* code) = nullptr;
};

void SetPatchOnDemandCalls(const PatchOnDemandCalls& calls);
PatchOnDemandCalls GetPatchOnDemandCalls();

struct PatchOnDemandRecord {
  std::string optionText;   // the "optout" value: "****" names the channel, the last '-' the build
  std::string installPath;  // found by the start-up check
  std::string sourcePath;   // the folder every archive name is relative to
  int32_t buildNumber = -1;
};

// The decimal number after the option text's last '-', parsed once; -1 without one, or for 0.
int32_t GetPatchBuildNumber(PatchOnDemandRecord& record);
// "Data\<channel>\patch_<channel>_<build>.vka"; "base" (any case) has no channel folder.
std::string BuildPatchArchiveName(PatchOnDemandRecord& record, const std::string& channel);
// The product's archives for the channel: the locale records' names, then the patch archive rules'
// names and numbered names (2 up to the slot count), each with the channel's code put in.
std::vector<std::string> BuildChannelArchiveNames(const char* channel);

// Once per process, when "optout" is given and the install path is found: starts the patching thread.
// An error when the mode was asked for and could not start (the install path's status, or a thread that
// could not be started): nothing runs then, and the caller ends the run.
InstallerStatus StartPatchOnDemand();
// The patching thread's work on the record (owned; deleted at the end): every channel, the marker, the
// launcher's report and the end of the application. Tests run it on a thread of their own.
void PatchOnDemandThread(PatchOnDemandRecord* record);

// The cache archive of the channel being patched; 0 between channels.
ArchiveHandle GetPatchOnDemandCacheArchive();
// The archive library's patched-data hook while patch-on-demand runs.
void PatchOnDemandWriteHook(const void* data, uint64_t size, IOUnit* deltaUnit, const uint8_t* targetMD5);

// Lets StartPatchOnDemand run again (tests).
void ResetPatchOnDemandForTesting();

}  // namespace Kestrune::Streaming
