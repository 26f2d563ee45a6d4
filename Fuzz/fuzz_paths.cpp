// Path normalisation and the contained join on hostile input. The input is "root\n name"; whatever the
// contained join accepts must stay under its root, and no function may write past its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Kestrune/Sys/Path.h"

namespace F = Kestrune::File;

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// true when the relative rest has no empty, ".", ".." or absolute component.
bool CleanRelative(std::string_view rest) {
  if (rest.empty()) return false;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t end = i;
    while (end < rest.size() && !F::IsSeparator(rest[end])) ++end;
    std::string_view c = rest.substr(i, end - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = end + 1;
  }
  return true;
}

void CheckContained(const std::string& root, const char* out, size_t outSize) {
  size_t length = strlen(out);
  Check(length < outSize);
  std::string_view result(out, length);
  Check(result.substr(0, root.size()) == root);
  std::string_view rest = result.substr(root.size());
  if (!root.empty() && !F::IsSeparator(root.back())) {
    Check(!rest.empty() && F::IsSeparator(rest[0]));
    rest.remove_prefix(1);
  }
  Check(CleanRelative(rest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string root(cut == std::string_view::npos ? std::string_view() : input.substr(0, cut));
  std::string_view name = cut == std::string_view::npos ? input : input.substr(cut + 1);
  if (root.find('\0') != std::string::npos) root.clear();
  // A root is ours: drop anything that would make it escape itself.
  if (root.find("..") != std::string::npos) root.clear();

  for (uint32_t capacity : {1u, 7u, 64u, 4096u}) {
    std::string out(capacity + 16, '\x7f');
    if (F::JoinPathContained(out.data(), capacity, root.c_str(), name.data(), name.size(), 0))
      CheckContained(root, out.c_str(), capacity);
    else
      Check(out[0] == '\0');
    for (size_t i = capacity; i < out.size(); ++i) Check(out[i] == '\x7f');
  }
  std::string joined;
  if (F::JoinPathContained(joined, root, name)) CheckContained(root, joined.c_str(), joined.size() + 1);

  // The plain functions on the name as a C string: bounded, in place and not.
  std::string text(name.substr(0, name.find('\0')));
  for (uint32_t capacity : {1u, 5u, 300u}) {
    std::string buf(capacity + 8, '\x7f');
    F::ToPosixPath(text.c_str(), buf.data(), capacity);
    F::NormalizeSeparators(text.c_str(), buf.data(), capacity);
    F::JoinPath(buf.data(), capacity, root.c_str(), text.c_str());
    bool fits = F::JoinPathChecked(buf.data(), capacity, root.c_str(), text.c_str());
    Check(!fits || strlen(buf.c_str()) < capacity);
    F::AddTrailingSeparator(buf.data(), capacity, 0);
    F::SplitPath(text.c_str(), buf.data(), capacity, buf.data() + 1, capacity > 1 ? 1 : 0);
    for (size_t i = capacity; i < buf.size(); ++i) Check(buf[i] == '\x7f');
  }
  std::string inPlace = text;
  F::NormalizeSeparators(inPlace.c_str(), inPlace.data(), static_cast<uint32_t>(inPlace.size() + 1));
  Check(inPlace.size() == strlen(inPlace.c_str()));
  F::GetExtension(text.c_str());
  F::FindExtensionDot(text.c_str());
  F::FindLastSeparator(text.c_str(), static_cast<uint32_t>(text.size()));
  return 0;
}
