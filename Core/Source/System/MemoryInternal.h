// Seams of the allocator for the core library's own tests.
#pragma once

#include <cstddef>

namespace Kestrune::Memory::Internal {

// What SecureFree hands a block to once it has zeroed it (the C library's free by default; null
// restores it). A test installs its own to look at the block before it goes.
using ReleaseFunction = void (*)(void* ptr, size_t size);
void SetSecureRelease(ReleaseFunction release);

// Told of every block the allocator hands out (allocated true) and takes back (false), with the block's
// usable size; null (the default) tells no one. Called on the allocating thread, so it must be
// thread-safe. A test installs one to measure what a piece of code allocates at most.
using BlockObserver = void (*)(size_t bytes, bool allocated);
void SetBlockObserver(BlockObserver observer);

}  // namespace Kestrune::Memory::Internal
