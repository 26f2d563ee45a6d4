/*
 * Pins a file's contents with one SHA-256 digest per fixed-size chunk. The digests are written as
 * hex text, held in memory as packed raw bytes in chunk order, and data is compared with them
 * chunk by chunk. Since a digest covers a whole chunk, a range has to be widened to chunk borders
 * before its bytes can be checked.
 */
#include "Kestrune/Streaming/ChunkDigests.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>

#include "Kestrune/Streaming/Transport.h"

namespace Kestrune::Streaming {

void ChunkDigest(uint8_t digest[kChunkDigestSize], const void* data, size_t length) {
  CryptoPP::SHA256 hash;
  hash.CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), length);
}

// An empty text is refused, as is one that ends inside a digest; a failed parse leaves *digests
// untouched.
bool ParseChunkDigests(std::string_view hex, std::string* digests) {
  if (hex.empty() || hex.size() % (2 * kChunkDigestSize) != 0) return false;
  std::string bytes(hex.size() / 2, '\0');
  // 32 hex digits at a time: half a digest.
  for (size_t i = 0; i < bytes.size(); i += 16) {
    if (!ParseHexMD5(reinterpret_cast<uint8_t*>(&bytes[i]), hex.data() + 2 * i, 32)) return false;
  }
  digests->swap(bytes);
  return true;
}

std::string ChunkDigestsText(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve((data.size() / kPinnedChunkSize + 1) * 2 * kChunkDigestSize);
  for (size_t at = 0; at < data.size(); at += kPinnedChunkSize) {
    uint8_t digest[kChunkDigestSize];
    // The last chunk may be short and is hashed at its real length, without padding.
    ChunkDigest(digest, data.data() + at, std::min<size_t>(kPinnedChunkSize, data.size() - at));
    for (uint8_t b : digest) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
  }
  return text;
}

bool ChunkDigestsFit(const std::string& digests, uint64_t fileSize) {
  // A partial last chunk counts as one, and an empty file needs zero digests.
  const uint64_t chunks = fileSize / kPinnedChunkSize + (fileSize % kPinnedChunkSize != 0);
  return digests.size() % kChunkDigestSize == 0 && digests.size() / kChunkDigestSize == chunks;
}

// With chunk size C, offset C + 1 and length 2 become offset C and length C, or less where the
// file ends sooner.
void AlignToChunks(uint64_t fileSize, uint64_t* offset, uint64_t* length) {
  const uint64_t first = *offset - *offset % kPinnedChunkSize;
  uint64_t end = *offset + *length;
  if (end % kPinnedChunkSize != 0) end += kPinnedChunkSize - end % kPinnedChunkSize;
  if (end > fileSize) end = fileSize;
  *offset = first;
  *length = end > first ? end - first : 0;
}

bool CheckChunks(const std::string& digests, uint64_t fileSize, uint64_t offset, const void* data, uint64_t length,
                 uint64_t* bad) {
  *bad = offset;
  // The offset is compared with the file size first, so the subtraction cannot wrap; bad arguments
  // report the range's own start in *bad.
  if (!ChunkDigestsFit(digests, fileSize) || offset % kPinnedChunkSize != 0 || offset > fileSize ||
      fileSize - offset < length)
    return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint64_t at = 0; at < length; at += kPinnedChunkSize) {
    const uint64_t n = std::min<uint64_t>(kPinnedChunkSize, length - at);
    const uint64_t chunk = (offset + at) / kPinnedChunkSize;
    // Only a chunk's whole bytes have its digest: a piece that ends inside a chunk is no chunk.
    const bool whole = n == kPinnedChunkSize || offset + at + n == fileSize;
    uint8_t digest[kChunkDigestSize];
    if (whole) ChunkDigest(digest, bytes + at, static_cast<size_t>(n));
    if (!whole || memcmp(digest, digests.data() + chunk * kChunkDigestSize, kChunkDigestSize) != 0) {
      *bad = offset + at;
      return false;
    }
  }
  return true;
}

}  // namespace Kestrune::Streaming
