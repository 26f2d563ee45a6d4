// The scope operations as the file-list parser makes them and the engine's phases run them: the install
// element's pass, a must-exist warning in the conflict check, archives that open only while executing,
// a failed archive inside a non-fatal block that does not stop the install, and a non-fatal block that
// does not help during validation.
#include <gtest/gtest.h>

#include <string>

#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "ScopeTestSupport.h"

namespace {

// The engine is reset between runs.
class ScopeFileLists : public ScopeTest::EngineResetFixture {
 protected:
  InstallerStatus Load(const std::string& body) {
    WriteFile("InstallerFileList.xml", "<?xml version=\"1.0\"?>\n" + body);
    GetInstallerEngine().Clear();
    return ParseFileListFromFile(Path("InstallerFileList.xml").c_str(), GetInstallerEngine());
  }
};

TEST_F(ScopeFileLists, PhasesRunTheScopes) {
  MakeArchive("Data/Base.vka", {{"a.txt", "alpha"}});
  GetSymbols().Define("Root", root_);
  GetInstallerState().installPath = ScopeFolder();
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <must_exist type=\"file\" path=\"Data\\Missing.vka\" warning=\"Missing is missing\"/>\n"
      "  </target>\n"
      "  <archive origin=\"root\" path=\"{Root}/Data/Base.vka\" channel=\"1\">\n"
      "    <nonfatal>\n"
      "      <archive origin=\"root\" path=\"{Root}/Data/None.vka\" channel=\"2\"></archive>\n"
      "    </nonfatal>\n"
      "  </archive>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerEngine& engine = GetInstallerEngine();
  InstallerStatusList errors;
  ASSERT_TRUE(engine.Validate(errors));
  EXPECT_TRUE(errors.empty());
  ASSERT_TRUE(engine.ConflictCheck(errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 2);
  EXPECT_EQ(errors[0].message, "Missing is missing");
  // No archive opens before the executing phase.
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
  errors.clear();
  // The failed inner archive is only information; its end removes its own entry.
  ASSERT_TRUE(engine.Execute(errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(GetInstallerState().CountChannelArchives(), 0u);
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

TEST_F(ScopeFileLists, NonfatalDoesNotHelpValidation) {
  ASSERT_EQ(Load("<install>\n"
                 "  <nonfatal>\n"
                 "    <archive origin=\"root\" channel=\"9\" path=\"x.vka\"></archive>\n"
                 "  </nonfatal>\n"
                 "</install>\n")
                .code,
            0);
  InstallerStatusList errors;
  EXPECT_FALSE(GetInstallerEngine().Validate(errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().message,
            FormatLocalizedString("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", 9));
}

TEST_F(ScopeFileLists, ElementErrorsOfTheParse) {
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <pass name=\"x\"/>\n"
      "  <target location=\"Desktop\"></target>\n"
      "</install>\n");
  EXPECT_EQ(loaded.code, 3) << loaded.message;
  EXPECT_EQ(GetInstallerEngine().GetCount(), 5u);
  // The target element still joins the list, with no location.
  InstallerStatusList errors;
  EXPECT_FALSE(GetInstallerEngine().Validate(errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().message,
            FormatLocalizedString("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
}

}  // namespace
