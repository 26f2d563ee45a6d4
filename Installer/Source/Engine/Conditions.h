// Conditions: the process-wide set of named boolean conditions that the install file list tests and
// that the engine and some operations set. A condition holds when its name is present. Names are
// compared exactly (letter case matters).
//
// Two sets: the persistent one lives for the whole process; the transient one holds the names of the
// option "conditions" for one run and is emptied between runs. One recursive mutex guards both, so any
// thread may call any operation.
#pragma once

#include <cstdint>
#include <string>

class Conditions {
 public:
  // What the built-in conditions are decided from. Threshold texts are read as decimal integers (a
  // text that does not start with a number reads as 0); a failed query reads as 0.
  struct BuiltInFacts {
    bool isAdmin = true;
    uint64_t physicalMemoryBytes = 0;
    uint64_t cpuFrequencyHz = 0;
    std::string suggestedRamMacOS;  // "{MacOS_SuggestedRAM}" expanded through the product data
    std::string suggestedRam;       // "{SuggestedRAM}", used when the first reads as 0
    std::string suggestedMHz;       // "{Intel_SuggestedMHz}"
  };

  // true when the name is in the persistent or in the transient set. A null name is never set.
  static bool IsSet(const char* name);
  static bool IsSet(const std::string& name) { return IsSet(name.c_str()); }
  // Adds the name to (on) or removes it from (off) the persistent set.
  static void Set(const char* name, bool on);
  // The same on the transient set.
  static void SetTransient(const char* name, bool on);
  // Empties the transient set.
  static void ClearTransient();

  // Sets "MacOS", "IsAdmin", "EnoughRAM" and "EnoughCPU" (persistent) from the machine and the product
  // data; called once by start-up.
  static void SetBuiltIns();
  // The same from the given facts.
  static void SetBuiltIns(const BuiltInFacts& facts);

  // The rules behind "EnoughRAM" and "EnoughCPU".
  static bool HasEnoughRam(uint64_t physicalMemoryBytes, uint32_t thresholdMiB);
  static bool HasEnoughCpu(uint64_t cpuFrequencyHz, uint32_t thresholdMHz);
  // A threshold text read as an unsigned 32-bit decimal number (0 when it does not start with one).
  static uint32_t ReadThreshold(const std::string& text);

  // Empties both sets (tests only).
  static void ResetForTesting();
};
