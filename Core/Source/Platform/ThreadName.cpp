/*
 * Cuts the name to fit before passing it to pthread_setname_np, which refuses a longer one rather
 * than shortening it.
 */
#include "Platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace Kestrune::Platform {

bool SetCurrentThreadName(const char* name) {
  if (!name || !*name) return true;
  char cut[kMaxThreadNameLength + 1];
  size_t n = strnlen(name, kMaxThreadNameLength);
  memcpy(cut, name, n);
  cut[n] = '\0';
  return pthread_setname_np(pthread_self(), cut) == 0;
}

}  // namespace Kestrune::Platform
