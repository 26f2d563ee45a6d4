// A whole install with the shortcut, registry, installed-programs and message elements together: what
// the uninstall data records of them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "OperationRunSupport.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

class OperationUninstall : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // The home lies below the run's own folder, so this has to follow the base SetUp.
    home_ = std::make_unique<OperationRunTest::TemporaryPreferenceHome>(Path("home"));
  }
  void TearDown() override {
    // Destroyed before the base tears down, in the reverse of the set-up order, so that the home
    // does not outlive the run it belongs to.
    home_.reset();
    RunFixture::TearDown();
  }

  std::unique_ptr<OperationRunTest::TemporaryPreferenceHome> home_;
};

TEST_F(OperationUninstall, TheUninstallDataListsTheShortcutAndTheUndoingLines) {
  WriteFile("Install/Game/play.sh", "game");
  GetInstallerState().installPath = Folder("Install");
  const InstallerStatus loaded = Load(
      "<install>\n"
      "  <log message=\"Installing\"/>\n"
      "  <pad_install_size megabytes=\"1\"/>\n"
      "  <target location=\"user\">\n"
      "    <create_shortcut origin=\"user\" path=\"Game\\play.sh\" shortcut_name=\"Play\"/>\n"
      "    <registry_key key_name=\"Game &amp; Co\" value_name=\"Root\" where=\"user\" target_path=\"Game\"/>\n"
      "    <add_remove_programs product=\"Game\" icon_path=\"g.ico\" uninstaller_path=\"u\"/>\n"
      "    <launch_on_shutdown path=\"Game\\play.sh\"/>\n"
      "    <create_uninstall_data path=\"Uninstall.xml\"/>\n"
      "  </target>\n"
      "</install>\n");
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  // back() is undefined on an empty list, so the message is read only when there is an error.
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  std::ifstream in(Path("Install/Uninstall.xml"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The shortcut lies directly in the install folder: shortcut_name is joined to the target
  // location, while the folder Game belongs only to the file it points to.
  EXPECT_NE(text.find("<uninstall_file path=\"" + Path("Install/Play") + "\""), std::string::npos) << text;
  // where="user" is recorded as flags 1. The ampersand of the key name, unescaped on loading, is
  // escaped again on writing.
  EXPECT_NE(text.find("<remove_registry_key key=\"Game &amp; Co\" value=\"Root\" flags=\"1\" />"), std::string::npos)
      << text;
  EXPECT_NE(text.find("<uninstall_add_remove_programs product=\"Game\" />"), std::string::npos) << text;
  EXPECT_EQ(GetInstallerState().shutdownLaunchPath, Path("Install/Game/play.sh"));
  // The launch path is global state and would otherwise reach the tests that follow.
  GetInstallerState().SetLaunchOnShutdownPath(nullptr);
}

}  // namespace
