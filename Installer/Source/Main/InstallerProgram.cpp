// The installer program. With an X display (DISPLAY set, and KESTRUNE_FRONTEND other than "headless")
// it runs windowed: GTK's loop is the main run loop and the engine thread runs beside it. Otherwise the
// headless front end drives the engine thread and the main run loop. The process's arguments are the
// installer's options (for example "--path <medium>/ --destination <folder>"); the exit code is 0 when
// the install succeeded, 2 when it was stopped and 1 otherwise (a windowed run without its skin too).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainFlow.h"
#include "Engine/MainModule.h"
#include "Engine/StatusDialogs.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/PlatformLayer.h"
#include "FrontEnd/WindowedApplication.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Operations/CommitRecovery.h"
#include "Platform/Folders.h"
#include "Platform/RootEnvironment.h"
#include "Platform/StandardError.h"
#include "Platform/StopSignals.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/XServerOwner.h"
#include "Repack/InstallerOgg.h"
#if defined(KESTRUNE_COMMIT_FAULT_HOOKS)
#include "Main/CommitFaultHooks.h"
#endif

namespace {

// The exit code of a command line the program refuses.
constexpr int kExitCommandLine = 2;

// SIGINT (Ctrl-C) and SIGTERM stop the run as a launcher's stop does: an install under way is rolled
// back and the exit code is 2; once the install has begun its commit the request is ignored and the
// commit completes. A program whose engine thread waits with no install in this pass (nothing to stop)
// quits; while an install thread runs, its own end finishes the run (the engine thread waits for it
// then, and waking it early would reset the engine under the install).
void StopOnSignal(int) {
  InstallerEngine& engine = GetInstallerEngine();
  engine.RequestStopFromOutside();
  if (!engine.IsBusy() && !engine.HasInstallStarted() && IsEngineThreadWaiting()) InstallerTerminateApplication();
}

// The repack pipeline's Ogg Vorbis decoder, for the sounds extracted from the installer data.
InstallerStatus DecodeOgg(const uint8_t* data, uint32_t size, std::vector<uint8_t>& wav) {
  Kestrune::Util::Buffer<0, unsigned char> out;
  InstallerStatus status = InstallerDecompressOgg(data, size, out);
  if (status.IsError()) return status;
  wav.assign(out.data, out.data + out.size);
  return status;
}

// The install holds a descriptor of every folder it makes or checks, so a large tree needs more than
// the usual soft limit of open files: it is raised to the hard limit, which an ordinary user may do.
void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The message log of an unattended run when the arguments name none: in the user's state folder.
std::string DefaultMessageLog() {
  const std::string state = Kestrune::Platform::GetOrCreateFolder(Kestrune::Platform::Folder::kState);
  return (state.empty() ? std::string(".") : state) + "/Kestrune Installer Messages.log";
}

// A path option's value with a ".." component is resolved once, as the system walks it: the part up to
// its last ".." must exist and becomes its real path, the rest (which may still have to be made) stays.
// False, with the reason, when that part cannot be resolved.
bool ResolveParentComponents(std::string& path, std::string* why) {
  size_t end = std::string::npos;
  for (size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) end = at + 2;
  }
  if (end == std::string::npos) return true;
  const std::string walked = path.substr(0, end);
  char* real = realpath(walked.c_str(), nullptr);
  if (real == nullptr) {
    *why = "the folder \"" + walked + "\" cannot be reached: " + strerror(errno);
    return false;
  }
  std::string resolved = real;
  free(real);
  const std::string rest = path.substr(end);  // "" or "/..."
  if (resolved == "/" && !rest.empty()) resolved.clear();
  path = resolved + rest;
  return true;
}

// Start-up makes "/" the working folder, so relative paths given on the command line are made absolute
// against the folder the program was started in first; a ".." in them is resolved then. False, with
// the option and the reason, when a path cannot be used.
bool MakePathOptionsAbsolute(std::vector<std::string>& arguments, std::string* why) {
  static const char* const kPathOptions[] = {"--path", "--errors", "--destination", "--folios",
                                             "--externalpatchcmd", "--externallocalizationxml",
                                             "--externalproductdataxml", "--externalproductvariantxml"};
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) folder[0] = '\0';
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") break;
    for (const char* option : kPathOptions) {
      const std::string name = option;
      std::string* value = nullptr;
      std::string text;
      if (arguments[i] == name && i + 1 < arguments.size()) {
        value = &arguments[++i];
      } else if (arguments[i].rfind(name + "=", 0) == 0) {
        text = arguments[i].substr(name.size() + 1);
        value = &text;
      } else {
        continue;
      }
      if (!value->empty() && (*value)[0] != '/' && folder[0] != '\0') *value = std::string(folder) + "/" + *value;
      std::string reason;
      if (!ResolveParentComponents(*value, &reason)) {
        *why = "the value of \"" + name + "\" cannot be used: " + reason;
        return false;
      }
      if (value == &text) arguments[i] = name + "=" + text;
      break;
    }
  }
  return true;
}

