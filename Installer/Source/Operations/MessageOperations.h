// The elements that carry a text for the user:
//
//   log       Installer::Log: a line of the HTML install log, while the file list is validated
//   warn      Warn: a warning of the validation, kept in the error list shown at the end
//   flunk     Flunk: an error that stops the validation, so the file list fails to load
//   progress  ProgressMessage: a text on the progress sheet once the install jobs queued before it have
//             finished; the executing phase does not wait for them there
//
// The texts are expanded once, when the file list is parsed.
#pragma once

#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class Message : public FileOperation {
 public:
  // The one table of log, warn and flunk: message calls the subclass's own SetMessage.
  static const AttributeParser<Message>& GetAttributeParser();

  virtual InstallerStatus SetMessage(const char* value) = 0;

  // A copy of the stored status: success when no message was given.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  InstallerStatus status;
};

namespace Installer {
class Log : public Message {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  InstallerStatus SetMessage(const char* value) override;
};
}  // namespace Installer

class Warn : public Message {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  InstallerStatus SetMessage(const char* value) override;
};

class Flunk : public Message {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  InstallerStatus SetMessage(const char* value) override;
};

class ProgressMessage : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<ProgressMessage>& GetAttributeParser();

  InstallerStatus SetMessage(const char* value);

  InstallerStatus Validate() override;
  // Posts the text to the progress sheet (which does not wait) once every install job queued before
  // it has ended, and succeeds at once: the executing phase goes on queueing the operations after it
  // meanwhile. A text whose jobs failed is not shown.
  InstallerStatus Execute() override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }

  std::string message;
};
