// The one allocator of the system. Raw blocks go through Allocate/Reallocate/Free (or a thin variant);
// objects with constructors use the ordinary new operator. Nothing here returns null except
// RawAllocate: exhaustion ends the process through FatalStop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Memory {

// Allocation flags. Bit 0 asks for a zero-filled block; every other bit is accepted and ignored.
constexpr uint32_t kZeroFill = 1;

void* Allocate(uint32_t size, uint32_t flags, const char* sourceFile, int32_t line, const char* tag);
void* Reallocate(void* ptr, uint32_t size, uint32_t flags, const char* sourceFile, int32_t line,
                 const char* tag);
void Free(void* ptr, uint32_t flags, const char* sourceFile, int32_t line, const char* tag);

void FreePlain(void* ptr);
bool FreeChecked(void* ptr);  // always true
// Releases the block whose address is stored at *slot (null ignored); the stored pointer is left
// as it was.
template <typename T>
inline void FreeIndirect(T** slot) {
  if (slot) FreePlain(const_cast<void*>(static_cast<const void*>(*slot)));
}
void* AllocateSimple(uint32_t size);
// The C library's allocation without the fatal check; may return null.
void* RawAllocate(size_t size);
// One zero-filled 148-byte block (the archive library's per-file IO-handler record).
void* AllocateZeroed148();

// One-word holder.
struct Holder {
  void* ptr = nullptr;
};
// Two-word holder: a block and a mark (the index of the sector it holds; 0xFFFFFFFF for none yet).
struct SizedHolder {
  void* ptr = nullptr;
  uint32_t mark = 0xFFFFFFFFu;
};
constexpr uint32_t kNoMark = 0xFFFFFFFFu;

void* HolderAllocate(Holder* holder, uint32_t size);
void* SizedHolderAllocate(SizedHolder* holder, uint32_t size);

// Copies count bytes; an overlap-safe move when the ranges overlap.
void* Copy(void* dest, const void* src, uint32_t count);
// Note the order: count before the byte value.
void* Fill(void* dest, uint32_t count, uint8_t byte);

// Writes the message (when not null) to standard error, breaks into an attached debugger, aborts.
[[noreturn]] void FatalStop(const char* message);

// Hooks handed to libraries that take allocation callbacks.
void* MallocHook(size_t size, const char* sourceFile, int line);
void* CallocHook(size_t count, size_t size, const char* sourceFile, int line);
void* ReallocHook(void* ptr, size_t size, const char* sourceFile, int line);
void FreeHook(void* ptr);
// Zeroes size bytes at ptr with a write the compiler cannot drop, then releases ptr.
void SecureFree(void* allocator, void* ptr, size_t size);

// The per-thread bump arena of zlib and the LZMA code: storage followed by a cursor. Blocks are
// handed out 16-byte aligned; nothing inside is released one by one, Reset frees it all.
struct CompressionArena {
  static constexpr uint32_t kStorageSize = 300000;
  alignas(16) uint8_t storage[kStorageSize];
  uint8_t* cursor = storage;

  void Reset() { cursor = storage; }
  uint32_t Used() const { return static_cast<uint32_t>(cursor - storage); }
  bool Contains(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    return b >= storage && b < storage + kStorageSize;
  }
};

// The calling thread's arena, created on first use and deleted when the thread ends.
CompressionArena* GetThreadArena();
// count × size bytes rounded up to 16: from the arena when that is strictly less than the space left,
// else from the heap.
void* ArenaAlloc(CompressionArena* arena, uint32_t count, uint32_t size);
// The release callback that goes with the arena: ignores pointers inside the arena, releases others.
void ArenaFree(CompressionArena* arena, void* ptr);

}  // namespace Kestrune::Memory

// Allocation with the caller's source location.
#define KESTRUNE_ALLOC(size, flags) ::Kestrune::Memory::Allocate((size), (flags), __FILE__, __LINE__, "")
#define KESTRUNE_REALLOC(ptr, size) ::Kestrune::Memory::Reallocate((ptr), (size), 0, __FILE__, __LINE__, "")
#define KESTRUNE_FREE(ptr) ::Kestrune::Memory::Free((ptr), 0, __FILE__, __LINE__, "")
