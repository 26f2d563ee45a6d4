/*
 * Fills the local partial file of a streamed archive from archives that are already open, so that
 * less of it has to be fetched. Execute settles which path to work on, gives an empty file its
 * full length, opens the archive and then works in two phases. BuildStreamFileList walks the
 * entries and has AddStreamFileWork choose a source for each; ProcessStreamFileList turns the
 * resulting records into job chains. The phases must stay apart, because a record's weight is its
 * share of scope_.totalStoredSize, which is complete only once the list is. archiveName_, set when
 * the list is built, keys the bit field of handled files and tells lookups which archive to pass
 * over.
 */
#include "Repack/StreamedArchiveFilling.h"

#include <algorithm>
#include <optional>

#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ConflictManager.h"
#include "Operations/InstallLog.h"
#include "Operations/OperationStatus.h"
#include "Operations/RepackTargetScopes.h"
#include "Repack/MD5Lists.h"
#include "Repack/PatchJobs.h"
#include "Repack/RepackTarget.h"
#include "Repack/StreamVKATarget.h"
#include "Repack/VKAWrappers.h"

namespace {

namespace F = Kestrune::File;
namespace M = Kestrune::Streaming::Manifests;
namespace St = Kestrune::Streaming;

constexpr uint32_t kZeroBufferSize = 0xA00000;
// Shared by StoredRangeLength, which counts one digest per block, and PreallocateStreamFile, which
// counts one bitmap bit per block.
constexpr uint64_t kBlockSize = 16384;
constexpr uint32_t kPreallocateOpenMode = F::kOpenExisting | F::kOpenWrite;
// The first open also builds the bit-packed tables; the second loads the tables the filling reads.
constexpr uint32_t kFirstOpenFlags = kArchiveOpenBitPacked | kArchiveOpenLoadTables;
constexpr uint32_t kSecondOpenFlags = kArchiveOpenLoadTables;
// Both passes in BuildStreamFileList use these same flags. An entry's bit is its position in the
// enumeration, so a different set for one pass would make the count and the indices disagree.
constexpr uint32_t kEnumerateFlags = kEnumerateRecursive | kEnumerateFiles | kEnumerateBlockOrder;
// Archives that archive scopes open have sequence numbers above this; lower ones were open before.
constexpr int32_t kArchiveScopePriority = 6000;
// Entries whose sizes do not fit the 32-bit chain buffers.
constexpr uint64_t kLargestEntry = 0xFFFFFFFFull;
// Ranges are marked in pieces of at most this many bytes.
constexpr uint64_t kMarkPiece = 1ull << 30;

bool IsZero(const RepackMD5& md5) {
  return std::all_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte == 0; });
}

InstallerStatus CouldntOpen(const std::string& nativePath) {
  return FileOperationError(
      FormatLocalizedString("{CouldntOpenFile%s} (OpenRepackTarget::Execute)", nativePath.c_str()));
}

InstallerStatus Stopped() { return InstallerStatus(StatusCanceled, "", InstallerStatus::Action::None()); }

bool StopRequested() { return GetInstallerEngine().IsStopRequested(); }

// The disk file of an open archive, with a reference the caller releases.
IOUnit* ArchiveFile(ArchiveHandle archive) {
  // On failure the caller gets null and has no reference to release; otherwise it must release the
  // unit, as MarkPresent does.
  IOUnit* unit = nullptr;
  if (!SFileGetArchiveFileHandle(archive, &unit)) return nullptr;
  return unit;
}

std::string ArchiveName(ArchiveHandle archive) {
  // The buffer starts zeroed, so the name is an empty string if the call writes nothing into it.
  char name[1024] = {0};
  SFileGetArchiveName(archive, name, sizeof name);
  return name;
}

// Found (in an archive's tables, a folder archive or on disk) and not a delete marker.
bool Found(int result) { return result > 0 && result != kLookupDeleteMarker; }

