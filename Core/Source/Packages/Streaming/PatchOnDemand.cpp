/*
 * Patches an installed product ahead of use by loading each file of a channel's patch view and
 * keeping the patched bytes in a cache archive for that channel. StartPatchOnDemand checks the
 * callbacks and option text, then hands a heap record to a thread that walks the channels in turn.
 * A load reaches the patched-data hook, which queues a write job, and that job finds the current
 * cache archive through a global. The controller must therefore exist before the hook is set, and
 * queued writes must drain before a channel's archives close. A run without failures ends by
 * creating a marker file for the build.
 */
#include "Kestrune/Streaming/PatchOnDemand.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/Unfollowed.h"

namespace Kestrune::Streaming {

namespace {

constexpr uint32_t kWriteJobType = Kestrune::Jobs::MakeTag("vkaw");
constexpr uint32_t kCacheFileFlags = 0x200;
constexpr uint32_t kArchiveOpenFlags = 0x8000;
constexpr uint32_t kCacheOpenFlags = 0x10;
constexpr uint32_t kEnumerateFlags = 0x13;  // recursive, files, block order
constexpr const char* kProgressTitle = "Magic progress notes!";

// Guards gCalls. Readers take a copy under the lock and invoke the callbacks after releasing it,
// so a callback may itself call GetPatchOnDemandCalls.
std::mutex gCallsMutex;
PatchOnDemandCalls gCalls;

// Guards gStarted and stays held for the whole of StartPatchOnDemand, callbacks included. A
// callback invoked from there must not call StartPatchOnDemand again on the same thread, since
// std::mutex is not recursive.
std::mutex gStartMutex;
bool gStarted = false;

// The cache archive of the channel being patched, or 0 between channels. Write jobs read it when
// they execute, not when they are queued, so a job that ran late would miss its own channel's
// archive.
std::atomic<ArchiveHandle> gCacheArchive{0};
// Cache writes (and cache archive write-backs) that failed during the run: such a run leaves no marker.
std::atomic<uint32_t> gFailedWrites{0};
// Null outside a run. The write hook and the drain loop both test for that and do nothing.
std::atomic<Kestrune::Jobs::JobController*> gController{nullptr};

// A patched file's bytes on their way into the cache archive.
class VKAWriteJob final : public Kestrune::Jobs::Job {
 public:
  // Copies the bytes and the name, so the hook's caller may free or reuse its buffers as soon as
  // the job is queued.
  VKAWriteJob(const void* data, uint64_t size, const char* name)
      : Job(0), data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size), name_(name) {}

