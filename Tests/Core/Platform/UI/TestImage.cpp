// Images from PNG and BMP bytes, and PNG out again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Platform/UI/Image.h"

namespace {

using Kestrune::UI::Image;

// Low byte first, the little-endian order of BMP fields: 0x1234 is stored as 34 12. Put32 keeps
// that order by writing its low half before its high half.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// A 24-bit bottom-up BMP of width x height of one colour (blue, green, red bytes).
std::string Bmp(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  // BMP rows are padded to a multiple of four bytes: width 3 needs 9, and (9 + 3) & ~3 gives 12,
  // so three zero bytes end each row.
  const uint32_t rowSize = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t pixels = rowSize * static_cast<uint32_t>(height < 0 ? -height : height);
  std::string s = "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, so it is also the offset of the
  // first pixel.
  Put32(s, 54 + pixels);
  Put32(s, 0);
  Put32(s, 54);
  Put32(s, 40);
  // The width starts at byte 18, after 2 + 4 * 4 bytes; the damaged cases below overwrite it
  // there.
  Put32(s, static_cast<uint32_t>(width));
  Put32(s, static_cast<uint32_t>(height));
  Put16(s, 1);
  Put16(s, 24);
  Put32(s, 0);
  Put32(s, pixels);
  Put32(s, 2835);
  Put32(s, 2835);
  Put32(s, 0);
  Put32(s, 0);
  for (int32_t y = 0; y < (height < 0 ? -height : height); ++y) {
    for (int32_t x = 0; x < width; ++x) {
      s.push_back(static_cast<char>(b));
      s.push_back(static_cast<char>(g));
      s.push_back(static_cast<char>(r));
    }
    s.append(rowSize - static_cast<uint32_t>(width) * 3, '\0');
  }
  return s;
}

TEST(UIImage, BmpAndPngBytesDecodeAndPngRoundTrips) {
  std::unique_ptr<Image> bmp = Image::FromBytes(Bmp(3, 2, 0x20, 0x40, 0x80).data(), Bmp(3, 2, 0x20, 0x40, 0x80).size());
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->Width(), 3);
  EXPECT_EQ(bmp->Height(), 2);
  // The value reads as alpha, red, green, blue; a 24-bit source has no alpha, so opaque 0xFF is
  // expected.
  EXPECT_EQ(bmp->PixelAt(2, 1), 0xFF204080u);
  EXPECT_EQ(bmp->PixelAt(3, 0), 0u);  // outside

  std::string png;
  ASSERT_TRUE(bmp->ToPng(&png));
  std::unique_ptr<Image> again = Image::FromBytes(png.data(), png.size());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Width(), 3);
  EXPECT_EQ(again->PixelAt(0, 0), 0xFF204080u);
}

TEST(UIImage, DamagedOrForeignBytesGiveNoImage) {
  const std::string good = Bmp(2, 2, 1, 2, 3);
  std::string png;
  ASSERT_TRUE(Image::FromBytes(good.data(), good.size())->ToPng(&png));
  // The 30 bytes of the header-only case end inside the 54 header bytes, while the two width cases
  // keep the pixel data of a 1 x 1 picture.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, not a picture"},
      {"png cut short", png.substr(0, png.size() / 2)},
      {"png signature only", png.substr(0, 8)},
      {"bmp header only", good.substr(0, 30)},
      {"bmp of an absurd width", Bmp(1, 1, 0, 0, 0).replace(18, 4, std::string("\xFF\xFF\xFF\x7F", 4))},
      {"bmp wider than allowed", [] {
         std::string s = Bmp(1, 1, 0, 0, 0);
         // The explicit length 4 keeps the two zero bytes, where a plain C string would end after
         // 0x50.
         s.replace(18, 4, std::string("\x01\x50\x00\x00", 4));  // 20481 pixels wide
         return s;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(Image::FromBytes(c.bytes.data(), c.bytes.size()), nullptr) << c.name;
  EXPECT_EQ(Image::FromBytes(nullptr, 10), nullptr);
  EXPECT_EQ(Image::Blank(0, 5), nullptr);
  EXPECT_EQ(Image::Blank(5, Image::kMaxImageSide + 1), nullptr);
}

}  // namespace
