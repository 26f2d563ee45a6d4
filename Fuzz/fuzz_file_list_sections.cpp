// "preallocate.lst" and "delete.lst" texts from input bytes, written through their file-list sections
// over a small fixed install tree, framed by the header, the clean-up and the footer. The first byte
// picks which list takes the text (the other gets a fixed sound one); the rest is the text. Whatever the
// text, the file list must be well-formed XML to expat, and every path it deletes or preallocates
// must stay inside the install folder.
#include <expat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/PatchLists.h"

namespace {

struct FixedTree {
  std::string folder;
  std::string root;  // native, with a trailing '/'
  std::string output;

  FixedTree() {
    char pattern[] = "/tmp/kestrune-fuzz-sections-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    folder = pattern;
    root = std::string(pattern) + "/game/";
    output = std::string(pattern) + "/InstallerFileList.xml";
    for (const char* file : {"Data/a.dat", "Data/stale.Temporary", "Sub/F.txt", "Cache/Old/x.txt", "Game.app/Contents/i"}) {
      const std::filesystem::path path = root + file;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
    std::filesystem::create_directories(root + "Empty");
  }
  // The run's end (libFuzzer's time or run limit) leaves nothing in /tmp.
  ~FixedTree() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The text between each "path=\"" and the next '"', XML-unescaped, must be a contained path (the
// clean-up lines carry absolute paths below the install folder and are left out).
void RequireContainedPaths(const std::string& text) {
  for (size_t at = 0; (at = text.find(" path=\"", at)) != std::string::npos;) {
    at += 7;
    const size_t end = text.find('"', at);
    if (end == std::string::npos) abort();
    std::string path = text.substr(at, end - at);
    for (const auto& [entity, c] : {std::pair<const char*, const char*>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"},
                                    {"&amp;", "&"}}) {
      for (size_t p = 0; (p = path.find(entity, p)) != std::string::npos; ++p) path.replace(p, strlen(entity), c);
    }
    if (path.empty() || path[0] == '\\') continue;  // the clean-up's absolute paths, the cache folders
    if (!PatchCompiler::IsContainedListPath(path)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  static const FixedTree tree;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  PatchCompiler::MemoryListLoader loader("fuzz.VKA");
  loader.SetList("delete.lst", "Data\\a.dat\r\nF:Cache\\Old\r\nGame.app\r\nEmpty\r\n");
  loader.SetList("preallocate.lst", "base;Data\\patch-2.VKA;10485760;1000\r\nenUS;Data\\enUS\\p.VKA;5;1\r\n");
  loader.SetList((data[0] & 1) != 0 ? "delete.lst" : "preallocate.lst", text);

  const PatchCompiler::ChannelList channels = [] {
    PatchCompiler::ChannelList list;
    snprintf(list.codes[0], 5, "base");
    snprintf(list.codes[1], 5, "enUS");
    snprintf(list.codes[2], 5, "velm");
    return list;
  }();
  const std::string installPath = ToInstallerPath(tree.root);
  PatchCommand command;
  command.patchVersion = "fuzz & \"sections\"";
  {
    LineWriter writer;
    if (PatchCompiler::WriteHeader(writer, command, tree.output).IsError()) abort();
    PatchCompiler::WriteDeleteList(writer, command, installPath, loader);
    PatchCompiler::WritePreallocateSection(writer, command.patchVersion, channels, loader);
    PatchCompiler::WriteCleanup(writer, installPath, channels);
    PatchCompiler::WriteFooter(writer, 0);
  }
  std::ifstream in(tree.output, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool wellFormed = XML_Parse(parser, written.data(), static_cast<int>(written.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!wellFormed) abort();
  RequireContainedPaths(written);
  return 0;
}
