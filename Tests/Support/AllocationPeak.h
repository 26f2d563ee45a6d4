// The most the core allocator holds at once, beyond what it held when the measure began: a test wraps
// a reader's work in one and compares the peak with what the input could give. One measure at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/MemoryInternal.h"

namespace TestSupport {

class AllocationPeak {
 public:
  AllocationPeak() {
    Current().store(0);
    Peak().store(0);
    Kestrune::Memory::Internal::SetBlockObserver(&Observe);
  }
  ~AllocationPeak() { Kestrune::Memory::Internal::SetBlockObserver(nullptr); }
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;

  // Bytes, at the highest point since the measure began (blocks released that were made before it
  // count against the blocks made after).
  int64_t Bytes() const { return Peak().load(); }

 private:
  static std::atomic<int64_t>& Current() {
    static std::atomic<int64_t> current{0};
    return current;
  }
  static std::atomic<int64_t>& Peak() {
    static std::atomic<int64_t> peak{0};
    return peak;
  }
  static void Observe(size_t bytes, bool allocated) {
    const int64_t delta = allocated ? static_cast<int64_t>(bytes) : -static_cast<int64_t>(bytes);
    const int64_t now = Current().fetch_add(delta) + delta;
    int64_t seen = Peak().load();
    while (now > seen && !Peak().compare_exchange_weak(seen, now)) {
    }
  }
};

}  // namespace TestSupport
