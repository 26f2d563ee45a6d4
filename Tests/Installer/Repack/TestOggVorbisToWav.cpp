// Ogg Vorbis to WAV: the header and PCM of decoded files (compared sample for sample with the
// vorbis-tools decoder on the same file), the failures of both entry points, the in-memory reader's
// seek rule, the decode handed out in pieces (as large files' ranges take it) against the whole one,
// the install job and whole "ogg" repacks through the pools into archive and plain targets. The sound
// files are made by the vorbis-tools encoder from generated tones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Repack/InstallerOgg.h"
#include "Repack/VKATarget.h"
#include "RepackTestSupport.h"
#include "Shared/OggConverter/OggConverter.h"

namespace {

using RepackTest::Bytes;
using RepackTest::RecordingTarget;
using RepackTest::SourceFile;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t LE32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24; }
uint16_t LE16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

// The PCM of a WAV file written by another program: the bytes of its "data" chunk.
Bytes WavData(const Bytes& wav) {
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    const uint32_t length = LE32(&wav[at + 4]);
    if (std::equal(wav.begin() + long(at), wav.begin() + long(at) + 4, "data")) {
      const size_t end = std::min(wav.size(), at + 8 + length);
      return Bytes(wav.begin() + long(at) + 8, wav.begin() + long(end));
    }
    at += 8 + length + (length & 1);
  }
  return Bytes();
}

class OggVorbisToWav : public RepackTest::RepackFixture {
 protected:
  // An Ogg Vorbis file of a tone of that many seconds.
  Bytes Encode(const std::string& name, uint32_t rate, uint32_t channels, double seconds) {
    const Bytes ogg = EncodeOgg(name, rate, channels, uint32_t(seconds * rate));
    EXPECT_FALSE(ogg.empty()) << name;
    return ogg;
  }
  // The same file decoded by oggdec.
  Bytes ReferencePcm(const std::string& name) {
    const std::string wav = At(name + ".ref.wav");
    const std::string command = "oggdec -Q -b 16 -e 0 -s 1 -o '" + wav + "' '" + At(name + ".ogg") + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return WavData(ReadAll(wav));
  }
};

TEST_F(OggVorbisToWav, HeaderAndSamplesMatchTheReferenceDecoder) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint32_t channels;
    double seconds;
  };
  for (const Case& c : {Case{"mono", 22050, 1, 1.5}, Case{"stereo", 44100, 2, 2.0}, Case{"short", 8000, 1, 0.01}}) {
    SCOPED_TRACE(c.name);
    const Bytes ogg = Encode(c.name, c.rate, c.channels, c.seconds);
    ASSERT_FALSE(ogg.empty());
    Kestrune::Util::Buffer<0, unsigned char> wav;
    ASSERT_TRUE(ConvertOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), wav));
    ASSERT_GE(wav.size, 44u);
    const uint8_t* h = wav.data;
    const uint32_t total = wav.size - 44;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "RIFF");
    EXPECT_EQ(LE32(h + 4), total + 36);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 8), 8), "WAVEfmt ");
    EXPECT_EQ(LE32(h + 16), 16u);
    EXPECT_EQ(LE16(h + 20), 1);
    EXPECT_EQ(LE16(h + 22), c.channels);
    EXPECT_EQ(LE32(h + 24), c.rate);
    EXPECT_EQ(LE32(h + 28), c.rate * c.channels * 2);
    EXPECT_EQ(LE16(h + 32), c.channels * 2);
    EXPECT_EQ(LE16(h + 34), 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 36), 4), "data");
    EXPECT_EQ(LE32(h + 40), total);
    const Bytes reference = ReferencePcm(c.name);
    ASSERT_EQ(reference.size(), total);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), wav.data + 44));

    // The installer's entry point gives the same file.
    Kestrune::Util::Buffer<0, unsigned char> again;
    EXPECT_EQ(InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), again).code, StatusOk);
    ASSERT_EQ(again.size, wav.size);
    EXPECT_TRUE(std::equal(wav.data, wav.data + wav.size, again.data));
  }
}

