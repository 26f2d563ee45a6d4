#include "Engine/CommandLine.h"

#include <algorithm>
#include <atomic>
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

#define KESTRUNE_STRING_OPTION(name, slot) \
  { name, '\0', POPT_ARG_STRING, &g_slots[slot], 0, nullptr, nullptr }

// The option table, in the order popt sees it: the callback entry first, then every long option.
struct poptOption g_optionTable[] = {
    {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&PatchListCallback), 0,
     "this is a downloader command", nullptr},
    KESTRUNE_STRING_OPTION("path", kOptionPath),
    KESTRUNE_STRING_OPTION("folios", kOptionFolios),
    KESTRUNE_STRING_OPTION("conditions", kOptionConditions),
    KESTRUNE_STRING_OPTION("errors", kOptionErrors),
    KESTRUNE_STRING_OPTION("nondestructive", kOptionNondestructive),
    KESTRUNE_STRING_OPTION("forceincremental", kOptionForceIncremental),
    KESTRUNE_STRING_OPTION("externalpatchcmd", kOptionExternalPatchCmd),
    KESTRUNE_STRING_OPTION("externallocalizationxml", kOptionExternalLocalizationXml),
    KESTRUNE_STRING_OPTION("externalproductdataxml", kOptionExternalProductDataXml),
    KESTRUNE_STRING_OPTION("externalproductvariantxml", kOptionExternalProductVariantXml),
    KESTRUNE_STRING_OPTION("locale", kOptionLocale),
    KESTRUNE_STRING_OPTION("weaksignaturecheck", kOptionWeakSignatureCheck),
    KESTRUNE_STRING_OPTION("destination", kOptionDestination),
    KESTRUNE_STRING_OPTION("skippostlaunch", kOptionSkipPostLaunch),
    KESTRUNE_STRING_OPTION("nopatchnotes", kOptionNoPatchNotes),
    KESTRUNE_STRING_OPTION("hiddenProcessing", kOptionHiddenProcessing),
    KESTRUNE_STRING_OPTION("hiddenPort", kOptionHiddenPort),
    KESTRUNE_STRING_OPTION("toolsPatching", kOptionToolsPatching),
    KESTRUNE_STRING_OPTION("patchlist", kOptionPatchList),
    KESTRUNE_STRING_OPTION("noverify", kOptionNoVerify),
    KESTRUNE_STRING_OPTION("passthroughparams", kOptionPassthroughParams),
    KESTRUNE_STRING_OPTION("optout", kOptionOptOut),
    KESTRUNE_STRING_OPTION("xml", kOptionXml),
    KESTRUNE_STRING_OPTION("testui", kOptionTestUI),
    KESTRUNE_STRING_OPTION("cancelAt", kOptionCancelAt),
    POPT_TABLEEND,
};

#undef KESTRUNE_STRING_OPTION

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
  poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), g_optionTable, 0);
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
