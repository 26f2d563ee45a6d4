// Patch archives for the compiler's tests: written by the project's archive writer and signed with a
// throw-away RSA key made once per process, whose public half the tests make the archive library's
// built-in key (in process) or hand to a child installer as the key file of its bundle.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Packages/Vekka/Support/SigningKey.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "PatchCompiler/FileListSections.h"
#include "ProductTreeBuilder.h"

namespace PatchCompilerTest {

using Bytes = std::vector<uint8_t>;

// The test process's key pair (see the archive tests' SigningKey) with what the installer makes of it.
class SigningKey {
 public:
  static const SigningKey& Get() {
    static const SigningKey key;
    return key;
  }

  const Bytes& Modulus() const { return Pair().Modulus(); }
  const Bytes& Exponent() const { return Pair().Exponent(); }

  // The archive library checks against this key from now on (null for both restores the default).
  bool MakeBuiltIn() const {
    return SFileSetBuiltInSignatureKey(Modulus().data(), uint32_t(Modulus().size()), Exponent().data(),
                                       uint32_t(Exponent().size()));
  }
  // The key as the installer's key file holds it.
  std::string KeyFileText() const { return Hex(Modulus()) + "/" + Hex(Exponent()) + "\n"; }

  // The signature block over the signed bytes: "NGIS" and the RSA signature, least significant first.
  Bytes Block(const Bytes& signedBytes) const { return Pair().Block(signedBytes); }

  static std::string Hex(const Bytes& bytes) { return HexEncode(std::string(bytes.begin(), bytes.end())); }

 private:
  static const VekkaTest::SigningKey& Pair() { return VekkaTest::SigningKey::Get(); }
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