// Where an option's value stands in the arguments: the argument and the offset of its value there
// ("--name value" or "--name=value"); argument 0 when the option is not given. The last occurrence, or
// the first when first is set.
struct OptionValueAt {
  size_t argument = 0;
  size_t offset = 0;
};
OptionValueAt FindOptionValue(const std::vector<std::string>& arguments, const std::string& name, bool first) {
  OptionValueAt found;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") break;
    if (arguments[i] == name && i + 1 < arguments.size()) {
      found = {++i, 0};
    } else if (arguments[i].rfind(name + "=", 0) == 0) {
      found = {i, name.size() + 1};
    } else {
      continue;
    }
    if (first) break;
  }
  return found;
}
std::string OptionValue(const std::vector<std::string>& arguments, const std::string& name, bool first = false) {
  const OptionValueAt at = FindOptionValue(arguments, name, first);
  return at.argument == 0 ? std::string() : arguments[at.argument].substr(at.offset);
}

// The medium "--path" names must be there before anything is done: a path that does not exist, cannot
// be read or holds no medium is refused, naming it and why. A folder is the medium whether or not it
// ends with '/': the value becomes the item start-up takes. False, with the reason, when refused.
bool FindMediumOfPathOption(std::vector<std::string>& arguments, std::string* why) {
  const OptionValueAt at = FindOptionValue(arguments, "--path", false);
  if (at.argument == 0) return true;
  InstallerMain::SourceMediumQuery query;
  query.path = arguments[at.argument].substr(at.offset);
  query.folios = OptionValue(arguments, "--folios");
  query.patch = OptionValue(arguments, "--patchlist", true);
  query.optout = OptionValue(arguments, "--optout");
  const InstallerMain::SourceMedium medium = InstallerMain::FindSourceMedium(query);
  if (!medium.problem.empty()) {
    *why = medium.problem;
    return false;
  }
  arguments[at.argument] = arguments[at.argument].substr(0, at.offset) + medium.item;
  return true;
}

// A launching program may add its own "-psn_" argument: it is no option of ours.
void DropLauncherArguments(std::vector<std::string>& arguments) {
  std::erase_if(arguments, [&arguments](const std::string& argument) {
    return &argument != &arguments.front() && argument.rfind("-psn_", 0) == 0;
  });
}

// The arguments are checked before anything is done: --help prints the help (exit 0), a command line
// the program cannot follow is refused on standard error with the usage (exit 2). -1 when the run
// goes on.
int CheckArguments(std::vector<std::string>& arguments) {
  std::vector<char*> words;
  for (std::string& argument : arguments) words.push_back(argument.data());
  words.push_back(nullptr);
  const InstallerMain::CommandLineCheck check =
      InstallerMain::CheckCommandLine(static_cast<int>(arguments.size()), words.data());
  std::string problem = check.problem;
  if (check.verdict == InstallerMain::CommandLineCheck::kHelp) {
    fputs(InstallerMain::CommandLineUsage("installer").c_str(), stdout);
    return 0;
  }
  if (check.verdict == InstallerMain::CommandLineCheck::kSound && MakePathOptionsAbsolute(arguments, &problem) &&
      FindMediumOfPathOption(arguments, &problem)) {
    return -1;
  }
  Kestrune::Platform::PrintStandardError("installer: %s\n%s", problem.c_str(),
                                         InstallerMain::CommandLineUsage("installer").c_str());
  return kExitCommandLine;
}

// The X authority file the X library reads for the display: $XAUTHORITY, else $HOME/.Xauthority; empty
// when neither is named.
std::string DisplayAuthorityFile() {
  const char* named = getenv("XAUTHORITY");
  if (named != nullptr && *named != '\0') return named;
  const char* home = getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) + "/.Xauthority" : std::string();
}

