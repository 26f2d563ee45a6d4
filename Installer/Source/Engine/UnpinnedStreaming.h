// Streamed files that the medium does not pin. A file entry of a manifest on the medium may carry the
// digests of the file's chunks ("chunkdigests=", written by make_sample_medium --manifest); bytes of a
// pinned file that differ are never installed. A file without them is taken as its servers send it, so
// whoever answers for those servers decides what is installed: a run says once which files these are,
// and a run of root takes them only from servers it can trust without pins:
// - a "file://" place (only ever inside the medium's own folder, like the medium's archives);
// - an "https://" server (its certificate and host name are verified);
// - an "http://" server on an IPv4 loopback address written as such (127.0.0.0/8) whose listening socket
//   belongs to root or the running user (a port another local user holds is not root's server);
// - a server the administrator lists in "UnpinnedStreamingServers.txt" in the bundle's resources: one
//   origin a line as "scheme://host:port" (lower case, the scheme's port when the URL names none), or
//   "*" for every server; blank lines and lines that begin with '#' are skipped.
// Otherwise start-up refuses before anything is installed, naming the file, the server and how to pin it.
// Manifests that start-up builds from a version service's answers cannot pin: their servers must be of
// the kinds above for a root run.
#pragma once

#include <string>
#include <vector>

#include "Engine/StreamingServices.h"
#include "Status/InstallerStatus.h"

inline constexpr const char* kUnpinnedServersFileName = "UnpinnedStreamingServers.txt";

// Whether a root run may take unpinned bytes from the server at location (a manifest's server location
// or any URL on it), given the administrator's list of origins.
bool MayStreamUnpinnedFrom(const std::string& location, const std::vector<std::string>& allowed);

// Says once (the standard error and "Installer.log") which files are not pinned, and, when the run's
// effective user is root, checks each of their servers against MayStreamUnpinnedFrom with the list read
// from the resources folder. An error naming the first file and server refused, or the error of a list
// file that is there but unusable; success otherwise.
InstallerStatus CheckUnpinnedStreamedFiles(const std::vector<UnpinnedStreamedFile>& files, bool root,
                                           const std::string& resourcesFolder);