// An MD5 of all zeros becomes a null key, so the lookup is then made by name without an MD5 to
// match. The pointer goes into the caller's object and must not outlive it.
const uint8_t* KeyOf(const RepackMD5& md5) { return IsZero(md5) ? nullptr : md5.data(); }

}  // namespace

// --- Sizes and names.

uint64_t StreamedArchiveFilling::StoredRangeLength(uint64_t storedSize) {
  // Zero is handled first because storedSize - 1 would wrap. For 40000 stored bytes, 39999 / 16384
  // is 2, so the digests take 16 * 2 + 16 = 48 bytes and the range is 40048. Exactly 16384 bytes
  // need one digest, 16385 need two. A sum that would overflow is held at UINT64_MAX.
  if (storedSize == 0) return 0;
  const uint64_t digests = 16 * ((storedSize - 1) / kBlockSize) + 16;
  return storedSize > UINT64_MAX - digests ? UINT64_MAX : storedSize + digests;
}

std::string StreamedArchiveFilling::MD5ListName(const std::string& container) {
  const std::string native = ToNativePath(container);
  std::string name = F::FindFileName(native.c_str());
  // Just the last extension goes: "base.vka" gives "base-md5.lst" and "a.b.vka" gives
  // "a.b-md5.lst". A name without a dot is kept whole.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name + "-md5.lst";
}

float StreamedArchiveFilling::StreamFileWeight(const StreamFileWork& work, uint64_t totalStoredSize,
                                               float durationFactor, float scopeWeight) {
  // Both values are divisors below, so a zero in either gives the record no weight.
  if (work.size == 0 || totalStoredSize == 0) return 0.0f;
  const double kindFactor = work.kind == StreamFileWork::kCopyPatch ? 1.0 : 1.5;
  const double share = static_cast<double>(work.size) / static_cast<double>(totalStoredSize);
  // work.size cancels out against the share, which leaves storedSize * kindFactor * durationFactor
  // / (9 * total) * scopeWeight. With 600 of 1200 stored bytes, a duration factor of 1 and a scope
  // weight of 9, a patch or copy gets 0.75 and a copy-patch 0.5.
  const double duration = (static_cast<double>(work.storedSize) * kindFactor * durationFactor) /
                          (static_cast<double>(work.size) * 9.0);
  return static_cast<float>(share * duration * scopeWeight);
}

// --- Preallocation.

bool StreamedArchiveFilling::PreallocateStreamFile(const char* path, uint64_t size) {
  // The blocks are rounded up, then the bitmap bytes are. For size 100000 that is 6 full blocks
  // and a rest, so 7 blocks, 1 bitmap byte and a total of 100000 + 1 + 24 = 100025.
  const uint64_t blocks = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
  const uint64_t bitmapBytes = (blocks + 7) / 8;
  // The first test keeps the sum in the second from wrapping; the second keeps each write offset
  // within the signed 64-bit value WriteBytesAt takes.
  if (size > UINT64_MAX - bitmapBytes - 24 || size + bitmapBytes + 24 > static_cast<uint64_t>(INT64_MAX)) return false;
  const uint64_t total = size + bitmapBytes + 24;
  // The file is the empty one the conflict manager made; a missing file is not created here.
  if (F::GetPathType(path) != F::kPathFile) return false;
  if (total == 0 || StopRequested()) return true;
  // Space reserved by the file system reads as zeros: the same bytes without writing them. Where it
  // cannot be reserved the zeros are written.
  F::FileInfo info{};
  // Reserving is tried just on an empty file, since a file with content would not read as zeros
  // throughout. The size is read back afterwards, and anything but the exact total falls through
  // to the written zeros.
  if (F::GetPathInfo(path, &info) && info.size == 0) {
    const F::PreallocateParams params{total, nullptr, nullptr, 0};
    F::FileInfo reserved{};
    if (F::PreallocateFast(path, 0, &params) && F::GetPathInfo(path, &reserved) && reserved.size == total) return true;
  }
  F::PosixFile* file = nullptr;
  if (!F::Open(path, kPreallocateOpenMode, &file)) return false;
  const std::vector<uint8_t> zeros(kZeroBufferSize, 0);
  bool ok = true;
  for (uint64_t offset = 0; offset < total;) {
    // A stop leaves the file short while ok stays true, so the caller has to ask for the stop
    // itself before it relies on the length. Execute does so right after the call.
    if (StopRequested()) break;
    // The last piece is cut to what remains: a total of 25000000 is written as 10485760, 10485760
    // and 4028480 bytes.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kZeroBufferSize, total - offset));
    if (!F::WriteBytesAt(file, zeros.data(), static_cast<int64_t>(offset), count, 0)) {
      ok = false;
      break;
    }
    offset += count;
  }
  // A failed close counts as a failed write, even when each piece was accepted.
  if (!F::Close(file)) ok = false;
  return ok;
}

