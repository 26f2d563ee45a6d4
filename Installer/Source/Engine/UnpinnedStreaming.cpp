#include "Engine/UnpinnedStreaming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "Engine/ResourceSettingsFile.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/Log.h"
#include "Platform/SocketOwner.h"
#include "Platform/StandardError.h"

namespace {

constexpr uint32_t kMaxServersFileSize = 65536;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The host and port of an origin "scheme://host:port".
bool SplitOrigin(const std::string& origin, std::string* host, uint16_t* port) {
  const size_t start = origin.find("://");
  const size_t colon = origin.rfind(':');
  if (start == std::string::npos || colon == std::string::npos || colon <= start + 3) return false;
  *host = origin.substr(start + 3, colon - start - 3);
  const long value = strtol(origin.c_str() + colon + 1, nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The IPv4 loopback address of a host: 127.0.0.0/8 as written. A name ("localhost") is not taken: it may
// resolve to the IPv6 loopback address as well, where another user may listen on the same port.
bool LoopbackAddress(const std::string& host, in_addr* address) {
  return inet_pton(AF_INET, host.c_str(), address) == 1 && (ntohl(address->s_addr) >> 24) == 127;
}

// Whether the socket that listens on the loopback address and port belongs to root or the running user:
// the connection's peer, as the launcher channel judges its peer.
bool LoopbackServerIsOurs(const in_addr& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(port);
  uint32_t uid = 0;
  const bool ours = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                    Kestrune::Platform::GetPeerSocketOwner(fd, &uid) && (uid == 0 || Kestrune::Platform::IsOwnUser(uid));
  close(fd);
  return ours;
}

// The administrator's list of servers that may deliver unpinned bytes to a root run.
InstallerStatus ReadAllowedServers(const std::string& resourcesFolder, std::vector<std::string>& allowed) {
  allowed.clear();
  ResourceSettingsFile file;
  const InstallerStatus read = ReadResourceSettingsFile(resourcesFolder, kUnpinnedServersFileName, kMaxServersFileSize,
                                                        "CheckUnpinnedStreamedFiles", file);
  if (read.IsError() || !file.present) return read;
  std::istringstream in(file.text);
  for (std::string line; std::getline(in, line);) {
    line = TrimSettingsBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    if (line != "*" && Kestrune::URL::ServerOrigin(line) != line) return file.unusable;
    allowed.push_back(line);
  }
  return InstallerStatus();
}

}  // namespace

bool MayStreamUnpinnedFrom(const std::string& location, const std::vector<std::string>& allowed) {
  // A place inside the medium (the manifest readers take no other), or no server at all: nothing but the
  // medium is read.
  if (location.empty() || strncasecmp(location.c_str(), "file://", 7) == 0) return true;
  const std::string origin = Kestrune::URL::ServerOrigin(location);
  if (origin.empty()) return false;
  for (const std::string& entry : allowed) {
    if (entry == "*" || entry == origin) return true;
  }
  if (StartsWith(origin, "https://")) return true;
  std::string host;
  uint16_t port = 0;
  in_addr address{};
  return StartsWith(origin, "http://") && SplitOrigin(origin, &host, &port) && LoopbackAddress(host, &address) &&
         LoopbackServerIsOurs(address, port);
}

InstallerStatus CheckUnpinnedStreamedFiles(const std::vector<UnpinnedStreamedFile>& files, bool root,
                                           const std::string& resourcesFolder) {
  if (files.empty()) return InstallerStatus();
  std::string names;
  for (const UnpinnedStreamedFile& file : files) names += (names.empty() ? "\"" : ", \"") + file.name + "\"";
  const std::string notice = FormatLocalizedString("{StreamedFiles%sNotPinned}", names.c_str());
  Kestrune::Platform::PrintStandardError("installer: %s\n", notice.c_str());
  Kestrune::Log::Printf(0, "Installer.log", "%s\n", notice.c_str());
  if (!root) return InstallerStatus();
  std::vector<std::string> allowed;
  const InstallerStatus list = ReadAllowedServers(resourcesFolder, allowed);
  if (list.IsError()) return list;
  for (const UnpinnedStreamedFile& file : files) {
    for (const std::string& server : file.servers) {
      if (MayStreamUnpinnedFrom(server, allowed)) continue;
      const std::string shown = Kestrune::URL::ServerOrigin(server);
      return InstallerStatus(StatusError,
                             FormatLocalizedString("{StreamedFile%sNotPinnedFrom%s}", file.name.c_str(),
                                                   shown.empty() ? server.c_str() : shown.c_str()),
                             InstallerStatus::Action());
    }
  }
  return InstallerStatus();
}
