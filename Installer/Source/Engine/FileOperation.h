// FileOperation: the interface of every operation of the install script (one class per file-list tag).
//
// The operation list owns the objects and drives them through the phases in file order: validate,
// calculate disk space and install durations, conflict check, preflight, execute, postflight. Every
// phase operation returns an InstallerStatus; only the operation list calls them.
//
// The operation classes live in the libraries above the engine. They make themselves known to the
// file-list parser through the factory table below: each library fills it from static registration
// objects (FileOperationRegistration), keyed by the element's tag, so the engine never names a class of
// a higher library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

// Execution flags (FileOperation::GetExecutionFlags): what the executing phase waits for.
enum FileOperationExecutionFlags : int {
  // Not a wait: the operation queues install jobs whose statuses are collected by a later wait.
  ExecutionFlagNoWait = 1,
  // Before Execute, wait until every outstanding install job has finished and take their worst status.
  ExecutionFlagWaitBefore = 2,
  // After Execute, while the status is still 2 or less, wait likewise.
  ExecutionFlagWaitAfter = 4,
};

class FileOperation {
 public:
  FileOperation() = default;
  FileOperation(const FileOperation&) = delete;
  FileOperation& operator=(const FileOperation&) = delete;
  virtual ~FileOperation();

  virtual InstallerStatus Validate() = 0;
  // Sets weight (a relative cost) and diskSize (bytes added to the install). Base: success, sets nothing.
  virtual InstallerStatus CalculateDiskSpaceAndInstallDuration();
  // Registers the paths the operation writes or removes with the conflict manager. Base: success.
  virtual InstallerStatus ConflictCheck();
  virtual InstallerStatus Preflight();
  // No phase calls it; scope classes give it the body of their other phase operations. Base: success.
  virtual InstallerStatus Preload();
  // Pushes the sub-range [p, p + weight) of the progress-range stack, p being its running position,
  // sets pushed to true and moves the running position to p + weight. The phase pops the range after
  // the operation's step when pushed is true. Operations whose progress comes from their install jobs
  // override it with one that does nothing (pushed stays false).
  virtual void AdvanceProgress(bool& pushed);
  // Adds 1 to the executed-operation counter of the installer state. No phase calls it.
  virtual void CountOperation();
  virtual InstallerStatus Execute() = 0;
  virtual InstallerStatus Postflight();
  // A set of FileOperationExecutionFlags. Base: ExecutionFlagWaitBefore.
  virtual int GetExecutionFlags();

  // Share of each progress phase: a relative cost after CalculateDiskSpaceAndInstallDuration, rescaled
  // by the engine so that the weights of the whole list sum to 1.
  float weight = 0.0f;
  // Bytes the operation adds to the installed size; the engine sums them into the required size.
  uint64_t diskSize = 0;
};

// How one status takes over another throughout the operations: when other's code is at least the
// current one, take code and message, and the Action only while the current Action code is 100.
inline InstallerStatus& StatusMerge(InstallerStatus& current, const InstallerStatus& other) {
  return KeepWorstStatus(current, other);
}

// The attribute list as the XML reader delivers it: name, value, name, value, ..., ended by a null name.
using FileOperationAttributes = const char**;

// Factory of a start tag: stores the new object in op at once (op stays null when nothing was made)
// and returns the status of reading the attributes. The caller owns what comes back in op, whatever
// the status says.
using FileOperationFactory = InstallerStatus (*)(FileOperation*& op, FileOperationAttributes attributes);
// Factory of an end tag (a closer): takes no attributes.
using FileOperationCloserFactory = InstallerStatus (*)(FileOperation*& op);

// The two factories of one tag; either may be null.
struct FileOperationFactories {
  FileOperationFactory create = nullptr;
  FileOperationCloserFactory close = nullptr;
};

// The tag-to-factory table. Tags compare exactly (case-sensitive). Registering a tag again replaces
// the factories it has (a null factory leaves that one as it was). Safe to use from static
// initialisers of any library: the table is built on first use. Lookups after start-up take a lock,
// so registrations and lookups may come from any thread.
void RegisterFileOperationFactories(const char* tag, FileOperationFactory create, FileOperationCloserFactory close);
// The factories of a tag; both null when the tag is unknown.
FileOperationFactories FindFileOperationFactories(const char* tag);
// Every registered tag, sorted (for diagnostics and tests).
std::vector<std::string> GetRegisteredFileOperationTags();

// A static registration object: FileOperationRegistration registerCreateFolder("create_folder",
// &CreateFolder::Create); in the source file of the class.
class FileOperationRegistration {
 public:
  FileOperationRegistration(const char* tag, FileOperationFactory create, FileOperationCloserFactory close = nullptr) {
    RegisterFileOperationFactories(tag, create, close);
  }
};

// Number of (name, value) pairs of an attribute list (0 for null).
uint32_t CountFileOperationAttributes(FileOperationAttributes attributes);