// --- The file list.

bool StreamedArchiveFilling::IsStreamedArchive(ArchiveHandle archive) const {
  // Names are compared, not handles, because the same archive can be open under several handles.
  // The comparison ignores case. archiveName_ must be set before this is called, which
  // BuildStreamFileList does first.
  return archive != 0 && Kestrune::String::EqualI(ArchiveName(archive).c_str(), archiveName_.c_str());
}

InstallerStatus StreamedArchiveFilling::BuildStreamFileList(ArchiveHandle archive, StreamFileList& list) {
  InstallerStatus result;
  archiveName_ = ArchiveName(archive);
  // The bit field covers every index the enumeration reaches: its entries are counted first.
  uint32_t count = 0;
  {
    VKAEnumerator counter;
    KeepWorstStatus(result, counter.Open(archive, "", kEnumerateFlags));
    while (result.code < StatusError) {
      std::string name;
      KeepWorstStatus(result, counter.GetNext(name));
      if (result.code >= StatusError || name.empty()) break;
      if (count == UINT32_MAX) break;
      ++count;
    }
    counter.Close();
  }
  if (result.code >= StatusError) return result;

  VKAEnumerator enumerator;
  KeepWorstStatus(result, enumerator.Open(archive, "", kEnumerateFlags));
  if (result.code >= StatusError) return result;
  BitFieldRegistry& bits = GetBitFieldRegistry();
  // Starts at -1 because it is raised before use, so the first entry has index 0. It also counts
  // entries outside the range or already handled, which keeps each entry's bit the same for every
  // scope over this archive.
  int64_t index = -1;
  while (result.code < StatusError) {
    if (StopRequested()) break;
    std::string name;
    KeepWorstStatus(result, enumerator.GetNext(name));
    if (result.code >= StatusError || name.empty()) break;
    ++index;
    if (index < static_cast<int64_t>(scope_.fileRangeFirst)) continue;
    // The range includes its last index: first 2 and last 4 take the third to the fifth entry. The
    // test against count keeps the bit inside the field if the second pass yields more entries
    // than the first.
    if (index > static_cast<int64_t>(scope_.fileRangeLast) || index >= static_cast<int64_t>(count)) break;
    const uint32_t bit = static_cast<uint32_t>(index);
    if (GetBitFieldBit(bits, archiveName_, bit) != 0) continue;
    VKAFile file;
    KeepWorstStatus(result, file.Open(name.c_str(), archive));
    // The bit is set only for a handled file. One without a source keeps a clear bit, so a later
    // scope over the same range looks for a source again.
    if (result.code < StatusWarning && AddStreamFileWork(archive, file, name, list)) {
      SetBitFieldBit(bits, archiveName_, bit, count);
    }
    file.Close();
  }
  enumerator.Close();
  return result;
}

