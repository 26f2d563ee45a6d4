// Strong signatures: archives signed at run time with a key pair made for the test process verify, and
// any change of their bytes, a truncated or missing block, a wrong key or extra text, and an archive
// open for change do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"
#include "Core/Packages/Vekka/Support/SigningKey.h"
#include "Vekka/SFile/SignatureConstants.h"

namespace {

using SFileTest::Bytes;
using namespace System_Vekka;

using TestKey = VekkaTest::SigningKey;

// Builds small archives in memory, signs them with the test key, writes them to disk and asks the
// SFile API to authenticate them. SignedImage fills layout_ and OpenImage sets path_, which Flip
// and Patch then use, so a test must build and open an image before it changes bytes of it. The
// signature block is 260 bytes, a 4-byte tag and 256 signature bytes, and directly follows the
// archive's end. The last tests work below that API: on the context that hashes a stream and holds
// back its tail, the RSA step and the layout of the signed value.
class Signature : public SFileTest::ArchiveFiles {
 protected:
  // An archive behind a user-data header, signed over its bytes (and extra text when given).
  Bytes SignedImage(const std::string& extra = std::string(), bool userData = true) {
    VekkaTest::ArchiveImageBuilder b;
    b.SetVersion(1).SetHashCount(8);
    if (userData) b.SetUserData(100);
    b.AddFile("data\\a.txt", VekkaTest::ToBytes("alpha")).AddFile("c.bin", SFileTest::Pattern(3000, 7));
    Bytes image = b.Build();
    // Kept for the tests, which take their offsets from it; a second call replaces the layout of
    // the first image.
    layout_ = b.Layout();
    // The hash starts at archiveStart, so the user data in front of the archive stays outside the
    // signature.
    Bytes covered(image.begin() + static_cast<std::ptrdiff_t>(layout_.archiveStart),
                  image.begin() + static_cast<std::ptrdiff_t>(layout_.archiveEnd));
    // The extra text goes into the signed bytes but not into the image, so a caller has to supply
    // the same text to verify.
    covered.insert(covered.end(), extra.begin(), extra.end());
    const Bytes block = TestKey::Get().Block(covered.data(), covered.size());
    image.insert(image.end(), block.begin(), block.end());
    return image;
  }

  ArchiveHandle OpenImage(const Bytes& image, uint32_t flags = 0) {
    // Each call writes the same file name, so a test that opens several images in turn closes the
    // earlier handle first.
    path_ = WriteFile("signed.vka", image);
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileOpenArchive(path_.c_str(), 0, flags, &h));
    if (h) open_.push_back(h);
    return h;
  }

  // Overwrites bytes of the archive file after it was opened (reads go to the disk each time).
  void Patch(uint64_t offset, const Bytes& bytes) {
    // Opening with in and out together keeps the existing content; out alone would truncate the
    // archive.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void Flip(uint64_t offset) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    in.get(c);
    in.close();
    // XOR with 1 changes only the lowest bit, so a second Flip at the same offset puts the
    // original byte back.
    Patch(offset, {static_cast<uint8_t>(c ^ 0x01)});
  }

  static bool Check(ArchiveHandle h, uint32_t* result, const char* extra = nullptr) {
    const TestKey& key = TestKey::Get();
    // The sizes are fixed to the test key: a 256-byte modulus and a 4-byte exponent.
    return SFileAuthenticateArchiveEx(h, result, key.Modulus().data(), 256, key.Exponent().data(), 4, extra);
  }

  VekkaTest::ImageLayout layout_;
  std::string path_;
};

TEST_F(Signature, SignedArchiveVerifies) {
  const ArchiveHandle h = OpenImage(SignedImage());
  // 99 is a marker that differs from the expected result, so the comparison shows that the call
  // really wrote it.
  uint32_t result = 99;
  EXPECT_TRUE(Check(h, &result));
  EXPECT_EQ(result, kAuthStrongSignature);
  // The result pointer may be null.
  EXPECT_TRUE(Check(h, nullptr));
}

