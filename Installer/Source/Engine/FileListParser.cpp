/*
 * Turns the elements of the installer file list into operations on an OperationList, symbol
 * definitions and opened archives. StartElement and EndElement look a name up in one table and
 * dispatch on its start or end action. Plain elements go to CreateOp, which calls the factories
 * registered for the tag; "install", "move" and "copy" are put together from several CreateOp
 * calls. The "if" and "dataset" elements change the scope state behind TakesEffect, which the
 * other handlers ask before they act. The two functions at the end revert the symbols and run a
 * fresh parser over a file or an archive member.
 */
#include "Engine/FileListParser.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Engine/AttributeParser.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerState.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

// The factory tags of the operation classes the parser creates on its own.
constexpr const char* kTagInstall = "install";  // BeginInstall, and FinishInstall as its close
constexpr const char* kTagPass = "pass";
constexpr const char* kTagTarget = "target";
constexpr const char* kTagDelete = "delete";
constexpr const char* kTagRepackInto = "repack_into";
constexpr const char* kTagRepack = "repack";
constexpr const char* kTagNonfatal = "nonfatal";
constexpr const char* kTagCreateUninstallData = "create_uninstall_data";
constexpr const char* kTagUpdateUninstallData = "update_uninstall_data";

// The open priority of a reuse and of a patch archive below the archive sequence counter.
constexpr uint32_t kReusePriorityOffset = 1999;
// At the same counter value a patch archive's priority number is 1000 above a reuse archive's:
// with the counter at 2000 they are 1001 and 1.
constexpr uint32_t kPatchPriorityOffset = 999;
// The buffer the source folder and a patch archive's path are joined in.
constexpr uint32_t kPatchArchivePathSize = 1025;

enum class StartAction {
  kNone,
  kOperation,  // the open factory of the element's tag
  kInstall,
  kMultipassInstall,
  kReplace,
  kReuseArchive,
  kPatchArchive,
  kMove,
  kCopy,
  kIf,
  kThen,
  kElse,
  kDataset,
  kUnknown,  // not in the start table
};

// Kept apart from the start action because many elements create something when they open and need
// nothing at their end, while the end of "install" may add several operations.
enum class EndAction {
  kNone,
  kClose,  // the close factory of the element's tag
  kInstall,
  kMultipassInstall,
  kIf,
  kThen,
  kElse,
  kDataset,
};

struct ElementEntry {
  StartAction start;
  EndAction end;
};

// The element tables, keyed by the exact element name; built once, read-only afterwards.
const std::unordered_map<std::string_view, ElementEntry>& ElementTable() {
  // The keys are views of string literals, which live as long as the program, so the table needs
  // no copies of the names. An element name added here must also be a literal or otherwise outlive
  // the table.
  static const std::unordered_map<std::string_view, ElementEntry> table = [] {
    std::unordered_map<std::string_view, ElementEntry> t;
    // Scopes: the same tag is looked up again at the end of the element, so its registration needs
    // both an open and a close factory; without the latter CreateOp reports an error.
    for (const char* scope : {"nonfatal", "archive", "source", "target", "base", "disc", "repack_into"}) {
      t.emplace(scope, ElementEntry{StartAction::kOperation, EndAction::kClose});
    }
    // Single operations: everything happens at the start of the element, and its end is accepted
    // without creating anything.
    for (const char* operation :
         {"pass", "repack", "delete", "create_folder", "create_shortcut", "registry_key", "remove_registry_key",
          "add_remove_programs", "update_add_remove_programs_version", "create_uninstall_data",
          "update_uninstall_data", "must_exist", "log", "warn", "flunk", "progress", "pad_install_size",
          "launch_on_shutdown", "install_directx", "register_file_association", "register_games_explorer",
          "play_task", "support_task", "windows_firewall_add_app", "create_streaming_manifest"}) {
      t.emplace(operation, ElementEntry{StartAction::kOperation, EndAction::kNone});
    }
    t.emplace("install", ElementEntry{StartAction::kInstall, EndAction::kInstall});
    t.emplace("multipass_install", ElementEntry{StartAction::kMultipassInstall, EndAction::kMultipassInstall});
    t.emplace("replace", ElementEntry{StartAction::kReplace, EndAction::kNone});
    t.emplace("reuse_archive", ElementEntry{StartAction::kReuseArchive, EndAction::kNone});
    t.emplace("patch_archive", ElementEntry{StartAction::kPatchArchive, EndAction::kNone});
    t.emplace("move", ElementEntry{StartAction::kMove, EndAction::kNone});
    t.emplace("copy", ElementEntry{StartAction::kCopy, EndAction::kNone});
    t.emplace("extract", ElementEntry{StartAction::kCopy, EndAction::kNone});
    // Accepted for both start and end but without effect, so a list that contains it still loads.
    t.emplace("preallocate", ElementEntry{StartAction::kNone, EndAction::kNone});
    t.emplace("if", ElementEntry{StartAction::kIf, EndAction::kIf});
    t.emplace("then", ElementEntry{StartAction::kThen, EndAction::kThen});
    t.emplace("else", ElementEntry{StartAction::kElse, EndAction::kElse});
    t.emplace("dataset", ElementEntry{StartAction::kDataset, EndAction::kDataset});
    // The start of this element is refused with the same error as an unknown name; only its end is
    // accepted quietly.
    t.emplace("uninstall_entire_folder", ElementEntry{StartAction::kUnknown, EndAction::kNone});
    return t;
  }();
  return table;
}

