// The disc request dialog over a fake kernel tree (/proc, /sys, /dev of the test) with a recording
// ejector, on the recording backend and the GLib main loop. Polls are counted, and the test inserts
// and removes media between them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/DiscRequestDialog.h"
#include "FrontEnd/ImageButton.h"
#include "FrontEnd/WindowedBridge.h"
#include "Platform/MountTable.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/Window.h"

namespace {

namespace fs = std::filesystem;

// A fake kernel tree: the fixed disk sda holds "/", and each medium inserted is a removable disk of
// its own (sdb, sdc, ...) with one partition mounted at <root>/media/<name>.
class FakeMedia {
 public:
  FakeMedia() {
    char pattern[] = "/tmp/kestrune-media-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(At("sys/block"));
    fs::create_directories(At("sys/class/block"));
    fs::create_directories(At("sys/dev/block"));
    fs::create_directories(At("dev"));
    Kestrune::Platform::SystemRoots roots;
    roots.proc = At("proc");
    roots.sys = At("sys");
    roots.dev = At("dev");
    Kestrune::Platform::SetSystemRoots(roots);
    Write();
  }
  ~FakeMedia() {
    Kestrune::Platform::SetSystemRoots(Kestrune::Platform::SystemRoots());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Mounts a medium named name holding the files (relative paths).
  void Insert(const std::string& name, const std::vector<std::string>& files = {}) {
    const int index = next_++;
    const std::string disk = std::string("sd") + static_cast<char>('b' + index);
    const std::string number = "8:" + std::to_string(16 * (index + 1) + 1);
    const std::string device = "sys/devices/usb/block/" + disk;
    Put(device + "/removable", "1\n");
    Put(device + "/" + disk + "1/partition", "1\n");
    fs::create_symlink("../devices/usb/block/" + disk, At("sys/block/" + disk));
    fs::create_symlink("../../devices/usb/block/" + disk, At("sys/class/block/" + disk));
    fs::create_symlink("../../devices/usb/block/" + disk + "/" + disk + "1", At("sys/class/block/" + disk + "1"));
    fs::create_symlink("../../devices/usb/block/" + disk + "/" + disk + "1", At("sys/dev/block/" + number));
    fs::create_directories(MountPoint(name));
    for (const std::string& file : files) Put("media/" + name + "/" + file, "x");
    mounted_[name] = number + " / " + MountPoint(name) + " rw - vfat /dev/" + disk + "1 rw";
    Write();
  }
  void Remove(const std::string& name) {
    mounted_.erase(name);
    Write();
  }
  std::string MountPoint(const std::string& name) const { return At("media/" + name); }
  // The root the dialog answers: installer form with a trailing separator.
  std::string Root(const std::string& name) const { return ToInstallerPath(MountPoint(name) + "/"); }

 private:
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  void Put(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(At(name)).parent_path());
    std::ofstream(At(name)) << text;
  }
  void Write() {
    std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    int id = 40;
    for (const auto& [name, line] : mounted_) table += std::to_string(id++) + " 22 " + line + "\n";
    Put("proc/self/mountinfo", table);
  }

  std::string root_;
  int next_ = 0;
  std::map<std::string, std::string> mounted_;
};

class RecordingEjector final : public MediumEjector {
 public:
  void Eject(const EjectableMedium& medium) override { ejected.push_back(medium.name); }
  std::vector<std::string> ejected;
};

class DiscRequestDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetInstallerLocalization().Clear();
    GetInstallerLocalization().Define("PleaseInsertCD%s", "Insert the disc \"%s\".");
    GetInstallerLocalization().Define("Cancel", "&Cancel");
    GetInstallerLocalization().Define("Installer", "Installer");
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
    DiscRequestDialog::Settings settings;
    settings.backend = &backend_;
    settings.loop = loop_.get();
    settings.ejector = &ejector_;
    settings.pollMs = 5;
    dialog_ = std::make_unique<DiscRequestDialog>(settings);
  }
  void TearDown() override {
    dialog_.reset();
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
    GetInstallerLocalization().Clear();
  }

  // Runs the dialog for the wanted medium "GAME" holding "Installer/Data.VKA"; script runs after each
  // poll with its number. The number of polls is kept.
  std::string Ask(std::function<void(int)> script) {
    dialog_->SetPollObserver([this, script](int poll) {
      polls_ = poll;
      if (poll > 200) {
        ADD_FAILURE() << "the dialog did not end";
        dialog_->Cancel();
        return;
      }
      script(poll);
    });
    return dialog_->Request("GAME", "Installer\\Data.VKA", "Game Disc 1");
  }

  FakeMedia media_;
  Kestrune::UI::RecordingBackend backend_;
  RecordingEjector ejector_;
  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
  std::unique_ptr<DiscRequestDialog> dialog_;
  int polls_ = 0;
};

TEST_F(DiscRequestDialogTest, AMediumAlreadyThereClosesItAtTheFirstPoll) {
  media_.Insert("GAME", {"Installer/Data.VKA"});
  EXPECT_EQ(Ask([](int) {}), media_.Root("GAME"));
  EXPECT_EQ(polls_, 1);
  EXPECT_FALSE(dialog_->IsOpen());
  EXPECT_FALSE(dialog_->DialogWindow().IsVisible());
  EXPECT_TRUE(ejector_.ejected.empty());
}

