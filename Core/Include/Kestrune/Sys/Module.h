// The module registry: orders the shutdown of the core library's packages at process exit.
//
// Every package registers a named module with a shutdown function and declares the modules it depends
// on; every object that needs a module alive holds a use of it. When a module's use count falls to zero
// its shutdown runs once and it releases the uses it held on its dependencies, which may let those shut
// down in turn. The tables are fixed and constant-initialised, so the registry works before any
// constructor or allocator has run. It takes no lock: registrations happen in static initialisation,
// static destruction and at the start and end of the installer's threads, never concurrently.
//
// Limits: 32 modules, 128 dependency edges, 1,024 bytes of names. Going past one ends the process
// through Kestrune::Memory::FatalStop rather than writing past a table.
#pragma once

#include <cstdint>

namespace Kestrune::Memory {
// The shutdown function of a module that has none of its own.
void NoShutdown();
}  // namespace Kestrune::Memory

namespace Kestrune::Using {

using ShutdownFunction = void (*)();

constexpr uint32_t kMaxModules = 32;
constexpr uint32_t kMaxDependencyEdges = 128;
constexpr uint32_t kNamePoolSize = 1024;
constexpr uint32_t kIndexSlots = 64;

struct DependencyEdge {
  uint16_t id;
  DependencyEdge* next;
};

struct Module {
  const char* name;  // into the registry's name pool
  uint16_t id;       // the record's index
  int16_t useCount;
  ShutdownFunction shutdown;  // null once the shutdown has run
  uint16_t dependencyCount;
  DependencyEdge* dependencies;  // first edge; further edges follow through next
};

struct IndexSlot {
  uint32_t hash;  // 0: empty
  uint16_t id;
};

struct ModuleIndex {
  IndexSlot slots[kIndexSlots];
  uint32_t used;
};

// The registry's whole state. The process has one (constant-initialised, see the free functions
// below); tests make their own.
struct Registry {
  Module modules[kMaxModules];
  DependencyEdge edges[kMaxDependencyEdges];
  char namePool[kNamePoolSize];
  ModuleIndex index;
  uint32_t moduleCount;
  uint32_t edgeCount;
  uint32_t poolFill;

  Module* GetModule(const char* name);
  Module* AddUse(const char* name);
  void RemoveUse(const char* name);
  void AddDependency(const char* userName, const char* usedName);
  void RunShutdowns();
  // Installs the module's shutdown function.
  void SetShutdown(const char* name, ShutdownFunction shutdown);
};

// The registry's name hash: 32-bit FNV-style from 0x01000193; a result of 0 becomes 1. Two names with
// the same hash are the same module.
uint32_t NameHash(const char* name);

// true when the name's hash is in the index (its slot in *slot); false with the first free slot of
// the name's probe sequence in *slot.
bool IndexFind(const ModuleIndex* index, const char* name, uint32_t* slot);
// Inserts the name's hash and the id at the free slot IndexFind gives; false when the hash is present.
bool IndexInsert(ModuleIndex* index, const char* name, uint16_t id);

// The process's registry.
Registry& GlobalRegistry();

// The operations on the process's registry.
Module* GetModule(const char* name);
Module* AddUse(const char* name);
void RemoveUse(const char* name);
void AddDependency(const char* userName, const char* usedName);
void RunShutdowns();

// Holds a use of a module for its lifetime. The name must outlive the object (a literal).
class ScopedUse {
 public:
  explicit ScopedUse(const char* name) : name_(name) { AddUse(name_); }
  ~ScopedUse() { RemoveUse(name_); }
  ScopedUse(const ScopedUse& other) : name_(other.name_) { AddUse(name_); }
  ScopedUse& operator=(const ScopedUse& other) {
    if (other.name_ != name_) {
      AddUse(other.name_);
      RemoveUse(name_);
      name_ = other.name_;
    }
    return *this;
  }
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

// A package's registration: a use of its module that also installs the module's shutdown function.
// One static instance per package; the static destructors release them in reverse order at exit.
class ModuleRegistration : public ScopedUse {
 public:
  ModuleRegistration(const char* name, ShutdownFunction shutdown);
};

}  // namespace Kestrune::Using
