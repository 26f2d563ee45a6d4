// The front end's platform answers, registered by the front-end library (its platform layer) and used
// by the base bridge, so both front ends answer the same. Until a layer registers, the base bridge
// keeps its own stand-ins (a lock file, no case test, "English").
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

struct FrontEndPlatformCalls {
  // Whether a folder can take an install (FrontEndBridge::CanInstallToPath).
  InstallerStatus (*canInstallToPath)(const char* folder) = nullptr;
  // true when another instance of the product runs; the first call only tests.
  bool (*isAlreadyRunning)() = nullptr;
  // The name of the system's language.
  std::string (*getSystemLanguage)() = nullptr;
  // Gives the application's menus their localised titles (on the main thread; any thread may call).
  void (*localizeMenus)() = nullptr;
  // Sets the locale the skin's pictures are read for (a four-character code; others read "enUS").
  void (*setSkinLocale)(const char* code) = nullptr;
};

// Installs the calls (null members keep the base answers); returns the ones installed before.
FrontEndPlatformCalls SetFrontEndPlatformCalls(const FrontEndPlatformCalls& calls);
FrontEndPlatformCalls GetFrontEndPlatformCalls();