bool StreamedArchiveFilling::MarkPresent(ArchiveHandle archive, IOUnit* unit) {
  const uint64_t length = StoredRangeLength(IOUnit::GetFileCompressedSize(unit));
  // Nothing stored: nothing to mark (the range would otherwise be worked out from a size of -1).
  if (length == 0) return true;
  IOUnit* disk = ArchiveFile(archive);
  if (disk == nullptr) return false;
  St::StreamedFile* streamed = St::RetainStreamedFileOf(IOUnit::GetStreamHandle(disk));
  if (streamed != nullptr) {
    // The store is tested and marked under the streaming mutex, and the guard's block ends before
    // the references are released.
    std::lock_guard<std::recursive_mutex> guard(St::StreamingMutex());
    if (streamed->store) {
      const uint64_t offset = IOUnit::GetFileOffset(unit);
      for (uint64_t done = 0; done < length;) {
        // The cast to 32 bits below is exact because a piece is at most 1 GiB. A range of 2.5 GiB
        // is marked as 1, 1 and 0.5 GiB.
        const uint64_t piece = std::min(kMarkPiece, length - done);
        streamed->store->MarkRangeWritten(offset + done, static_cast<uint32_t>(piece));
        done += piece;
      }
    }
  }
  if (streamed != nullptr) St::ReleaseStreamedFile(streamed);
  IOUnit::Release(disk);
  return true;
}

