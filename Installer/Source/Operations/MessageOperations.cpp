/*
 * Turns message elements into statuses or progress text. Log, Warn and Flunk build a status while
 * their attributes are parsed, and the shared Message::Validate returns it, so their messages come
 * out during validation and Execute has nothing left to do. ProgressMessage works the other way
 * round: it validates without a message and passes its text to the engine in Execute.
 */
#include "Operations/MessageOperations.h"

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Operations/OperationAttributes.h"

namespace {

// Makes the object, hands it to the caller at once and applies the attributes through the shared table.
template <class T>
InstallerStatus CreateMessage(FileOperation*& op, FileOperationAttributes attributes) {
  T* object = new T();
  op = object;
  return Message::GetAttributeParser().Parse(object, attributes);
}

// The stored status takes the expanded text with the code; the Action only while it is still none.
InstallerStatus StoreMessage(InstallerStatus& status, const char* value, int code, const InstallerStatus::Action& action) {
  std::string text;
  SetTextAttribute(text, value);
  status.Update(InstallerStatus(code, text, action));
  // The parser gets success even when the stored status is an error: storing the text worked, and
  // the code takes effect when Validate returns the status.
  return InstallerStatus();
}

}  // namespace

const AttributeParser<Message>& Message::GetAttributeParser() {
  // The pointer names the base method, but a call through it reaches the override of the actual
  // class, so one table serves Log, Warn and Flunk.
  static const AttributeParser<Message> table{{"message", &Message::SetMessage}};
  return table;
}

InstallerStatus Message::Validate() { return status; }
InstallerStatus Message::Execute() { return InstallerStatus(); }

InstallerStatus Installer::Log::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateMessage<Installer::Log>(op, attributes);
}
InstallerStatus Installer::Log::SetMessage(const char* value) {
  return StoreMessage(status, value, StatusInfo, InstallerStatus::Action::None());
}

InstallerStatus Warn::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateMessage<Warn>(op, attributes);
}
InstallerStatus Warn::SetMessage(const char* value) {
  return StoreMessage(status, value, StatusWarning, InstallerStatus::Action::None());
}

InstallerStatus Flunk::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateMessage<Flunk>(op, attributes);
}
InstallerStatus Flunk::SetMessage(const char* value) {
  // Unlike Log and Warn, this carries an Action, the same generic error that other operations
  // attach to their validation errors.
  return StoreMessage(status, value, StatusError, InstallerStatus::Action(kActionGenericError, ""));
}

InstallerStatus ProgressMessage::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<ProgressMessage>(op, attributes);
}

const AttributeParser<ProgressMessage>& ProgressMessage::GetAttributeParser() {
  // A table of its own, because this setter keeps plain text in message and builds no status.
  static const AttributeParser<ProgressMessage> table{{"message", &ProgressMessage::SetMessage}};
  return table;
}

InstallerStatus ProgressMessage::SetMessage(const char* value) { return SetTextAttribute(message, value); }
InstallerStatus ProgressMessage::Validate() { return InstallerStatus(); }

InstallerStatus ProgressMessage::Execute() {
  // The text reaches the engine only when the executing phase gets to this element, not during
  // validation.
  GetInstallerEngine().ShowProgressTextAfterQueuedJobs(message);
  return InstallerStatus();
}

namespace {
// These elements register no closing factory, since they bracket no other operations.
const FileOperationRegistration registerLog("log", &Installer::Log::Create);
const FileOperationRegistration registerWarn("warn", &Warn::Create);
const FileOperationRegistration registerFlunk("flunk", &Flunk::Create);
const FileOperationRegistration registerProgress("progress", &ProgressMessage::Create);
}  // namespace
