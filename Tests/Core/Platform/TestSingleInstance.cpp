// One instance per user and name, across real processes: the test binary is started again as the
// first instance (the child test below), and a child dropped to the user "nobody" plays another user.
#include "Platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <iterator>
#include <string>

namespace Kestrune::Platform {
namespace {

constexpr char kChildNameVariable[] = "KESTRUNE_INSTANCE_CHILD_NAME";

// A name no other test run on this machine uses.
std::string UniqueName(const char* what) {
  return SingleInstanceSocketName(std::string("test ") + what + " " + std::to_string(getpid()));
}

// Counts the wakeUp calls of a server in this process.
class WakeCounter {
 public:
  std::function<void()> Handler() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits until the count reaches at least n (a generous limit only against a hang); the count then.
  int WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Waits until the server has finished with n connections (a generous limit only against a hang).
bool WaitHandled(const SingleInstance& instance, uint64_t n) {
  for (int i = 0; i < 20000 && instance.ConnectionsHandled() < n; ++i) usleep(1000);
  return instance.ConnectionsHandled() >= n;
}

// The test binary started again as the first instance: it prints "serving" once it serves the name,
// "wakeUp" for each message, and ends when its input closes.
class InstanceProcess {
 public:
  explicit InstanceProcess(const std::string& name) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      setenv(kChildNameVariable, name.c_str(), 1);
      char self[] = "/proc/self/exe";
      char filter[] = "--gtest_filter=SingleInstanceChild.ServesUntilItsInputCloses";
      char* argv[] = {self, filter, nullptr};
      execv(self, argv);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
  }
  ~InstanceProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) close(output_);
  }
  // The next line the child printed; empty when it ended or printed nothing for a long while.
  std::string NextLine() {
    std::string line;
    for (;;) {
      pollfd wait{output_, POLLIN, 0};
      if (poll(&wait, 1, 20000) <= 0) return line;
      char c;
      if (read(output_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  void Kill() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Runs only when started by InstanceProcess.
TEST(SingleInstanceChild, ServesUntilItsInputCloses) {
  const char* name = getenv(kChildNameVariable);
  if (name == nullptr) GTEST_SKIP() << "runs only as the first instance of another test";
  // gtest's own output goes to stdout too: the parent reads whole lines and looks for its words.
  SingleInstance instance;
  const auto said = [](const char* text) {
    const std::string line = std::string("\n") + text + "\n";
    ASSERT_EQ(write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  const SingleInstance::Claim claim = instance.Acquire(name, [&] { said("wakeUp"); });
  said(claim == SingleInstance::Claim::kServing ? "serving" : "not serving");
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

std::string NextWord(InstanceProcess& process) {
  for (int i = 0; i < 100; ++i) {
    const std::string line = process.NextLine();
    if (line == "serving" || line == "not serving" || line == "wakeUp") return line;
    if (line.empty()) {
      // Blank separator lines are ours; an ended child gives empty lines for ever.
      continue;
    }
  }
  return "<nothing>";
}

TEST(SingleInstanceTest, ASecondProcessFindsTheFirstAndWakesIt) {
  const std::string name = UniqueName("second");
  InstanceProcess first(name);
  ASSERT_EQ(NextWord(first), "serving");

  SingleInstance second;
  EXPECT_EQ(second.Acquire(name, nullptr), SingleInstance::Claim::kAlreadyRunning);
  EXPECT_FALSE(second.IsServing());
  EXPECT_EQ(NextWord(first), "wakeUp");

  // Another name is another product: it runs beside the first.
  SingleInstance other;
  EXPECT_EQ(other.Acquire(UniqueName("other product"), nullptr), SingleInstance::Claim::kServing);
  EXPECT_TRUE(other.IsServing());
}

TEST(SingleInstanceTest, ANewInstanceServesAfterTheFirstWasKilled) {
  const std::string name = UniqueName("killed");
  InstanceProcess first(name);
  ASSERT_EQ(NextWord(first), "serving");
  first.Kill();
  SingleInstance next;
  WakeCounter wakes;
  EXPECT_EQ(next.Acquire(name, wakes.Handler()), SingleInstance::Claim::kServing);
  // And it is the one a later instance now finds.
  SingleInstance later;
  EXPECT_EQ(later.Acquire(name, nullptr), SingleInstance::Claim::kAlreadyRunning);
  EXPECT_EQ(wakes.WaitFor(1), 1);
}

TEST(SingleInstanceTest, ASecondClaimInOneObjectChangesNothing) {
  const std::string name = UniqueName("twice");
  SingleInstance instance;
  WakeCounter wakes;
  ASSERT_EQ(instance.Acquire(name, wakes.Handler()), SingleInstance::Claim::kServing);
  EXPECT_EQ(instance.Acquire(name, nullptr), SingleInstance::Claim::kServing);
  ASSERT_TRUE(SingleInstance::SendRaw(name, kWakeUpMessage));
  EXPECT_EQ(wakes.WaitFor(1), 1) << "the first handler stays";
  instance.Release();
  EXPECT_FALSE(instance.IsServing());
  EXPECT_FALSE(SingleInstance::SendRaw(name, kWakeUpMessage)) << "the name is free again";
}

TEST(SingleInstanceTest, OnlyTheExactMessageWakes) {
  const std::string name = UniqueName("garbage");
  SingleInstance instance;
  WakeCounter wakes;
  ASSERT_EQ(instance.Acquire(name, wakes.Handler()), SingleInstance::Claim::kServing);
  const std::string ignored[] = {
      "", "garbage", "wakeup", "wakeU", "wakeUp\n", "wakeUpwakeUp", std::string("wake\0Up", 7),
      "wakeUp" + std::string(100000, 'x'),
  };
  for (const std::string& message : ignored) SingleInstance::SendRaw(name, message);
  ASSERT_TRUE(WaitHandled(instance, std::size(ignored)));
  EXPECT_EQ(wakes.WaitFor(0), 0);
  // A peer that never finishes its message holds the server for a moment only.
  const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(send(silent, "wake", 4, MSG_NOSIGNAL), 4);
  // Connections are served in order: when the real message has woken it, every one before was seen.
  ASSERT_TRUE(SingleInstance::SendRaw(name, kWakeUpMessage));
  ASSERT_TRUE(WaitHandled(instance, std::size(ignored) + 2));
  EXPECT_EQ(wakes.WaitFor(1), 1);
  close(silent);
}

// A process of another user: the child drops to "nobody" (so the test needs root).
class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_ = nobody->pw_uid;
    nobodyGroup_ = nobody->pw_gid;
  }
  // Forks a child that becomes nobody and runs body; returns its pid. The child ends when the pipe's
  // other end closes.
  template <class Body>
  pid_t AsNobody(Body body, int* done) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      close(pipe[1]);
      if (setgid(nobodyGroup_) != 0 || setuid(nobody_) != 0) _exit(2);
      body(pipe[0]);
      _exit(0);
    }
    close(pipe[0]);
    *done = pipe[1];
    return child;
  }
  static int Finish(pid_t child, int done) {
    close(done);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  uid_t nobody_ = 0;
  gid_t nobodyGroup_ = 0;
};

TEST_F(OtherUserTest, AHolderOfAnotherUserDoesNotCount) {
  const std::string name = UniqueName("squatted");  // our name, held by nobody's process
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  int done = -1;
  const pid_t child = AsNobody(
      [&](int wait) {
        SingleInstance squatter;
        const bool serving = squatter.Acquire(name, nullptr) == SingleInstance::Claim::kServing;
        const char answer = serving ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(3);
        char c;
        while (read(wait, &c, 1) > 0) {
        }
      },
      &done);
  ASSERT_GT(child, 0);
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y');

  SingleInstance instance;
  EXPECT_EQ(instance.Acquire(name, nullptr), SingleInstance::Claim::kUnavailable)
      << "another user's socket is not a running instance";
  EXPECT_FALSE(instance.IsServing());
  EXPECT_EQ(Finish(child, done), 0);
}

TEST_F(OtherUserTest, WakeUpFromAnotherUserIsIgnored) {
  const std::string name = UniqueName("foreign wakeUp");
  SingleInstance instance;
  WakeCounter wakes;
  ASSERT_EQ(instance.Acquire(name, wakes.Handler()), SingleInstance::Claim::kServing);
  int done = -1;
  const pid_t child = AsNobody([&](int) { _exit(SingleInstance::SendRaw(name, kWakeUpMessage) ? 0 : 4); }, &done);
  ASSERT_GT(child, 0);
  // The server closes another user's connection as soon as it has seen the peer, which may come before
  // the message is written: the send then fails (4). Either way the connection reached the server.
  const int code = Finish(child, done);
  EXPECT_TRUE(code == 0 || code == 4) << "the child ran as nobody and connected: " << code;
  ASSERT_TRUE(WaitHandled(instance, 1));
  EXPECT_EQ(wakes.WaitFor(0), 0) << "another user's message does not wake";
  ASSERT_TRUE(SingleInstance::SendRaw(name, kWakeUpMessage));
  EXPECT_EQ(wakes.WaitFor(1), 1);
}

TEST(SingleInstanceNameTest, NamedForTheUserAndSessionAndAlwaysFitting) {
  EXPECT_EQ(SingleInstanceSocketName(1000, "/run/user/1000", "(Kestrune Works) Game Installer"),
            "kestrune-instance:1000:/run/user/1000:(Kestrune Works) Game Installer");
  EXPECT_NE(SingleInstanceSocketName(1000, "", "x"), SingleInstanceSocketName(1001, "", "x"));
  EXPECT_NE(SingleInstanceSocketName(1000, "/a", "x"), SingleInstanceSocketName(1000, "/b", "x"));
  const std::string longA = SingleInstanceSocketName(1000, "/run/user/1000", std::string(200, 'a'));
  const std::string longB = SingleInstanceSocketName(1000, "/run/user/1000", std::string(199, 'a') + "b");
  EXPECT_LE(longA.size(), sizeof(sockaddr_un::sun_path) - 1);
  EXPECT_EQ(longA.rfind("kestrune-instance:1000:#", 0), 0u);
  EXPECT_NE(longA, longB);
  // A NUL inside the name is hashed rather than cut at.
  const std::string withNul = SingleInstanceSocketName(1000, "", std::string("a\0b", 3));
  EXPECT_EQ(withNul.find('\0'), std::string::npos);
  EXPECT_NE(withNul, SingleInstanceSocketName(1000, "", "a"));
}

}  // namespace
}  // namespace Kestrune::Platform