bool StreamedArchiveFilling::AddStreamFileWork(ArchiveHandle archive, VKAFile& file, const std::string& fileName,
                                               StreamFileList& list) {
  IOUnit* unit = file.GetHandle();
  const uint64_t offset = IOUnit::GetFileOffset(unit);
  const uint64_t size = SFileGetFileSize(unit);
  const uint64_t stored = IOUnit::GetFileCompressedSize(unit);

  // Bytes already on the disk, or on their way, need no source.
  const int locality = SFileGetFileLocality(unit, 5, false);
  if (locality == 1 || locality == 2) return true;
  const RepackMD5 md5 = file.GetMD5();
  // Returning false leaves the file's bit clear, so a stopped run does not record the file as
  // handled.
  if (StopRequested()) return false;

  InstallerState& state = GetInstallerState();
  // Each source ends in this one call, so the total grows by exactly the entries that get a
  // record. The returned reference stays valid while more records are added, because the list is a
  // std::list.
  auto append = [&](JobGraphBuilder builder, ArchiveHandle source, int32_t kind) -> StreamFileWork& {
    StreamFileWork& work = list.emplace_back();
    work.md5 = md5;
    work.fileName = fileName;
    work.offset = offset;
    work.size = size;
    work.storedSize = stored;
    work.builder = builder;
    work.sourceArchive = source;
    work.kind = kind;
    // The sum stops at UINT64_MAX instead of wrapping, since a small wrapped total would inflate
    // the weights computed from it.
    scope_.totalStoredSize = stored > UINT64_MAX - scope_.totalStoredSize ? UINT64_MAX : scope_.totalStoredSize + stored;
    return work;
  };
  auto input = [](StreamFileWork& work, const std::string& path, uint16_t channel, const RepackMD5& key) {
    work.inputPaths.push_back(path);
    work.inputChannels.push_back(channel);
    work.inputMD5s.push_back(key);
  };

  InstallerPatchList* patches = state.GetInstallerPatchList();
  InstallerPatchEntry entry;
  if (patches != nullptr && patches->Find(md5.data(), entry)) {
    // Held while the search list and its entries are read, and released at the end of this block,
    // before the lookup across all open archives.
    Kestrune::Thread::ScopedLock lock(&state.mutex);
    const std::vector<ArchiveEntry*>& search = state.GetArchiveSearchList(0);
    const RepackMD5 baseMD5 = entry.baseMD5;
    const RepackMD5 patchMD5 = entry.patchMD5;
    // Without a base the patch alone yields the file, so the patch itself is looked up, and just
    // in the archives with the patch sequence. The list is walked from its end, so later entries
    // win.
    if (IsZero(baseMD5)) {
      const std::string name = state.basePath + entry.patchName;
      for (auto it = search.rbegin(); it != search.rend(); ++it) {
        const ArchiveEntry* held = *it;
        if (held == nullptr || held->handle == 0 || held->sequence != kPatchArchiveSequence) continue;
        ArchiveHandle found = 0;
        if (!Found(SFileFindFileEx(held->handle, name.c_str(), KeyOf(patchMD5), 0, &found))) continue;
        StreamFileWork& work = append(&BuildCopyPatchGraph, found != 0 ? found : held->handle, StreamFileWork::kCopyPatch);
        input(work, entry.patchName, 0, patchMD5);
        return true;
      }
    }
    // The base is looked for in the archives that the copy-patch search skips: those without the
    // patch sequence.
    const std::string name = state.basePath + entry.baseName;
    for (auto it = search.rbegin(); it != search.rend(); ++it) {
      const ArchiveEntry* held = *it;
      if (held == nullptr || held->handle == 0 || held->sequence == kPatchArchiveSequence) continue;
      ArchiveHandle found = 0;
      if (!Found(SFileFindFileEx(held->handle, name.c_str(), KeyOf(baseMD5), 0, &found))) continue;
      StreamFileWork& work = append(&BuildPatchGraph, found != 0 ? found : held->handle, StreamFileWork::kPatchOrCopy);
      // The base must be input 0, because sourceArchive is the archive in which input 0 was found.
      // The patch follows as input 1, on channel 0.
      input(work, entry.baseName, 1, baseMD5);
      input(work, entry.patchName, 0, patchMD5);
      return true;
    }
  }

  // The same file in another open archive: the streamed archive itself (however often it is open) is
  // passed over.
  const std::string name = state.basePath + fileName;
  ArchiveHandle holder = 0;
  int found = SFileFindFileEx(0, name.c_str(), KeyOf(md5), 0, &holder);
  // Each round continues the search behind the last holder. The limit of 64 rounds ends the loop
  // even if the lookup keeps returning the streamed archive.
  for (int guard = 0; Found(found) && (holder == 0 || IsStreamedArchive(holder)) && guard < 64; ++guard) {
    if (holder == 0) {
      found = 0;  // a loose file on the disk is no archive to copy from
      break;
    }
    const ArchiveHandle after = holder;
    holder = 0;
    found = SFileFindFileEx(after, name.c_str(), KeyOf(md5), kFindAfterHandle, &holder);
  }
  // The holder is tested again because the loop can end at its limit with the streamed archive
  // still in it, and that must not become its own source.
  if (!Found(found) || holder == 0 || IsStreamedArchive(holder)) {
    // Files of this kind are never fetched: their bytes are marked present as they are.
    if (Kestrune::String::FindI(fileName.c_str(), "tex1.tqd", 0xFFFFFFFFu) == nullptr) return false;
    return MarkPresent(archive, unit);
  }
  JobGraphBuilder builder = Kestrune::String::EqualI(scope_.vkacopy.c_str(), "true") ? &BuildVekkaCopyGraph
                                                                                      : &BuildPassthroughGraph;
  int32_t priority = 0;
  // This choice overrides the vkacopy option. A holder with priority 2000 gets the migration
  // graph, one with 6000 keeps the builder chosen above, and so does one whose priority cannot be
  // read.
  if (SFileGetArchivePriority(holder, &priority) && priority < kArchiveScopePriority) {
    builder = &BuildMigrationVekkaCopyGraph;
  }
  StreamFileWork& work = append(builder, holder, StreamFileWork::kPatchOrCopy);
  input(work, fileName, 0, md5);
  return true;
}

// --- Submitting the records.

