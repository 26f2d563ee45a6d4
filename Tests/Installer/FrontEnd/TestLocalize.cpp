// The front end's text utilities: accelerator markers, checked localised formats with hostile
// translations, cuts on character boundaries, and the text a launcher gets in place of an error sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/Localize.h"

namespace {

TEST(StripMnemonic, RemovesTheAcceleratorMarker) {
  struct Case {
    const char* title;
    const char* stripped;
  };
  const Case cases[] = {
      {"&OK", "OK"},                      // leading ampersand
      {"Cancel (&C)", "Cancel "},         // trailing group in parentheses
      {"Save (&S) now", "Save  now"},     // the group goes wherever it stands
      {"A&&B", "A&B"},                    // of two in a row only the first
      {"(&X)", "(X)"},                    // a group at the very start loses only the ampersand
      {"(&X)rest", "(X)rest"},
      {"Last&", "Last"},                  // an ampersand at the end
      {"Open (&O", "Open (O"},            // no closing parenthesis: only the ampersand
      {"Open (&Ox)", "Open (Ox)"},        // more than one letter: only the ampersand
      {"No marker", "No marker"},
      {"", ""},
      {"&", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripMnemonic(c.title), c.stripped) << c.title;
}

class LocalizeTest : public ::testing::Test {
 protected:
  void SetUp() override { GetInstallerLocalization().Clear(); }
  void TearDown() override { GetInstallerLocalization().Clear(); }
  void Define(const char* key, const std::string& value) { GetInstallerLocalization().Define(key, value); }
};

TEST_F(LocalizeTest, HostileTranslationsAreNotUsedAsFormats) {
  // Each translation would read arguments the call does not pass (or write through "%n").
  Define("Hostile%s", "%s%s%n");
  Define("Percent%d", "100%");
  Define("WrongKind%s", "%d");
  Define("Good%s", "Good: %s");
  EXPECT_EQ(LocalizeFormat("{Good%s}", "x"), "Good: x");
  // The call's own format is used instead: the braces' missing keys expand to themselves.
  EXPECT_EQ(LocalizeFormat("{Hostile%s}", "x"), "{Hostilex}");
  EXPECT_EQ(LocalizeFormat("{Percent%d}", 7), "{Percent7}");
  EXPECT_EQ(LocalizeFormat("{WrongKind%s}", "x"), "{WrongKindx}");
  EXPECT_EQ(LocalizedNSString("{Percent%d}", 7), "{Percent7}");
}

TEST_F(LocalizeTest, APositionOnAPercentSignIsNotAcceptedAsAFormat) {
  // glibc sizes its argument tables by the highest position named, also on "%%", and reads that far.
  Define("Positions%.1f", "%1$f%2222$%34$io");
  Define("Small%.1f", "%1$f%2$%");
  EXPECT_EQ(LocalizeFormat("{Positions%.1f}", 1.0), "{Positions1.0}");
  EXPECT_EQ(LocalizeFormat("{Small%.1f}", 1.0), "{Small1.0}");
  Define("Plain%.1f", "%.1f%%");
  EXPECT_EQ(LocalizeFormat("{Plain%.1f}", 1.0), "1.0%");
}

TEST_F(LocalizeTest, MessageFormatTakesTheTextAsItsOneStringOrShowsItAsItIs) {
  Define("Installing%s", "Installing %s...");
  Define("Two", "%s and %s");
  Define("Percent", "100%");
  Define("Number", "%d");
  Define("Written", "%n");
  Define("Literal", "no conversion");
  struct Case {
    const char* format;
    const char* shown;
  };
  const Case cases[] = {
      {"{Installing%s}", "Installing a.txt..."},
      {"{Two}", "a.txt"},
      {"{Percent}", "a.txt"},
      {"{Number}", "a.txt"},
      {"{Written}", "a.txt"},
      {"{Literal}", "a.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalizeWithText(c.format, "a.txt"), c.shown) << c.format;
  // A text holding conversions is data, never a format.
  EXPECT_EQ(LocalizeWithText("{Installing%s}", "%s%n%d"), "Installing %s%n%d...");
  // The core formatter turns "%I64" into a length: read so, this translation would take argument 64.
  Define("Misread%s", "%%J...%1$s%%44%%6/$\x08%I641%4%25%24%%64$s01 ");
  EXPECT_EQ(LocalizeWithText("{Misread%s}", "a.txt"), "a.txt");
  EXPECT_EQ(LocalizeFormat("{Misread%s}", "a.txt"), "{Misreada.txt}");
  Define("Positional", "%1$s (100%%)");
  EXPECT_EQ(LocalizeWithText("{Positional}", "a.txt"), "a.txt (100%)");
}

TEST_F(LocalizeTest, LongResultsEndOnACharacterBoundary) {
  // "é" is two bytes; the formatter's buffer holds 4,095: the character it would cut is dropped.
  std::string text(kLocalizedTextMaxBytes - 1, 'a');
  text += "\xC3\xA9tail";
  Define("Long", text);
  const std::string result = LocalizeFormat("{Long}");
  EXPECT_EQ(result, std::string(kLocalizedTextMaxBytes - 1, 'a'));
  Define("Installing%s", "%s");
  EXPECT_EQ(LocalizeWithText("{Installing%s}", text), std::string(kLocalizedTextMaxBytes - 1, 'a'));
}

TEST(CutAtCharacter, NeverEndsInsideASequence) {
  const std::string euro = "\xE2\x82\xAC";   // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  struct Case {
    std::string text;
    size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abc", 2, "ab"},
      {"a" + euro, 1, "a"},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {clef + "b", 3, ""},
      {clef + "b", 4, clef},
      {"ab\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},  // not UTF-8: cut at the count
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutAtCharacter(c.text, c.max), c.cut) << c.text << " " << c.max;
}

TEST_F(LocalizeTest, LauncherErrorTextKindAndRepairFlag) {
  Define("RepairButton", "Repair");
  const InstallerStatusList statuses{InstallerStatus(StatusError, "a", InstallerStatus::Action()),
                                     InstallerStatus(StatusError, "", InstallerStatus::Action()),
                                     InstallerStatus(StatusWarning, "b", InstallerStatus::Action())};
  struct Case {
    const char* second;
    bool stop;
    int32_t kind;
    bool repair;
  };
  const Case cases[] = {
      {nullptr, false, 1, false}, {"Repair", false, 1, true}, {"Repair", true, 3, true},
      {"Repair now", false, 1, false}, {"{RepairButton}", false, 1, false}, {"", true, 3, false},
  };
  for (const Case& c : cases) {
    const LauncherErrorMessage sent = ComposeLauncherErrorMessage(statuses, "T", c.second, c.stop);
    EXPECT_EQ(sent.text, "T||a\nb\n");
    EXPECT_EQ(sent.kind, c.kind);
    EXPECT_EQ(sent.repairOffered, c.repair) << (c.second != nullptr ? c.second : "(none)");
  }
  EXPECT_EQ(ComposeLauncherErrorMessage({}, nullptr, nullptr, false).text, "||");
}

struct Sent {
  std::string text;
  int32_t kind;
  bool flag;
  int32_t action;
};
std::vector<Sent>& SentMessages() {
  static std::vector<Sent> sent;
  return sent;
}
class RecordingClient : public InstallerCommClient {
 public:
  explicit RecordingClient(uint16_t port) : InstallerCommClient(port) {}
  bool Connect(int32_t, InstallerEngine*) override { return true; }
  bool SendMessage(const char* text, int32_t kind, bool flag, const InstallerStatus::Action& action) override {
    SentMessages().push_back(Sent{text, kind, flag, action.code});
    return true;
  }
};
InstallerCommClient* MakeClient(uint16_t port) { return new RecordingClient(port); }

TEST_F(LocalizeTest, BothFrontEndsTellAConnectedLauncherInsteadOfAsking) {
  InstallerEngine& engine = GetInstallerEngine();
  EXPECT_FALSE(TellLauncherOfError({InstallerStatus("x")}, "T", nullptr));  // nobody connected
  SetCommClientFactory(&MakeClient);
  ASSERT_TRUE(engine.OpenCommChannel(true, 3, false));
  SentMessages().clear();
  engine.SetLastSheetAnswer(1);
  HeadlessFrontEnd headless(nullptr);
  EXPECT_EQ(headless.ShowErrorSheet({InstallerStatus(StatusError, "a", InstallerStatus::Action())}, "T", "{OK}", nullptr), 1);
  ASSERT_EQ(SentMessages().size(), 1u);
  EXPECT_EQ(SentMessages()[0].text, "T||a\n");
  EXPECT_EQ(SentMessages()[0].kind, 1);
  EXPECT_FALSE(SentMessages()[0].flag);
  EXPECT_EQ(SentMessages()[0].action, 100);
  engine.SetLastSheetAnswer(2);
  SetCommClientFactory(nullptr);
  engine.OpenCommChannel(true, 3, false);  // a client that never connects replaces the recording one
}

}  // namespace