  bool Execute() override {
    const ArchiveHandle cache = GetPatchOnDemandCacheArchive();
    if (cache == 0) return false;
    IOUnit* unit = nullptr;
    // The narrowing loses nothing because PatchOnDemandWriteHook turns away sizes above UINT32_MAX
    // before making a job.
    const uint32_t size = static_cast<uint32_t>(data_.size());
    if (!SFileCreateFile(cache, name_.c_str(), size, kCacheFileFlags, &unit) || unit == nullptr) {
      gFailedWrites.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // An empty file counts as written once it has been created, with no write call for zero bytes.
    const bool written = size == 0 || SFileWriteFile(unit, data_.data(), size);
    // The unit is released whether or not the write succeeded, before the failure is counted.
    IOUnit::Release(unit);
    if (!written) gFailedWrites.fetch_add(1, std::memory_order_relaxed);
    return written;
  }
  uint32_t GetType() const override { return kWriteJobType; }

 private:
  std::vector<uint8_t> data_;
  std::string name_;
};

// The archives, view and cache archive a channel opened, closed in reverse order.
class PatchOnDemandArchiveSet {
 public:
  explicit PatchOnDemandArchiveSet(std::string base) : base_(std::move(base)) {}
  ~PatchOnDemandArchiveSet() {
    // The global is cleared before the handles close, so nothing that reads it afterwards picks up
    // a closed archive. The old value is kept to recognise the cache among the handles below.
    const ArchiveHandle cache = gCacheArchive.exchange(0, std::memory_order_acq_rel);
    // PatchChannel opens the channel's archives, then the patch archive, its view and the cache.
    // Going backwards closes the cache first and the view before the archive it was opened on.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
      // The cache archive's close writes its tables back.
      if (!SFileCloseArchive(*it) && *it == cache) gFailedWrites.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A copy would hold the same handles and close them a second time.
  PatchOnDemandArchiveSet(const PatchOnDemandArchiveSet&) = delete;
  PatchOnDemandArchiveSet& operator=(const PatchOnDemandArchiveSet&) = delete;

  // The game's archives and the patch archive are only read: one the run may not open for writing (root's
  // and read-only, in a game of another account) is opened for reading.
  ArchiveHandle OpenArchive(const std::string& name) {
    // No separator is added between the two parts, so a non-empty base has to end with one.
    const std::string path = base_ + name;
    ArchiveHandle handle = 0;
    if (!SFileOpenArchive(path.c_str(), 0, kArchiveOpenFlags, &handle) && !SFileOpenArchive(path.c_str(), 0, 0, &handle)) {
      return 0;
    }
    // Only handles that opened are recorded, so the destructor has no zero handles to skip.
    handles_.push_back(handle);
    return handle;
  }
  ArchiveHandle OpenView(ArchiveHandle archive, const std::string& channel) {
    ArchiveHandle handle = 0;
    if (!SFileOpenArchiveView(archive, channel.c_str(), 0, &handle)) return 0;
    handles_.push_back(handle);
    return handle;
  }
  ArchiveHandle OpenOrCreateCache(const std::string& name) {
    const std::string path = base_ + name;
    ArchiveHandle handle = 0;
    bool opened = false;
    // A path type of 0 leads to creating the archive. Anything else opens what is there, which
    // keeps the files stored by an earlier run and lets LoadPatchedFile skip them.
    if (Kestrune::File::GetPathType(path.c_str()) == 0) {
      CreateArchiveParams params;
      InitCreateArchiveParams(&params);
      opened = SFileCreateArchive(path.c_str(), 0, 0, &handle, &params);
    } else {
      opened = SFileOpenArchive(path.c_str(), 0, kCacheOpenFlags, &handle);
    }
    if (!opened) return 0;
    handles_.push_back(handle);
    // A damaged file of the cache may be dropped and patched again from the product's archives.
    SFileSetArchiveIsCache(handle, true);
    // Published last, once the archive is open, recorded for closing and marked as a cache. The
    // release store pairs with the acquire load in GetPatchOnDemandCacheArchive.
    gCacheArchive.store(handle, std::memory_order_release);
    return handle;
  }

 private:
  std::string base_;
  std::vector<ArchiveHandle> handles_;
};

// Progress of one channel. PatchChannel makes a fresh one each time, so the zero in entries tells
// RunChannelPatch to count first.
struct PatchOnDemandJob {
  ArchiveHandle view = 0;
  ArchiveHandle cache = 0;
  int32_t entries = 0;
  int32_t done = 0;
};

// Blocks until the controller reports no more work. Calling it after each entry keeps patched
// copies from piling up in memory, and calling it before a channel closes gets its queued writes
// done while the cache is still open.
void UpdatePatchOnDemandJobs() {
  Kestrune::Jobs::JobController* controller = gController.load(std::memory_order_acquire);
  if (controller == nullptr) return;
  while (controller->Update()) controller->WaitForActivity(10);
}

// The controller is published before the hook is installed, so a hook call finds somewhere to
// queue its write. If the pool cannot be added, neither becomes visible and the run does not
// begin.
bool InitPatchOnDemandJobs() {
  auto* controller = new Kestrune::Jobs::JobController();
  if (controller->AddPool(1) < 0) {
    delete controller;
    return false;
  }
  gController.store(controller, std::memory_order_release);
  System_Vekka::PatchedDataHook.store(&PatchOnDemandWriteHook, std::memory_order_release);
  return true;
}

// Undoes the setup in the opposite order: the hook goes first so that new loads stop submitting to
// a controller about to be deleted.
void TeardownPatchOnDemandJobs() {
  System_Vekka::PatchedDataHook.store(nullptr, std::memory_order_release);
  delete gController.exchange(nullptr, std::memory_order_acq_rel);
}

using EntryMember = bool (*)(PatchOnDemandJob& job, uint32_t result, const char* name, const PatchOnDemandCalls& calls);

// Walks the view and passes each result to the member, including the final one that ends the walk,
// so members must look at the result before trusting the name. Returns true when the walk reached
// its complete end; a view that cannot be opened, an incomplete end or a member that stopped the
// walk gives false.
bool EnumeratePatchView(PatchOnDemandJob& job, EntryMember member, const PatchOnDemandCalls& calls) {
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(job.view, "", kEnumerateFlags, &enumerator)) return false;
  // One byte larger than the length passed to the enumerator, leaving room for a terminator.
  char name[1025] = "";
  uint32_t result = 0;
  bool more = true;
  do {
    name[0] = '\0';
    result = SFileEnumeratorNext(enumerator, name, 1024);
    more = member(job, result, name, calls);
  } while (more && result > kEnumerateEndIncomplete);
  SFileCloseArchiveEnumerator(enumerator);
  // A member that stops early leaves result at an entry value, above kEnumerateEndIncomplete, so a
  // requested stop is reported as false just like an incomplete enumeration.
  return result < kEnumerateEndIncomplete;
}

// The test leaves out the closing result, which is not an entry.
bool CountPatchEntry(PatchOnDemandJob& job, uint32_t result, const char*, const PatchOnDemandCalls&) {
  if (result > kEnumerateEndIncomplete) ++job.entries;
  return true;
}

// A name already in the cache is skipped, which is how a later run picks up where an interrupted
// one ended. The loaded buffer is freed at once because the load matters for its side effect, not
// for its data.
void LoadPatchedFile(PatchOnDemandJob& job, const char* name) {
  if (SFileFindFile(job.cache, name, 0, nullptr) != 0) return;
  void* buffer = nullptr;
  uint32_t size = 0;
  // Loading applies the file's patches; the patched-data hook queues the result's write.
  if (SFileLoadFile(0, name, &buffer, &size, 0, 0)) Kestrune::Memory::FreePlain(buffer);
}

bool PatchOneEntry(PatchOnDemandJob& job, uint32_t result, const char* name, const PatchOnDemandCalls& calls) {
  // Checked before the entry is touched, so a stop takes effect between files and never abandons
  // one halfway.
  if (calls.isStopRequested != nullptr && calls.isStopRequested()) return false;
  if (result == kEnumerateFile) LoadPatchedFile(job, name);
  ++job.done;
  // The entries test avoids dividing by zero when the counting pass found nothing. With 4 entries,
  // the first one done reports 1 / 4 = 0.25.
  if (calls.updateProgressBar != nullptr && job.entries > 0) {
    calls.updateProgressBar(static_cast<float>(job.done) / static_cast<float>(job.entries));
  }
  UpdatePatchOnDemandJobs();
  return true;
}

// Goes over the view twice: the first pass counts entries to give the progress bar its total, the
// second loads the files. Only the second pass decides the result.
bool RunChannelPatch(PatchOnDemandJob& job, const PatchOnDemandCalls& calls) {
  if (job.entries == 0) EnumeratePatchView(job, &CountPatchEntry, calls);
  job.done = 0;
  if (calls.resetProgressRanges != nullptr) calls.resetProgressRanges();
  return EnumeratePatchView(job, &PatchOneEntry, calls);
}

// One channel: its archives, the patch archive's view, the cache archive and every file of the view.
bool PatchChannel(PatchOnDemandRecord& record, const std::string& channel, const PatchOnDemandCalls& calls) {
  PatchOnDemandArchiveSet set(record.sourcePath);
  // The handles are not checked, so a channel archive that does not open is passed over. The patch
  // archive, view and cache are required, and lacking one fails the channel.
  for (const std::string& name : BuildChannelArchiveNames(channel.c_str())) set.OpenArchive(name);
  const std::string patchName =
      calls.substituteLocaleCode != nullptr ? calls.substituteLocaleCode(record.optionText, channel.c_str()) : record.optionText;
  const ArchiveHandle patch = set.OpenArchive(patchName);
  if (patch == 0) return false;
  const ArchiveHandle view = set.OpenView(patch, channel);
  if (view == 0) return false;
  const ArchiveHandle cache = set.OpenOrCreateCache(BuildPatchArchiveName(record, channel));
  if (cache == 0) return false;
  if (calls.setProgressMessage != nullptr) calls.setProgressMessage(("Patching '" + channel + "'").c_str());
  PatchOnDemandJob job;
  job.view = view;
  job.cache = cache;
  const bool ok = RunChannelPatch(job, calls);
  // Every write lands before the cache archive closes.
  UpdatePatchOnDemandJobs();
  return ok;
}

// Asks for the install path, then for the language codes found there. A missing callback or an
// error status from either step yields an empty list.
std::vector<std::string> InstalledChannels(const PatchOnDemandCalls& calls) {
  std::vector<std::string> channels;
  if (calls.findInstallPath == nullptr || calls.setLanguage == nullptr) return channels;
  std::string installPath;
  InstallerStatus status;
  KeepWorstStatus(status, calls.findInstallPath(installPath));
  if (status.code >= StatusError) return channels;
  PatchOnDemandChannels codes;
  KeepWorstStatus(status, calls.setLanguage(installPath.c_str(), codes));
  if (status.code >= StatusError) return channels;
  for (const auto& code : codes.codes) {
    // The first empty code ends the list, even if the array has further slots.
    if (code[0] == '\0') break;
    // strnlen bounds the read to the array, so a code that fills it without a terminator is still
    // taken whole.
    channels.emplace_back(code, strnlen(code, sizeof code));
  }
  return channels;
}

// The numbered pattern with its "%d" replaced by the number.
std::string FormatNumbered(const std::string& pattern, int number) {
  std::string out = pattern;
  // Plain text replacement, not printf formatting: just the first "%d" changes, other percent
  // signs stay, and a pattern without one comes back as it was.
  const size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(number));
  return out;
}

void PatchOnDemandThreadEntry(uintptr_t argument) {
  PatchOnDemandThread(reinterpret_cast<PatchOnDemandRecord*>(argument));
}

}  // namespace

