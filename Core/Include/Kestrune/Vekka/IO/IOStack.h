// The IO stack: chains of IO layers, their parameter block and the manager that builds each chain once.
//
// A layer does one job (reach a disk file, decipher, lock, validate, cache, serve an archived file) and
// hands a request on to the layer below by calling the same operation of its own next layer. Layers
// keep no state: everything per file lives in the IOUnitObject named by the parameter block.
//
// Building a chain pushes the templates whose flags the mask has, in a fixed order, each on top of the
// last. After each push every operation the new top does not implement is taken over from the layer
// below, and that layer takes it from the one below it, down to the bottom: so the top of every chain
// has all ten operations, and each implementation, calling the same operation of its next layer,
// reaches the next implementation further down. The bottom is the null layer, which answers false.
//
// Chains live until process exit (module "System_Vekka::IOStackManager"); units keep a pointer to the
// head of theirs.
#pragma once

#include <cstdint>

#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace System_Vekka {

// The ten operations, in entry order.
enum IOOperation : uint32_t {
  kIOOpen = 0,
  kIOClose,
  kIORead,
  kIOWrite,
  kIOFlush,
  kIOGetSize,
  kIOSetSize,
  kIOSeek,
  kIOReopen,
  kIODiscard,
  kIOSettle,  // a written file's close: the writes handed below have gone down
  kIOOperationCount
};

struct IOParams;
using IOLayerOperation = bool (*)(IOLayer* self, IOParams* params);

struct IOLayer {
  uint32_t flags;  // this layer's bit and those of every layer below
  IOLayer* next;   // null at the bottom
  IOLayerOperation ops[kIOOperationCount];
};

// The parameter block of every operation (zero-filled before use).
struct IOParams {
  uint32_t op;           // IOOperation; every layer forwards the same value
  IOUnitObject* unit;
  const char* path;      // Open: the name or path; Reopen: the unit's name
  const char* altPath;   // Open of a disk file: the resolved path, used instead of path when set
  uint32_t flags;        // Open: file API mode (disk) or IOOpenFlags (archived)
  const uint8_t* key;    // Open of the cipher layer
  int32_t keyLength;     // 0 or less: no cipher
  const VKAFileEntry* entry;  // Open of an archived file or an MD5 validation unit
  uint32_t blockIndex;
  uint8_t* buffer;       // Read/Write: data; Open of a memory unit: the caller's Buffer (or null);
                         // Open after a metadata header: the header bytes
  uint64_t offset;       // Read/Write: position; GetSize: result; SetSize/Seek: new size or position
  uint32_t count;        // Read: in wanted, out read; Write: bytes; Open of MD5 validation: block size
};

// Passes the request to the same operation of self's next layer; false when there is none.
inline bool PassDown(IOLayer* self, IOParams* params) {
  IOLayer* next = self ? self->next : nullptr;
  if (!next || params->op >= kIOOperationCount || !next->ops[params->op]) return false;
  return next->ops[params->op](next, params);
}

// The templates of the layers this stack brings itself.
const IOLayer* NullLayerTemplate();
const IOLayer* EmptyLayerTemplate();
const IOLayer* DiskFileLayerTemplate();
const IOLayer* MemoryLayerTemplate();
const IOLayer* LockingLayerTemplate();
const IOLayer* ArchivedFileLayerTemplate();

// Layers of the other packages (checksum, cipher, alignment cache, write verification, metadata, delta,
// MD5 validation) make their templates known here, from a static initialiser, before the first chain
// with their bit is built. flag is the layer's one bit; the template carries its own flags word.
// Returns false for an unknown bit.
bool RegisterLayerTemplate(uint32_t flag, const IOLayer* layerTemplate);

class IOStackManager {
 public:
  // The head of the chain for mask on the process's manager (built on first use).
  static IOLayer* Get(uint32_t mask);
  static IOStackManager& Instance();

  // The head of the cached chain with this mask, built on first use; null only after shutdown.
  IOLayer* GetChain(uint32_t mask);

  // Building steps (exposed for tests): a fresh entry for mask with every layer pushed.
  struct Entry;
  static Entry* BuildChain(uint32_t mask);
  static void PushLayers(Entry* entry, uint32_t mask);
  static void PushLayer(Entry* entry, const IOLayer* layerTemplate);
  static void CompactEntries(IOLayer* head);
  static void FreeEntry(Entry* entry);

  // Frees every entry; later calls of GetChain answer null.
  void Shutdown();

  struct Entry {
    uint32_t key;
    IOLayer head;
    Entry* next;
  };

 private:
  IOStackManager();
  Entry* entries_ = nullptr;
  Kestrune::Thread::Mutex mutex_;
  bool shutDown_ = false;
};

}  // namespace System_Vekka
