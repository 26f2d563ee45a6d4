#include "Engine/CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include "Kestrune/Sys/Log.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/String.h"

namespace InstallerMain {
namespace {

// The slots popt fills: each holds a heap copy of the last value given, or null.
char* g_slots[kOptionSlotCount] = {};

std::atomic<bool> g_parsed{false};

// Texts that left a slot stay alive and reachable: a reader on another thread may still hold one.
std::mutex g_retiredMutex;
std::vector<char*>& RetiredTexts() {
  static std::vector<char*>* texts = new std::vector<char*>();
  return *texts;
}

void Retire(char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  std::vector<char*>& retired = RetiredTexts();
  if (std::find(retired.begin(), retired.end(), text) == retired.end()) retired.push_back(text);
}

// After the parse, slot 1 may be replaced on one thread while others read it.
std::atomic_ref<char*> Slot(int slot) { return std::atomic_ref<char*>(g_slots[slot]); }

struct ProcessValues {
  std::vector<std::string> patchList;
  std::string applicationPath;
  std::string sourcePath;
  std::string installPath;
  bool autostart = false;
  bool launcherChannel = false;
};

// Built on first use and never destroyed, so static objects of other files may read them at exit.
ProcessValues& Values() {
  static ProcessValues* values = new ProcessValues();
  return *values;
}

constexpr const char* kLogFile = "Installer.log";

// Every option, in the order popt sees them, with what a person is told of it: the word that stands
// for its value and one line of help.
struct OptionEntry {
  const char* name;
  int slot;
  const char* value;
  const char* help;
};
constexpr OptionEntry kOptions[] = {
    {"path", kOptionPath, "FOLDER", "the install medium, or the game folder that a patch applies to"},
    {"folios", kOptionFolios, "FOLDER", "the folder of the install data, in place of the medium's"},
    {"conditions", kOptionConditions, "NAMES", "comma-separated conditions set for the run"},
    {"errors", kOptionErrors, "FILE", "message log: questions take their preset answer, messages go there"},
    {"nondestructive", kOptionNondestructive, "1", "stop after the executing phase and change nothing"},
    {"forceincremental", kOptionForceIncremental, "1", "patch incrementally"},
    {"externalpatchcmd", kOptionExternalPatchCmd, "FILE", "read \"patch.cmd\" from this file"},
    {"externallocalizationxml", kOptionExternalLocalizationXml, "FILE", "read \"Localization.xml\" from this file"},
    {"externalproductdataxml", kOptionExternalProductDataXml, "FILE", "read \"ProductData.xml\" from this file"},
    {"externalproductvariantxml", kOptionExternalProductVariantXml, "FILE",
     "read \"ProductVariant.xml\" from this file"},
    {"locale", kOptionLocale, "CODE", "accepted; has no effect"},
    {"weaksignaturecheck", kOptionWeakSignatureCheck, "1", "check archive signatures the weaker way"},
    {"destination", kOptionDestination, "FOLDER", "install into this folder (no install-path sheet)"},
    {"skippostlaunch", kOptionSkipPostLaunch, "1", "launch no program when the installer ends"},
    {"nopatchnotes", kOptionNoPatchNotes, "1", "show no patch notes"},
    {"hiddenProcessing", kOptionHiddenProcessing, "1", "run without a window, for a launcher"},
    {"hiddenPort", kOptionHiddenPort, "PORT", "the launcher's port on 127.0.0.1 (9112 when not given)"},
    {"toolsPatching", kOptionToolsPatching, "1", "hidden, still launch the program registered for the end"},
    {"patchlist", kOptionPatchList, "ARCHIVE", "a patch archive to apply (repeatable; the first is the bootstrap)"},
    {"noverify", kOptionNoVerify, "1", "open target archives without verifying them"},
    {"passthroughparams", kOptionPassthroughParams, "TEXT", "arguments for the program launched at the end"},
    {"optout", kOptionOptOut, "ARCHIVE", "patch-on-demand mode for this archive"},
    {"xml", kOptionXml, "TEXT", "accepted; has no effect"},
    {"testui", kOptionTestUI, "TEXT", "accepted; has no effect"},
    {"cancelAt", kOptionCancelAt, "PERCENT", "stop the install once this share of it is done"},
};

// The option table popt fills the slots from: the callback entry first, then every long option, then
// the end marker. Built once, before the parse.
std::vector<struct poptOption> OptionTable(bool toSlots) {
  std::vector<struct poptOption> table;
  if (toSlots) {
    table.push_back({nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&PatchListCallback), 0,
                     "this is a downloader command", nullptr});
  }
  for (const OptionEntry& option : kOptions) {
    table.push_back({option.name, '\0', POPT_ARG_STRING, toSlots ? &g_slots[option.slot] : nullptr, 0, nullptr,
                     nullptr});
  }
  table.push_back(POPT_TABLEEND);
  return table;
}

constexpr int kHelpValue = 'h';

}  // namespace

