// The Ogg Vorbis to WAV decode from input bytes, through the in-memory reader with its invariants
// checked. A decode that succeeds must give a whole WAV file whose header agrees with its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Repack/InstallerOgg.h"
#include "Shared/OggConverter/OggConverter.h"

// vorbisfile 1.3.7 itself loses a few bytes when it refuses some damaged streams in
// ov_open_callbacks (the stream's state is already released by then, so nothing of ours can free
// them); those leaks are not this target's findings.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so"; }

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
  return 0;
}
