/*
 * Routes each streaming call to the object behind one atomic pointer, or to a shared local object
 * while that pointer is null. The base-class bodies are that local answer, so callers need no null
 * check. The manifest calls are separate state, copied in and out under a mutex.
 */
#include "Engine/StreamingServices.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<StreamingServices*> gInstalled{nullptr};
std::mutex gManifestCallsMutex;
StreamingManifestCalls gManifestCalls;

// Created on first use and never deleted, so the reference stays valid even while static objects
// are destroyed at exit.
StreamingServices& LocalServices() {
  static StreamingServices* local = new StreamingServices();
  return *local;
}

}  // namespace

bool StreamingServices::InitializeStreaming(const char*, const char*) { return false; }
bool StreamingServices::IsStreamingInitialized() { return false; }
void StreamingServices::SetBackgroundDownloading(bool, bool) {}
void StreamingServices::StopTransfers(bool) {}
bool StreamingServices::IsPartialFile(Kestrune::File::PosixFile*) { return false; }
InstallerStatus StreamingServices::StartPatchOnDemand() { return InstallerStatus(); }
bool StreamingServices::FindStreamedFile(const std::string&, std::string& path) {
  // Cleared so that a reused string does not keep an earlier path.
  path.clear();
  return false;
}

std::vector<std::string> StreamingServices::TakeDownloadFailures() { return {}; }
std::vector<UnpinnedStreamedFile> StreamingServices::UnpinnedStreamedFiles() { return {}; }
void StreamingServices::DiscardStores() {}
void StreamingServices::NoteDamagedData(const std::string&, const std::string&) {}

StreamingServices& GetStreamingServices() {
  // Loaded once, so a concurrent reset to null cannot fall between test and use; acquire pairs
  // with the release store in SetStreamingServices.
  StreamingServices* installed = gInstalled.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : LocalServices();
}

void SetStreamingServices(StreamingServices* services) { gInstalled.store(services, std::memory_order_release); }

bool IsStreamingInitialized() { return GetStreamingServices().IsStreamingInitialized(); }
bool IsPartialFile(Kestrune::File::PosixFile* file) { return GetStreamingServices().IsPartialFile(file); }

void SetStreamingManifestCalls(const StreamingManifestCalls& calls) {
  std::lock_guard<std::mutex> lock(gManifestCallsMutex);
  gManifestCalls = calls;
}

StreamingManifestCalls GetStreamingManifestCalls() {
  std::lock_guard<std::mutex> lock(gManifestCallsMutex);
  // The copy holds pointers from a single set call, and the lock is released before the caller
  // runs them.
  return gManifestCalls;
}
