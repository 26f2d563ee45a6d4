/*
 * Writes the XML list of what an install leaves behind, either afresh or by rewriting the list of
 * an earlier install. Both operations register the file in ConflictCheck and in Execute take the
 * changes from the conflict manager, so registration has to come first. The fresh writer sends
 * lines straight to the working file. The rewriting one feeds the old file through
 * UninstallXMLUpdater, whose parser callbacks copy elements into a text buffer, leave out deleted
 * entries and add new ones before the root's closing tag; WriteTo then stores the buffer. The
 * updater's change sets must be filled before parsing, because StartElement consults them.
 */
#include "Operations/UninstallData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Platform/Unfollowed.h"
#include "Operations/OperationAttributes.h"

namespace {

// Shared by the fresh writer and the updater's StartDocument, so both kinds of file begin alike.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// EscapeXml works in place, so the text is taken by value and the caller's string stays unescaped.
std::string Escaped(std::string text) {
  EscapeXml(text);
  return text;
}

std::string ProductText(const char* token) { return GetInstallerProductData().Expand(token); }

// The lines of the entries, as both writers put them.
std::string EntryLines(const ConflictManager::UninstallMap& files, const ConflictManager::UninstallMap& folders) {
  // Files come before folders, each in its map's order. Entries with no record, or with a record
  // that IsUninstalled turns down, produce no line.
  std::string out;
  for (const auto& [key, info] : files) {
    if (info == nullptr || !UninstallInfo::IsUninstalled(*info)) continue;
    const std::string p = Escaped(ToNativePath(key));
    const std::string attributes = UninstallInfo::GetAttributes(*info);
    // A shortcut's entry is marked optional unless its record already says so; the test on the
    // attributes matters because XML does not allow the same attribute twice in one tag. A key
    // "Menu\Play.lnk" with no optional attribute of its own gets optional="1" added.
    if (key.find(".lnk") != std::string::npos && attributes.find("optional=") == std::string::npos) {
      out += FormatString("<uninstall_file path=\"%s\" %s optional=\"1\" />", p.c_str(), attributes.c_str());
    } else {
      out += FormatString("<uninstall_file path=\"%s\" %s />", p.c_str(), attributes.c_str());
    }
    // This ending is also what WriteUninstallEntries splits on, so the two must change together.
    out += "\r\n";
  }
  for (const auto& [key, info] : folders) {
    if (info == nullptr || !UninstallInfo::IsUninstalled(*info)) continue;
    const std::string p = Escaped(ToNativePath(key));
    out += FormatString("<uninstall_folder path=\"%s\" %s />", p.c_str(), UninstallInfo::GetAttributes(*info).c_str());
    out += "\r\n";
  }
  return out;
}

InstallerStatus FullPath(const std::string& path, std::string& full) {
  return JoinOperationPath(GetInstallerState().targetPath, path, full);
}

// Both operations register their file with the shared Defer and Replace records, because their
// elements have a path attribute and no uninstall or conflict attribute. The last argument makes
// the registration non-optional.
InstallerStatus RegisterUninstallFile(const std::string& full) {
  return ConflictManager::Get().RegisterFile(GetInstallerState().passNumber, full, &UninstallInfo::Defer,
                                             &ConflictResolution::Replace, false);
}

}  // namespace

InstallerStatus WriteUninstallEntries(LineWriter& writer, const ConflictManager::UninstallMap& files,
                                      const ConflictManager::UninstallMap& folders) {
  InstallerStatus result;
  // One write per line, so that a failed write is merged and the rest still goes out.
  const std::string lines = EntryLines(files, folders);
  // EntryLines closes each line with "\r\n", so the search finds an end as long as text remains.
  // For "AB\r\nCD\r\n" it writes "AB" from 0 to 2, goes on at 4, writes "CD" and stops at 8, the
  // length. No entries means no writes and an OK status.
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = lines.find("\r\n", at);
    StatusMerge(result, writer.WriteLine(lines.substr(at, end - at)));
    at = end + 2;
  }
  return result;
}

// --- create_uninstall_data.

const AttributeParser<CreateUninstallData>& CreateUninstallData::GetAttributeParser() {
  static const AttributeParser<CreateUninstallData> table{{"path", &CreateUninstallData::SetPath}};
  return table;
}

InstallerStatus CreateUninstallData::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<CreateUninstallData>(op, attributes);
}

InstallerStatus CreateUninstallData::SetPath(const char* value) { return SetTextAttribute(path, value); }

