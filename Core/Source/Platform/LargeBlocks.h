// How the allocator treats large blocks.
#pragma once

#include <cstddef>

namespace Kestrune::Platform {

// Blocks of more than bytes come straight from the system and go back to it when freed. Without this
// the allocator raises its own threshold as large blocks come and go, and then keeps what a thread
// freed for that thread's later use: an install's peak memory grows with the buffers of files long
// written. Calls after the first change nothing; false when the platform refused.
bool ReturnLargeBlocksToTheSystem(size_t bytes);

}  // namespace Kestrune::Platform
