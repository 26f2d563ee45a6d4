// The hashes the system checks and names data with: MD5 (RFC 1321) and SHA-1 (FIPS 180-1) with the
// usual incremental interface, per-block MD5 digests, a SHA-1 update that holds back a trailing
// signature, the CRC-32 + MD5 accumulator of the checksum layer, and the lookup3 hash of the archive's
// 64-bit name hashes. Update functions hash whole 64-byte blocks straight from the caller's data.
// Contexts belong to one thread at a time; the one-shot functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrune/Sys/Buffer.h"

namespace Kestrune::Hash {

constexpr uint32_t kMD5DigestSize = 16;
constexpr uint32_t kSHA1DigestSize = 20;

// count: bit count, low word first. A default-constructed context is ready for use.
struct MD5Context {
  uint32_t count[2] = {0, 0};
  uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  uint8_t buffer[64] = {};
};

struct SHA1Context {
  uint64_t count = 0;  // bits
  uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint8_t buffer[64] = {};
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const void* data, uint32_t length);
// One compression step over a 64-byte block (the bit count is not touched).
void MD5Transform(MD5Context* ctx, const uint8_t* block);
void MD5Final(MD5Context* ctx, uint8_t* digest);
void MD5(uint8_t* digest, const void* data, uint32_t length);

void SHA1Init(SHA1Context* ctx);
void SHA1Update(SHA1Context* ctx, const void* data, uint32_t length);
// One compression step of the five state words over a 64-byte block.
void SHA1Transform(uint32_t* state, const uint8_t* block);
void SHA1Final(SHA1Context* ctx, uint8_t* digest);
void SHA1(uint8_t* digest, const void* data, uint32_t length);

// One MD5 digest per block of a region: digests holds digestCount entries of 16 bytes, entry i being
// the digest of block i (the last block may be short).
struct MD5BlockTable {
  uint8_t* digests = nullptr;
  uint32_t digestCount = 0;
  int32_t blockSize = 0;
};

// Digests the length bytes of data, which start at region offset, into the table: the block holding
// offset gets the digest of the first min(length, block size) bytes, and so on block by block.
// False, with nothing written, when the block size is 0 or below, the offset is negative, or a digest
// would fall outside the table. A length of 0 or below writes nothing and succeeds.
bool MD5Blocks(MD5BlockTable* table, const void* data, int64_t offset, int32_t length);

// SHA-1 over a stream except its last tailLength bytes: those are held back (the archive signature
// sits there). Reset sizes the held buffer to the tail length and restarts the hash.
struct SHA1TailRecord {
  uint32_t heldCount = 0;
  uint32_t tailLength = 0;
  Util::Buffer<0, uint8_t> held;
  SHA1Context sha;

  void Reset(uint32_t tail);
};

// Adds the bytes, always keeping the last min(tailLength, total) bytes seen out of the hash.
void SHA1UpdateExceptTail(SHA1TailRecord* record, const void* data, uint32_t length);

// Running CRC-32 (zlib's) and MD5 of data passing through the checksum layer. The owner sets crc
// (usually 0) and the MD5 state; a default-constructed accumulator is ready for use.
struct ChecksumAccumulator {
  uint32_t crc = 0;
  MD5Context md5;
};

void AccumulateCRC(ChecksumAccumulator* acc, const void* data, uint32_t length);
void AccumulateMD5(ChecksumAccumulator* acc, const void* data, uint32_t length);
void AccumulateCRCAndMD5(ChecksumAccumulator* acc, const void* data, uint32_t length);

// zlib's CRC-32 of the bytes continuing from crc (0 to start).
uint32_t CRC32(uint32_t crc, const void* data, size_t length);
// zlib's Adler-32 of the bytes continuing from adler (the sums' running value: 1 starts the standard
// checksum; the archive's sector checksums start from 0).
uint32_t Adler32(uint32_t adler, const void* data, size_t length);

// lookup3's hashlittle2: the key is read as little-endian words. *primary and *secondary carry the
// seeds in and the two 32-bit results out.
void hashlittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);

}  // namespace Kestrune::Hash
