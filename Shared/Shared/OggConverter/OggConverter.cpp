/*
 * Turns Ogg Vorbis into a WAV image: a 44-byte header followed by 16-bit little-endian PCM.
 * DecodeOggVorbisToWav works on bytes in memory, collecting all decoded pieces before it writes
 * the header, because it takes format and length from the decoding itself. OggWavStream pulls from
 * a source callback and puts the header out first, using the length vorbisfile states at Open, so
 * Next has to hold the decoder to exactly that length. Both reach vorbisfile through callbacks
 * that receive the reader as an opaque pointer. A stream is used as Open, then Next calls that
 * together cover WavSize(), the final one with last set.
 */
#include "Shared/OggConverter/OggConverter.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/Fatal.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/String.h"

namespace {

// An upper bound for one ov_read, which may return fewer bytes.
constexpr uint32_t kPieceBytes = 8192;

// One ov_read result with the format ov_info gave just before it. The struct does not free data;
// DecodeOggVorbisToWav does that after its loops.
struct PcmChunk {
  uint32_t rate;
  uint32_t channels;
  unsigned char* data;
  uint32_t size;
};

void PutLE16(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

// Shifting byte by byte makes the output independent of the host's byte order: 44100 (0xAC44)
// becomes 44 AC 00 00.
void PutLE32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The caller provides 44 writable bytes and has already checked pcmBytes against kMaxWavPcmBytes;
// the sizes here are 32-bit and are not checked again.
void WriteWavHeader(unsigned char* at, uint32_t rate, uint32_t channels, uint32_t pcmBytes) {
  std::memcpy(at, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte prefix, so it is the 44 header bytes minus 8, plus the
  // PCM.
  PutLE32(at + 4, pcmBytes + 36);
  std::memcpy(at + 8, "WAVE", 4);
  std::memcpy(at + 12, "fmt ", 4);
  PutLE32(at + 16, 16);
  // Format tag 1 is uncompressed PCM.
  PutLE16(at + 20, 1);
  PutLE16(at + 22, channels);
  PutLE32(at + 24, rate);
  // Bytes per second at 2 bytes a sample: 44100 Hz stereo gives 176400, with a block size of 4 in
  // the next field.
  PutLE32(at + 28, rate * channels * 2);
  PutLE16(at + 32, channels * 2);
  PutLE16(at + 34, 16);
  std::memcpy(at + 36, "data", 4);
  PutLE32(at + 40, pcmBytes);
}

const ov_callbacks& ReaderCallbacks() {
  // The initializer is positional; vorbisfile's order is read, seek, close, tell.
  static const ov_callbacks callbacks = {&OggMemoryReader::Read, &OggMemoryReader::Seek, &OggMemoryReader::Close,
                                         &OggMemoryReader::Tell};
  return callbacks;
}

void CheckReader(bool holds, const char* expression, uint32_t cursor) {
  if (holds) return;
  char detail[64];
  Kestrune::String::Format(detail, sizeof detail, "m_cursor = %u", cursor);
  Kestrune::Debug::AssertWithMessage(expression, detail, __FILE__, __LINE__);
}

}  // namespace

// Follows fread's parameters, but the result counts bytes; the two agree for an elementSize of 1,
// which is what vorbisfile passes. At the end of the data it returns 0.
size_t OggMemoryReader::Read(void* destination, size_t elementSize, size_t elementCount, void* source) {
  OggMemoryReader* reader = static_cast<OggMemoryReader*>(source);
  if (elementSize == 0) return 0;
  // Does not wrap as long as the cursor stays within m_size, which Seek enforces and the advance
  // below preserves.
  const size_t available = reader->m_size - reader->m_cursor;
  // The product is only compared, never used beyond the available bytes; a count that overflows it
  // asks for more than any buffer holds.
  size_t wanted = elementSize * elementCount;
  // Dividing back exposes a wrapped product: with elementSize 2 and a count of half the size_t
  // range, the product is 0 and 0 / count is not 2.
  if (elementCount != 0 && wanted / elementCount != elementSize) wanted = available;
  size_t count = wanted < available ? wanted : available;
  // Hands out whole elements only: 10 bytes left with elements of 4 gives 8.
  count -= count % elementSize;
  if (reader->m_checked) {
    CheckReader(reader->m_cursor <= reader->m_size, "m_cursor <= m_size", reader->m_cursor);
    CheckReader(reader->m_cursor + count <= reader->m_size, "(m_cursor + readBytes) <= m_size", reader->m_cursor);
  }
  if (count != 0) std::memcpy(destination, reader->m_data + reader->m_cursor, count);
  reader->m_cursor += static_cast<uint32_t>(count);
  return count;
}

// Works in wrapping 32-bit arithmetic, so a negative offset is added as its two's complement:
// cursor 100 with offset -10 gives 90, while cursor 5 with offset -10 wraps to 4294967291 and is
// refused by the range check in any smaller buffer.
int OggMemoryReader::Seek(void* source, int64_t offset, int origin) {
  OggMemoryReader* reader = static_cast<OggMemoryReader*>(source);
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(offset));
  uint32_t position;
  switch (origin) {
    case SEEK_SET:
      position = low;
      break;
    case SEEK_CUR:
      position = reader->m_cursor + low;
      break;
    case SEEK_END:
      position = reader->m_size + low;
      break;
    default:
      // An unknown origin leaves the cursor where it is and reports success.
      position = reader->m_cursor;
      break;
  }
  // A position equal to m_size is valid and means end of data. A refused seek leaves the cursor
  // unchanged.
  if (position > reader->m_size) return -1;
  reader->m_cursor = position;
  return 0;
}

int OggMemoryReader::Close(void*) { return 0; }

long OggMemoryReader::Tell(void* source) { return static_cast<long>(static_cast<OggMemoryReader*>(source)->m_cursor); }

// out is resized only once the whole stream has decoded within the limits. A kRate or
// kChannelCount failure comes after that and leaves out partly filled, so its contents count only
// when failure is kNone.
OggDecodeResult DecodeOggVorbisToWav(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out,
                                     bool checked, uint64_t pcmLimit) {
  OggDecodeResult result;
  OggMemoryReader reader(data, size, checked);
  OggVorbis_File file;
  const int opened = ov_open_callbacks(&reader, &file, nullptr, 0, ReaderCallbacks());
  if (opened != 0) {
    result.failure = OggDecodeFailure::kOpen;
    result.value = opened;
    return result;
  }
  std::vector<PcmChunk> pieces;
  uint32_t rate = 0;
  uint32_t channels = 0;
  // Summed in 64 bits: a small stream may decode to more PCM than a WAV file's 32-bit sizes hold.
  uint64_t total = 0;
  char piece[kPieceBytes];
  for (;;) {
    const vorbis_info* info = ov_info(&file, -1);
    if (info == nullptr) {
      result.failure = OggDecodeFailure::kNoInfo;
      break;
    }
    if (info->channels != 1 && info->channels != 2) {
      result.failure = OggDecodeFailure::kChannels;
      result.value = info->channels;
      break;
    }
    const uint32_t pieceRate = static_cast<uint32_t>(info->rate);
    const uint32_t pieceChannels = static_cast<uint32_t>(info->channels);
    // Keeps the highest rate and channel count seen; the copy loop then rejects any piece that
    // differs. Pieces at 22050 and 44100 Hz fail with value 22050 and other 44100.
    if (pieceRate > rate) rate = pieceRate;
    if (pieceChannels > channels) channels = pieceChannels;
    int stream = 0;
    // The arguments 0, 2, 1 ask for little-endian, 2-byte, signed samples, matching the header.
    const long got = ov_read(&file, piece, static_cast<int>(kPieceBytes), 0, 2, 1, &stream);
    // Negative results include gaps in the data, which vorbisfile could read past; here they end
    // the conversion.
    if (got < 0) {
      result.failure = OggDecodeFailure::kRead;
      result.value = got;
      break;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > pcmLimit || total > kMaxWavPcmBytes) {
      // Stop before gathering more than the output can ever hold.
      result.failure = OggDecodeFailure::kTooLarge;
      result.value = static_cast<int64_t>(total);
      break;
    }
    PcmChunk chunk{pieceRate, pieceChannels, nullptr, static_cast<uint32_t>(got)};
    chunk.data = static_cast<unsigned char*>(Kestrune::Memory::Allocate(chunk.size, 0, __FILE__, __LINE__, "PcmChunk"));
    // The copy is needed because the next ov_read overwrites piece.
    std::memcpy(chunk.data, piece, chunk.size);
    pieces.push_back(chunk);
  }
  if (result.failure == OggDecodeFailure::kNone) {
    const uint32_t pcmBytes = static_cast<uint32_t>(total);
    // A stream without samples still gives a valid result: 44 bytes of header with a data size of
    // 0.
    out.Resize(pcmBytes + 44);
    WriteWavHeader(out.data, rate, channels, pcmBytes);
    uint32_t at = 44;
    for (const PcmChunk& chunk : pieces) {
      if (chunk.rate != rate) {
        result.failure = OggDecodeFailure::kRate;
        result.value = chunk.rate;
        result.other = rate;
        break;
      }
      if (chunk.channels != channels) {
        result.failure = OggDecodeFailure::kChannelCount;
        result.value = chunk.channels;
        result.other = channels;
        break;
      }
      std::memcpy(out.data + at, chunk.data, chunk.size);
      at += chunk.size;
    }
  }
  // Every exit from the loops arrives here, so decoder and pieces are released on failure too.
  ov_clear(&file);
  for (const PcmChunk& chunk : pieces) Kestrune::Memory::Free(chunk.data, 0, __FILE__, __LINE__, "PcmChunk");
  return result;
}

bool ConvertOggVorbisToWav(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out) {
  return DecodeOggVorbisToWav(data, size, out, true).failure == OggDecodeFailure::kNone;
}

// The source read through a window, so vorbisfile's small reads cost one source read per window.
struct OggWavStream::Reader {
  static constexpr uint32_t kWindow = 64u << 10;

