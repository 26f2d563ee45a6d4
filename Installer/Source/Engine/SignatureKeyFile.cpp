/*
 * Reads the product's key text, decodes its first two '/' fields from hexadecimal and hands the
 * bytes to the archive library in file order. The library is called only after both fields decode,
 * so a malformed one leaves its key untouched.
 */
#include "Engine/SignatureKeyFile.h"

#include "Engine/ResourceSettingsFile.h"
#include <cstdint>
#include <vector>

#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"

namespace {

// A key of the largest size the library takes, in digits, with room for the exponent and blanks.
constexpr uint32_t kMaxKeyFileSize = 65536;

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, every one of them hexadecimal; false otherwise.
bool ReadHexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
  // An empty field is refused, as is an odd digit count, which also keeps text[i + 1] inside the
  // string.
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

}  // namespace

InstallerStatus LoadSignatureKeyFile(const std::string& resourcesFolder) {
  ResourceSettingsFile file;
  const InstallerStatus read =
      ReadResourceSettingsFile(resourcesFolder, kSignatureKeyFileName, kMaxKeyFileSize, "LoadSignatureKeyFile", file);
  // A missing file comes back as success here, before anything is parsed.
  if (read.IsError() || !file.present) return read;
  const InstallerStatus& unusable = file.unusable;
  const std::string& text = file.text;

  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  if (!ReadHexBytes(GetDelimitedField(text.c_str(), '/', 0), modulus) ||
      !ReadHexBytes(GetDelimitedField(text.c_str(), '/', 1), exponent)) {
    return unusable;
  }
  if (!SFileSetBuiltInSignatureKey(modulus.data(), static_cast<uint32_t>(modulus.size()), exponent.data(),
                                   static_cast<uint32_t>(exponent.size()))) {
    return unusable;
  }
  return InstallerStatus();
}
