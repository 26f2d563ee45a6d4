/*
 * Finds the installer's data archives, extracts files from them into a temporary folder of this
 * process, and looks after that folder from its making to its removal. A UI file asked for by name
 * goes through the data cache, which maps plain names to full archive names; its archive is then
 * opened, the entry loaded whole and written below the temporary folder, with Ogg sounds turned
 * into WAV on the way. Outcomes travel as InstallerStatus values. The temporary folder is made
 * when first asked for and held through open descriptors, which its removal uses as well.
 */
#include "Engine/InstallerData.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/StatusDialogs.h"
#include "Foundation/FileFailures.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/Volumes.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Platform/Folders.h"
#include "Platform/Unfollowed.h"
#include "System/FilePosix.h"

namespace {

constexpr int32_t kDataArchivePriority = 2000;
// The making of a folder and the search for stale ones both use this prefix; after a change,
// folders left under the old prefix are no longer found.
constexpr const char* kTemporaryFolderPrefix = "Kestrune Installer Temporary Data - ";

// Why the temporary data folder could not be made: the folder it was to go in and the reason (the
// system's error text, or what makes that folder unfit).
std::mutex gProblemMutex;
TemporaryDataFolderProblem gTemporaryProblem;

// Returns an empty string so that a caller which answers with a path can note the problem and fail
// in one statement.
std::string NoteTemporaryProblem(const std::string& folder, const std::string& why) {
  std::lock_guard<std::mutex> lock(gProblemMutex);
  gTemporaryProblem = {folder, why};
  return std::string();
}

// The user's own folder that holds the temporary data folders, "<state folder>/Kestrune Installer": made
// 0700 when missing, reached from "/" without following a link nobody else can have made, and used only
// when it is a real folder of this user that nobody else may enter. Its descriptor, or -1 (with the
// problem noted); *path gets its path.
int OpenUserTemporaryRoot(std::string* path) {
  const std::string state = Kestrune::Platform::GetOrCreateFolder(Kestrune::Platform::Folder::kState);
  if (state.empty()) {
    // Kept before GetFolder is called for the message, since that call may change errno.
    const int error = errno;
    NoteTemporaryProblem(Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kState), strerror(error));
    return -1;
  }
  const int stateFd = Kestrune::Platform::OpenPathUnfollowed(state, O_RDONLY | O_DIRECTORY, nullptr);
  if (stateFd < 0) {
    NoteTemporaryProblem(state, Kestrune::Platform::OpenFailureReason(errno));
    return -1;
  }
  struct stat info{};
  const int root = Kestrune::Platform::OpenOrMakeFolder(stateFd, "Kestrune Installer", 0700, &info);
  // Saved before the close below, which may overwrite it.
  const int error = errno;
  close(stateFd);
  const std::string rootPath = state + "/Kestrune Installer";
  if (root < 0) {
    // A link or a non-folder at the name is a fault of that entry itself, so its own path is
    // reported; for other errors the state folder, where the entry could not be made or opened, is
    // named.
    NoteTemporaryProblem(error == ELOOP || error == ENOTDIR ? rootPath : state,
                         error == ENOTDIR ? std::string("it is not a folder") : Kestrune::Platform::OpenFailureReason(error));
    return -1;
  }
  // The first test that fails gives the reason. The mask 077 covers the rights of group and
  // others: mode 0750 leaves 050 and is refused, mode 0700 leaves 0 and passes.
  const char* unfit = !S_ISDIR(info.st_mode)          ? "it is not a folder"
                      : info.st_uid != geteuid()      ? "it belongs to another user"
                      : (info.st_mode & 077) != 0     ? "other users may enter it"
                                                      : nullptr;
  if (unfit != nullptr) {
    close(root);
    NoteTemporaryProblem(rootPath, unfit);
    return -1;
  }
  *path = rootPath;
  // The descriptor now belongs to the caller, who has to close it or keep it.
  return root;
}