InstallerStatus CreateUninstallData::Validate() {
  if (path.empty()) {
    return InstallerStatus(
        FormatLocalizedString("Path not specified. {ContactTechSupport} (CreateUninstallData::Validate)"));
  }
  return InstallerStatus();
}

InstallerStatus CreateUninstallData::CalculateDiskSpaceAndInstallDuration() {
  // Fixed figures, not derived from the number of entries, and the same as those of
  // update_uninstall_data.
  weight = 262144.0f;
  diskSize = 65536;
  return InstallerStatus();
}

// Execute later asks the manager for this file's working path under the same pass number, so the
// path registered here must be the one FullPath gives there.
InstallerStatus CreateUninstallData::ConflictCheck() {
  std::string full;
  InstallerStatus joined = FullPath(path, full);
  if (joined.IsError()) return joined;
  return RegisterUninstallFile(full);
}

InstallerStatus CreateUninstallData::Execute() {
  std::string full;
  InstallerStatus result = FullPath(path, full);
  if (result.IsError()) return result;
  ConflictManager& manager = ConflictManager::Get();
  // The data goes to the path the manager hands out for this pass, which need not be the final
  // path.
  const std::string working = manager.GetWorkingPath(GetInstallerState().passNumber, full);
  LineWriter writer;
  // The manager runs the given callback to open the file, and a failure ends the operation before
  // anything is written.
  result = manager.OpenWorkingFile(working, false, "CreateUninstallData::Execute",
                                   [&] { return writer.Open(working.c_str()); });
  if (result.code >= StatusError) return result;

  // Created and replaced objects share one map each: the file lists everything the install leaves.
  ConflictManager::UninstallMap files, folders;
  ConflictManager::KeySet deletedFiles, deletedFolders;
  // Passing the same map twice collects created and replaced objects together. The deleted sets
  // are needed for the call but not used afterwards, since a fresh list has no old entries to
  // drop.
  manager.CollectChanges(files, files, deletedFiles, folders, folders, deletedFolders);

  // From here on a failed write does not stop the ones after it; StatusMerge gathers the results
  // and the final status reports them.
  StatusMerge(result, writer.WriteLine(kDeclaration));
  // The product key is escaped like every other text of the file.
  StatusMerge(result,
              writer.WriteLine(FormatString("<uninstall product=\"%s\">", Escaped(ProductText("{AddRemoveProgramsKey}")).c_str())));
  StatusMerge(result, writer.WriteLine("<localization>"));
  StatusMerge(result, GetInstallerLocalization().Dump(writer));
  StatusMerge(result, writer.WriteLine("</localization>"));
  StatusMerge(result, WriteUninstallEntries(writer, files, folders));
  // These lines are written as they stand, without escaping, so whoever adds one must supply
  // finished XML. They follow the collected entries but still lie inside the root element.
  for (const std::string& line : GetInstallerState().uninstallEntries) StatusMerge(result, writer.WriteLine(line));
  StatusMerge(result, writer.WriteLine("</uninstall>"));
  // Closing can fail too, so its status is merged like that of a write.
  StatusMerge(result, writer.Close());
  return result;
}

// --- update_uninstall_data.

const AttributeParser<UpdateUninstallData>& UpdateUninstallData::GetAttributeParser() {
  static const AttributeParser<UpdateUninstallData> table{{"path", &UpdateUninstallData::SetPath}};
  return table;
}

InstallerStatus UpdateUninstallData::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<UpdateUninstallData>(op, attributes);
}

InstallerStatus UpdateUninstallData::SetPath(const char* value) { return SetTextAttribute(path, value); }

InstallerStatus UpdateUninstallData::Validate() {
  if (path.empty()) {
    return InstallerStatus(
        FormatLocalizedString("Path not specified. {ContactTechSupport} (UpdateUninstallData::Validate)"));
  }
  return InstallerStatus();
}

InstallerStatus UpdateUninstallData::CalculateDiskSpaceAndInstallDuration() {
  weight = 262144.0f;
  diskSize = 65536;
  return InstallerStatus();
}

InstallerStatus UpdateUninstallData::ConflictCheck() {
  InstallerState& state = GetInstallerState();
  // Reset first, so that a repeated check does not keep the answer of an earlier one. Execute
  // relies on this flag and does not repeat the tests below.
  nothingToUpdate = false;
  // Without a target folder there is no place to look for old data; this counts as success, not as
  // an error.
  if (state.targetPath.empty()) {
    nothingToUpdate = true;
    return InstallerStatus();
  }
  std::string full;
  InstallerStatus joined = FullPath(path, full);
  if (joined.IsError()) return joined;
  // Asks for the type the path had originally, so a file that this install itself plans there does
  // not count as old data.
  if (ConflictManager::Get().GetOriginalObjectType(state.passNumber, full) != ConflictManager::typeFile) {
    // An update never makes a file where none was.
    nothingToUpdate = true;
    return InstallerStatus();
  }
  return RegisterUninstallFile(full);
}