TEST_F(OggVorbisToWav, FailuresNameTheirStep) {
  const Bytes mono22 = Encode("a", 22050, 1, 0.5);
  const Bytes mono44 = Encode("b", 44100, 1, 0.5);
  const Bytes three = Encode("c", 22050, 3, 0.2);
  Bytes chained = mono22;
  chained.insert(chained.end(), mono44.begin(), mono44.end());
  const Bytes notOgg(4000, 'x');
  struct Case {
    const char* name;
    const Bytes* data;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not Ogg", &notOgg, "Couldn't decompress Ogg data: ov_open_callbacks=-132."},
      {"three channels", &three, "Couldn't decompress Ogg data: channels=3."},
      {"two rates", &chained, "Couldn't decompress Ogg data: sample rate not constant, 22050:44100."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kestrune::Util::Buffer<0, unsigned char> out;
    const InstallerStatus status = InstallerDecompressOgg(c.data->data(), uint32_t(c.data->size()), out);
    EXPECT_EQ(status.code, StatusError);
    EXPECT_EQ(status.action.code, kActionFileOperation);
    EXPECT_EQ(status.message, FormatLocalizedString("%s {ContactTechSupport} (InstallerDecompressOgg)", c.text));
    Kestrune::Util::Buffer<0, unsigned char> other;
    EXPECT_FALSE(ConvertOggVorbisToWav(c.data->data(), uint32_t(c.data->size()), other));
  }
  // Nothing at all.
  Kestrune::Util::Buffer<0, unsigned char> out;
  EXPECT_FALSE(ConvertOggVorbisToWav(nullptr, 0, out));
}

TEST_F(OggVorbisToWav, PcmBeyondTheLimitStopsTheDecode) {
  // The PCM total is counted in 64 bits and checked before it can reach the header's 32-bit fields;
  // a lowered limit shows the check without gigabytes of sound.
  const Bytes ogg = Encode("long", 22050, 1, 1.0);
  Kestrune::Util::Buffer<0, unsigned char> out;
  const OggDecodeResult limited = DecodeOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), out, true, 10000);
  EXPECT_EQ(limited.failure, OggDecodeFailure::kTooLarge);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(DecodeOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), out, true, 44100).failure, OggDecodeFailure::kNone);
  EXPECT_EQ(out.size, 44100u + 44);
}

TEST_F(OggVorbisToWav, ReaderSeeksUpToTheEndAndNoFurther) {
  const unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  OggMemoryReader reader(bytes, sizeof bytes, true);
  struct Case {
    int64_t offset;
    int origin;
    int result;
    uint32_t cursor;
  };
  const std::vector<Case> cases = {
      {10, SEEK_SET, 0, 10}, {11, SEEK_SET, -1, 10}, {-4, SEEK_END, 0, 6},   {2, SEEK_CUR, 0, 8},
      {3, SEEK_CUR, -1, 8},  {1, SEEK_END, -1, 8},   {-9, SEEK_CUR, -1, 8}, {0, 7, 0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OggMemoryReader::Seek(&reader, c.offset, c.origin), c.result) << c.offset << " " << c.origin;
    EXPECT_EQ(OggMemoryReader::Tell(&reader), long(c.cursor));
  }
  unsigned char into[8] = {0};
  EXPECT_EQ(OggMemoryReader::Read(into, 1, 8, &reader), 2u);
  EXPECT_EQ(into[0], 8);
  EXPECT_EQ(OggMemoryReader::Read(into, 1, 8, &reader), 0u);
  // Whole elements only.
  OggMemoryReader::Seek(&reader, 3, SEEK_SET);
  EXPECT_EQ(OggMemoryReader::Read(into, 4, 2, &reader), 4u);
  EXPECT_EQ(OggMemoryReader::Close(&reader), 0);
}

// A source over bytes in memory, whose reads fail from failAt on.
struct MemorySource {
  const Bytes* bytes;
  uint64_t failAt = ~0ull;

  static bool Read(void* context, uint64_t offset, void* into, uint32_t count, uint32_t* got) {
    const MemorySource& self = *static_cast<MemorySource*>(context);
    if (offset + count > self.failAt) return false;
    *got = uint32_t(std::min<uint64_t>(count, self.bytes->size() - std::min<uint64_t>(offset, self.bytes->size())));
    std::memcpy(into, self.bytes->data() + offset, *got);
    return true;
  }
  OggSource Source() { return OggSource{&Read, this, bytes->size()}; }
};

// The WAV file handed out in pieces of piece bytes (the last one shorter); false at the first piece
// that fails, which leaves the step that failed in failure.
bool StreamWav(MemorySource& source, uint32_t piece, Bytes* wav, uint64_t failAfterOpen = ~0ull,
               OggDecodeResult* failure = nullptr) {
  OggWavStream stream;
  if (!stream.Open(source.Source())) return false;
  source.failAt = failAfterOpen;
  wav->assign(stream.WavSize(), 0);
  for (uint64_t at = 0; at < wav->size(); at += piece) {
    const uint32_t count = uint32_t(std::min<uint64_t>(piece, wav->size() - at));
    if (!stream.Next(wav->data() + at, count, at + count == wav->size())) {
      if (failure != nullptr) *failure = stream.Failure();
      return false;
    }
  }
  return true;
}

