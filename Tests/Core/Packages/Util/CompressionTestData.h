// Inputs for the compression tests: deterministic data of the kinds archives hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"

namespace CompressionTestData {

using Bytes = std::vector<uint8_t>;

// Words from a small vocabulary: compresses like text tables and scripts.
inline Bytes Text(size_t size, uint32_t seed = 1) {
  static const char* words[] = {"sector ", "archive ", "table ", "block ", "hash ", "entry ", "patch ",
                                "0x1A2B ", "name\n",   "file ",  "data ", "size ", "<Item id=\"", "\"/>\n"};
  std::mt19937 rng(seed);
  Bytes v;
  while (v.size() < size) {
    const char* w = words[rng() % 14];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  v.resize(size);
  return v;
}

// Records of small integers, floats and zero padding: like model and level data.
inline Bytes Binary(size_t size, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  Bytes v(size, 0);
  for (size_t i = 0; i + 32 <= size; i += 32) {
    const uint32_t id = static_cast<uint32_t>(i / 32);
    std::memcpy(&v[i], &id, 4);
    const float f = static_cast<float>(rng() % 1000) / 7.0f;
    std::memcpy(&v[i + 4], &f, 4);
    v[i + 8] = static_cast<uint8_t>(rng() % 4);
    v[i + 12] = static_cast<uint8_t>(rng());
  }
  return v;
}

// Bytes that no codec can shrink (already compressed data).
inline Bytes Random(size_t size, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  Bytes v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline Bytes Repetitive(size_t size) {
  Bytes v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>("abcabcabd"[i % 9]);
  return v;
}

// Runs of zeros between short non-zero stretches: what the sparse codec is for.
inline Bytes Sparse(size_t size, uint32_t seed = 4) {
  std::mt19937 rng(seed);
  Bytes v(size, 0);
  size_t i = 0;
  while (i < size) {
    i += rng() % 300;
    for (size_t n = rng() % 20; n > 0 && i < size; --n) v[i++] = static_cast<uint8_t>(rng() | 1);
  }
  return v;
}

// A mix of text, binary and already-compressed bytes.
inline Bytes Mixed(size_t size, uint32_t seed = 5) {
  Bytes v;
  uint32_t part = 0;
  while (v.size() < size) {
    const Bytes piece = part % 3 == 0 ? Text(4096, seed + part) : part % 3 == 1 ? Binary(4096, seed + part)
                                                                                  : Random(2048, seed + part);
    v.insert(v.end(), piece.begin(), piece.end());
    ++part;
  }
  v.resize(size);
  return v;
}

// The newest record of the calling thread's error chain, cleared afterwards.
struct PushedError {
  int32_t code = 0;
  uint32_t category = 0;
  std::string text;
  bool present = false;
};

inline void ClearErrors() { Kestrune::File::SetErrorChain(nullptr); }

inline PushedError TakeError() {
  PushedError e;
  if (const Kestrune::File::ErrorRecord* r = Kestrune::File::GetErrorChain()) {
    e.present = true;
    e.code = r->code;
    e.category = r->category;
    e.text = r->text ? r->text : "";
  }
  ClearErrors();
  return e;
}

}  // namespace CompressionTestData