// Makes a folder of a fresh random name with the prefix below the root's descriptor (mode 0700): its name,
// empty when none could be made. mkdirat never takes a name that is there already.
std::string MakeFolderWithRandomName(int root) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name that is already taken leads to another attempt. Other errors end the loop at once
  // and leave errno set, from which the callers take the reason they report.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (getentropy(random, sizeof random) != 0) return std::string();
    std::string name = kTemporaryFolderPrefix;
    // The array size counts the closing zero, so the remainder is taken by 62: a byte of 200 gives
    // 200 - 186 = 14, the letter "O".
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    if (mkdirat(root, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

// Guards the folder's path, its name and both descriptors. MakeOwnTemporaryDataFolder takes no
// lock of its own and relies on its caller holding this one.
std::mutex gTemporaryMutex;
// Null until the folder is first asked for. An empty string means that the making failed, and the
// failure is kept, so later calls do not try again.
std::string* gTemporaryFolder = nullptr;
// The process's own temporary data folder, held open with an exclusive lock for the process's life:
// the lock tells later runs that its owner still runs (a killed process's locks go with it). The
// folder holding it stays open too, and the folder is removed through that descriptor at the end.
int gTemporaryFolderLock = -1;
// Descriptor of the folder that holds the temporary data folder; -1 means there is nothing that
// may be removed through it.
int gTemporaryRoot = -1;
std::string* gTemporaryFolderName = nullptr;
std::atomic<bool> gRemoveTemporaryFolder{false};

std::atomic<StaleRunRecovery> gStaleRunRecovery{nullptr};
std::atomic<bool> gTemporaryFolderKept{false};

// Removes the temporary data folders of runs that no longer run: folders of this user with the
// folder name's prefix that nobody holds locked. Each is first handed to the recovery, which keeps it
// when what the run left in it could not be finished. Everything goes through the root's descriptor;
// links inside are removed, never followed.
void RemoveStaleTemporaryDataFolders(int root, const std::string& rootPath) {
  DIR* folder = Kestrune::Platform::OpenListing(root);
  if (folder == nullptr) return;
  // Candidates are gathered first and removed after the listing is closed, so that the directory
  // does not change while it is being read.
  std::vector<std::pair<std::string, struct stat>> stale;
  while (const dirent* entry = readdir(folder)) {
    if (strncmp(entry->d_name, kTemporaryFolderPrefix, strlen(kTemporaryFolderPrefix)) != 0) continue;
    struct stat info{};
    const int fd = Kestrune::Platform::OpenUnfollowed(root, entry->d_name, O_RDONLY | O_DIRECTORY, &info);
    if (fd < 0) continue;
    // The lock is refused at once, without waiting, while a live owner holds its own. Gaining it
    // proves the owner gone; closing the descriptor then gives it up again.
    if (info.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) stale.emplace_back(entry->d_name, info);
    close(fd);
  }
  closedir(folder);
  const StaleRunRecovery recover = gStaleRunRecovery.load();
  for (const auto& [name, info] : stale) {
    // A false answer from the recovery leaves the folder in place, to be tried again by a later
    // run. Without a recovery installed, stale folders are removed straight away.
    if (recover != nullptr && !recover(rootPath + "/" + name)) continue;
    Kestrune::Platform::RemoveTreeAt(root, name.c_str(), &info);
  }
}

// Makes this process's temporary data folder and locks it. Every run makes its folder and clears the
// stale ones under one lock of the root, so a folder is never taken for stale between its making and
// its locking.
std::string MakeOwnTemporaryDataFolder() {
  std::string rootPath;
  const int root = OpenUserTemporaryRoot(&rootPath);
  if (root < 0) return std::string();
  // Waits while another run makes or clears folders; a wait broken off by a signal is started
  // again.
  while (flock(root, LOCK_EX) != 0 && errno == EINTR) {
  }
  RemoveStaleTemporaryDataFolders(root, rootPath);
  const std::string name = MakeFolderWithRandomName(root);
  if (name.empty()) NoteTemporaryProblem(rootPath, strerror(errno));
  if (!name.empty()) {
    // Kept open in a global on purpose, because closing this descriptor would drop the lock and
    // let another run take the folder for stale.
    gTemporaryFolderLock = Kestrune::Platform::OpenUnfollowed(root, name.c_str(), O_RDONLY | O_DIRECTORY, nullptr);
    if (gTemporaryFolderLock >= 0) flock(gTemporaryFolderLock, LOCK_EX | LOCK_NB);
  }
  // The new folder carries its own lock by now, so other runs may enter the root again.
  flock(root, LOCK_UN);
  // On failure the root is closed and the globals for root and name stay unset, so the removal at
  // exit finds nothing to do.
  if (name.empty() || gTemporaryFolderLock < 0) {
    close(root);
    return std::string();
  }
  gTemporaryRoot = root;
  gTemporaryFolderName = new std::string(name);
  // The closing backslash is part of the result, so callers can append a file name directly.
  return ToInstallerPath(rootPath + "/" + name) + "\\";
}

// The data archive's path of the kind, from the product data; empty when no key applies.
std::string DataArchiveValue(int kind) {
  InstallerProductData& data = GetInstallerProductData();
  // Only the two UI kinds have a key of their own. Another kind leaves the key null and goes
  // straight to the general installer data key.
  const char* key = kind == kPreloadUIData ? "MacOS_PreloadUIData" : kind == kMainUIData ? "MacOS_MainUIData" : nullptr;
  if (key != nullptr && data.Contains(key)) {
    const std::string value = data.Expand(std::string("{") + key + "}");
    // A key that is present but expands to nothing counts as absent, and the general key is used
    // instead.
    if (!value.empty()) return value;
  }
  if (data.Contains("MacOS_InstallerData")) return data.Expand("{MacOS_InstallerData}");
  return std::string();
}

// Names extracted from the installer data archive in this run; only requests of that kind use it.
std::set<std::string>& ExtractedNames() {
  static std::set<std::string> names;
  return names;
}
std::atomic<bool> gFilenameCaseWarningsSkipped{false};
std::atomic<OggDecoder> gOggDecoder{nullptr};

std::mutex gCacheCreationMutex;
InstallerDataCache* gCache = nullptr;

// Loads a whole archived file; an error names the entry and its archive.
InstallerStatus LoadArchivedFile(ArchiveHandle archive, const char* name, std::vector<uint8_t>& bytes) {
  void* block = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name, &block, &size, 0, 0)) {
    char archiveName[1024] = "";
    // A failed lookup of the archive's name must not hide the real error, so the message is then
    // built with an empty name.
    if (!SFileGetArchiveName(archive, archiveName, sizeof archiveName)) archiveName[0] = '\0';
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{Error%dOpening%sInArchive%s} {ContactTechSupport} (ExtractVKAFile)",
                                                 static_cast<int>(SFileGetLastError()), ToNativePath(name).c_str(),
                                                 ToNativePath(archiveName).c_str()),
                           InstallerStatus::Action(kActionFileUnreadable, ToNativePath(name).c_str()));
  }
  // The bytes are copied out before the block goes back through FreePlain; the block belongs to
  // this function after a successful load.
  bytes.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  Kestrune::Memory::FreePlain(block);
  return InstallerStatus();
}

