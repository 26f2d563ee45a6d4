// The services patch-on-demand (in the streaming library) needs of the libraries above it: the
// engine's options, stop flag, progress ranges and launcher channel, the front end's threads, progress
// sheet and end of the application, and the patch compiler's install path lookup and layout rules.
// Installed when this library loads.
#include <cstring>

#include "Engine/CommandLine.h"
#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/ProgressRangeStack.h"
#include "Kestrune/Streaming/PatchOnDemand.h"
#include "PatchCompiler/InstallPathLookup.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCompilerState.h"

namespace {

using Kestrune::Streaming::PatchOnDemandChannels;
using Kestrune::Streaming::PatchOnDemandNameRule;

std::string GetOptOut() { return InstallerMain::GetOption(InstallerMain::kOptionOptOut); }
std::string GetSource() { return InstallerMain::GetSourcePath(); }
bool IsStopRequested() { return GetInstallerEngine().IsStopRequested(); }
void ResetProgressRanges() { GetProgressRangeStack().Reset(); }

// Sends nothing without a client or a connected launcher. The flag sent is the reverse of
// WillLaunchOnShutdown: true when no launch is to follow.
void ReportFinished() {
  InstallerEngine& engine = GetInstallerEngine();
  InstallerCommClient* client = engine.GetCommClient();
  if (client != nullptr && engine.IsLauncherConnected()) client->SendFinished(!InstallerMain::WillLaunchOnShutdown());
}

// Applied wins over stopped, so a stop request that arrives after the patch was applied still
// counts as success. Only when both are false is the outcome a failure.
void SetOutcome(bool applied, bool stopped) {
  using Outcome = InstallerEngine::RunOutcome;
  GetInstallerEngine().SetLastOutcome(applied ? Outcome::kSucceeded : stopped ? Outcome::kStopped : Outcome::kFailed);
}

bool StartThread(void (*function)(uintptr_t), uintptr_t argument) {
  return GetFrontEndBridge().StartThread(function, argument, "Patch On Demand");
}
void ShowProgressSheet(const char* title) { GetFrontEndBridge().ProgressSheetShow(title); }
void UpdateProgressBar(float fraction) { GetFrontEndBridge().ProgressSheetUpdateBar(fraction, 0, nullptr); }
void SetProgressMessage(const char* text) { GetFrontEndBridge().ProgressSheetSetMessage(text, nullptr, 1); }

// Has the shape CallOnMainThread expects; the argument and the result carry nothing.
int TerminateFromPatchOnDemand(uintptr_t) {
  InstallerTerminateApplication();
  return 0;
}
// Hands the termination to the main thread, since patch-on-demand may ask for it from a thread of
// its own.
void TerminateApplication() { GetFrontEndBridge().CallOnMainThread(&TerminateFromPatchOnDemand, 0, false); }

// The lookup yields two paths; the uninstall path is dropped because the caller has no place for
// it.
InstallerStatus FindInstallPath(std::string& installPath) {
  std::string uninstallPath;
  return PatchCompiler::FindInstallPath(installPath, uninstallPath);
}

// The channels are copied even when the status is an error, so the caller must look at the status
// before using them.
InstallerStatus SetLanguage(const char* installPath, PatchOnDemandChannels& out) {
  PatchCompiler::ChannelList list;
  const InstallerStatus status = PatchCompiler::SetLanguage(installPath, list);
  out = PatchOnDemandChannels();
  // Bounded by the smaller of the two counts, so neither array is overrun; entries of out beyond
  // that keep their default.
  for (int i = 0; i < Kestrune::Streaming::kPatchOnDemandChannelCount && i < PatchCompiler::kKnownChannelCount; ++i) {
    // Copies the full size of the destination whatever the code's length, so a source code must be
    // at least as large. The last byte is then forced to zero, which ends the text even if the
    // source filled the array.
    memcpy(out.codes[i], list.codes[i], sizeof out.codes[i]);
    out.codes[i][sizeof out.codes[i] - 1] = '\0';
  }
  return status;
}

std::vector<PatchOnDemandNameRule> GetLocaleRecords() {
  std::vector<PatchOnDemandNameRule> rules;
  for (const DataArchiveRule& record : PatchCompiler::GetDataArchiveTable()) {
    // These rules have no numbered pattern, so the second field is an empty string.
    rules.push_back(PatchOnDemandNameRule{record.pathPattern, "", record.localized, record.velm});
  }
  return rules;
}

std::vector<PatchOnDemandNameRule> GetPatchArchiveRules() {
  std::vector<PatchOnDemandNameRule> rules;
  const PatchArchiveRule* table = PatchCompiler::GetPatchArchiveRules();
  for (int i = 0; i < PatchCompiler::GetPatchArchiveRuleCount(); ++i) {
    const PatchArchiveRule& rule = table[i];
    // A null numbered pattern becomes an empty string, the same form GetLocaleRecords uses for
    // none.
    rules.push_back(PatchOnDemandNameRule{rule.pathPattern, rule.numberedPattern != nullptr ? rule.numberedPattern : "",
                                          rule.localized, rule.velm});
  }
  return rules;
}

bool IsChannelRuleAllowed(bool localized, bool velm, const char* channel) {
  return PatchCompiler::IsChannelRuleAllowed(localized, velm, channel);
}

// The constructor of the global object runs during static initialization. It only stores function
// addresses and calls none of them, so the engine and the front end need not exist yet; each
// function fetches them when it is called.
struct Registration {
  Registration() {
    Kestrune::Streaming::PatchOnDemandCalls calls;
    calls.getOptOut = &GetOptOut;
    calls.getSourcePath = &GetSource;
    calls.isStopRequested = &IsStopRequested;
    calls.resetProgressRanges = &ResetProgressRanges;
    calls.reportFinished = &ReportFinished;
    calls.setOutcome = &SetOutcome;
    calls.startThread = &StartThread;
    calls.showProgressSheet = &ShowProgressSheet;
    calls.updateProgressBar = &UpdateProgressBar;
    calls.setProgressMessage = &SetProgressMessage;
    calls.terminateApplication = &TerminateApplication;
    calls.findInstallPath = &FindInstallPath;
    calls.setLanguage = &SetLanguage;
    calls.getLocaleRecords = &GetLocaleRecords;
    calls.getPatchArchiveRules = &GetPatchArchiveRules;
    // The compiler's own function fits the slot's signature, so it goes in without a wrapper, as
    // does SubstituteLocaleCode below.
    calls.getPatchArchiveSlotCount = &PatchCompiler::GetPatchArchiveSlotCount;
    calls.isChannelRuleAllowed = &IsChannelRuleAllowed;
    calls.substituteLocaleCode = &PatchCompiler::SubstituteLocaleCode;
    // Handed over only once the slots above are filled, so the streaming library does not receive
    // a half-filled table.
    Kestrune::Streaming::SetPatchOnDemandCalls(calls);
  }
} gRegistration;

}  // namespace
