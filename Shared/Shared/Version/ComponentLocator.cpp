/*
 * Turns a locator into version records in two steps: the virtual ResolvePath produces a path, then
 * GetVersions picks a decoder by the decode type and hands it that path. The subclasses differ in
 * where the path comes from, which is a stored string, the bundle's folder or a registry value.
 * Joined paths go through JoinLocatorPath, whose empty result stands for failure, so its callers
 * test for an empty string instead of a status.
 */
#include "Shared/Version/ComponentLocator.h"

#include <cstdio>

#include "Kestrune/Sys/Fatal.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "Shared/Version/BundleVersion.h"
#include "Shared/Version/ComponentDescription.h"

namespace Version {

void JoinLocatorPath(std::string& out, const std::string& folder, const std::string& relative) {
  char buffer[1025];
  if (!Kestrune::File::JoinPathChecked(buffer, sizeof buffer, folder.c_str(), relative.c_str())) {
    out.clear();
    return;
  }
  out = buffer;
}

RegistryValue::RegistryValue(int32_t root_, const std::string& key_, const std::string& valueName_)
    : root(root_), key(key_), valueName(valueName_) {
  // Converted once, here: a key passed as "a/b" is stored as "a\b", but key is a public field and
  // a later assignment to it is not converted.
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
}

bool RegistryValue::ReadPath(std::string& out) const {
  out.clear();
  uint32_t flags = 0;
  if (root == 1) {
    flags = 1;
  } else if (root == 2) {
    flags = kSRegFlagLocalMachine;
  } else {
    return false;
  }
  char buffer[1025];
  if (!SRegLoadAlias(key.c_str(), valueName.c_str(), flags, buffer, sizeof buffer)) return false;
  out = buffer;
  return true;
}

bool ComponentLocator::ResolvePath(std::string& out) const {
  Kestrune::Debug::Assert("false", __FILE__, __LINE__);
  out.clear();
  return false;
}

ComponentLocator* ComponentLocator::Clone() const { return new ComponentLocator(*this); }

bool ComponentLocator::GetVersions(ComponentRecordList& records) const {
  records.clear();
  std::string path;
  if (!ResolvePath(path)) return false;
  switch (decodeType_) {
    case kDecodeInvalid:
      Kestrune::Debug::AssertWithMessage("false", "Attempting to decode invalid locator", __FILE__, __LINE__);
      return false;
    case kDecodeNever:
    case 2:
    case 3:
    case 7:
      return false;  // nothing of these kinds exists on this platform
    case kDecodeBundleDescription:
    case kDecodeFrameworkDescription:
      return DecodeBundleComponent(path, records);
    case kDecodeBundleVersion:
      return DecodeBundleVersion(path, records);
    case kDecodeArchiveDescription:
      return DecodeArchiveComponent(path, records);
    case kDecodeExecutableSection:
      return DecodeExecutableComponent(path, records);
    case kDecodeOffsetDescription:
      return DecodeOffsetComponent(path, records);
    // decodeType_ is a plain int32_t, so a number outside the enum can get this far.
    default: {
      char message[1024];
      std::snprintf(message, sizeof message, "Unrecognized decode type '%d' for '%s'", decodeType_, path.c_str());
      Kestrune::Debug::AssertWithMessage("false", message, __FILE__, __LINE__);
      return false;
    }
  }
}

bool AbsolutePathLocator::ResolvePath(std::string& out) const {
  out = path_;
  return true;
}

bool ProcessPathLocator::ResolvePath(std::string& out) const {
  out.clear();
  char folder[1024];
  if (!Kestrune::System::GetBundleDirectory(folder, sizeof folder)) return false;
  std::string joined;
  JoinLocatorPath(joined, folder, relativePath_);
  // Unlike the other two locators, this one also requires something to exist at the path, so a
  // missing file ends here before a decoder runs.
  if (joined.empty() || Kestrune::File::GetPathType(joined.c_str()) == Kestrune::File::kPathMissing) return false;
  out = joined;
  return true;
}

namespace {
bool ResolveFrom(const RegistryValue& value, const std::string& subPath, std::string& out) {
  out.clear();
  std::string folder;
  if (value.ReadPath(folder)) JoinLocatorPath(out, folder, subPath);
  return !out.empty();
}
}  // namespace

bool RegistryPathLocator::ResolvePath(std::string& out) const {
  if (ResolveFrom(value_, subPath_, out)) return true;
  // As an unsigned number a negative root becomes huge, so this one comparison admits 0 to 5 and
  // turns away both -1 and kNoFallbackRoot. The retry keeps the key and value name and changes the
  // root alone.
  if (static_cast<uint32_t>(fallbackRoot_) <= 5) {
    RegistryValue fallback(value_);
    fallback.root = fallbackRoot_;
    return ResolveFrom(fallback, subPath_, out);
  }
  return false;
}

}  // namespace Version