// Windowed when a display is named and the headless front end was not asked for; GTK must then open
// the display, else the run is headless after all. A run whose effective user is root opens windows
// only on a display whose X server and authority file are root's: on another user's display (su
// without "-" passes DISPLAY and XAUTHORITY on) that user could read and drive root's windows, and
// the settings it serves name modules GTK would load, so the run is headless and says so in one line.
// No GTK call comes before that judgement.
bool StartWindowSystem() {
  const char* frontEnd = getenv("KESTRUNE_FRONTEND");
  if (frontEnd != nullptr && strcmp(frontEnd, "headless") == 0) return false;
  const char* display = getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  const bool root = geteuid() == 0;
  std::string refused;
  if (root) {
    const std::string authority = DisplayAuthorityFile();
    if (!authority.empty()) {
      refused = Kestrune::Platform::NotRootsOwnFile(authority);
      if (!refused.empty()) refused = "its authority file " + refused;
    }
  }
  // The server is judged before GTK is started: starting it loads the modules that the display's
  // settings name, and its owner names them.
  if (root && refused.empty()) {
    uint32_t owner = 0;
    if (!Kestrune::Platform::FindXServerOwner(display, &owner)) {
      refused = "its X server's user cannot be told";
    } else if (owner != 0) {
      refused = "its X server runs as user " + std::to_string(owner);
    }
  }
  if (refused.empty()) {
    if (!Kestrune::UI::StartGtk()) return false;
    if (!root) return true;
    // A second look, at the connection GTK made.
    uint32_t owner = 0;
    const bool told = Kestrune::UI::GetDisplayServerOwner(&owner);
    if (told && owner == 0) return true;
    Kestrune::UI::StopGtk();
    refused = told ? "its X server runs as user " + std::to_string(owner) : "its X server's user cannot be told";
  }
  Kestrune::Platform::PrintStandardError(
      "installer: running as root, no window is opened on the display \"%s\" (%s); the run is headless\n", display,
      refused.c_str());
  return false;
}

// The last line of a run that found this product's installer running: it did nothing itself (the other
// one, woken, brings its window forward when it has one).
std::string AnotherInstallRunning(int32_t pid) {
  const std::string process = pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string();
  return "Another install of this product is running" + process + "; this one did nothing.";
}

// A run whose effective user is root keeps only what it needs of the environment it was handed
// (Platform/RootEnvironment.h), before any library reads it, and says in one line what it dropped.
void KeepOnlyRootsEnvironment() {
  std::vector<std::string> alsoKept;
#if defined(KESTRUNE_COMMIT_FAULT_HOOKS)
  alsoKept.assign(std::begin(kCommitFaultVariables), std::end(kCommitFaultVariables));
#endif
  const std::vector<std::string> dropped = Kestrune::Platform::KeepOnlyRootsEnvironment(alsoKept);
  if (dropped.empty()) return;
  std::string names;
  for (const std::string& name : dropped) names += (names.empty() ? "" : ", ") + name;
  Kestrune::Platform::PrintStandardError(
      "installer: running as root, these variables of the environment are dropped: %s\n", names.c_str());
}

int RunHeadless() {
  HeadlessFrontEnd frontEnd(stdout, InstallerMain::GetOption(InstallerMain::kOptionDestination));
  // Put back before the front end goes (at every return), so that a thread still running then (the
  // launcher channel's) never reaches a destroyed one.
  struct BridgeScope {
    FrontEndBridge* previous;
    ~BridgeScope() { SetFrontEndBridge(previous); }
  } bridgeScope{SetFrontEndBridge(&frontEnd)};
  Kestrune::System::HeadlessRunLoop* loop = Kestrune::System::GetHeadlessMainRunLoop();
  if (!frontEnd.StartThread(&InstallerEngineThread, 0, "Kestrune Engine")) {
    Kestrune::Platform::PrintStandardError("installer: the engine thread could not be started\n");
    return HeadlessFrontEnd::kExitFailed;
  }
  // On a terminal the progress line is redrawn a few times a second, whatever the rate of the texts;
  // into a file or a pipe a standing percentage still gets a line every few seconds.
  loop->AddTimer(HeadlessFrontEnd::kProgressRedrawMs, HeadlessFrontEnd::kProgressRedrawMs,
                 [&frontEnd] { frontEnd.DrawProgress(); });
  // Lines for the standard error clear the progress line first, until the front end goes.
  struct StandardErrorScope {
    ~StandardErrorScope() { Kestrune::Platform::SetStandardErrorWriter(nullptr, nullptr); }
  } standardErrorScope;
  Kestrune::Platform::SetStandardErrorWriter(&HeadlessFrontEnd::WriteStandardErrorLine, &frontEnd);
  loop->Run();
  WaitForEngineThreadEnd();  // its last step asked the loop to quit
  // The run has ended: a stop from now on changes nothing, and the handler must not reach the front
  // end and the engine's services as they go.
  Kestrune::Platform::EndStopSignalWatch();
  frontEnd.EndProgress();  // the result lines follow
  // The engine thread has ended: nothing uses the installer data's index any more.
  ReleaseInstallerDataCache();

  InstallerMain::Shutdown();
  DeletePathsRegisteredAtExit();
  return HeadlessFrontEnd::ExitCodeForLastRun();
}

