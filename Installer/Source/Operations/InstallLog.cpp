#include "Operations/InstallLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "Engine/FileOperation.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/Path.h"
#include "Operations/ConflictManager.h"
#include "Platform/Unfollowed.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

const char* const kTemplateNames[5] = {
    "InstallLogTemplate/BaseHeader.html",         "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

std::string Slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

InstallLog::Environment::~Environment() = default;

std::string InstallLog::Environment::GetInstallPath() { return GetInstallerState().installPath; }

std::string InstallLog::Environment::LocateTemplate(const char* name, InstallerStatus& status) {
  // The lookup gives the name back unchanged when no copy exists: only an existing file is found.
  std::string path = LocateInstallerDataFile(name, status);
  if (!status.IsError() && !path.empty() && Kestrune::File::IsFile(path.c_str())) return path;
  status = InstallerStatus(StatusError, FormatLocalizedString("{CouldntOpenFile%s}", name), InstallerStatus::Action());
  return std::string();
}

namespace {
std::atomic<InstallLog::TitleSource> gTitleSource{nullptr};
}  // namespace

void InstallLog::SetTitleSource(TitleSource source) { gTitleSource.store(source, std::memory_order_release); }

std::string InstallLog::Environment::GetTitle() {
  const TitleSource source = gTitleSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : std::string();
}

namespace {

// The engine reaches the log through the calls it declares.
void AddStatusCall(const InstallerStatus& status) { InstallLog::Get().AddStatus(status); }
void AddEntryCall(const char* text) { InstallLog::Get().AddEntry(text != nullptr ? text : ""); }

struct RegisterInstallLogCalls {
  RegisterInstallLogCalls() {
    InstallLogCalls calls;
    calls.addStatus = &AddStatusCall;
    calls.addEntry = &AddEntryCall;
    SetInstallLogCalls(calls);
  }
} registerInstallLogCalls;

}  // namespace

InstallLog::InstallLog() : environment_(&defaultEnvironment_) {}

InstallLog& InstallLog::Get() {
  // Never destroyed: install jobs may still add entries while the process exits.
  static InstallLog* log = new InstallLog();
  return *log;
}

void InstallLog::SetEnvironment(Environment* environment) {
  Lock lock(mutex_);
  environment_ = environment != nullptr ? environment : &defaultEnvironment_;
}

bool InstallLog::IsEmpty() {
  Lock lock(mutex_);
  return entries_.empty();
}

void InstallLog::Clear() {
  Lock lock(mutex_);
  entries_.clear();
  previous_.clear();
}

std::string InstallLog::GetEntries() {
  Lock lock(mutex_);
  return entries_;
}

std::string InstallLog::GetFileName() {
  InstallerProductData& productData = GetInstallerProductData();
  if (!productData.Contains("LogFileName")) return std::string();
  Environment* environment;
  {
    Lock lock(mutex_);
    environment = environment_;
  }
  std::string folder = ToInstallerPath(environment->GetInstallPath());
  AppendCharIfMissing(folder, '\\');
  // The name comes with the product's data: it stays inside the install folder (no absolute name, no
  // ".." and no link on the way), and the whole path is kept, never cut, since a shortened path would
  // name another file. A name that would leave the folder gives no log at all.
  std::string path;
  if (!Kestrune::File::JoinPathContained(path, Slashes(folder), Slashes(productData.Expand("{LogFileName}.html")),
                                         Kestrune::File::kContainRefuseLinks)) {
    return std::string();
  }
  return path;
}

void InstallLog::AddEntry(const std::string& text) {
  std::string escaped = text;
  EscapeXml(escaped);
  Lock lock(mutex_);
  entries_ += escaped;
  entries_ += "\r\n";
}

void InstallLog::AddStatus(const InstallerStatus& status) {
  if (status.message.empty()) return;
  if (status.code == StatusWarning) {
    AddEntry(FormatLocalizedString("{Warning}: %s", status.message.c_str()));
  } else if (status.code == StatusError) {
    AddEntry(FormatLocalizedString("{Error}: %s", status.message.c_str()));
  } else {
    AddEntry(status.message);
  }
}

void InstallLog::UseBuiltInTemplates() {
  const std::string name = GetInstallerProductData().Expand("{LogFileName}");
  const size_t cut = name.find_last_of("/\\");
  const std::string fileName = cut == std::string::npos ? name : name.substr(cut + 1);
  header_ = FormatString(
      "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
      "  <title>%s</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
      "</head>\r\n<body>\r\n",
      fileName.c_str());
  entryStart_ = "<h2>";
  entryTitleEnd_ = "</h2>\r\n<pre>\r\n";
  entryEnd_ = "</pre>\r\n";
  footer_ = "</body>\r\n</html>\r\n";
}

InstallerStatus InstallLog::ResetPreviousLogLocked() {
  previous_ = header_ + footer_;
  return InstallerStatus();
}

InstallerStatus InstallLog::ResetPreviousLog() {
  Lock lock(mutex_);
  return ResetPreviousLogLocked();
}

InstallerStatus InstallLog::LoadTemplates(const std::string& path) {
  Lock lock(mutex_);
  bool readFailed = false;
  if (!templatesLoaded_) {
    templatesLoaded_ = true;
    std::string* blocks[5] = {&header_, &entryStart_, &entryTitleEnd_, &entryEnd_, &footer_};
    bool allRead = true;
    for (int i = 0; i < 5 && allRead; ++i) {
      InstallerStatus found;
      const std::string templatePath = environment_->LocateTemplate(kTemplateNames[i], found);
      if (found.IsError() || templatePath.empty()) {
        allRead = false;
        break;
      }
      Kestrune::Util::Buffer<0, unsigned char> bytes;
      if (LoadFileIntoBuffer(templatePath.c_str(), bytes).IsError()) {
        allRead = false;
        readFailed = true;
        break;
      }
      blocks[i]->assign(reinterpret_cast<const char*>(bytes.data), bytes.size);
    }
    if (!allRead) UseBuiltInTemplates();
  }

  // The previous log lies in the install folder, which others may write (a shared group's install): it
  // is read only through a descriptor taken without following a link that another user may have made
  // (its blocks are carried into the new log, which every user may read).
  InstallerFile file;
  uint32_t size = 0;
  const std::string native = ToNativePath(path);
  struct stat info {};
  int fd = readFailed ? -1 : Kestrune::Platform::OpenPathUnfollowed(native, O_RDONLY, &info);
  if (fd >= 0 && !S_ISREG(info.st_mode)) {
    close(fd);
    fd = -1;
  }
  bool opened = false;
  if (fd >= 0) {
    const Kestrune::File::OpenWithDescriptor reopen(fd, native.c_str());
    opened = !file.Open(path.c_str()).IsError();
    close(fd);
  }
  if (!opened || file.GetFileSize(size).IsError()) return ResetPreviousLogLocked();
  const uint64_t templates = uint64_t{header_.size()} + entryStart_.size() + entryTitleEnd_.size() +
                             entryEnd_.size() + footer_.size();
  if (size <= templates || size > kMaxPreviousLog) return ResetPreviousLogLocked();
  std::string contents(size, '\0');
  if (file.Read(size, contents.data()).IsError()) return ResetPreviousLogLocked();
  file.Close();
  if (contents.compare(0, header_.size(), header_) != 0 || !EndsWith(contents, footer_)) {
    return ResetPreviousLogLocked();
  }
  previous_ = std::move(contents);
  return InstallerStatus();
}

InstallerStatus InstallLog::WriteFile(const std::string& path) {
  Lock lock(mutex_);
  const std::string title = environment_->GetTitle();
  InstallerFile file;
  // The log lies in the install folder, which others may write (a shared group's install): it is opened
  // from the folder's held descriptor without following a link at its name.
  InstallerStatus result = ConflictManager::Get().OpenWorkingFile(path, true, "InstallLog::WriteFile",
                                                                  [&] { return file.Create(path.c_str()); });
  if (result.IsError()) return result;
  // The previous log always begins with the header (LoadTemplates made it so); what follows the header
  // is carried over.
  const std::string rest = previous_.size() > header_.size() ? previous_.substr(header_.size()) : std::string();
  const std::string* parts[] = {&header_, &entryStart_, &title, &entryTitleEnd_, &entries_, &entryEnd_, &rest};
  for (const std::string* part : parts) {
    if (part->empty()) continue;
    if (part->size() > UINT32_MAX) return InstallerStatus(FormatLocalizedString("{ErrorWriting%s}", path.c_str()));
    StatusMerge(result, file.Overwrite(static_cast<uint32_t>(part->size()), part->data()));
  }
  StatusMerge(result, file.Close());
  return result;
}
