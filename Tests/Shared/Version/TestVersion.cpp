#include <gtest/gtest.h>

#include <array>
#include <map>

#include "Shared/Version/Version.h"

using Version::ComponentRecord;
using Version::ProductCode;
using Version::VersionNumber;

namespace {

std::array<int32_t, 4> Parts(const VersionNumber& v) { return {v[0], v[1], v[2], v[3]}; }
constexpr std::array<int32_t, 4> kInvalid = {-1, -1, -1, -1};

TEST(VersionNumberTest, ParseTable) {
  struct Case {
    const char* text;
    std::array<int32_t, 4> parts;
  };
  const Case cases[] = {
      {"2.0.1.17", {2, 0, 1, 17}},
      {"3.3.5", kInvalid},
      {"-1.2.3.4", kInvalid},
      {"1.2.3.-4", kInvalid},
      {nullptr, kInvalid},
      {"", kInvalid},
      {"1. 2. 3. 4", {1, 2, 3, 4}},
      {"  7.8.9.10", {7, 8, 9, 10}},
      {"1.2.3.4 beta", {1, 2, 3, 4}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"+1.2.3.4", {1, 2, 3, 4}},
      {"1 .2.3.4", kInvalid},  // a blank before a dot ends the scan
      {"2147483647.0.0.2147483647", {2147483647, 0, 0, 2147483647}},
      // Numbers beyond 32 bits end the scan there, so the version is invalid.
      {"99999999999.0.0.0", kInvalid},
      {"1.2.3.2147483648", kInvalid},
      {"1.2.3.99999999999999999999999", kInvalid},
      {"a.b.c.d", kInvalid},
  };
  for (const Case& c : cases) {
    const VersionNumber v = VersionNumber::Parse(c.text);
    EXPECT_EQ(Parts(v), c.parts) << (c.text ? c.text : "(null)");
    EXPECT_EQ(v.GetText(), nullptr);
  }
}

TEST(VersionNumberTest, ScannerStopsAtANumberBeyond32Bits) {
  int32_t parts[4] = {9, 9, 9, 9};
  EXPECT_EQ(Version::ScanVersionParts("5.4294967296.1.1", parts), 1);
  EXPECT_EQ(parts[0], 5);
  EXPECT_EQ(parts[1], 9);  // not reached
  EXPECT_EQ(Version::ScanVersionParts("-2147483648.1", parts), 2);
  EXPECT_EQ(parts[0], INT32_MIN);
  EXPECT_EQ(Version::ScanVersionParts(nullptr, parts), 0);
}

TEST(VersionNumberTest, CopyPartsLeavesTextAndTextCopiesDeeply) {
  VersionNumber target = VersionNumber::Parse("1.2.3.4");
  target.SetText("release");
  target.CopyParts(Version::InvalidVersion());
  EXPECT_EQ(Parts(target), kInvalid);
  ASSERT_NE(target.GetText(), nullptr);
  EXPECT_EQ(*target.GetText(), "release");

  // Copies own their text: destroying or changing one leaves the other intact (checked under ASan).
  VersionNumber copy(target);
  target.SetText("changed");
  EXPECT_EQ(*copy.GetText(), "release");
  {
    VersionNumber assigned;
    assigned = copy;
    copy = VersionNumber();
    EXPECT_EQ(copy.GetText(), nullptr);
    EXPECT_EQ(*assigned.GetText(), "release");
  }
}

TEST(VersionNumberDeathTest, ProgrammingErrorsAssert) {
  EXPECT_DEATH({ VersionNumber().Clear(-2); }, "Assertion Failure");
  EXPECT_DEATH({ (void)VersionNumber()[4]; }, "Assertion Failure");
  EXPECT_DEATH({ (void)VersionNumber()[-1]; }, "Assertion Failure");
}

TEST(ProductCodeTest, PackingTextAndMatching) {
  struct Case {
    std::string code;
    int32_t packed;
    const char* text;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"LoF", 0x4C6F4600, "LoF"},
      {"enUSX", 0x656E5553, "enUS"},
      {std::string("a\0b\0", 4), 0x61006200, "ab"},
      // A byte of 0x80 or above is widened as a signed value and sets every bit above its own.
      {"a\x80", static_cast<int32_t>(0xFF800000u), "a\x80"},
      {"\x80", static_cast<int32_t>(0x80000000u), "\x80"},
  };
  for (const Case& c : cases) {
    const ProductCode code(c.code);
    EXPECT_EQ(code.ToInteger(), c.packed) << c.text;
    EXPECT_EQ(code.ToString(), c.text);
  }

  struct Match {
    const char* code;
    const char* s;
    bool matches;
  };
  const Match matches[] = {
      {"", "", true},      {"", "abcd", true},  {"", "abcde", false}, {"LoF", "LoFT", true},
      {"LoF", "Lo", false}, {"en", "enUS", true}, {"en", "en", true},   {"enUS", "en", false},
      {"enUS", "enUSX", false}, {"enUS", "enUS", true},
  };
  for (const Match& m : matches) EXPECT_EQ(ProductCode(m.code).Matches(m.s), m.matches) << m.code << " " << m.s;
}

TEST(ProductCodeTest, OrderAndEquality) {
  EXPECT_TRUE(ProductCode("LoF") < ProductCode("LoFT"));
  EXPECT_FALSE(ProductCode("LoFT") < ProductCode("LoF"));
  EXPECT_TRUE(ProductCode("H2") < ProductCode("LoF"));
  EXPECT_TRUE(SameFourCharCode(ProductCode("enUS"), ProductCode("enUSX")));
  EXPECT_FALSE(SameFourCharCode(ProductCode("LoF"), ProductCode("LoFT")));
  // The packed value orders unsigned: a first byte of 0x80 or above comes after every ASCII code, but a
  // high byte in a later position fills the bits above it, so "a\x80" orders after "b".
  EXPECT_TRUE(ProductCode("zzzz") < ProductCode("\x80"));
  EXPECT_TRUE(ProductCode("b") < ProductCode("a\x80"));

  const ProductCode original("Game");
  ProductCode copy(original);
  ProductCode assigned;
  assigned = copy;
  EXPECT_TRUE(SameFourCharCode(assigned, original));
}

TEST(ComponentRecordTest, OrderIgnoresPathAndVersion) {
  const ComponentRecord a("LoF", "Game", "/one", "1");
  const ComponentRecord b("LoF", "Game", "/two", "2");
  const ComponentRecord c("LoF", "enUS", "/one", "1");
  const ComponentRecord d("H2", "zhTW", "/one", "1");
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a < c);  // "Game" < "enUS"
  EXPECT_TRUE(d < a);  // program first

  std::map<ComponentRecord, std::string> replies;
  replies.emplace(a, "first");
  replies.emplace(b, "second");
  replies.emplace(c, "third");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies.at(b), "first");
  EXPECT_EQ(replies.begin()->first.path, "/one");
}

}  // namespace
