// The delete list ("Remove hard disk files") and the clean-up of left-over temporary files and of the
// first product's cache folders.
#include <strings.h>

#include <cstring>
#include <set>
#include <vector>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/PatchLists.h"

namespace PatchCompiler {
namespace {

// The clean-up walk enters folders down to this many levels below the install folder.
constexpr int kCleanupDepth = 15;

std::string Esc(std::string text) { return EscapeXml(text); }

// "   <delete path="<full>" /><!--  <size> -->": the relative path is part of the record but shows as
// nothing.
std::string FormatCleanupLine(const std::string& fullPath, const std::string& /*relativePath*/, uint32_t size) {
  return "   <delete path=\"" + fullPath + "\" /><!--  " + std::to_string(size) + " -->";
}

}  // namespace

InstallerStatus WriteDeleteList(LineWriter& writer, const PatchCommand& command, const std::string& installPath) {
  ArchiveListLoader loader(0);
  return WriteDeleteList(writer, command, installPath, loader);
}

InstallerStatus WriteDeleteList(LineWriter& writer, const PatchCommand& /*command*/, const std::string& installPath,
                                ListLoader& loader) {
  InstallerStatus status;
  WriteSectionTitle(writer, status, "  ", "Remove hard disk files");

  std::vector<std::string> read;
  KeepWorstStatus(status, ReadDeleteList(read, loader));
  if (status.IsError()) return status;
  // Each path once; paths that differ only in case count as one (the first stays).
  const std::set<std::string, CaseInsensitiveLess> paths(read.begin(), read.end());

  WriteSectionLine(writer, status, "  <!-- handle delete list -->");
  WriteSectionLine(writer, status, "  <target location=\"user\">");
  const std::string root = ToNativePath(installPath);
  for (const std::string& entry : paths) {
    const bool markedFolder = entry.compare(0, 2, "F:") == 0;
    const std::string path = markedFolder ? entry.substr(2) : entry;
    // The list reader refused paths that leave the install folder; the probe joins under it all the same.
    std::string full;
    if (!Kestrune::File::JoinPathContained(full, root, ToNativePath(path))) continue;
    const uint32_t type = Kestrune::File::GetPathType(full.c_str());
    std::string line;
    if (type == Kestrune::File::kPathFile) {
      line = "   <delete type=\"file\" path=\"" + Esc(path) + "\" />";
    } else if (type == Kestrune::File::kPathDirectory) {
      if (markedFolder || strcasecmp(Kestrune::File::GetExtension(full.c_str()), "app") == 0) {
        line = "   <delete type=\"recursive_folder\" path=\"" + Esc(path) + "\" />";
      } else {
        line = "   <delete type=\"folder\" path=\"" + Esc(path) + "\" optional=\"1\" />";
      }
    } else {
      continue;
    }
    WriteCheckedLine(writer, status, line, path);
  }
  WriteSectionLine(writer, status, "  </target>");
  return status;
}

InstallerStatus WriteCleanup(LineWriter& writer, const std::string& installPath, const ChannelList& channels) {
  InstallerStatus status;
  const std::string root = ToNativePath(installPath);
  if (!root.empty() && Kestrune::File::IsDirectory(root.c_str())) {
    WriteSectionLine(writer, status, "  <!-- deleting left-over temporary files -->");
    WriteSectionLine(writer, status, "  <target location=\"root\">");
    FolderScanContext context;
    context.filter = &IsTrashOrTemporary;
    context.writer = &writer;
    context.folder = root;
    context.formatLine = &FormatCleanupLine;
    context.depth = kCleanupDepth;
    // The walk never follows symbolic links; the statuses of its lines are not merged.
    ListFolderFiles(context);
    WriteSectionLine(writer, status, "  </target>");
  }
  WriteSectionLine(writer, status, "  <!-- cleaning up QDBs -->");
  WriteSectionLine(writer, status, "  <target location=\"user\">");
  WriteSectionLine(writer, status,
                   "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />");
  WriteSectionLine(writer, status, "    <delete type=\"recursive_folder\" path=\"Cache\\QDB\" optional=\"1\" />");
  for (const auto& code : channels.codes) {
    if (code[0] == '\0') break;
    if (!IsLocaleChannel(code)) continue;
    const std::string channel(code, strnlen(code, kChannelCodeSize - 1));
    WriteSectionLine(writer, status,
                     "    <create_folder path=\"Cache\\QDB\\" + channel + "\" uninstall=\"recursive\" />");
    WriteSectionLine(writer, status,
                     "    <delete type=\"recursive_folder\" path=\"Data\\" + channel + "\\QDB\" optional=\"1\" />");
  }
  WriteSectionLine(writer, status, "  </target>");
  return status;
}

}  // namespace PatchCompiler