void SetPatchOnDemandCalls(const PatchOnDemandCalls& calls) {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  gCalls = calls;
}

PatchOnDemandCalls GetPatchOnDemandCalls() {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  return gCalls;
}

// Takes the number after the last dash of the option text, so "a-b-123" gives 123, and digits end
// at the first other character. A valid number is cached in the record; -1 means none was found
// and is worked out again on the next call.
int32_t GetPatchBuildNumber(PatchOnDemandRecord& record) {
  if (record.buildNumber != -1) return record.buildNumber;
  const size_t dash = record.optionText.rfind('-');
  if (dash == std::string::npos) return -1;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long long value = strtoll(record.optionText.c_str() + dash + 1, nullptr, 10);
  // A number beyond the 32-bit range names no build.
  if (errno == ERANGE || value <= 0 || value > INT32_MAX) return -1;
  record.buildNumber = static_cast<int32_t>(value);
  return record.buildNumber;
}

std::string BuildPatchArchiveName(PatchOnDemandRecord& record, const std::string& channel) {
  std::string prefix;
  // With build 123, channel "base" in any letter case gives "Data\patch_base_123.vka" and "enUS"
  // gives "Data\enUS\patch_enUS_123.vka". The cut at 6 characters counts the backslash, so codes
  // of up to five letters keep it.
  if (strcasecmp(channel.c_str(), "base") != 0) prefix = (channel + "\\").substr(0, 6);
  return "Data\\" + prefix + "patch_" + channel + "_" + std::to_string(GetPatchBuildNumber(record)) + ".vka";
}

