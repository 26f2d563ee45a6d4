// Another local user for the tests that run as root: the attacker's steps run as a shell script under
// the user "nobody" (group "nogroup", no other groups), started with setpriv.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// A scratch folder that every user may enter (0755) holding "shared", a folder everyone may add names
// to (01777, like /tmp); both are removed with the object.
class SharedScratch {
 public:
  SharedScratch() {
    std::string pattern = "/tmp/kestrune-shared-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    shared_ = root_ + "/shared";
    if (chmod(root_.c_str(), 0755) != 0 || mkdir(shared_.c_str(), 0755) != 0 || chmod(shared_.c_str(), 01777) != 0) {
      shared_.clear();
    }
  }
  ~SharedScratch() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  SharedScratch(const SharedScratch&) = delete;
  SharedScratch& operator=(const SharedScratch&) = delete;

  bool Ready() const { return !shared_.empty(); }
  const std::string& Root() const { return root_; }
  const std::string& Shared() const { return shared_; }

 private:
  std::string root_, shared_;
};

}  // namespace TestSupport