const ElementEntry* FindElement(const char* name) {
  if (name == nullptr) return nullptr;
  const auto& table = ElementTable();
  auto found = table.find(std::string_view(name));
  return found == table.end() ? nullptr : &found->second;
}

// An attribute list of (name, value) pairs for a factory; pairs whose value is empty are left out.
class AttributeList {
 public:
  // Leaving out an empty value makes the factory see the attribute as not given, rather than given
  // as empty text. For example, "type" = "file" followed by an empty "conflict" yields just
  // "type", "file" and the closing null. The name is kept as a bare pointer, so it must outlive
  // the list.
  AttributeList& Add(const char* name, const std::string& value) {
    if (!value.empty()) {
      texts_.emplace_back(name, value);
    }
    return *this;
  }
  // The returned array points into texts_ and pointers_, so it holds only until the next Add or
  // Get and no longer than the list itself. Call it after the last Add; the array is rebuilt on
  // each call.
  const char** Get() {
    pointers_.clear();
    for (const auto& [name, value] : texts_) {
      pointers_.push_back(name);
      pointers_.push_back(value.c_str());
    }
    // The null ends the list, as the reading loops stop at a null name; an empty list is therefore
    // a single null.
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::pair<const char*, std::string>> texts_;
  std::vector<const char*> pointers_;
};

// The "symbol"/"with" pair of "replace".
struct ReplaceAttributes {
  std::string symbol;
  std::string with;
  InstallerStatus SetSymbol(const char* value) {
    symbol = value;
    return InstallerStatus();
  }
  InstallerStatus SetWith(const char* value) {
    // Expanded when the element is read, so the symbol keeps the text its references had at that
    // point, and later "replace" elements do not alter it. The symbol name above is taken
    // literally.
    with = GetSymbols().Expand(value);
    return InstallerStatus();
  }
};

// The "path" attribute of "reuse_archive" and "patch_archive".
struct ArchivePathAttributes {
  std::string path;
  InstallerStatus SetPath(const char* value) {
    path = value;
    return InstallerStatus();
  }
};

const AttributeParser<ArchivePathAttributes>& ArchivePathTable() {
  static const AttributeParser<ArchivePathAttributes> table{{"path", &ArchivePathAttributes::SetPath}};
  return table;
}

// Reads the attributes of a deprecated element into named text slots, each expanded through the
// file-list symbols. A name without a slot ends the reading with the element's own error.
InstallerStatus ReadExpandedSlots(const char** attributes, std::initializer_list<std::pair<const char*, std::string*>> slots,
                                  const char* where) {
  if (attributes == nullptr) return InstallerStatus();
  // The list is name, value, name, value, null. When an attribute is refused, the slots read
  // before it stay filled, so callers must drop their values on an error.
  for (const char** pair = attributes; pair[0] != nullptr && pair[1] != nullptr; pair += 2) {
    std::string* slot = nullptr;
    for (const auto& [name, target] : slots) {
      // Several names may share one slot, as "from" and "input0" do for "copy"; the one that comes
      // later in the element then wins.
      if (std::string_view(name) == pair[0]) slot = target;
    }
    if (slot == nullptr) {
      return InstallerStatus(
          FormatLocalizedString("Unrecognized attribute \"%s\". {ContactTechSupport} (%s)", pair[0], where));
    }
    *slot = GetSymbols().Expand(pair[1]);
  }
  return InstallerStatus();
}

// The error for a file-list path that would leave its folder.
InstallerStatus MakePathOutsideStatus(const std::string& path, const char* where) {
  return InstallerStatus(FormatLocalizedString(
      "The path \"%s\" in the installer file list leaves its folder. {ContactTechSupport} (%s)", path.c_str(), where));
}

// The "path" attribute of "reuse_archive" or "patch_archive": the attribute status, or the missing-path
// error when the path is empty.
InstallerStatus ReadArchivePath(const char** attributes, ArchivePathAttributes& values, const char* missing) {
  InstallerStatus status = ArchivePathTable().Parse(&values, attributes);
  // An attribute given as path="" counts as missing too. An error from the attribute table takes
  // precedence over the missing-path text.
  if (!status.IsError() && values.path.empty()) return InstallerStatus(missing);
  return status;
}

// Opens an archive of a directive at the archive sequence counter less the offset, and advances the
// counter whether or not the archive opens; 0 when it does not. Patch and reuse archives are only read:
// one the run may not open for writing (on a read-only medium, or another user's file) is opened for
// reading, rather than left out of the run.
ArchiveHandle OpenDirectiveArchive(const char* path, uint32_t priorityOffset) {
  InstallerState& state = GetInstallerState();
  // A counter below the offset gives a negative priority: 5 becomes -1994 for a reuse archive and
  // -994 for a patch archive. Because the counter moves on with each directive, a later archive of
  // the same kind gets a higher number than an earlier one.
  const int32_t priority = static_cast<int32_t>(state.archiveSequence - priorityOffset);
  ++state.archiveSequence;
  ArchiveHandle archive = 0;
  if (SFileOpenArchive(path, priority, kArchiveOpenDiskFlag, &archive)) return archive;
  if (SFileOpenArchive(path, priority, 0, &archive)) return archive;
  return 0;
}

// True when the archive's disk file is a partial file of the streaming layer, still being filled.
bool IsStreamingPartialArchive(ArchiveHandle archive) {
  IOUnit* file = nullptr;
  // When the archive's file cannot be obtained, the archive is treated as complete and stays in
  // use.
  if (!SFileGetArchiveFileHandle(archive, &file) || file == nullptr) return false;
  // Asked before the release, because the stream handle comes from the file unit that is given
  // back on the next line.
  const bool partial = IsPartialFile(IOUnit::GetStreamHandle(file));
  IOUnit::Release(file);
  return partial;
}

}  // namespace

