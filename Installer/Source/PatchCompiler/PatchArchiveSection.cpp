// The section that opens the patch archives on channel 1: the numbered partial patch archives beside
// the first patch archive (the private copies of them, for a private copy), then every patch archive of
// the compile. The elements stay open until the
// footer closes them.
#include <climits>

#include "Engine/PatchArchiveCopies.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "PatchCompiler/FileListSections.h"

namespace PatchCompiler {
namespace {

// One open archive element; counted when its line went out (whatever its write status).
void WriteArchiveElement(LineWriter& writer, InstallerStatus& status, std::string path, int& openArchiveCount) {
  const std::string line =
      "  <archive origin=\"root\" channel=\"1\" path=\"" + EscapeXml(path) + "\" signature=\"{PublicKey}\">";
  if (WriteCheckedLine(writer, status, line, path)) ++openArchiveCount;
}

}  // namespace

InstallerStatus WritePatchArchives(LineWriter& writer, const std::vector<ArchiveHandle>& archives,
                                   int& openArchiveCount) {
  InstallerStatus status;
  WriteSectionTitle(writer, status, "  ", "Patching");
  WriteSectionLine(writer, status, "  <!-- Open patch archives -->");
  if (archives.empty()) return status;

  const std::string first = GetArchiveDisplayName(archives.front());
  // The partial archives lie beside the first patch archive as it was given; a private copy of it
  // (Engine/PatchArchiveCopies.h) has them copied beside it, and those copies are opened.
  const std::string original = GetPatchArchiveOriginal(ToNativePath(first));
  const bool copied = original != ToNativePath(first);
  const std::string folder = MakeInstallerPath(copied ? original.c_str() : first.c_str());
  int a = 0;
  int b = 0;
  if (!ParsePatchArchiveName(Kestrune::File::FindFileName(first.c_str()), a, b)) {
    a = 0;
    b = 0;
  }
  for (int n = 1; n < INT_MAX; ++n) {
    const std::string candidate = folder + GetPartialPatchName(n, a, b);
    if (!Kestrune::File::IsFile(ToNativePath(candidate).c_str())) break;
    std::string opened = candidate;
    if (copied) {
      std::string why;
      opened = GetPatchArchiveCopy(ToNativePath(candidate), &why);
      if (opened.empty()) {
        KeepWorstStatus(status, InstallerStatus(StatusError,
                                                why + FormatLocalizedString(" (PatchCompiler::WritePatchArchives)"),
                                                InstallerStatus::Action(kActionFileUnreadable, candidate.c_str())));
        break;
      }
    }
    WriteArchiveElement(writer, status, opened, openArchiveCount);
  }
  for (ArchiveHandle archive : archives) {
    WriteArchiveElement(writer, status, GetArchiveDisplayName(archive), openArchiveCount);
  }
  return status;
}

}  // namespace PatchCompiler
