// Naming the calling thread for debuggers and process listings.
#pragma once

namespace Kestrune::Platform {

// The platform keeps at most 15 characters of a thread name: longer names are cut.
constexpr unsigned kMaxThreadNameLength = 15;

// Names the calling thread (null or empty names are ignored); false when the platform refused.
bool SetCurrentThreadName(const char* name);

}  // namespace Kestrune::Platform
