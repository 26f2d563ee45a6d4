// The engine's launcher clients over the real launcher channel. Loading the engine installs
// CreateLauncherCommClient as the factory of its clients, so a hidden start-up connects to the
// launcher that started it.
#pragma once

#include <cstdint>

#include "Engine/InstallerCommClient.h"

// A client of the launcher channel for the port; never null.
InstallerCommClient* CreateLauncherCommClient(uint16_t port);