// Writes the bytes as a new file at path; a file that was not written whole is removed again. A write
// that the system refused (a full disk) names the file with its folder and the system's reason.
InstallerStatus WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  InstallerStatus status;
  InstallerFile file;
  // Clears what earlier file operations recorded, so that the reason read below can only come from
  // this file.
  ClearFileFailures();
  status.Update(file.Create(path.c_str()));
  // Returns ahead of the delete below, so a path that could not be created is not removed either.
  if (status.IsError()) return status;
  KeepWorstStatus(status, file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data()));
  // Closed after a failed write too, but its result counts only when the write went well, because
  // some write errors show up first at the close.
  const InstallerStatus closed = file.Close();
  if (!status.IsError()) KeepWorstStatus(status, closed);
  // Read before the delete, whose own failure could replace the recorded reason.
  const std::string reason = status.IsError() ? FileFailureReason() : std::string();
  if (status.IsError()) Kestrune::File::Delete(path.c_str());
  if (!status.IsError() || reason.empty()) return status;
  return InstallerStatus(StatusError,
                         UnwritableFileMessage(ToNativePath(path), reason) +
                             FormatLocalizedString(" {ContactTechSupport} (ExtractVKAFile)"),
                         InstallerStatus::Action(kActionWriteFailed, ToNativePath(path).c_str()));
}

// Why a file that is there cannot be opened for reading (the system's reason); empty when it can.
std::string WhyNotOpenable(const std::string& path) {
  // Tries the very thing that is in question, an open for reading, and reports errno from it; the
  // descriptor is closed again at once.
  struct stat info {};
  const int fd = Kestrune::Platform::OpenPathUnfollowed(path, O_RDONLY, &info);
  if (fd < 0) return strerror(errno);
  close(fd);
  return std::string();
}

}  // namespace

// --- InstallerDataArchive.

InstallerStatus InstallerDataArchive::OpenFromMemory(const char* path, int32_t priority, uint32_t flags) {
  // Any archive opened earlier is given up first, and the handle is set only on success, so a
  // failed open leaves the object closed.
  Close();
  const char* name = path != nullptr ? path : "";
  ArchiveHandle opened = 0;
  uint32_t error = 0;
  std::string reason;
  const uint32_t type = Kestrune::File::GetPathType(name);
  // A folder used as an archive is opened by its name; only a regular file goes through an I/O
  // unit.
  if (type == Kestrune::File::kPathDirectory) {
    if (!SFileOpenArchive(name, priority, flags, &opened)) error = SFileGetLastError();
  } else {
    IOUnit* unit = nullptr;
    ClearFileFailures();
    if (type == Kestrune::File::kPathFile && IOUnit::OpenMediaFile(name, kMediaReadMode, nullptr, 0, &unit)) {
      // The tables are read as the archive opens, so that a read error in them is told here with its
      // reason, not as files missing from the archive later.
      if (!SFileOpenArchiveFromIOUnit(unit, name, priority, flags | kArchiveOpenLoadTables, &opened)) {
        error = SFileGetLastError();
        reason = FileFailureReason();
      }
    } else {
      // Reached when the path is no regular file or its unit could not be opened. Only a file that
      // exists is probed for the system's reason, since a missing one explains itself.
      error = type == Kestrune::File::kPathMissing ? kSFileErrorFileNotFound : kSFileErrorAccessDenied;
      if (type == Kestrune::File::kPathFile) reason = WhyNotOpenable(ToNativePath(name));
    }
    // The archive keeps a reference of its own.
    IOUnit::Release(unit);
  }
  // A known system reason gives the more useful message, so it goes ahead of the numbered error
  // below.
  if (opened == 0 && !reason.empty()) {
    return InstallerStatus(StatusError,
                           UnreadableFileMessage(ToNativePath(name), reason) +
                               FormatLocalizedString(" {ContactTechSupport} (VKAArchive::Open)"),
                           InstallerStatus::Action(kActionFileOperation, ""));
  }
  // If the open failed without leaving an error number, the message uses the "not an archive"
  // number instead of a meaningless 0.
  if (opened == 0) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (VKAArchive::Open)",
                                                 static_cast<int>(error != 0 ? error : kSFileErrorNotArchive),
                                                 ToNativePath(name).c_str()),
                           InstallerStatus::Action(kActionFileOperation, ""));
  }
  handle_ = opened;
  return InstallerStatus();
}

// The handle goes back to 0, so closing twice or closing an object that was never opened does
// nothing.
void InstallerDataArchive::Close() {
  if (handle_ != 0) SFileCloseArchive(handle_);
  handle_ = 0;
}

