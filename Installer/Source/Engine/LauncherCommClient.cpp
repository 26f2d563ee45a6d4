#include "Engine/LauncherCommClient.h"

#include <shared_mutex>

#include "Engine/InstallerEngine.h"
#include "Shared/CommChannel/InstallerCommClient.h"

namespace {

// The engine's client: the channel's client behind the engine's interface. The launcher's stop and
// toggle reach the engine and the front end; the engine's own connected flag (cleared by its remote
// stop) gates every send.
class LauncherCommClient final : public InstallerCommClient, private CommChannel::ClientOwner {
 public:
  explicit LauncherCommClient(uint16_t port) : InstallerCommClient(port), client_(port) {}
  ~LauncherCommClient() override { Disconnect(); }

  bool Connect(int32_t clientType, InstallerEngine* context) override {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    engine_ = context;
    return client_.Connect(clientType, this);
  }
  std::string ConnectFailure() const override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return client_.GetConnectFailure();
  }
  // A client replaced by a later start-up stays alive for relays still holding it: those find it
  // disconnected and send nothing, and never use the channel while it is being released.
  void Disconnect() override {
    SetConnected(false);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    client_.Disconnect();
  }
  bool SendProgress(int32_t value, int32_t total) override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!IsConnected()) return false;
    return client_.SendProgress(static_cast<uint32_t>(value), static_cast<uint32_t>(total));
  }
  bool SendMessage(const char* text, int32_t number, bool flag, const InstallerStatus::Action& action) override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!IsConnected()) return false;
    return client_.SendMessage(text, number, flag ? 1 : 0, action);
  }
  bool SendFinished(bool flag) override {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!IsConnected()) return false;
    return client_.SendFinished(flag ? 1 : 0);
  }

 private:
  // On the channel's read thread, or on a sender that found the launcher gone.
  void OnRemoteStop() override {
    if (engine_ != nullptr) engine_->OnRemoteStop();
    if (!IsConnected()) client_.SetConnected(false);
  }
  void ToggleWindow() override { ToggleInstallerWindow(); }

  mutable std::shared_mutex mutex_;
  InstallerEngine* engine_ = nullptr;
  CommChannel::InstallerCommClient client_;
};

struct LauncherClientRegistration {
  LauncherClientRegistration() { SetCommClientFactory(&CreateLauncherCommClient); }
};
const LauncherClientRegistration gRegistration;

}  // namespace

InstallerCommClient* CreateLauncherCommClient(uint16_t port) { return new LauncherCommClient(port); }