InstallerStatus StreamedArchiveFilling::ProcessStreamFileList(StreamFileList& list) {
  InstallerStatus result;
  InstallerState& state = GetInstallerState();
  for (const StreamFileWork& work : list) {
    if (result.code >= StatusError) break;
    if (StopRequested()) return result;
    std::string inputPaths[kRepackInputCount];
    uint32_t inputChannels[kRepackInputCount] = {};
    RepackMD5 inputMD5s[kRepackInputCount] = {};
    // A record can have fewer inputs than there are slots: a copy has one, a patch two. Unused
    // slots keep an empty path, channel 0 and a zero MD5.
    for (size_t i = 0; i < kRepackInputCount && i < work.inputPaths.size(); ++i) {
      inputPaths[i] = work.inputPaths[i];
      inputChannels[i] = i < work.inputChannels.size() ? work.inputChannels[i] : 0;
      if (i < work.inputMD5s.size()) inputMD5s[i] = work.inputMD5s[i];
    }
    // The chain buffers and the sizes the jobs carry are 32 bits: a larger entry is refused, never cut.
    if (work.size > kLargestEntry || work.storedSize > kLargestEntry) {
      KeepWorstStatus(result, InstallerStatus(FormatLocalizedString(
                                  "{File%sIsOver4GB} (OpenRepackTarget::ProcessStreamFileList)", work.fileName.c_str())));
      break;
    }
    const std::string outputName = work.fileName;
    RepackTarget* target = state.GetRepackTarget();
    const float durationFactor = target != nullptr ? target->GetDurationFactor() : 1.0f;
    const float weight = StreamFileWeight(work, scope_.totalStoredSize, durationFactor, scope_.weight);
    const RepackInputSet inputs{inputPaths, inputChannels, inputMD5s};
    // The output holds the addresses of outputName, a local of this pass, and of the scope's
    // options.
    const RepackOutput output{static_cast<uint32_t>(work.storedSize), target, &outputName, &scope_.options};
    const RepackParams params{static_cast<uint32_t>(work.size), static_cast<uint8_t>(scope_.sizeEstimated ? 1 : 0), 0,
                              weight, static_cast<int64_t>(work.offset), work.sourceArchive};
    KeepWorstStatus(result, SubmitStreamFileWork(work.builder, work.sourceArchive, inputs, output, params));
  }
  return result;
}

InstallerStatus StreamedArchiveFilling::SubmitStreamFileWork(JobGraphBuilder builder, ArchiveHandle sourceArchive,
                                                             const RepackInputSet& inputs, const RepackOutput& output,
                                                             const RepackParams& params) {
  InstallerState& state = GetInstallerState();
  // A record without a builder counts as done and submits nothing.
  if (builder == nullptr) return InstallerStatus();
  const uint32_t flags = output.target != nullptr ? output.target->GetFileFlags(output.name->c_str(), 1) : 1;
  InstallerStatus result = builder(sourceArchive, flags, state.jobController, inputs, output, params);
  // Both calls hold the install thread back, so that the whole list is not queued at once. They
  // are skipped after an error, when no further record will follow.
  if (result.code < StatusError) KeepWorstStatus(result, GetInstallerEngine().PaceJobs());
  if (result.code < StatusError) WaitForJobBufferBudget(state.jobController);
  return result;
}

// --- The scope's execution.