  explicit Reader(const OggSource& from) : source(from), window(kWindow) {}

  // Same contract as OggMemoryReader::Read, but one request may span several windows. With a full
  // window at 0, cursor 65530 and 16 bytes wanted, it copies 6, refills at 65536 and copies the
  // other 10.
  static size_t Read(void* destination, size_t elementSize, size_t elementCount, void* self) {
    Reader* reader = static_cast<Reader*>(self);
    if (elementSize == 0 || reader->cursor >= reader->source.size) return 0;
    const uint64_t available = reader->source.size - reader->cursor;
    size_t wanted = elementSize * elementCount;
    if (elementCount != 0 && wanted / elementCount != elementSize) wanted = static_cast<size_t>(-1);
    size_t count = static_cast<size_t>(std::min<uint64_t>(wanted, available));
    count -= count % elementSize;
    unsigned char* into = static_cast<unsigned char*>(destination);
    size_t copied = 0;
    while (copied < count) {
      // Also true for the initial empty window and after a seek to either side of the window.
      if (reader->cursor < reader->windowAt || reader->cursor >= reader->windowAt + reader->windowSize) {
        const uint32_t fill = static_cast<uint32_t>(std::min<uint64_t>(kWindow, reader->source.size - reader->cursor));
        uint32_t got = 0;
        // The source may deliver less than fill; the loop then simply refills sooner. Once set,
        // failed is not cleared for the life of this reader, and Next tests it after each ov_read.
        if (!reader->source.read(reader->source.context, reader->cursor, reader->window.data(), fill, &got) || got == 0) {
          // vorbisfile takes a short read with errno set as a failed one.
          reader->failed = true;
          errno = EIO;
          break;
        }
        reader->windowAt = reader->cursor;
        reader->windowSize = got;
      }
      const uint64_t inWindow = reader->cursor - reader->windowAt;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(count - copied, reader->windowSize - inWindow));
      std::memcpy(into + copied, reader->window.data() + inWindow, take);
      copied += take;
      reader->cursor += take;
    }
    return copied;
  }