void PatchListCallback(poptContext /*context*/, enum poptCallbackReason reason, const struct poptOption* option,
                       const char* value, const void* /*data*/) {
  if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr || option->longName == nullptr) return;
  // popt has just stored its copy of the value; a later value of the same option replaces it without
  // freeing it, so every copy is kept reachable.
  if (option->arg != nullptr) Retire(*static_cast<char**>(option->arg));
  if (Kestrune::String::CompareI(option->longName, "patchlist") != 0) return;
  Values().patchList.emplace_back(value != nullptr ? value : "");
}

void ParseCommandLine(int argc, char** argv) {
  if (g_parsed.load(std::memory_order_acquire)) return;
  static std::vector<struct poptOption> table = OptionTable(true);
  poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), table.data(), 0);
  if (context != nullptr) {
    const int result = poptGetNextOpt(context);
    // No option returns a value, so the one request runs to the end of the arguments or to the first
    // error, which ends the parse: say which option it was, since the options after it are lost.
    if (result < -1) {
      Kestrune::Log::Printf(0, kLogFile, "Command line: %s: %s; the options after it are ignored\n",
                            poptBadOption(context, POPT_BADOPTION_NOALIAS), poptStrerror(result));
    }
    poptFreeContext(context);
  }
  g_parsed.store(true, std::memory_order_release);
}

CommandLineCheck CheckCommandLine(int argc, char** argv) {
  CommandLineCheck check;
  // The same table without the slots and the callback, and with "--help": nothing is stored.
  std::vector<struct poptOption> table = OptionTable(false);
  table.insert(table.end() - 1, {"help", 'h', POPT_ARG_NONE, nullptr, kHelpValue, nullptr, nullptr});
  poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), table.data(), 0);
  if (context == nullptr) {
    check.verdict = CommandLineCheck::kRefused;
    check.problem = "the command line could not be read";
    return check;
  }
  // popt takes the next word as an option's value whatever it is: an option of the table there means
  // that the value was left out ("--path --destination x" would install from "--destination").
  const auto isOption = [](const char* word) {
    if (word == nullptr || strncmp(word, "--", 2) != 0) return false;
    const std::string name = std::string(word + 2).substr(0, std::string(word + 2).find('='));
    if (name == "help") return true;
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&name](const OptionEntry& option) { return name == option.name; });
  };
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (!isOption(argv[i]) || strchr(argv[i], '=') != nullptr || strcmp(argv[i], "--help") == 0) continue;
    if (isOption(argv[i + 1])) {
      poptFreeContext(context);
      check.verdict = CommandLineCheck::kRefused;
      check.problem = std::string("the option \"") + argv[i] + "\" needs a value";
      return check;
    }
    ++i;  // its value
  }
  int result;
  while ((result = poptGetNextOpt(context)) == kHelpValue) check.verdict = CommandLineCheck::kHelp;
  if (result < -1) {
    const std::string option = poptBadOption(context, POPT_BADOPTION_NOALIAS);
    check.verdict = CommandLineCheck::kRefused;
    check.problem = result == POPT_ERROR_NOARG ? "the option \"" + option + "\" needs a value"
                    : result == POPT_ERROR_BADOPT
                        ? "unknown option \"" + option + "\""
                        : "the option \"" + option + "\": " + poptStrerror(result);
  }
  poptFreeContext(context);
  return check;
}

std::string CommandLineUsage(const char* program) {
  std::string text = std::string("Usage: ") + program + " [--OPTION VALUE]...\n" +
                     "Installs, updates or patches a product from its install medium or game folder.\n"
                     "Every option takes a value (\"--OPTION VALUE\" or \"--OPTION=VALUE\"); a flag is set by any "
                     "value, such as 1.\n\nOptions:\n";
  for (const OptionEntry& option : kOptions) {
    std::string head = std::string("  --") + option.name + " " + option.value;
    if (head.size() < 38) head.resize(38, ' ');
    else head += "  ";
    text += head + option.help + "\n";
  }
  text += "  -h, --help                          print this text and end\n";
  text += "\nExamples:\n";
  text += std::string("  ") + program +
          " --path build/sample/medium/ --errors build/sample/messages.log --destination build/sample/game\n";
  text += std::string("  ") + program + " --path <game folder>/ --patchlist Patch.VKA --errors messages.log\n";
  text += std::string("  ") + program + " --path build/sample/medium/ --hiddenProcessing 1 --hiddenPort 9112\n";
  text += "\nExit codes: 0 installed, 1 failed or ended before installing, 2 stopped, cancelled or a wrong "
          "command line.\n";
  return text;
}

