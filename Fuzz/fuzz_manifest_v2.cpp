// The reader of version-2 manifests on arbitrary bytes: it must fail or succeed cleanly, never crash or hang.
#include "fuzz_manifest_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzManifest::Run(&Kestrune::Streaming::Manifests::ManifestInfo::ReadDirectFileFromBuffer, data, size);
}
