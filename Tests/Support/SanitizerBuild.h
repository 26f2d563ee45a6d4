// Which sanitizer the test binary is built with, for tests of code whose threads live in system
// libraries the sanitizer cannot see into.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace KestruneTest {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_TEST_UNDER_TSAN 1
#endif

// WebKit and GIO (its D-Bus worker, GLib's futex-based locks) synchronise their own threads in ways the
// thread sanitizer does not see, since the system's libraries are not instrumented.
#if defined(KESTRUNE_TEST_UNDER_TSAN)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_TEST_UNDER_ASAN 1
#endif

// Any sanitizer: work that takes seconds in the plain build takes many times as long.
#if defined(KESTRUNE_TEST_UNDER_TSAN) || defined(KESTRUNE_TEST_UNDER_ASAN)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// The sanitizers' settings of the test's run ("ASAN_OPTIONS=...", ...), for a program that a test
// starts with an environment of its own: only in a sanitizer build, whose programs keep them in a run
// as root (a plain build's root run drops them, and says so on the standard error).
inline std::vector<std::string> SanitizerSettings() {
  std::vector<std::string> settings;
  if (!kUnderSanitizer) return settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) settings.push_back(std::string(name) + "=" + value);
  }
  return settings;
}

}  // namespace KestruneTest
