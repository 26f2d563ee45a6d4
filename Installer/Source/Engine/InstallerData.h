// Where the installer finds its own data files (the file list, notes pages, install-log templates,
// symbol tables, sounds): the per-run temporary data folder, the installer's data archives (named by
// the product data, on the source folder or an install medium, else the internal archive), the
// "InstallCD" tree inside them with its direct lookup and the index of the preload UI data archive, and
// the extraction of archived data files into the temporary data folder.
//
// Paths come in two forms: the installer form with '\\' separators and the native form with '/'.
// Archive entry names always use '\\'.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/XMLParser.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

// The selector of a data archive; any other value behaves as kInstallerData.
enum InstallerDataKind : int {
  kPreloadUIData = 1,
  kMainUIData = 2,
  kInstallerData = 3,
};

// An archive the caller owns: closed when the object goes away.
class InstallerDataArchive {
 public:
  InstallerDataArchive() = default;
  ~InstallerDataArchive() { Close(); }
  InstallerDataArchive(const InstallerDataArchive&) = delete;
  InstallerDataArchive& operator=(const InstallerDataArchive&) = delete;

  // Opens the archive at path as one of the install medium: its file is read through the medium's file
  // layers and never opened for writing, so read-only media (discs, disc images, read-only shares,
  // another user's files) open too. A folder opens as a folder archive. The message of a failure names
  // the library's error and the path.
  InstallerStatus OpenFromMemory(const char* path, int32_t priority, uint32_t flags);
  void Close();
  bool IsOpen() const { return handle_ != 0; }
  ArchiveHandle GetHandle() const { return handle_; }

 private:
  ArchiveHandle handle_ = 0;
};

// --- The temporary data folder.

// The per-run temporary data folder in installer form, ending in '\\'. Made on the first call with a
// fresh random name (mode 0700, made through the descriptor of the folder that holds it) below the
// user's own folder "<state folder>/Kestrune Installer" (itself 0700, owned by the user, reached without
// following another user's link); an existing folder is never adopted. Empty when it cannot be made
// (start-up then fails). Later calls return the same string. The first call also removes the folders
// that killed runs left there: this process holds its own folder locked while it runs, and a folder
// that nobody holds locked is stale.
const std::string& GetTemporaryDataFolder();
// Why the temporary data folder could not be made (empty while it could): the folder it was to go in
// and the reason, for the start-up's message.
struct TemporaryDataFolderProblem {
  std::string folder;
  std::string why;
};
TemporaryDataFolderProblem GetTemporaryDataFolderProblem();
// What a killed run left in its temporary data folder (native form, no trailing '/') is handed to the
// recovery before the folder is removed; false keeps the folder for a later attempt. None by default.
using StaleRunRecovery = bool (*)(const std::string& folder);
void SetStaleRunRecovery(StaleRunRecovery recovery);
// Keeps the temporary data folder when the process ends (the end of the run then leaves it), so that
// the next start hands what is in it to the recovery: a commit journal that this run could not bring
// to an end.
void KeepTemporaryDataFolder();
bool IsTemporaryDataFolderKept();
// The user's own folder that holds the temporary data folders, made 0700 when missing and reached
// without following a link another user may have made: its descriptor (the caller closes it), -1 when
// it is no private folder of this user; *path gets its native path (no trailing '/').
int OpenUserTemporaryRootFolder(std::string* path);
// Makes a new temporary data folder as described above (each call a new one); empty on failure.
std::string MakeTemporaryDataFolder();
// Asks for the process's temporary data folder to be removed at the end of the run
// (RemoveTemporaryDataFolderIfAsked, called by DeletePathsRegisteredAtExit): it is removed through the
// descriptor of the folder that holds it, entering no link, and only while its name still shows the
// folder this process made.
void RemoveTemporaryDataFolderAtExit();
void RemoveTemporaryDataFolderIfAsked();
// Replaces the folder that GetTemporaryDataFolder returns (tests; installer form with a trailing '\\').
void SetTemporaryDataFolderForTesting(const std::string& folder);

// --- Data archives.

// Opens the data archive of the kind: the product data's "MacOS_PreloadUIData", "MacOS_MainUIData" or
// "MacOS_InstallerData" ("display name:volume name:relative path"), looked for below the source path
// and else on a mounted ejectable medium of that name (the user is asked to insert it); the internal
// archive ("{InternalArchive}") when no key applies. Cancelled (code 4, empty message) when the user
// does not insert the medium.
InstallerStatus OpenInstallerDataArchive(InstallerDataArchive& archive, int kind, uint32_t flags);

// Whether the archive holds an entry of that name.
bool ArchiveHasFile(ArchiveHandle archive, const char* name);

