// One running instance per user and name: the first process serves an abstract Unix socket named for
// the user and the name, later ones find it and send it the one-way message "wakeUp".
//
// Only a holder that runs as the same user counts: a socket held by another user's process (which
// could squat on the name to keep the installer from running) is treated as absent. The server takes
// "wakeUp" only from a peer of its own user, and ignores any other message and anything longer. An
// abstract socket vanishes with the last process holding it, so a crashed instance leaves nothing stale.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Kestrune::Platform {

// The one message a later instance sends.
inline constexpr char kWakeUpMessage[] = "wakeUp";

// The abstract socket name (without its leading NUL) for a user, a session folder and a name:
// "kestrune-instance:<uid>:<session folder>:<name>", or, when that would not fit a socket address,
// the same prefix with a 128-bit hash of the session folder and the name. The session folder is the
// user's runtime folder ($XDG_RUNTIME_DIR), empty when it is not set.
std::string SingleInstanceSocketName(uint32_t uid, const std::string& sessionFolder, const std::string& name);
// The name for this process's real user and runtime folder.
std::string SingleInstanceSocketName(const std::string& name);

class SingleInstance {
 public:
  enum class Claim {
    kServing,         // this process now serves the name
    kAlreadyRunning,  // a process of the same user serves it and was sent "wakeUp"
    kUnavailable,     // the name is held by another user, or the socket could not be made: nothing served
  };

  SingleInstance() = default;
  ~SingleInstance();  // stops serving
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the socket name (SingleInstanceSocketName). onWakeUp runs on the serving thread for each
  // "wakeUp" received from the same user. A call while serving answers kServing and changes nothing.
  Claim Acquire(const std::string& socketName, std::function<void()> onWakeUp);
  // Stops serving and frees the name.
  void Release();
  bool IsServing() const;
  // The process id of the instance that served the name when Acquire last answered kAlreadyRunning
  // (0 when it has not, or when the system did not tell).
  int32_t RunningInstancePid() const { return runningPid_.load(std::memory_order_acquire); }
  // Connections the server has finished with since it started, whatever they sent (tests wait on it).
  uint64_t ConnectionsHandled() const { return handled_.load(std::memory_order_acquire); }

  // Sends bytes to the holder of the name without checking who holds it (tests: messages of any kind).
  static bool SendRaw(const std::string& socketName, const std::string& bytes);

 private:
  void Serve();
  void HandleConnection(int connection);

  mutable std::mutex mutex_;  // guards listen_, stop_ and thread_ against Acquire and Release
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::function<void()> onWakeUp_;  // set before the serving thread starts
  std::atomic<uint64_t> handled_{0};
  std::atomic<int32_t> runningPid_{0};
};

}  // namespace Kestrune::Platform
