// The frame of the compiled file list (header with the Setup block, footer), the line helpers every
// section writer uses, the key text of the Setup block, and the small sections: preallocated files,
// patch notes and post-patch actions.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Engine/InstallerData.h"
#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Foundation/TextReader.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/Numbers.h"
#include "PatchCompiler/PatchLists.h"
#include "Repack/VKAWrappers.h"

namespace PatchCompiler {

// Builds an XML install list line by line through a LineWriter that the caller owns. WriteHeader
// has to come first, because it creates the file and opens the install element; WriteFooter comes
// last, closing what is still open and then the file. The writers in between append whole blocks.
// Failed lines are merged into a section status instead of stopping the output, so a block still
// gets its closing tags. Text from lists, paths and the command is escaped first, and the length
// limit applies to the escaped line.
const char* const kPublicKeyKindWord = "ARCHIVE";

namespace {

constexpr const char* kFileListName = "InstallerFileList.xml";
constexpr const char* kPreallocateList = "preallocate.lst";

// Taking the text by value lets callers pass temporaries and keeps their own strings untouched,
// whatever EscapeXml does with its argument.
std::string Esc(std::string text) { return EscapeXml(text); }

// Appends two digits per byte, high half first: 0x3F gives 3 (63 >> 4), then F (63 & 15). The
// bytes keep their order in memory.
void AppendHex(std::string& out, const uint8_t* bytes, uint32_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

bool SameCodeIgnoringCase(const std::string& field, const char* code) { return strcasecmp(field.c_str(), code) == 0; }

// The channel codes of the list, from the first slot up to the first empty one.
std::vector<const char*> ListedChannels(const ChannelList& channels) {
  // Holds pointers into the channel list, not copies, so the result must not outlive channels.
  std::vector<const char*> codes;
  for (const auto& code : channels.codes) {
    if (code[0] == '\0') break;
    codes.push_back(code);
  }
  return codes;
}

}  // namespace

// ---- Line helpers ----

std::string SectionRuleLine(const std::string& indent) { return indent + "<!-- " + std::string(72, '=') + " -->"; }

bool FormatFileListLine(std::string& out, const char* format, ...) {
  // Cleared before formatting, so a failure leaves it empty. For the same reason no argument may
  // point into out.
  out.clear();
  va_list args;
  va_start(args, format);
  va_list measure;
  // Measuring uses up an argument list, and the arguments are needed again for the real
  // formatting, so the first pass works on a copy.
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // The measured length leaves out the terminator: 4095 passes, 4096 is refused. A negative length
  // means the formatting itself failed. This early exit needs its own va_end.
  if (length < 0 || static_cast<size_t>(length) > kMaxFileListLine) {
    va_end(args);
    return false;
  }
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  out.assign(buffer.data(), static_cast<size_t>(length));
  return true;
}

InstallerStatus MakeLineTooLongError(const std::string& record) {
  return InstallerStatus(FormatLocalizedString(
      "The file list line for %s would be longer than 4095 characters. {ContactTechSupport} (PatchCompiler)",
      record.c_str()));
}

// Returns nothing, so a failed write shows only in section; callers simply carry on with the next
// line.
void WriteSectionLine(LineWriter& writer, InstallerStatus& section, const std::string& line) {
  KeepWorstStatus(section, writer.WriteLine(line));
}

void WriteSectionTitle(LineWriter& writer, InstallerStatus& section, const std::string& indent,
                       const std::string& title) {
  WriteSectionLine(writer, section, "");
  WriteSectionLine(writer, section, SectionRuleLine(indent));
  WriteSectionLine(writer, section, indent + "<!-- " + title + " -->");
  WriteSectionLine(writer, section, SectionRuleLine(indent));
}

// Meant for lines put together by concatenation. Lines from FormatFileListLine have already been
// measured and go straight to WriteSectionLine.
bool WriteCheckedLine(LineWriter& writer, InstallerStatus& section, const std::string& line,
                      const std::string& record) {
  if (line.size() > kMaxFileListLine) {
    KeepWorstStatus(section, MakeLineTooLongError(record));
    return false;
  }
  WriteSectionLine(writer, section, line);
  return true;
}

// ---- Key text ----

std::string GetPublicKeyText() {
  uint32_t modulusSize = 0;
  uint32_t exponentSize = 0;
  // The first call passes no buffers and only asks for the two sizes. Its result is not looked at,
  // because the second call decides whether there is a key.
  SFileGetBuiltInSignatureKey(nullptr, &modulusSize, nullptr, &exponentSize);
  std::vector<uint8_t> modulus(modulusSize);
  // At least four exponent bytes, so the exponent takes at least 8 digits; the bytes above the
  // setting's are zero, which leaves the little-endian number unchanged.
  std::vector<uint8_t> exponent(exponentSize < 4 ? 4 : exponentSize, 0);
  // The call receives pointers to these copies, so modulusSize stays as the count of digits pairs
  // to print below.
  uint32_t modulusCapacity = modulusSize;
  uint32_t exponentCapacity = exponentSize;
  if (!SFileGetBuiltInSignatureKey(modulus.data(), &modulusCapacity, exponent.data(), &exponentCapacity)) {
    return std::string();
  }
  std::string text;
  AppendHex(text, modulus.data(), modulusSize);
  text += '/';
  // Prints the padded size, not exponentSize: an exponent of 65537 held as the three bytes 01 00
  // 01 becomes 01000100.
  AppendHex(text, exponent.data(), static_cast<uint32_t>(exponent.size()));
  text += '/';
  text += kPublicKeyKindWord;
  return text;
}

// ---- Frame ----

InstallerStatus WriteHeader(LineWriter& writer, const PatchCommand& command) {
  const std::string& folder = GetTemporaryDataFolder();
  if (folder.empty()) {
    // Without the private folder the file would land in the working folder.
    return InstallerStatus(FormatLocalizedString(
        "{CouldntCreateFile%s} {ContactTechSupport} (PatchCompiler::WriteHeader)", kFileListName));
  }
  // No separator is added here, so the folder text must end with its own.
  return WriteHeader(writer, command, folder + kFileListName);
}

// Leaves the file and the install element open for the sections that follow; WriteFooter closes
// both.
InstallerStatus WriteHeader(LineWriter& writer, const PatchCommand& command, const std::string& path) {
  InstallerStatus status = writer.Create(path.c_str());
  if (status.IsError()) return status;
  WriteSectionLine(writer, status, "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  WriteSectionLine(writer, status, "<install>");
  WriteSectionTitle(writer, status, "  ", "Setup");
  WriteSectionLine(writer, status, "  <pad_install_size megabytes=\"50\" />");
  // The version is checked after escaping, which can lengthen it: one ampersand takes five
  // characters as an entity.
  WriteCheckedLine(writer, status, "  <log message=\"" + Esc(command.patchVersion) + "\" />", "the patch version");
  WriteCheckedLine(writer, status, "  <replace symbol=\"PublicKey\" with=\"" + Esc(GetPublicKeyText()) + "\" />",
                   "the archive-signature key");
  return status;
}

InstallerStatus WriteFooter(LineWriter& writer, int openArchiveCount) {
  InstallerStatus status;
  // The count must match the archive elements left open, or the XML is unbalanced. With 2, two
  // closing tags are written; with 0, none.
  for (int i = 0; i < openArchiveCount; ++i) WriteSectionLine(writer, status, "  </archive>");
  WriteSectionLine(writer, status, "");
  WriteSectionLine(writer, status, "</install>");
  // Closing is attempted even after failed lines, and a failure to close counts in the result too.
  KeepWorstStatus(status, writer.Close());
  return status;
}

// ---- Preallocated files ----

InstallerStatus ReadPreallocateList(std::vector<PreallocateEntry>& entries, const std::string& patchVersion,
                                    const ChannelList& channels) {
  ArchiveListLoader loader(0);
  return ReadPreallocateList(entries, patchVersion, channels, loader);
}

namespace {

// The entries of a loaded "preallocate.lst"; a refused path ends the reading with its error.
InstallerStatus ParsePreallocateText(const std::string& text, std::vector<PreallocateEntry>& entries,
                                     const ChannelList& channels, const ListLoader& loader) {
  // The reader takes a 32-bit length. Without this check the cast below would wrap, and a text of
  // 4,294,967,306 bytes would be read as 10.
  if (text.size() > std::numeric_limits<uint32_t>::max()) return InstallerStatus("{ErrorReading%s}");
  TextReader reader;
  InstallerStatus status = reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
  if (status.IsError()) return status;
  const std::vector<const char*> codes = ListedChannels(channels);
  uint32_t number = 0;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    ++number;
    // Skipped lines have already been counted, so the number in the error below matches the line
    // in the list.
    if (line.size() <= 1 || line[0] == '#') continue;
    const std::string channel = GetListField(line, 0);
    bool listed = false;
    for (const char* code : codes) listed = listed || SameCodeIgnoringCase(channel, code);
    // Lines of other channels are dropped before their path is checked, so an unusable path there
    // does not fail the list.
    if (!listed) continue;
    PreallocateEntry entry;
    entry.path = GetListField(line, 1);
    // The path lands in the file list as an attribute below the user's folder: it must stay below it
    // and be text the file list can carry.
    if (!IsContainedListPath(entry.path)) {
      return InstallerStatus(FormatLocalizedString(
          "The list %s of the patch archive %s holds an unusable path on line %u. {ContactTechSupport}",
          kPreallocateList, loader.GetArchiveName().c_str(), number));
    }
    // Saturated at the 64-bit limits; text that is no number gives 0.
    entry.size = strtoll(GetListField(line, 2).c_str(), nullptr, 10);
    entry.fileCount = ReadDecimal(GetListField(line, 3).c_str()).value;
    entries.push_back(std::move(entry));
  }
  return status;
}

}  // namespace

InstallerStatus ReadPreallocateList(std::vector<PreallocateEntry>& entries, const std::string& /*patchVersion*/,
                                    const ChannelList& channels, ListLoader& loader) {
  std::string text;
  InstallerStatus status = loader.Load(kPreallocateList, text);
  if (status.IsError()) return status;
  // Entries accepted before a refused path stay in the caller's vector, so rely on it only when
  // the returned status is no error.
  return KeepWorstStatus(status, ParsePreallocateText(text, entries, channels, loader));
}

InstallerStatus WritePreallocateSection(LineWriter& writer, const std::string& patchVersion,
                                        const ChannelList& channels) {
  ArchiveListLoader loader(0);
  return WritePreallocateSection(writer, patchVersion, channels, loader);
}

// The patch version has no effect on the entries.
InstallerStatus WritePreallocateSection(LineWriter& writer, const std::string& /*patchVersion*/,
                                        const ChannelList& channels, ListLoader& loader) {
  std::string text;
  // A list that is not there (or cannot be read) leaves the block out; a list that is there but holds
  // a refused path fails the section and writes nothing.
  InstallerStatus status = loader.Load(kPreallocateList, text);
  if (status.IsError()) return InstallerStatus();
  std::vector<PreallocateEntry> entries;
  // The whole list is parsed before the title is written; otherwise a refused path could leave a
  // half-written block.
  KeepWorstStatus(status, ParsePreallocateText(text, entries, channels, loader));
  if (status.IsError()) return status;
  WriteSectionTitle(writer, status, "  ", "Preallocated files");
  WriteSectionLine(writer, status, "  <target location=\"user\">");
  // When no line matches a channel, the title and an empty target element are still written.
  for (const PreallocateEntry& entry : entries) {
    std::string line;
    if (!FormatFileListLine(line, "   <preallocate path=\"%s\" size=\"%lld\" numOfFiles=\"%d\"/>",
                            Esc(entry.path).c_str(), static_cast<long long>(entry.size), entry.fileCount)) {
      KeepWorstStatus(status, MakeLineTooLongError(entry.path));
      // Only the overlong entry is left out. The remaining entries and the closing tag follow,
      // while the section still returns the error.
      continue;
    }
    WriteSectionLine(writer, status, line);
  }
  WriteSectionLine(writer, status, "  </target>");
  WriteSectionLine(writer, status, "");
  return status;
}

// ---- Patch notes ----

InstallerStatus WritePatchNotes(LineWriter& writer, const std::string& installPath, PendingRepackList& pending,
                                const ChannelList& channels) {
  // Patch notes are optional: a file that cannot be opened or measured is left out without
  // touching the section's status.
  auto collect = [&pending](const std::string& source, const std::string& target) {
    VKAFile file;
    if (file.OpenWithMD5(source.c_str(), VKAFile::MD5{}).code > StatusInfo) return;
    uint32_t size = 0;
    if (file.GetFileSize(&size).code > StatusInfo) return;
    PendingRepack entry;
    entry.source = source;
    entry.target = target;
    entry.size = size;
    pending.push_back(std::move(entry));
  };
  collect("Patch.html", installPath + "Patch.html");
  collect("Patch.txt", installPath + "Patch.txt");
  for (const char* code : ListedChannels(channels)) {
    collect(FormatString("patch-%s.txt", code), installPath + FormatPatchNotesName(code));
  }

  InstallerStatus status;
  WriteSectionLine(writer, status, "    <!-- patch notes -->");
  WriteSectionLine(writer, status, "    <repack_into type=\"file\" conflict=\"replace\">");
  // Writes whatever pending holds, including entries present before the call, so callers should
  // pass it empty.
  for (const PendingRepack& entry : pending) {
    std::string line;
    // The nonfatal element is fixed text here; the entry's own nonfatal field is neither set nor
    // read.
    if (!FormatFileListLine(line, "     <nonfatal><repack input0_channel1=\"%s\" to=\"%s\" size=\"%u\" /></nonfatal>",
                            Esc(entry.source).c_str(), Esc(entry.target).c_str(), entry.size)) {
      KeepWorstStatus(status, MakeLineTooLongError(entry.target));
      continue;
    }
    WriteSectionLine(writer, status, line);
  }
  WriteSectionLine(writer, status, "    </repack_into>");
  // The disk-file section uses the same kind of list and expects it empty; entries left here could
  // be written twice.
  pending.clear();
  return status;
}

// ---- Post-patch actions ----

InstallerStatus WriteLaunchOnShutdown(LineWriter& writer, const PatchCommand& command) {
  InstallerStatus status;
  WriteSectionTitle(writer, status, "   ", "Post-patch actions");
  // Without a launcher path the section consists of its title alone.
  if (!command.launcherPath.empty()) {
    WriteCheckedLine(writer, status, "    <launch_on_shutdown path=\"" + Esc(command.launcherPath) + "\" />",
                     command.launcherPath);
  }
  return status;
}

}  // namespace PatchCompiler