TEST_F(Signature, AnyChangedByteFails) {
  const Bytes image = SignedImage();
  const ArchiveHandle h = OpenImage(image);
  const uint64_t end = layout_.archiveEnd;
  struct Case {
    const char* what;
    // Offsets count from the start of the file, while the layout's table and file positions count
    // from archiveStart, which is why the cases add the two. The block's last byte is end + 4 +
    // 255 = end + 259.
    uint64_t offset;
  } cases[] = {
      {"header signature", layout_.archiveStart},
      {"header field", layout_.archiveStart + 30},
      {"file data", layout_.archiveStart + layout_.filePositions[1] + 1500},
      {"hash table", layout_.archiveStart + layout_.hashTablePos + 5},
      {"block table", layout_.archiveStart + layout_.blockTablePos + 3},
      {"last archive byte", end - 1},
      {"block tag", end},
      {"first signature byte", end + 4},
      {"middle signature byte", end + 4 + 128},
      {"last signature byte", end + 4 + 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flip(c.offset);
    uint32_t result = 99;
    // Clears the chain so that the text compared below comes from this check and not from an
    // earlier case.
    Kestrune::File::SetErrorChain(nullptr);
    EXPECT_FALSE(Check(h, &result));
    EXPECT_EQ(result, kAuthNotAuthenticated);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorNotAuthenticated);
    EXPECT_EQ(SFileTest::NewestText(), "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    Flip(c.offset);  // back as signed
    EXPECT_TRUE(Check(h, &result));
  }
}

TEST_F(Signature, UserDataBeforeTheArchiveIsNotCovered) {
  const ArchiveHandle h = OpenImage(SignedImage());
  ASSERT_TRUE(layout_.hasUserData);
  Flip(layout_.userDataHeaderPos + 20);  // inside the user data
  uint32_t result = 0;
  EXPECT_TRUE(Check(h, &result));
  EXPECT_EQ(result, kAuthStrongSignature);
}

TEST_F(Signature, TruncatedOrMissingBlockIsRefused) {
  const Bytes image = SignedImage();
  const size_t end = static_cast<size_t>(layout_.archiveEnd);
  // A whole block has 260 bytes: 259 lacks just the last one, 4 leaves the tag alone, 1 leaves
  // part of the tag and 0 leaves no block.
  for (size_t keep : {size_t{259}, size_t{4}, size_t{1}, size_t{0}}) {
    SCOPED_TRACE(keep);
    Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(end + keep));
    const ArchiveHandle h = OpenImage(cut);
    uint32_t result = 99;
    EXPECT_FALSE(Check(h, &result));
    // Either refusal is accepted here, since the test only requires that a cut block does not
    // verify.
    EXPECT_TRUE(result == kAuthNotChecked || result == kAuthNotAuthenticated) << result;
    Close(h);
  }
}

TEST_F(Signature, ExtraTextMustMatch) {
  {
    const ArchiveHandle h = OpenImage(SignedImage());
    uint32_t result = 0;
    EXPECT_FALSE(Check(h, &result, "product-7"));
    EXPECT_EQ(result, kAuthNotAuthenticated);
    EXPECT_TRUE(Check(h, &result, ""));  // an empty text adds nothing
    Close(h);
  }
  const ArchiveHandle h = OpenImage(SignedImage("product-7"));
  uint32_t result = 0;
  EXPECT_TRUE(Check(h, &result, "product-7"));
  EXPECT_EQ(result, kAuthStrongSignature);
  // An archive signed with extra text fails without it too, so leaving the text out is no way
  // round the mismatch.
  EXPECT_FALSE(Check(h, &result, nullptr));
  EXPECT_FALSE(Check(h, &result, "product-8"));
  EXPECT_EQ(result, kAuthNotAuthenticated);
}

TEST_F(Signature, ArchivesThatAreNotCheckedGiveResultZero) {
  const Bytes image = SignedImage();
  {
    const ArchiveHandle h = OpenImage(image, kArchiveOpenForChange);
    uint32_t result = 99;
    // With the error reset first, the 0 expected below shows that refusing an archive open for
    // change sets no error.
    SetLastError(0);
    EXPECT_FALSE(Check(h, &result));
    EXPECT_EQ(result, kAuthNotChecked);
    EXPECT_EQ(SFileGetLastError(), 0u);
    Close(h);
  }
  {
    ArchiveHandle folder = 0;
    // The fixture's directory itself opens as an archive, but it has no signed bytes to check.
    ASSERT_TRUE(SFileOpenArchive(dir_.c_str(), 0, 0, &folder));
    open_.push_back(folder);
    uint32_t result = 99;
    EXPECT_FALSE(Check(folder, &result));
    EXPECT_EQ(result, kAuthNotChecked);
  }
  uint32_t result = 99;
  // A value that is not an open handle still sets the result, and unlike the open-for-change case
  // it reports an error.
  EXPECT_FALSE(Check(0x1234, &result));
  EXPECT_EQ(result, kAuthNotChecked);
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidHandle);
}

