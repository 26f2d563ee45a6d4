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
  kLength,        // decoded in pieces: the stream or its source ended elsewhere than its pages stated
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

// Where an Ogg Vorbis file is read from at positions: fills into with count bytes at offset and sets
// *got (fewer only at the end); false when the read fails.
struct OggSource {
  bool (*read)(void* context, uint64_t offset, void* into, uint32_t count, uint32_t* got);
  void* context;
  uint64_t size;
};

// The WAV file of an Ogg Vorbis file, handed out in pieces as it is decoded, in order, without holding
// the file or its PCM: the same bytes as the whole decode. The header comes first, so its sizes are
// worked out when the stream is opened, from the length its pages give, for a file of one logical
// stream of one or two channels; the decode must then deliver exactly that much PCM at that rate, or
// it fails. Belongs to one thread at a time.
class OggWavStream {
 public:
  OggWavStream() = default;
  OggWavStream(const OggWavStream&) = delete;
  OggWavStream& operator=(const OggWavStream&) = delete;
  ~OggWavStream();

  // Opens the stream and works out the WAV file's size. False (nothing decoded) when it cannot be
  // opened, is chained or does not state its length, or when its WAV file would pass what one holds.
  bool Open(const OggSource& source);
  // The WAV file's length in bytes (the header's 44 and the PCM).
  uint64_t WavSize() const { return 44 + pcmBytes_; }
  // Whether the WAV file would pass what a WAV file holds (Open then fails).
  bool TooLarge() const { return failure_.failure == OggDecodeFailure::kTooLarge; }
  // The next count bytes of the WAV file. With last set, they must end it, and the stream must end
  // there too. False once the decode failed: the stream is unreadable, or delivers another rate,
  // channel count or length than its pages stated; every later call fails as well.
  bool Next(unsigned char* into, uint32_t count, bool last);
  // After a failed Open or Next: the step that failed, as the whole decode names it (kLength for a length other
  // than stated or a source that could not be read).
  const OggDecodeResult& Failure() const { return failure_; }

 private:
  struct Reader;
  bool Fail(OggDecodeFailure failure = OggDecodeFailure::kLength, int64_t value = 0, int64_t other = 0);
  void Close();

  Reader* reader_ = nullptr;
  void* file_ = nullptr;  // the vorbisfile state
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t pcmBytes_ = 0;
  uint64_t produced_ = 0;  // WAV bytes handed out
  OggDecodeResult failure_;  // kNone until the stream fails
  char piece_[8192];
  uint32_t pieceAt_ = 0;
  uint32_t pieceSize_ = 0;
};
