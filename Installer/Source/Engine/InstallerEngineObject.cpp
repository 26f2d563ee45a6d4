// The engine object's run flags, reset between runs, queries, install-path sheet and launcher relays.
#include <cstdlib>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Engine/RunCalls.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

// Kept outside the class because SetFindInstallCheck is static. It stays null until that is
// called, so a sheet opened with withFindInstall before then carries no check.
std::atomic<InstallPathCheck> gFindInstallCheck{nullptr};

// Text that does not begin with a number gives 0 through atoi, so the rules below read such a
// value as "not set".
int ProductDataNumber(const char* token) { return atoi(GetInstallerProductData().Expand(token).c_str()); }

// A stop request disables the Stop button of the front end in use.
void DisableStopButton() { GetFrontEndBridge().ProgressSheetDisableStop(); }

// The constructor runs during static initialisation and hands the engine its disabler, so no
// start-up code has to. The front end is looked up at each call, not here, when none may have been
// chosen yet.
struct InstallStopButtonDisabler {
  InstallStopButtonDisabler() { InstallerEngine::SetStopButtonDisabler(&DisableStopButton); }
} installStopButtonDisabler;

}  // namespace

// Returns a copy made under the lock, so a SetNotesPage on another thread cannot change the string
// while the caller reads it.
std::string InstallerEngine::GetNotesPage() {
  std::lock_guard<std::mutex> lock(notesMutex_);
  return notesPage_;
}

void InstallerEngine::SetNotesPage(const std::string& path) {
  std::lock_guard<std::mutex> lock(notesMutex_);
  notesPage_ = path;
}

// The finishing test stands here as well as in the stop itself: without it an ignored stop would
// still mark the client as disconnected. The client is marked before the stop is requested, so
// threads that react to the stop find it already closed to relays.
void InstallerEngine::OnRemoteStop() {
  if (IsFinishing()) return;
  InstallerCommClient* client = GetCommClient();
  if (client != nullptr) client->SetConnected(false);
  RequestStopFromOutside();
}

void InstallerEngine::SetTransientConditions(const char* list) {
  if (list == nullptr) return;
  // The empty field is the loop's only way out. "A,B,,C" sets A at index 0 and B at index 1, then
  // ends at index 2, so C is never set.
  for (int index = 0;; ++index) {
    const std::string name = GetDelimitedField(list, ',', index);
    if (name.empty()) break;
    Conditions::SetTransient(name.c_str(), true);
  }
}

// The stop flag is cleared only after the state, the waiting texts and the operation list are
// emptied, so code that polls it meanwhile still sees the request. The last outcome is left alone,
// because it is read after the reset.
void InstallerEngine::Reset() {
  Conditions::ClearTransient();
  GetProgressRangeStack().Reset();
  ResetConflictManager();
  GetInstallerState().Reset();
  DropWaitingProgressTexts();
  ClearInstallLog();
  Clear();
  SetStopRequested(false);
  SetSheetShowing(false);
  SetInstallSucceeded(false);
  SetRolledBack(false);
  SetInstallHadErrors(false);
  SetCancelledByUser(false);
  SetInstallStarted(false);
}

uint64_t InstallerEngine::GetRequiredSpace() {
  InstallerProductData& data = GetInstallerProductData();
  if (!data.Contains("RequiredSpace")) return GetTotalDiskSpace();
  // Digits as they stand, wrapping in 64 bits like the stored files expect; no sign, no checks.
  const std::string text = data.Expand("{RequiredSpace}");
  // "250" goes 2, 25, 250. An empty text leaves 0.
  uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<uint64_t>(static_cast<int64_t>(c - '0'));
  return value;
}

int32_t InstallerEngine::IsLoggingEnabled() {
  // -1 means the preference has not been read yet. Later calls return the cached number, so a
  // change of the stored preference has no effect while the engine lives.
  int32_t cached = loggingPreference_.load(std::memory_order_acquire);
  if (cached != -1) return cached;
  uint32_t value = 0;
  if (!SRegLoadDword("Kestrune Downloader", "Logging", 0, &value)) value = 0;
  cached = static_cast<int32_t>(value);
  // Two first calls read the same preference; the first store wins for both.
  int32_t expected = -1;
  if (!loggingPreference_.compare_exchange_strong(expected, cached, std::memory_order_acq_rel)) return expected;
  return cached;
}

