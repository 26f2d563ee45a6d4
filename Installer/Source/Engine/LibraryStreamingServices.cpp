// The engine's streaming calls answered by the streaming library, installed when the engine loads.
#include "Engine/LibraryStreamingServices.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Streaming/PatchOnDemand.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/Transport.h"
#include "Foundation/StringUtils.h"

namespace {

class LibraryStreamingServices final : public StreamingServices {
 public:
  bool InitializeStreaming(const char* manifestPath, const char* dataFolder) override {
    // An install reads its archives through, so what comes next is fetched while it works.
    Kestrune::Streaming::SetReadAhead(true);
    // The stores of streamed files lie in the run's temporary data folder, which goes with the run.
    Kestrune::Storage::SetDisposableStoreFolder(dataFolder);
    // What the manifests name on the local disk ("file://" servers and sources, further manifests) is
    // taken only inside the medium's folder.
    // StartStreaming works in that folder, so a relative source path is the working folder.
    std::string medium = ToNativePath(InstallerMain::GetSourcePath());
    char working[1024] = "";
    if ((medium.empty() || medium[0] != '/') && Kestrune::File::GetWorkingDirectory(working, sizeof working))
      medium = working;
    Kestrune::Storage::SetLocalSourceFolder(medium);
    return Kestrune::Streaming::InitializeStreaming(manifestPath, dataFolder);
  }
  std::vector<UnpinnedStreamedFile> UnpinnedStreamedFiles() override {
    namespace M = Kestrune::Streaming::Manifests;
    std::vector<UnpinnedStreamedFile> unpinned;
    if (!Kestrune::Streaming::IsStreamingInitialized()) return unpinned;
    const M::ManifestSet* set = M::GetManifestSet();
    const std::map<M::Text, M::ServerItem> servers = set->Servers();
    for (const auto& [canonical, item] : set->Files()) {
      if (item.size <= 0 || item.chunkDigests) continue;  // a folder, or bytes the medium pins
      UnpinnedStreamedFile file;
      file.name = item.key.c_str();
      // The servers the file may be fetched from: those it lists that the manifests name, else all.
      for (const auto& [id, server] : servers) {
        const bool listed = item.validServers.empty() ||
                            std::find(item.validServers.begin(), item.validServers.end(), id) != item.validServers.end();
        if (listed) file.servers.emplace_back(server.location.c_str());
      }
      unpinned.push_back(std::move(file));
    }
    return unpinned;
  }
  bool IsStreamingInitialized() override { return Kestrune::Streaming::IsStreamingInitialized(); }
  void SetBackgroundDownloading(bool on, bool resetMeter) override {
    Kestrune::Streaming::SetBackgroundDownloads(on, resetMeter);
  }
  bool IsPartialFile(Kestrune::File::PosixFile* file) override { return Kestrune::Streaming::IsPartialFileOpen(file); }
  void StopTransfers(bool stop) override { Kestrune::Streaming::StopTransfers(stop); }
  InstallerStatus StartPatchOnDemand() override { return Kestrune::Streaming::StartPatchOnDemand(); }
  bool FindStreamedFile(const std::string& name, std::string& path) override {
    path.clear();
    if (!Kestrune::Streaming::IsStreamingInitialized()) return false;
    const Kestrune::Streaming::Manifests::Text root = Kestrune::Streaming::Manifests::GetManifestSet()->GetRoot();
    std::string joined;
    if (root.empty() || !Kestrune::File::JoinPathContained(joined, std::string_view(root.data(), root.size()), name))
      return false;
    const Kestrune::Streaming::Manifests::Text canonical = Kestrune::Streaming::GetCanonicalPath(joined.c_str());
    if (canonical.empty() || !Kestrune::Streaming::Manifests::GetManifestSet()->FindFileItem(canonical)) return false;
    path = joined;
    return true;
  }
  void DiscardStores() override { Kestrune::Storage::DiscardDisposableStores(); }
  void NoteDamagedData(const std::string& path, const std::string& what) override {
    if (!Kestrune::Streaming::IsStreamingInitialized()) return;
    const Kestrune::Streaming::Manifests::Text canonical = Kestrune::Streaming::GetCanonicalPath(ToNativePath(path).c_str());
    if (!canonical.empty()) Kestrune::Storage::NoteDamagedData(canonical.c_str(), what);
  }
  std::vector<std::string> TakeDownloadFailures() override {
    std::vector<std::string> messages;
    for (const Kestrune::Storage::DownloadFailure& failure : Kestrune::Storage::TakeDownloadFailures()) {
      messages.push_back(FormatLocalizedString("{DownloadOf%sFrom%sFailed%s}", failure.file.c_str(),
                                               failure.server.empty() ? "?" : failure.server.c_str(),
                                               failure.reason.c_str()));
    }
    return messages;
  }
};

// A read that waits on a download server says so in the progress text; the next text replaces it.
void ShowNetworkWait(const char* server) {
  if (server == nullptr) return;
  GetFrontEndBridge().ProgressSheetSetMessage(FormatLocalizedString("{WaitingForServer%s}", server).c_str(), "", 1);
}

struct Registration {
  Registration() {
    SetStreamingServices(&GetLibraryStreamingServices());
    Kestrune::Streaming::SetNetworkWaitListener(&ShowNetworkWait);
  }
} gRegistration;

}  // namespace

StreamingServices& GetLibraryStreamingServices() {
  static auto* services = new LibraryStreamingServices();  // lives for the process
  return *services;
}