// The language folder name of the data ("English" when the bundle names none).
std::string GetInstallerLanguageName();
// The product base of the InstallCD tree: "InstallCD\\{ProductCode}" expanded through the product
// definitions when they define "ProductCode", else "InstallCD".
std::string GetProductInstallCDBase();
// The locale base of a base: base + "\\{LocCode}" expanded when the product definitions define
// "LocCode", else the base.
std::string GetLocaleBase(const std::string& base);

// The archive name of the file in the InstallCD tree ("InstallCD\\ALL" first, then the product base),
// or "".
std::string FindInstallCDFile(ArchiveHandle archive, const char* name);
// The archive name of the file below one base folder (locale folders before Global folders), or "".
std::string FindInInstallCDFolder(ArchiveHandle archive, const char* name, const std::string& base);

// Parses a named data file of the archive's InstallCD tree with the parser. An optional name found
// nowhere is a success without any event; otherwise the bare name is opened in the archive.
InstallerStatus LoadXMLFromInstallerData(XMLParser& parser, ArchiveHandle archive, const char* name, bool optional);

// The index of the preload UI data archive: for each data file (named below its root), the root that
// holds it. Roots added later win.
class InstallerDataCache {
 public:
  InstallerDataCache() = default;
  InstallerDataCache(const InstallerDataCache&) = delete;
  InstallerDataCache& operator=(const InstallerDataCache&) = delete;

  // The archive-relative name of a path: a leading temporary data folder or index root is dropped, the
  // result is in installer form and a "wav" extension becomes "ogg"; resolve 1 also puts the root that
  // holds the name in front of it.
  std::string ToArchiveName(const char* path, int resolve);
  void AddRoot(const std::string& root, const std::vector<std::string>& names);
  // Puts the root of the name in front of it when the index knows it.
  bool Resolve(std::string& name);
  // Indexes the InstallCD tree of the data archive of the kind; an archive that does not open leaves
  // the index empty.
  void Build(int kind);

  const std::vector<std::string>& GetRoots() const { return roots_; }

 private:
  std::vector<std::string> roots_;
  std::map<std::string, int> index_;
  std::recursive_mutex mutex_;
};

// Indexes one base of the archive into the cache.
void IndexInstallCDFolder(InstallerDataCache& cache, ArchiveHandle archive, const std::string& base);
// Lists the files at every depth below the folder (names relative to it); true when there are any.
bool ListArchiveFolder(ArchiveHandle archive, const std::string& folder, std::vector<std::string>& names);

// The process's cache, built from the preload UI data archive on first use.
InstallerDataCache& GetInstallerDataCache();
// Frees the cache (at termination, once no thread uses it); a later call builds a new one.
void ReleaseInstallerDataCache();

// --- Extraction.

// Decodes Ogg Vorbis data held in memory into a whole WAV file image. Installed by the repack
// pipeline, which owns the decoder; without one every decode fails.
using OggDecoder = InstallerStatus (*)(const uint8_t* data, uint32_t size, std::vector<uint8_t>& wav);
void SetOggDecoder(OggDecoder decoder);
InstallerStatus DecodeOggToWav(const uint8_t* data, uint32_t size, std::vector<uint8_t>& wav);

// The native path of the data file: the copy in the application's language folder, beside the
// application, in the temporary data folder's language folder or in the temporary data folder (after
// extracting it there); "" when the extraction failed (status tells why); the name unchanged when no
// copy exists.
std::string LocateInstallerDataFile(const char* name, InstallerStatus& status);
// Makes sure the file has been extracted into the temporary data folder (from the preload UI data
// archive, else the main UI data archive).
InstallerStatus ExtractInstallerDataFile(const char* name);
// Extracts one file, or every file below an archive folder, of the data archive of the kind into the
// temporary data folder.
InstallerStatus ExtractFromInstallerData(const char* name, bool folder, int kind);
// Extracts every file below the archive folder into the destination folder (entry names are joined
// under it and never leave it).
InstallerStatus ExtractArchiveFolder(ArchiveHandle archive, const char* folder, const char* destinationFolder);
// Extracts one archived file to the destination; an existing destination is kept. An Ogg entry is
// written as a WAV file of the same name with the extension "wav". A destination that could not be
// written whole is removed, so it is extracted again next time.
InstallerStatus ExtractVKAFile(ArchiveHandle archive, const char* archivedName, const char* destinationPath);
// Warns when the name differs in letter case from the file found on disk, until the user chooses
// "Skip Warnings".
void CheckFilenameCase(const char* name, const std::string& foundPath);

// Forgets the extracted names and the skipped warnings (tests).
void ResetInstallerDataForTesting();