// --- The temporary data folder.

void SetStaleRunRecovery(StaleRunRecovery recovery) { gStaleRunRecovery.store(recovery); }

void KeepTemporaryDataFolder() { gTemporaryFolderKept.store(true); }
bool IsTemporaryDataFolderKept() { return gTemporaryFolderKept.load(); }
int OpenUserTemporaryRootFolder(std::string* path) { return OpenUserTemporaryRoot(path); }

// Makes a further folder beside the process's own one. It is neither locked nor remembered here,
// so the removal at exit does not touch it.
std::string MakeTemporaryDataFolder() {
  std::string rootPath;
  const int root = OpenUserTemporaryRoot(&rootPath);
  if (root < 0) return std::string();
  const std::string name = MakeFolderWithRandomName(root);
  // Saved because close may change errno before the reason is noted.
  const int error = errno;
  close(root);
  if (name.empty()) return NoteTemporaryProblem(rootPath, strerror(error));
  return ToInstallerPath(rootPath + "/" + name) + "\\";
}

// Only records the wish; the folder stays usable until RemoveTemporaryDataFolderIfAsked runs.
void RemoveTemporaryDataFolderAtExit() { gRemoveTemporaryFolder.store(true); }

void RemoveTemporaryDataFolderIfAsked() {
  // The exchange clears the wish as it reads it, so one request leads to one removal at most, even
  // with two callers.
  if (!gRemoveTemporaryFolder.exchange(false)) return;
  std::lock_guard<std::mutex> lock(gTemporaryMutex);
  struct stat info{};
  // The held descriptor tells which folder was really made, and that identity goes to the removal
  // along with the name. Without root, name or a valid descriptor nothing is removed.
  if (gTemporaryRoot < 0 || gTemporaryFolderName == nullptr || fstat(gTemporaryFolderLock, &info) != 0) return;
  Kestrune::Platform::RemoveTreeAt(gTemporaryRoot, gTemporaryFolderName->c_str(), &info);
}

// The string is created once and not freed here, so the returned reference stays valid after the
// lock is released. Callers must still be ready for an empty path.
const std::string& GetTemporaryDataFolder() {
  std::lock_guard<std::mutex> lock(gTemporaryMutex);
  if (gTemporaryFolder == nullptr) gTemporaryFolder = new std::string(MakeOwnTemporaryDataFolder());
  return *gTemporaryFolder;
}

TemporaryDataFolderProblem GetTemporaryDataFolderProblem() {
  std::lock_guard<std::mutex> lock(gProblemMutex);
  return gTemporaryProblem;
}

void SetTemporaryDataFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gTemporaryMutex);
  if (gTemporaryFolder == nullptr) {
    gTemporaryFolder = new std::string(folder);
  } else {
    *gTemporaryFolder = folder;
  }
  // The folder is held as a folder this process made is, so that its removal goes the same way.
  if (gTemporaryRoot >= 0) close(gTemporaryRoot);
  if (gTemporaryFolderLock >= 0) close(gTemporaryFolderLock);
  gTemporaryRoot = gTemporaryFolderLock = -1;
  std::string native = ToNativePath(folder);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  // Splits the path into holder and name: "/tmp/a/b" gives "/tmp/a" and "b". A folder directly
  // below "/" is left without descriptors, and so the removal at exit skips it.
  const size_t cut = native.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return;
  gTemporaryRoot = Kestrune::Platform::OpenPathUnfollowed(native.substr(0, cut), O_RDONLY | O_DIRECTORY, nullptr);
  if (gTemporaryRoot < 0) return;
  if (gTemporaryFolderName == nullptr) gTemporaryFolderName = new std::string();
  *gTemporaryFolderName = native.substr(cut + 1);
  gTemporaryFolderLock =
      Kestrune::Platform::OpenUnfollowed(gTemporaryRoot, gTemporaryFolderName->c_str(), O_RDONLY | O_DIRECTORY, nullptr);
}

// --- Data archives.

InstallerStatus OpenInstallerDataArchive(InstallerDataArchive& archive, int kind, uint32_t flags) {
  const std::string value = DataArchiveValue(kind);
  std::string path;
  // With no archive named in the product data, the path comes from the internal archive symbol and
  // no medium is looked for.
  if (value.empty()) {
    path = GetSymbols().Expand("{InternalArchive}");
  } else {
    const std::string displayName = GetDelimitedField(value.c_str(), ':', 0);
    const std::string volumeName = GetDelimitedField(value.c_str(), ':', 1);
    const std::string relative = GetSymbols().Expand(GetDelimitedField(value.c_str(), ':', 2));
    path = std::string(InstallerMain::GetSourcePath()) + relative;
    // A mounted volume is looked for first, and the user is asked for the medium only when none is
    // found.
    if (IsOnEjectableMediaOrMissing(path)) {
      std::string root = FindEjectableVolume(volumeName.c_str(), relative.c_str());
      if (root.empty()) {
        root = GetFrontEndBridge().RequestMedium(volumeName.c_str(), relative.c_str(), displayName.c_str());
      }
      // No root even after asking means that no medium was supplied, which is reported as a cancel
      // with no text and not as an error.
      if (root.empty()) return InstallerStatus(StatusCanceled, std::string(), InstallerStatus::Action());
      // The medium's relative path comes from the product data: it stays below the medium's root.
      std::string joined;
      if (!Kestrune::File::JoinPathContained(joined, root, relative)) {
        return InstallerStatus(StatusError,
                               FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (VKAArchive::Open)",
                                                     2, ToNativePath(relative).c_str()),
                               InstallerStatus::Action(kActionFileOperation, ""));
      }
      path = joined;
    }
  }
  return archive.OpenFromMemory(path.c_str(), kDataArchivePriority, flags);
}

