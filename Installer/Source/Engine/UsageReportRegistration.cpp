// The engine's usage-report calls, filled in with the install statistics when the engine library is
// loaded. The statistics record is the engine's one record of the run.
#include "Engine/UsageReportRegistration.h"

#include <cstdint>
#include <cstdio>

#include "Engine/InstallerCommClient.h"
#include "Foundation/SymbolTable.h"
#include "Shared/Version/BundleVersion.h"

namespace {

InstallStats::State gStats;

void SetError(int32_t code) { InstallStats::SetError(gStats, code); }
void BeginInstall() { InstallStats::BeginInstall(gStats, 0); }
void SetOutcome(bool success, bool stopped) { InstallStats::SetOutcome(gStats, success, stopped); }
void EndInstall(uint64_t seconds) {
  // A seconds count beyond 32 bits cannot come from the clock; 0 reads the clock again.
  InstallStats::EndInstall(gStats, seconds > UINT32_MAX ? 0 : static_cast<uint32_t>(seconds));
}
void BeginRun() { InstallStats::BeginRun(gStats, 0); }

void Start() {
  // The build number is the fourth part of the installer bundle's own version; -1 when the version
  // cannot be read.
  Version::VersionNumber version;
  const int32_t number = Version::ReadInstallerBundleVersion(&version) ? version[3] : -1;
  char build[16];
  snprintf(build, sizeof build, "%d", static_cast<int>(number));
  const std::string locale = GetInstallerProductDefs().Expand("{LocCode}");
  InstallStats::Start(gStats, GetProductTypeCode(), build, locale);
}

void Quit() {
  InstallStats::EndRun(gStats, 0);
  ReportV2::SendStats();
  ReportV2::Shutdown();
}

struct Registration {
  Registration() { RegisterUsageReportCalls(); }
};

Registration gRegistration;

}  // namespace

void RegisterUsageReportCalls() {
  UsageReportCalls calls;
  calls.setError = &SetError;
  calls.beginInstall = &BeginInstall;
  calls.setOutcome = &SetOutcome;
  calls.endInstall = &EndInstall;
  calls.beginRun = &BeginRun;
  calls.start = &Start;
  calls.quit = &Quit;
  SetUsageReportCalls(calls);
}

InstallStats::State& GetInstallStatsState() { return gStats; }