namespace {

// The old data lies in the install folder, which others may write (a shared group's install), and its
// entries steer what an uninstall removes: it is read only through a descriptor taken without following
// a link another user may have made, and only when it is a regular file of the running user or root
// that others may not write. Anything else is not read: a warning names it.
InstallerStatus LoadOwnUninstallData(UninstallXMLUpdater& updater, const std::string& path) {
  namespace P = Kestrune::Platform;
  const std::string native = ToNativePath(path);
  struct stat info {};
  // The file's details are taken along with the descriptor, so the ownership and mode tests below
  // concern the file that was opened. No other call stands between this one and the reading of
  // errno, which could otherwise change.
  const int fd = P::OpenPathUnfollowed(native, O_RDONLY, &info);
  const std::string why =
      fd < 0 ? P::OpenFailureReason(errno)
             : P::UntrustedReason(info, P::kTrustRegularFile | P::kTrustOwnedByUserOrRoot | P::kTrustNotOthersWritable);
  // An empty reason means the file is accepted. A refused file may still have been opened, so the
  // descriptor is closed on this path as well.
  if (!why.empty()) {
    if (fd >= 0) close(fd);
    return InstallerStatus(StatusWarning,
                           FormatString("The uninstall data \"%s\" is not read (%s). (UpdateUninstallData::Execute)",
                                        native.c_str(), why.c_str()),
                           InstallerStatus::Action::None());
  }
  InstallerStatus status;
  {
    // LoadXMLFromFile takes a name, and a second lookup by name could reach a different file from
    // the one tested. This object ties the name to the tested descriptor for the length of the
    // block, and the block ends before the descriptor is closed.
    const Kestrune::File::OpenWithDescriptor reopen(fd, native.c_str());
    status = updater.LoadXMLFromFile(native.c_str());
  }
  close(fd);
  return status;
}

}  // namespace

InstallerStatus UpdateUninstallData::Execute() {
  if (nothingToUpdate) return InstallerStatus();
  std::string full;
  InstallerStatus result = FullPath(path, full);
  if (!result.IsError()) {
    ConflictManager& manager = ConflictManager::Get();
    const uint32_t pass = GetInstallerState().passNumber;
    // The list is read from where the file stood before this pass and written to this pass's own
    // working path, so the two are asked for separately.
    const std::string oldPath = manager.GetWorkingPathBeforePass(pass, full);
    const std::string newPath = manager.GetWorkingPath(pass, full);
    UninstallXMLUpdater updater;
    // Must come before the load: the parser callbacks compare each old entry with these sets as
    // they meet it.
    manager.CollectChanges(updater.createdFiles, updater.replacedFiles, updater.deletedFiles, updater.createdFolders,
                           updater.replacedFolders, updater.deletedFolders);
    result = LoadOwnUninstallData(updater, oldPath);
    if (result.code < StatusError) StatusMerge(result, updater.WriteTo(newPath));
  }
  if (result.code > StatusWarning) {
    // A failed update never fails the install: the old data stays where it was.
    result.code = StatusWarning;
    result.action = InstallerStatus::Action::None();
  }
  return result;
}

// --- The updater.

void UninstallXMLUpdater::ClosePendingTag(const char* ending) {
  // A start tag is kept without its ending until the next event shows what belongs there: ">"
  // before a child or text, " />" when the element ends at once. With no tag pending the call does
  // nothing, so callers need not test first.
  if (!tagOpen) return;
  tagOpen = false;
  Put(ending);
}