void InstallerEngine::SetFindInstallCheck(InstallPathCheck check) {
  gFindInstallCheck.store(check, std::memory_order_release);
}

void InstallerEngine::ShowInstallPathSheet(bool withFindInstall) {
  InstallerProductData& data = GetInstallerProductData();
  InstallPathSheetRequest request;
  request.currentInstallPath = GetInstallerState().installPath;
  request.productName = data.Expand("{DisplayProductName}");
  request.folderNameToAppend = Conditions::IsSet("FindInstall") ? std::string() : data.Expand("{AppendToInstallLocation}");
  request.requiredSpace = GetRequiredSpace();
  request.installLocationRule = GetInstallLocationRule();
  request.check = withFindInstall ? gFindInstallCheck.load(std::memory_order_acquire) : nullptr;
  GetFrontEndBridge().DoPathSheet(request);
}

// Without enable only the tools-patching flag changes: an earlier client stays in use and the
// result is true. With enable the pointer and the connected flag are withdrawn before the old
// client is disconnected, so a relay that starts later does not pick it up.
bool InstallerEngine::OpenCommChannel(bool enable, uint16_t port, bool toolsPatching) {
  toolsPatching_.store(toolsPatching, std::memory_order_release);
  if (!enable) return true;
  // Start-up runs again for each patch of a chain: the earlier client is disconnected first. It is kept
  // rather than freed, since a relay or a sheet on another thread may still be using it.
  InstallerCommClient* previous = commClient_.exchange(nullptr, std::memory_order_acq_rel);
  launcherConnected_.store(false, std::memory_order_release);
  if (previous != nullptr) {
    previous->Disconnect();
    std::lock_guard<std::mutex> lock(retiredMutex_);
    retiredClients_.push_back(previous);
  }
  InstallerCommClient* client = CreateCommClient(port);
  commClient_.store(client, std::memory_order_release);
  if (!client->Connect(InstallerCommClient::kClientTypeInstaller, this)) return false;
  client->SetConnected(true);
  // Set last, because the relays test this flag first: once they see it true, the new client is
  // stored and marked as connected.
  launcherConnected_.store(true, std::memory_order_release);
  return true;
}

void InstallerEngine::ReportProgressToChannel(int32_t value, int32_t total) {
  if (!IsLauncherConnected()) return;
  InstallerCommClient* client = GetCommClient();
  // The client's own flag is tested too, since OnRemoteStop clears only that one and leaves
  // launcherConnected_ true.
  if (client != nullptr && client->IsConnected()) (void)client->SendProgress(value, total);
}

void InstallerEngine::ReportMessageToChannel(const char* text) {
  if (!IsLauncherConnected()) return;
  InstallerCommClient* client = GetCommClient();
  if (client != nullptr && client->IsConnected()) {
    (void)client->SendMessage(text != nullptr ? text : "", 0, false, InstallerStatus::Action::None());
  }
}

// The original-folder rule wins, then the existing-folder rule. With the first and third tokens
// set the result is 4. With the first and second it is 3, and the second is ignored. With the
// second and third it is 1.
int GetInstallLocationRule() {
  const int cantInstallUnderOriginal = ProductDataNumber("{CantInstallUnderLoFFolder}");
  const int mustExist = ProductDataNumber("{MustInstallInExistingFolder}");
  const int mustBeNew = ProductDataNumber("{MustInstallInNewFolder}");
  if (cantInstallUnderOriginal != 0) return mustBeNew != 0 ? 4 : 3;
  if (mustExist != 0) return 1;
  return mustBeNew != 0 ? 2 : 0;
}

void ToggleInstallerWindow() { GetFrontEndBridge().ToggleMainWindow(); }

bool InstallerMain::WillLaunchOnShutdown() {
  if (!GetInstallerState().relaunchAllowed) return false;
  return !(IsLauncherChannelOpen() && !GetInstallerEngine().IsToolsPatching());
}
