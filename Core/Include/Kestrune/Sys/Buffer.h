// Working storage with a fixed inline part: Buffer<N, T> keeps up to N elements inside the object
// (usually on the stack) and moves to an exact-size heap array only when a larger size is asked for.
// Buffer<0, T> is the heap-only form. There is no spare capacity: every change of a heap-sized buffer
// reallocates to the exact size, and shrinking to N or less moves the contents back inline.
//
// Buffers are not copyable (a copy would share the heap array). Heap exhaustion ends the process
// through the fatal stop. Sizes are the caller's business: callers that take a size from outside
// bound it before constructing or resizing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "Kestrune/Sys/Memory.h"

namespace Kestrune::Util {

namespace BufferPrivate {

// new T[count] that never returns null and never throws: exhaustion is fatal.
template <typename T>
inline T* NewArray(uint32_t count) {
  T* p = new (std::nothrow) T[count];
  if (!p) Kestrune::Memory::FatalStop("Out of memory");
  return p;
}

// Copies min(a, b) elements; plain copy for trivially copyable types.
template <typename T>
inline void CopyElements(T* dest, const T* src, uint32_t count) {
  if (count == 0 || dest == src) return;
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::memcpy(dest, src, static_cast<size_t>(count) * sizeof(T));
  } else {
    for (uint32_t i = 0; i < count; ++i) dest[i] = src[i];
  }
}

// Copies text into dest (capacity destSize, always terminated) with the core string copy.
void CopyText(char* dest, const char* text, uint32_t destSize);

// The heap-only storage: data is null while size is 0.
template <typename T>
struct BufferData {
  uint32_t size = 0;
  T* data = nullptr;

  BufferData() = default;
  explicit BufferData(uint32_t count) : size(count), data(count ? NewArray<T>(count) : nullptr) {}
  ~BufferData() { delete[] data; }
  BufferData(const BufferData&) = delete;
  BufferData& operator=(const BufferData&) = delete;

  // Releases the array for 0, keeps it when the size is unchanged, else reallocates exactly and
  // keeps the first min(old, new) elements.
  void Resize(uint32_t newSize) {
    if (newSize == size) return;
    if (newSize == 0) {
      delete[] data;
      data = nullptr;
      size = 0;
      return;
    }
    T* fresh = NewArray<T>(newSize);
    CopyElements(fresh, data, size < newSize ? size : newSize);
    delete[] data;
    data = fresh;
    size = newSize;
  }
};

}  // namespace BufferPrivate

template <uint32_t N, typename T = uint8_t>
class Buffer {
 public:
  // size: the current number of elements; data: the inline part while size <= N, else a heap array.
  uint32_t size;
  T* data;

  // Default size N, inline.
  Buffer() : size(N), data(inline_) {}
  explicit Buffer(uint32_t count) : size(count), data(count <= N ? inline_ : BufferPrivate::NewArray<T>(count)) {}
  ~Buffer() {
    if (data != inline_) delete[] data;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void Resize(uint32_t newSize) {
    if (newSize <= N) {
      if (data != inline_) {
        BufferPrivate::CopyElements(inline_, data, size < newSize ? size : newSize);
        delete[] data;
        data = inline_;
      }
    } else if (newSize != size) {
      T* fresh = BufferPrivate::NewArray<T>(newSize);
      BufferPrivate::CopyElements(fresh, data, size < newSize ? size : newSize);
      if (data != inline_) delete[] data;
      data = fresh;
    }
    size = newSize;
  }

  // Sizes the buffer to length(text) + 1 (1 for null) and copies the text; null leaves "".
  void AssignString(const char* text)
    requires(sizeof(T) == 1)
  {
    size_t length = text ? std::strlen(text) : 0;
    if (length >= UINT32_MAX) Kestrune::Memory::FatalStop("Text too long");
    Resize(static_cast<uint32_t>(length + 1));
    BufferPrivate::CopyText(reinterpret_cast<char*>(data), text ? text : "", size);
  }

  bool IsInline() const { return data == inline_; }
  T& operator[](uint32_t i) { return data[i]; }
  const T& operator[](uint32_t i) const { return data[i]; }

 private:
  T inline_[N];
};

// The heap-only form.
template <typename T>
class Buffer<0, T> : public BufferPrivate::BufferData<T> {
 public:
  Buffer() = default;
  explicit Buffer(uint32_t count) : BufferPrivate::BufferData<T>(count) {}

  bool IsInline() const { return false; }
  T& operator[](uint32_t i) { return this->data[i]; }
  const T& operator[](uint32_t i) const { return this->data[i]; }
};

// Writes the 16-byte digest as 32 upper-case hexadecimal digits and a terminator when outSize >= 33
// and returns true; otherwise writes nothing and returns false.
bool DigestToHex(const uint8_t* digest, char* out, size_t outSize);

}  // namespace Kestrune::Util
