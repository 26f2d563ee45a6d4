// The services of the streaming layer that the engine calls, behind one small interface.
//
// Until the streaming layer is wired in, the local answer holds: every byte of every archive is on
// the local disk, so streaming never runs and no file is a partial file being filled. The streaming
// layer (and tests) install their own implementation with SetStreamingServices.
#pragma once

#include <string>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Status/InstallerStatus.h"

// A streamed file that no manifest of the medium pins (no "chunkdigests="): its bytes are what its
// servers send. name as the manifest names it; servers the locations it may be fetched from.
struct UnpinnedStreamedFile {
  std::string name;
  std::vector<std::string> servers;
};

class StreamingServices {
 public:
  StreamingServices() = default;
  virtual ~StreamingServices() = default;
  StreamingServices(const StreamingServices&) = delete;
  StreamingServices& operator=(const StreamingServices&) = delete;

  // Loads the manifest, opens the storage in the data folder and starts its threads; true when it runs.
  virtual bool InitializeStreaming(const char* manifestPath, const char* dataFolder);
  // true once InitializeStreaming has succeeded, until streaming is stopped.
  virtual bool IsStreamingInitialized();
  // on lets background requests be fetched again; off stops and drops them (resetMeter also resets
  // the background transfer meter).
  virtual void SetBackgroundDownloading(bool on, bool resetMeter);
  // true when the disk file is a local file of the streaming layer that is still being filled; false
  // for null.
  virtual bool IsPartialFile(Kestrune::File::PosixFile* file);
  // Starts the patch-on-demand mode once per process when it was asked for; an error when it was asked
  // for and could not start.
  virtual InstallerStatus StartPatchOnDemand();
  // The file that streaming serves under a name of the medium: the name (relative, '\\' or '/'
  // separators) joined under the streaming data folder, never outside it; false when streaming does not
  // run or streams no file of that name.
  virtual bool FindStreamedFile(const std::string& name, std::string& path);
  // stop ends the transfers under way at once and starts none until it is lifted (a stop of the run:
  // a read that needs the network then fails instead of waiting for it).
  virtual void StopTransfers(bool stop);
  // The messages of the streamed reads that failed since the last call, one per file ("The download of
  // ... from <server> failed: <why>."); they are given once.
  virtual std::vector<std::string> TakeDownloadFailures();
  // The streamed files of the manifests that no manifest read from the local disk pins; none while
  // streaming does not run.
  virtual std::vector<UnpinnedStreamedFile> UnpinnedStreamedFiles();
  // The install is done with the streamed files' local copies of this run: their data goes before the
  // install makes what it wrote durable (a later read fetches again what it needs).
  virtual void DiscardStores();
  // Bytes of the streamed archive at path that the archive's checks refused for good: what was refused
  // ("the bytes of "...""), for the run's messages as the archive's download failure.
  virtual void NoteDamagedData(const std::string& path, const std::string& what);
};

// The services in use: the local answer unless others were installed.
StreamingServices& GetStreamingServices();
// Installs services (not owned; they must outlive their use); null restores the local answer.
void SetStreamingServices(StreamingServices* services);

// Shorthands for the calls of the services in use.
bool IsStreamingInitialized();
bool IsPartialFile(Kestrune::File::PosixFile* file);

// The streaming manifest that start-up writes when the source folder has none and the product asks for
// one ("VRAX"): built and written by the create-streaming-manifest operation's library, which installs
// these calls. Until it does, no manifest is made.
struct StreamingManifestCalls {
  // The product's ".mfil" text (built once per process).
  InstallerStatus (*execute)(std::string& text) = nullptr;
  // Writes the text to the file at path, creating it anew when create is set.
  InstallerStatus (*writeFile)(const std::string& path, const std::string& text, bool create) = nullptr;
  // Why the last build could not fetch what the text is made of (the version service's answer, the
  // server configuration), as a sentence naming it, its server and the cause; empty when nothing failed.
  std::string (*failure)() = nullptr;
};
void SetStreamingManifestCalls(const StreamingManifestCalls& calls);
StreamingManifestCalls GetStreamingManifestCalls();
