// Another local user for the tests that run as root: the attacker's steps run as a shell script under
// the user "nobody" (group "nogroup", no other groups), started with setpriv.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/PrivateHome.h"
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

// The arguments of setpriv that run what follows them as nobody.
inline std::vector<std::string> SetprivAsNobody() { return {"--reuid=nobody", "--regid=nogroup", "--clear-groups"}; }

// The command words that run what follows them as nobody.
inline std::vector<std::string> AsNobody() {
  std::vector<std::string> words = {kSetpriv};
  for (const std::string& word : SetprivAsNobody()) words.push_back(word);
  return words;
}

// Makes this process nobody (group nogroup's of nobody's entry, no other groups), for good: for a forked
// child that plays that user. False when it could not.
inline bool BecomeNobody() {
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr && setgroups(0, nullptr) == 0 &&
         setresgid(entry->pw_gid, entry->pw_gid, entry->pw_gid) == 0 &&
         setresuid(entry->pw_uid, entry->pw_uid, entry->pw_uid) == 0;
}

// Runs the script with /bin/sh as nobody and waits for it: its exit code, -1 when it did not run.
inline int RunAsNobody(const std::string& script) {
  std::vector<std::string> words = AsNobody();
  words.insert(words.end(), {"/bin/sh", "-c", script});
  return RunToEnd(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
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

// Why a program of the build cannot be run as nobody here (empty when it can): WhyNoOtherUser, or a
// build tree that user may not read.
inline std::string WhyNoRunAsOtherUser(const std::string& program) {
  std::string why = WhyNoOtherUser();
  if (why.empty() && RunAsNobody("test -x " + ShellQuoted(program)) != 0) why = "nobody may not run " + program;
  return why;
}

// Makes path and everything below it root's and read-only (files 0444, folders 0555), as on a disc or in
// another user's files.
inline bool MakeRootReadOnly(const std::string& path) {
  namespace fs = std::filesystem;
  bool ok = true;
  const auto fix = [&](const fs::path& item) {
    const bool folder = fs::is_directory(fs::symlink_status(item));
    ok = lchown(item.c_str(), 0, 0) == 0 && chmod(item.c_str(), folder ? 0555 : 0444) == 0 && ok;
  };
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& item : fs::recursive_directory_iterator(path)) fix(item.path());
  }
  fix(path);
  return ok;
}

// Gives path and everything below it to nobody.
inline bool GiveToNobody(const std::string& path) {
  namespace fs = std::filesystem;
  const uid_t nobody = NobodyUid();
  bool ok = lchown(path.c_str(), nobody, static_cast<gid_t>(-1)) == 0;
  if (!fs::is_directory(fs::symlink_status(path))) return ok;
  for (const auto& item : fs::recursive_directory_iterator(path))
    ok = lchown(item.path().c_str(), nobody, static_cast<gid_t>(-1)) == 0 && ok;
  return ok;
}

// The second run of a program test as another user: a scratch folder every user may enter, holding a
// root-owned read-only copy of the test's medium (files 0444, folders 0555) when one is given, and a
// folder of nobody's own ("user", with a home) for what the run writes. Everything goes with the object.
class OtherUserRun {
 public:
  explicit OtherUserRun(const std::string& medium = "") {
    if (!scratch_.Ready()) return;
    const std::string user = scratch_.Root() + "/user";
    std::error_code error;
    std::filesystem::create_directories(user + "/home/runtime", error);
    if (error || !GiveToNobody(user) || chmod((user + "/home/runtime").c_str(), 0700) != 0) return;
    if (!medium.empty()) {
      medium_ = ReadOnlyCopy(medium, "medium");
      if (medium_.empty()) return;
      medium_ += "/";
    }
    user_ = user;
  }

  bool Ready() const { return !user_.empty(); }
  const std::string& Root() const { return scratch_.Root(); }
  // nobody's own folder: destinations, logs, output.
  const std::string& User() const { return user_; }
  // The read-only copy of the medium, with a trailing '/'.
  const std::string& Medium() const { return medium_; }

  // A root-owned read-only copy of the folder as Root()/name: its path.
  std::string ReadOnlyCopy(const std::string& folder, const std::string& name) const {
    const std::string copy = Root() + "/" + name;
    std::error_code error;
    std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive, error);
    return !error && MakeRootReadOnly(copy) ? copy : std::string();
  }

  // Runs the program as nobody, with its home below User() and the variables given ("NAME=value"), its
  // output to User()/<output>: its exit code, -1 when it did not run.
  int Run(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& variables = {}, const std::string& output = "run.out") const {
    std::string script = "exec env ";
    for (const auto& [name, value] : PrivateHomeVariables(user_ + "/home")) script += name + "=" + ShellQuoted(value) + " ";
    for (const std::string& variable : variables) script += ShellQuoted(variable) + " ";
    script += ShellQuoted(program);
    for (const std::string& argument : arguments) script += " " + ShellQuoted(argument);
    script += " > " + ShellQuoted(user_ + "/" + output) + " 2>&1";
    return RunAsNobody(script);
  }

 private:
  SharedScratch scratch_;
  std::string user_, medium_;
};

}  // namespace TestSupport
