// The patch lists from input bytes: the first byte picks the list ("patch.lst", an add-on list,
// "revert.lst", "hdfiles.lst", "optional.lst" or "delete.lst"), the rest is its text, read over the
// memory loader beside fixed sound lists. Whatever the text, no record, disk file or delete entry may
// hold a path that leaves the install folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "PatchCompiler/PatchLists.h"

namespace {

void RequireContained(const std::string& path) {
  if (!PatchCompiler::IsContainedListPath(path)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const char* const kLists[] = {"patch.lst",   "ambrel2only.lst", "revert.lst",
                                       "hdfiles.lst", "optional.lst",    "delete.lst"};
  const char* list = kLists[data[0] % 6];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  PatchCompiler::MemoryListLoader loader("fuzz.VKA");
  loader.SetList("patch.lst", "Data\\a.blp;a.patch;base\r\nb.txt;b.patch;enUS\\View\r\nD:c.blp;base\r\n");
  loader.SetList("revert.lst", "View\\b.txt;enUS\r\n");
  loader.SetList("hdfiles.lst", "b.txt;enUS\r\n");
  loader.SetList(list, text);

  if (data[0] % 6 == 5) {
    std::vector<std::string> entries;
    if (PatchCompiler::ReadDeleteList(entries, loader).IsError()) return 0;
    for (const std::string& entry : entries) RequireContained(entry.compare(0, 2, "F:") == 0 ? entry.substr(2) : entry);
    return 0;
  }

  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames names;
  PatchCompiler::ReadPatchLists(0, table, hdFiles, names, loader);
  // Records made before a refused line stay, so every record is checked whatever the status.
  for (const auto& [key, record] : table) {
    RequireContained(key);
    if (!record.sourceName.empty()) RequireContained(record.sourceName);
    if (!record.altSourceName.empty()) RequireContained(record.altSourceName);
    std::string view = record.viewName;
    while (!view.empty() && view.back() == '\\') view.pop_back();
    if (!view.empty()) RequireContained(view);
  }
  for (const HdFile& file : hdFiles) RequireContained(file.path);
  return 0;
}
