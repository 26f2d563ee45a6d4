// Strong signatures of archives.
//
// A signed archive carries, directly behind its end, a signature block: the four bytes 'N' 'G' 'I' 'S'
// followed by an RSA signature as long as the key's modulus (256 bytes for the built-in key). The
// signature covers the archive's bytes from its header (after any user-data header) to its end,
// followed by the caller's extra text; the block itself is not covered. The signed value is
// MakeSignedValue of the SHA-1 digest of those bytes; the signature is that value raised to the
// private exponent, all numbers little-endian.
//
// The check answers "verified" only for an archive that is exactly as it was signed. An archive that
// is open for change (or prepared for a write-back) is not checked at all; one whose bytes differ in
// any way is "not authenticated".
#pragma once

#include <cstdint>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFile.h"

// Results of SFileAuthenticateArchiveEx (*result).
enum SFileAuthenticationResult : uint32_t {
  kAuthNotChecked = 0,        // nothing was verified (invalid handle, folder archive, changed archive, no block)
  kAuthNotAuthenticated = 1,  // a block was there but it does not verify (last error 1244)
  kAuthStrongSignature = 5,   // the strong signature verified
};

// Checks the archive's strong signature against the key given (modulus and exponent, each a
// little-endian unsigned number of the given byte count), or against the built-in key when neither a
// modulus nor an exponent is given. extraText (may be null) is hashed after the archive's bytes.
// result (may be null) gets a SFileAuthenticationResult. True only when the signature verified.
// Holds the archive's lock for the whole check (it reads the whole archive).
bool SFileAuthenticateArchiveEx(ArchiveHandle archive, uint32_t* result, const uint8_t* modulus,
                                uint32_t modulusSize, const uint8_t* exponent, uint32_t exponentSize,
                                const char* extraText);

// The built-in key is a setting of the library. It starts with the project's own public key (see
// Vekka/SFile/SignatureConstants.h) and can be replaced for the process, for instance by a product that
// ships archives signed with a key of its own. Both parts must be given, the modulus 21 to 8192 bytes
// long and not zero; false leaves the setting unchanged. Null for both parts restores the default.
bool SFileSetBuiltInSignatureKey(const uint8_t* modulus, uint32_t modulusSize, const uint8_t* exponent,
                                 uint32_t exponentSize);
// Copies the current built-in key: its sizes always, its bytes into the buffers when they are large
// enough (either buffer may be null). False when a buffer is given but too small.
bool SFileGetBuiltInSignatureKey(uint8_t* modulus, uint32_t* modulusSize, uint8_t* exponent, uint32_t* exponentSize);

namespace System_Vekka {

inline constexpr uint32_t kSignatureBlockTag = 0x5349474E;  // 'N' 'G' 'I' 'S' as a little-endian word
inline constexpr uint32_t kSignatureTagSize = 4;
inline constexpr uint32_t kSignatureChunkSize = 65536;      // the archive is hashed in reads of this size
inline constexpr uint32_t kMinSignatureKeySize = 21;        // the digest and the end byte must fit
inline constexpr uint32_t kMaxSignatureKeySize = 8192;

// An RSA public key: little-endian unsigned modulus and exponent.
struct RsaPublicKey {
  const uint8_t* modulus = nullptr;
  uint32_t modulusSize = 0;
  const uint8_t* exponent = nullptr;
  uint32_t exponentSize = 0;
};

// The running state of one check: the hash of everything fed so far except the last tail-length
// bytes (key size + 4), which are held back as the would-be signature block.
struct SignatureContext {
  uint32_t keySize = 0;
  uint32_t exponentSize = 0;
  Kestrune::Hash::SHA1TailRecord tail;  // heldCount, tailLength, the held bytes and the SHA-1 state
};

// A new context for a key of keySize modulus bytes; null when the size is outside
// kMinSignatureKeySize .. kMaxSignatureKeySize. Free it with FreeSignatureContext (VerifyStrongSignature
// frees it too).
SignatureContext* CreateSignatureContext(uint32_t keySize, uint32_t exponentSize);
void FreeSignatureContext(SignatureContext* context);
// Feeds bytes of the signed stream (archive bytes, extra text, then the signature block).
void UpdateSignatureContext(SignatureContext* context, const void* data, uint32_t length);

// The value a signature of the given SHA-1 digest must give under the public operation: keySize
// bytes, the digest in bytes 0 to 19, the fill byte up to keySize - 2 and the end byte last. keySize
// must be at least kMinSignatureKeySize. Signing tools use the same.
void MakeSignedValue(const uint8_t digest[Kestrune::Hash::kSHA1DigestSize], uint8_t* out, uint32_t keySize);

// Checks the held-back block of the context against its digest with the key (the sizes are the
// context's) and frees the context. False, without any arithmetic, when the held bytes are not
// exactly one tagged block; false for a zero modulus.
bool VerifyStrongSignature(SignatureContext* context, const uint8_t* modulus, const uint8_t* exponent);

// buffer (count bytes, little-endian) = buffer ^ exponent mod modulus, written back as count
// little-endian bytes. False, with the buffer unchanged, for a zero or missing modulus or when the
// result could not fit in count bytes.
bool RsaPublicOperation(const RsaPublicKey& key, uint8_t* buffer, uint32_t count);

}  // namespace System_Vekka
