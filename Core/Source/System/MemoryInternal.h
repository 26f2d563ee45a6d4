// Seams of the allocator for the core library's own tests.
#pragma once

#include <cstddef>

namespace Kestrune::Memory::Internal {

// What SecureFree hands a block to once it has zeroed it (the C library's free by default; null
// restores it). A test installs its own to look at the block before it goes.
using ReleaseFunction = void (*)(void* ptr, size_t size);
void SetSecureRelease(ReleaseFunction release);

}  // namespace Kestrune::Memory::Internal
