// The version of an application bundle, from its information dictionary: the maker's four-part
// "KestruneFileVersion" first, else the standard "CFBundleVersion".
#pragma once

#include <cstdint>
#include <string>

#include "Shared/Version/Version.h"

namespace Version {

// Sets parts to 0, then scans "KestruneFileVersion" as "%d.%d.%d.%d" (true with four numbers), else
// "CFBundleVersion" into the same parts (true with at least one; parts not reached keep what they
// held). Negative numbers count. False without a dictionary or either key.
bool ReadBundleInfoVersion(const char* path, int32_t parts[4]);
// out's parts become the version read (its text is untouched); false for a null out, a null or empty
// path, or a failed read, which leaves out as it was.
bool ReadBundleVersion(const char* path, VersionNumber* out);
// The same rule; out (may be null) is left as it was after a failure.
bool ReadFileVersion(const char* path, int32_t out[4]);
// The same rule; out holds zeros, or what a partial scan left, after a failure of an existing path.
bool ReadProductVersion(const char* path, int32_t out[4]);
// Decode type 5: one "Game" record of the first product (program "LoF", or "LoFT" when the first part
// is 0) whose version is the fourth part in decimal.
bool DecodeBundleVersion(const std::string& path, ComponentRecordList& records);

// The running installer's own bundle version (from its Contents/Info.plist); false when the bundle or
// its version cannot be read, leaving out as it was.
bool ReadInstallerBundleVersion(VersionNumber* out);

}  // namespace Version
