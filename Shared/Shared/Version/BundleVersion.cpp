/*
 * Reads a bundle's version from its information dictionary and hands it out as numbers, as a
 * VersionNumber or as a component record. Every reader ends in ReadBundleInfoVersion, which alone
 * opens the dictionary. The others differ in how they treat the caller's output when that read
 * fails.
 */
#include "Shared/Version/BundleVersion.h"

#include <cstdio>

#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Shared/Version/InfoPlist.h"

namespace Version {

bool ReadBundleInfoVersion(const char* path, int32_t parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  if (!path) return false;
  Kestrune::System::AutoreleasePool pool;
  char posix[1024];
  if (!Kestrune::File::ToPosixPathChecked(path, posix, sizeof posix)) return false;
  InfoDictionary info;
  if (!CopyBundleInfoDictionary(posix, info)) return false;
  if (auto found = info.find("KestruneFileVersion"); found != info.end()) {
    // With fewer than four numbers the scan falls through, but the parts it stored remain: "1.2"
    // here and then a "CFBundleVersion" of "7" give 7, 2, 0, 0.
    if (ScanVersionParts(found->second.c_str(), parts) == 4) return true;
  }
  if (auto found = info.find("CFBundleVersion"); found != info.end()) {
    if (ScanVersionParts(found->second.c_str(), parts) >= 1) return true;
  }
  return false;
}

bool ReadBundleVersion(const char* path, VersionNumber* out) {
  if (!out || !path || !*path) return false;
  const std::string bundle(path);
  // Reading into local parts is what keeps out unchanged on failure.
  int32_t parts[4];
  if (!ReadBundleInfoVersion(bundle.c_str(), parts)) return false;
  VersionNumber read;
  for (int i = 0; i < 4; ++i) read[i] = parts[i];
  out->CopyParts(read);
  return true;
}

bool ReadFileVersion(const char* path, int32_t out[4]) {
  VersionNumber version;
  if (!ReadBundleVersion(path, &version)) return false;
  if (out) {
    for (int i = 0; i < 4; ++i) out[i] = version[i];
  }
  return true;
}

bool ReadProductVersion(const char* path, int32_t out[4]) {
  if (!path || !*path) return false;
  // The scratch array lets a caller pass null just to ask whether a version exists.
  int32_t scratch[4];
  return ReadBundleInfoVersion(path, out ? out : scratch);
}

bool DecodeBundleVersion(const std::string& path, ComponentRecordList& records) {
  records.clear();
  int32_t parts[4] = {0, 0, 0, 0};
  if (ReadBundleInfoVersion(path.c_str(), parts)) {
    char build[16];
    std::snprintf(build, sizeof build, "%d", parts[3]);
    // Parts 1, 12, 1, 5875 give a "LoF" record of version "5875"; with a first part of 0 the
    // program would be "LoFT".
    records.emplace_back(ProductCode(parts[0] != 0 ? "LoF" : "LoFT"), ProductCode("Game"), path, build);
  }
  return !records.empty();
}

bool ReadInstallerBundleVersion(VersionNumber* out) {
  char bundle[1024];
  if (!Kestrune::System::GetBundlePath(bundle, sizeof bundle)) return false;
  return ReadBundleVersion(bundle, out);
}

}  // namespace Version
