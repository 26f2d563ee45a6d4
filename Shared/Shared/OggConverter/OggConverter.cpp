#include "Shared/OggConverter/OggConverter.h"

#include <vorbis/vorbisfile.h>

#include <cstring>
#include <vector>

#include "Kestrune/Sys/Fatal.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/String.h"

namespace {

constexpr uint32_t kPieceBytes = 8192;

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

void PutLE32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void WriteWavHeader(unsigned char* at, uint32_t rate, uint32_t channels, uint32_t pcmBytes) {
  std::memcpy(at, "RIFF", 4);
  PutLE32(at + 4, pcmBytes + 36);
  std::memcpy(at + 8, "WAVE", 4);
  std::memcpy(at + 12, "fmt ", 4);
  PutLE32(at + 16, 16);
  PutLE16(at + 20, 1);
  PutLE16(at + 22, channels);
  PutLE32(at + 24, rate);
  PutLE32(at + 28, rate * channels * 2);
  PutLE16(at + 32, channels * 2);
  PutLE16(at + 34, 16);
  std::memcpy(at + 36, "data", 4);
  PutLE32(at + 40, pcmBytes);
}

const ov_callbacks& ReaderCallbacks() {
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

size_t OggMemoryReader::Read(void* destination, size_t elementSize, size_t elementCount, void* source) {
  OggMemoryReader* reader = static_cast<OggMemoryReader*>(source);
  if (elementSize == 0) return 0;
  const size_t available = reader->m_size - reader->m_cursor;
  // The product is only compared, never used beyond the available bytes; a count that overflows it
  // asks for more than any buffer holds.
  size_t wanted = elementSize * elementCount;
  if (elementCount != 0 && wanted / elementCount != elementSize) wanted = available;
  size_t count = wanted < available ? wanted : available;
  count -= count % elementSize;
  if (reader->m_checked) {
    CheckReader(reader->m_cursor <= reader->m_size, "m_cursor <= m_size", reader->m_cursor);
    CheckReader(reader->m_cursor + count <= reader->m_size, "(m_cursor + readBytes) <= m_size", reader->m_cursor);
  }
  if (count != 0) std::memcpy(destination, reader->m_data + reader->m_cursor, count);
  reader->m_cursor += static_cast<uint32_t>(count);
  return count;
}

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
      position = reader->m_cursor;
      break;
  }
  if (position > reader->m_size) return -1;
  reader->m_cursor = position;
  return 0;
}

int OggMemoryReader::Close(void*) { return 0; }

long OggMemoryReader::Tell(void* source) { return static_cast<long>(static_cast<OggMemoryReader*>(source)->m_cursor); }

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
    if (pieceRate > rate) rate = pieceRate;
    if (pieceChannels > channels) channels = pieceChannels;
    int stream = 0;
    const long got = ov_read(&file, piece, static_cast<int>(kPieceBytes), 0, 2, 1, &stream);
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
    std::memcpy(chunk.data, piece, chunk.size);
    pieces.push_back(chunk);
  }
  if (result.failure == OggDecodeFailure::kNone) {
    const uint32_t pcmBytes = static_cast<uint32_t>(total);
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
  ov_clear(&file);
  for (const PcmChunk& chunk : pieces) Kestrune::Memory::Free(chunk.data, 0, __FILE__, __LINE__, "PcmChunk");
  return result;
}

bool ConvertOggVorbisToWav(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out) {
  return DecodeOggVorbisToWav(data, size, out, true).failure == OggDecodeFailure::kNone;
}
