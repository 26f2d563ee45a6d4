// A home of the test's own for the installer programs a test starts (and for the test process itself):
// preferences, logs, temporary and shared data and the single-instance lock all stay below it, so
// installers running elsewhere on the machine neither see nor disturb the test's.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// The variables that place those files, each with its folder below home.
inline std::vector<std::pair<std::string, std::string>> PrivateHomeVariables(const std::string& home) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_STATE_HOME", home + "/state"},
          {"XDG_DATA_HOME", home + "/data"},
          {"KESTRUNE_SHARED_FOLDER", home + "/shared"},
          {"XDG_RUNTIME_DIR", home + "/runtime"}};
}

// Whether an environment text ("NAME=value") sets one of those variables.
inline bool IsPrivateHomeVariable(const std::string& text) {
  for (const auto& [name, value] : PrivateHomeVariables("")) {
    if (text.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

// Makes home and its runtime folder and sets the variables for the rest of the process.
inline void UsePrivateHome(const std::string& home) {
  std::filesystem::create_directories(home + "/runtime");
  for (const auto& [name, value] : PrivateHomeVariables(home)) setenv(name.c_str(), value.c_str(), 1);
}

// Sets environment variables and puts back what they were (or unsets them) on Restore.
class SavedEnvironment {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Restore() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace TestSupport
