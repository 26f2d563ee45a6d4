// Repack: the file-list operation that makes one output file of the current repack target from up to
// eight inputs, through a converter that says how the bytes change on the way.
//
// Job converters (raw, vkacopy, ogg, patch, copypatch) build a chain of install jobs for the file and
// return once it is queued, so consecutive repacks overlap; the jobs report through the status queue.
// Immediate converters (deletemarker, emptyfile) write at once, after the phase waited for every job.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Engine/FileOperation.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

class RepackTarget;

inline constexpr uint32_t kRepackInputCount = 8;
inline constexpr uint32_t kRepackSizeNotGiven = 0xFFFFFFFFu;

using RepackMD5 = std::array<uint8_t, 16>;

// The inputs of one repack (the operation's own arrays).
struct RepackInputSet {
  const std::string* paths;
  const uint32_t* channels;
  const RepackMD5* md5s;
};

struct RepackOutput {
  uint32_t expectedSize;  // kRepackSizeNotGiven for none
  RepackTarget* target;
  const std::string* name;
  const std::string* options;
};

struct RepackParams {
  uint32_t size;
  uint8_t sizeEstimated;
  uint32_t fileListLine;
  float weight;
  int64_t writeOffset;  // -1: a whole file of its own
  ArchiveHandle archive;
};

class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  virtual ~Converter() = default;

  virtual InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) = 0;
  virtual int GetExecutionFlags() = 0;
  virtual float GetDiskSizeFactor() { return 1.0f; }
  virtual float GetDurationFactor() { return 1.0f; }
  virtual bool AcceptsInputCount(int count) { return count == 1; }

  // Opens the input in the archives of its channel (newest first) and closes it again.
  static InstallerStatus Preload(const std::string& path, const RepackMD5& md5, uint32_t channel);
  // Writes one whole output file: open, write, then close (or abort after a warning or an error).
  static InstallerStatus WriteBuffer(RepackTarget* target, const uint8_t* data, uint32_t size, const char* name,
                                     const char* sourceName, const char* options);
};

class PassthroughConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }
};

class VekkaCopyConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }
  float GetDurationFactor() override { return 0.2f; }
};

class OggConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }
  float GetDiskSizeFactor() override { return 1.9f; }
  float GetDurationFactor() override { return 18.0f; }
};

class PatchConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }
  float GetDurationFactor() override { return 1.5f; }
  bool AcceptsInputCount(int count) override { return count > 1; }
};

class CopyPatchConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagNoWait; }
};

class DeleteMarkerConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagWaitBefore; }
  bool AcceptsInputCount(int count) override { return count == 0; }
};

class EmptyFileConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) override;
  int GetExecutionFlags() override { return ExecutionFlagWaitBefore; }
  bool AcceptsInputCount(int count) override { return count == 0; }
};

class Repack : public FileOperation {
 public:
  Repack();
  ~Repack() override;

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  void AdvanceProgress(bool& pushed) override { (void)pushed; }
  void CountOperation() override {}
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;
  int GetExecutionFlags() override;

  // --- Attribute setters.
  InstallerStatus SetPathAndChannelForInput(const char* value, uint32_t input, uint32_t channel);
  InstallerStatus SetMD5ForInput(const char* value, uint32_t input);
  InstallerStatus SetType(const char* value);
  InstallerStatus SetSize(const char* value);
  InstallerStatus SetOutputName(const char* value);
  InstallerStatus SetOptions(const char* value);
  template <class C>
  InstallerStatus SetConverterTo();
  template <uint32_t Input, uint32_t Channel>
  InstallerStatus SetInput(const char* value) {
    return SetPathAndChannelForInput(value, Input, Channel);
  }
  template <uint32_t Input>
  InstallerStatus SetMD5(const char* value) {
    return SetMD5ForInput(value, Input);
  }

  // --- What the attributes set (read by tests and the graph builders).
  uint32_t channels[kRepackInputCount] = {};
  std::string paths[kRepackInputCount];
  RepackMD5 md5s[kRepackInputCount] = {};
  std::string outputName;
  std::string options;
  std::unique_ptr<Converter> converter;
  uint32_t size = kRepackSizeNotGiven;
  bool sizeEstimated = false;

 private:
  InstallerStatus ForTarget(const char* where, RepackTarget*& target);
};

// The repack pipeline's answers to the installer state (releasing a target, reading a patch list).
void InstallRepackServices();
