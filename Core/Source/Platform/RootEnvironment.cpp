#include "Platform/RootEnvironment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/Folders.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUNE_SANITIZER_BUILD 1
#endif
#endif

namespace Kestrune::Platform {

namespace {

enum class Judge {
  kAsIs,        // kept as it is
  kName,        // kept when its value names no path
  kTimeZone,    // kept when it names a zone of the system's own database (no absolute path, no "..")
  kHomeFolder,  // judged with the other per-user folders (FoldersFromEnvironment)
  kOwnFolder,   // kept when it is an absolute path of root's own (NotRootsOwnFolder)
};

struct KeptVariable {
  const char* name;
  bool prefix;  // every variable whose name begins with name
  Judge judge;
};

constexpr KeptVariable kKept[] = {
    {"LANG", false, Judge::kName},
    {"LANGUAGE", false, Judge::kName},
    {"LC_", true, Judge::kName},
    {"TERM", false, Judge::kName},
    {"TZ", false, Judge::kTimeZone},
    {"HOME", false, Judge::kHomeFolder},
    {"XDG_CONFIG_HOME", false, Judge::kHomeFolder},
    {"XDG_STATE_HOME", false, Judge::kHomeFolder},
    {"XDG_DATA_HOME", false, Judge::kHomeFolder},
    {"XDG_DESKTOP_DIR", false, Judge::kHomeFolder},
    {"XDG_RUNTIME_DIR", false, Judge::kOwnFolder},
    {"KESTRUNE_SHARED_FOLDER", false, Judge::kOwnFolder},
    {"DISPLAY", false, Judge::kAsIs},
    {"XAUTHORITY", false, Judge::kAsIs},
    {"KESTRUNE_FRONTEND", false, Judge::kAsIs},
#if defined(KESTRUNE_SANITIZER_BUILD)
    // A sanitizer build is a test build: its runtime's settings, and GDK's probe of GL kept off (the GL
    // driver's one-time allocations would read as leaks), go on to the programs it starts.
    {"ASAN_OPTIONS", false, Judge::kAsIs},
    {"UBSAN_OPTIONS", false, Judge::kAsIs},
    {"LSAN_OPTIONS", false, Judge::kAsIs},
    {"TSAN_OPTIONS", false, Judge::kAsIs},
    {"GDK_GL", false, Judge::kAsIs},
#endif
};

// What a login, su or sudo sets of its own and nothing of the run reads: dropped without a word, so
// that a plain root run says nothing.
constexpr const char* kQuietlyDropped[] = {
    "USER", "LOGNAME", "SHELL", "MAIL", "PWD", "OLDPWD", "SHLVL", "_", "HOSTNAME", "MOTD_SHOWN",
    "SUDO_COMMAND", "SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_HOME", "XDG_SESSION_ID", "XDG_SESSION_TYPE",
    "XDG_SESSION_CLASS", "XDG_SEAT", "XDG_VTNR", "PATH", "COLORTERM", "LINGUAS", "LS_COLORS",
};

std::string gHomeNamedAtStart;
bool gTrimmed = false;

const KeptVariable* Find(const std::string& name) {
  for (const KeptVariable& kept : kKept) {
    if (kept.prefix ? name.rfind(kept.name, 0) == 0 : name == kept.name) return &kept;
  }
  return nullptr;
}

bool Quiet(const std::string& name) {
  return std::any_of(std::begin(kQuietlyDropped), std::end(kQuietlyDropped),
                     [&name](const char* quiet) { return name == quiet; });
}

}  // namespace

std::vector<std::string> KeepOnlyRootsEnvironment(const std::vector<std::string>& alsoKept) {
  if (const char* home = getenv("HOME")) gHomeNamedAtStart = home;
  gTrimmed = true;
  if (geteuid() != 0) return {};
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (equals == nullptr) continue;
    variables.emplace_back(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
  }
  std::vector<std::string> dropped;
  const bool homeFolders = FoldersFromEnvironment();  // says so once when it refuses them
  for (const auto& [name, value] : variables) {
    if (std::find(alsoKept.begin(), alsoKept.end(), name) != alsoKept.end()) continue;
    const KeptVariable* kept = Find(name);
    bool keep = kept != nullptr;
    if (keep) {
      switch (kept->judge) {
        case Judge::kAsIs: break;
        case Judge::kName: keep = value.find('/') == std::string::npos; break;
        case Judge::kTimeZone: {
          const std::string zone = value.rfind(':', 0) == 0 ? value.substr(1) : value;
          keep = zone.rfind('/', 0) != 0 && zone.find("..") == std::string::npos;
          break;
        }
        case Judge::kHomeFolder: keep = homeFolders; break;
        case Judge::kOwnFolder: keep = !value.empty() && value[0] == '/' && NotRootsOwnFolder(value).empty(); break;
      }
    }
    if (keep) continue;
    unsetenv(name.c_str());
    // The refused per-user folders were named already.
    if (!Quiet(name) && (kept == nullptr || kept->judge != Judge::kHomeFolder)) dropped.push_back(name);
  }
  if (!homeFolders) {
    const std::string home = TrustedDatabaseHome();
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
  }
  setenv("PATH", kRootSafePath, 1);
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());  // a name given twice
  return dropped;
}

std::string HomeNamedAtStart() {
  if (gTrimmed) return gHomeNamedAtStart;
  const char* home = getenv("HOME");
  return home != nullptr ? home : std::string();
}

}  // namespace Kestrune::Platform
