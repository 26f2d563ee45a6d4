// The standard containers on the core allocator, and the core string built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Kestrune/Sys/Memory.h"

namespace Kestrune::Memory {

// Stateless: every instance draws on the one allocator, so all instances compare equal.
template <typename T>
struct AllocSTL {
  using value_type = T;

  AllocSTL() noexcept = default;
  template <typename U>
  AllocSTL(const AllocSTL<U>&) noexcept {}

  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (n != 0 && (bytes / sizeof(T) != n || bytes > UINT32_MAX)) FatalStop("Out of memory");
    return static_cast<T*>(Allocate(static_cast<uint32_t>(bytes), 0, __FILE__, __LINE__, ""));
  }
  void deallocate(T* p, size_t) noexcept { Free(p, 0, __FILE__, __LINE__, ""); }

  template <typename U>
  bool operator==(const AllocSTL<U>&) const noexcept {
    return true;
  }
};

}  // namespace Kestrune::Memory

namespace Kestrune {

// The string of the core library's own records (and of InstallerStatus::Action).
using CoreString = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;

}  // namespace Kestrune