namespace {

// Where one look for a medium got to: found, or what stood in its way (a file or folder that cannot be
// read), the first such problem kept.
struct MediumLook {
  bool found = false;
  std::string unreadable;  // the path that could not be read
  int error = 0;           // and why
};

// Looks for the bootstrap archives of an item whose medium folder is folder (ending with '/').
MediumLook LookForMedium(const SourceMediumQuery& query, const std::vector<std::string>& archives,
                         const std::string& item, const std::string& folder) {
  std::vector<std::string> candidates;
  if (query.optout.empty() && query.patch.empty()) {
    candidates = {item + "/Contents/MacOSClassic/InstallerLauncher", item + "/Contents/Resources/standalone.VKA"};
  }
  std::string base = query.folios.empty() ? folder : query.folios;
  if (base.back() != '/') base += '/';
  for (const std::string& archive : archives) candidates.push_back(base + archive);
  MediumLook look;
  for (const std::string& candidate : candidates) {
    struct stat info {};
    int error = 0;
    if (stat(candidate.c_str(), &info) != 0) {
      error = errno;
      if (error == ENOENT || error == ENOTDIR) continue;
    } else if (!S_ISREG(info.st_mode)) {
      continue;
    } else if (access(candidate.c_str(), R_OK) != 0) {
      error = errno;
    } else {
      look.found = true;
      return look;
    }
    if (look.error == 0) {
      look.error = error;
      look.unreadable = candidate;
    }
  }
  return look;
}

}  // namespace

SourceMedium FindSourceMedium(const SourceMediumQuery& query) {
  SourceMedium medium;
  const std::string& path = query.path;
  const std::string named = "--path \"" + path + "\"";
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) {
    const int error = path.empty() ? ENOENT : errno;
    medium.problem = named + (error == ENOENT || error == ENOTDIR ? std::string(" does not exist")
                                                                  : std::string(" cannot be read: ") + strerror(error));
    return medium;
  }
  std::vector<std::string> archives;
  if (!query.optout.empty()) archives = {query.optout};
  else if (!query.patch.empty()) archives = {query.patch};
  else archives = {"lof-final.VKA", "lof-patch.VKA"};
  for (std::string& archive : archives) std::replace(archive.begin(), archive.end(), '\\', '/');

  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string("./") : trimmed.substr(0, slash + 1);
  const bool folder = S_ISDIR(info.st_mode);
  MediumLook look;
  if (folder) {
    // The folder itself, as a person names it; then, for a folder named without its '/', the folder
    // that holds it (an application bundle on its medium).
    look = LookForMedium(query, archives, trimmed + "/", trimmed + "/");
    if (look.found) {
      medium.item = path.back() == '/' ? path : path + "/";
      return medium;
    }
    if (path.back() != '/') {
      const MediumLook outer = LookForMedium(query, archives, path, parent);
      if (outer.found) {
        medium.item = path;
        return medium;
      }
    }
  } else {
    look = LookForMedium(query, archives, path, parent);
    if (look.found) {
      medium.item = path;
      return medium;
    }
  }
  const std::string where = query.folios.empty() ? std::string() : " in the --folios folder \"" + query.folios + "\"";
  if (look.error != 0) {
    // A medium folder that cannot be searched is the path itself that cannot be read.
    const std::string searched = !query.folios.empty() ? query.folios : folder ? trimmed : parent;
    if (look.error == EACCES && access(searched.c_str(), X_OK) != 0) {
      medium.problem = (query.folios.empty() ? named : "--folios \"" + query.folios + "\"") + " cannot be read: " +
                       strerror(look.error);
    } else {
      medium.problem = named + ": \"" + look.unreadable + "\" cannot be read: " + strerror(look.error);
    }
  } else if (folder) {
    medium.problem = named + " holds no install medium: no \"" + archives.front() + "\"" + where;
  } else {
    medium.problem = named + " is a file of no install medium: no \"" + archives.front() + "\" beside it" + where;
  }
  return medium;
}

const char* GetOption(int slot) {
  if (slot < 0 || slot >= kOptionSlotCount) return "";
  const char* value = Slot(slot).load(std::memory_order_acquire);
  return value != nullptr ? value : "";
}

void SetPathOption(const char* path) {
  char* copy = Kestrune::String::DuplicateHere(path != nullptr ? path : "");
  Retire(Slot(kOptionPath).exchange(copy, std::memory_order_acq_rel));
}

const char* GetApplicationPath() { return Values().applicationPath.c_str(); }
void SetApplicationPath(const char* path) { Values().applicationPath = path != nullptr ? path : ""; }
const char* GetSourcePath() { return Values().sourcePath.c_str(); }
void SetSourcePath(const char* path) { Values().sourcePath = path != nullptr ? path : ""; }
std::string* GetInstallPath() { return &Values().installPath; }
void SetInstallPath(const char* path) { Values().installPath = path != nullptr ? path : ""; }
bool IsAutostartInstall() { return Values().autostart; }
void SetAutostartInstall() { Values().autostart = true; }
bool IsLauncherChannelOpen() { return Values().launcherChannel; }
void SetLauncherChannelOpen() { Values().launcherChannel = true; }
std::vector<std::string> GetPatchList() { return Values().patchList; }

std::string GetPassthroughParams() {
  std::string text = GetOption(kOptionPassthroughParams);
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '"') result.push_back(c);
  }
  return result;
}

void ResetCommandLineForTesting() {
  for (int slot = 0; slot < kOptionSlotCount; ++slot) Retire(Slot(slot).exchange(nullptr));
  ProcessValues& values = Values();
  values = ProcessValues();
  g_parsed.store(false, std::memory_order_release);
}

}  // namespace InstallerMain
