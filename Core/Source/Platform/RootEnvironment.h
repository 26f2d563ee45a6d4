// What a run whose effective user is root keeps of the environment it was handed. A root run started
// with another user's environment (su without "-", sudo -E) would otherwise hand that user's variables
// to every library that reads them: OpenSSL's configuration and provider modules (OPENSSL_CONF), GTK's
// and GIO's modules (GTK_MODULES, GTK_PATH, GIO_EXTRA_MODULES), libcurl's proxies and TLS key log
// (http_proxy, SSLKEYLOGFILE), the dynamic loader's preloads, and so on. So the first thing the program
// does is keep only a short list, each variable judged, and drop every other one before any library
// that reads them starts:
//   PATH                       set to a safe value of the system's own folders
//   LANG, LANGUAGE, LC_*, TERM  kept when the value names no path (holds no '/')
//   TZ                         kept when it names a zone of the system's database (not an absolute
//                              path, no "..")
//   HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_DATA_HOME, XDG_DESKTOP_DIR
//                              kept when each is root's own (FoldersFromEnvironment); otherwise HOME
//                              becomes root's home of the password database and the XDG ones go
//   XDG_RUNTIME_DIR, KESTRUNE_SHARED_FOLDER
//                              kept when absolute and root's own (NotRootsOwnFolder)
//   DISPLAY, XAUTHORITY        kept: the display is judged before any window opens
//   KESTRUNE_FRONTEND          kept: only compared with "headless"
// A user's run keeps its environment as it is.
#pragma once

#include <string>
#include <vector>

namespace Kestrune::Platform {

// For a run whose effective user is root, drops from the process's environment every variable the list
// above does not keep, or whose value it refuses, and sets PATH; the names in alsoKept are kept as they
// are (a test build's own settings). Returns the names dropped, sorted, except those a login, su or sudo
// set of their own (USER, SHELL, SUDO_USER...), which nothing reads; nothing for a user's run. Must run
// before any other thread exists and before any library reads the environment.
std::vector<std::string> KeepOnlyRootsEnvironment(const std::vector<std::string>& alsoKept = {});

// The home folder the environment named when the program started (HOME before KeepOnlyRootsEnvironment
// replaced it): another user's, for a root run that kept that user's environment. Empty when none.
std::string HomeNamedAtStart();

// The PATH a root run works with.
inline constexpr const char* kRootSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace Kestrune::Platform
