// Component locators: where one installed component may be found (a fixed path, a path beside the
// running installer's bundle, or a path inside an install folder stored in the registry emulation) and
// how the file found there is read (the decode type). Locators report nothing but false: a missing
// value, path or file gives false with an empty record list.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/Version/Version.h"

namespace Version {

// Decode types.
enum DecodeType : int32_t {
  kDecodeInvalid = 0,
  kDecodeNever = 1,
  kDecodeBundleDescription = 4,
  kDecodeBundleVersion = 5,
  kDecodeArchiveDescription = 6,
  kDecodeFrameworkDescription = 8,
  kDecodeExecutableSection = 9,
  kDecodeOffsetDescription = 10,
};

// Joins folder and relative into out (an empty folder gives relative alone). A result that does not
// fit 1,024 characters is refused: out is then empty.
void JoinLocatorPath(std::string& out, const std::string& folder, const std::string& relative);

// A value of the registry emulation: root 1 the current user's settings, 2 the machine-wide settings;
// any other root never reads anything. The key is kept with '\\' separators.
class RegistryValue {
 public:
  RegistryValue(int32_t root, const std::string& key, const std::string& valueName);

  // The stored alias resolved to a path; false (out empty) when nothing usable is stored.
  bool ReadPath(std::string& out) const;

  int32_t root;
  std::string key;
  std::string valueName;
};

class ComponentLocator {
 public:
  ComponentLocator(int32_t decodeType, int32_t reserved) : decodeType_(decodeType), reserved_(reserved) {}
  ComponentLocator(const ComponentLocator&) = default;
  ComponentLocator& operator=(const ComponentLocator&) = delete;
  virtual ~ComponentLocator() = default;

  virtual bool ResolvePath(std::string& out) const;
  virtual ComponentLocator* Clone() const;
  // False only for the decode type of locators that never yield a version.
  virtual bool IsValid() const { return decodeType_ != kDecodeNever; }
  // Empties records, resolves the path and decodes what is there by the decode type.
  virtual bool GetVersions(ComponentRecordList& records) const;

  int32_t DecodeTypeValue() const { return decodeType_; }
  int32_t Reserved() const { return reserved_; }

 private:
  int32_t decodeType_;
  int32_t reserved_;
};

class AbsolutePathLocator : public ComponentLocator {
 public:
  AbsolutePathLocator(const std::string& path, int32_t decodeType, int32_t reserved)
      : ComponentLocator(decodeType, reserved), path_(path) {}
  AbsolutePathLocator(const AbsolutePathLocator&) = default;
  bool ResolvePath(std::string& out) const override;
  ComponentLocator* Clone() const override { return new AbsolutePathLocator(*this); }

 private:
  std::string path_;
};

// A path relative to the folder that holds the running installer's bundle.
class ProcessPathLocator : public ComponentLocator {
 public:
  ProcessPathLocator(const std::string& relativePath, int32_t decodeType, int32_t reserved)
      : ComponentLocator(decodeType, reserved), relativePath_(relativePath) {}
  ProcessPathLocator(const ProcessPathLocator&) = default;
  bool ResolvePath(std::string& out) const override;
  ComponentLocator* Clone() const override { return new ProcessPathLocator(*this); }

 private:
  std::string relativePath_;
};

// A sub-path of an install folder stored in the registry emulation, with an optional second root
// (0 to 5) tried when the first gives nothing; 6 means none.
class RegistryPathLocator : public ComponentLocator {
 public:
  static constexpr int32_t kNoFallbackRoot = 6;

  RegistryPathLocator(const RegistryValue& value, const std::string& subPath, int32_t decodeType, int32_t reserved)
      : RegistryPathLocator(value, kNoFallbackRoot, subPath, decodeType, reserved) {}
  RegistryPathLocator(const RegistryValue& value, int32_t fallbackRoot, const std::string& subPath,
                      int32_t decodeType, int32_t reserved)
      : ComponentLocator(decodeType, reserved), value_(value), fallbackRoot_(fallbackRoot), subPath_(subPath) {}
  RegistryPathLocator(const RegistryPathLocator&) = default;
  bool ResolvePath(std::string& out) const override;
  ComponentLocator* Clone() const override { return new RegistryPathLocator(*this); }

  const RegistryValue& Value() const { return value_; }
  int32_t FallbackRoot() const { return fallbackRoot_; }
  const std::string& SubPath() const { return subPath_; }

 private:
  RegistryValue value_;
  int32_t fallbackRoot_;
  std::string subPath_;
};

}  // namespace Version