bool ArchiveHasFile(ArchiveHandle archive, const char* name) {
  return archive != 0 && name != nullptr && SFileFindFile(archive, name, 0, nullptr) != 0;
}

std::string GetInstallerLanguageName() { return GetFrontEndBridge().GetSystemLanguage(); }

// With the product code "AB" this gives "InstallCD\AB"; without a code the plain top folder
// serves.
std::string GetProductInstallCDBase() {
  InstallerProductDefs& defs = GetInstallerProductDefs();
  return defs.Contains("ProductCode") ? defs.Expand("InstallCD\\{ProductCode}") : std::string("InstallCD");
}

// Adds the locale to the base, so "InstallCD\ALL" becomes "InstallCD\ALL\enUS" for the code enUS.
// Without a code the base comes back unchanged, and locale lookups then search the base itself.
std::string GetLocaleBase(const std::string& base) {
  InstallerProductDefs& defs = GetInstallerProductDefs();
  return defs.Contains("LocCode") ? defs.Expand(FormatString("%s\\{LocCode}", base.c_str())) : base;
}

std::string FindInInstallCDFolder(ArchiveHandle archive, const char* name, const std::string& base) {
  const std::string language = GetInstallerLanguageName();
  const std::string locale = GetLocaleBase(base);
  const std::string global = FormatString("%s\\Global", base.c_str());
  // The order is the precedence: locale before global, and within each the language folder before
  // the general one, with the bare base last. The first name present in the archive wins.
  const std::string candidates[] = {
      FormatString("%s\\Unpack\\%s\\%s", locale.c_str(), language.c_str(), name),
      FormatString("%s\\Unpack\\%s", locale.c_str(), name),
      FormatString("%s\\Unpack\\%s\\%s", global.c_str(), language.c_str(), name),
      FormatString("%s\\Unpack\\%s", global.c_str(), name),
      FormatString("%s\\%s", base.c_str(), name),
  };
  for (const std::string& candidate : candidates) {
    if (ArchiveHasFile(archive, candidate.c_str())) return candidate;
  }
  return std::string();
}

// The shared ALL folder is searched through all its candidates before the product's own, so a file
// present in both is taken from ALL.
std::string FindInstallCDFile(ArchiveHandle archive, const char* name) {
  std::string found = FindInInstallCDFolder(archive, name, "InstallCD\\ALL");
  if (!found.empty()) return found;
  return FindInInstallCDFolder(archive, name, GetProductInstallCDBase());
}

InstallerStatus LoadXMLFromInstallerData(XMLParser& parser, ArchiveHandle archive, const char* name, bool optional) {
  std::string path = FindInstallCDFile(archive, name);
  if (path.empty()) {
    // A missing optional file is a success that leaves the parser untouched; callers who need to
    // know whether anything was loaded must look at the parser.
    if (optional) return InstallerStatus();
    // A required file that was not found is still tried under its plain name, so the load supplies
    // the status.
    path = name;
  }
  return parser.LoadXMLFromArchive(archive, path.c_str());
}

// --- The index.

bool ListArchiveFolder(ArchiveHandle archive, const std::string& folder, std::vector<std::string>& names) {
  // The list is emptied first, so callers can reuse one vector for several folders without mixing
  // their names.
  names.clear();
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(archive, folder.c_str(), kEnumerateRecursive | kEnumerateFiles, &enumerator) ||
      enumerator == nullptr) {
    return false;
  }
  char name[1024];
  for (;;) {
    const uint32_t result = SFileEnumeratorNext(enumerator, name, sizeof name);
    if (result != kEnumerateFile) break;
    if (name[0] == '\0') break;
    names.emplace_back(name);
  }
  SFileCloseArchiveEnumerator(enumerator);
  // An empty folder counts as not found, which lets the callers go on to their next choice.
  return !names.empty();
}

void IndexInstallCDFolder(InstallerDataCache& cache, ArchiveHandle archive, const std::string& base) {
  const std::string language = GetInstallerLanguageName();
  const std::string global = FormatString("%s\\Global", base.c_str());
  std::vector<std::string> names;
  const std::string globalRoots[] = {
      FormatString("%s\\Unpack\\%s\\", global.c_str(), language.c_str()),
      FormatString("%s\\Unpack\\", global.c_str()),
      FormatString("%s\\", base.c_str()),
  };
  // Only the first global root that has files is indexed; the more general ones after it are left
  // out, even for names that the chosen root lacks.
  for (const std::string& root : globalRoots) {
    if (ListArchiveFolder(archive, root, names)) {
      cache.AddRoot(root, names);
      break;
    }
  }
  // The locale's files are added after the global ones, so that they take over the names both
  // have.
  const std::string locale = GetLocaleBase(base);
  const std::string languageRoot = FormatString("%s\\Unpack\\%s\\", locale.c_str(), language.c_str());
  if (ListArchiveFolder(archive, languageRoot, names)) {
    cache.AddRoot(languageRoot, names);
    // A language folder with files stands in for the general Unpack folder and the EULA folder,
    // neither of which is indexed then.
    return;
  }
  const std::string unpack = FormatString("%s\\Unpack\\", locale.c_str());
  if (ListArchiveFolder(archive, unpack, names)) cache.AddRoot(unpack, names);
  const std::string eula = FormatString("%s\\EULA\\", locale.c_str());
  if (ListArchiveFolder(archive, eula, names)) cache.AddRoot(eula, names);
}