// Returns names in the order PatchChannel opens them: locale records first, then patch archive
// rules, each followed by its numbered variants. Without the rule check and the locale
// substitution no name can be built, so the list is empty.
std::vector<std::string> BuildChannelArchiveNames(const char* channel) {
  const PatchOnDemandCalls calls = GetPatchOnDemandCalls();
  std::vector<std::string> names;
  if (calls.isChannelRuleAllowed == nullptr || calls.substituteLocaleCode == nullptr) return names;
  if (calls.getLocaleRecords != nullptr) {
    for (const PatchOnDemandNameRule& record : calls.getLocaleRecords()) {
      if (calls.isChannelRuleAllowed(record.localized, record.velm, channel)) {
        names.push_back(calls.substituteLocaleCode(record.pattern, channel));
      }
    }
  }
  if (calls.getPatchArchiveRules != nullptr) {
    const int slots = calls.getPatchArchiveSlotCount != nullptr ? calls.getPatchArchiveSlotCount() : 0;
    for (const PatchOnDemandNameRule& rule : calls.getPatchArchiveRules()) {
      if (!calls.isChannelRuleAllowed(rule.localized, rule.velm, channel)) continue;
      names.push_back(calls.substituteLocaleCode(rule.pattern, channel));
      if (rule.numberedPattern.empty()) continue;
      // The unnumbered pattern stands for the first slot, so numbering begins at 2. Three slots
      // give the plain name plus numbers 2 and 3; zero or one slot gives the plain name alone.
      for (int number = 2; number <= slots; ++number) {
        names.push_back(calls.substituteLocaleCode(FormatNumbered(rule.numberedPattern, number), channel));
      }
    }
  }
  return names;
}

ArchiveHandle GetPatchOnDemandCacheArchive() { return gCacheArchive.load(std::memory_order_acquire); }