TEST_F(DiscRequestDialogTest, OnlyMediaInsertedWhileOpenAreEjectedEachOnce) {
  media_.Insert("STICK");  // the user's own drive, there before the dialog
  media_.Insert("GAME");   // the right name, but without the file: it does not count
  const std::string answer = Ask([&](int poll) {
    if (poll == 1) media_.Insert("WRONG", {"Installer/Data.VKA"});  // a wrong disc, with the file even
    if (poll == 4) {
      // The user takes the wrong disc out (the eject worked) and puts it in again: new again.
      media_.Remove("WRONG");
    }
    if (poll == 5) media_.Insert("WRONG");
    if (poll == 7) {
      media_.Remove("GAME");
      media_.Insert("GAME", {"Installer/Data.VKA"});
    }
  });
  EXPECT_EQ(answer, media_.Root("GAME"));
  EXPECT_EQ(polls_, 8);
  EXPECT_EQ(ejector_.ejected, (std::vector<std::string>{"WRONG", "WRONG"}))
      << "ejected once while it stayed mounted, and once more when it came back; never STICK or the first GAME";
}

TEST_F(DiscRequestDialogTest, TheRightNameWithoutTheFileIsEjectedWhenItCameMeanwhile) {
  const std::string answer = Ask([&](int poll) {
    if (poll == 1) media_.Insert("GAME", {"Other.txt"});
    if (poll == 3) dialog_->CancelButton().PerformClick();
  });
  EXPECT_EQ(answer, "") << "Cancel answers nothing";
  EXPECT_EQ(polls_, 3);
  EXPECT_EQ(ejector_.ejected, (std::vector<std::string>{"GAME"}));
}

TEST_F(DiscRequestDialogTest, CancelAndEscapeGiveNothing) {
  EXPECT_EQ(Ask([&](int) { dialog_->CancelButton().PerformClick(); }), "");
  EXPECT_EQ(polls_, 1);
  Kestrune::UI::KeyInput escape;
  escape.key = 0x1b;
  EXPECT_EQ(Ask([&](int) { EXPECT_TRUE(dialog_->DialogWindow().HandleKey(escape)); }), "");
  // Cancelled before any poll: the answer is empty too.
  loop_->Post([&] { dialog_->Cancel(); });
  dialog_->SetPollObserver(nullptr);
  EXPECT_EQ(dialog_->Request("GAME", "Installer\\Data.VKA", "x"), "");
}

TEST_F(DiscRequestDialogTest, TheUsbKeySwitchesTheText) {
  std::string text, title, button;
  const auto look = [&](int) {
    text = dialog_->Text();
    title = dialog_->DialogWindow().Title();
    button = dialog_->CancelButton().Title();
    dialog_->Cancel();
  };
  Ask(look);
  EXPECT_EQ(text, "Insert the disc \"Game Disc 1\".");
  EXPECT_EQ(title, "Installer");
  EXPECT_EQ(button, "Cancel") << "without its accelerator marker";
  GetInstallerLocalization().Define("PleaseInsertUSB%s", "Plug in the drive %s.");
  Ask(look);
  EXPECT_EQ(text, "Plug in the drive Game Disc 1.");
}

TEST_F(DiscRequestDialogTest, OneQuestionAtATimeAndTheLoopKeepsServing) {
  std::atomic<bool> posted{false};
  std::thread progress([&] { loop_->Post([&] { posted = true; }); });
  std::string nested = "not asked";
  Ask([&](int poll) {
    if (poll == 1) nested = dialog_->Request("OTHER", "", "Other");
    if (posted) dialog_->Cancel();
  });
  progress.join();
  EXPECT_EQ(nested, "") << "a request while the dialog is open answers at once";
  EXPECT_TRUE(posted) << "work posted by other threads runs while the dialog is open";
}

// The engine's install thread asks through the windowed bridge and blocks; the main thread runs the
// dialog until the medium comes.
TEST_F(DiscRequestDialogTest, AskedFromAnotherThreadThroughTheBridge) {
  ClearWindowedSheetsForTesting();
  WindowedSheets sheets;
  sheets.requestMedium = [this](const char* volume, const char* file, const char* display) {
    return dialog_->Request(volume, file, display);
  };
  RegisterWindowedSheets(sheets);
  dialog_->SetPollObserver([&](int poll) {
    if (poll == 2) media_.Insert("GAME", {"Installer/Data.VKA"});
  });
  WindowedBridge bridge(nullptr, nullptr);
  std::string answer;
  std::thread install([&] {
    answer = bridge.RequestMedium("GAME", "Installer\\Data.VKA", "Game");
    loop_->Quit();
  });
  loop_->Run();
  install.join();
  EXPECT_EQ(answer, media_.Root("GAME"));
  ClearWindowedSheetsForTesting();
}

TEST(EjectableMediaList, NamesDevicesAndMountPoints) {
  FakeMedia media;
  EXPECT_TRUE(ListEjectableMedia().empty()) << "the fixed disk is not listed";
  media.Insert("A");
  media.Insert("B");
  const std::vector<EjectableMedium> listed = ListEjectableMedia();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "A");
  EXPECT_EQ(listed[0].device, "sdb1");
  EXPECT_EQ(listed[0].disk, "sdb");
  EXPECT_EQ(listed[0].mountPoint, media.MountPoint("A"));
  EXPECT_EQ(listed[1].disk, "sdc");
}

}  // namespace
