// The archive scope of the file list: "archive" opens an archive for the operations inside it
// (OpenArchive) and its end closes it again (CloseArchive).
//
// Both act only while the executing phase runs: OpenArchive finds the archive file under its origin
// folder, opens it, verifies its strong signature when asked, narrows it to a view when one is named and
// pushes it on one of the eight data channels of the installer state; CloseArchive pops and closes the
// newest archive over all channels. Archives get sequence numbers above 6000 in file order, which are
// also their search priority.
//
// A scope whose archive did not open (an optional archive, or a failed one inside a non-fatal block)
// pushes an empty entry instead, so that its end removes that entry and never the archive of an
// enclosing scope. An archive whose signature does not verify is closed and never pushed, unless the
// "weaksignaturecheck" option asks to go on with a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

class IOUnit;

class OpenArchive : public FileOperation {
 public:
  enum Origin : int32_t {
    kOriginSource = 0,
    kOriginTarget = 1,
    kOriginInstaller = 2,
    kOriginBundle = 3,
    kOriginRoot = 4
  };

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<OpenArchive>& GetAttributeParser();

  InstallerStatus SetOrigin(const char* value);
  InstallerStatus SetPath(const char* value);
  InstallerStatus SetChannel(const char* value);
  InstallerStatus SetSignature(const char* value);
  InstallerStatus SetView(const char* value);
  InstallerStatus SetOptional(const char* value);

  InstallerStatus Validate() override;
  // As Execute, but an archive below the target folder is optional here.
  InstallerStatus Preload() override;
  // Opens, verifies and pushes the archive, once no job queued before it will still look an input up
  // in the channels' archives (the new archive must not change what those find). The other jobs queued
  // before it run on: a later operation that waits (closing a scope, a target) reads their statuses.
  InstallerStatus Execute() override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }

  // "ab01..." -> bytes: two characters per byte (an odd last character is ignored); a pair that is not
  // hexadecimal gives 0.
  static std::vector<uint8_t> ReadHexField(const std::string& text);

  std::string path;
  std::string view;
  int32_t origin = kOriginSource;
  uint32_t channel = 0;
  bool checkSignature = false;
  bool optional = false;
  std::vector<uint8_t> keyModulus;
  std::vector<uint8_t> keyExponent;
  std::string signatureText;

 private:
  InstallerStatus Open(bool asOptional);
  // The folder the origin names (installer form); false when the origin is unknown.
  bool GetOriginFolder(std::string& folder) const;
  // The scope's failure: an empty entry keeps the scope balanced, then the status.
  InstallerStatus Fail(const InstallerStatus& status);
};

class CloseArchive : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op);
  ~CloseArchive() override;

  InstallerStatus Validate() override;
  // Pops like Execute; while downloads wait in the background queue the archive file stays referenced
  // in heldFile.
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;

  // A reference to the archive file kept for downloads still under way; released with the operation.
  IOUnit* heldFile = nullptr;
};
