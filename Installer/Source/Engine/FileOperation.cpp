#include "Engine/FileOperation.h"

#include <map>
#include <mutex>

#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"


FileOperation::~FileOperation() = default;

InstallerStatus FileOperation::CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
InstallerStatus FileOperation::ConflictCheck() { return InstallerStatus(); }
InstallerStatus FileOperation::Preflight() { return InstallerStatus(); }
InstallerStatus FileOperation::Preload() { return InstallerStatus(); }
InstallerStatus FileOperation::Postflight() { return InstallerStatus(); }
int FileOperation::GetExecutionFlags() { return ExecutionFlagWaitBefore; }

// The running position p of the progress-range stack: pushes (p, weight) and moves the position to
// p + weight, in one step under the stack's lock.
void FileOperation::AdvanceProgress(bool& pushed) {
  GetProgressRangeStack().PushNextRange(weight);
  pushed = true;
}

void FileOperation::CountOperation() { ++GetInstallerState().executedOperations; }

namespace {

struct FactoryTable {
  std::mutex mutex;
  std::map<std::string, FileOperationFactories> byTag;
};

// Built on first use, so that registration objects in static initialisers of other libraries find it
// whatever the order of initialisation; never destroyed, so that lookups during exit stay valid.
FactoryTable& Table() {
  static FactoryTable* table = new FactoryTable();
  return *table;
}

}  // namespace

void RegisterFileOperationFactories(const char* tag, FileOperationFactory create, FileOperationCloserFactory close) {
  if (tag == nullptr || *tag == '\0') return;
  FactoryTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  FileOperationFactories& entry = table.byTag[tag];
  if (create != nullptr) entry.create = create;
  if (close != nullptr) entry.close = close;
}

FileOperationFactories FindFileOperationFactories(const char* tag) {
  if (tag == nullptr) return FileOperationFactories();
  FactoryTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.byTag.find(tag);
  return found == table.byTag.end() ? FileOperationFactories() : found->second;
}

std::vector<std::string> GetRegisteredFileOperationTags() {
  FactoryTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::vector<std::string> tags;
  tags.reserve(table.byTag.size());
  for (const auto& entry : table.byTag) tags.push_back(entry.first);
  return tags;
}

uint32_t CountFileOperationAttributes(FileOperationAttributes attributes) {
  uint32_t count = 0;
  if (attributes == nullptr) return 0;
  while (attributes[2 * count] != nullptr) ++count;
  return count;
}
