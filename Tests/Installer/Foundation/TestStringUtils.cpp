/*
 * Pins down the string helpers by tables of inputs and exact results: path forms, trimming, field
 * splitting and formatting. The formatting tests build on one another. A localised text is looked
 * up by a key that itself contains conversions, and it serves as the format only if its
 * conversions call for the same arguments as the key's. The parser behind that comparison is
 * tested on its own, and byte sizes and pretty texts then use the same lookup.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "FoundationTestSupport.h"
#include "Foundation/CheckedFormat.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"

namespace {

using FoundationTest::LocalizationScope;

TEST(PathForms, ConvertBothWaysAndLeaveTheArgument) {
  const std::string mixed = "C:\\Games/Data\\x/y";
  EXPECT_EQ(ToNativePath(mixed), "C:/Games/Data/x/y");
  EXPECT_EQ(ToInstallerPath(mixed), "C:\\Games\\Data\\x\\y");
  EXPECT_EQ(mixed, "C:\\Games/Data\\x/y");
  EXPECT_EQ(ToNativePath(ToNativePath(mixed)), ToNativePath(mixed));
}

TEST(VolumeRoot, OfPathsInAndOutsideTheVolumesFolder) {
  // The volumes folder is matched in any case and with either separator, but the result keeps the
  // caller's case and uses forward slashes. The slash after the volume name appears only if the
  // path had one. Other absolute paths give "/", and relative or empty ones the placeholder.
  const struct {
    const char* path;
    const char* root;
  } cases[] = {
      {"/Volumes/Game Disc/Data/x.vka", "/Volumes/Game Disc/"},
      {"\\volumes\\Disc\\a", "/volumes/Disc/"},
      {"/Volumes/Disc", "/Volumes/Disc"},
      {"/home/user/Games", "/"},
      {"relative/path", "<unknown>"},
      {"", "<unknown>"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetVolumeRoot(c.path), c.root) << c.path;
}

TEST(TrailingEdits, StripAndAppend) {
  const struct {
    const char* in;
    const char* out;
  } strips[] = {{"a/b\\/\\", "a/b"}, {"\\/\\", ""}, {"", ""}, {"a/b", "a/b"}};
  for (const auto& c : strips) {
    std::string s = c.in;
    // The string is edited in place as well as returned, so both are compared. A run of mixed
    // separators goes as a whole, even if nothing is left.
    EXPECT_EQ(StripTrailingSeparators(s), c.out) << c.in;
    EXPECT_EQ(s, c.out);
  }
  std::string dots = "name...";
  EXPECT_EQ(StripTrailingChars(dots, '.'), "name");
  std::string empty;
  EXPECT_EQ(AppendCharIfMissing(empty, '\\'), "\\");
  std::string ends = "a\\";
  EXPECT_EQ(AppendCharIfMissing(ends, '\\'), "a\\");
  // A byte outside ASCII must pass through unchanged. The hex escape ends before the z because z
  // is no hex digit.
  std::string upper = "abc-\xe9z";
  EXPECT_EQ(ToUpper(upper), "ABC-\xe9Z");
}

TEST(Fields, DelimitedFieldAndSplit) {
  const char* text = "a,b,,d";
  // Fields count from 0 and empty ones keep their place, so index 2 is empty. Index 4 lies past
  // the end and gives the same empty string, which means a caller cannot tell the two apart.
  const char* expected[] = {"a", "b", "", "d", ""};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetDelimitedField(text, ',', i), expected[i]) << i;
  EXPECT_EQ(GetDelimitedField(text, ',', -1), "");
  EXPECT_EQ(GetDelimitedField(nullptr, ',', 0), "");

  std::vector<std::string> fields = {"kept"};
  // Splitting skips empty pieces and appends to what the vector holds; the return value is the
  // vector's new size, not the number of pieces added. Here that is 1 + 2 = 3, and an empty text
  // leaves it at 3.
  EXPECT_EQ(SplitString(";x;;y;", ';', fields), 3);
  EXPECT_EQ(fields, (std::vector<std::string>{"kept", "x", "y"}));
  EXPECT_EQ(SplitString("", ';', fields), 3);
}

TEST(Formatting, FormatStringCutsAt4095) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(FormatString("%s", long_text.c_str()).size(), 4095u);
  EXPECT_EQ(FormatString("%d-%s", 7, "a"), "7-a");
}

TEST(Formatting, LocalizedTextsAreFormattedWithTheArguments) {
  LocalizationScope scope({{"CouldntOpenFile%s", "Could not open \"%s\"."},
                           {"ContactTechSupport", "Contact support."},
                           {"Moved%sTo%s", "%2$s received %1$s"}});
  // Tokens are replaced first and the arguments formatted into the result, so a key carries the
  // conversions its text needs. A translation may reorder them by position, as "Moved%sTo%s" does.
  EXPECT_EQ(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (X::Y)", "/a/b"),
            "Could not open \"/a/b\". Contact support. (X::Y)");
  EXPECT_EQ(FormatLocalizedString("{Moved%sTo%s}", "a", "b"), "b received a");
  // An undefined key shows as its name between angle brackets, formatted all the same.
  EXPECT_EQ(FormatLocalizedString("{Missing%d}", 5), "<Missing5>");
  // A brace token inside an argument is not expanded.
  EXPECT_EQ(FormatLocalizedString("{CouldntOpenFile%s}", "{ContactTechSupport}"),
            "Could not open \"{ContactTechSupport}\".");
}

// Localised texts come from outside: one whose conversions do not fit the call's arguments must not be
// used as the format; the key's own text is formatted instead.
TEST(Formatting, LocalizedTextThatDoesNotFitTheArgumentsIsNotUsed) {
  // "%s %s %n" asks for more than was passed, "%s items" would read an int as a pointer, "only %s"
  // drops an argument, "%lld" reads 64 bits where an int was passed, and "%ls" expects wide
  // characters. Just "%I64d" fits its key. A refused text leaves the key with its braces, unlike
  // an undefined key, which gets angle brackets.
  LocalizationScope scope({{"Err%s", "%s %s %n"},
                           {"Count%d", "%s items"},
                           {"Two%s%s", "only %s"},
                           {"Num%d", "%lld bytes"},
                           {"Ok%" PRId64, "%I64d"},
                           {"Wide%s", "%ls"}});
  EXPECT_EQ(FormatLocalizedString("{Err%s}", "x"), "{Errx}");
  EXPECT_EQ(FormatLocalizedString("{Count%d}", 3), "{Count3}");
  EXPECT_EQ(FormatLocalizedString("{Two%s%s}", "a", "b"), "{Twoab}");
  EXPECT_EQ(FormatLocalizedString("{Num%d}", 3), "{Num3}");
  EXPECT_EQ(FormatLocalizedString("{Ok%" PRId64 "}", int64_t{42}), "42");
  EXPECT_EQ(FormatLocalizedString("{Wide%s}", "w"), "{Widew}");
}

TEST(CheckedFormat, ArgumentKinds) {
  using K = FormatArgumentKind;
  // The kinds are listed in argument order, not in order of appearance: "%2$s %1$d %2$s" gives
  // Int, String. A '*' takes an Int ahead of its value, and char and short conversions count as
  // Int because such arguments are promoted. Positional forms may not be mixed with plain ones,
  // leave gaps or give one argument two kinds. Width and precision may be at most 4096.
  const struct {
    const char* format;
    bool ok;
    std::vector<K> kinds;
  } cases[] = {
      {"plain 100%% sure", true, {}},
      {"%d %u %x %c %hhd %hd", true, {K::Int, K::Int, K::Int, K::Int, K::Int, K::Int}},
      {"%ld %lld %zu %jd %td %Lu %qd", true, {K::Int64, K::Int64, K::Int64, K::Int64, K::Int64, K::Int64, K::Int64}},
      {"%f %.1f %e %lg %Lf", true, {K::Double, K::Double, K::Double, K::Double, K::LongDouble}},
      {"%-10s|%*d|%.*s|%p|%ls|%lc", true, {K::String, K::Int, K::Int, K::Int, K::String, K::Pointer, K::WideString, K::Int}},
      {"%2$s %1$d %2$s", true, {K::Int, K::String}},
      {"%1$*2$d", true, {K::Int, K::Int}},
      {"%m", true, {}},
      {"%1$s 100%%", true, {K::String}},
      // Nothing may stand between the '%' and a "%%" or "%m": formatters read such forms differently.
      {"%5%", false, {}},
      {"%-%", false, {}},
      {"%I641%", false, {}},
      {"%.3%", false, {}},
      {"%*%", false, {}},
      {"%l%", false, {}},
      {"%-10m", false, {}},
      {"%n", false, {}},
      {"%hn", false, {}},
      {"%1$s %s", false, {}},
      {"%s %1$s", false, {}},
      {"%3$s %1$s", false, {}},
      {"%1$s %1$d", false, {}},
      {"%99$s", false, {}},
      {"%hs", false, {}},
      {"%lp", false, {}},
      {"%hf", false, {}},
      {"%y", false, {}},
      {"trailing %", false, {}},
      {"%-", false, {}},
      {"%4096d|%.4096s", true, {K::Int, K::String}},
      {"%4097d", false, {}},
      {"%.4097s", false, {}},
      {"%1111111141d", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<K> kinds;
    EXPECT_EQ(ParseFormatArguments(c.format, kinds), c.ok) << c.format;
    // The kinds are compared for accepted formats alone; what a refused one leaves in the vector
    // is not tested.
    if (c.ok) {
      EXPECT_EQ(kinds, c.kinds) << c.format;
    }
  }
  // Matching goes by kind, not by letter: %x and %d both take an Int. Swapped order fails unless
  // positions restore it.
  EXPECT_TRUE(FormatArgumentsMatch("%x and %s", "%d %s"));
  EXPECT_FALSE(FormatArgumentsMatch("%s and %d", "%d %s"));
  EXPECT_TRUE(FormatArgumentsMatch("%2$s then %1$d", "%d %s"));
  EXPECT_FALSE(FormatArgumentsMatch("%s", "%n"));

  // A text from outside is checked as the core formatter reads it, "%I64" rewritten first.
  std::string out = "untouched";
  EXPECT_FALSE(FormatCheckedText(out, "%%J...%1$s%%44%%6/$\x08%I641%4%25%24%%64$s01 ", "%s", "x"));
  // A refused text must leave the output string as it was.
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(FormatCheckedText(out, "%I64d items of %s, 100%%", "%" PRId64 " %s", int64_t{7}, "n"));
  EXPECT_EQ(out, "7 items of n, 100%");
}

TEST(Formatting, ByteSizesAndPrettyTexts) {
  LocalizationScope scope({{"%.1fMB", "%.1f MB"}, {"%.1fGB", "%.1f GB"}, {"Pretty_disc", "the %s disc"},
                           {"Pretty_plain", "Plain text 100%%"}, {"Pretty_bad", "%d %d"}});
  EXPECT_EQ(FormatByteSize(0, true), "--");
  EXPECT_EQ(FormatByteSize(0, false), "0.0 MB");
  // Units are decimal and chosen before rounding: 999999999 is below 1000000000, so it stays in MB
  // and rounds up to 1000.0. The flag turns a size of zero into dashes.
  EXPECT_EQ(FormatByteSize(999999999, false), "1000.0 MB");
  EXPECT_EQ(FormatByteSize(1000000000, false), "1.0 GB");
  EXPECT_EQ(FormatByteSize(2500000000ull, true), "2.5 GB");
  // The name is both the end of the key "Pretty_disc" and the argument for %s, hence the doubled
  // word. A text without conversions is still formatted, so "%%" becomes "%", while one that does
  // not fit is returned as it stands.
  EXPECT_EQ(GetPrettyText("disc"), "the disc disc");
  EXPECT_EQ(GetPrettyText("plain"), "Plain text 100%");
  EXPECT_EQ(GetPrettyText("bad"), "%d %d");
  EXPECT_EQ(GetPrettyText("none"), "<Pretty_none>");
}

}  // namespace