  static int Seek(void* self, int64_t offset, int origin) {
    Reader* reader = static_cast<Reader*>(self);
    const int64_t size = static_cast<int64_t>(reader->source.size);
    int64_t base = static_cast<int64_t>(reader->cursor);
    if (origin == SEEK_SET) base = 0;
    if (origin == SEEK_END) base = size;
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) offset = 0;
    // The upper limit is compared as size - base, before the sum is formed. With size 100 and
    // cursor 90, offset 10 lands on the end and 11 is refused.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > size - base)) return -1;
    reader->cursor = static_cast<uint64_t>(base + offset);
    return 0;
  }

  // ov_clear calls this while the reader is still in use; OggWavStream::Close deletes it
  // afterwards.
  static int Close(void*) { return 0; }
  static long Tell(void* self) { return static_cast<long>(static_cast<Reader*>(self)->cursor); }

  OggSource source;
  uint64_t cursor = 0;
  bool failed = false;
  std::vector<unsigned char> window;
  uint64_t windowAt = 0;
  uint32_t windowSize = 0;
};

OggWavStream::~OggWavStream() { Close(); }

// ov_clear must run before the reader is deleted, since it calls back into it. Both pointers are
// nulled, so repeated calls do nothing; failure_ and the sizes are kept.
void OggWavStream::Close() {
  if (file_ != nullptr) {
    OggVorbis_File* file = static_cast<OggVorbis_File*>(file_);
    ov_clear(file);
    delete file;
    file_ = nullptr;
  }
  delete reader_;
  reader_ = nullptr;
}

// Always returns false so callers can return it directly. It also destroys the decoder and reader,
// so neither may be touched afterwards.
bool OggWavStream::Fail(OggDecodeFailure failure, int64_t value, int64_t other) {
  // The first failure names the step; later calls fail under it.
  if (failure_.failure == OggDecodeFailure::kNone) failure_ = OggDecodeResult{failure, value, other};
  Close();
  return false;
}

