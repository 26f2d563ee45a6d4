// The engine's side of the launcher channel and of the usage reports, behind the least interface the
// engine needs.
//
// InstallerCommClient is the client through which a hidden installer reports to the launcher that
// started it. The channel itself belongs to a later library, which installs a factory of its own
// clients with SetCommClientFactory; until then every client answers "not connected": it never
// connects and every send fails.
//
// The usage reports are reached through UsageReportCalls in the same way; null calls do nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include <string>

#include "Status/InstallerStatus.h"

class InstallerEngine;

class InstallerCommClient {
 public:
  static constexpr int32_t kClientTypeInstaller = 1001;

  explicit InstallerCommClient(uint16_t port) : port_(port) {}
  virtual ~InstallerCommClient() = default;
  InstallerCommClient(const InstallerCommClient&) = delete;
  InstallerCommClient& operator=(const InstallerCommClient&) = delete;

  // Connects to the launcher on this machine and says hello; the context receives the launcher's stop
  // and toggle messages. Sets the connected flag on success.
  virtual bool Connect(int32_t clientType, InstallerEngine* context);
  // Why the last Connect failed, in words ("" when it did not, or when nothing says).
  virtual std::string ConnectFailure() const { return std::string(); }
  // Releases the connection.
  virtual void Disconnect();
  virtual bool SendProgress(int32_t value, int32_t total);
  virtual bool SendMessage(const char* text, int32_t number, bool flag, const InstallerStatus::Action& action);
  // Tells the launcher the run finished and waits for its reply; true for a zero result.
  virtual bool SendFinished(bool flag);

  uint16_t GetPort() const { return port_; }
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // The client's own flag: once cleared, later sends are skipped.
  void SetConnected(bool on) { connected_.store(on, std::memory_order_release); }

 private:
  uint16_t port_;
  std::atomic<bool> connected_{false};
};

// Makes a client for the port (never null).
using CommClientFactory = InstallerCommClient* (*)(uint16_t port);
// Installs the factory of the channel's clients; null restores the clients that never connect.
void SetCommClientFactory(CommClientFactory factory);
InstallerCommClient* CreateCommClient(uint16_t port);

struct UsageReportCalls {
  // InstallStats::SetError: the outcome "sta" 3 and the error code, for the next report.
  void (*setError)(int32_t errorCode) = nullptr;
  // InstallStats::BeginInstall: the install's start time and the stage "inst".
  void (*beginInstall)() = nullptr;
  // InstallStats::SetOutcome(success, stopped).
  void (*setOutcome)(bool success, bool stopped) = nullptr;
  // InstallStats::EndInstall with the time in seconds.
  void (*endInstall)(uint64_t seconds) = nullptr;
  // InstallStats::BeginRun(now), at the start of start-up after setOutcome(false, true).
  void (*beginRun)() = nullptr;
  // InstallStats::Start with the product type code, the build number and "{LocCode}", late in
  // start-up, only while streaming runs.
  void (*start)() = nullptr;
  // When the installer quits: InstallStats::EndRun(now), ReportV2::SendStats, ReportV2::Shutdown.
  void (*quit)() = nullptr;
};

void SetUsageReportCalls(const UsageReportCalls& calls);
UsageReportCalls GetUsageReportCalls();
