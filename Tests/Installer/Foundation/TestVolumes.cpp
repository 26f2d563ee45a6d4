/*
 * Tests how mounted volumes are recognised as ejectable media, searched for files and listed. The
 * fixture builds a small imitation of the system's proc, sys and dev trees in a temporary folder
 * and points the platform layer at it through process-wide roots, which are set last in SetUp and
 * put back in TearDown. Tests change the situation by rewriting the mount table or the links in
 * that tree. File references, which remember a particular item and not just its path, are tested
 * at the end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/Volumes.h"
#include "Platform/MountTable.h"

namespace {

namespace fs = std::filesystem;

// A fake /proc, /sys and /dev: a fixed disk sda (partition sda1 mounted at "/"), a USB stick sdb whose
// partition sdb1 is labelled "GAME DISC", and a disc image on loop0 mounted without a label.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-volumes-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array; root_
    // copies it afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    Disk("pci", "sda", "0", "sda1", "8:1");
    Disk("usb", "sdb", "1", "sdb1", "8:17");
    Disk("virtual", "loop0", "0", "", "7:0");
    Put("sys/devices/virtual/block/loop0/loop/backing_file", "/images/disc.iso\n");
    // A second loop device, whose backing file is not a disc image. It holds a setup.txt as well,
    // so a search that accepted it would show up.
    Disk("virtual", "loop1", "0", "", "7:1");
    Put("sys/devices/virtual/block/loop1/loop/backing_file", "/var/lib/packages/tool.img\n");
    fs::create_directories(At("packages/tool"));
    Put("packages/tool/setup.txt", "x");
    fs::create_directories(At("dev/disk/by-label"));
    // The blank in the label is written as \x20 in the link's name, while the mount table below
    // writes a blank as \040.
    fs::create_symlink("../../sdb1", At("dev/disk/by-label/GAME\\x20DISC"));
    fs::create_directories(At("media/GAME DISC/Installer"));
    Put("media/GAME DISC/Installer/Data.VKA", "x");
    fs::create_directories(At("media/iso"));
    Put("media/iso/setup.txt", "x");
    Mounts({"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw",
            "40 22 8:17 / " + Escaped(At("media/GAME DISC")) + " rw,nosuid shared:7 - vfat /dev/sdb1 rw",
            "41 22 7:0 / " + At("media/iso") + " ro - iso9660 /dev/loop0 ro",
            "42 22 0:50 / " + At("proc") + " rw - proc proc rw",
            "43 22 7:1 / " + At("packages/tool") + " ro - squashfs /dev/loop1 ro"});
    Kestrune::Platform::SystemRoots roots;
    roots.proc = At("proc");
    roots.sys = At("sys");
    roots.dev = At("dev");
    Kestrune::Platform::SetSystemRoots(roots);
  }
  void TearDown() override {
    // The roots apply to the whole process, so the defaults are restored for the tests that
    // follow.
    Kestrune::Platform::SetSystemRoots(Kestrune::Platform::SystemRoots());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string At(const std::string& name) const { return root_ + "/" + name; }
  void Put(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(At(name)).parent_path());
    std::ofstream(At(name)) << text;
  }
  // Turns "a b" into "a\040b", the form used in mountinfo. The replacement contains no blank, so
  // the loop ends.
  static std::string Escaped(std::string path) {
    for (size_t at = path.find(' '); at != std::string::npos; at = path.find(' ', at)) path.replace(at, 1, "\\040");
    return path;
  }
  // Writes the whole table anew, so a test can call it again to replace the mounts made by SetUp.
  void Mounts(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    Put("proc/self/mountinfo", text);
  }
  // A disk below sys/devices/<bus>/block with an optional partition, linked as the kernel links them.
  void Disk(const std::string& bus, const std::string& disk, const std::string& removable,
            const std::string& partition, const std::string& number) const {
    const std::string folder = "sys/devices/" + bus + "/block/" + disk;
    Put(folder + "/removable", removable + "\n");
    fs::create_directories(At("sys/block"));
    fs::create_directories(At("sys/class/block"));
    fs::create_directories(At("sys/dev/block"));
    // Relative link targets are resolved from the folder that holds the link: "../devices" seen
    // from sys/block is sys/devices.
    fs::create_symlink("../devices/" + bus + "/block/" + disk, At("sys/block/" + disk));
    fs::create_symlink("../../devices/" + bus + "/block/" + disk, At("sys/class/block/" + disk));
    std::string device = folder;
    if (!partition.empty()) {
      Put(folder + "/" + partition + "/partition", "1\n");
      fs::create_symlink("../../devices/" + bus + "/block/" + disk + "/" + partition, At("sys/class/block/" + partition));
      device += "/" + partition;
    }
    // The number belongs to the partition if there is one, otherwise to the disk. Dropping the
    // first four characters removes "sys/", so sdb1 gives "../../devices/usb/block/sdb/sdb1".
    fs::create_symlink("../../" + device.substr(4), At("sys/dev/block/" + number));
  }
  // Gives a path the backslashes that FindEjectableVolume returns.
  std::string InstallerForm(std::string path) const {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  std::string root_;
};

TEST_F(VolumesTest, MountTableParsing) {
  // Only the first and last lines are usable. The others lack fields, have a device number that is
  // not numeric, a relative mount point or no separator. The last one is accepted although nothing
  // follows its source, and its \134 becomes a backslash.
  const auto entries = Kestrune::Platform::ParseMountInfo(
      "40 22 8:17 / /media/a\\040b rw shared:7 - vfat /dev/sdb1 rw\n"
      "broken line\n"
      "41 22 x:y / /m rw - ext4 /dev/x rw\n"
      "42 22 8:2 / relative rw - ext4 /dev/x rw\n"
      "43 22 8:3 / /no-separator rw ext4 /dev/x rw\n"
      "44 22 8:4 / /last\\134 rw - ext4 /dev/sda4\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mountPoint, "/media/a b");
  EXPECT_EQ(entries[0].major, 8u);
  EXPECT_EQ(entries[0].minor, 17u);
  EXPECT_EQ(entries[0].fsType, "vfat");
  EXPECT_EQ(entries[0].source, "/dev/sdb1");
  EXPECT_EQ(entries[1].mountPoint, "/last\\");
}

TEST_F(VolumesTest, EjectableWholeMedia) {
  struct Case {
    const char* device;
    bool ejectable;
  };
  // In this tree only the disk has a "removable" file, so the answer for sdb1 has to come from its
  // parent sdb. Both loop devices have "0" there; loop0 counts because of its disc image. Unknown
  // names and names with path parts give false.
  const Case cases[] = {{"sdb1", true},  {"sdb", true}, {"loop0", true}, {"loop1", false}, {"sda1", false},
                        {"sda", false},  {"sdz", false}, {"", false},   {"../sdb", false}, {"..", false}};
  for (const Case& c : cases) EXPECT_EQ(IsEjectableWholeMedia(c.device), c.ejectable) << c.device;
  EXPECT_FALSE(IsEjectableWholeMedia(nullptr));
}

TEST_F(VolumesTest, FindEjectableVolume) {
  const std::string stick = InstallerForm(At("media/GAME DISC/"));
  const std::string image = InstallerForm(At("media/iso/"));
  struct Case {
    const char* name;
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {"", "", stick},
      {nullptr, nullptr, stick},
      {"game disc", "", stick},                    // names compare without regard to case
      {"GAME DISC", "Installer\\Data.VKA", stick},
      {"", "\\Installer/Data.VKA", stick},
      {"", "setup.txt", image},                    // the first volume that holds the file
      {"iso", "setup.txt", image},                 // no label: the mount point's last component
      {"GAME DISC", "Installer\\Missing.VKA", ""},
      {"Other", "", ""},
      {"iso", "..\\GAME DISC\\Installer\\Data.VKA", ""},  // never out of the volume
      {"", "Installer", ""},                       // a folder is not a file
      {"tool", "setup.txt", ""},                   // an image that is no disc is no medium
  };
  for (const Case& c : cases) {
    // Null names are printed as a word, because streaming a null character pointer is undefined.
    EXPECT_EQ(FindEjectableVolume(c.name, c.file), c.expected) << (c.name ? c.name : "null") << " / " << (c.file ? c.file : "null");
  }
}

TEST_F(VolumesTest, NoMediaInserted) {
  // Leaves only the fixed disk mounted.
  Mounts({"22 1 8:1 / / rw - ext4 /dev/sda1 rw"});
  EXPECT_EQ(FindEjectableVolume("", ""), "");
  int calls = 0;
  EnumerateEjectableVolumes([](VolumeRef, const char*, void* context) {
    ++*static_cast<int*>(context);
    return false;
  }, &calls);
  EXPECT_EQ(calls, 0);
  Kestrune::Platform::SystemRoots roots = Kestrune::Platform::GetSystemRoots();
  // A mount table that cannot be read gives the same answer as one without media.
  roots.proc = At("missing");
  Kestrune::Platform::SetSystemRoots(roots);
  EXPECT_EQ(FindEjectableVolume("", ""), "");
}

TEST_F(VolumesTest, EnumerationOrderStopAndRoots) {
  struct Seen {
    std::vector<std::pair<VolumeRef, std::string>> volumes;
    // The callback asks to stop once this many volumes are recorded; 100 is more than the tree
    // has.
    size_t stopAfter;
  };
  Seen all{{}, 100};
  // Captures nothing and reaches its state through the context pointer, so it can be passed as a
  // plain function.
  auto record = [](VolumeRef ref, const char* name, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    seen->volumes.emplace_back(ref, name);
    return seen->volumes.size() >= seen->stopAfter;
  };
  EnumerateEjectableVolumes(record, &all);
  ASSERT_EQ(all.volumes.size(), 2u);
  // Volumes come in the order of the mount table, where the stick is listed before the image.
  EXPECT_EQ(all.volumes[0].second, "GAME DISC");
  EXPECT_EQ(all.volumes[1].second, "iso");
  EXPECT_EQ(GetVolumeRootPath(all.volumes[0].first), At("media/GAME DISC/"));
  // Reference 0 stands for the root file system; unknown and negative references give an empty
  // path.
  EXPECT_EQ(GetVolumeRootPath(0), "/");
  EXPECT_EQ(GetVolumeRootPath(99), "");
  EXPECT_EQ(GetVolumeRootPath(-1), "");
  Seen first{{}, 1};
  EnumerateEjectableVolumes(record, &first);
  EXPECT_EQ(first.volumes.size(), 1u);
}

TEST_F(VolumesTest, PathOnEjectableMedia) {
  Put("probe/file", "x");
  struct stat info {};
  ASSERT_EQ(stat(At("probe/file").c_str(), &info), 0);
  EXPECT_FALSE(IsPathOnEjectableMedia(At("probe/file").c_str()));  // the real device is not in the fake tree
  // The probe file lives on a real device. Linking that device's number to sdb1 in the imitated
  // tree makes the file appear to be on the stick, and linking it to sda1 later makes it appear to
  // be on the fixed disk.
  const std::string number = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
  std::error_code ignored;
  // create_symlink throws if the name exists, and SetUp may already have linked the same number.
  fs::remove(At("sys/dev/block/" + number), ignored);
  fs::create_symlink("../../devices/usb/block/sdb/sdb1", At("sys/dev/block/" + number));
  EXPECT_TRUE(IsPathOnEjectableMedia(At("probe/file").c_str()));
  EXPECT_FALSE(IsPathOnEjectableMedia(At("probe/missing").c_str()));
  fs::remove(At("sys/dev/block/" + number));
  fs::create_symlink("../../devices/pci/block/sda/sda1", At("sys/dev/block/" + number));
  EXPECT_FALSE(IsPathOnEjectableMedia(At("probe/file").c_str()));
}

TEST_F(VolumesTest, EjectWithoutUdisksDoesNothing) {
  // State kept below this folder goes into the temporary tree, which TearDown removes.
  setenv("XDG_STATE_HOME", At("state").c_str(), 1);
  EjectAllEjectableVolumes();
  EXPECT_TRUE(fs::exists(At("media/GAME DISC/Installer/Data.VKA")));
}

TEST_F(VolumesTest, FileReferences) {
  Put("ref/item", "x");
  FSRef ref;
  ASSERT_TRUE(MakeFSRefFromPath(At("ref/item").c_str(), &ref));
  // The stored path is the canonical one, which can differ from the path passed in if a folder on
  // the way is a link.
  EXPECT_EQ(ref.path, fs::canonical(At("ref/item")).string());
  EXPECT_EQ(GetPathFromFSRef(ref), ref.path);
  EXPECT_FALSE(MakeFSRefFromPath(At("ref/missing").c_str(), &ref));
  EXPECT_FALSE(MakeFSRefFromPath(nullptr, &ref));
  FSRef gone;
  ASSERT_TRUE(MakeFSRefFromPath(At("ref/item").c_str(), &gone));
  // Both files exist at the same time, so they cannot share an inode number. Deleting and
  // recreating one file could reuse the number and make the new item look like the old.
  Put("ref/other", "y");
  fs::rename(At("ref/other"), At("ref/item"));  // another item under the same name
  EXPECT_EQ(GetPathFromFSRef(gone), "");
}

}  // namespace
