// Shared inside the IO stack (IOUnit.cpp, IOLayers.cpp, SectorRead.cpp).
#pragma once

#include <cstdint>

#include "Kestrune/Vekka/IO/IOUnit.h"

namespace System_Vekka::Internal {

// A zero-filled object block of blockSize bytes (at least sizeof(IOUnitObject)), reference count 0.
IOUnitObject* AllocateObject(uint32_t blockSize);
void FreeObject(IOUnitObject* object);

// The parts of an archived unit's block, in order: the object, the name with its NUL, the inline sector
// offset table (none when tableBytes is 0), the handler slot and the error handler slot.
struct ArchivedBlockLayout {
  uint32_t nameOffset;
  uint32_t nameBytes;  // with the NUL
  uint32_t tableOffset;
  uint32_t tableBytes;
  uint32_t handlerOffset;
  uint32_t errorHandlerOffset;
  uint32_t total;
};
// false when the entry cannot be served (a sector table that does not fit 32-bit sizes, a name that
// long); sectorSize is the archive's.
bool ArchivedLayout(const char* name, const VKAFileEntry& entry, uint32_t sectorSize, uint32_t openFlags,
                    ArchivedBlockLayout* layout);
bool ArchivedBlockSize(const char* name, const VKAFileEntry& entry, uint32_t sectorSize, uint32_t openFlags,
                       uint32_t* blockSize);

// Whether a unit's disk file is a streamed file (its handle carries a stream record whose first word
// is not 0).
bool IsStreamedUnit(const IOUnit& unit);

// Formats the text and pushes it on the calling thread's error chain with category 4.
void PushArchiveError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace System_Vekka::Internal