// A decode handed out in pieces, as a large file's ranges take it, gives the whole decode's bytes: in
// one piece, in pieces that end exactly at the file's end, with a shorter last piece.
TEST_F(OggVorbisToWav, AStreamHandedOutInPiecesIsTheWholeDecode) {
  struct Case {
    const char* name;
    Bytes ogg;
    uint32_t piece;
  };
  // 44 + 2 x 24554 bytes: three pieces of 16 KiB exactly.
  const std::vector<Case> cases = {{"short, one piece", EncodeOgg("short", 8000, 1, 700), 1u << 20},
                                   {"ends at a piece's end", EncodeOgg("edge", 22050, 1, 3 * 8192 - 22), 16384},
                                   {"long, stereo", EncodeOgg("long", 44100, 2, 90000), 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.ogg.empty());
    Kestrune::Util::Buffer<0, unsigned char> whole;
    ASSERT_TRUE(ConvertOggVorbisToWav(c.ogg.data(), uint32_t(c.ogg.size()), whole));
    MemorySource source{&c.ogg};
    Bytes wav;
    ASSERT_TRUE(StreamWav(source, c.piece, &wav));
    EXPECT_EQ(wav, Bytes(whole.data, whole.data + whole.size));
  }
}

// A stream fails where the whole decode would, or where it cannot keep what its header already said:
// damaged pages midway (naming the step the whole decode names), a read of the source that fails, and
// pages that state more sound than they hold. Streams whose header cannot be worked out up front are not opened (the whole decode takes
// them): links of two rates, three channels, bytes that are no Ogg. A length beyond what a WAV file
// holds is told apart. A chained file is not opened either, even of one rate: vorbisfile decodes
// nothing of a short first link, whose length it still counts.
TEST_F(OggVorbisToWav, AStreamFailsWhereItsBytesCannotKeepItsHeader) {
  // Pages enough for a hole in the middle, and more bytes than the decode's reads take at once.
  const Bytes ogg = EncodeOgg("tone", 44100, 2, 1500000);
  ASSERT_GT(ogg.size(), 96u << 10);
  Bytes damaged = ogg;
  for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 64; ++at) damaged[at] ^= 0x5A;
  Bytes overstated = ogg;
  ASSERT_TRUE(RepackTest::RewriteOggPages(overstated, [](uint8_t* page, bool last) {
    if (last) RepackTest::PutLE64(page + 6, 1500000 + 5000);
  }));
  Bytes endless = ogg;
  ASSERT_TRUE(RepackTest::RewriteOggPages(endless, [](uint8_t* page, bool last) {
    if (last) RepackTest::PutLE64(page + 6, 1ull << 40);
  }));
  Kestrune::Util::Buffer<0, unsigned char> whole;
  const OggDecodeResult wholeFailure = DecodeOggVorbisToWav(damaged.data(), uint32_t(damaged.size()), whole, false);
  EXPECT_NE(wholeFailure.failure, OggDecodeFailure::kNone);
  struct Case {
    const char* name;
    const Bytes* bytes;
    uint64_t failAt;
    OggDecodeResult failure;  // the step the stream names
  };
  const OggDecodeResult length{OggDecodeFailure::kLength};
  for (const Case& c : {Case{"damaged midway", &damaged, ~0ull, wholeFailure},
                        Case{"a read fails midway", &ogg, ogg.size() / 2, length},
                        Case{"more sound stated than held", &overstated, ~0ull, length}}) {
    SCOPED_TRACE(c.name);
    MemorySource source{c.bytes};
    OggWavStream stream;
    ASSERT_TRUE(stream.Open(source.Source()));
    Bytes wav;
    OggDecodeResult failure;
    EXPECT_FALSE(StreamWav(source, 8192, &wav, c.failAt, &failure));
    EXPECT_EQ(failure.failure, c.failure.failure);
    EXPECT_EQ(failure.value, c.failure.value);
  }

  const Bytes mono22 = EncodeOgg("a", 22050, 1, 11025);
  Bytes twoRates = mono22;
  const Bytes mono44 = EncodeOgg("b", 44100, 1, 22050);
  twoRates.insert(twoRates.end(), mono44.begin(), mono44.end());
  Bytes oneRate = EncodeOgg("d", 22050, 1, 20000);
  const Bytes longer = EncodeOgg("e", 22050, 1, 30001);
  oneRate.insert(oneRate.end(), longer.begin(), longer.end());
  const Bytes three = EncodeOgg("c", 22050, 3, 4410);
  const Bytes notOgg(4000, 'x');
  for (const Bytes* bytes : std::vector<const Bytes*>{&twoRates, &oneRate, &three, &notOgg, &endless}) {
    MemorySource source{bytes};
    OggWavStream stream;
    EXPECT_FALSE(stream.Open(source.Source()));
    EXPECT_EQ(stream.TooLarge(), bytes == &endless);
  }
}

