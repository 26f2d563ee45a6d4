// The installer's end of the launcher channel: registers the installer with the launcher that started
// it, forwards progress, progress texts and error texts, announces the end of the install, and turns
// the launcher's stop and show-or-hide requests into calls of its owner.
//
// The owner (the engine) receives those requests through ClientOwner, called on the channel's read
// thread. Every send does nothing and reports false while the client's connected flag is clear: from
// construction until Connect, and again after a stop from the launcher (the owner clears it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kestrune/Sys/Thread.h"
#include "Shared/CommChannel/QVcc.h"
#include "Status/InstallerStatus.h"

namespace CommChannel {

// What the client asks of its owner. Both run on the channel's read thread.
class ClientOwner {
 public:
  virtual ~ClientOwner() = default;
  // The launcher asked to stop, or a progress send found the launcher gone.
  virtual void OnRemoteStop() = 0;
  // The launcher asked to show the installer's window when hidden and to hide it when shown.
  virtual void ToggleWindow() = 0;
};

class InstallerCommClient {
 public:
  static constexpr int32_t kClientKindInstaller = 1001;
  static constexpr uint16_t kDefaultPort = 9112;

  explicit InstallerCommClient(uint16_t port);
  ~InstallerCommClient();
  InstallerCommClient(const InstallerCommClient&) = delete;
  InstallerCommClient& operator=(const InstallerCommClient&) = delete;

  // The clock of the channel made by Connect (tests); null for the system's.
  void SetClock(ChannelClock* clock) { clock_ = clock; }

  // Connects to the launcher on 127.0.0.1 at the port and registers (kind and process id), waiting for
  // the answer. true only when the launcher accepted; a refusal or a missing answer gives false but
  // leaves the connection open and the connected flag set.
  bool Connect(int32_t clientKind, ClientOwner* context);
  // Stops the channel's read thread, closes the connection and releases the channel.
  void Disconnect();
  // The install has finished: flag 1 when no program is launched at shutdown. Waits for the answer;
  // true only when the launcher accepted.
  bool SendFinished(uint8_t flag);
  // Progress as current of total, no answer. A failure after the launcher has gone counts as a stop.
  bool SendProgress(uint32_t current, uint32_t total);
  // A text for the launcher: kind (0 progress text, 1 error, 3 error after a stop request), flag, and
  // the action's code and text. No answer.
  bool SendMessage(const char* text, int32_t kind, uint8_t flag, const InstallerStatus::Action& action);
  // The channel's handler of the launcher's own messages.
  static int OnMessage(const CommBuf& header, void* context);

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  void SetConnected(bool on) { connected_.store(on, std::memory_order_release); }
  // Whether the channel still has its connection (false before Connect).
  bool IsChannelConnected() const;
  // The channel's last error code (0 before Connect).
  int32_t GetLastError() const;
  // Why the last Connect failed, in words ("" when it did not).
  std::string GetConnectFailure() const;
  uint16_t GetPort() const { return port_; }

 private:
  bool SendAndCheckReply(CommBuf* message);

  Kestrune::Thread::ThreadRecord* thread_ = nullptr;
  CClientChannel* channel_ = nullptr;
  uint16_t port_;
  std::atomic<ClientOwner*> context_{nullptr};
  std::atomic<bool> connected_{false};
  ChannelClock* clock_ = nullptr;
  bool registrationRefused_ = false;  // by the last Connect
};

}  // namespace CommChannel
