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

// Below this many Ogg bytes a sound is decoded whole without looking at its length: even silence, the
// densest a stream gets, makes a WAV file a few thousand times as long, a few ranges at most.
uint64_t OggLengthProbeFloor();

// The WAV file of Ogg Vorbis bytes held in memory (a patch's transform data, in bytes that holder keeps),
// decoded as its ranges are made when it goes in ranges (as a sound of the "ogg" type would), and
// written with fileFlags; a failure is reported in the words of the step that failed, as by
// InstallerDecompressOgg. false (nothing made, status untouched) when it goes whole.
bool BuildOggDataRanges(Kestrune::Jobs::JobController& controller, const RepackInputSet& inputs, const RepackOutput& output,
                        const RepackParams& params, const Kestrune::Jobs::RefPtr<Kestrune::Jobs::JobData>& holder,
                        const unsigned char* data, uint32_t size, uint32_t fileFlags, InstallerStatus& status);

// Appends an Ogg Vorbis to WAV job, fed by the last job of the chain.
InstallerStatus AddOggVorbisToWavJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line);

// The chain of the "ogg" repack type: read, decompress when stored compressed, Ogg Vorbis to WAV,
// compress when the target takes compressed data (always, whatever the name's extension), write.
InstallerStatus BuildOggGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                              const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params);
