// The engine's usage-report calls filled in with the install statistics (done when the engine library
// is loaded; tests that replaced the calls put them back with RegisterUsageReportCalls).
#pragma once

#include "Shared/Reporting/UsageReports.h"

void RegisterUsageReportCalls();
// The engine's statistics record of this run.
InstallStats::State& GetInstallStatsState();
