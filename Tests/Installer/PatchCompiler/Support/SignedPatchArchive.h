// Patch archives for the compiler's tests: written by the project's archive writer and signed with a
// throw-away RSA key made once per process, whose public half the tests make the archive library's
// built-in key (in process) or hand to a child installer as the key file of its bundle.
#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFileAuthenticate.h"
#include "PatchCompiler/FileListSections.h"
#include "ProductTreeBuilder.h"

namespace PatchCompilerTest {

using Bytes = std::vector<uint8_t>;

class SigningKey {
 public:
  static const SigningKey& Get() {
    static const SigningKey key;
    return key;
  }

  const Bytes& Modulus() const { return modulus_; }
  const Bytes& Exponent() const { return exponent_; }

  // The archive library checks against this key from now on (null for both restores the default).
  bool MakeBuiltIn() const {
    return SFileSetBuiltInSignatureKey(modulus_.data(), uint32_t(modulus_.size()), exponent_.data(),
                                       uint32_t(exponent_.size()));
  }
  // The key as the installer's key file holds it.
  std::string KeyFileText() const { return Hex(modulus_) + "/" + Hex(exponent_) + "\n"; }

  // The signature block over the signed bytes: "NGIS" and the RSA signature, least significant first.
  Bytes Block(const Bytes& signedBytes) const {
    uint8_t digest[Kestrune::Hash::kSHA1DigestSize];
    Kestrune::Hash::SHA1(digest, signedBytes.data(), uint32_t(signedBytes.size()));
    Bytes value(kSize);
    System_Vekka::MakeSignedValue(digest, value.data(), kSize);
    const CryptoPP::Integer m(value.data(), value.size(), CryptoPP::Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
    Bytes block = {'N', 'G', 'I', 'S'};
    const Bytes signature = ToLittleEndian(a_exp_b_mod_c(m, d_, n_), kSize);
    block.insert(block.end(), signature.begin(), signature.end());
    return block;
  }

  static std::string Hex(const Bytes& bytes) { return HexEncode(std::string(bytes.begin(), bytes.end())); }

 private:
  static constexpr size_t kSize = 256;

  SigningKey() {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction pair;
    pair.Initialize(rng, 2048, CryptoPP::Integer(65537));
    n_ = pair.GetModulus();
    d_ = pair.GetPrivateExponent();
    modulus_ = ToLittleEndian(n_, kSize);
    exponent_ = {0x01, 0x00, 0x01, 0x00};
  }
  static Bytes ToLittleEndian(const CryptoPP::Integer& value, size_t size) {
    Bytes bigEndian(size);
    value.Encode(bigEndian.data(), size, CryptoPP::Integer::UNSIGNED);
    return Bytes(bigEndian.rbegin(), bigEndian.rend());
  }

  CryptoPP::Integer n_, d_;
  Bytes modulus_, exponent_;
};

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// Appends the signature block over the archive file's bytes and a kind word (by default the key's, as the
// compiler and the file list's archive scope check it).
inline bool SignArchiveFile(const std::string& path, const std::string& kind = PatchCompiler::kPublicKeyKindWord) {
  Bytes image = ReadBytes(path);
  if (image.empty()) return false;
  Bytes covered = image;
  covered.insert(covered.end(), kind.begin(), kind.end());
  const Bytes block = SigningKey::Get().Block(covered);
  image.insert(image.end(), block.begin(), block.end());
  return WriteBytes(path, image);
}

// A patch archive of the files, signed unless asked not to be.
inline bool WritePatchArchive(const std::string& path, const std::vector<ArchiveFile>& files, bool sign = true) {
  return WriteArchive(path, files) && (!sign || SignArchiveFile(path));
}

}  // namespace PatchCompilerTest
