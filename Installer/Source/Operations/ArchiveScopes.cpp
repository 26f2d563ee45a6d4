#include "Operations/ArchiveScopes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StreamingServices.h"
#include "Foundation/FileFailures.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationAttributes.h"
#include "Operations/OperationStatus.h"
#include "Platform/Unfollowed.h"
#include "Platform/Bundle.h"

namespace {

// The error OpenArchive reports when the disk file itself does not open.
constexpr uint32_t kArchiveFileMissing = 2;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- OpenArchive.

const AttributeParser<OpenArchive>& OpenArchive::GetAttributeParser() {
  static const AttributeParser<OpenArchive> table{
      {"origin", &OpenArchive::SetOrigin},       {"path", &OpenArchive::SetPath},
      {"channel", &OpenArchive::SetChannel},     {"input", &OpenArchive::SetChannel},
      {"signature", &OpenArchive::SetSignature}, {"view", &OpenArchive::SetView},
      {"optional", &OpenArchive::SetOptional},
  };
  return table;
}

InstallerStatus OpenArchive::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<OpenArchive>(op, attributes);
}

InstallerStatus OpenArchive::SetOrigin(const char* value) {
  const std::string text = value != nullptr ? value : "";
  if (text == "disc" || text == "source") {
    origin = kOriginSource;
  } else if (text == "target") {
    origin = kOriginTarget;
  } else if (text == "installer") {
    origin = kOriginInstaller;
  } else if (text == "bundle") {
    origin = kOriginBundle;
  } else if (text == "root") {
    origin = kOriginRoot;
  } else {
    return InstallerStatus(FormatLocalizedString(
        "Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", text.c_str()));
  }
  return InstallerStatus();
}

InstallerStatus OpenArchive::SetPath(const char* value) { return SetTextAttribute(path, value); }
InstallerStatus OpenArchive::SetView(const char* value) { return SetTextAttribute(view, value); }
InstallerStatus OpenArchive::SetOptional(const char* value) { return SetBooleanAttribute(optional, value); }

InstallerStatus OpenArchive::SetChannel(const char* value) {
  int64_t number = 0;
  SetNumberAttribute(number, value);
  // Kept as the low 32 bits, so -1 becomes a channel far above 7 that validation refuses.
  channel = static_cast<uint32_t>(static_cast<uint64_t>(number));
  return InstallerStatus();
}

