/*
 * Plans what an install does to files and folders, as one record per path with one state per pass.
 * GetObject makes a record the first time a path is named, with pass 0 taken from the disk, and
 * the register and delete calls then move the state of a later pass. Queries, working paths and
 * the change lists are all read from these states. The file also writes and parses the text of the
 * commit journal. Methods call each other while they hold mutex_, so the same thread must be able
 * to lock it again.
 */
#include "Operations/ConflictManager.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Foundation/Random.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Fatal.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Operations/ConflictManagerInternal.h"
#include "Operations/InstallLog.h"

using namespace ConflictManagerDetail;

namespace {

// Working paths (the name and its temporary name, in installer form) are kept below this many bytes.
constexpr size_t kWorkingPathLimit = 1024;

// A path refused for its length: the path and the limit.
InstallerStatus PathTooLong(const std::string& key) {
  // The message names the longest length that is still accepted: a path of 1024 bytes is refused,
  // so it says 1023.
  return Error(FormatLocalizedString("{PathTooLong%s%u}", ToNativePath(key).c_str(),
                                     static_cast<unsigned>(kWorkingPathLimit - 1)));
}

// Stands in for a null conflict pointer, so a caller who names no resolution gets the warning
// behaviour.
const ConflictResolution kDefaultConflict{ConflictResolution::warn, std::string()};

const ConflictResolution& ConflictOrDefault(const ConflictResolution* conflict) {
  return conflict != nullptr ? *conflict : kDefaultConflict;
}
// Records keep the pointer and not a copy, so an UninstallInfo passed in has to outlive the
// records that refer to it.
const UninstallInfo* UninstallOrNormal(const UninstallInfo* uninstall) {
  return uninstall != nullptr ? uninstall : &UninstallInfo::Normal;
}

std::string Native(const std::string& path) { return ToNativePath(path); }

// Folder keys lose their trailing separators, so a folder named with and without one finds the
// same record.
std::string Stripped(const std::string& path) {
  std::string text = ToInstallerPath(path);
  StripTrailingSeparators(text);
  return text;
}

uint32_t RootLength(const std::string& path) { return Kestrune::File::GetRootLength(path.c_str()); }

// States that leave a file at the path when the pass is over. This list and the folder list below
// share no state; the three states in neither of them end with nothing at the path.
bool IsFileEndState(int32_t s) {
  return s == ConflictManager::fileWillBeCreated || s == ConflictManager::fileWillBeReplacedByFile ||
         s == ConflictManager::fileIsHere || s == ConflictManager::folderWillBeReplacedByFile;
}
bool IsFolderEndState(int32_t s) {
  return s == ConflictManager::fileWillBeReplacedByFolder || s == ConflictManager::folderWillBeCreated ||
         s == ConflictManager::folderIsHere;
}

// What the path holds after the pass. For fileWillBeReplacedByFolder this is a folder, while
// StartType gives a file.
ConflictManager::ObjectType EndType(int32_t s) {
  if (IsFileEndState(s)) return ConflictManager::typeFile;
  if (IsFolderEndState(s)) return ConflictManager::typeFolder;
  return ConflictManager::typeNothing;
}

// What the path held when the pass began. The two "WillBeCreated" states fall to the default,
// since a creation starts from nothing.
ConflictManager::ObjectType StartType(int32_t s) {
  switch (s) {
    case ConflictManager::fileWillBeRemoved:
    case ConflictManager::fileWillBeReplacedByFile:
    case ConflictManager::fileWillBeReplacedByFolder:
    case ConflictManager::fileIsHere:
      return ConflictManager::typeFile;
    case ConflictManager::folderWillBeRemoved:
    case ConflictManager::folderWillBeReplacedByFile:
    case ConflictManager::folderIsHere:
      return ConflictManager::typeFolder;
    default:
      return ConflictManager::typeNothing;
  }
}

// The state's number is the index, so the names must stay in the order of the enum. The bound 9 is
// the last index of the ten names and has to grow with the table.
const char* StateName(int32_t s) {
  static const char* const kNames[] = {"nothingIsHere",      "fileWillBeRemoved",        "fileWillBeCreated",
                                       "fileWillBeReplacedByFile", "fileWillBeReplacedByFolder", "fileIsHere",
                                       "folderWillBeRemoved", "folderWillBeCreated",     "folderWillBeReplacedByFile",
                                       "folderIsHere"};
  return s >= 0 && s <= 9 ? kNames[s] : "???";
}

// A null pointer reads as normal, which the dump shows as an empty word.
const char* UninstallName(const UninstallInfo* info) {
  switch (info ? info->type : UninstallInfo::normal) {
    case UninstallInfo::normal:
      return "";
    case UninstallInfo::skip:
      return "skipUninstall";
    case UninstallInfo::defer:
      return "deferUninstall";
    case UninstallInfo::recursive:
      return "recursiveUninstall";
  }
  return "???";
}

// The attribute lets the compiler check the arguments, from the second on, against the format in
// the first.
void PrintDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintDiagnostic(const char* format, ...) {
  char buffer[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  VFormatIntoBuffer1024(buffer, format, args);
  va_end(args);
  Kestrune::Debug::PrintToStderr(buffer);
}

}  // namespace

namespace {

// Parse wants exactly this line first, so a text that starts differently is refused whole. A
// change to the line format needs a change here too, or old journals would be misread.
constexpr const char* kJournalHeader = "KestruneCommitJournal 1\n";

// The byte count in front lets a path hold spaces, colons or line breaks without any escaping: "a
// b" is written as "3:a b".
void AppendField(std::string& out, const std::string& field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Reads "<decimal>:<bytes>" at pos; every count is checked against the text.
bool ReadField(const std::string& text, size_t& pos, std::string& out) {
  uint64_t length = 0;
  size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Ten digits at most, so the count stays below 10,000,000,000 and cannot overflow its 64 bits.
    if (++digits > 10) return false;
    length = length * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  if (digits == 0 || pos >= text.size() || text[pos] != ':') return false;
  ++pos;
  // The check subtracts from the text size instead of adding to pos, so a huge count cannot wrap
  // round. pos is at most the size here, because the colon was found inside the text.
  if (length > text.size() - pos) return false;
  out.assign(text, pos, static_cast<size_t>(length));
  pos += static_cast<size_t>(length);
  return true;
}

// Moves pos only on a match, so a caller can try one literal after another at the same place. pos
// must not lie beyond the end of the text, where compare throws; at the end itself the comparison
// simply fails.
bool Expect(const std::string& text, size_t& pos, const char* literal) {
  const size_t n = strlen(literal);
  if (text.compare(pos, n, literal) != 0) return false;
  pos += n;
  return true;
}

}  // namespace

// Writes one line per entry, grouped as renames, created objects and deletions, each list in its
// own order. A rename of "a" to "bc" becomes "rename 1:a 2:bc". The last line, "end", is what
// tells a complete journal from one cut off while it was written.
std::string ConflictManager::Journal::Serialise() const {
  std::string out = kJournalHeader;
  out += committed ? "state committed\n" : "state pending\n";
  for (const Rename& rename : renames) {
    out += "rename ";
    AppendField(out, rename.from);
    out += ' ';
    AppendField(out, rename.to);
    out += '\n';
  }
  for (const Item& item : created) {
    out += item.folder ? "created folder " : "created file ";
    AppendField(out, item.path);
    out += '\n';
  }
  for (const Item& item : deletions) {
    out += item.folder ? "delete folder " : "delete file ";
    AppendField(out, item.path);
    out += '\n';
  }
  out += "end\n";
  return out;
}

// Reads what Serialise writes, though the kinds of entry may come in any order. The object is
// reset first. When the result is false it can still hold the entries read up to the bad line, so
// its contents count only after true.
bool ConflictManager::Journal::Parse(const std::string& text) {
  *this = Journal();
  size_t pos = 0;
  if (!Expect(text, pos, kJournalHeader)) return false;
  if (Expect(text, pos, "state committed\n")) {
    committed = true;
  } else if (!Expect(text, pos, "state pending\n")) {
    return false;
  }
  while (pos < text.size()) {
    // Nothing may follow the end line; further bytes make the whole text invalid.
    if (Expect(text, pos, "end\n")) return pos == text.size();
    if (Expect(text, pos, "rename ")) {
      Rename rename;
      // An entry joins the list only when its line is complete and both paths are non-empty, so a
      // damaged line cannot leave half a rename behind.
      if (!ReadField(text, pos, rename.from) || !Expect(text, pos, " ") || !ReadField(text, pos, rename.to) ||
          !Expect(text, pos, "\n") || rename.from.empty() || rename.to.empty())
        return false;
      renames.push_back(std::move(rename));
      continue;
    }
    std::vector<Item>* list = nullptr;
    if (Expect(text, pos, "created ")) {
      list = &created;
    } else if (Expect(text, pos, "delete ")) {
      list = &deletions;
    } else {
      return false;
    }
    Item item;
    if (Expect(text, pos, "folder ")) {
      item.folder = true;
    } else if (!Expect(text, pos, "file ")) {
      return false;
    }
    if (!ReadField(text, pos, item.path) || !Expect(text, pos, "\n") || item.path.empty()) return false;
    list->push_back(std::move(item));
  }
  return false;  // no end line: not a whole journal
}

// --- Free functions.

InstallerStatus IsAbsolutePath(const std::string& key) {
  // The added separator lets a root whose own separator was stripped still be recognised: the
  // empty key is probed as "\".
  const std::string probe = key + "\\";
  if (Kestrune::File::GetRootLength(probe.c_str()) != 0) return InstallerStatus();
  return Error(FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                     Native(key).c_str()));
}

// --- Host.

ConflictManager::Host::~Host() = default;
InstallerStatus ConflictManager::Host::CloseReadArchives() {
  InstallerState& state = GetInstallerState();
  // The patch archives are cleared only when clearing the reuse archives gave no error; otherwise
  // that first error is returned at once.
  InstallerStatus result = state.ClearReuseArchives();
  if (!result.IsError()) StatusMerge(result, state.ClearPatchArchives());
  return result;
}
uint64_t ConflictManager::Host::GetConsumedDiskSpace() { return GetInstallerState().consumedDiskSpace; }
std::string ConflictManager::Host::GetWriteCacheBackupPath() {
  const Kestrune::CoreString& path = GetInstallerState().writeCacheBackupPath;
  return std::string(path.c_str(), path.size());
}
void ConflictManager::Host::AddLogEntry(const std::string& text) { InstallLog::Get().AddEntry(text); }
void ConflictManager::Host::KeepJournal() { KeepTemporaryDataFolder(); }

// Keys that differ only in case are equal under this order, so "\Apps\A" and "\apps\a" share one
// record. The search for everything below a folder relies on the same order, and HasPrefix ignores
// case to match it.
bool ConflictManager::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// --- Life.

ConflictManager::ConflictManager()
    : Kestrune::Using::ScopedUse("Kestrune::Using::GlobalUse"), disk_(&ConflictManagerDisk::Posix()),
      host_(&defaultHost_) {}

ConflictManager::~ConflictManager() {
  Lock lock(mutex_);
  objects_.clear();
}

// Made at the first call and shared by the whole process. Other instances can exist beside it and
// have their own records, disk and journal path.
ConflictManager& ConflictManager::Get() {
  static ConflictManager manager;
  return manager;
}

// Only the pointer is stored, so the disk must live as long as the manager uses it. Null goes back
// to the POSIX disk.
void ConflictManager::SetDisk(ConflictManagerDisk* disk) {
  Lock lock(mutex_);
  disk_ = disk != nullptr ? disk : &ConflictManagerDisk::Posix();
}

// Null goes back to the manager's own default host. As with the disk, the caller keeps ownership.
void ConflictManager::SetHost(Host* host) {
  Lock lock(mutex_);
  host_ = host != nullptr ? host : &defaultHost_;
}

void ConflictManager::SetJournalPath(const std::string& path) {
  Lock lock(mutex_);
  journalPath_ = path;
}

// Forgets the plan and what the disk object remembers, so later registrations start from a new
// look at the disk. The chosen disk, host and journal path stay set.
void ConflictManager::Reset() {
  Lock lock(mutex_);
  objects_.clear();
  kept_.clear();
  committed_ = false;
  disk_->ForgetObjects();
}

bool ConflictManager::IsCommitted() {
  Lock lock(mutex_);
  return committed_;
}

bool ConflictManager::IsJournalKept() {
  Lock lock(mutex_);
  return journalKept_;
}

// --- Records.

void ConflictManager::ExtendToPass(Object& object, uint32_t pass) {
  // Fills in the passes up to the one asked for by carrying the end of the last known pass
  // forward. An object that is fileWillBeCreated in pass 1 and is extended to pass 3 gets
  // fileIsHere in passes 2 and 3, with the same working name and uninstall info. At least one
  // state must exist already, since the last one is read. Growing the vector invalidates
  // references to its elements.
  while (object.states.size() <= pass) {
    const PassState& last = object.states.back();
    PassState next;
    next.workingName = last.workingName;
    if (IsFileEndState(last.state)) {
      next.state = fileIsHere;
      next.uninstall = last.uninstall;
    } else if (IsFolderEndState(last.state)) {
      next.state = folderIsHere;
      next.uninstall = last.uninstall;
    } else {
      next.state = nothingIsHere;
      next.uninstall = &UninstallInfo::Normal;
    }
    object.states.push_back(next);
  }
}

// Returns the record of a key with its states filled in up to the pass, making it and its parents
// when the key is new. Records point at their parent and at the map's own key, so the map must not
// move its nodes when others are inserted. Asking about an unknown path therefore adds records and
// may read the disk.
ConflictManager::Object* ConflictManager::GetObject(uint32_t pass, const std::string& key) {
  Lock lock(mutex_);
  auto found = objects_.find(key);
  if (found != objects_.end()) {
    ExtendToPass(found->second, pass);
    return &found->second;
  }
  auto inserted = objects_.emplace(key, Object()).first;
  Object* object = &inserted->second;
  object->key = &inserted->first;
  std::string name;
  // A key longer than its root takes its last part as name and gets a parent record, made by
  // recursion up to the root. A root has no parent and uses its whole key as name.
  if (key.size() > RootLength(key)) {
    name = NamePart(key);
    object->parent = GetObject(0, Stripped(FolderPart(key)));
  } else {
    name = key;
  }
  PassState first;
  first.workingName = name;
  bool locked = false;
  // Below a folder that does not exist nothing can exist either, so the disk is not asked. The
  // empty key is the root and is looked up as "\".
  switch (IsBelowMissingFolder(object) ? static_cast<uint32_t>(typeNothing)
                                       : disk_->GetPathTypeAndLock(key.empty() ? std::string("\\") : key, locked)) {
    case typeFile:
      first.state = fileIsHere;
      // The lock the disk reports for a file becomes the read-only mark that AddFile passes on and
      // DeleteFile refuses.
      object->readOnly = locked;
      break;
    case typeFolder:
      first.state = folderIsHere;
      break;
    default:
      first.state = nothingIsHere;
      break;
  }
  // This first entry is pass 0, the disk as the run found it. It must be in place before
  // ExtendToPass, which copies from the last entry.
  object->states.push_back(first);
  ExtendToPass(*object, pass);
  return object;
}

// Joins the working names of the object and its parents as they are in the given pass. A folder
// "Apps" working as "Apps.temp" with a file "a.dat" working as "a.dat.temp" gives a path that ends
// in "\Apps.temp\a.dat.temp".
std::string ConflictManager::BuildWorkingPath(uint32_t pass, const std::string& key, const Object* object) {
  (void)key;
  Lock lock(mutex_);
  std::vector<const std::string*> names;
  for (const Object* o = object; o != nullptr; o = o->parent) {
    // A parent may have been extended to fewer passes than its child. Its last entry then counts,
    // because ExtendToPass would carry the same name forward.
    const PassState& entry = o->states.size() > pass ? o->states[pass] : o->states.back();
    names.push_back(&entry.workingName);
  }
  std::string path;
  // The names were collected from the object up to the root, so they are joined from the back,
  // with a separator before each but the first.
  for (size_t i = names.size(); i-- > 0;) {
    if (i + 1 != names.size()) path += '\\';
    path += *names[i];
  }
  return path;
}

// Looks at pass 0 only: a folder this run is still to create counts as missing, because the disk
// has nothing below it yet.
bool ConflictManager::IsBelowMissingFolder(const Object* object) {
  return object->parent != nullptr && object->parent->states[0].state == nothingIsHere;
}

// Tells whether a temporary name would collide, either with something on the disk or with a name
// this object uses in another pass. Below a missing folder the disk check is left out, as nothing
// can be there.
bool ConflictManager::NameTaken(const Object* object, uint32_t pass, const std::string& folder,
                                const std::string& candidate) {
  // An archive written under the working name keeps its write-cache backup beside it, a companion the
  // run makes and deletes: a file of the user's at that name is as much in the way as one at the
  // working name itself.
  if (!IsBelowMissingFolder(object) && (disk_->IsNameTaken(folder + candidate) ||
                                        disk_->IsNameTaken(folder + candidate + System_Vekka::kWriteCacheBackupSuffix))) {
    return true;
  }
  // Two passes may each have their own version of the object in the same folder, so their names
  // must differ, ignoring case. The pass being named is left out, and passes with nothing at the
  // path occupy no name.
  for (size_t i = 0; i < object->states.size(); ++i) {
    if (i == pass) continue;
    const PassState& entry = object->states[i];
    if (entry.state != nothingIsHere && EqualIgnoringCase(entry.workingName, candidate)) return true;
  }
  return false;
}

// Adds the extension, and a random tag when asked: "a.dat" becomes "a.dat.temp", or
// "a.dat.0012ab34.temp" when tagged. A name that would grow too long is cut to make room for the
// tail.
std::string ConflictManagerDetail::NameWithExtension(const std::string& name, const char* extension, bool tagged) {
  // A file name may have 255 bytes. The length of the backup suffix, without its terminating zero,
  // is taken off so that the backup beside the working file still fits.
  constexpr size_t kLongestName = 255 - (sizeof System_Vekka::kWriteCacheBackupSuffix - 1);
  const auto tag = [extension] { return FormatString(".%08x.%s", GenerateRandomNumber(), extension); };
  std::string tail = tagged ? tag() : FormatString(".%s", extension);
  if (name.size() + tail.size() <= kLongestName) return name + tail;
  // Two long names can become equal once they are cut, so a cut name gets the random tag even when
  // none was asked for.
  if (!tagged) tail = tag();
  // Room left for the name after the tail; the minimum keeps the unsigned subtraction from
  // wrapping. The loop after it steps back over UTF-8 continuation bytes, so a cut that would fall
  // inside a two-byte character moves to before its first byte.
  size_t keep = kLongestName - std::min(tail.size(), kLongestName);
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tail;
}

// Gives the object its working name for this pass. The plain "temp" name is tried first, then
// randomly tagged ones until one is free. Passes that are added later inherit the name through
// ExtendToPass.
void ConflictManager::AssignTemporaryName(uint32_t pass, Object* object, const std::string& key) {
  const std::string folder = FolderPart(key);
  // The base is the name from pass 0 and not the latest one, so an object written in several
  // passes does not collect one ".temp" after another.
  const std::string& base = object->states[0].workingName;
  std::string candidate = NameWithExtension(base, "temp", false);
  while (NameTaken(object, pass, folder, candidate)) candidate = NameWithExtension(base, "temp", true);
  object->states[pass].workingName = candidate;
}

// First key not ordered before the prefix. Stepping on from there while HasPrefix holds visits the
// known objects below a folder, provided the prefix ends in a separator: "\a\" leaves out "\ab".
ConflictManager::ObjectMap::iterator ConflictManager::FindPrefix(const std::string& prefix) {
  return objects_.lower_bound(prefix);
}

bool ConflictManager::HasPrefix(const std::string& key, const std::string& prefix) {
  return key.size() >= prefix.size() && strncasecmp(key.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// --- Registration.

InstallerStatus ConflictManager::RegisterFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                              const ConflictResolution* conflict, bool optional) {
  // The status is softened only out here. AddFile itself stops at an error in the optional case as
  // well, so a skipped optional file does not get a half-made registration.
  InstallerStatus result = AddFile(pass, path, uninstall, conflict, optional);
  return optional ? SoftenForOptional(result) : result;
}

InstallerStatus ConflictManager::RegisterFolder(uint32_t pass, const std::string& path,
                                                const UninstallInfo* uninstall, const ConflictResolution* conflict,
                                                bool optional, bool grantEveryone) {
  InstallerStatus result = AddFolder(pass, path, uninstall, conflict, optional, grantEveryone);
  return optional ? SoftenForOptional(result) : result;
}

// Something required needs its parent folders too, so the mark is cleared all the way up to the
// root.
static void ClearOptional(ConflictManager::Object* object) {
  for (ConflictManager::Object* o = object; o != nullptr; o = o->parent) o->optional = false;
}

// Registers a file to be written in the pass. The parent folders are planned first, then the file
// gets a temporary working name, and last its state changes according to what the pass has at the
// path so far.
InstallerStatus ConflictManager::AddFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                         const ConflictResolution* conflict, bool optional) {
  // Pass 0 records what was on the disk before the run, so no operation may change it.
  if (pass == 0) return Error("File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)");
  Lock lock(mutex_);
  uninstall = UninstallOrNormal(uninstall);
  const std::string key = ToInstallerPath(path);
  InstallerStatus result = IsAbsolutePath(key);
  if (result.IsError()) return result;
  // A copy of its own, because CreateFoldersForPath shortens the string it is given down to the
  // root.
  std::string folderKey = FolderPart(key);
  Object* folder = nullptr;
  StatusMerge(result, CreateFoldersForPath(pass, folderKey, uninstall, &folder));
  if (result.IsError()) return result;
  Object* object = GetObject(pass, key);
  if (!optional) ClearOptional(object);
  // Kept because the new name is assigned before it is known whether the file may be replaced.
  const std::string previousName = object->states[pass].workingName;
  AssignTemporaryName(pass, object, key);
  // Both the final path and the working path must fit. A key of 1020 bytes passes the first test,
  // but ".temp" makes its working path at least 1025 bytes, which is refused.
  if (key.size() >= kWorkingPathLimit || BuildWorkingPath(pass, key, object).size() >= kWorkingPathLimit) {
    return PathTooLong(key);
  }
  // Taken only after the calls that can extend the states, since growing the vector would leave
  // the reference dangling.
  PassState& entry = object->states[pass];
  switch (entry.state) {
    case nothingIsHere:
      entry.state = fileWillBeCreated;
      entry.uninstall = uninstall;
      break;
    // Removed and written again in one pass makes a replacement, so the change lists do not show
    // it as a deletion.
    case fileWillBeRemoved:
      entry.state = fileWillBeReplacedByFile;
      entry.uninstall = uninstall;
      break;
    case fileIsHere: {
      // The resolution decides whether the existing file may be replaced, knowing if it is
      // read-only. Anything short of an error lets the replacement go ahead, with the verdict
      // merged into the result.
      const InstallerStatus verdict = ConflictResolution::ReplaceFile(ConflictOrDefault(conflict), key, object->readOnly);
      StatusMerge(result, verdict);
      // A refused replacement leaves the old file registered as it is, under its own name: nothing is
      // written for it (an optional registration is skipped whole).
      if (!verdict.IsError()) {
        entry.state = fileWillBeReplacedByFile;
        entry.uninstall = uninstall;
      } else {
        entry.workingName = previousName;
      }
      break;
    }
    case folderWillBeRemoved:
      entry.state = folderWillBeReplacedByFile;
      entry.uninstall = uninstall;
      break;
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
      return Error(FormatLocalizedString("{CouldntCreateFile%s} ", Native(key).c_str()) +
                   FormatLocalizedString("{Folder%sAlreadyExists} (ConflictManager::AddFile)", NamePart(key).c_str()));
    default:  // created in this pass already: the later writer overwrites the earlier one's data
      break;
  }
  return result;
}

// Plans each folder of a path, from the root down to the deepest one, and hands back the record of
// the deepest in folder. The caller's key is used up on the way: afterwards it holds only the
// root.
InstallerStatus ConflictManager::CreateFoldersForPath(uint32_t pass, std::string& key,
                                                      const UninstallInfo* uninstall, Object** folder) {
  Lock lock(mutex_);
  uninstall = UninstallOrNormal(uninstall);
  const uint32_t rootLength = RootLength(key);
  std::vector<std::string> list;
  for (;;) {
    StripTrailingSeparators(key);
    list.push_back(key);
    // The only way out of this loop. The list then runs from the requested folder up to the root,
    // and the next loop walks it backwards so that parents come before children.
    if (key.size() <= rootLength) break;
    key = FolderPart(key);
  }
  for (size_t i = list.size(); i-- > 0;) {
    const std::string& element = list[i];
    Object* object = GetObject(pass, element);
    if (i == 0 && folder != nullptr) *folder = object;
    PassState& entry = object->states[pass];
    if (entry.state == nothingIsHere || entry.state == fileWillBeRemoved || entry.state == folderWillBeRemoved) {
      // Done before the switch, while the state still shows that the folder is missing or about to
      // go; folders that simply exist keep their info. A recursive uninstall is given to the
      // requested folder alone, or the parents made on the way would be marked recursive as well.
      if (i == 0 || uninstall->type != UninstallInfo::recursive) entry.uninstall = uninstall;
    }
    switch (entry.state) {
      case nothingIsHere:
        entry.state = folderWillBeCreated;
        AssignTemporaryName(pass, object, element);
        break;
      case fileWillBeRemoved:
        entry.state = fileWillBeReplacedByFolder;
        AssignTemporaryName(pass, object, element);
        break;
      // The same pass writes a file at this path, so it cannot be a folder too.
      case fileWillBeCreated:
      case fileWillBeReplacedByFile:
      case folderWillBeReplacedByFile:
        return Error(FormatLocalizedString(
            "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
            Native(element).c_str()));
      case fileIsHere:
        // A folder moved elsewhere and linked back takes the new files below it.
        if (disk_->IsTrustedFolderLink(element)) break;
        return Error(FormatLocalizedString("{CouldntCreateFolder%s} ", Native(element).c_str()) +
                     FormatLocalizedString("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                           NamePart(element).c_str()));
      // Something is to be put into the folder after all, so its removal is called off and it
      // keeps its name. Contents already marked for removal keep their marks.
      case folderWillBeRemoved:
        entry.state = folderIsHere;
        break;
      default:
        break;
    }
  }
  return InstallerStatus();
}

// Registers a folder in the pass, with its parents, and applies the conflict resolution when the
// folder was already part of the plan or on the disk.
InstallerStatus ConflictManager::AddFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                           const ConflictResolution* conflict, bool optional, bool grantEveryone) {
  if (pass == 0) return Error("File operations must be wrapped inside a <pass> block. (ConflictManager::AddFolder)");
  Lock lock(mutex_);
  const std::string key = Stripped(path);
  InstallerStatus result = IsAbsolutePath(key);
  if (result.IsError()) return result;
  // Has to be read before CreateFoldersForPath, after which the path is a folder in any case. A
  // folder marked for removal in this pass counts as nothing here, so registering it again raises
  // no conflict.
  const ObjectType typeBefore = GetObjectType(pass, key);
  std::string copy = key;
  Object* object = nullptr;
  StatusMerge(result, CreateFoldersForPath(pass, copy, uninstall, &object));
  if (result.IsError() || object == nullptr) return result;
  if (!optional) ClearOptional(object);
  // Folders made on the way need the same access, so the parents get the flag as well.
  // GetCreatedPathsToShare reads it only for folders the run creates.
  for (Object* o = object; o != nullptr; o = o->parent) o->grantEveryone = grantEveryone;
  if (key.size() >= kWorkingPathLimit || BuildWorkingPath(pass, key, object).size() >= kWorkingPathLimit) {
    return PathTooLong(key);
  }
  if (typeBefore == typeFolder) StatusMerge(result, ResolveConflictsAgainstFolderContents(pass, key, conflict, true));
  return result;
}

// Marks an existing file for removal in the pass. A missing file gives only a warning, since the
// wanted outcome is already there, while a file written in the same pass is an error.
InstallerStatus ConflictManager::DeleteFile(uint32_t pass, const std::string& path) {
  if (pass == 0) return Error("File operations must be wrapped inside a <pass> block. (ConflictManager::DeleteFile)");
  Lock lock(mutex_);
  const std::string key = ToInstallerPath(path);
  InstallerStatus result = IsAbsolutePath(key);
  if (result.IsError()) return result;
  Object* object = GetObject(pass, key);
  const std::string native = Native(key);
  if (object->readOnly)
    return Error(FormatLocalizedString("{File%sIsReadOnly} (ConflictManager::DeleteFile)", native.c_str()));
  PassState& entry = object->states[pass];
  switch (entry.state) {
    case nothingIsHere:
    case folderWillBeRemoved:
      return Warning(FormatLocalizedString("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", native.c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
      return Error(FormatLocalizedString(
          "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::DeleteFile)",
          native.c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
      return Error(FormatLocalizedString("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", native.c_str()));
    case fileIsHere:
      entry.state = fileWillBeRemoved;
      break;
    // Left over is a file already marked for removal, so a second delete changes nothing.
    default:
      break;
  }
  return result;
}

// Marks a folder and, through the contents check, everything below it for removal in the pass.
InstallerStatus ConflictManager::DeleteFolder(uint32_t pass, const std::string& path) {
  if (pass == 0) return Error("File operations must be wrapped inside a <pass> block. (ConflictManager::DeleteFolder)");
  Lock lock(mutex_);
  const std::string key = Stripped(path);
  InstallerStatus result = IsAbsolutePath(key);
  if (result.IsError()) return result;
  Object* object = GetObject(pass, key);
  const std::string native = Native(key);
  if (object->readOnly) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", native.c_str()),
                           InstallerStatus::Action(kActionReadOnly, ""));
  }
  PassState& entry = object->states[pass];
  switch (entry.state) {
    case nothingIsHere:
    case fileWillBeRemoved:
      return Warning(FormatLocalizedString(
          "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)", native.c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
      return Error(FormatLocalizedString("{ErrorDeletingFolder%s}", native.c_str()) +
                   FormatLocalizedString(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                         NamePart(key).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
      return Error(FormatLocalizedString(
          "Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
          "(ConflictManager::DeleteFolder)",
          native.c_str()));
    case folderIsHere:
      entry.state = folderWillBeRemoved;
      // The contents are handled on a repeated delete too, so objects registered below the folder
      // since the first one are noticed.
      [[fallthrough]];
    case folderWillBeRemoved:
      return ResolveConflictsAgainstFolderContents(pass, key, &ConflictResolution::Replace, false);
    default:
      return result;
  }
}

// Settles what happens to the contents of a folder that is registered or deleted. Only the replace
// resolution goes through the contents and marks them for removal; the others return early with a
// status. With creating false the closing warning is left out, as a deletion has nothing to
// announce.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& key,
                                                                       const ConflictResolution* conflict,
                                                                       bool creating) {
  Lock lock(mutex_);
  const ConflictResolution& resolution = ConflictOrDefault(conflict);
  switch (resolution.type) {
    case ConflictResolution::already_installed:
      if (GetOriginalObjectType(pass, key) != typeFolder) return InstallerStatus();
      if (!resolution.message.empty()) return Error(resolution.message);
      return Error(FormatLocalizedString("{%sAlreadyInstalled}",
                                         GetInstallerProductData().Expand("{DisplayProductName}").c_str()));
    case ConflictResolution::overlay_folders:
      return InstallerStatus();
    case ConflictResolution::replace:
      break;
    case ConflictResolution::warn:
    default:
      // Only a folder that stood there when the pass began is worth a warning. One planned by an
      // earlier registration in the same pass started as nothing, so registering it twice stays
      // silent.
      if (GetOriginalObjectType(pass, key) != typeFolder) return InstallerStatus();
      return Warning(resolution.message.empty()
                         ? FormatLocalizedString("{Folder%sAlreadyExists}", Native(key).c_str())
                         : resolution.message);
  }
  // Brings the folder's contents from the disk into the records first. Without this the loop below
  // would miss every file that no operation has named.
  InstallerStatus result = FindObjectsRecursive(pass, key, 15);
  if (result.IsError()) return result;
  // The separator at the end keeps the folder itself and its neighbours with longer names out of
  // the loop.
  const std::string prefix = key + "\\";
  int erased = 0;
  for (auto it = FindPrefix(prefix); it != objects_.end() && HasPrefix(it->first, prefix); ++it) {
    Object& object = it->second;
    // Records known only from earlier passes have no entry for this pass yet.
    ExtendToPass(object, pass);
    PassState& entry = object.states[pass];
    switch (entry.state) {
      case fileIsHere:
        entry.state = fileWillBeRemoved;
        ++erased;
        break;
      case folderIsHere:
        entry.state = folderWillBeRemoved;
        ++erased;
        break;
      // A new object below the folder was planned earlier in this pass, and clearing the folder
      // would take it away. A folder therefore has to be replaced or deleted before the same pass
      // puts anything into it.
      case fileWillBeCreated:
      case fileWillBeReplacedByFile:
      case folderWillBeReplacedByFile:
        return Error(FormatLocalizedString(
            "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
            "(ConflictManager::ResolveConflictsAgainstFolderContents)",
            Native(it->first).c_str()));
      case fileWillBeReplacedByFolder:
      case folderWillBeCreated:
        return Error(FormatLocalizedString(
            "Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
            "(ConflictManager::ResolveConflictsAgainstFolderContents)",
            Native(it->first).c_str()));
      // Objects that are absent or already marked for removal need no change and do not count as
      // erased.
      default:
        break;
    }
  }
  if (creating) {
    std::string message = resolution.message.empty()
                              ? FormatLocalizedString("{Folder%sAlreadyExists}", Native(key).c_str())
                              : resolution.message;
    // Counts only the objects this call marked, so an empty or already cleared folder is reported
    // without the note on erased contents.
    if (erased > 0) message += FormatLocalizedString(" {FolderContentsWillBeErased}");
    StatusMerge(result, Warning(message));
  }
  return result;
}

// Makes records for all files and folders below a folder by listing the disk. The depth falls by
// one per level: a start at 15 lists folders down to 14 levels below the key, and a folder one
// level deeper is an error.
InstallerStatus ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& key, int depth) {
  Lock lock(mutex_);
  if (depth < 1) {
    return Error(FormatLocalizedString(
        "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)",
        Native(key).c_str()));
  }
  InstallerStatus result = IsAbsolutePath(key);
  if (result.IsError()) return result;
  // Only what was a folder before the run has contents on the disk, so anything else is done
  // without a listing.
  if (GetObject(0, key)->states[0].state != folderIsHere) return result;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  if (!disk_->List(key.empty() ? std::string("\\") : key, files, folders)) {
    return Error(FormatLocalizedString(
        "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)",
        Native(key).c_str()));
  }
  for (const std::string& name : files) {
    const std::string child = FormatString("%s\\%s", key.c_str(), name.c_str());
    // A record made earlier in the run can disagree with the listing when the disk has changed
    // since. That ends in an error, because the plan would rest on outdated knowledge. The folders
    // below are checked the same way.
    if (GetObject(pass, child)->states[0].state != fileIsHere) {
      return Error(FormatLocalizedString(
          "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
          Native(child).c_str()));
    }
  }
  for (const std::string& name : folders) {
    const std::string child = FormatString("%s\\%s", key.c_str(), name.c_str());
    if (GetObject(pass, child)->states[0].state != folderIsHere) {
      return Error(FormatLocalizedString(
          "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
          Native(child).c_str()));
    }
    StatusMerge(result, FindObjectsRecursive(pass, child, depth - 1));
    if (result.IsError()) return result;
  }
  return result;
}

// Tells whether anything is left below the folder at the end of the pass. A folder whose one file
// is marked fileWillBeRemoved in that pass counts as empty.
InstallerStatus ConflictManager::IsFolderEmptyAfterPass(uint32_t pass, const std::string& path, bool& empty) {
  Lock lock(mutex_);
  // Stays true when an error is returned, so the caller must look at the status before using the
  // answer.
  empty = true;
  const std::string key = Stripped(path);
  InstallerStatus result = IsAbsolutePath(key);
  if (result.IsError()) return result;
  StatusMerge(result, FindObjectsRecursive(pass, key, 15));
  if (result.IsError()) return result;
  const std::string prefix = key + "\\";
  for (auto it = FindPrefix(prefix); it != objects_.end() && HasPrefix(it->first, prefix); ++it) {
    ExtendToPass(it->second, pass);
    const int32_t state = it->second.states[pass].state;
    if (EndType(state) != typeNothing) {
      empty = false;
      break;
    }
  }
  return result;
}

// --- Queries.

ConflictManager::ObjectType ConflictManager::GetObjectType(uint32_t pass, const std::string& path) {
  // The type at the end of the pass; GetOriginalObjectType gives the one at its start. Like the
  // other queries, it makes a record when the path is not known yet.
  Lock lock(mutex_);
  return EndType(GetObject(pass, Stripped(path))->states[pass].state);
}

// "Original" refers to the start of the given pass, not to the state before the run: a file
// created in pass 1 is a file here for pass 2.
ConflictManager::ObjectType ConflictManager::GetOriginalObjectType(uint32_t pass, const std::string& path) {
  Lock lock(mutex_);
  return StartType(GetObject(pass, Stripped(path))->states[pass].state);
}

bool ConflictManager::IsCreatedFile(uint32_t pass, const std::string& path) {
  Lock lock(mutex_);
  const PassState& entry = GetObject(pass, Stripped(path))->states[pass];
  // The state alone is not enough, because fileIsHere also ends as a file without anything being
  // written; the pass must have its created mark too.
  return entry.created && IsFileEndState(entry.state);
}

bool ConflictManager::IsChangedAfterPass(uint32_t pass, const std::string& path) {
  Lock lock(mutex_);
  // Pass 0 is asked for so that the query does not add passes. Passes that were only carried
  // forward hold one of the three resting states and are not taken for changes.
  const Object* object = GetObject(0, Stripped(path));
  for (size_t i = static_cast<size_t>(pass) + 1; i < object->states.size(); ++i) {
    const int32_t s = object->states[i].state;
    if (s != nothingIsHere && s != fileIsHere && s != folderIsHere) return true;
  }
  return false;
}

std::string ConflictManager::GetWorkingPath(uint32_t pass, const std::string& path) {
  Lock lock(mutex_);
  const std::string key = Stripped(path);
  return BuildWorkingPath(pass, key, GetObject(pass, key));
}

std::string ConflictManager::GetWorkingPathBeforePass(uint32_t pass, const std::string& path) {
  // Nothing comes before pass 0, so the path is returned just as it was given.
  if (pass == 0) return path;
  return GetWorkingPath(pass - 1, path);
}

uint32_t ConflictManager::GetLastPass() {
  Lock lock(mutex_);
  size_t longest = 0;
  for (const auto& entry : objects_) longest = std::max(longest, entry.second.states.size());
  // One state per pass counting from 0, so three states mean that pass 2 is the last. The test for
  // zero keeps the subtraction from wrapping when there are no records.
  return longest == 0 ? 0 : static_cast<uint32_t>(longest - 1);
}

// Reduces the passes of each object to their net effect. Files and folders are counted separately,
// +1 for a creation and -1 for a removal, and the last change is remembered. A file created in
// pass 1 and removed in pass 2 sums to 0 with nothing last, so it is in no list; one removed in
// pass 1 and created in pass 2 also sums to 0 but ends as a file, so it counts as replaced.
void ConflictManager::CollectChanges(UninstallMap& createdFiles, UninstallMap& replacedFiles, KeySet& deletedFiles,
                                     UninstallMap& createdFolders, UninstallMap& replacedFolders,
                                     KeySet& deletedFolders) {
  Lock lock(mutex_);
  enum Kind { kNone, kFile, kFolder };
  for (const auto& [key, object] : objects_) {
    int files = 0;
    int folders = 0;
    Kind last = kNone;
    for (const PassState& entry : object.states) {
      switch (entry.state) {
        case fileWillBeRemoved:
          --files;
          last = kNone;
          break;
        case fileWillBeCreated:
          ++files;
          last = kFile;
          break;
        case fileWillBeReplacedByFile:
          last = kFile;
          break;
        // Counts on both sides: a file on the disk that becomes a folder ends up in deletedFiles
        // and in createdFolders.
        case fileWillBeReplacedByFolder:
          --files;
          ++folders;
          last = kFolder;
          break;
        case folderWillBeRemoved:
          --folders;
          last = kNone;
          break;
        case folderWillBeCreated:
          ++folders;
          last = kFolder;
          break;
        case folderWillBeReplacedByFile:
          ++files;
          --folders;
          last = kFile;
          break;
        default:
          break;
      }
    }
    // States that follow on from each other alternate between creation and removal, so a sum
    // beyond one step shows a broken sequence. It is only reported; the lists are still filled.
    if (files < -1 || files > 1) PrintDiagnostic("Unbalanced file count %d. path=%s\n", files, key.c_str());
    if (folders < -1 || folders > 1) PrintDiagnostic("Unbalanced folder count %d. path=%s\n", folders, key.c_str());
    if (files + folders < -1 || files + folders > 1)
      PrintDiagnostic("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str());
    // The info of the last pass applies, as it belongs to the version that remains.
    const UninstallInfo* uninstall = object.states.back().uninstall;
    if (files < 0) deletedFiles.insert(key);
    if (files > 0) createdFiles.emplace(key, uninstall);
    if (folders < 0) deletedFolders.insert(key);
    if (folders > 0) createdFolders.emplace(key, uninstall);
    // A sum of zero also fits an object that was not touched, so the last change decides whether
    // it was replaced.
    if (files == 0 && folders == 0 && last == kFile) replacedFiles.emplace(key, uninstall);
    if (files == 0 && folders == 0 && last == kFolder) replacedFolders.emplace(key, uninstall);
  }
}

// Lists, in native form, the paths this run made that are to be shared. Before the commit the list
// is empty, since the plan is not on the disk yet.
std::vector<std::string> ConflictManager::GetCreatedPathsToShare() {
  Lock lock(mutex_);
  std::vector<std::string> paths;
  if (!IsCommitted()) return paths;
  UninstallMap createdFiles, replacedFiles, createdFolders, replacedFolders;
  KeySet deletedFiles, deletedFolders;
  CollectChanges(createdFiles, replacedFiles, deletedFiles, createdFolders, replacedFolders, deletedFolders);
  // Created folders are listed only with the grantEveryone flag, while created and replaced files
  // below need no flag.
  for (const auto& [key, uninstall] : createdFolders) {
    const auto found = objects_.find(key);
    if (found != objects_.end() && found->second.grantEveryone) paths.push_back(Native(key));
  }
  // A file that replaced another is a file the install made as well: the group may patch it as it may
  // patch the first run's.
  for (const auto& [key, uninstall] : createdFiles) paths.push_back(Native(key));
  for (const auto& [key, uninstall] : replacedFiles) paths.push_back(Native(key));
  return paths;
}

// Lists each pass with the objects known in it. The letters R and C show the removed and created
// marks of that pass, with a dot where a mark is not set.
std::string ConflictManager::DumpText() {
  Lock lock(mutex_);
  std::string out = "\n\nConflict Manager known objects:\n";
  char line[kFormatBufferSize];
  const uint32_t lastPass = GetLastPass();
  for (uint32_t pass = 0; pass <= lastPass; ++pass) {
    FormatIntoBuffer1024(line, "\n  ==== PASS %d ====\n", static_cast<int>(pass));
    out += line;
    for (const auto& [key, object] : objects_) {
      // An object that was not extended this far has no line here; its last printed state still
      // holds. The dump adds no passes of its own.
      if (object.states.size() <= pass) continue;
      const PassState& entry = object.states[pass];
      const std::string working = BuildWorkingPath(pass, key, &object);
      FormatIntoBuffer1024(line, "%-120s : %c%c %s %s %s %s (working path = %s)\n", key.c_str(),
                           entry.removed ? 'R' : '.', entry.created ? 'C' : '.', StateName(entry.state),
                           object.readOnly ? "read-only" : "", object.optional ? "optional" : "",
                           UninstallName(entry.uninstall), working.c_str());
      out += line;
    }
  }
  return out;
}

// Hands the text over one line at a time, each with its line break; a last line without one is
// printed as it is.
void ConflictManager::Dump() {
  const std::string text = DumpText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    Kestrune::Debug::PrintToStderr(text.substr(start, end - start).c_str());
    start = end;
  }
}
