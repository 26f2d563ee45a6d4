// The machine identity: the record's layout from given sources (against a fixture laid out by another
// writer, with the digest sha1sum gives), the hardware address read from injected /proc and /sys trees
// with its fallbacks, and the volume of a working folder that was removed.
#include <gtest/gtest.h>
#include <netinet/ether.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/NetworkIdentity.h"
#include "Shared/Reporting/MachineIdentity.h"

namespace {

namespace fs = std::filesystem;

// Checks the machine identity from its parts up to the whole. Record tests build the bytes from
// fixed sources and compare them with a stored fixture and its digest. The FakeMachineTree tests
// write small /proc and /sys trees, then read the hardware address either by passing the roots
// directly or through process-wide overrides that TearDown clears. Volume tests compare the
// measured capacity with a separate statvfs call, once from a child process whose working folder
// is gone.
std::vector<uint8_t> ReadFixture(const char* name) {
  std::ifstream in(std::string(KESTRUNE_TEST_SOURCE_DIR) + "/Shared/Reporting/Data/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes two digits at a time, so "a192" gives 0xA1, 0x92; an odd last digit is dropped.
std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Block counts are in units of f_frsize, with f_bsize used where that is zero. A failed call gives
// 0, the same value the measured function is expected to give for unusable paths.
uint64_t Capacity(const char* path) {
  struct statvfs info {};
  if (statvfs(path, &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_blocks) * (info.f_frsize ? info.f_frsize : info.f_bsize);
}

TEST(MachineIdentityRecord, MatchesTheFixtureAndItsDigest) {
  MachineIdentitySources sources;
  sources.hostNameKnown = true;
  sources.hostName = "kestrune-test-host";
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(sources.hardwareAddress, mac, 6);
  sources.cpu = {1, 0x1F, 4, 8};
  // This is 2 to the power 33, and the capacity below also needs more than 32 bits, so a value cut
  // to 32 bits would not match the fixture.
  sources.physicalMemory = 8589934592ull;
  sources.volumeCapacity = 0x1234567000ull;

  uint8_t record[kMachineIdentityRecordSize];
  BuildMachineIdentityRecord(sources, record);
  const std::vector<uint8_t> fixture = ReadFixture("machine_identity_record.bin");
  ASSERT_EQ(fixture.size(), kMachineIdentityRecordSize);
  EXPECT_EQ(std::vector<uint8_t>(record, record + kMachineIdentityRecordSize), fixture);

  // sha1sum of the fixture.
  const std::vector<uint8_t> digest = FromHex("a192c0f7785d2b03ba4fe2312131047d7bb91ad8");
  uint8_t id[kMachineIdSize];
  HashMachineIdentityRecord(record, id);
  // SHA-1 gives 20 bytes; the id is the first 16 of them.
  EXPECT_EQ(std::vector<uint8_t>(id, id + kMachineIdSize), std::vector<uint8_t>(digest.begin(), digest.begin() + 16));
}

TEST(MachineIdentityRecord, HostNamesUnknownAndOverlong) {
  uint8_t record[kMachineIdentityRecordSize];
  MachineIdentitySources unknown;
  // The record starts out as non-zero bytes, so the zeros checked below must have been written by
  // the builder.
  memset(record, 0xEE, sizeof record);
  BuildMachineIdentityRecord(unknown, record);
  EXPECT_STREQ(reinterpret_cast<const char*>(record), "<unknown>");
  // "<unknown>" takes bytes 0 to 8 and its terminator byte 9; the rest of the 256-byte name field
  // must be zero as well.
  for (size_t i = 10; i < 256; ++i) ASSERT_EQ(record[i], 0) << i;

  MachineIdentitySources longName;
  longName.hostNameKnown = true;
  // Of the 400 characters 255 fit, since the last byte of the field is kept for the terminator.
  longName.hostName = std::string(400, 'h');
  BuildMachineIdentityRecord(longName, record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record)), std::string(255, 'h'));
  EXPECT_EQ(record[255], 0);
}

TEST(MachineIdentity, TwoCallsGiveTheSameBytes) {
  uint8_t a[kMachineIdSize], b[kMachineIdSize];
  ASSERT_TRUE(GetMachineId(a));
  ASSERT_TRUE(GetMachineId(b));
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
}

// A /proc and /sys tree of a test's own.
class FakeMachineTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-machine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/proc/net");
    fs::create_directories(root_ + "/sys/class/net");
  }
  void TearDown() override {
    // Both overrides outlast the fixture object, so they are cleared before the tree goes;
    // otherwise later tests would read a deleted folder or draw fixed numbers.
    SetMachineSourceRootsForTesting(nullptr, nullptr);
    Reporting::SetRandomSourceForTesting(nullptr);
    fs::remove_all(root_);
  }
  // Calling this again for the same name overwrites its files, which is how a test changes an
  // address midway. An empty address writes no address file.
  void Interface(const std::string& name, const std::string& type, const std::string& address) {
    const std::string dir = root_ + "/sys/class/net/" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/type") << type << "\n";
    if (!address.empty()) std::ofstream(dir + "/address") << address << "\n";
  }
  // Replaces the whole table; empty rows leave just the heading line, meaning no routes.
  void Routes(const std::string& rows) {
    std::ofstream(root_ + "/proc/net/route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        << rows;
  }
  std::string Read() {
    uint8_t mac[6] = {};
    if (!Kestrune::Platform::ReadPrimaryHardwareAddress((root_ + "/proc").c_str(), (root_ + "/sys").c_str(), mac))
      return "none";
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
  }
  std::string root_;
};

TEST_F(FakeMachineTree, HardwareAddressSources) {
  Interface("lo", "772", "00:00:00:00:00:00");
  Interface("a0", "772", "0a:00:00:00:00:01");  // not Ethernet
  // This is the first Ethernet name in sorted order, so it is the expected answer wherever no
  // default route can be used. a0 sorts earlier but has the wrong type, which shows that the type
  // is checked.
  Interface("b1", "1", "0b:00:00:00:00:02");
  Interface("c2", "1", "0c:00:00:00:00:03");
  Interface("ens3", "1", "0e:00:00:00:00:04");
  // In the rows, a default route has destination and mask 00000000. Flag bit 0001 means the route
  // is up: 0003 has it, 0002 does not. The seventh column is the metric, where 100 wins over 600.
  struct Case {
    const char* what;
    const char* routes;
    const char* expected;
  } cases[] = {
      {"the default route's interface", "c2\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                       "ens3\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "0e:00:00:00:00:04"},
      {"the lowest metric of two default routes", "ens3\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                                  "c2\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "0c:00:00:00:00:03"},
      {"no default route: the first Ethernet interface by name",
       "c2\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "0b:00:00:00:00:02"},
      {"a default route that is down", "ens3\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       "0b:00:00:00:00:02"},
      {"a route naming a path, never followed", "../../../etc\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "0b:00:00:00:00:02"},
      {"a default route to an interface without an address", "gone0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "0b:00:00:00:00:02"},
  };
  for (const Case& c : cases) {
    Routes(c.routes);
    EXPECT_EQ(Read(), c.expected) << c.what;
  }
  // A malformed address is no address.
  Interface("b1", "1", "0b:00:00:00:00");
  // With no routes the search goes by name: a0 is not Ethernet, b1 now has just five bytes, so c2
  // is next.
  Routes("");
  EXPECT_EQ(Read(), "0c:00:00:00:00:03");
}

// The value is wider than a byte on purpose: 0x1AB must end up as 0xAB in each address byte.
int DrawAB() { return 0x1AB; }

TEST_F(FakeMachineTree, NoInterfaceFallsBackToTheEthersEntryThenRandomBytes) {
  Interface("lo", "772", "00:00:00:00:00:00");
  Routes("");
  EXPECT_EQ(Read(), "none");
  // GetPrimaryMacAddress takes no roots, unlike the function behind Read, so the tree is handed
  // over through the override.
  SetMachineSourceRootsForTesting((root_ + "/proc").c_str(), (root_ + "/sys").c_str());
  Reporting::SetRandomSourceForTesting(&DrawAB);
  uint8_t mac[6] = {};
  GetPrimaryMacAddress(mac);
  ether_addr ethers{};
  // The outcome depends on the ethers database of the machine running the test, so the same lookup
  // decides which fallback to expect.
  if (ether_hostton("localhost", &ethers) == 0) {
    EXPECT_EQ(memcmp(mac, ethers.ether_addr_octet, 6), 0);
  } else {
    const uint8_t expected[6] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(memcmp(mac, expected, 6), 0);
  }
}

TEST(VolumeCapacity, MissingPathsAreMeasuredOnTheirNearestExistingParent) {
  EXPECT_EQ(Kestrune::Platform::GetVolumeCapacityOf("/tmp/kestrune-no-such/a/b"), Capacity("/tmp"));
  if (fs::is_directory("/dev/shm")) {
    EXPECT_EQ(Kestrune::Platform::GetVolumeCapacityOf("/dev/shm/kestrune-no-such/x"), Capacity("/dev/shm"));
  }
  // Neither an empty nor a relative path has an absolute parent to climb to, so the result is 0.
  EXPECT_EQ(Kestrune::Platform::GetVolumeCapacityOf(""), 0u);
  EXPECT_EQ(Kestrune::Platform::GetVolumeCapacityOf("relative/path"), 0u);
}

// The working folder is the process's: the removal happens in a child.
TEST(VolumeCapacity, ARemovedWorkingFolderIsMeasuredOnItsParentsVolume) {
  // /dev/shm is usually a file system of its own, so measuring the root volume by mistake would
  // give a different number.
  const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const uint64_t expected = Capacity(base.c_str());
  // Zero also stands for a failed measurement, so an expected 0 would let a failure pass as a
  // match.
  ASSERT_NE(expected, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string pattern = base + "/kestrune-cwd-XXXXXX";
    // The order matters: the child enters the folder first and then removes it, which leaves it
    // with a working folder that no longer has a name.
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0 || rmdir(pattern.c_str()) != 0) _exit(2);
    // Linux adds " (deleted)" to the cwd link of a removed folder; the path expected here is the
    // plain one without it.
    const std::string folder = Kestrune::Platform::GetWorkingFolderPath("/proc");
    if (folder != pattern) _exit(3);
    // _exit skips the test framework's cleanup and the output buffers copied from the parent. The
    // status tells the cause: 1 for a wrong capacity, 2 for failed preparation, 3 for a wrong
    // path.
    _exit(GetVolumeCapacity() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
