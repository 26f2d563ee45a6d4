// The signature key setting read at start-up from the bundle's resources: no file keeps the built-in
// key, a good file replaces it, and a file that holds no usable key is an error that changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Engine/MainModule.h"
#include "Engine/SignatureKeyFile.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& bytes) { return HexEncode(std::string(bytes.begin(), bytes.end())); }

Bytes CurrentModulus() {
  uint32_t modulusSize = 0, exponentSize = 0;
  SFileGetBuiltInSignatureKey(nullptr, &modulusSize, nullptr, &exponentSize);
  Bytes modulus(modulusSize), exponent(exponentSize);
  EXPECT_TRUE(SFileGetBuiltInSignatureKey(modulus.data(), &modulusSize, exponent.data(), &exponentSize));
  return modulus;
}

class SignatureKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-keyfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = std::string(pattern) + "/";
    ASSERT_TRUE(SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0));
    default_ = CurrentModulus();
  }
  void TearDown() override {
    SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0);
    std::filesystem::remove_all(folder_);
  }
  void Write(const std::string& text) {
    std::ofstream out(folder_ + kSignatureKeyFileName, std::ios::binary);
    out << text;
  }
  std::string folder_;
  Bytes default_;
};

TEST_F(SignatureKeyFile, MissingFileKeepsTheBuiltInKey) {
  EXPECT_EQ(LoadSignatureKeyFile(folder_).code, 0);
  EXPECT_EQ(LoadSignatureKeyFile("").code, 0);
  EXPECT_EQ(CurrentModulus(), default_);
}

TEST_F(SignatureKeyFile, KeyFileBecomesTheBuiltInKey) {
  Bytes modulus(64);
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string key = Hex(modulus) + "/01000100";
  for (const std::string& text : {key, "  " + key + "\r\n", key + "/KESTRUN\n", Hex(modulus) + "/03"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0));
    Write(text);
    EXPECT_EQ(LoadSignatureKeyFile(folder_).code, 0);
    EXPECT_EQ(CurrentModulus(), modulus);
  }
}

// The folder as either front end names it: with or without its trailing separator, in native or
// installer form; the key file is found the same in each.
TEST_F(SignatureKeyFile, TheFolderIsFoundWithOrWithoutItsTrailingSeparator) {
  Bytes modulus(64);
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<uint8_t>(i * 5 + 3);
  Write(Hex(modulus) + "/01000100");
  const std::string bare = folder_.substr(0, folder_.size() - 1);
  for (const std::string& folder : {folder_, bare, bare + "//", ToInstallerPath(folder_), ToInstallerPath(bare)}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0));
    EXPECT_EQ(InstallerMain::ResourcesFilePath(folder, kSignatureKeyFileName), folder_ + kSignatureKeyFileName);
    EXPECT_EQ(LoadSignatureKeyFile(folder).code, 0);
    EXPECT_EQ(CurrentModulus(), modulus);
  }
  EXPECT_EQ(InstallerMain::ResourcesFilePath("/", "enUS/Localization.xml"), "/enUS/Localization.xml");
  EXPECT_EQ(InstallerMain::ResourcesFilePath("", kSignatureKeyFileName), "");
  // A damaged file in a folder named without its separator is found, and refused, too.
  Write("zz/zz");
  EXPECT_TRUE(LoadSignatureKeyFile(bare).IsError());
}

TEST_F(SignatureKeyFile, UnusableKeyFileIsAnErrorAndChangesNothing) {
  const std::string good(128, 'A');
  const char* cases[] = {
      "",                                                       // empty
      "ABCDEF",                                                 // no exponent
      "/010001",                                                // no modulus
      "ABC/010001",                                             // odd digit count
      "GG00000000000000000000000000000000000000000000/010001",  // not hexadecimal
      "0000000000000000000000000000000000000000000000/010001",  // zero modulus
      "0102030405060708090A0B0C0D0E0F1011121314/010001",        // 20 bytes: too short
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Write(text);
    const InstallerStatus status = LoadSignatureKeyFile(folder_);
    EXPECT_TRUE(status.IsError());
    EXPECT_NE(status.message.find(kSignatureKeyFileName), std::string::npos);
    EXPECT_EQ(CurrentModulus(), default_);
  }
  Write(good + "/01 00");  // a blank inside the digits
  EXPECT_TRUE(LoadSignatureKeyFile(folder_).IsError());
}

}  // namespace
