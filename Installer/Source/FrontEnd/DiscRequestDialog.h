// The dialog that asks for an install medium (a disc or a USB drive): a text naming the medium and a
// Cancel button. While it is open the volumes are looked at twice a second; the dialog closes by
// itself as soon as the wanted medium (its volume name, holding its file) is mounted.
//
// A medium that is inserted while the dialog is open and is not the wanted one is ejected, once,
// without force. Media that were mounted before the dialog opened are never ejected: they are the
// user's other drives, possibly in use.
//
// Everything here runs on the main thread; the dialog's modal loop keeps serving the main run loop's
// other work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/Window.h"

class RolloverImageButton;

// A volume on ejectable media as the mount table shows it now.
struct EjectableMedium {
  std::string name;        // the volume's name (its label, else its mount point's last component)
  std::string device;      // the mounted block device ("sdb1")
  std::string disk;        // its whole disk ("sdb")
  std::string mountPoint;  // native, no trailing separator
};

// The volumes on ejectable media, in mount-table order.
std::vector<EjectableMedium> ListEjectableMedia();

// Ejects one medium (tests record instead).
class MediumEjector {
 public:
  virtual ~MediumEjector() = default;
  virtual void Eject(const EjectableMedium& medium) = 0;
};

// Unmounts the medium's volume and powers its disk off through udisks, never forced.
class SystemMediumEjector final : public MediumEjector {
 public:
  void Eject(const EjectableMedium& medium) override;
};

class DiscRequestDialog {
 public:
  struct Settings {
    Kestrune::UI::Backend* backend = nullptr;  // the dialog window's
    Kestrune::UI::GLibRunLoop* loop = nullptr;  // the main run loop, whose modal loop the dialog runs
    // The window the sheet belongs to (the application's main window): the sheet stays above it and
    // takes the application's input while shown. Null: a window of its own.
    Kestrune::UI::Window* parent = nullptr;
    MediumEjector* ejector = nullptr;           // null: nothing is ejected
    uint32_t pollMs = 500;
  };

  explicit DiscRequestDialog(Settings settings);
  ~DiscRequestDialog();
  DiscRequestDialog(const DiscRequestDialog&) = delete;
  DiscRequestDialog& operator=(const DiscRequestDialog&) = delete;

  // Shows the dialog and runs its modal loop until the medium is found (its root in the installer's
  // form, ending in '\\') or the user cancels (""). The text is "{PleaseInsertUSB%s}" when the
  // localisation table has that key, else "{PleaseInsertCD%s}", with the display name. One request at
  // a time: a request made while the dialog is open answers "" at once.
  std::string Request(const std::string& volumeName, const std::string& filePath, const std::string& displayName);

  // The Cancel button (the answer is what the last poll found: nothing, unless it closed the dialog).
  void Cancel();
  bool IsOpen() const { return open_; }

  // The dialog's window, its text and its Cancel button (tests, screenshots).
  Kestrune::UI::Window& DialogWindow() { return *window_; }
  std::string Text() const;
  RolloverImageButton& CancelButton() { return *cancel_; }

  // Called after each poll with the number of polls since the dialog opened (tests act on it).
  void SetPollObserver(std::function<void(int polls)> observer) { observer_ = std::move(observer); }

 private:
  void Poll();
  void Close();
  static std::string MediumKey(const EjectableMedium& medium);

  Settings settings_;
  std::unique_ptr<Kestrune::UI::Window> window_;
  size_t textField_ = 0;
  std::shared_ptr<RolloverImageButton> cancel_;
  bool open_ = false;
  Kestrune::System::TimerId timer_ = 0;
  int polls_ = 0;
  std::string volumeName_, filePath_;
  std::string answer_;
  // Media mounted when the dialog opened, and media already ejected, while they stay mounted.
  std::set<std::string> present_;
  std::set<std::string> ejected_;
  std::function<void(int)> observer_;
};
