// Another local user for the tests that run as root: the attacker's steps run as a shell script under
// the user "nobody" (group "nogroup", no other groups), started with setpriv.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "Support/RunProgram.h"

namespace TestSupport {

inline constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Why another user cannot be played here (empty when it can): the tests must run as root, with the
// user nobody and setpriv present.
inline std::string WhyNoOtherUser() {
  if (geteuid() != 0) return "the test runs as root only";
  if (getpwnam("nobody") == nullptr) return "no user nobody";
  if (access(kSetpriv, X_OK) != 0) return "no setpriv";
  return std::string();
}

// The uid of nobody (65534 when unknown).
inline uid_t NobodyUid() {
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

// Runs the script with /bin/sh as nobody and waits for it: its exit code, -1 when it did not run.
inline int RunAsNobody(const std::string& script) {
  return RunToEnd(kSetpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", script});
}

// A path quoted for the scripts of RunAsNobody.
inline std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace TestSupport
