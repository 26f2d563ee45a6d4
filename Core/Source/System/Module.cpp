/*
 * Counts the uses of named modules and runs a module's shutdown once its count is down to zero. A
 * name is hashed to a slot in a fixed index, which gives the module's place in a fixed array;
 * asking for an unknown name creates its entry. A dependency holds one use of the module depended
 * on until the user has shut down. The namespace-level calls work on one global registry.
 */
#include "Kestrune/Sys/Module.h"

#include "Kestrune/Sys/Memory.h"

namespace Kestrune::Memory {
void NoShutdown() {}
}  // namespace Kestrune::Memory

namespace Kestrune::Using {

namespace {

constexpr uint32_t kHashPrime = 0x01000193u;

// Zero-initialised: usable from the first static initialiser on, whatever the order of construction.
constinit Registry gRegistry{};

}  // namespace

uint32_t NameHash(const char* name) {
  uint32_t h = kHashPrime;
  if (name)
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
      h = (h ^ *p) * kHashPrime;
  // 0 marks a free slot in the index, so no name may hash to it.
  return h ? h : 1;
}

namespace {

bool FindHash(const ModuleIndex* index, uint32_t hash, uint32_t* slot) {
  // The mask needs a power-of-two table. Hash 127 starts at slot 63; if that is taken, the probe
  // wraps to (63 + 1) & 63 = 0.
  uint32_t s = hash & (kIndexSlots - 1);
  // At most 32 modules in 64 slots, so a free slot always ends the probe.
  while (index->slots[s].hash != 0) {
    if (index->slots[s].hash == hash) {
      *slot = s;
      return true;
    }
    s = (s + 1) & (kIndexSlots - 1);
  }
  *slot = s;
  return false;
}

}  // namespace

bool IndexFind(const ModuleIndex* index, const char* name, uint32_t* slot) {
  return FindHash(index, NameHash(name), slot);
}

bool IndexInsert(ModuleIndex* index, const char* name, uint16_t id) {
  uint32_t slot;
  uint32_t hash = NameHash(name);
  if (FindHash(index, hash, &slot)) return false;
  index->slots[slot].hash = hash;
  index->slots[slot].id = id;
  ++index->used;
  return true;
}

Module* Registry::GetModule(const char* name) {
  uint32_t slot;
  if (IndexFind(&index, name, &slot)) return &modules[index.slots[slot].id];

  if (moduleCount >= kMaxModules) Memory::FatalStop("Module registry: more than 32 modules");
  const char* text = name ? name : "";
  uint32_t length = 0;
  while (text[length]) ++length;
  // Keeps a byte for the terminator: with 10 bytes left, a name of 9 characters fits and one of 10
  // stops the process.
  if (length >= kNamePoolSize - poolFill) Memory::FatalStop("Module registry: the name pool is full");

  char* copy = namePool + poolFill;
  for (uint32_t i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = '\0';
  poolFill += length + 1;

  uint16_t id = static_cast<uint16_t>(moduleCount++);
  Module& m = modules[id];
  m.name = copy;
  m.id = id;
  m.useCount = 0;
  // Not null, because null tells RunShutdowns that the shutdown has already run.
  m.shutdown = &Memory::NoShutdown;
  m.dependencyCount = 0;
  m.dependencies = nullptr;
  IndexInsert(&index, name, id);
  return &m;
}

Module* Registry::AddUse(const char* name) {
  Module* m = GetModule(name);
  ++m->useCount;
  return m;
}

void Registry::RemoveUse(const char* name) {
  --GetModule(name)->useCount;
  RunShutdowns();
}

void Registry::AddDependency(const char* userName, const char* usedName) {
  Module* user = GetModule(userName);
  Module* used = GetModule(usedName);
  DependencyEdge** link = &user->dependencies;
  // Walks to the tail, where the new edge is linked; a dependency already listed returns without
  // taking a second use.
  for (; *link; link = &(*link)->next)
    if ((*link)->id == used->id) return;
  if (edgeCount >= kMaxDependencyEdges) Memory::FatalStop("Module registry: more than 128 dependencies");
  DependencyEdge* edge = &edges[edgeCount++];
  edge->id = used->id;
  edge->next = nullptr;
  *link = edge;
  ++used->useCount;
  ++user->dependencyCount;
}

// Repeats until a pass runs nothing, since a released use may free a module in a slot already
// passed. If the module in slot 5 uses the one in slot 2, the first pass runs slot 5, the second
// slot 2, and the third ends the loop.
void Registry::RunShutdowns() {
  bool ran = true;
  while (ran) {
    ran = false;
    for (const IndexSlot& slot : index.slots) {
      if (slot.hash == 0) continue;
      Module& m = modules[slot.id];
      if (!m.shutdown || m.useCount > 0) continue;
      ShutdownFunction shutdown = m.shutdown;
      m.shutdown = nullptr;  // runs at most once
      shutdown();
      // Released only after shutdown() returns, so the uses held on other modules last while it
      // runs.
      for (DependencyEdge* e = m.dependencies; e; e = e->next) --modules[e->id].useCount;
      m.dependencyCount = 0;
      m.dependencies = nullptr;
      ran = true;
    }
  }
}

void Registry::SetShutdown(const char* name, ShutdownFunction shutdown) {
  // Replacing the null left by RunShutdowns also arms a module again after its shutdown has run.
  GetModule(name)->shutdown = shutdown ? shutdown : &Memory::NoShutdown;
}

Registry& GlobalRegistry() { return gRegistry; }

Module* GetModule(const char* name) { return gRegistry.GetModule(name); }
Module* AddUse(const char* name) { return gRegistry.AddUse(name); }
void RemoveUse(const char* name) { gRegistry.RemoveUse(name); }
void AddDependency(const char* userName, const char* usedName) { gRegistry.AddDependency(userName, usedName); }
void RunShutdowns() { gRegistry.RunShutdowns(); }

ModuleRegistration::ModuleRegistration(const char* name, ShutdownFunction shutdown) : ScopedUse(name) {
  gRegistry.SetShutdown(name, shutdown);
}

namespace {

// The memory package's registration (its shutdown is empty) and the process's global use, which keeps
// the file layer and memory alive until the very end of static destruction.
struct GlobalUse {
  GlobalUse() {
    // Creates the Kestrune::File entry if nothing has named it yet; later calls find the same
    // entry with this use already counted.
    AddDependency("Kestrune::Using::GlobalUse", "Kestrune::File");
    AddDependency("Kestrune::Using::GlobalUse", "Kestrune::Memory");
  }
};
ModuleRegistration gMemoryRegistration("Kestrune::Memory", &Memory::NoShutdown);
ScopedUse gGlobalUse("Kestrune::Using::GlobalUse");
GlobalUse gGlobalUseDependencies;

}  // namespace

}  // namespace Kestrune::Using