// Names are kept relative to their root and point to it by position: the third root added gets
// number 2. A name that is indexed already moves to the newer root, so the order of calls sets the
// precedence.
void InstallerDataCache::AddRoot(const std::string& root, const std::vector<std::string>& names) {
  roots_.push_back(root);
  const int number = static_cast<int>(roots_.size() - 1);
  for (const std::string& name : names) index_[name] = number;
}

// Changes the name only when it is known: with "logo.png" indexed under "InstallCD\ALL\", it
// becomes "InstallCD\ALL\logo.png". An unknown name is left as it was.
bool InstallerDataCache::Resolve(std::string& name) {
  const auto found = index_.find(name);
  if (found == index_.end()) return false;
  name.insert(0, roots_[static_cast<size_t>(found->second)]);
  return true;
}

void InstallerDataCache::Build(int kind) {
  InstallerDataArchive archive;
  // An archive that does not open leaves the index empty; the cache still works, but it resolves
  // no names.
  if (OpenInstallerDataArchive(archive, kind, 0).IsError()) return;
  IndexInstallCDFolder(*this, archive.GetHandle(), "InstallCD\\ALL");
  // Indexed second, so the product's files replace those of the same name from ALL.
  IndexInstallCDFolder(*this, archive.GetHandle(), GetProductInstallCDBase());
}

std::string InstallerDataCache::ToArchiveName(const char* path, int resolve) {
  const std::string text = path != nullptr ? path : "";
  size_t cut = 0;
  const std::string& temporary = GetTemporaryDataFolder();
  // The roots and the temporary folder are kept with backslashes, so the text is brought into that
  // form before it is compared.
  const std::string installerText = ToInstallerPath(text);
  if (!temporary.empty() &&
      Kestrune::String::FindI(installerText.c_str(), temporary.c_str(), UINT32_MAX) != nullptr) {
    // The length is cut from the start of the text, so the temporary folder is expected at its
    // beginning.
    cut = temporary.size();
  }
  // The last matching root decides the cut. "InstallCD\ALL\" has 14 characters, so
  // "InstallCD\ALL\click.ogg" is cut to "click.ogg".
  for (const std::string& root : roots_) {
    if (installerText.find(root) != std::string::npos) cut = root.size();
  }
  std::string result = cut < installerText.size() ? installerText.substr(cut) : std::string();
  // Sounds are stored as Ogg but asked for as WAV, so the extension changes before the lookup,
  // which knows only the archived names.
  ReplaceFileExtension(result, "wav", "ogg");
  if (resolve == 1) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Resolve(result);
  }
  return result;
}

// The cache is built on first use and published only when complete, so an exception while building
// leaves the pointer null. The mutex is not recursive: nothing that Build calls may ask for the
// cache.
InstallerDataCache& GetInstallerDataCache() {
  std::lock_guard<std::mutex> lock(gCacheCreationMutex);
  if (gCache == nullptr) {
    auto cache = std::make_unique<InstallerDataCache>();
    cache->Build(kPreloadUIData);
    gCache = cache.release();
  }
  return *gCache;
}

// References handed out by GetInstallerDataCache end here; the next request builds a new cache.
void ReleaseInstallerDataCache() {
  delete gCache;
  gCache = nullptr;
}

// --- Extraction.

void SetOggDecoder(OggDecoder decoder) { gOggDecoder.store(decoder, std::memory_order_release); }

InstallerStatus DecodeOggToWav(const uint8_t* data, uint32_t size, std::vector<uint8_t>& wav) {
  wav.clear();
  const OggDecoder decoder = gOggDecoder.load(std::memory_order_acquire);
  if (decoder == nullptr) {
    return InstallerStatus(StatusError,
                           "Couldn't decompress Ogg data: no decoder is available. {ContactTechSupport} "
                           "(InstallerDecompressOgg)",
                           InstallerStatus::Action());
  }
  return decoder(data, size, wav);
}

