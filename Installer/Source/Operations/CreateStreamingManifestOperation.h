// The create_streaming_manifest element: writes the product's streaming manifest (the ".mfil" text of
// the streaming manifest builder) to a file below the target path.
//
// The text is built once per process from the product data: "{ProductLocaleCode}", the version
// service "{VRAX}" and the version "{VRAXVersionCode}" ("1" when the product data has no such key).
// The records {LoF, locale} and {Velm, Win} are posted to the version service, whose answer for the
// first names the server configuration; the first successful build is kept for every later call. The
// same text serves start-up, which writes "Installer.mfil" when the source folder has none and the
// product data has "VRAX" (the engine reaches Execute and WriteManifestFile through its streaming
// manifest calls, which this library installs).
#pragma once

#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

class CreateStreamingManifest : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<CreateStreamingManifest>& GetAttributeParser();

  // The process-wide text when it is built already; otherwise builds it. A failed post gives an error
  // and leaves text as it was.
  static InstallerStatus Execute(std::string& text);
  // Writes the text to the file at path (created and closed first when create is set) and cuts the
  // file at the text's end, so no byte of a longer earlier file stays behind.
  static InstallerStatus WriteManifestFile(const std::string& path, const std::string& text, bool create);
  // Why the last build failed to fetch a part of the text (the version service's answer, the server
  // configuration): a sentence that names it, its server and the cause; empty when nothing failed.
  static std::string Failure();
  // Forgets the process-wide text (tests).
  static void ResetTextForTesting();

  InstallerStatus SetPath(const char* value);
  InstallerStatus SetOptional(const char* value);
  InstallerStatus SetConflict(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  std::string path;
  bool optional = false;
  UninstallInfo uninstall;
  ConflictResolution conflict;

 private:
  // The target path joined with the path field; an error when it would leave the target folder.
  InstallerStatus BuildFullPath(std::string& out) const;
};
