/*
 * Supplies launcher clients and the usage report functions, both of which can be installed from
 * outside. The base client refuses every connection and send, so the engine can use a client
 * without testing whether a real channel exists.
 */
#include "Engine/InstallerCommClient.h"

#include <mutex>

namespace {

std::atomic<CommClientFactory> gFactory{nullptr};

std::mutex gReportMutex;
UsageReportCalls gReportCalls;

}  // namespace

bool InstallerCommClient::Connect(int32_t, InstallerEngine*) { return false; }
void InstallerCommClient::Disconnect() { SetConnected(false); }
bool InstallerCommClient::SendProgress(int32_t, int32_t) { return false; }
bool InstallerCommClient::SendMessage(const char*, int32_t, bool, const InstallerStatus::Action&) { return false; }
bool InstallerCommClient::SendFinished(bool) { return false; }

void SetCommClientFactory(CommClientFactory factory) { gFactory.store(factory, std::memory_order_release); }

InstallerCommClient* CreateCommClient(uint16_t port) {
  const CommClientFactory factory = gFactory.load(std::memory_order_acquire);
  InstallerCommClient* client = factory != nullptr ? factory(port) : nullptr;
  // A factory that returns null is treated like no factory at all, which keeps the promise of a
  // non-null client. The caller owns the result.
  return client != nullptr ? client : new InstallerCommClient(port);
}

void SetUsageReportCalls(const UsageReportCalls& calls) {
  std::lock_guard<std::mutex> lock(gReportMutex);
  gReportCalls = calls;
}

UsageReportCalls GetUsageReportCalls() {
  std::lock_guard<std::mutex> lock(gReportMutex);
  return gReportCalls;
}
