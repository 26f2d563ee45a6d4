// The installer program without a window: the headless front end drives the engine thread and the main
// run loop. The process's arguments are the installer's options (for example "--path <medium>/
// --destination <folder>"); the exit code is 0 when the install succeeded, 2 when it was stopped and 1
// otherwise.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerData.h"
#include "Engine/MainFlow.h"
#include "Engine/MainModule.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Operations/ConflictManager.h"
#include "Repack/InstallerOgg.h"
#include "Platform/Folders.h"

namespace {

void CreateAllObjects(std::vector<InstallerStatus>& statuses) { ConflictManager::Get().CreateAllObjects(statuses); }

// The repack pipeline's Ogg Vorbis decoder, for the sounds extracted from the installer data.
InstallerStatus DecodeOgg(const uint8_t* data, uint32_t size, std::vector<uint8_t>& wav) {
  Kestrune::Util::Buffer<0, unsigned char> out;
  InstallerStatus status = InstallerDecompressOgg(data, size, out);
  if (status.IsError()) return status;
  wav.assign(out.data, out.data + out.size);
  return status;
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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.emplace_back("installer");
  MakePathOptionsAbsolute(arguments);
  HeadlessFrontEnd::AddDefaultMessageLog(arguments, DefaultMessageLog());
  std::vector<char*> parsed;
  for (std::string& argument : arguments) parsed.push_back(argument.data());
  parsed.push_back(nullptr);
  InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), parsed.data());

  HeadlessFrontEnd frontEnd(stdout, InstallerMain::GetOption(InstallerMain::kOptionDestination));
  SetFrontEndBridge(&frontEnd);
  SetCreateAllObjectsCall(&CreateAllObjects);
  SetOggDecoder(&DecodeOgg);
  InstallerMain::InstallEngineRunSteps();

  Kestrune::System::HeadlessRunLoop* loop = Kestrune::System::GetHeadlessMainRunLoop();
  if (!frontEnd.StartThread(&InstallerEngineThread, 0, "Kestrune Engine")) {
    fprintf(stderr, "installer: the engine thread could not be started\n");
    return HeadlessFrontEnd::kExitFailed;
  }
  loop->Run();
  // The engine thread has ended: nothing uses the installer data's index any more.
  ReleaseInstallerDataCache();

  InstallerMain::Shutdown();
  DeletePathsRegisteredAtExit();
  const int code = HeadlessFrontEnd::ExitCodeForLastRun();
  printf("%s\n", code == HeadlessFrontEnd::kExitSucceeded ? "Install succeeded."
                 : code == HeadlessFrontEnd::kExitStopped ? "Install stopped."
                                                          : "Install failed.");
  return code;
}
