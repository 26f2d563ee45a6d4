// FileListParser: reads the install file list ("InstallerFileList.xml") and appends one FileOperation
// per operation to an OperationList, in document order. Nothing is executed here.
//
// Elements are operations (handed to the factory registered for their tag), scopes (an open operation
// at the start tag and a close operation at the end tag), conditions and datasets (which decide whether
// the elements inside them take effect), directives that act while the list is read ("replace" defines
// a file-list symbol, "reuse_archive" and "patch_archive" open archives), and deprecated elements
// ("move", "copy", "extract") rewritten into current operations with a warning.
//
// Paths in the file list come from outside: the archive paths of "reuse_archive" and "patch_archive"
// are joined under their folder with the contained join, which refuses absolute names and "..".
#pragma once

#include <cstdint>

#include "Engine/ConditionScopes.h"
#include "Engine/OperationList.h"
#include "Foundation/XMLParser.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
 public:
  explicit FileListParser(OperationList* operations);
  ~FileListParser() override;

  InstallerStatus StartDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* text, int32_t length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;

  // The element takes effect: no enclosing condition is false and the dataset scope is active.
  bool TakesEffect() const { return !IsSkipping() && !IsInactive(); }

  // Creates the operation registered for the tag (its open factory, or with close its close factory)
  // and appends it, whatever status the factory gives with it. A factory that gives neither an
  // operation nor a warning or error yields the unknown-parse error with the line number.
  InstallerStatus CreateOp(const char* tag, bool close, const char** attributes);

  // "replace": defines a file-list symbol for the rest of the load.
  InstallerStatus CreateSymbol(const char** attributes);
  // "reuse_archive": opens an archive of the existing installation (below "{OriginalInstallPath}").
  InstallerStatus ReuseArchive(const char** attributes);
  // "patch_archive": opens an archive of patches (below the source folder) and reads its patch list.
  InstallerStatus PatchArchive(const char** attributes);
  // "move": a delete of the source, then a file repack target around a repack of it.
  InstallerStatus SynthesizeMoveOp(const char** attributes);
  // "copy" and "extract": a file repack target around a repack.
  InstallerStatus SynthesizeCopyOp(const char** attributes);

  // The start and end of "install" (with the uninstall-data epilogue) and "multipass_install".
  InstallerStatus StartInstall(const char** attributes, bool withPass);
  InstallerStatus EndInstall(bool withEpilogue);

 private:
  OperationList* operations_;
  // Open "repack_into" scopes, the refused inner ones included.
  uint32_t repackIntoDepth_ = 0;
};

// Read the file list from a file on disk, or from an entry of an open archive, into operations. Both
// first revert the file-list symbols to their defaults, so that symbols of an earlier load are gone.
// The result is the worst status of the load; operations appended before a failure stay in the list.
InstallerStatus ParseFileListFromFile(const char* path, OperationList& operations);
InstallerStatus ParseFileListFromArchive(ArchiveHandle archive, const char* name, OperationList& operations);