// Resets everything from an earlier use, so one object can open several sources in turn. A false
// return has already released the decoder and reader.
bool OggWavStream::Open(const OggSource& source) {
  Close();
  failure_ = OggDecodeResult();
  rate_ = channels_ = 0;
  pcmBytes_ = produced_ = 0;
  pieceAt_ = pieceSize_ = 0;
  static const ov_callbacks callbacks = {&Reader::Read, &Reader::Seek, &Reader::Close, &Reader::Tell};
  reader_ = new Reader(source);
  auto* file = new OggVorbis_File;
  const int opened = ov_open_callbacks(reader_, file, nullptr, 0, callbacks);
  if (opened != 0) {
    // The file was not opened, so it is deleted here without being stored in file_, where Close
    // would pass it to ov_clear.
    delete file;
    return Fail(OggDecodeFailure::kOpen, opened);
  }
  file_ = file;
  // Without seeking vorbisfile knows no lengths.
  if (ov_seekable(file) == 0) return Fail();
  // One logical stream only: vorbisfile's lengths of a chained file need not be what it decodes (it
  // decodes nothing of a short first link, for one).
  if (ov_streams(file) != 1) return Fail();
  const vorbis_info* info = ov_info(file, 0);
  if (info == nullptr || (info->channels != 1 && info->channels != 2)) return Fail();
  rate_ = static_cast<uint32_t>(info->rate);
  channels_ = static_cast<uint32_t>(info->channels);
  const ogg_int64_t samples = ov_pcm_total(file, 0);
  if (samples < 0) return Fail();
  // Dividing the limit avoids overflowing the product. channels_ is 1 or 2 by now, so the divisor
  // is 2 or 4.
  if (static_cast<uint64_t>(samples) > kMaxWavPcmBytes / (2 * channels_)) {
    return Fail(OggDecodeFailure::kTooLarge);
  }
  const uint64_t total = static_cast<uint64_t>(samples) * channels_ * 2;
  pcmBytes_ = total;
  return true;
}

// Writes the next count bytes of the WAV. A 10044-byte file may be taken as 4096, 4096 and 1852
// with last set; the first call then holds the header and 4052 bytes of PCM. After a false return,
// into may be partly written and the stream is closed.
bool OggWavStream::Next(unsigned char* into, uint32_t count, bool last) {
  if (failure_.failure != OggDecodeFailure::kNone || file_ == nullptr || count > WavSize() - produced_) return Fail();
  OggVorbis_File* file = static_cast<OggVorbis_File*>(file_);
  // The PCM decoded so far, beyond what the pages stated fails.
  // A piece that fails leaves the step's failure (the stream is then closed).
  const auto readPiece = [&](uint64_t decodedBefore) -> long {
    const vorbis_info* info = ov_info(file, -1);
    if (info == nullptr) return Fail(OggDecodeFailure::kNoInfo), -1;
    if (static_cast<uint32_t>(info->rate) != rate_) return Fail(OggDecodeFailure::kRate, info->rate, rate_), -1;
    if (static_cast<uint32_t>(info->channels) != channels_) {
      return Fail(OggDecodeFailure::kChannelCount, info->channels, channels_), -1;
    }
    int stream = 0;
    const long got = ov_read(file, piece_, static_cast<int>(sizeof piece_), 0, 2, 1, &stream);
    // The source's failure is tested before got is interpreted, so a broken read cannot pass for
    // the end of the stream. It must also precede Fail, which deletes reader_.
    if (reader_->failed || (got >= 0 && decodedBefore + static_cast<uint64_t>(got) > pcmBytes_)) return Fail(), -1;
    if (got < 0) return Fail(OggDecodeFailure::kRead, got), -1;
    pieceAt_ = 0;
    pieceSize_ = static_cast<uint32_t>(got);
    return got;
  };
  uint32_t done = 0;
  if (produced_ == 0) {
    // The header is not split across calls, so the first call needs room for all of it.
    if (count < 44) return Fail();
    WriteWavHeader(into, rate_, channels_, static_cast<uint32_t>(pcmBytes_));
    done = 44;
  }
  while (done < count) {
    if (pieceAt_ == pieceSize_) {
      // The PCM handed out, and the rest of the piece before: all decoded so far.
      const uint64_t decoded = produced_ + done - 44;
      // A stream that ends before its stated length fails too.
      if (readPiece(decoded) <= 0) return Fail();
    }
    const uint32_t take = std::min(count - done, pieceSize_ - pieceAt_);
    std::memcpy(into + done, piece_ + pieceAt_, take);
    pieceAt_ += take;
    done += take;
  }
  produced_ += count;
  if (!last) return true;
  // The file is complete: the stream must end here as well.
  if (produced_ != WavSize() || pieceAt_ != pieceSize_ || readPiece(pcmBytes_) != 0) return Fail();
  // Clears file_, so a further Next fails until Open is called again.
  Close();
  return true;
}