InstallerStatus UninstallXMLUpdater::StartDocument() {
  Put(kDeclaration);
  Put("\r\n");
  return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char** attributes) {
  // A new element means the parent has content, so the parent's tag is ended before anything else
  // is put out. This happens for a skipped child too.
  ClosePendingTag(">");
  int kind = 0;
  if (std::strcmp(name, "uninstall_file") == 0) {
    kind = 1;
  } else if (std::strcmp(name, "uninstall_folder") == 0) {
    kind = 2;
  } else if (std::strcmp(name, "uninstall") == 0) {
    kind = 3;
  }
  if (kind != 0) {
    std::string key;
    // The attributes are a list of alternating names and values ended by a null name, hence the
    // step of two. The first path or product found ends the search.
    for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
      if (std::strcmp(a[0], "path") == 0) {
        // EntryLines wrote the path in native form while the manager's maps use the installer
        // form, so it is converted back before the lookups.
        key = ToInstallerPath(a[1] != nullptr ? a[1] : "");
        break;
      }
      if (std::strcmp(a[0], "product") == 0) {
        key = a[1] != nullptr ? a[1] : "";
        break;
      }
    }
    if (!key.empty() && kind != 3) {
      ConflictManager::KeySet& deleted = kind == 1 ? deletedFiles : deletedFolders;
      ConflictManager::UninstallMap& created = kind == 1 ? createdFiles : createdFolders;
      // Takes the depth before it is raised below, so this element and whatever it contains are
      // left out. For an entry directly under the root, depth is 1 and skipDepth becomes 1: the
      // copy below fails its test 1 < 1, and EndElement lifts the skip when depth returns to 1.
      if (deleted.count(key) != 0) skipDepth = depth;
      // The old data already lists this path, so it is taken out of the new entries; EntryLines
      // would otherwise list it a second time at the end.
      created.erase(key);
    }
  }
  if (depth < skipDepth) {
    // Built without the formatting buffer, which would cut a long value and leave the tag unclosed.
    Put(std::string("<") + name);
    const std::string product = kind == 3 ? ProductText("{ProductName}") : std::string();
    for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
      std::string value = kind == 3 ? product : std::string(a[1] != nullptr ? a[1] : "");
      // The value goes back into XML text, so its special characters have to be escaped again
      // after parsing.
      EscapeXml(value);
      Put(std::string(" ") + a[0] + "=\"" + value + "\"");
    }
    tagOpen = true;
  }
  // Raised for skipped elements as well, since EndElement lowers it for each end tag and the two
  // must balance.
  ++depth;
  return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::CharacterData(const char* text, int32_t length) {
  // Text inside a skipped element is dropped with it. Line breaks between kept entries also arrive
  // here and are copied, which preserves the old layout.
  if (depth >= skipDepth) return InstallerStatus();
  ClosePendingTag(">");
  // The length marks the end of the text, not a terminating null; zero or a negative length gives
  // an empty string.
  std::string value(text, length > 0 ? static_cast<size_t>(length) : 0);
  EscapeXml(value);
  Put(value);
  return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name) {
  // Lowered first, so depth again has the value it had when StartElement met this element, and the
  // comparisons below match.
  if (depth > 0) --depth;
  if (depth >= skipDepth) {
    // Only the end of the element that started the skip lifts it; the ends of its children have a
    // greater depth and are just swallowed.
    if (depth == skipDepth) skipDepth = std::numeric_limits<uint32_t>::max();
    return InstallerStatus();
  }
  // Depth 0 is the root. The entries still left in the created maps go in here, after all old ones
  // and inside the root. A root without content still has its tag pending, which is why that is
  // ended first.
  if (depth == 0) {
    ClosePendingTag(">\r\n");
    Put(EntryLines(createdFiles, createdFolders));
    Put(std::string("</") + name + ">");
  } else if (tagOpen) {
    // The element had neither child nor text, so <a></a> in the old file comes out as <a />.
    ClosePendingTag(" />");
  } else {
    Put(std::string("</") + name + ">");
  }
  return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::EndDocument() { return InstallerStatus(); }

InstallerStatus UninstallXMLUpdater::WriteTo(const std::string& path) {
  // The target is opened only now, with the whole document already in memory, so parsing has
  // finished before the new file is touched.
  InstallerStatus result = ConflictManager::Get().OpenWorkingFile(path, true, "UninstallXMLUpdater::WriteTo",
                                                                  [&] { return LineWriter::Create(path.c_str()); });
  if (result.code >= StatusError) return result;
  StatusMerge(result, LineWriter::Write(text_));
  // The status of closing is merged in, so a failure there reaches Execute, which lowers it to a
  // warning.
  StatusMerge(result, LineWriter::Close());
  return result;
}

namespace {
// Both objects are constructed during static initialization and tie the element names to the
// Create functions.
const FileOperationRegistration registerCreateUninstallData("create_uninstall_data", &CreateUninstallData::Create);
const FileOperationRegistration registerUpdateUninstallData("update_uninstall_data", &UpdateUninstallData::Create);
}  // namespace
