// The install log as the engine reaches it. The log itself belongs to the operations library above the
// engine, which installs these calls from a static registration; until then nothing is logged.
#pragma once

#include "Status/InstallerStatus.h"

struct InstallLogCalls {
  // Writes a warning as "{Warning}: %s", an error as "{Error}: %s", any other non-empty message as is.
  void (*addStatus)(const InstallerStatus& status) = nullptr;
  // Appends the text as one entry.
  void (*addEntry)(const char* text) = nullptr;
};

void SetInstallLogCalls(const InstallLogCalls& calls);
void AddInstallLogStatus(const InstallerStatus& status);
void AddInstallLogEntry(const char* text);
