// Shared by the manifest readers' fuzz targets: a set whose files are joined under a root where no
// folder can be made, and HTTP sent to a proxy on a closed loopback port, so that statements naming
// further manifests neither touch the disk nor leave the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Kestrune/Streaming/ManifestReaders.h"
#include "Kestrune/Sys/FileError.h"

namespace FuzzManifest {

inline void Initialize() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Kestrune::File::SetErrorChainSwitch(false);
}

using BufferReader = bool (*)(Kestrune::Streaming::Manifests::ManifestSet*, const char*, size_t);

// One input through a reader into a fresh set, then linked.
inline int Run(BufferReader read, const uint8_t* data, size_t size) {
  Kestrune::Streaming::Manifests::ManifestSet set;
  set.SetRoot("/proc/kestrune-fuzz-root");
  read(&set, reinterpret_cast<const char*>(data), size);
  set.Link();
  return 0;
}

}  // namespace FuzzManifest

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzManifest::Initialize();
  return 0;
}