TEST_F(Signature, KeysThatCannotVerify) {
  const ArchiveHandle h = OpenImage(SignedImage());
  const TestKey& key = TestKey::Get();
  // A zero modulus has the right size but allows no modular arithmetic, so it must be refused and
  // not divided by.
  const Bytes zero(256, 0);
  Bytes otherExponent = {0x03, 0x00, 0x00, 0x00};
  struct Case {
    const char* what;
    const uint8_t* modulus;
    uint32_t modulusSize;
    const uint8_t* exponent;
    uint32_t exponentSize;
  } cases[] = {
      {"modulus only", key.Modulus().data(), 256, nullptr, 0},
      {"exponent only", nullptr, 0, key.Exponent().data(), 4},
      {"zero modulus", zero.data(), 256, key.Exponent().data(), 4},
      {"short modulus", key.Modulus().data(), 20, key.Exponent().data(), 4},
      {"other exponent", key.Modulus().data(), 256, otherExponent.data(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t result = 99;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(h, &result, c.modulus, c.modulusSize, c.exponent, c.exponentSize, nullptr));
    EXPECT_EQ(result, kAuthNotAuthenticated);
  }
  // The project's built-in key did not sign this archive.
  uint32_t result = 99;
  // Null pointers with zero sizes select the built-in key.
  EXPECT_FALSE(SFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kAuthNotAuthenticated);
}

TEST_F(Signature, BuiltInKeyIsASetting) {
  const ArchiveHandle h = OpenImage(SignedImage());
  const TestKey& key = TestKey::Get();
  // The setting takes no handle and so outlives this test; it must go back to the default at the
  // end, because KeysThatCannotVerify expects the default key to fail.
  ASSERT_TRUE(SFileSetBuiltInSignatureKey(key.Modulus().data(), 256, key.Exponent().data(), 4));
  uint32_t result = 0;
  EXPECT_TRUE(SFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kAuthStrongSignature);
  // Unusable keys leave the setting as it is.
  EXPECT_FALSE(SFileSetBuiltInSignatureKey(key.Modulus().data(), 256, nullptr, 0));
  EXPECT_FALSE(SFileSetBuiltInSignatureKey(Bytes(256, 0).data(), 256, key.Exponent().data(), 4));
  EXPECT_TRUE(SFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  // Back to the default.
  ASSERT_TRUE(SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0));
  // The same handle verified before the reset, so the built-in key is looked up at each check and
  // not stored when the archive is opened.
  EXPECT_FALSE(SFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kAuthNotAuthenticated);
}

// The hold-back of the signature block does not depend on how the stream is cut into updates.
TEST_F(Signature, TailHoldingHashAtSeveralChunkSizes) {
  // Without user data the stream can start at the image's first byte and still match the signed
  // range.
  const Bytes image = SignedImage("extra", false);
  const TestKey& key = TestKey::Get();
  Bytes stream(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(layout_.archiveEnd));
  // The text goes between the archive and the block, the order in which it was signed, so that the
  // block remains the last 260 bytes.
  stream.insert(stream.end(), {'e', 'x', 't', 'r', 'a'});
  stream.insert(stream.end(), image.begin() + static_cast<std::ptrdiff_t>(layout_.archiveEnd), image.end());
  // 259, 260 and 261 lie around the block size, where the held-back tail is partly, exactly or
  // more than replaced by one update; 1 and 3 split even the tag.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{259}, size_t{260}, size_t{261}, size_t{4096},
                       stream.size()}) {
    SCOPED_TRACE(chunk);
    SignatureContext* context = CreateSignatureContext(256, 4);
    ASSERT_NE(context, nullptr);
    for (size_t at = 0; at < stream.size(); at += chunk)
      UpdateSignatureContext(context, stream.data() + at, static_cast<uint32_t>(std::min(chunk, stream.size() - at)));
    EXPECT_TRUE(VerifyStrongSignature(context, key.Modulus().data(), key.Exponent().data()));
  }
  // One byte fewer: the held bytes are no longer a block of this key's size.
  SignatureContext* context = CreateSignatureContext(256, 4);
  UpdateSignatureContext(context, stream.data(), static_cast<uint32_t>(stream.size() - 1));
  EXPECT_FALSE(VerifyStrongSignature(context, key.Modulus().data(), key.Exponent().data()));
  // The signed value needs 20 digest bytes and an end byte, at least 21 in all, so a 20-byte
  // modulus has no room for it.
  EXPECT_EQ(CreateSignatureContext(20, 4), nullptr);
}

