// The installer's command line: long options, each taking a string, parsed once per process into a
// fixed array of option slots, and the few process-wide values that start-up works out from them.
// An option not in the table ends the parse (the options before it are kept) and is logged; the program
// checks its arguments first (CheckCommandLine) and refuses such a command line before it starts.
#pragma once

#include <popt.h>

#include <string>
#include <vector>

namespace InstallerMain {

// Option slots (the index GetOption takes). Slots the table does not name are never filled.
enum OptionSlot : int {
  kOptionPath = 1,
  kOptionConditions = 5,
  kOptionErrors = 6,
  kOptionNondestructive = 7,
  kOptionNoVerify = 8,
  kOptionForceIncremental = 9,
  kOptionExternalPatchCmd = 10,
  kOptionExternalLocalizationXml = 11,
  kOptionExternalProductDataXml = 12,
  kOptionExternalProductVariantXml = 13,
  kOptionLocale = 14,
  kOptionWeakSignatureCheck = 15,
  kOptionDestination = 16,
  kOptionSkipPostLaunch = 17,
  kOptionNoPatchNotes = 18,
  kOptionPatchList = 19,
  kOptionHiddenProcessing = 20,
  kOptionHiddenPort = 21,
  kOptionToolsPatching = 22,
  kOptionFolios = 23,
  kOptionPassthroughParams = 24,
  kOptionOptOut = 25,
  kOptionXml = 26,
  kOptionTestUI = 27,
  kOptionCancelAt = 28,
};
inline constexpr int kOptionSlotCount = 29;

// Parses the arguments (argv[0] is the program) once per process; later calls do nothing.
void ParseCommandLine(int argc, char** argv);
// What the program makes of its arguments before it does anything: go on, print the help (--help), or
// refuse them, naming the unknown option or the option without its value.
struct CommandLineCheck {
  enum Verdict { kSound, kHelp, kRefused } verdict = kSound;
  std::string problem;
};
// Checks the arguments against the option table (and "--help") without storing anything.
CommandLineCheck CheckCommandLine(int argc, char** argv);
// The help: the usage line, each option on a line of its own with what it does, examples, exit codes.
std::string CommandLineUsage(const char* program);

// What "--path" names, worked out before anything reads the medium. A folder is the medium, with or
// without its trailing '/'; a file, or a folder that holds no medium itself (an application bundle), is
// an item whose folder is the medium. The medium is there when its bootstrap archive is: the first
// "--patchlist" archive, the "--optout" archive, else "lof-final.VKA" or "lof-patch.VKA" in the medium's
// folder (the "--folios" folder when one is given) or the item's own bootstrap in its bundle.
struct SourceMediumQuery {
  std::string path;        // the "--path" value, an absolute path
  std::string folios;      // "--folios", or ""
  std::string patch;       // the first "--patchlist" value, or ""
  std::string optout;      // "--optout", or ""
};
struct SourceMedium {
  std::string item;     // the source item start-up takes (a folder medium ends with '/')
  std::string problem;  // why the path is no medium ("" when it is one), naming the path
};
SourceMedium FindSourceMedium(const SourceMediumQuery& query);
// The popt callback that collects the values of "--patchlist" (reason 2, option found).
void PatchListCallback(poptContext context, enum poptCallbackReason reason, const struct poptOption* option,
                       const char* value, const void* data);

// The slot's text; "" when unset or when the slot lies outside 0 to 28.
const char* GetOption(int slot);
// Replaces slot 1 ("--path") with a copy of the path.
void SetPathOption(const char* path);

// Native path of the folder holding the application bundle, ending with '/'.
const char* GetApplicationPath();
void SetApplicationPath(const char* path);
// Installer path of the source folder, ending with '\\'.
const char* GetSourcePath();
void SetSourcePath(const char* path);
// The install path (installer form ending with '\\'; empty until set).
std::string* GetInstallPath();
void SetInstallPath(const char* path);
bool IsAutostartInstall();
void SetAutostartInstall();
// The launcher-channel flag: set once the launcher channel of hidden mode is open.
bool IsLauncherChannelOpen();
void SetLauncherChannelOpen();
// A copy of the "--patchlist" values in command-line order.
std::vector<std::string> GetPatchList();
// "--passthroughparams" with every double-quote character removed.
std::string GetPassthroughParams();

// Forgets the parse and every value (tests only).
void ResetCommandLineForTesting();

}  // namespace InstallerMain
