// The engine's streaming calls answered by the streaming library, installed when the engine loads.
#include "Engine/LibraryStreamingServices.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/PatchOnDemand.h"
#include "Kestrune/Streaming/Streaming.h"

namespace {

class LibraryStreamingServices final : public StreamingServices {
 public:
  bool InitializeStreaming(const char* manifestPath, const char* dataFolder) override {
    return Kestrune::Streaming::InitializeStreaming(manifestPath, dataFolder);
  }
  bool IsStreamingInitialized() override { return Kestrune::Streaming::IsStreamingInitialized(); }
  void SetBackgroundDownloading(bool on, bool resetMeter) override {
    Kestrune::Streaming::SetBackgroundDownloads(on, resetMeter);
  }
  bool IsPartialFile(Kestrune::File::PosixFile* file) override { return Kestrune::Streaming::IsPartialFileOpen(file); }
  void StartPatchOnDemand() override { Kestrune::Streaming::StartPatchOnDemand(); }
};

struct Registration {
  Registration() { SetStreamingServices(&GetLibraryStreamingServices()); }
} gRegistration;

}  // namespace

StreamingServices& GetLibraryStreamingServices() {
  static auto* services = new LibraryStreamingServices();  // lives for the process
  return *services;
}
