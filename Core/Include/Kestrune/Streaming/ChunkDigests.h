// What the medium pins of a streamed file: the SHA-256 of each of its 16 KiB chunks (the last one
// short), written by the medium's maker into the file's entry of a manifest on the medium
// ("chunkdigests=" and 64 hex digits per chunk). Bytes fetched from a server are taken only when every
// chunk they cover has the digest the medium gives; a server, or whoever stands between it and the
// installer, can then deliver nothing else, in the plain layout and in the transport layout alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrune::Streaming {

constexpr uint64_t kPinnedChunkSize = 16384;
constexpr size_t kChunkDigestSize = 32;

// The SHA-256 of length bytes.
void ChunkDigest(uint8_t digest[kChunkDigestSize], const void* data, size_t length);

// The digests of a file's chunks, as raw bytes, from their hex text (either case); false when the text
// is empty, not hex, or not a whole number of digests.
bool ParseChunkDigests(std::string_view hex, std::string* digests);
// The hex text of the digests of every chunk of data.
std::string ChunkDigestsText(std::string_view data);

// Whether the digests fit a file of fileSize bytes: one per chunk.
bool ChunkDigestsFit(const std::string& digests, uint64_t fileSize);
// The range [offset, offset + length) widened to whole chunks of a file of fileSize bytes.
void AlignToChunks(uint64_t fileSize, uint64_t* offset, uint64_t* length);
// Checks bytes of whole chunks (offset at a chunk's start, the end at a chunk's end or the file's end)
// against the digests; false at the first chunk that differs, whose offset goes to *bad.
bool CheckChunks(const std::string& digests, uint64_t fileSize, uint64_t offset, const void* data, uint64_t length,
                 uint64_t* bad);

}  // namespace Kestrune::Streaming
