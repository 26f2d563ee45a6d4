#include "Platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/SocketOwner.h"
#include "Platform/ThreadName.h"

namespace Kestrune::Platform {
namespace {

constexpr size_t kMaxAbstractName = sizeof(sockaddr_un::sun_path) - 1;  // after the leading NUL
// How long one connection may take to deliver its message before it is dropped.
constexpr int kConnectionDeadlineMs = 500;
// Attempts to either find a server or become one, when another process binds the name meanwhile.
constexpr int kClaimAttempts = 20;

uint64_t Fnv1a64(const std::string& text, uint64_t basis) {
  uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

socklen_t MakeAddress(const std::string& name, sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the name lives in the abstract namespace, not in the file system.
  memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Whether the peer runs as this user; its process id goes to *pid when asked.
bool PeerIsOwnUser(int socket, int32_t* pid = nullptr) {
  ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return false;
  }
  if (pid != nullptr) *pid = static_cast<int32_t>(credentials.pid);
  return IsOwnUser(static_cast<uint32_t>(credentials.uid));
}

int64_t NowMs() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SendAll(int socket, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

std::string SingleInstanceSocketName(uint32_t uid, const std::string& sessionFolder, const std::string& name) {
  const std::string prefix = "kestrune-instance:" + std::to_string(uid) + ":";
  std::string full = prefix + sessionFolder + ":" + name;
  if (full.size() <= kMaxAbstractName && full.find('\0') == std::string::npos) return full;
  // Too long (or holding a NUL): two independent 64-bit hashes of what would not fit.
  const std::string key = sessionFolder + '\0' + name;
  char hash[40];
  snprintf(hash, sizeof(hash), "%016llx%016llx", static_cast<unsigned long long>(Fnv1a64(key, 0xcbf29ce484222325ull)),
           static_cast<unsigned long long>(Fnv1a64(key, 0x84222325cbf29ce4ull)));
  return prefix + "#" + hash;
}

std::string SingleInstanceSocketName(const std::string& name) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string session = runtime != nullptr && runtime[0] == '/' ? runtime : "";
  return SingleInstanceSocketName(static_cast<uint32_t>(getuid()), session, name);
}

SingleInstance::~SingleInstance() { Release(); }

SingleInstance::Claim SingleInstance::Acquire(const std::string& socketName, std::function<void()> onWakeUp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listen_ >= 0) return Claim::kServing;
  if (socketName.empty() || socketName.size() > kMaxAbstractName) return Claim::kUnavailable;
  sockaddr_un address;
  const socklen_t length = MakeAddress(socketName, &address);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return Claim::kUnavailable;
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // Someone serves the name: it counts only when it runs as this user.
      int32_t pid = 0;
      const bool own = PeerIsOwnUser(client, &pid);
      if (own) {
        runningPid_.store(pid, std::memory_order_release);
        SendAll(client, kWakeUpMessage, strlen(kWakeUpMessage));
      }
      close(client);
      return own ? Claim::kAlreadyRunning : Claim::kUnavailable;
    }
    close(client);

    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return Claim::kUnavailable;
    if (bind(server, reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(server, 8) == 0) {
      int stop[2];
      if (pipe2(stop, O_CLOEXEC) != 0) {
        close(server);
        return Claim::kUnavailable;
      }
      listen_ = server;
      stop_[0] = stop[0];
      stop_[1] = stop[1];
      onWakeUp_ = std::move(onWakeUp);
      thread_ = std::thread([this] { Serve(); });
      return Claim::kServing;
    }
    const int error = errno;
    close(server);
    if (error != EADDRINUSE) return Claim::kUnavailable;
    // Bound by another process that does not listen yet (or never will): look again shortly.
    const timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return Claim::kUnavailable;
}

void SingleInstance::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listen_ < 0) return;
  const char byte = 0;
  while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
  listen_ = -1;
  stop_[0] = stop_[1] = -1;
  onWakeUp_ = nullptr;
}

bool SingleInstance::IsServing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listen_ >= 0;
}

bool SingleInstance::SendRaw(const std::string& socketName, const std::string& bytes) {
  if (socketName.empty() || socketName.size() > kMaxAbstractName) return false;
  sockaddr_un address;
  const socklen_t length = MakeAddress(socketName, &address);
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return false;
  const bool sent = connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                    SendAll(client, bytes.data(), bytes.size());
  close(client);
  return sent;
}

void SingleInstance::Serve() {
  SetCurrentThreadName("Instance Server");
  // listen_ and stop_ do not change while this thread runs: Release joins it before closing them.
  for (;;) {
    pollfd waits[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int connection = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) continue;
    HandleConnection(connection);
    close(connection);
    handled_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void SingleInstance::HandleConnection(int connection) {
  if (!PeerIsOwnUser(connection)) return;
  // The whole message up to the peer's end, but never more than one byte past "wakeUp": anything
  // longer is not the message.
  const size_t expected = strlen(kWakeUpMessage);
  char buffer[sizeof(kWakeUpMessage) + 1];
  size_t received = 0;
  const int64_t deadline = NowMs() + kConnectionDeadlineMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return;
    pollfd waits[2] = {{connection, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    const ssize_t count = recv(connection, buffer + received, sizeof(buffer) - received, 0);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (count == 0) break;  // the peer's end: the message is complete
    received += static_cast<size_t>(count);
    if (received > expected) return;
  }
  if (received == expected && memcmp(buffer, kWakeUpMessage, expected) == 0 && onWakeUp_) onWakeUp_();
}

}  // namespace Kestrune::Platform
