// Strong signature verification: hashing an archive with its signature block held back, the signed
// value, the RSA public operation (Crypto++'s multi-precision arithmetic) and the built-in key setting.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <cryptopp/integer.h>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Vekka/SFile/SFileArchive.h"
#include "Vekka/SFile/SignatureConstants.h"

namespace System_Vekka {

namespace {

using Kestrune::Thread::ScopedLock;

// The built-in key setting. Read and replaced under its own mutex, a leaf lock: a check copies the key
// before it takes the archive's lock.
struct BuiltInKeySetting {
  Kestrune::Thread::Mutex mutex;
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;

  BuiltInKeySetting()
      : modulus(Constants::kBuiltInModulus.begin(), Constants::kBuiltInModulus.end()),
        exponent(Constants::kBuiltInExponent.begin(), Constants::kBuiltInExponent.end()) {
    Kestrune::Thread::InitializeMutex(&mutex);
  }
};

BuiltInKeySetting& KeySetting() {
  static BuiltInKeySetting* setting = new BuiltInKeySetting();  // kept to the end of the process
  return *setting;
}

bool AllZero(const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i)
    if (bytes[i]) return false;
  return true;
}

bool UsableModulus(const uint8_t* modulus, uint32_t size) {
  return modulus && size >= kMinSignatureKeySize && size <= kMaxSignatureKeySize && !AllZero(modulus, size);
}

bool UsableExponent(const uint8_t* exponent, uint32_t size) {
  return (exponent || size == 0) && size <= kMaxSignatureKeySize;
}

CryptoPP::Integer FromLittleEndian(const uint8_t* bytes, uint32_t size) {
  if (!bytes || size == 0) return CryptoPP::Integer::Zero();
  return CryptoPP::Integer(bytes, size, CryptoPP::Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
}

void ReportNotAuthenticated() {
  ReportError(kSFileErrorNotAuthenticated, "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
}

}  // namespace

SignatureContext* CreateSignatureContext(uint32_t keySize, uint32_t exponentSize) {
  if (keySize < kMinSignatureKeySize || keySize > kMaxSignatureKeySize) return nullptr;
  void* block = Kestrune::Memory::Allocate(sizeof(SignatureContext), Kestrune::Memory::kZeroFill, __FILE__, __LINE__,
                                           "SignatureContext");
  auto* context = new (block) SignatureContext();
  context->keySize = keySize;
  context->exponentSize = exponentSize;
  context->tail.Reset(keySize + kSignatureTagSize);
  return context;
}

void FreeSignatureContext(SignatureContext* context) {
  if (!context) return;
  context->~SignatureContext();
  Kestrune::Memory::Free(context, 0, __FILE__, __LINE__, "SignatureContext");
}

void UpdateSignatureContext(SignatureContext* context, const void* data, uint32_t length) {
  if (!context || (!data && length)) return;
  Kestrune::Hash::SHA1UpdateExceptTail(&context->tail, data, length);
}

void MakeSignedValue(const uint8_t digest[Kestrune::Hash::kSHA1DigestSize], uint8_t* out, uint32_t keySize) {
  if (!out || keySize < kMinSignatureKeySize) return;
  std::memset(out, Constants::kSignatureFillByte, keySize);
  out[keySize - 1] = Constants::kSignatureEndByte;
  std::memcpy(out, digest, Kestrune::Hash::kSHA1DigestSize);
}

bool RsaPublicOperation(const RsaPublicKey& key, uint8_t* buffer, uint32_t count) {
  if (!buffer || !key.modulus || key.modulusSize == 0) return false;
  const CryptoPP::Integer n = FromLittleEndian(key.modulus, key.modulusSize);
  if (n.IsZero()) return false;  // no arithmetic fault for a half or empty key
  const CryptoPP::Integer e = FromLittleEndian(key.exponent, key.exponentSize);
  const CryptoPP::Integer x = FromLittleEndian(buffer, count) % n;
  const CryptoPP::Integer r = a_exp_b_mod_c(x, e, n);  // a friend of Integer, found by argument lookup
  if (r.MinEncodedSize() > count) return false;
  // Crypto++ encodes big-endian; the format is little-endian, zero-filled above the top byte.
  std::vector<uint8_t> bigEndian(count);
  r.Encode(bigEndian.data(), count, CryptoPP::Integer::UNSIGNED);
  std::reverse_copy(bigEndian.begin(), bigEndian.end(), buffer);
  return true;
}

bool VerifyStrongSignature(SignatureContext* context, const uint8_t* modulus, const uint8_t* exponent) {
  if (!context) return false;
  const uint32_t keySize = context->keySize;
  Kestrune::Hash::SHA1TailRecord& tail = context->tail;
  bool verified = false;
  if (tail.heldCount == keySize + kSignatureTagSize && tail.held.size == tail.heldCount &&
      LoadLE32(tail.held.data) == kSignatureBlockTag) {
    uint8_t digest[Kestrune::Hash::kSHA1DigestSize];
    Kestrune::Hash::SHA1Final(&tail.sha, digest);
    std::vector<uint8_t> expected(keySize);
    MakeSignedValue(digest, expected.data(), keySize);
    std::vector<uint8_t> value(tail.held.data + kSignatureTagSize, tail.held.data + tail.heldCount);
    RsaPublicKey key{modulus, keySize, exponent, context->exponentSize};
    verified = RsaPublicOperation(key, value.data(), keySize) && value == expected;
  }
  FreeSignatureContext(context);
  return verified;
}

}  // namespace System_Vekka

using namespace System_Vekka;

bool SFileSetBuiltInSignatureKey(const uint8_t* modulus, uint32_t modulusSize, const uint8_t* exponent,
                                 uint32_t exponentSize) {
  BuiltInKeySetting& setting = KeySetting();
  if (!modulus && !exponent) {
    ScopedLock hold(&setting.mutex);
    setting.modulus.assign(Constants::kBuiltInModulus.begin(), Constants::kBuiltInModulus.end());
    setting.exponent.assign(Constants::kBuiltInExponent.begin(), Constants::kBuiltInExponent.end());
    return true;
  }
  if (!UsableModulus(modulus, modulusSize) || !exponent || exponentSize == 0 ||
      !UsableExponent(exponent, exponentSize)) {
    return false;
  }
  ScopedLock hold(&setting.mutex);
  setting.modulus.assign(modulus, modulus + modulusSize);
  setting.exponent.assign(exponent, exponent + exponentSize);
  return true;
}

bool SFileGetBuiltInSignatureKey(uint8_t* modulus, uint32_t* modulusSize, uint8_t* exponent, uint32_t* exponentSize) {
  BuiltInKeySetting& setting = KeySetting();
  ScopedLock hold(&setting.mutex);
  const auto modulusLength = static_cast<uint32_t>(setting.modulus.size());
  const auto exponentLength = static_cast<uint32_t>(setting.exponent.size());
  bool fits = true;
  if (modulus) {
    if (modulusSize && *modulusSize >= modulusLength)
      std::memcpy(modulus, setting.modulus.data(), modulusLength);
    else
      fits = false;
  }
  if (exponent) {
    if (exponentSize && *exponentSize >= exponentLength)
      std::memcpy(exponent, setting.exponent.data(), exponentLength);
    else
      fits = false;
  }
  if (modulusSize) *modulusSize = modulusLength;
  if (exponentSize) *exponentSize = exponentLength;
  return fits;
}

bool SFileAuthenticateArchiveEx(ArchiveHandle handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusSize,
                                const uint8_t* exponent, uint32_t exponentSize, const char* extraText) {
  uint32_t unused = 0;
  uint32_t& outcome = result ? *result : unused;
  outcome = kAuthNotChecked;

  // The key: the caller's, or a copy of the built-in setting. A caller key that gives only one of its
  // parts keeps the other empty and cannot verify.
  std::vector<uint8_t> keyModulus, keyExponent;
  const bool callerKey = (modulus && modulusSize) || (exponent && exponentSize);
  if (callerKey) {
    if (modulus && modulusSize) keyModulus.assign(modulus, modulus + modulusSize);
    if (exponent && exponentSize) keyExponent.assign(exponent, exponent + exponentSize);
  } else {
    BuiltInKeySetting& setting = KeySetting();
    ScopedLock hold(&setting.mutex);
    keyModulus = setting.modulus;
    keyExponent = setting.exponent;
  }

  ArchiveLockGuard guard(handle);
  if (!guard) return false;
  SFileArchive* archive = guard.Get();
  // Folder archives have nothing to hash; an archive open for change (or prepared for a write-back)
  // may differ from its bytes on disk and is not checked.
  if (!archive->archiveFile || (archive->openFlags & kArchiveOpenForChange) ||
      archive->preCloseCallback.load(std::memory_order_acquire)) {
    return false;
  }

  const auto keySize = static_cast<uint32_t>(keyModulus.size());
  const auto expSize = static_cast<uint32_t>(keyExponent.size());
  if (!UsableModulus(keyModulus.data(), keySize) || !UsableExponent(keyExponent.data(), expSize)) {
    // A key that cannot describe a signature block (empty, zero or of an absurd size): nothing can
    // verify against it.
    outcome = kAuthNotAuthenticated;
    ReportNotAuthenticated();
    return false;
  }
  SignatureContext* context = CreateSignatureContext(keySize, expSize);

  // The archive from its start to its end; a failed or short read ends this early with what was read.
  std::vector<uint8_t> chunk(kSignatureChunkSize);
  IOUnit* file = archive->archiveFile;
  for (uint64_t at = archive->archiveStart; at < archive->archiveEnd;) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kSignatureChunkSize, archive->archiveEnd - at));
    uint32_t got = 0;
    if (!IOUnit::Read(file, chunk.data(), at, want, &got)) break;
    got = std::min(got, want);
    UpdateSignatureContext(context, chunk.data(), got);
    if (got < want) break;
    at += got;
  }
  if (extraText) UpdateSignatureContext(context, extraText, static_cast<uint32_t>(strnlen(extraText, 0x7FFFFFFF)));

  // The signature block behind the archive end.
  std::vector<uint8_t> block(static_cast<size_t>(keySize) + kSignatureTagSize);
  uint32_t got = 0;
  if (!IOUnit::Read(file, block.data(), archive->archiveEnd, static_cast<uint32_t>(block.size()), &got)) {
    FreeSignatureContext(context);
    return false;
  }
  UpdateSignatureContext(context, block.data(), std::min<uint32_t>(got, static_cast<uint32_t>(block.size())));

  if (VerifyStrongSignature(context, keyModulus.data(), keyExponent.empty() ? nullptr : keyExponent.data())) {
    outcome = kAuthStrongSignature;
    return true;
  }
  outcome = kAuthNotAuthenticated;
  ReportNotAuthenticated();
  return false;
}
