#include "Engine/Conditions.h"

#include <set>

#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/Module.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/SystemInfo.h"

namespace {

struct ConditionSets {
  Kestrune::Thread::Mutex mutex;
  std::set<std::string> persistent;
  std::set<std::string> transient;

  ConditionSets() { Kestrune::Thread::InitializeMutex(&mutex); }
};

// Built on first use, so other static objects may use the conditions during their own construction;
// never destroyed, so the exit handlers may still ask.
ConditionSets& Sets() {
  static ConditionSets* sets = new ConditionSets();
  return *sets;
}

// The module "Conditions", which uses the core allocator.
struct ConditionsModule {
  Kestrune::Using::ModuleRegistration registration{"Conditions", Kestrune::Memory::NoShutdown};
  ConditionsModule() {
    Kestrune::Using::AddDependency("Conditions", "Kestrune::Memory");
    Sets();
  }
};

ConditionsModule g_conditionsModule;

void Change(std::set<std::string>& set, const char* name, bool on) {
  if (name == nullptr) return;
  if (on) {
    set.emplace(name);
  } else {
    set.erase(name);
  }
}

}  // namespace

bool Conditions::IsSet(const char* name) {
  if (name == nullptr) return false;
  ConditionSets& sets = Sets();
  Kestrune::Thread::ScopedLock lock(&sets.mutex);
  const std::string key(name);
  return sets.persistent.count(key) != 0 || sets.transient.count(key) != 0;
}

void Conditions::Set(const char* name, bool on) {
  ConditionSets& sets = Sets();
  Kestrune::Thread::ScopedLock lock(&sets.mutex);
  Change(sets.persistent, name, on);
}

void Conditions::SetTransient(const char* name, bool on) {
  ConditionSets& sets = Sets();
  Kestrune::Thread::ScopedLock lock(&sets.mutex);
  Change(sets.transient, name, on);
}

void Conditions::ClearTransient() {
  ConditionSets& sets = Sets();
  Kestrune::Thread::ScopedLock lock(&sets.mutex);
  sets.transient.clear();
}

void Conditions::ResetForTesting() {
  ConditionSets& sets = Sets();
  Kestrune::Thread::ScopedLock lock(&sets.mutex);
  sets.transient.clear();
  sets.persistent.clear();
}

uint32_t Conditions::ReadThreshold(const std::string& text) {
  return static_cast<uint32_t>(Kestrune::String::ParseInt64(text.c_str()));
}

bool Conditions::HasEnoughRam(uint64_t physicalMemoryBytes, uint32_t thresholdMiB) {
  const uint64_t mib = physicalMemoryBytes >> 20;
  return mib > UINT32_MAX || static_cast<uint32_t>(mib) >= thresholdMiB;
}

bool Conditions::HasEnoughCpu(uint64_t cpuFrequencyHz, uint32_t thresholdMHz) {
  // 20 MHz of tolerance is credited before the remainder is dropped; a frequency near the top of the
  // 64-bit range counts as more than enough rather than wrapping.
  const uint64_t tolerance = 20000000u;
  if (cpuFrequencyHz > UINT64_MAX - tolerance) return true;
  const uint64_t mhz = (cpuFrequencyHz + tolerance) / 1000000u;
  return mhz > UINT32_MAX || static_cast<uint32_t>(mhz) >= thresholdMHz;
}

void Conditions::SetBuiltIns(const BuiltInFacts& facts) {
  ConditionSets& sets = Sets();
  Kestrune::Thread::ScopedLock lock(&sets.mutex);
  Set("MacOS", true);
  if (facts.isAdmin) Set("IsAdmin", true);
  uint32_t ramThreshold = ReadThreshold(facts.suggestedRamMacOS);
  if (ramThreshold == 0) ramThreshold = ReadThreshold(facts.suggestedRam);
  if (HasEnoughRam(facts.physicalMemoryBytes, ramThreshold)) Set("EnoughRAM", true);
  if (HasEnoughCpu(facts.cpuFrequencyHz, ReadThreshold(facts.suggestedMHz))) Set("EnoughCPU", true);
}

void Conditions::SetBuiltIns() {
  BuiltInFacts facts;
  // The front end counts every user as an administrator on this platform.
  facts.isAdmin = true;
  facts.physicalMemoryBytes = Kestrune::System::GetPhysicalMemory();
  facts.cpuFrequencyHz = Kestrune::System::GetCpuFrequency();
  const InstallerProductData& productData = GetInstallerProductData();
  facts.suggestedRamMacOS = productData.Expand("{MacOS_SuggestedRAM}");
  facts.suggestedRam = productData.Expand("{SuggestedRAM}");
  facts.suggestedMHz = productData.Expand("{Intel_SuggestedMHz}");
  SetBuiltIns(facts);
}
