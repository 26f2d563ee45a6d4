/*
 * Sets the C library's mmap threshold once per process and remembers whether that worked; in a
 * sanitizer build it only returns false.
 */
#include "Platform/LargeBlocks.h"

#include <malloc.h>

#include <climits>
#include <mutex>

// A sanitizer brings an allocator of its own, which takes no such setting.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRUNE_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace Kestrune::Platform {

bool ReturnLargeBlocksToTheSystem(size_t bytes) {
#ifdef KESTRUNE_SANITIZER_ALLOCATOR
  (void)bytes;
  return false;
#endif
  static std::once_flag once;
  static bool done = false;
  // The range test runs first, so neither the cast to int nor the added 1 can overflow. Later
  // callers get the first call's result, whatever size they pass.
  std::call_once(once, [bytes] { done = bytes < INT_MAX && mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes) + 1) == 1; });
  return done;
}

}  // namespace Kestrune::Platform