// The stop signals are blocked before anything else of the program runs: before main, and before the
// libraries' own initialisation, which takes most of the time to main. A stop that comes before the
// handler is in place waits for it (WatchStopSignals takes the signals up) and then stops the run,
// instead of ending the program by the signal.
__attribute__((no_sanitize("address", "thread", "undefined"))) void BlockStopSignalsAtStart(int, char**, char**) {
  Kestrune::Platform::BlockStopSignals();
}
__attribute__((section(".preinit_array"), used)) void (*const kBlockStopSignalsAtStart)(int, char**, char**) =
    &BlockStopSignalsAtStart;

}  // namespace

int main(int argc, char** argv) {
  KeepOnlyRootsEnvironment();
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.emplace_back("installer");
  DropLauncherArguments(arguments);
  const int refused = CheckArguments(arguments);
  if (refused >= 0) return refused;

  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  Kestrune::Platform::WatchStopSignals(&StopOnSignal);
  // A windowed run shows its results and questions in its sheets; an unattended one writes them to
  // the message log.
  const bool windowed = StartWindowSystem();
  if (!windowed) HeadlessFrontEnd::AddDefaultMessageLog(arguments, DefaultMessageLog());
  std::vector<char*> parsed;
  for (std::string& argument : arguments) parsed.push_back(argument.data());
  parsed.push_back(nullptr);
  InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), parsed.data());
  PrepareFatalMessageLog();

  // What a killed run left is undone or finished before anything else touches an install folder.
  UseCommitJournal();
#if defined(KESTRUNE_COMMIT_FAULT_HOOKS)
  InstallCommitFaultHookFromEnvironment();
#endif
  SetCreateAllObjectsCall(&CreateAllObjectsWithJournal);
  SetOggDecoder(&DecodeOgg);
  InstallerMain::InstallEngineRunSteps();

  int code;
  if (windowed) {
    WindowedApplication::Settings settings;
    settings.installFolder = InstallerMain::GetOption(InstallerMain::kOptionDestination);
    settings.hidden = atoi(InstallerMain::GetOption(InstallerMain::kOptionHiddenProcessing)) != 0;
    WindowedApplication application(settings);
    code = application.Run();
    if (!application.OpenedSkin()) {
      // Nothing ran: no window was shown and no engine thread was started.
      Kestrune::Platform::PrintStandardError("installer: the skin \"%s\" could not be opened\n",
                                             WindowedApplication::kSkinArchiveName);
      return HeadlessFrontEnd::kExitFailed;
    }
  } else {
    code = RunHeadless();
  }
  Kestrune::Platform::EndStopSignalWatch();
  // The launcher channel's read thread ends too (the disconnection joins it): a launcher's stop would
  // reach the engine's services as they go.
  if (InstallerCommClient* client = GetInstallerEngine().GetCommClient()) client->Disconnect();
  const InstallerEngine::RunOutcome outcome = GetInstallerEngine().GetLastOutcome();
  const bool cancelled = outcome == InstallerEngine::RunOutcome::kCancelled;
  printf("%s\n", code == HeadlessFrontEnd::kExitSucceeded ? "Install succeeded."
                 : cancelled                               ? "Install cancelled."
                 : code == HeadlessFrontEnd::kExitStopped ? "Install stopped."
                 : outcome == InstallerEngine::RunOutcome::kHandedOver
                     ? AnotherInstallRunning(InstallerRunningInstancePid()).c_str()
                     : "Install failed.");
  return code;
}
