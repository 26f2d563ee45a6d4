/*
 * Puts each output into the data fork or the resource fork of a file, chosen in Open from the
 * prefix of the source file's name. Open keeps the fork kind and the declared size: Write goes by
 * the first to decide whether a buffer may end in an attribute trailer, and Close counts the
 * second as disk space. They all work on one InstallerFile, so an output has to be closed or
 * aborted before the next is opened.
 */
#include "Repack/ForkTarget.h"

#include <cstring>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Thread.h"
#include "Operations/ConflictManager.h"
#include "Repack/FileTarget.h"

namespace {

// The bytes 3A 56 45 52 (":VER") give 0x5245563A. Each byte is widened to unsigned first, so
// shifting the top one by 24 cannot reach a sign bit.
uint32_t ReadLittleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Takes other when its code is not lower.
void TakeWorse(InstallerStatus& result, const InstallerStatus& other) {
  // On equal codes the later status wins, so the message kept is that of the last step that did as
  // badly.
  if (other.code >= result.code) result = other;
}

}  // namespace

ForkTarget* ForkTarget::Create(const ConflictResolution& conflict, const UninstallInfo* uninstall) {
  return new ForkTarget(conflict, uninstall);
}

InstallerStatus ForkTarget::ConflictCheck(const char* name) {
  // Both forks of a file register the same path; the manager keeps one record for it.
  std::string full;
  InstallerStatus joined = FileTarget::GetFullPath(name, full);
  if (joined.IsError()) return joined;
  return ConflictManager::Get().RegisterFile(GetInstallerState().passNumber, full, uninstall, &conflict, false);
}

InstallerStatus ForkTarget::Preflight(const char* name) {
  (void)name;
  return InstallerStatus();
}

RepackTarget::OpenResult ForkTarget::Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                                          uint32_t openFlags) {
  (void)options;
  (void)openFlags;
  OpenResult result;
  declaredSize_ = size;
  std::string full;
  result.status = FileTarget::GetFullPath(name, full);
  if (result.status.IsError()) return result;
  const std::string working = ConflictManager::Get().GetWorkingPath(GetInstallerState().passNumber, full);

  const std::string source = sourceName != nullptr ? sourceName : "";
  const char* base = Kestrune::File::FindFileName(source.c_str());
  if (base == nullptr) base = "";
  // Only the last path component counts, and the dot belongs to the prefix: "df.Game" means the
  // data fork, while "DFGame" matches neither and fails below before a file is opened.
  const bool dataFork = std::strlen(base) >= 3 && Kestrune::String::EqualNI(base, "DF.", 3);
  const bool resourceFork = std::strlen(base) >= 3 && Kestrune::String::EqualNI(base, "RF.", 3);
  if (!dataFork && !resourceFork) {
    result.status = InstallerStatus(
        StatusError,
        FormatLocalizedString("Couldn't identify destination fork of \"%s\"; the destination filename wasn't prefixed "
                              "with either \"DF.\" or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
                              ToNativePath(source).c_str()),
        InstallerStatus::Action(kActionGenericError, ""));
    return result;
  }
  forkKind_ = resourceFork ? kResourceFork : kDataFork;
  result.status.Update(forkKind_ == kResourceFork ? file_.OpenRF(working.c_str())
                                                  : FileTarget::OpenWorkingFile(file_, working, "ForkTarget::Open"));
  result.handle = result.status.code > StatusWarning ? nullptr : file_.GetHandle();
  return result;
}

InstallerStatus ForkTarget::Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) {
  (void)offset;
  uint32_t n = count;
  InstallerStatus result;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (forkKind_ == kDataFork && bytes != nullptr && count >= kTrailerSize) {
    const uint8_t* trailer = bytes + (count - kTrailerSize);
    if (ReadLittleEndian32(trailer) == kTrailerMagic) {
      const uint32_t flags = ReadLittleEndian32(trailer + 8);
      // Shortens the write only: a 100-byte buffer with this flag puts 68 bytes in the file, and
      // the attributes below are still read from the trailer in memory.
      if ((flags & kTrailerOmit) != 0) n = count - kTrailerSize;
      if ((flags & kTrailerTypeAndCreator) != 0) {
        TakeWorse(result, file_.SetTypeAndCreator(ReadLittleEndian32(trailer + 12), ReadLittleEndian32(trailer + 16)));
        // Anything worse than a warning ends the call before a byte of the buffer is written.
        if (result.code > StatusWarning) return result;
      }
      if ((flags & kTrailerFinderFlags) != 0) {
        TakeWorse(result, file_.SetFinderFlags(static_cast<uint16_t>(flags >> 16)));
        if (result.code > StatusWarning) return result;
      }
    }
  }
  TakeWorse(result, InstallerFile::OverwriteHandle(handle, n, data));
  return result;
}

InstallerStatus ForkTarget::Close(IOUnit* handle) {
  (void)handle;
  AddConsumedDiskPages(declaredSize_);
  return file_.Close();
}

InstallerStatus ForkTarget::Abort(IOUnit* handle) {
  (void)handle;
  // Emptied while still open. The close runs even when the resize fails, and the worse of the two
  // statuses is returned.
  InstallerStatus result = file_.Resize(0);
  TakeWorse(result, file_.Close());
  return result;
}

InstallerStatus ForkTarget::ReleaseTarget() {
  if (GetInstallerEngine().IsStopRequested()) file_.CloseSilently();
  delete this;
  return InstallerStatus();
}
