// The IO stack manager: builds each chain of IO layers once per mask and keeps it for the process.
#include "Kestrune/Vekka/IO/IOStack.h"

#include <cstring>
#include <new>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Module.h"

namespace System_Vekka {

namespace {

bool NullOperation(IOLayer*, IOParams*) { return false; }
// No layer of the chain writes behind its writer: nothing waits.
bool NothingWaits(IOLayer*, IOParams*) { return true; }

const IOLayer kNullLayer = {
    0,
    nullptr,
    {NullOperation, NullOperation, NullOperation, NullOperation, NullOperation, NullOperation, NullOperation,
     NullOperation, NullOperation, NullOperation, NothingWaits}};

// Implements nothing; its own flags word is 0, so a chain's flags never show it.
const IOLayer kEmptyLayer = {0, nullptr, {}};

// Templates of the layers of other packages, by bit.
struct RegisteredTemplates {
  const IOLayer* checksum = nullptr;
  const IOLayer* cipher = nullptr;
  const IOLayer* alignUnit = nullptr;
  const IOLayer* writeVerify = nullptr;
  const IOLayer* metadata = nullptr;
  const IOLayer* delta = nullptr;
  const IOLayer* md5Validation = nullptr;
};

// Constant-initialised, so registrations from any static initialiser find it ready.
constinit RegisteredTemplates gTemplates;

IOLayer* CopyLayer(const IOLayer& layer) {
  auto* copy = new (std::nothrow) IOLayer(layer);
  if (!copy) Kestrune::Memory::FatalStop("Out of memory");
  return copy;
}

void ShutdownManager();

// The manager's module registration, made with the manager; dropped at process exit, which runs
// ShutdownManager.
struct ManagerModule {
  Kestrune::Using::ModuleRegistration registration{"System_Vekka::IOStackManager", &ShutdownManager};
  ManagerModule() { Kestrune::Using::AddDependency("System_Vekka::IOStackManager", "Kestrune::Memory"); }
};

void ShutdownManager() { IOStackManager::Instance().Shutdown(); }

}  // namespace

const IOLayer* NullLayerTemplate() { return &kNullLayer; }
const IOLayer* EmptyLayerTemplate() { return &kEmptyLayer; }

bool RegisterLayerTemplate(uint32_t flag, const IOLayer* layerTemplate) {
  switch (flag) {
    case kLayerChecksum: gTemplates.checksum = layerTemplate; return true;
    case kLayerCipher: gTemplates.cipher = layerTemplate; return true;
    case kLayerAlignUnit: gTemplates.alignUnit = layerTemplate; return true;
    case kLayerWriteVerify: gTemplates.writeVerify = layerTemplate; return true;
    case kLayerMetadata: gTemplates.metadata = layerTemplate; return true;
    case kLayerDelta: gTemplates.delta = layerTemplate; return true;
    case kLayerMD5Validation: gTemplates.md5Validation = layerTemplate; return true;
    default: return false;
  }
}

IOStackManager::IOStackManager() { Kestrune::Thread::InitializeMutex(&mutex_); }

IOStackManager& IOStackManager::Instance() {
  // Built exactly once, also under concurrent first calls. The module registration is made first so
  // that it is released after the manager's last use at exit.
  static ManagerModule module;
  static IOStackManager* manager = new IOStackManager();
  return *manager;
}

IOLayer* IOStackManager::Get(uint32_t mask) { return Instance().GetChain(mask); }

void IOStackManager::CompactEntries(IOLayer* head) {
  for (uint32_t op = 0; op < kIOOperationCount; ++op) {
    if (head->ops[op]) continue;
    for (IOLayer* layer = head; layer; layer = layer->next)
      layer->ops[op] = layer->next ? layer->next->ops[op] : nullptr;
  }
}

void IOStackManager::PushLayer(Entry* entry, const IOLayer* layerTemplate) {
  if (!layerTemplate) return;  // a layer whose package is not linked in
  IOLayer* below = CopyLayer(entry->head);
  uint32_t belowFlags = entry->head.flags;
  entry->head = *layerTemplate;
  entry->head.flags = layerTemplate->flags | belowFlags;
  entry->head.next = below;
  CompactEntries(&entry->head);
}

void IOStackManager::PushLayers(Entry* entry, uint32_t mask) {
  if (mask & kLayerArchivedFile)
    PushLayer(entry, ArchivedFileLayerTemplate());
  else if (mask & kLayerMemory)
    PushLayer(entry, MemoryLayerTemplate());
  else if (mask & kLayerDiskFile)
    PushLayer(entry, DiskFileLayerTemplate());
  if (mask & kLayerDelta) PushLayer(entry, gTemplates.delta);
  if (mask & kLayerChecksum) PushLayer(entry, gTemplates.checksum);
  if (mask & kLayerEmpty) PushLayer(entry, &kEmptyLayer);
  if (mask & kLayerCipher) PushLayer(entry, gTemplates.cipher);
  if (mask & kLayerWriteVerify) {
    PushLayer(entry, gTemplates.writeVerify);
    PushLayer(entry, gTemplates.alignUnit);
  }
  if (mask & kLayerMetadata) PushLayer(entry, gTemplates.metadata);
  if (mask & kLayerMD5Validation) PushLayer(entry, gTemplates.md5Validation);
  if (mask & kLayerLocking) PushLayer(entry, LockingLayerTemplate());
}

IOStackManager::Entry* IOStackManager::BuildChain(uint32_t mask) {
  auto* entry = new (std::nothrow) Entry{mask, kNullLayer, nullptr};
  if (!entry) Kestrune::Memory::FatalStop("Out of memory");
  PushLayers(entry, mask);
  return entry;
}

void IOStackManager::FreeEntry(Entry* entry) {
  if (!entry) return;
  IOLayer* layer = entry->head.next;
  while (layer) {
    IOLayer* next = layer->next;
    delete layer;
    layer = next;
  }
  delete entry;
}

IOLayer* IOStackManager::GetChain(uint32_t mask) {
  {
    Kestrune::Thread::ScopedLock lock(&mutex_);
    if (shutDown_) return nullptr;
    for (Entry* e = entries_; e; e = e->next)
      if (e->key == mask) return &e->head;
  }
  Entry* built = BuildChain(mask);
  Kestrune::Thread::ScopedLock lock(&mutex_);
  if (shutDown_) {
    FreeEntry(built);
    return nullptr;
  }
  Entry** tail = &entries_;
  for (; *tail; tail = &(*tail)->next) {
    if ((*tail)->key == mask) {  // built meanwhile by another thread
      FreeEntry(built);
      return &(*tail)->head;
    }
  }
  *tail = built;
  return &built->head;
}

void IOStackManager::Shutdown() {
  Kestrune::Thread::ScopedLock lock(&mutex_);
  Entry* e = entries_;
  entries_ = nullptr;
  shutDown_ = true;
  while (e) {
    Entry* next = e->next;
    FreeEntry(e);
    e = next;
  }
}

}  // namespace System_Vekka