FileListParser::FileListParser(OperationList* operations) : operations_(operations) {}

FileListParser::~FileListParser() = default;

InstallerStatus FileListParser::StartDocument() {
  // Without this, a document that ended inside a "repack_into" scope would make the first such
  // scope of the next document look nested.
  repackIntoDepth_ = 0;
  return InstallerStatus();
}
// Text between the elements is ignored; everything the parser uses comes from element names and
// attributes.
InstallerStatus FileListParser::CharacterData(const char*, int32_t) { return InstallerStatus(); }
InstallerStatus FileListParser::EndDocument() { return InstallerStatus(); }

InstallerStatus FileListParser::StartElement(const char* name, const char** attributes) {
  const ElementEntry* entry = FindElement(name);
  // Tested before any scope state, so an unknown element name is an error even inside a branch
  // that is skipped.
  if (entry == nullptr || entry->start == StartAction::kUnknown) return MakeUnrecognizedAttributeStatus(name);
  switch (entry->start) {
    case StartAction::kNone:
    case StartAction::kUnknown:
      return InstallerStatus();
    case StartAction::kOperation:
      return CreateOp(name, false, attributes);
    case StartAction::kInstall:
      return StartInstall(attributes, true);
    case StartAction::kMultipassInstall:
      return StartInstall(attributes, false);
    case StartAction::kReplace:
      return CreateSymbol(attributes);
    case StartAction::kReuseArchive:
      return ReuseArchive(attributes);
    case StartAction::kPatchArchive:
      return PatchArchive(attributes);
    case StartAction::kMove:
      return SynthesizeMoveOp(attributes);
    case StartAction::kCopy:
      return SynthesizeCopyOp(attributes);
    case StartAction::kIf:
      // The scope elements are handled without asking TakesEffect: an "if" inside a skipped branch
      // must still push its bit, or its end would drop the bit of the enclosing "if".
      return StartIf(attributes);
    case StartAction::kThen:
      return StartThen(attributes);
    case StartAction::kElse:
      return StartElse(attributes);
    case StartAction::kDataset:
      return StartDataset(attributes);
  }
  return InstallerStatus();
}