InstallerStatus ExtractVKAFile(ArchiveHandle archive, const char* archivedName, const char* destinationPath) {
  InstallerStatus status;
  // Anything already at the destination ends the call with success before the archive is read, so
  // an existing file is not written over.
  if (Kestrune::File::GetPathType(destinationPath) != 0) return status;
  std::vector<uint8_t> bytes;
  status.Update(LoadArchivedFile(archive, archivedName, bytes));
  if (status.IsError()) return status;

  const std::string folder = MakeInstallerPath(destinationPath);
  // The entry has been loaded by now, so one that cannot be read does not leave a new empty folder
  // behind.
  if (!folder.empty() && !Kestrune::File::IsDirectory(folder.c_str()) &&
      !Kestrune::File::CreateDirectory(folder.c_str(), true)) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractVKAFile)",
                                                 ToNativePath(folder).c_str()),
                           InstallerStatus::Action(kActionWriteFailed, ""));
  }

  if (Kestrune::String::EqualI(Kestrune::File::GetExtension(destinationPath), "ogg")) {
    std::string wavPath = destinationPath;
    // Keeps the dot and replaces what follows it: "click.ogg" is cut to "click." and becomes
    // "click.wav". The matched extension ensures that a dot is there.
    wavPath.erase(wavPath.rfind('.') + 1);
    wavPath += "wav";
    if (wavPath.size() >= 1024) {
      return InstallerStatus(StatusError,
                             FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} (ExtractVKAFile)",
                                                   ToNativePath(wavPath).c_str()),
                             InstallerStatus::Action(kActionWriteFailed, ""));
    }
    // Decoded before the file is made, so a sound that does not decode leaves no empty WAV behind.
    std::vector<uint8_t> wav;
    KeepWorstStatus(status, DecodeOggToWav(bytes.data(), static_cast<uint32_t>(bytes.size()), wav));
    if (status.IsError()) return status;
    KeepWorstStatus(status, WriteWholeFile(wavPath, wav));
    return status;
  }
  KeepWorstStatus(status, WriteWholeFile(destinationPath, bytes));
  return status;
}

InstallerStatus ExtractArchiveFolder(ArchiveHandle archive, const char* folder, const char* destinationFolder) {
  InstallerStatus status;
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(archive, folder, kEnumerateRecursive | kEnumerateFiles, &enumerator) ||
      enumerator == nullptr) {
    char archiveName[1024] = "";
    if (!SFileGetArchiveName(archive, archiveName, sizeof archiveName)) archiveName[0] = '\0';
    return InstallerStatus(
        FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (VKAEnumerator::Open)",
                              ToNativePath(archiveName).c_str()));
  }
  char name[1024];
  // Warnings let the extraction go on; the first status worse than a warning ends it, and files
  // written so far stay.
  while (status.code <= StatusWarning) {
    const uint32_t result = SFileEnumeratorNext(enumerator, name, sizeof name);
    if (result != kEnumerateFile || name[0] == '\0') break;
    // Entry names come from the archive: they are joined under the destination and never leave it.
    std::string destination;
    if (!Kestrune::File::JoinPathContained(destination, destinationFolder, name)) {
      KeepWorstStatus(status, InstallerStatus(StatusError,
                                              FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} "
                                                                    "(ExtractArchiveFolder)",
                                                                    ToNativePath(name).c_str()),
                                              InstallerStatus::Action(kActionWriteFailed, "")));
      break;
    }
    // The folder and the entry name are joined without a separator, so the folder must end with
    // its own: "InstallCD\ALL\" and "logo.png" make the archived name.
    const std::string archived = FormatString("%s%s", folder, name);
    KeepWorstStatus(status, ExtractVKAFile(archive, archived.c_str(), destination.c_str()));
  }
  SFileCloseArchiveEnumerator(enumerator);
  return status;
}

InstallerStatus ExtractFromInstallerData(const char* name, bool folder, int kind) {
  // Any kind other than the two UI ones means the installer data archive, and only there is a name
  // remembered, so that asking for it again returns without opening the archive.
  const bool installerData = kind != kPreloadUIData && kind != kMainUIData;
  if (installerData && ExtractedNames().count(name) != 0) return InstallerStatus();
  InstallerDataArchive archive;
  InstallerStatus status = OpenInstallerDataArchive(archive, kind, 0);
  if (status.IsError()) return status;
  if (installerData) ExtractedNames().insert(name);
  const std::string& temporary = GetTemporaryDataFolder();
  // Entries keep their place relative to the given folder, so the folder's own name does not
  // appear below the temporary one.
  if (folder) return ExtractArchiveFolder(archive.GetHandle(), name, temporary.c_str());

  // The full archive name selects the entry, while the name without its root selects the target:
  // "InstallCD\ALL\click.wav" reads "InstallCD\ALL\click.ogg" and aims at "click.ogg" in the
  // temporary folder, which ExtractVKAFile then writes as "click.wav".
  std::string archived = name;
  ReplaceFileExtension(archived, "wav", "ogg");
  const std::string relative = GetInstallerDataCache().ToArchiveName(archived.c_str(), 0);
  std::string destination;
  if (!Kestrune::File::JoinPathContained(destination, temporary, relative)) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} (ExtractFromInstallerData)",
                                                 ToNativePath(relative).c_str()),
                           InstallerStatus::Action(kActionWriteFailed, ""));
  }
  return ExtractVKAFile(archive.GetHandle(), archived.c_str(), destination.c_str());
}