InstallerStatus StreamedArchiveFilling::Execute() {
  St::SetStreamingWritesEnabled(true);
  InstallerState& state = GetInstallerState();
  scope_.totalStoredSize = 0;
  auto* target = dynamic_cast<RandomAccessVKATarget*>(state.GetRepackTarget());
  if (target == nullptr) {
    return InstallerStatus(FormatLocalizedString(
        "Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::Execute)"));
  }
  const std::string container = target->GetPath();
  const std::string nativeContainer = ToNativePath(container);
  // A container already on the disk is filled where it is, unless "UpgradeInstall" is set. In
  // other cases the work goes to the path the conflict manager assigns for this pass.
  const bool reuse =
      F::GetPathType(nativeContainer.c_str()) != F::kPathMissing && !Conditions::IsSet("UpgradeInstall");
  const std::string path = reuse ? container : ConflictManager::Get().GetWorkingPath(state.passNumber, container);
  const std::string native = ToNativePath(path);

  // The manifests are asked under the container's own path, not the working path, which may differ
  // from it.
  const M::Text containerKey = St::GetCanonicalPath(nativeContainer.c_str());
  const std::optional<M::FileItem> item = M::GetManifestSet()->FindFileItem(containerKey);

  F::FileInfo info{};
  const bool haveInfo = F::GetPathInfo(native.c_str(), &info);
  // A file that already has content is left alone, since zeros over it would wipe bytes written
  // earlier.
  if (item.has_value() && (!haveInfo || info.size == 0 || info.size == F::kNoSize)) {
    const uint64_t size = item->size > 0 ? static_cast<uint64_t>(item->size) : 0;
    if (!PreallocateStreamFile(native.c_str(), size)) return CouldntOpen(native);
    if (StopRequested()) return Stopped();
  }
  // An archive the manifests already stream under this very name keeps its own item: the target would
  // remove the copy, and with it the archive's streaming, when it is released.
  if (item.has_value() && !M::GetManifestSet()->FindFileItem(St::GetCanonicalPath(native.c_str())).has_value()) {
    target->AddManifestFileItem(native.c_str(), &*item);
  }

  ArchiveHandle archive = 0;
  // The outcome is not checked here: an archive that cannot be opened fails again at the second
  // open, which reports it.
  if (SFileOpenArchive(native.c_str(), 0, kFirstOpenFlags, &archive) && archive != 0) SFileCloseArchive(archive);
  archive = 0;
  if (!SFileOpenArchive(native.c_str(), 0, kSecondOpenFlags, &archive) || archive == 0) return CouldntOpen(native);

  InstallerStatus result;
  KeepWorstStatus(result, GetMD5List().Load(archive, MD5ListName(scope_.container).c_str()));
  StreamFileList records;
  if (result.code < StatusError) {
    // Space is counted for a new working file only; a reused container was on the disk before.
    if (!reuse) {
      F::FileInfo sized{};
      if (F::GetPathInfo(native.c_str(), &sized) && sized.size != F::kNoSize) {
        AddConsumedDiskPages(sized.size);
      } else {
        KeepWorstStatus(result, FileOperationError(FormatLocalizedString(
                                    "{Error%dGettingSizeOf%s} (OpenRepackTarget::Execute)",
                                    static_cast<int>(F::GetLastError()), native.c_str())));
      }
    }
    if (result.code < StatusError) {
      InstallLog& log = InstallLog::Get();
      log.AddEntry(" ");
      log.AddEntry(FormatString("Installing streamvka %s", scope_.container.c_str()));
      KeepWorstStatus(result, BuildStreamFileList(archive, records));
    }
  }
  // The records hold names, offsets and source handles, so this handle is no longer needed when
  // they are submitted.
  SFileCloseArchive(archive);
  if (result.code < StatusError && !StopRequested()) {
    InstallLog& log = InstallLog::Get();
    log.AddEntry(FormatString("Total compressed size of installed files = %llu",
                              static_cast<unsigned long long>(scope_.totalStoredSize)));
    log.AddEntry(" ");
    KeepWorstStatus(result, ProcessStreamFileList(records));
  }
  return result;
}

// The object lasts for this one call. What later scopes need to know, the handled files, lives in
// the bit field registry.
InstallerStatus FillStreamedArchive(OpenRepackTarget& scope) { return StreamedArchiveFilling(scope).Execute(); }

bool HasStreamingInfo(const std::string& containerPath) {
  const std::string native = ToNativePath(containerPath);
  return M::GetManifestSet()->FindFileItem(St::GetCanonicalPath(native.c_str())).has_value();
}
