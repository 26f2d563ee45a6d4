/*
 * Allocates and frees heap blocks on top of the C allocator. Apart from RawAllocate and requests
 * the arena can serve, allocations end in Allocate or Reallocate, which stop the process rather
 * than return null; frees normally end in Release. Both sides report to one optional observer
 * shared by all threads. The per-thread arena hands out space by moving a cursor and turns to the
 * heap when a request does not fit.
 */
#include "Kestrune/Sys/Memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <malloc.h>
#include <unistd.h>

#include "Platform/Debugger.h"
#include "System/MemoryInternal.h"

namespace Kestrune::Memory {

namespace {
constexpr const char kOutOfMemory[] = "Out of memory";

std::atomic<Internal::BlockObserver> gBlockObserver{nullptr};

void Observe(void* block, bool allocated) {
  // The pointer is loaded once, so a concurrent SetBlockObserver cannot turn it null between the
  // test and the call.
  if (Internal::BlockObserver observer = gBlockObserver.load(std::memory_order_acquire); observer && block)
    observer(malloc_usable_size(block), allocated);
}

void Release(void* ptr) {
  // Must come before free, because malloc_usable_size needs a live block.
  Observe(ptr, false);
  free(ptr);
}
}  // namespace

void Internal::SetBlockObserver(BlockObserver observer) { gBlockObserver.store(observer, std::memory_order_release); }

void* Allocate(uint32_t size, uint32_t flags, const char*, int32_t, const char*) {
  // malloc(0) may legally return null; a size-0 request still gets a real, releasable block.
  size_t n = size ? size : 1;
  void* p = (flags & kZeroFill) ? calloc(1, n) : malloc(n);
  if (!p) FatalStop(kOutOfMemory);
  Observe(p, true);
  return p;
}

void* Reallocate(void* ptr, uint32_t size, uint32_t, const char*, int32_t, const char*) {
  // Reported before realloc, which may free the old block. For a null ptr Observe does nothing and
  // realloc acts as malloc.
  Observe(ptr, false);
  void* p = realloc(ptr, size ? size : 1);
  if (!p) FatalStop(kOutOfMemory);
  Observe(p, true);
  return p;
}

void Free(void* ptr, uint32_t, const char*, int32_t, const char*) { Release(ptr); }

void FreePlain(void* ptr) { Release(ptr); }

bool FreeChecked(void* ptr) {
  if (ptr) Release(ptr);
  return true;
}

void* AllocateSimple(uint32_t size) { return Allocate(size, 0, __FILE__, __LINE__, ""); }

// Goes straight to malloc: the observer is not told, and null comes back to the caller when memory
// runs out.
void* RawAllocate(size_t size) { return malloc(size ? size : 1); }

void* AllocateZeroed148() { return Allocate(148, kZeroFill, __FILE__, __LINE__, ""); }

void* HolderAllocate(Holder* holder, uint32_t size) {
  holder->ptr = Allocate(size, 0, __FILE__, __LINE__, "");
  return holder->ptr;
}

void* SizedHolderAllocate(SizedHolder* holder, uint32_t size) {
  holder->ptr = nullptr;
  holder->mark = kNoMark;
  holder->ptr = Allocate(size, 0, __FILE__, __LINE__, "");
  return holder->ptr;
}

void* Copy(void* dest, const void* src, uint32_t count) {
  auto* d = static_cast<uint8_t*>(dest);
  auto* s = static_cast<const uint8_t*>(src);
  if (count == 0) return dest;
  // Overlap test: with s at 100, d at 104 and count 8, 108 > 104 and 100 < 112, so memmove is
  // needed.
  if (s + count > d && s < d + count)
    memmove(d, s, count);
  else
    memcpy(d, s, count);
  return dest;
}

void* Fill(void* dest, uint32_t count, uint8_t byte) {
  if (count) memset(dest, byte, count);
  return dest;
}

void FatalStop(const char* message) {
  if (message) {
    // write(2) rather than stdio: the stop may come from a signal handler or with the heap exhausted.
    size_t len = strlen(message);
    ssize_t ignored = write(2, message, len);
    ignored = write(2, "\n", 1);
    (void)ignored;
  }
  Platform::BreakIntoDebugger();
  abort();
}

void* MallocHook(size_t size, const char*, int) {
  if (size > UINT32_MAX) FatalStop(kOutOfMemory);
  return Allocate(static_cast<uint32_t>(size), 0, __FILE__, __LINE__, "");
}

void* CallocHook(size_t count, size_t size, const char*, int) {
  // A product that does not fit in 32 bits counts as exhaustion.
  uint64_t total = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
  // Dividing back exposes a 64-bit wrap: 2^33 times 2^31 gives 0, and 0 / 2^31 is not 2^33.
  if ((size != 0 && total / size != count) || total > UINT32_MAX) FatalStop(kOutOfMemory);
  return Allocate(static_cast<uint32_t>(total), kZeroFill, __FILE__, __LINE__, "");
}

void* ReallocHook(void* ptr, size_t size, const char*, int) {
  if (size > UINT32_MAX) FatalStop(kOutOfMemory);
  return Reallocate(ptr, static_cast<uint32_t>(size), 0, __FILE__, __LINE__, "");
}

void FreeHook(void* ptr) { Release(ptr); }

namespace {
std::atomic<Internal::ReleaseFunction> gSecureRelease{nullptr};
}  // namespace

void Internal::SetSecureRelease(ReleaseFunction release) { gSecureRelease.store(release); }

void SecureFree(void*, void* ptr, size_t size) {
  // A plain memset just before a free may be optimised away; explicit_bzero is not.
  if (ptr && size) explicit_bzero(ptr, size);
  if (Internal::ReleaseFunction release = gSecureRelease.load())
    release(ptr, size);
  else
    Release(ptr);
}

namespace {
// The arena lives on the heap behind a thread-local pointer (300 kB is too much for static TLS).
thread_local std::unique_ptr<CompressionArena> tThreadArena;
}  // namespace

CompressionArena* GetThreadArena() {
  if (!tThreadArena) tThreadArena.reset(new CompressionArena);
  return tThreadArena.get();
}

void* ArenaAlloc(CompressionArena* arena, uint32_t count, uint32_t size) {
  uint64_t n = static_cast<uint64_t>(count) * size;
  // Rounds up to a multiple of 16: 20 + 15 = 35, masked to 32. The product of two 32-bit values
  // leaves room in 64 bits for the added 15.
  n = (n + 15) & ~uint64_t{15};
  uint64_t left = CompressionArena::kStorageSize - arena->Used();
  // Strictly less, so a request for exactly the remaining bytes goes to the heap.
  if (n < left) {
    void* p = arena->cursor;
    arena->cursor += n;
    return p;
  }
  if (n > UINT32_MAX) FatalStop(kOutOfMemory);
  return Allocate(static_cast<uint32_t>(n), 0, __FILE__, __LINE__, "");
}

void ArenaFree(CompressionArena* arena, void* ptr) {
  // Arena space is not given back block by block. The arena must be the one passed to ArenaAlloc,
  // or an arena pointer would reach free.
  if (!ptr || arena->Contains(ptr)) return;
  Release(ptr);
}

}  // namespace Kestrune::Memory
