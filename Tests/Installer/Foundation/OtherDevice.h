// A small tmpfs mounted at a folder for one test, so tree walks can be shown to stay on their device.
// Mounting needs privileges; where it is refused the test skips.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

class OtherDevice {
 public:
  explicit OtherDevice(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    mounted_ = mount("none", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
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
