// The prefetch of a streamed delta file's patch chain (installed as the archive library's prefetch
// hook, Kestrune/Vekka/Patches/PatchChain.h): the stored bytes of the delta file and of every source version
// below it, down to the plain file, are made local before the chain is applied.
#pragma once

#include <cstdint>
#include <string>

#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"

namespace Kestrune::Streaming {

// One level of a chain: the archive that holds the version, the streamed handle of that archive's
// file, and a copy of the version's entry.
struct DeltaFetchRequest {
  ArchiveHandle archive = 0;
  File::PosixFile* streamHandle = nullptr;
  System_Vekka::VKAFileEntry entry;
};

// Whether a level has a source to fetch: 0 done (a plain file), 1 the request now names the source
// version (same name, the patch's source MD5, in an archive searched after this one), 2 failed (the
// patch cannot be opened, names itself as its source, or its source is not found).
int32_t CheckDeltaSource(DeltaFetchRequest* request, const char* name);

// Completes the fetch of one level without waiting: on success the next level is checked and fetched
// with a callback of its own. Deletes itself when complete.
class DeltaCompletionCallback final : public CompletionCallback {
 public:
  DeltaCompletionCallback(const DeltaFetchRequest& request, uint32_t queue, std::string name);
  void Complete() override;

 private:
  DeltaFetchRequest request_;
  uint32_t queue_;
  std::string name_;
};

// Makes the stored data of the unit's file and of every source in its chain local. Without wait the
// levels are queued one after the other as each completes (false when the first could not be queued);
// with wait each level is downloaded and waited for, within status's byte budget (true, status 1, when
// the budget stopped it). True at once for a file whose archive is not streamed or whose stored size is 0.
bool PrefetchDeltaChain(IOUnit* unit, uint32_t queue, bool wait, DownloadStatus* status);

}  // namespace Kestrune::Streaming
