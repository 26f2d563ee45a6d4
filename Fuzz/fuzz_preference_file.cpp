// The preference-file reader of the registry emulation, on input bytes taken as a file's text. Every
// record read must lie inside the text, and writing the records read back out and reading that again
// must give the same records (the writer's escaping survives the reader).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/SRegCompat/SRegPrefsFormat.h"

namespace {

struct Kept {
  char type;
  std::string name;
  uint32_t dword;
  std::string bytes;
  bool operator==(const Kept& other) const {
    return type == other.type && name == other.name && dword == other.dword && bytes == other.bytes;
  }
};

std::vector<Kept> ReadKnown(std::string_view text) {
  std::vector<Kept> records;
  SRegPrefs::ReadRecords(text, [&](const SRegPrefs::Record& record) {
    if (record.name.data() < text.data() || record.name.data() + record.name.size() > text.data() + text.size()) abort();
    if (record.type == SRegPrefs::kTypeDword || record.type == SRegPrefs::kTypeString ||
        record.type == SRegPrefs::kTypeData) {
      records.push_back({record.type, std::string(record.name), record.dword, record.bytes});
    }
    return true;
  });
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Kept> first = ReadKnown(text);
  std::string written;
  for (const Kept& record : first) {
    if (record.type == SRegPrefs::kTypeDword) {
      SRegPrefs::AppendDwordRecord(written, record.name, record.dword);
    } else {
      SRegPrefs::AppendBytesRecord(written, record.type, record.name,
                                   reinterpret_cast<const uint8_t*>(record.bytes.data()), record.bytes.size());
    }
  }
  const std::vector<Kept> second = ReadKnown(written);
  if (second.size() != first.size()) abort();
  for (size_t i = 0; i < first.size(); ++i) {
    if (!(second[i] == first[i])) abort();
  }
  return 0;
}
