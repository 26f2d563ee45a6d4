// Ogg Vorbis to WAV: decodes an Ogg Vorbis file held in memory into a whole WAV file (a 44-byte header
// and signed 16-bit little-endian PCM, channels interleaved) held in memory. vorbisfile does the
// decoding; this code feeds it from memory, gathers the PCM, checks that the stream keeps one sample
// rate and one channel count (one or two channels) and writes the header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrune/Sys/Buffer.h"

// The data source vorbisfile reads through: a view of bytes it does not own.
class OggMemoryReader {
 public:
  OggMemoryReader(const unsigned char* data, uint32_t size, bool checked)
      : m_data(data), m_size(size), m_cursor(0), m_checked(checked) {}

  // vorbisfile's callbacks (read, seek, close, tell), over the reader given as the data source.
  static size_t Read(void* destination, size_t elementSize, size_t elementCount, void* reader);
  static int Seek(void* reader, int64_t offset, int origin);
  static int Close(void* reader);
  static long Tell(void* reader);

  const unsigned char* m_data;
  uint32_t m_size;
  uint32_t m_cursor;  // never above m_size
  bool m_checked;     // assert the invariants on every read
};

// Where a decode stopped.
enum class OggDecodeFailure : int32_t {
  kNone = 0,
  kOpen,          // ov_open_callbacks refused the data; value = its result
  kNoInfo,        // ov_info gave nothing
  kChannels,      // a channel count other than 1 or 2; value = the count
  kRead,          // ov_read failed; value = its result
  kRate,          // a piece's rate differs; value = the piece's rate, other = the stream's
  kChannelCount,  // a piece's channel count differs; value = the piece's, other = the stream's
  kTooLarge,      // the PCM would not fit a WAV file (its sizes are 32-bit)
};

struct OggDecodeResult {
  OggDecodeFailure failure = OggDecodeFailure::kNone;
  int64_t value = 0;
  int64_t other = 0;
};

// The PCM a WAV file can hold: its RIFF size field is the PCM size plus 36 and the whole file must fit
// a 32-bit buffer.
inline constexpr uint64_t kMaxWavPcmBytes = 0xFFFFFFFFull - 44;

// The decode of both entry points. With checked set the reader asserts its invariants. The decode stops
// with kTooLarge once the PCM exceeds pcmLimit (tests lower it).
OggDecodeResult DecodeOggVorbisToWav(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out,
                                     bool checked, uint64_t pcmLimit = kMaxWavPcmBytes);

// true when out holds a complete WAV file. After a failure out may hold part of one: discard it.
bool ConvertOggVorbisToWav(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out);
