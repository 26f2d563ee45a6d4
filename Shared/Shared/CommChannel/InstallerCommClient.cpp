/*
 * Builds CommBuf messages for the launcher and hands them to a channel whose own thread reads what
 * comes back. Connect has to run first, because it creates the channel, stores the owner and sets
 * the connected flag that the later sends test. Registration and the finish message block until a
 * reply is judged, while progress and texts return once written. Requests from the launcher travel
 * the other way, from the read thread through OnMessage into the owner.
 */
#include "Shared/CommChannel/InstallerCommClient.h"

#include <cstring>
#include <vector>

#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"

namespace CommChannel {
namespace {

constexpr size_t kStackPayloadBytes = 1024;

}  // namespace

InstallerCommClient::InstallerCommClient(uint16_t port) : port_(port) { (void)NetStartup(); }

InstallerCommClient::~InstallerCommClient() { Disconnect(); }

bool InstallerCommClient::Connect(int32_t clientKind, ClientOwner* context) {
  if (channel_ == nullptr) channel_ = new CClientChannel();
  channel_->SetClock(clock_);
  // The channel refuses to connect without a handler, so this comes before Connect. The read
  // thread passes the same pointer back to OnMessage, so the owner must outlive the channel.
  channel_->SetHandler(&InstallerCommClient::OnMessage, context);
  registrationRefused_ = false;
  if (channel_->Connect(port_, "127.0.0.1", &thread_) != 0) return false;
  context_.store(context, std::memory_order_release);
  SetConnected(true);
  CommBuf message;
  PrepareCommBuf(&message, nullptr);
  message.nType = kTypeRegister;
  message.nParam[0] = static_cast<uint32_t>(clientKind);
  message.nParam[1] = static_cast<uint32_t>(Kestrune::System::GetProcessId());
  if (SendAndCheckReply(&message)) return true;
  registrationRefused_ = true;
  return false;
}

// The channel's own reason wins; the fixed sentence is used only when the connection was made but
// the registration was not accepted.
std::string InstallerCommClient::GetConnectFailure() const {
  if (channel_ == nullptr) return std::string();
  const std::string why = channel_->GetConnectFailure();
  return !why.empty() || !registrationRefused_ ? why : "the launcher did not accept the installer";
}

// Must not be called from the owner's callbacks: they run on the read thread, which deleting the
// channel joins. After the delete no callback can reach the owner.
void InstallerCommClient::Disconnect() {
  // The channel joins its read thread before the handle is released.
  delete channel_;
  channel_ = nullptr;
  if (thread_ != nullptr) {
    Kestrune::Thread::ReleaseThread(thread_);
    thread_ = nullptr;
  }
  SetConnected(false);
  (void)Kestrune::System::NetShutdown();
}

bool InstallerCommClient::SendAndCheckReply(CommBuf* message) {
  CommBuf reply;
  const bool sent = channel_->Send(message, &reply) == 0;
  const bool accepted = sent && reply.nType == kTypeReply && reply.nParam[0] == 0;
  // The read thread allocated any payload of the reply, and it is ours to free even when the
  // answer is a refusal.
  FreePayload(&reply);
  return accepted;
}

bool InstallerCommClient::SendFinished(uint8_t flag) {
  if (!IsConnected() || channel_ == nullptr) return false;
  CommBuf message;
  PrepareCommBuf(&message, nullptr);
  message.nType = kTypeFinished;
  message.nParam[0] = 1;
  message.nParam[1] = flag;
  return SendAndCheckReply(&message);
}

bool InstallerCommClient::SendProgress(uint32_t current, uint32_t total) {
  if (!IsConnected() || channel_ == nullptr) return false;
  CommBuf message;
  PrepareCommBuf(&message, nullptr);
  message.nType = kTypeProgress;
  message.nParam[0] = current;
  message.nParam[1] = total;
  if (channel_->Send(&message, nullptr) == 0) return true;
  ClientOwner* owner = context_.load(std::memory_order_acquire);
  // A failed send alone is no stop; the owner is told only when the channel has lost its
  // connection as well.
  if (!channel_->IsConnected() && owner != nullptr) owner->OnRemoteStop();
  return false;
}

bool InstallerCommClient::SendMessage(const char* text, int32_t kind, uint8_t flag,
                                      const InstallerStatus::Action& action) {
  if (!IsConnected() || channel_ == nullptr) return false;
  if (text == nullptr) text = "";
  const size_t actionLength = action.detail.size();
  const size_t textLength = std::strlen(text);
  // Both texts with their NULs; the channel refuses what reaches its payload limit.
  if (actionLength >= kMaxDataSize || textLength >= kMaxDataSize - actionLength) return false;
  // With a detail of 5 characters and a text of 3 the size is 10: bytes 0 to 5 hold the detail and
  // its NUL, bytes 6 to 9 the text and its NUL.
  const size_t size = actionLength + textLength + 2;
  CommBuf message;
  PrepareCommBuf(&message, nullptr);
  message.nType = kTypeMessage;
  message.nParam[0] = static_cast<uint32_t>(kind);
  message.nParam[1] = flag;
  message.nParam[3] = static_cast<uint32_t>(action.code);
  message.nParam[4] = static_cast<uint32_t>(actionLength);
  message.nParam[5] = static_cast<uint32_t>(textLength);
  message.nDataSize = static_cast<uint32_t>(size);
  uint8_t small[kStackPayloadBytes];
  std::vector<uint8_t> large;
  uint8_t* payload = small;
  if (size > kStackPayloadBytes) {
    large.resize(size);
    payload = large.data();
  }
  std::memcpy(payload, action.detail.c_str(), actionLength + 1);
  std::memcpy(payload + actionLength + 1, text, textLength + 1);
  // Send writes the payload out before it returns, so the local buffers need not outlive this
  // call.
  message.pData = payload;
  return channel_->Send(&message, nullptr) == 0;
}

int InstallerCommClient::OnMessage(const CommBuf& header, void* context) {
  auto* owner = static_cast<ClientOwner*>(context);
  if (owner == nullptr) return -1;
  if (header.nType == kTypeStop) {
    owner->OnRemoteStop();
    return 0;
  }
  if (header.nType == kTypeToggleWindow) {
    owner->ToggleWindow();
    return 0;
  }
  return -1;
}

bool InstallerCommClient::IsChannelConnected() const { return channel_ != nullptr && channel_->IsConnected(); }

int32_t InstallerCommClient::GetLastError() const { return channel_ != nullptr ? channel_->GetLastError() : 0; }

}  // namespace CommChannel
