// The lists a patch archive carries beside "patch.cmd": which files the patch patches and deletes
// ("patch.lst"), which exist only with an add-on generation, which come from a channel's base archive
// ("revert.lst"), which lie loose on disk ("hdfiles.lst"), which may fail ("optional.lst"), and the
// paths the patch deletes ("delete.lst"). The readers fill the compiler's tables from them.
//
// Every path of a list is outside input that is later joined to the install or uninstall folder, so
// each is checked when it is read: an absolute path, a drive prefix, a ".." component, a NUL, a
// control character or text that is not UTF-8 fails the compile with the list, its archive and the
// line named.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

namespace PatchCompiler {

// Where the list readers take their text and the sizes of patch data from.
class ListLoader {
 public:
  virtual ~ListLoader() = default;
  // The named list whole; an error status when it is missing or cannot be read.
  virtual InstallerStatus Load(const char* name, std::string& text) = 0;
  // The size of the named patch data, looked up across the open archives; 0 when it does not open.
  virtual uint32_t GetPatchDataSize(const std::string& name) = 0;
  // The patch archive the records remember as theirs (null for none).
  virtual const void* GetListArchive() const = 0;
  // The archive's name for messages.
  virtual std::string GetArchiveName() const = 0;
};

// The lists of one open patch archive (archive 0: the first of all open archives holding the name).
class ArchiveListLoader : public ListLoader {
 public:
  explicit ArchiveListLoader(ArchiveHandle archive) : archive_(archive) {}
  InstallerStatus Load(const char* name, std::string& text) override;
  uint32_t GetPatchDataSize(const std::string& name) override;
  const void* GetListArchive() const override;
  std::string GetArchiveName() const override;

 private:
  ArchiveHandle archive_;
};

// Lists held in memory, for tests and fuzzing. A list that is not set is missing.
class MemoryListLoader : public ListLoader {
 public:
  explicit MemoryListLoader(std::string archiveName = "memory") : archiveName_(std::move(archiveName)) {}
  void SetList(const std::string& name, std::string text) { lists_[name] = std::move(text); }
  void SetPatchDataSize(const std::string& name, uint32_t size) { sizes_[name] = size; }
  InstallerStatus Load(const char* name, std::string& text) override;
  uint32_t GetPatchDataSize(const std::string& name) override;
  const void* GetListArchive() const override { return this; }
  std::string GetArchiveName() const override { return archiveName_; }

 private:
  std::string archiveName_;
  std::map<std::string, std::string> lists_;
  std::map<std::string, uint32_t> sizes_;
};

// The index-th ';' field of a list line (from 0), NUL bytes kept; empty when the line has fewer.
std::string GetListField(const std::string& line, int index);

// Whether a list path may be joined under a root: relative, no drive prefix, no "..", no NUL, valid
// UTF-8 without control characters, and at least one component.
bool IsContainedListPath(const std::string& path);

// Runs the five readers in order, stopping at the first error.
InstallerStatus ReadPatchLists(int addOnLevel, PatchFileTable& table, HdFileSet& hdFiles,
                               UninstallFolderNames& uninstallNames, ListLoader& loader);
InstallerStatus ReadPatchLists(int addOnLevel, PatchFileTable& table, HdFileSet& hdFiles,
                               UninstallFolderNames& uninstallNames, ArchiveHandle archive);

// "patch.lst": patch lines and delete lines become records.
InstallerStatus ReadPatchList(PatchFileTable& table, ListLoader& loader);
// The add-on lists above the level remove the records of the files they name.
InstallerStatus ApplyAddOnLists(int addOnLevel, PatchFileTable& table, ListLoader& loader);
// "revert.lst": records whose unpatched copy comes from the channel's base archive.
InstallerStatus ReadRevertList(PatchFileTable& table, ListLoader& loader);
// "hdfiles.lst": loose files on disk, and those of them in the uninstall folder.
InstallerStatus ReadHdFilesList(PatchFileTable& table, HdFileSet& hdFiles, UninstallFolderNames& uninstallNames,
                                ListLoader& loader);
// "optional.lst": disk files whose patching may fail.
InstallerStatus ReadOptionalList(PatchFileTable& table, ListLoader& loader);

// "delete.lst": one path per line (a folder after "F:"), appended to the list as written.
InstallerStatus ReadDeleteList(std::vector<std::string>& list, ListLoader& loader);
// The same, loaded from the first open archive that holds it.
InstallerStatus ReadDeleteList(std::vector<std::string>& list);

}  // namespace PatchCompiler
