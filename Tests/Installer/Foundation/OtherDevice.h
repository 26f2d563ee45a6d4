// A small tmpfs mounted at a folder for one test, so tree walks can be shown to stay on their device,
// and installs can meet a full disk.
// Mounting needs privileges; where it is refused the test skips.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

class OtherDevice {
 public:
  // size: the tmpfs's size option ("1m", "96k").
  explicit OtherDevice(const std::string& folder, const std::string& size = "1m") : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ = mount("none", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~OtherDevice() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  OtherDevice(const OtherDevice&) = delete;
  OtherDevice& operator=(const OtherDevice&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};