InstallerStatus FileListParser::EndElement(const char* name) {
  const ElementEntry* entry = FindElement(name);
  if (entry == nullptr) return MakeUnrecognizedAttributeStatus(name);
  switch (entry->end) {
    case EndAction::kNone:
      return InstallerStatus();
    case EndAction::kClose:
      return CreateOp(name, true, nullptr);
    case EndAction::kInstall:
      return EndInstall(true);
    case EndAction::kMultipassInstall:
      return EndInstall(false);
    case EndAction::kIf:
      return EndIf();
    case EndAction::kThen:
      return EndThen();
    case EndAction::kElse:
      return EndElse();
    case EndAction::kDataset:
      return EndDataset();
  }
  return InstallerStatus();
}

InstallerStatus FileListParser::CreateOp(const char* tag, bool close, const char** attributes) {
  if (std::string_view(tag) == kTagRepackInto) {
    // One repack target at a time: an inner scope would take the outer one's place. Counted whether or
    // not the elements take effect; the end of a refused scope makes nothing.
    if (close) {
      // For two nested scopes the depth goes 1, 2 on the way in, and the second start is refused.
      // The first end brings it to 1 and returns here; the second brings it to 0 and goes on to
      // close the outer scope. Scopes that follow one another each start from 0 and are accepted.
      if (repackIntoDepth_ > 0) --repackIntoDepth_;
      if (repackIntoDepth_ > 0) return InstallerStatus();
    } else if (repackIntoDepth_++ > 0) {
      return InstallerStatus(FormatLocalizedString(
          "A <repack_into> scope inside another on line %u of the installer file list. {ContactTechSupport} "
          "(FileListParser::CreateOp)",
          GetCurrentLineNumber()));
    }
  }
  if (!TakesEffect()) return InstallerStatus();
  // The open and the close of a scope are separate operations, each created by its own factory
  // under the same tag.
  const FileOperationFactories factories = FindFileOperationFactories(tag);
  FileOperation* operation = nullptr;
  InstallerStatus status;
  if (close) {
    if (factories.close != nullptr) status = factories.close(operation);
  } else if (factories.create != nullptr) {
    status = factories.create(operation, attributes);
  }
  // An operation the factory did create is added whatever status came with it; the status is still
  // returned, so the caller must look at it as well as at the list.
  if (operation != nullptr) {
    operations_->Add(operation);
  } else if (status.code <= StatusInfo) {
    // Reached when there is no factory, or when one created nothing without reporting more than
    // information. A warning or error from the factory is kept as it is, since it already explains
    // why no operation exists.
    status.Update(InstallerStatus(FormatLocalizedString(
        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", GetCurrentLineNumber())));
  }
  return status;
}

InstallerStatus FileListParser::StartInstall(const char** attributes, bool withPass) {
  InstallerStatus result = CreateOp(kTagInstall, false, attributes);
  // "install" brings its own pass, while "multipass_install" leaves the "pass" elements to the
  // list. Both factories get the same attributes, and the pass is created even if the first call
  // failed.
  if (withPass) KeepWorstStatus(result, CreateOp(kTagPass, false, attributes));
  return result;
}

InstallerStatus FileListParser::EndInstall(bool withEpilogue) {
  InstallerStatus result;
  // The uninstall data is written as the last work inside the install scope, so these operations
  // must come before the closing one below. A multipass install gets none of them.
  if (withEpilogue && TakesEffect() && Conditions::IsSet("Win32")) {
    const char* uninstallTarget[] = {"location", "uninstall", nullptr};
    const char* uninstallData[] = {"path", "Uninstall.xml", nullptr};
    KeepWorstStatus(result, CreateOp(kTagTarget, false, uninstallTarget));
    // Product data that names a base uninstall key selects an update of the uninstall data;
    // otherwise the data is created. The surrounding target operations direct it to the
    // "uninstall" location and are closed again at once.
    const bool update = GetInstallerProductData().Contains("BaseUninstallRegistryKey");
    KeepWorstStatus(result, CreateOp(update ? kTagUpdateUninstallData : kTagCreateUninstallData, false, uninstallData));
    KeepWorstStatus(result, CreateOp(kTagTarget, true, nullptr));
  }
  KeepWorstStatus(result, CreateOp(kTagInstall, true, nullptr));
  return result;
}

InstallerStatus FileListParser::CreateSymbol(const char** attributes) {
  if (!TakesEffect()) return InstallerStatus();
  static const AttributeParser<ReplaceAttributes> table{
      {"symbol", &ReplaceAttributes::SetSymbol},
      {"with", &ReplaceAttributes::SetWith},
  };
  ReplaceAttributes values;
  InstallerStatus status = table.Parse(&values, attributes);
  if (status.IsError()) return status;
  if (values.symbol.empty()) {
    return InstallerStatus("A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n");
  }
  // A "replace" without "with" is valid and sets the symbol to empty text; only the symbol name is
  // required.
  GetSymbols().Set(values.symbol.c_str(), values.with);
  return status;
}

InstallerStatus FileListParser::ReuseArchive(const char** attributes) {
  if (!TakesEffect()) return InstallerStatus();
  ArchivePathAttributes values;
  InstallerStatus status = ReadArchivePath(
      attributes, values, "A reuse archive tag is missing its path. {ContactTechSupport} (FileListParser::ReuseArchive)\n");
  if (status.IsError()) return status;
  std::string root = GetSymbols().Expand("{OriginalInstallPath}");
  AppendCharIfMissing(root, '\\');
  std::string fullPath;
  // The path comes from the file list, so one that climbs out of the install folder is an error
  // here, before any archive is opened.
  if (!Kestrune::File::JoinPathContained(fullPath, root, values.path)) {
    return MakePathOutsideStatus(values.path, "FileListParser::ReuseArchive");
  }

  InstallerState& state = GetInstallerState();
  const ArchiveHandle archive = OpenDirectiveArchive(fullPath.c_str(), kReusePriorityOffset);
  // A reuse archive that cannot be opened is not an error: the run goes on without it, and no log
  // line is written.
  if (archive == 0) return status;
  // An archive the streaming layer is still filling cannot serve as a source of existing files.
  if (IsStreamingPartialArchive(archive)) {
    // Closed here because the handle has not been recorded in the state yet, so nothing else would
    // close it.
    SFileCloseArchive(archive);
    return status;
  }
  state.AddReuseArchive(archive);
  AddInstallLogEntry(FormatString("Loaded reuse archive %s.", fullPath.c_str()).c_str());
  return status;
}

InstallerStatus FileListParser::PatchArchive(const char** attributes) {
  if (!TakesEffect()) return InstallerStatus();
  ArchivePathAttributes values;
  InstallerStatus status = ReadArchivePath(
      attributes, values, "A patch archive tag is missing its path. {ContactTechSupport} (FileListParser::PatchArchive)\n");
  if (status.IsError()) return status;
  char fullPath[kPatchArchivePathSize];
  if (!Kestrune::File::JoinPathContained(fullPath, sizeof(fullPath), InstallerMain::GetSourcePath(),
                                         values.path.c_str())) {
    return MakePathOutsideStatus(values.path, "FileListParser::PatchArchive");
  }

  InstallerState& state = GetInstallerState();
  const ArchiveHandle archive = OpenDirectiveArchive(fullPath, kPatchPriorityOffset);
  // As with reuse archives, one that does not open is passed over without an error.
  if (archive == 0) return InstallerStatus();
  const RepackServices& services = GetRepackServices();
  // The patch list is read before the archive is recorded. A failed read, or no reader at all,
  // does not fail the element: the archive is still added to the state and only the log line is
  // left out.
  const InstallerStatus read = services.readInstallerPatchList != nullptr
                                   ? services.readInstallerPatchList(state.GetInstallerPatchList(), archive)
                                   : InstallerStatus("No patch list reader. (FileListParser::PatchArchive)");
  state.AddPatchArchive(archive);
  if (read.code < StatusError) AddInstallLogEntry(FormatString("Loaded patch archive %s.", fullPath).c_str());
  return InstallerStatus();
}

InstallerStatus FileListParser::SynthesizeMoveOp(const char** attributes) {
  // Starting from the warning means that the deprecated tag is reported even where the element is
  // skipped. The statuses of the operations below are merged into it.
  InstallerStatus result(StatusWarning,
                         FormatLocalizedString("The <move> tag is deprecated. (Used on line %d of the installer file "
                                               "list.) {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                                               static_cast<int>(GetCurrentLineNumber())),
                         InstallerStatus::Action::None());
  if (!TakesEffect()) return result;
  std::string from, to, optional;
  InstallerStatus read = ReadExpandedSlots(attributes, {{"from", &from}, {"to", &to}, {"optional", &optional}},
                                           "FileListParser::SynthesizeMoveOp");
  if (read.IsError()) return read;
  // Any nonzero decimal number counts as optional; a missing attribute or text such as "yes" reads
  // as 0 and does not.
  const bool isOptional = std::strtol(optional.c_str(), nullptr, 10) != 0;

  AttributeList deleteSource;
  deleteSource.Add("type", "file").Add("path", from).Add("optional", optional).Add("__use_source_path__", "1");
  // The "optional" text goes to the delete operation as an attribute, since the "nonfatal" scope
  // further down covers only the repack.
  KeepWorstStatus(result, CreateOp(kTagDelete, false, deleteSource.Get()));
  AttributeList fileTarget;
  fileTarget.Add("type", "file");
  KeepWorstStatus(result, CreateOp(kTagRepackInto, false, fileTarget.Get()));
  const char* none[] = {nullptr};
  // With optional="1" the sequence is delete, repack_into, nonfatal, repack, end of nonfatal, end
  // of repack_into; without it the two nonfatal steps drop out. The scopes must close in the
  // reverse order of their opening.
  if (isOptional) KeepWorstStatus(result, CreateOp(kTagNonfatal, false, none));
  AttributeList repack;
  repack.Add("input0", from).Add("to", to).Add("size", "1?");
  KeepWorstStatus(result, CreateOp(kTagRepack, false, repack.Get()));
  if (isOptional) KeepWorstStatus(result, CreateOp(kTagNonfatal, true, nullptr));
  // This close is needed even if an earlier step failed, because the open above has raised
  // repackIntoDepth_. Returning early would leave the depth at 1 and have the next "repack_into"
  // refused.
  KeepWorstStatus(result, CreateOp(kTagRepackInto, true, nullptr));
  return result;
}

InstallerStatus FileListParser::SynthesizeCopyOp(const char** attributes) {
  InstallerStatus result(StatusWarning,
                         FormatLocalizedString("The <copy> and <extract> tags are deprecated. (Used on line %d of the "
                                               "installer file list.) {ContactTechSupport} "
                                               "(FileListParser::SynthesizeCopyOp)",
                                               static_cast<int>(GetCurrentLineNumber())),
                         InstallerStatus::Action::None());
  if (!TakesEffect()) return result;
  std::string source, to, size, typeAndCreator, conflict, uninstall;
  // Attributes outside this set end the element with an error before any operation is created. The
  // values arrive with their symbols already expanded.
  InstallerStatus read = ReadExpandedSlots(attributes,
                                           {{"from", &source},
                                            {"input0", &source},
                                            {"to", &to},
                                            {"size", &size},
                                            {"type_and_creator", &typeAndCreator},
                                            {"conflict", &conflict},
                                            {"uninstall", &uninstall}},
                                           "FileListParser::SynthesizeCopyOp");
  if (read.IsError()) return read;
  // A value of "abcd" becomes "type_and_creator/abcd". Without the attribute the text stays empty,
  // so that AttributeList leaves "options" out instead of passing a bare prefix.
  const std::string options = typeAndCreator.empty() ? std::string() : "type_and_creator/" + typeAndCreator;

  AttributeList fileTarget;
  fileTarget.Add("type", "file").Add("conflict", conflict).Add("uninstall", uninstall).Add("options", options);
  KeepWorstStatus(result, CreateOp(kTagRepackInto, false, fileTarget.Get()));
  AttributeList repack;
  // Unlike "move", the size comes from the element itself and is left out when not given.
  repack.Add("input0", source).Add("to", to).Add("size", size);
  KeepWorstStatus(result, CreateOp(kTagRepack, false, repack.Get()));
  KeepWorstStatus(result, CreateOp(kTagRepackInto, true, nullptr));
  return result;
}

InstallerStatus ParseFileListFromFile(const char* path, OperationList& operations) {
  // Done before parsing, because "replace" elements write to the shared symbol table and
  // definitions from an earlier list could otherwise reach this one.
  GetSymbols().Revert();
  // A new parser for each load also starts with empty "if" and "dataset" stacks. It keeps a
  // pointer to the caller's list, which must outlive it; the list is not cleared here, not even
  // after a failed load.
  FileListParser parser(&operations);
  return parser.LoadXMLFromFile(path);
}

InstallerStatus ParseFileListFromArchive(ArchiveHandle archive, const char* name, OperationList& operations) {
  // The same preparation as for a file on disk, so a list gives the same symbols from either
  // source.
  GetSymbols().Revert();
  FileListParser parser(&operations);
  return parser.LoadXMLFromArchive(archive, name);
}
