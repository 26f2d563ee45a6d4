// Ogg Vorbis sound files installed as WAV files: the installer's decode with a status that names the
// failing step, the install job of the "ogg" repack type and its chain.
#pragma once

#include <cstdint>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Jobs.h"
#include "Repack/InstallJob.h"
#include "Repack/JobGraphs.h"
#include "Status/InstallerStatus.h"

// Decodes the Ogg Vorbis bytes into a whole WAV file in out. On failure code 3 with the step's text and
// the Action {108, ""}; out may then hold part of a file and is to be discarded.
InstallerStatus InstallerDecompressOgg(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out);

// Input 0: the Ogg Vorbis bytes. Output: the WAV file.
class OggVorbisToWavJob : public InstallerJob {
 public:
  explicit OggVorbisToWavJob(uint32_t fileListLine) : InstallerJob(1, fileListLine) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kOggToWav; }
};

// Appends an Ogg Vorbis to WAV job, fed by the last job of the chain.
InstallerStatus AddOggVorbisToWavJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line);

// The chain of the "ogg" repack type: read, decompress when stored compressed, Ogg Vorbis to WAV,
// compress when the target takes compressed data (always, whatever the name's extension), write.
InstallerStatus BuildOggGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                              const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params);