TEST(SignatureArithmetic, RsaPublicOperation) {
  // 3233 = 61 x 53; 65^17 mod 3233 = 2790, and 3298 = 65 + 3233 reduces first.
  const uint8_t n[] = {0xA1, 0x0C};
  const uint8_t e[] = {17};
  struct Case {
    uint16_t x, expected;
  } cases[] = {{65, 2790}, {3298, 2790}, {0, 0}, {1, 1}};
  for (const Case& c : cases) {
    // Numbers are little-endian: 3298 is 0x0CE2 and is stored as E2 0C, just as the modulus 0x0CA1
    // is A1 0C. The two 0xEE bytes guard the space behind the count of 2.
    uint8_t buffer[4] = {static_cast<uint8_t>(c.x), static_cast<uint8_t>(c.x >> 8), 0xEE, 0xEE};
    ASSERT_TRUE(RsaPublicOperation({n, 2, e, 1}, buffer, 2));
    EXPECT_EQ(buffer[0] | (buffer[1] << 8), c.expected);
    EXPECT_EQ(buffer[2], 0xEE);  // nothing beyond the count
  }
  // Exponent 0 gives 1, zero-filled up to the count.
  uint8_t buffer[3] = {65, 0, 0xFF};
  // The count of 3 exceeds the 2-byte modulus, so the old 0xFF in the last byte must be
  // overwritten with zero.
  ASSERT_TRUE(RsaPublicOperation({n, 2, nullptr, 0}, buffer, 3));
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(buffer[2], 0);
  const uint8_t zero[2] = {0, 0};
  // A zero or absent modulus returns false, as there is nothing to reduce by.
  EXPECT_FALSE(RsaPublicOperation({zero, 2, e, 1}, buffer, 3));
  EXPECT_FALSE(RsaPublicOperation({nullptr, 0, e, 1}, buffer, 3));
}

TEST(SignatureConstants, Golden) {
  EXPECT_EQ(Constants::kSignatureFillByte, 0x6D);
  EXPECT_EQ(Constants::kSignatureEndByte, 0x5B);
  uint8_t digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i + 1);
  Bytes value(256);
  MakeSignedValue(digest, value.data(), 256);
  EXPECT_EQ(std::memcmp(value.data(), digest, 20), 0);
  // Bytes 0 to 19 hold the digest, 20 to 254 the fill and 255 the end byte: 256 - 20 - 1 = 235
  // fill bytes.
  EXPECT_EQ(std::count(value.begin() + 20, value.begin() + 255, 0x6D), 235);
  EXPECT_EQ(value[255], 0x5B);

  // The default built-in key, as the setting reports it.
  ASSERT_TRUE(SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0));
  uint8_t modulus[256], exponent[4];
  // The sizes go in as buffer capacities and come back as the sizes of the key's parts.
  uint32_t modulusSize = sizeof(modulus), exponentSize = sizeof(exponent);
  ASSERT_TRUE(SFileGetBuiltInSignatureKey(modulus, &modulusSize, exponent, &exponentSize));
  ASSERT_EQ(modulusSize, 256u);
  ASSERT_EQ(exponentSize, 4u);
  // Little-endian 01 00 01 00 is 65537. The explicit length matters, because a string comparison
  // would stop at the first zero byte.
  EXPECT_EQ(std::memcmp(exponent, "\x01\x00\x01\x00", 4), 0);
  // The last byte is the most significant one. The signed value ends in 0x5B, below 0x80, so as a
  // number it stays smaller than this modulus.
  EXPECT_GE(modulus[255], 0x80);  // a full 2048-bit modulus
  uint8_t sha[20];
  Kestrune::Hash::SHA1(sha, modulus, 256);
  const uint8_t expected[20] = {0x7a, 0x50, 0x1e, 0x8e, 0xd3, 0x72, 0xf6, 0xa2, 0x15, 0x6a,
                                0x05, 0x7f, 0x0b, 0x64, 0xe1, 0xe0, 0x30, 0x56, 0x16, 0x22};
  // Comparing a hash pins all 256 modulus bytes without listing them; any change of the default
  // key must update it.
  EXPECT_EQ(std::memcmp(sha, expected, 20), 0);
  uint32_t small = 10;
  // A buffer that is too small makes the call fail but reports the size needed: 10 goes in and 256
  // comes back.
  EXPECT_FALSE(SFileGetBuiltInSignatureKey(modulus, &small, nullptr, nullptr));
  EXPECT_EQ(small, 256u);
}

}  // namespace
