// The Ogg Vorbis to WAV decode from input bytes, through the in-memory reader with its invariants
// checked. A decode that succeeds must give a whole WAV file whose header agrees with its length. The
// same bytes decoded in pieces (as a large file's ranges take them, the piece size from the input's
// length) must, where they give a whole file, give the whole decode's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Repack/InstallerOgg.h"
#include "Shared/OggConverter/OggConverter.h"

// vorbisfile 1.3.7 itself loses a few bytes when it refuses some damaged streams in
// ov_open_callbacks (the stream's state is already released by then, so nothing of ours can free
// them); those leaks are not this target's findings.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so"; }

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
};

bool ReadAt(void* context, uint64_t offset, void* into, uint32_t count, uint32_t* got) {
  const Bytes& bytes = *static_cast<const Bytes*>(context);
  if (offset > bytes.size) return false;
  *got = uint32_t(bytes.size - offset < count ? bytes.size - offset : count);
  std::memcpy(into, bytes.data + offset, *got);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  Kestrune::Util::Buffer<0, unsigned char> out;
  // Small inputs can hold long silences: the PCM is bounded so one input cannot take all memory.
  const OggDecodeResult result = DecodeOggVorbisToWav(data, uint32_t(size), out, true, 64u << 20);
  if (result.failure == OggDecodeFailure::kNone) {
    if (out.size < 44) abort();
    const uint32_t total = uint32_t(out.data[40]) | uint32_t(out.data[41]) << 8 | uint32_t(out.data[42]) << 16 |
                           uint32_t(out.data[43]) << 24;
    if (total != out.size - 44) abort();
    const uint16_t channels = uint16_t(out.data[22] | out.data[23] << 8);
    if (channels != 1 && channels != 2) abort();
  }
  Bytes bytes{data, size};
  OggWavStream stream;
  if (!stream.Open(OggSource{&ReadAt, &bytes, size}) || stream.WavSize() > (64u << 20) + 44) return 0;
  std::vector<unsigned char> wav(stream.WavSize());
  const uint64_t piece = 44 + size % 20000;
  for (uint64_t at = 0; at < wav.size(); at += piece) {
    const uint32_t count = uint32_t(wav.size() - at < piece ? wav.size() - at : piece);
    if (!stream.Next(wav.data() + at, count, at + count == wav.size())) return 0;
  }
  if (result.failure != OggDecodeFailure::kNone || out.size != wav.size() || std::memcmp(out.data, wav.data(), wav.size()) != 0) {
    abort();
  }
  return 0;
}