// Ignores data when no run is active, when a null pointer comes with a non-zero size, or when the
// size does not fit the 32-bit length used by the write job. Null data with size 0 passes and
// stores an empty file.
void PatchOnDemandWriteHook(const void* data, uint64_t size, IOUnit* deltaUnit, const uint8_t*) {
  Kestrune::Jobs::JobController* controller = gController.load(std::memory_order_acquire);
  if (controller == nullptr || (data == nullptr && size != 0) || size > UINT32_MAX) return;
  const char* name = IOUnit::GetName(deltaUnit);
  // A null name becomes an empty string because std::string cannot be built from a null pointer.
  Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job> job(new VKAWriteJob(data, size, name != nullptr ? name : ""));
  controller->Submit(job);
}

// Starts at most one run until the flag is reset. Missing callbacks or an empty option text return
// a default status without setting the flag, so a later call can still start.
InstallerStatus StartPatchOnDemand() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (gStarted) return InstallerStatus();
  const PatchOnDemandCalls calls = GetPatchOnDemandCalls();
  if (calls.getOptOut == nullptr || calls.findInstallPath == nullptr || calls.startThread == nullptr) {
    return InstallerStatus();
  }
  auto* record = new PatchOnDemandRecord();
  record->optionText = calls.getOptOut();
  if (record->optionText.empty()) {
    delete record;
    return InstallerStatus();
  }
  if (calls.getSourcePath != nullptr) record->sourcePath = calls.getSourcePath();
  InstallerStatus status;
  KeepWorstStatus(status, calls.findInstallPath(record->installPath));
  if (status.code >= StatusError) {
    delete record;
    return status;
  }
  gStarted = true;
  // On success the thread owns the record and deletes it. When startThread returns false the entry
  // must not have run, or the record would be deleted twice.
  if (!calls.startThread(&PatchOnDemandThreadEntry, reinterpret_cast<uintptr_t>(record))) {
    delete record;
    return InstallerStatus("The patch-on-demand thread could not be started. (StartPatchOnDemand)");
  }
  return InstallerStatus();
}

// Takes ownership of the record and deletes it on each path. Channels run in order and the first
// failure ends the loop, but the outcome, finish and terminate callbacks still follow, in that
// order.
void PatchOnDemandThread(PatchOnDemandRecord* record) {
  if (record == nullptr) return;
  if (!InitPatchOnDemandJobs()) {
    delete record;
    return;
  }
  const PatchOnDemandCalls calls = GetPatchOnDemandCalls();
  gFailedWrites.store(0, std::memory_order_relaxed);
  if (calls.showProgressSheet != nullptr) calls.showProgressSheet(kProgressTitle);
  bool succeeded = true;
  for (const std::string& channel : InstalledChannels(calls)) {
    if (!PatchChannel(*record, channel, calls)) {
      succeeded = false;
      break;
    }
  }
  UpdatePatchOnDemandJobs();
  TeardownPatchOnDemandJobs();
  // A patched file that did not reach its cache archive leaves the build not applied: the next run
  // loads what is missing.
  if (gFailedWrites.load(std::memory_order_relaxed) != 0) succeeded = false;
  if (succeeded) {
    // The marker's name is built whole: a long source path is never cut.
    const std::string marker =
        record->sourcePath + "lof-update-" + std::to_string(GetPatchBuildNumber(*record)) + ".applied";
    // The source folder may be another user's: the marker is made without following a link on the way
    // or at its name, and nothing is written into what stands there.
    std::string native = marker;
    // The path is built with backslashes as archive paths are, while the open call below needs
    // POSIX separators.
    for (char& c : native) {
      if (c == '\\') c = '/';
    }
    // There is no O_TRUNC or O_EXCL, so a marker left by an earlier run is accepted and keeps its
    // content. Build 123 gives "lof-update-123.applied".
    const int made = Kestrune::Platform::OpenPathUnfollowed(native, O_WRONLY | O_CREAT, nullptr, nullptr, 0644);
    if (made >= 0) close(made);
  }
  if (calls.setOutcome != nullptr) {
    // The stop flag is asked for afresh, so a stop that arrives after the last file can be
    // reported together with success.
    calls.setOutcome(succeeded, calls.isStopRequested != nullptr && calls.isStopRequested());
  }
  if (calls.reportFinished != nullptr) calls.reportFinished();
  if (calls.terminateApplication != nullptr) calls.terminateApplication();
  delete record;
}

// Clears the start flag and nothing else: a running thread carries on and the registered callbacks
// stay.
void ResetPatchOnDemandForTesting() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  gStarted = false;
}

}  // namespace Kestrune::Streaming
