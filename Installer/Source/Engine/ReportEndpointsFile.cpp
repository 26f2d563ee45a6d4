/*
 * Reads a settings file of lines that pair a group digit with a host, checks each line, and passes
 * the hosts to the usage reports. Hosts are gathered first and handed over after the last line has
 * passed, so a bad line leaves the endpoints in use untouched.
 */
#include "Engine/ReportEndpointsFile.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "Engine/ResourceSettingsFile.h"
#include "Shared/Reporting/UsageReports.h"

namespace {

constexpr uint32_t kMaxEndpointsFileSize = 65536;
constexpr int kGroups = 5;

bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsPort(const std::string& text) {
  // The length limit comes before the conversion, so strtol cannot overflow; leading zeros are
  // accepted, and "00080" reads as 80.
  if (!IsDigits(text) || text.size() > 5) return false;
  const long value = strtol(text.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

// A host name or IPv4 address (letters, digits, '-' and '.'), or an IPv6 address in brackets, with an
// optional port: nothing that could change what the report's URL names beyond its host.
bool IsEndpointHost(const std::string& host) {
  std::string name = host;
  std::string port;
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    // The bracket must enclose at least two characters: "[::]" has its close at 3 and passes,
    // "[:]" does not.
    if (close == std::string::npos || close < 3) return false;
    for (size_t i = 1; i < close; ++i) {
      const char c = name[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    const std::string rest = name.substr(close + 1);
    if (rest.empty()) return true;
    return rest[0] == ':' && IsPort(rest.substr(1));
  }
  const size_t colon = name.find(':');
  // The first colon starts the port, so an IPv6 address without brackets, such as "::1", fails
  // here because ":1" is not all digits.
  if (colon != std::string::npos) {
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
    if (!IsPort(port)) return false;
  }
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

InstallerStatus LoadReportEndpointsFile(const std::string& resourcesFolder) {
  ResourceSettingsFile file;
  const InstallerStatus read = ReadResourceSettingsFile(resourcesFolder, kReportEndpointsFileName,
                                                        kMaxEndpointsFileSize, "LoadReportEndpointsFile", file);
  // A missing file ends here with the reader's own status, and no endpoint is set.
  if (read.IsError() || !file.present) return read;
  std::istringstream in(file.text);
  std::string hosts[kGroups];
  for (std::string line; std::getline(in, line);) {
    line = TrimSettingsBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    size_t split = 0;
    while (split < line.size() && !IsSettingsBlank(line[split])) ++split;
    const std::string group = line.substr(0, split);
    const std::string host = TrimSettingsBlanks(line.substr(split));
    // A group with no host after it is refused as well, since an empty name is no endpoint host.
    if (group.size() != 1 || group[0] < '1' || group[0] > '0' + kGroups || !IsEndpointHost(host)) {
      return file.unusable;
    }
    // The digit '1' goes to index 0; when a group is repeated, its last line wins.
    hosts[group[0] - '1'] = host;
  }
  // A group the file did not mention is still set, with an empty host.
  for (int group = 1; group <= kGroups; ++group) ReportV2::SetEndpointHost(group, hosts[group - 1]);
  return InstallerStatus();
}
