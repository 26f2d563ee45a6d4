// A throw-away RSA key pair of the built-in key's size (2048 bits, exponent 65537), made once per test
// process, and signature blocks made with it as the archive library checks strong signatures.
#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"

namespace VekkaTest {

class SigningKey {
 public:
  using Bytes = std::vector<uint8_t>;

  static const SigningKey& Get() {
    static const SigningKey key;
    return key;
  }

  // The public half, least significant byte first: 256 bytes of modulus, 4 of exponent.
  const Bytes& Modulus() const { return modulus_; }
  const Bytes& Exponent() const { return exponent_; }

  // The signature block over the signed bytes: "NGIS" and the RSA signature, least significant first.
  Bytes Block(const uint8_t* signedBytes, size_t length) const {
    uint8_t digest[Kestrune::Hash::kSHA1DigestSize];
    Kestrune::Hash::SHA1(digest, signedBytes, static_cast<uint32_t>(length));
    Bytes value(kSize);
    System_Vekka::MakeSignedValue(digest, value.data(), kSize);
    const CryptoPP::Integer m(value.data(), value.size(), CryptoPP::Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
    Bytes block = {'N', 'G', 'I', 'S'};
    const Bytes signature = ToLittleEndian(a_exp_b_mod_c(m, d_, n_), kSize);
    block.insert(block.end(), signature.begin(), signature.end());
    return block;
  }
  Bytes Block(const Bytes& signedBytes) const { return Block(signedBytes.data(), signedBytes.size()); }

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

}  // namespace VekkaTest