TEST_F(OggVorbisToWav, JobReportsOneStatusForBadData) {
  OggVorbisToWavJob job(17);
  Kestrune::Jobs::RefPtr<ManagedBuffer> in(new ManagedBuffer(100));
  for (uint32_t i = 0; i < in->size; ++i) in->data[i] = uint8_t(i);
  job.SetInput(0, in.Get());
  EXPECT_FALSE(job.Execute());
  EXPECT_FALSE(job.output);
  const std::vector<InstallerStatus> statuses = DrainStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].message,
            FormatLocalizedString("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"));
  EXPECT_EQ(statuses[0].action.code, kActionFileOperation);
}

TEST_F(OggVorbisToWav, OggRepacksThroughThePoolsIntoArchiveAndPlainTargets) {
  const Bytes ogg = Encode("tune", 22050, 2, 1.0);
  Kestrune::Util::Buffer<0, unsigned char> expected;
  ASSERT_TRUE(ConvertOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), expected));
  const Bytes wav(expected.data, expected.data + expected.size);
  const std::string sourcePath = At("sound.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(sourcePath, {{"Sound\\tune.ogg", ogg, System_Vekka::kFileCompress},
                                                    {"Sound\\stored.ogg", ogg, 0},
                                                    {"Sound\\bad.ogg", Bytes(500, 'z'), 0}}));
  ArchiveHandle source = 0;
  ASSERT_TRUE(SFileOpenArchive(sourcePath.c_str(), 6001, 0, &source));
  ASSERT_TRUE(GetInstallerState().PushArchive(0, source));

  const std::string size = std::to_string(ogg.size());
  auto run = [&](const char* input, const char* output) {
    const char* attributes[] = {"type", "ogg", "input0", input, "to", output, "size", size.c_str(), nullptr};
    return RepackTest::RunRepackElement(attributes);
  };

  // Into an archive: the WAV data is compressed whatever the name's extension, and reads back whole.
  const std::string targetPath = At("target.vka");
  GetInstallerState().SetRepackTarget(
      VKATarget::Create(targetPath.c_str(), 0, ConflictResolution(), &UninstallInfo::Normal, ""));
  const InstallerStatus first = run("Sound\\tune.ogg", "Sound\\tune.wav");
  ASSERT_EQ(first.code, StatusOk) << first.message;
  ASSERT_EQ(run("Sound\\stored.ogg", "Sound\\stored.wav").code, StatusOk);
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  ASSERT_EQ(GetInstallerState().PopRepackTarget().code, StatusOk);
  ArchiveHandle target = 0;
  ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target));
  for (const char* name : {"Sound\\tune.wav", "Sound\\stored.wav"}) {
    Bytes back;
    ASSERT_TRUE(RepackTest::ReadEntry(target, name, &back)) << name;
    EXPECT_EQ(back, wav) << name;
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileOpenFile(target, name, 0, &unit));
    EXPECT_TRUE(IOUnit::IsCompressed(unit)) << name;
    IOUnit::Release(unit);
  }
  SFileCloseArchive(target);

  // Into a plain target: the WAV bytes; bad data writes nothing and reports once.
  RecordingTarget plain;
  GetInstallerState().SetRepackTarget(&plain);
  ASSERT_EQ(run("Sound\\tune.ogg", "tune.wav").code, StatusOk);
  // (An error ends the jobs still waiting, so the bad file comes after the good one has been written.)
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  // The pools start the chain at once: its failure comes back from the repack itself or from the wait.
  InstallerStatus waited = run("Sound\\bad.ogg", "bad.wav");
  KeepWorstStatus(waited, GetInstallerEngine().WaitForJobs(false));
  EXPECT_EQ(waited.code, StatusError);
  EXPECT_NE(waited.message.find("Couldn't decompress Ogg data."), std::string::npos) << waited.message;
  GetInstallerState().SetRepackTarget(nullptr);
  EXPECT_EQ(plain.files["tune.wav"].data, wav);
  EXPECT_TRUE(plain.files["tune.wav"].closed);
  EXPECT_EQ(plain.files.count("bad.wav"), 0u);
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
}

}  // namespace