std::vector<uint8_t> OpenArchive::ReadHexField(const std::string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    bytes.push_back(high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

InstallerStatus OpenArchive::SetSignature(const char* value) {
  std::string text;
  SetTextAttribute(text, value);
  checkSignature = true;
  // "modulus/exponent/text": a key of the file list counts only together with its text; otherwise the
  // archive is checked against the built-in key.
  const std::string third = GetDelimitedField(text.c_str(), '/', 2);
  if (!third.empty()) {
    keyModulus = ReadHexField(GetDelimitedField(text.c_str(), '/', 0));
    keyExponent = ReadHexField(GetDelimitedField(text.c_str(), '/', 1));
    signatureText = third;
  }
  return InstallerStatus();
}

InstallerStatus OpenArchive::Validate() {
  if (path.empty()) {
    return InstallerStatus(
        FormatLocalizedString("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
  }
  if (channel >= kArchiveChannelCount) {
    return InstallerStatus(FormatLocalizedString("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)",
                                                 static_cast<int>(channel)));
  }
  return InstallerStatus();
}

bool OpenArchive::GetOriginFolder(std::string& folder) const {
  const InstallerState& state = GetInstallerState();
  switch (origin) {
    case kOriginSource:
      folder = state.sourcePath;
      return true;
    case kOriginTarget:
      folder = state.targetPath;
      return true;
    case kOriginInstaller:
      folder = InstallerMain::GetSourcePath();
      return true;
    case kOriginBundle:
      folder = ToInstallerPath(Kestrune::Platform::GetResourcesFolder());
      return true;
    case kOriginRoot:
      folder.clear();
      return true;
    default:
      return false;
  }
}

InstallerStatus OpenArchive::Fail(const InstallerStatus& status) {
  // The entry takes a number of its own, so it is the newest one even when nothing was opened for it:
  // on equal numbers an entry of a lower channel (an enclosing scope's archive) would count as newer.
  InstallerState& state = GetInstallerState();
  ++state.archiveSequence;
  state.PushArchive(channel, 0);
  return status;
}

InstallerStatus OpenArchive::Preload() { return Open(optional || origin == kOriginTarget); }
InstallerStatus OpenArchive::Execute() {
  GetInstallerEngine().WaitForInputLookups();
  return Open(optional);
}

InstallerStatus OpenArchive::Open(bool asOptional) {
  InstallerState& state = GetInstallerState();
  std::string folder;
  if (!GetOriginFolder(folder)) return Fail(InstallerStatus("Unknown origin. (OpenArchive::Execute)"));

  // The root origin takes a full path, only inside the install folder or the installer's folder; under
  // any other origin the file list's path must stay inside the origin folder.
  std::string full;
  InstallerStatus joined = origin == kOriginRoot ? JoinSourcePath(path, full) : JoinOperationPath(folder, path, full);
  if (joined.IsError()) return Fail(joined);
  // Where the file lies as of the previous pass (an earlier pass may have moved or replaced it).
  const std::string file = ConflictManager::Get().GetWorkingPathBeforePass(state.passNumber, full);
  std::string nativeFile = ToNativePath(file);
  // A medium that streams its data holds the manifest but not the archive: the streaming layer serves
  // it under the same name below its data folder.
  // Messages name the medium's file, not the streaming layer's copy in the run's temporary folder.
  const std::string shownFile = nativeFile;
  std::string streamed;
  bool isStreamed = false;
  if ((origin == kOriginInstaller || origin == kOriginSource) && Kestrune::File::GetPathType(nativeFile.c_str()) == 0 &&
      GetStreamingServices().FindStreamedFile(path, streamed)) {
    nativeFile = streamed;
    isStreamed = true;
  }

  // A disk archive is opened from the top of the file system without following a link that another
  // user may have made (the medium's owner, or a member of a shared install's group, could otherwise
  // swap one in after the check and have root read the archive it names), and the archive library
  // reads that descriptor. A streamed archive is the streaming layer's to open.
  std::string link;
  struct stat info {};
  const int archiveFile =
      isStreamed ? -1 : Kestrune::Platform::OpenPathUnfollowed(nativeFile, O_RDONLY, &info, &link);
  const int openError = archiveFile < 0 ? errno : 0;
  if (archiveFile < 0 && !link.empty()) {
    return Fail(FileOperationError(FormatLocalizedString(
        "The path \"%s\" leads through the symbolic link \"%s\", which another user may have made or may change, "
        "so the installer does not read it. {ContactTechSupport} (OpenArchive::Execute)",
        nativeFile.c_str(), link.c_str())));
  }
  // A file that is there but cannot be opened (another user's, a read error) is no missing file, also
  // for an optional archive: the message names it and the system's reason.
  if (!isStreamed && archiveFile < 0 && openError != ENOENT && openError != ENOTDIR) {
    return Fail(FileOperationError(UnreadableFileMessage(shownFile, strerror(openError)) +
                                   FormatLocalizedString(" {ContactTechSupport} (OpenArchive::Execute)")));
  }
  ArchiveHandle archive = 0;
  uint32_t error = 0;
  std::string reason;
  IOUnit* unit = nullptr;
  bool opened = false;
  if (isStreamed || (archiveFile >= 0 && S_ISREG(info.st_mode))) {
    const Kestrune::File::OpenWithDescriptor reopen(archiveFile, nativeFile.c_str());
    opened = IOUnit::OpenMediaFile(nativeFile.c_str(), kMediaReadMode, nullptr, 0, &unit);
  }
  if (archiveFile >= 0) close(archiveFile);
  if (opened) {
    ++state.archiveSequence;
    // A disk archive's tables are read as it opens, so that a read error or a cut file is told here,
    // with its reason, rather than as files missing from it later. (A streamed archive's tables come
    // from its server when they are first needed.)
    ClearFileFailures();
    if (!SFileOpenArchiveFromIOUnit(unit, nativeFile.c_str(), static_cast<int32_t>(state.archiveSequence),
                                    isStreamed ? 0u : static_cast<uint32_t>(kArchiveOpenLoadTables), &archive)) {
      error = SFileGetLastError();
      reason = FileFailureReason();
      archive = 0;
    }
  } else {
    error = kArchiveFileMissing;
  }
  // The archive keeps a reference of its own.
  IOUnit::Release(unit);

  if (archive == 0) {
    // An archive that is there but cannot be read is an error also when optional: only one that is
    // missing, or is no archive of ours, is passed by.
    if (!reason.empty()) {
      return Fail(FileOperationError(UnreadableFileMessage(shownFile, reason) +
                                     FormatLocalizedString(" {ContactTechSupport} (OpenArchive::Execute)")));
    }
    if (asOptional) return Fail(InstallerStatus());
    if (error == kArchiveFileMissing) {
      return Fail(FileOperationError(
          FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", shownFile.c_str())));
    }
    if (error == kSFileErrorMetaCorrupted) {
      return Fail(FileOperationError(FormatLocalizedString(
          "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)", static_cast<int>(error),
          shownFile.c_str(), GetVolumeRoot(ToNativePath(folder)).c_str())));
    }
    return Fail(
        FileOperationError(FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)",
                                                 static_cast<int>(error), shownFile.c_str())));
  }

  InstallerStatus result;
  if (checkSignature) {
    uint32_t authentication = 0;
    const bool verified = SFileAuthenticateArchiveEx(
        archive, &authentication, keyModulus.empty() ? nullptr : keyModulus.data(),
        static_cast<uint32_t>(keyModulus.size()), keyExponent.empty() ? nullptr : keyExponent.data(),
        static_cast<uint32_t>(keyExponent.size()), signatureText.c_str());
    if (verified) {
      checkSignature = false;
    } else {
      const std::string text = FormatLocalizedString("{File%sIsCorrupt} {TryDownloadingAgain}", shownFile.c_str());
      if (*InstallerMain::GetOption(InstallerMain::kOptionWeakSignatureCheck) == '\0') {
        // Nothing reads from an archive that failed its check: it is closed, and an empty entry keeps
        // the scope balanced (inside a non-fatal block the install goes on without it).
        SFileCloseArchive(archive);
        return Fail(FileOperationError(text));
      }
      result = InstallerStatus(StatusWarning, text, InstallerStatus::Action::None());
    }
  }

  if (!view.empty()) {
    ++state.archiveSequence;
    ArchiveHandle viewHandle = 0;
    const bool opened =
        SFileOpenArchiveView(archive, view.c_str(), static_cast<int32_t>(state.archiveSequence), &viewHandle);
    const uint32_t viewError = SFileGetLastError();
    // The view holds its base.
    SFileCloseArchive(archive);
    if (!opened) {
      return Fail(FileOperationError(
          FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/SFileOpenArchiveView)",
                                static_cast<int>(viewError), shownFile.c_str())));
    }
    archive = viewHandle;
  }

  if (!state.PushArchive(channel, archive)) {
    // Only a channel that validation would have refused; the archive must not stay open unowned.
    SFileCloseArchive(archive);
    return InstallerStatus(FormatLocalizedString("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)",
                                                 static_cast<int>(channel)));
  }
  return result;
}

// --- CloseArchive.

InstallerStatus CloseArchive::Create(FileOperation*& op) { return CreateCloser<CloseArchive>(op); }

CloseArchive::~CloseArchive() { IOUnit::Release(heldFile); }

InstallerStatus CloseArchive::Validate() { return InstallerStatus(); }
InstallerStatus CloseArchive::Preload() {
  ArchiveEntry* top = GetInstallerState().TopArchive();
  if (top == nullptr) return InstallerStatus();
  // Downloads queued at background priority may still need the archive file after the archive is
  // closed: a reference to it is kept with the operation.
  if (top->handle != 0 && Kestrune::Streaming::GetStreamingQueueLength(6) > 0 && heldFile == nullptr &&
      !SFileGetArchiveFileHandle(top->handle, &heldFile)) {
    heldFile = nullptr;
    return InstallerStatus("SFileGetArchiveFileHandle failed. (CloseArchive::Preload)");
  }
  return Execute();
}
InstallerStatus CloseArchive::Execute() { return GetInstallerState().PopArchive(); }

namespace {
const FileOperationRegistration registerArchive("archive", &OpenArchive::Create, &CloseArchive::Create);
}  // namespace
