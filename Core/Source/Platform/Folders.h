// The user's folders, by the XDG base-directory rules. Each root can be overridden through the
// environment, so tests run in a temporary home:
//   HOME              the home folder (else the password database's entry)
//   XDG_CONFIG_HOME   preferences          (default $HOME/.config)
//   XDG_STATE_HOME    logs                 (default $HOME/.local/state)
//   XDG_DATA_HOME     shared user data     (default $HOME/.local/share)
//   XDG_DESKTOP_DIR   the desktop          (else XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs,
//                                           else $HOME/Desktop)
// Values that are empty or not absolute are ignored, as the XDG rules say. Results carry no trailing
// separator. A run whose effective user is root takes these only from a home that root owns: where
// $HOME, an XDG folder or a folder on the way to one belongs to another user or others may write it (a
// sudo -E or an su without "-" that kept a user's environment), every folder comes from root's home in
// the password database instead, and one line on the standard error says so.
#pragma once

#include <string>

namespace Kestrune::Platform {

enum class Folder {
  kHome,
  kConfig,  // preferences
  kState,   // logs
  kData,    // the shared user data folder
  kDesktop,
};

// The folder's path; empty when no home is known. Does not create it.
std::string GetFolder(Folder folder);
// The folder's path, created (with its parents, mode 0700) when missing; empty on failure.
std::string GetOrCreateFolder(Folder folder);

// For a run whose effective user is root: why the file at path (absolute) is not root's own, for a line
// ("\"/home/ann\" belongs to user 1000"); empty when every folder on the way to it belongs to root and
// nobody else may write it (a sticky folder excepted), and the file is missing or a regular file of
// root's that nobody else may write. Links on the way count only when nobody else can have made them.
std::string NotRootsOwnFile(const std::string& path);

// For a run whose effective user is root: why the folder at path (absolute), or a folder on the way to
// it, is not root's own, as NotRootsOwnFile judges the folders; empty when they are (a missing rest of
// the path is root's to make).
std::string NotRootsOwnFolder(const std::string& path);

// Whether a run's per-user folders come from HOME and the XDG variables: always for a user, and for a
// run whose effective user is root only when each of them is root's own (NotRootsOwnFolder); when not,
// the standard error says so once.
bool FoldersFromEnvironment();

// The home of the password database's entry for the effective user when, for root, it is root's own;
// empty otherwise.
std::string TrustedDatabaseHome();

}  // namespace Kestrune::Platform
