/*
 * Blocks its caller in a modal loop while a timer looks for the wanted volume. Request records
 * what is already mounted, shows the window and runs the loop; Poll, fired by the timer inside
 * that loop, either stores the found path in answer_ and closes, or ejects newcomers. Poll, Cancel
 * and an aborted loop all end in Close, which clears open_ and stops the modal loop so that
 * Request can return answer_.
 */
#include "FrontEnd/DiscRequestDialog.h"

#include "Foundation/SymbolTable.h"
#include "Foundation/Volumes.h"
#include "FrontEnd/ImageButton.h"
#include "FrontEnd/Localize.h"
#include "FrontEnd/WindowedApplication.h"
#include "Platform/MountTable.h"

namespace {

namespace Platform = Kestrune::Platform;

constexpr int kWidth = 420;
constexpr int kHeight = 140;

struct Enumerated {
  VolumeRef ref;
  std::string name;
};

bool Collect(VolumeRef ref, const char* name, void* context) {
  static_cast<std::vector<Enumerated>*>(context)->push_back({ref, name != nullptr ? name : ""});
  return false;
}

}  // namespace

std::vector<EjectableMedium> ListEjectableMedia() {
  std::vector<Enumerated> volumes;
  EnumerateEjectableVolumes(&Collect, &volumes);
  // A reference is an index in the table as it was read; a table changed since then is checked again.
  const std::vector<Platform::MountEntry> mounts = Platform::ReadMountTable();
  std::vector<EjectableMedium> media;
  for (const Enumerated& volume : volumes) {
    // If the table has shrunk to 12 entries, a reference of 12 has nothing to point at and is
    // skipped; 11 still finds an entry, whose device is then tested.
    if (volume.ref < 0 || static_cast<size_t>(volume.ref) >= mounts.size()) continue;
    const Platform::MountEntry& mount = mounts[static_cast<size_t>(volume.ref)];
    const std::string device = Platform::BlockDeviceName(mount.major, mount.minor);
    if (device.empty() || !IsEjectableWholeMedia(device.c_str())) continue;
    media.push_back({volume.name, device, Platform::WholeDiskName(device), mount.mountPoint});
  }
  return media;
}

void SystemMediumEjector::Eject(const EjectableMedium& medium) {
  // Failures are not reported: the medium stays and the dialog goes on waiting.
  Platform::EjectDisk(medium.disk, {medium.device});
}

DiscRequestDialog::DiscRequestDialog(Settings settings) : settings_(settings) {
  window_ = std::make_unique<Kestrune::UI::Window>(settings_.backend, "", kWidth, kHeight);
  if (settings_.parent != nullptr) {
    window_->SetTransientFor(settings_.parent);
    window_->SetModal(true);
  }
  textField_ = window_->AddTextField(20, 20, kWidth - 40, 60, "");
  cancel_ = std::make_shared<RolloverImageButton>(kWidth - 110, kHeight - 44, 90, 24);
  cancel_->SetClassic(true);
  cancel_->SetKeyEquivalent("\x1b");
  cancel_->SetAction([this] { Cancel(); });
  window_->AddControl(cancel_);
  window_->SetKeyHandler([this](const Kestrune::UI::KeyInput& key) {
    if (key.key != 0x1b || key.control) return false;
    cancel_->PerformClick();
    return true;
  });
  // The close box (Alt+F4, the window manager's close) presses what Escape presses: Cancel.
  window_->SetCloseHandler([this] {
    if (open_) cancel_->PerformClick();
  });
}

DiscRequestDialog::~DiscRequestDialog() {
  // The timer's callback holds this object's address, so it must not outlive the dialog.
  if (timer_ != 0 && settings_.loop != nullptr) settings_.loop->CancelTimer(timer_);
}

std::string DiscRequestDialog::MediumKey(const EjectableMedium& medium) {
  // Device and mount point together identify a medium, so the same device mounted elsewhere counts
  // as a new one.
  return medium.device + '\n' + medium.mountPoint;
}

std::string DiscRequestDialog::Text() const { return window_->Text(textField_); }

std::string DiscRequestDialog::Request(const std::string& volumeName, const std::string& filePath,
                                       const std::string& displayName) {
  if (open_ || settings_.loop == nullptr) return std::string();
  answer_.clear();
  volumeName_ = volumeName;
  filePath_ = filePath;
  polls_ = 0;
  present_.clear();
  ejected_.clear();
  // Taken before the timer starts, so the first poll can already tell the user's own drives from
  // newcomers.
  for (const EjectableMedium& medium : ListEjectableMedia()) present_.insert(MediumKey(medium));

  const std::string text = GetInstallerLocalization().Contains("PleaseInsertUSB%s")
                               ? LocalizedNSString("{PleaseInsertUSB%s}", displayName.c_str())
                               : LocalizedNSString("{PleaseInsertCD%s}", displayName.c_str());
  window_->SetText(textField_, text);
  cancel_->SetTitle(StripMnemonic(LocalizeFormat("{Cancel}")));
  window_->SetTitle(LocalizedNSString("{Installer}"));
  window_->Center();
  window_->SetVisible(true);
  window_->Present();

  open_ = true;
  timer_ = settings_.loop->AddTimer(settings_.pollMs, settings_.pollMs, [this] { Poll(); });
  // RunModal can return while the dialog is still open; only open_ ends the wait, and any other
  // return runs the loop again.
  while (open_) {
    // The loop also ends when the application closes it; the dialog then ends as cancelled.
    if (settings_.loop->RunModal() == Kestrune::UI::kModalResponseAbort && open_) {
      answer_.clear();
      Close();
    }
  }
  return answer_;
}

void DiscRequestDialog::Poll() {
  if (!open_) return;
  ++polls_;
  answer_ = FindEjectableVolume(volumeName_.c_str(), filePath_.c_str());
  if (!answer_.empty()) {
    Close();
  } else {
    // Only media that came while the dialog is open are pushed out, each once while it stays mounted.
    std::set<std::string> mounted;
    for (const EjectableMedium& medium : ListEjectableMedia()) {
      const std::string key = MediumKey(medium);
      mounted.insert(key);
      // The key enters ejected_ before the attempt, so a medium that could not be ejected is not
      // tried again at every poll.
      if (present_.count(key) != 0 || ejected_.count(key) != 0) continue;
      ejected_.insert(key);
      if (settings_.ejector != nullptr) settings_.ejector->Eject(medium);
    }
    // A medium that has gone is forgotten: whatever is mounted there later is new.
    const auto gone = [&mounted](const std::string& key) { return mounted.count(key) == 0; };
    // A swap is noticed only if a poll falls between the two media: with the default 500 ms, a
    // drive replaced faster at the same device and mount point keeps the old key.
    std::erase_if(present_, gone);
    std::erase_if(ejected_, gone);
  }
  // Runs after the closing poll too, when open_ is already false.
  if (observer_) observer_(polls_);
}

void DiscRequestDialog::Cancel() {
  if (!open_) return;
  Close();
}

void DiscRequestDialog::Close() {
  if (!open_) return;
  // Cleared first, so a close request or a second Cancel arriving during the steps below does
  // nothing.
  open_ = false;
  if (timer_ != 0) settings_.loop->CancelTimer(timer_);
  timer_ = 0;
  window_->SetVisible(false);
  ReturnFocusBelow(*window_);
  settings_.loop->StopModal();
}
