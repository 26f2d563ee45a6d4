// The installer program. With an X display (DISPLAY set, and KESTRUNE_FRONTEND other than "headless")
// it runs windowed: GTK's loop is the main run loop and the engine thread runs beside it. Otherwise the
// headless front end drives the engine thread and the main run loop. The process's arguments are the
// installer's options (for example "--path <medium>/ --destination <folder>"); the exit code is 0 when
// the install succeeded, 2 when it was stopped and 1 otherwise (a windowed run without its skin too).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/WindowedApplication.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Operations/CommitRecovery.h"
#include "Repack/InstallerOgg.h"
#include "Platform/Folders.h"
#include "Platform/StopSignals.h"
#include "Platform/UI/GtkBackend.h"

namespace {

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

// Start-up makes "/" the working folder, so relative paths given on the command line are made absolute
// against the folder the program was started in first.
void MakePathOptionsAbsolute(std::vector<std::string>& arguments) {
  static const char* const kPathOptions[] = {"--path", "--errors", "--destination", "--folios",
                                             "--externalpatchcmd", "--externallocalizationxml",
                                             "--externalproductdataxml", "--externalproductvariantxml"};
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) return;
  auto absolute = [&folder](const std::string& value) {
    return value.empty() || value[0] == '/' ? value : std::string(folder) + "/" + value;
  };
  for (size_t i = 1; i < arguments.size(); ++i) {
    for (const char* option : kPathOptions) {
      const std::string name = option;
      if (arguments[i] == name && i + 1 < arguments.size()) {
        arguments[i + 1] = absolute(arguments[i + 1]);
        ++i;
        break;
      }
      if (arguments[i].rfind(name + "=", 0) == 0) {
        arguments[i] = name + "=" + absolute(arguments[i].substr(name.size() + 1));
        break;
      }
    }
  }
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
// without "-" passes DISPLAY and XAUTHORITY on) that user could read and drive root's windows, so the
// run is headless and says so in one line.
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
  if (refused.empty()) {
    if (!Kestrune::UI::StartGtk()) return false;
    if (!root) return true;
    uint32_t owner = 0;
    const bool told = Kestrune::UI::GetDisplayServerOwner(&owner);
    if (told && owner == 0) return true;
    Kestrune::UI::StopGtk();
    refused = told ? "its X server runs as user " + std::to_string(owner) : "its X server's user cannot be told";
  }
  fprintf(stderr, "installer: running as root, no window is opened on the display \"%s\" (%s); the run is headless\n",
          display, refused.c_str());
  return false;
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
    fprintf(stderr, "installer: the engine thread could not be started\n");
    return HeadlessFrontEnd::kExitFailed;
  }
  loop->Run();
  WaitForEngineThreadEnd();  // its last step asked the loop to quit
  // The run has ended: a stop from now on changes nothing, and the handler must not reach the front
  // end and the engine's services as they go.
  Kestrune::Platform::EndStopSignalWatch();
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
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  Kestrune::Platform::WatchStopSignals(&StopOnSignal);

  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.emplace_back("installer");
  MakePathOptionsAbsolute(arguments);
  // A windowed run shows its results and questions in its sheets; an unattended one writes them to
  // the message log.
  const bool windowed = StartWindowSystem();
  if (!windowed) HeadlessFrontEnd::AddDefaultMessageLog(arguments, DefaultMessageLog());
  std::vector<char*> parsed;
  for (std::string& argument : arguments) parsed.push_back(argument.data());
  parsed.push_back(nullptr);
  InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), parsed.data());

  // What a killed run left is undone or finished before anything else touches an install folder.
  UseCommitJournal();
  InstallCommitFaultHookFromEnvironment();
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
      fprintf(stderr, "installer: the skin \"%s\" could not be opened\n", WindowedApplication::kSkinArchiveName);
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
                     ? "Handed over to the installer of this product that is already running."
                     : "Install failed.");
  return code;
}