InstallerStatus ExtractInstallerDataFile(const char* name) {
  InstallerStatus status;
  const std::string& temporary = GetTemporaryDataFolder();
  const std::string installerName = ToInstallerPath(name);
  std::string target;
  // A name that already lies in the temporary folder is the target as it stands; joining it again
  // would double the folder.
  if (!temporary.empty() &&
      Kestrune::String::FindI(installerName.c_str(), temporary.c_str(), UINT32_MAX) != nullptr) {
    target = name;
  } else if (!Kestrune::File::JoinPathContained(target, temporary, installerName)) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} (ExtractInstallerDataFile)",
                                                 ToNativePath(name).c_str()),
                           InstallerStatus::Action(kActionWriteFailed, ""));
  }
  // A target that does not fit the path room is refused, never cut (a cut path could name another file).
  if (target.size() > 1024) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("{CouldntCreateFile%s} {ContactTechSupport} (ExtractInstallerDataFile)",
                                                 ToNativePath(name).c_str()),
                           InstallerStatus::Action(kActionWriteFailed, ""));
  }
  // Already extracted, so no archive needs to be opened and no medium asked for.
  if (Kestrune::File::GetPathType(target.c_str()) != 0) return status;

  // Opened only to learn whether the archive can be had. A result above StatusInfo ends the
  // request with that status instead of a later extraction error.
  InstallerDataArchive check;
  status.Update(OpenInstallerDataArchive(check, kPreloadUIData, 0));
  if (status.code > StatusInfo) return status;
  // Here the plain name gains its root from the index, so the extraction below gets a full archive
  // name.
  const std::string relative = GetInstallerDataCache().ToArchiveName(name, 1);
  status.Update(ExtractFromInstallerData(relative.c_str(), false, kPreloadUIData));
  if (status.IsError()) {
    // The main UI archive is the second source. Its result is taken over only when it is good;
    // otherwise the first error remains the answer.
    const InstallerStatus second = ExtractFromInstallerData(relative.c_str(), false, kMainUIData);
    if (second.code <= StatusInfo) status.Update(second);
  }
  return status;
}

std::string LocateInstallerDataFile(const char* name, InstallerStatus& status) {
  status.Update(ExtractInstallerDataFile(name));
  if (status.IsError()) return std::string();
  const std::string language = GetInstallerLanguageName();
  const char* application = InstallerMain::GetApplicationPath();
  const std::string& temporary = GetTemporaryDataFolder();
  // Files beside the application come before extracted ones, and a language folder comes before
  // the general folder in both places.
  const std::string candidates[] = {
      FormatString("%s%s/%s", application, language.c_str(), name),
      FormatString("%s%s", application, name),
      FormatString("%s%s/%s", temporary.c_str(), language.c_str(), name),
      temporary + name,
  };
  for (const std::string& candidate : candidates) {
    if (Kestrune::File::IsFile(candidate.c_str())) {
      // Only the chosen file is checked, and a difference in case warns without changing the
      // result.
      CheckFilenameCase(name, candidate);
      return ToNativePath(candidate);
    }
  }
  // When no candidate is a file, the name comes back unchanged and the status holds no error, so a
  // caller cannot take the result as proof that the file exists.
  return name;
}

void CheckFilenameCase(const char* name, const std::string& foundPath) {
  if (gFilenameCaseWarningsSkipped.load(std::memory_order_acquire)) return;
  char slashPath[1024];
  Kestrune::File::ToSlashPath(foundPath.c_str(), slashPath, sizeof slashPath);
  // The spelling the file layer found for the path asked for (which on a case-sensitive disk may
  // exist only in other letter case), compared with the name asked for.
  std::string found;
  // Without a spelling found on disk there is nothing to compare, so the check ends silently.
  if (!Kestrune::File::Posix::ResolveCase(slashPath, &found, false)) return;
  const size_t nameLength = strlen(name);
  if (found.size() < nameLength) return;
  // Only the end of the path that corresponds to the requested name is compared, so the case of
  // the folders above it does not matter.
  const char* tail = found.c_str() + (found.size() - nameLength);
  bool differs = false;
  // Both kinds of slash count as equal: "Art\Logo.png" against a path ending in "art/Logo.png"
  // differs at the first letter, not at the slash.
  for (size_t i = 0; i < nameLength; ++i) {
    const char a = name[i] == '\\' ? '/' : name[i];
    const char b = tail[i] == '\\' ? '/' : tail[i];
    if (a != b) {
      differs = true;
      break;
    }
  }
  if (!differs) return;
  const InstallerStatus warning(
      StatusWarning,
      FormatString("A problem with filename case has been detected. The data references a file named \"%s\", but "
                   "the actual filename is \"%s\".",
                   name, ToInstallerPath(tail).c_str()),
      InstallerStatus::Action());
  const std::string title = FormatLocalizedString("{UnableToLoadData}");
  const std::string ok = FormatLocalizedString("{OK}");
  // Answer 2 is the second button, "Skip Warnings", which silences this check for later files too.
  if (ShowStatusMessages({warning}, title.c_str(), ok.c_str(), "Skip Warnings", 1) == 2) {
    gFilenameCaseWarningsSkipped.store(true, std::memory_order_release);
  }
}

// Forgets extracted names, the skipped warnings and the cache, but not the temporary folder, which
// has its own setter for tests.
void ResetInstallerDataForTesting() {
  ExtractedNames().clear();
  gFilenameCaseWarningsSkipped.store(false, std::memory_order_release);
  ReleaseInstallerDataCache();
}
