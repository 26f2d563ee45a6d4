/*
 * Checks the process-wide set of named conditions and the machine checks that fill in its built-in
 * names. Names sit in a persistent or a transient set, and a lookup succeeds when either holds the
 * name. For the built-ins, threshold texts are read as numbers and compared with memory and
 * processor speed; the tests cover those steps one at a time, then together with given facts, then
 * with the real machine. The last test has threads look names up while another changes both sets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Conditions.h"
#include "Foundation/SymbolTable.h"

namespace {

// The sets outlive a test, so they are emptied on both sides; the threshold tests further down use
// no fixture because they only call functions on plain values.
class ConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Conditions::ResetForTesting(); }
  void TearDown() override { Conditions::ResetForTesting(); }
};

TEST_F(ConditionsTest, PersistentAndTransientSets) {
  EXPECT_FALSE(Conditions::IsSet("A"));
  EXPECT_FALSE(Conditions::IsSet(static_cast<const char*>(nullptr)));
  Conditions::Set("A", true);
  Conditions::Set("A", true);  // a second add changes nothing
  Conditions::SetTransient("B", true);
  EXPECT_TRUE(Conditions::IsSet("A"));
  EXPECT_TRUE(Conditions::IsSet(std::string("B")));
  EXPECT_FALSE(Conditions::IsSet("a"));  // letter case matters
  Conditions::ClearTransient();
  EXPECT_TRUE(Conditions::IsSet("A"));
  EXPECT_FALSE(Conditions::IsSet("B"));
  Conditions::Set("A", false);
  Conditions::Set("A", false);  // removing an absent name changes nothing
  EXPECT_FALSE(Conditions::IsSet("A"));
}

TEST_F(ConditionsTest, NameInBothSetsSurvivesClearTransient) {
  Conditions::Set("Both", true);
  Conditions::SetTransient("Both", true);
  Conditions::ClearTransient();
  EXPECT_TRUE(Conditions::IsSet("Both"));
  // Removing the name from the transient set does not touch the persistent one, so the lookup
  // still succeeds.
  Conditions::SetTransient("Both", false);
  EXPECT_TRUE(Conditions::IsSet("Both"));
}

TEST(ConditionThresholds, ReadAsDecimalNumbers) {
  // Text that does not begin with a number reads as 0, including a placeholder in angle brackets.
  // Leading blanks are passed over, and reading stops at the first character that is no digit.
  EXPECT_EQ(Conditions::ReadThreshold(""), 0u);
  EXPECT_EQ(Conditions::ReadThreshold("<MacOS_SuggestedRAM>"), 0u);
  EXPECT_EQ(Conditions::ReadThreshold("2048"), 2048u);
  EXPECT_EQ(Conditions::ReadThreshold("  512MB"), 512u);
  EXPECT_EQ(Conditions::ReadThreshold("-1"), 0xFFFFFFFFu);  // compared as unsigned
}

// Shared by the memory and processor tables: in the latter, memoryBytes carries hertz and
// thresholdMiB carries megahertz.
struct ResourceCase {
  uint64_t memoryBytes;
  uint32_t thresholdMiB;
  bool enough;
};

TEST(ConditionThresholds, Ram) {
  // Memory is cut down to whole MiB before comparing. In the last row 2^52 bytes are 2^32 MiB, one
  // more than the largest threshold; kept in 32 bits that count would become 0 and fail.
  const ResourceCase cases[] = {
      {2048ull << 20, 2048, true},
      {(2048ull << 20) - 1, 2048, false},  // 2047 whole MiB
      {0, 0, true},
      {0, 1, false},
      {(1ull << 52), 0xFFFFFFFFu, true},   // the MiB count does not fit 32 bits
  };
  for (const ResourceCase& c : cases) {
    EXPECT_EQ(Conditions::HasEnoughRam(c.memoryBytes, c.thresholdMiB), c.enough) << c.memoryBytes;
  }
}

TEST(ConditionThresholds, CpuCreditsTwentyMegahertz) {
  // 20 MHz are added before cutting down to whole megahertz: 1979999999 Hz gives 1999.999999, read
  // as 1999, and fails against 2000. The last row is the smallest speed at which adding 20000000
  // passes the 64-bit limit, so a sum that wrapped to 0 would fail it.
  const ResourceCase cases[] = {
      {1981000000ull, 2000, true},   // 2001 MHz
      {1979999999ull, 2000, false},  // 1999 MHz
      {1980000000ull, 2000, true},
      {0, 20, true},                 // a failed query reads as 20 MHz
      {0, 21, false},
      {UINT64_MAX, 0xFFFFFFFFu, true},
      {UINT64_MAX - 19999999ull, 0xFFFFFFFFu, true},
  };
  for (const ResourceCase& c : cases) {
    EXPECT_EQ(Conditions::HasEnoughCpu(c.memoryBytes, c.thresholdMiB), c.enough) << c.memoryBytes;
  }
}

TEST_F(ConditionsTest, BuiltInsFromFacts) {
  struct Case {
    const char* ramMac;
    const char* ram;
    const char* mhz;
    uint64_t memory;
    uint64_t hz;
    bool enoughRam;
    bool enoughCpu;
  };
  // A MacOS threshold of 0 hands over to the general one, so "0" and "2048" ask for 2048 MiB and
  // 2047 fail. "1024" is used as it stands, and 4096 is ignored. In the last row 1970 MHz plus 20
  // gives 1990, short of 2000.
  const Case cases[] = {
      {"", "", "", 0, 0, true, true},                        // nothing defined: both set
      {"0", "2048", "", 2048ull << 20, 0, true, true},       // falls back to SuggestedRAM
      {"0", "2048", "", 2047ull << 20, 0, false, true},
      {"1024", "4096", "", 1024ull << 20, 0, true, true},    // the first threshold wins
      {"", "", "2000", 0, 1981000000ull, true, true},
      {"", "", "2000", 0, 1970000000ull, true, false},
  };
  for (const Case& c : cases) {
    // Without this, a condition set by the previous row could still be there and hide a wrong
    // result.
    Conditions::ResetForTesting();
    Conditions::BuiltInFacts facts;
    facts.suggestedRamMacOS = c.ramMac;
    facts.suggestedRam = c.ram;
    facts.suggestedMHz = c.mhz;
    facts.physicalMemoryBytes = c.memory;
    facts.cpuFrequencyHz = c.hz;
    Conditions::SetBuiltIns(facts);
    EXPECT_TRUE(Conditions::IsSet("MacOS"));
    EXPECT_TRUE(Conditions::IsSet("IsAdmin"));
    EXPECT_EQ(Conditions::IsSet("EnoughRAM"), c.enoughRam) << c.ramMac << "/" << c.ram;
    EXPECT_EQ(Conditions::IsSet("EnoughCPU"), c.enoughCpu) << c.mhz << "/" << c.hz;
    EXPECT_FALSE(Conditions::IsSet("macos"));
  }
}

TEST_F(ConditionsTest, BuiltInsFromTheMachineAndTheProductData) {
  InstallerProductData& data = GetInstallerProductData();
  // Product data is process-wide too, and the fixture does not clear it, so the test does so at
  // both ends.
  data.Clear();
  Conditions::SetBuiltIns();  // nothing defined: every threshold reads as 0
  EXPECT_TRUE(Conditions::IsSet("MacOS"));
  EXPECT_TRUE(Conditions::IsSet("IsAdmin"));
  EXPECT_TRUE(Conditions::IsSet("EnoughRAM"));
  EXPECT_TRUE(Conditions::IsSet("EnoughCPU"));
  Conditions::ResetForTesting();
  // Thresholds no machine meets, from the keys start-up defines.
  data.Define("MacOS_SuggestedRAM", "0");
  data.Define("SuggestedRAM", "4294967295");
  data.Define("Intel_SuggestedMHz", "4294967295");
  Conditions::SetBuiltIns();
  EXPECT_FALSE(Conditions::IsSet("EnoughRAM"));
  EXPECT_FALSE(Conditions::IsSet("EnoughCPU"));
  data.Clear();
}

// Readers test names while a writer adds and removes them; run under ThreadSanitizer.
TEST_F(ConditionsTest, ReadersAgainstAWriter) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&stop] {
      while (!stop.load()) {
        (void)Conditions::IsSet("Flip");
        (void)Conditions::IsSet("Steady");
      }
    });
  }
  Conditions::Set("Steady", true);
  for (int i = 0; i < 2000; ++i) {
    // "Flip" is added on even rounds and removed on odd ones, in the transient set.
    Conditions::SetTransient("Flip", (i & 1) == 0);
    // Seventeen names take turns in the persistent set, added for two rounds and removed for two.
    // As 17 and 4 share no factor, each name meets both cases, so the set keeps growing and
    // shrinking under the readers.
    Conditions::Set(("N" + std::to_string(i % 17)).c_str(), (i & 2) == 0);
    if (i % 100 == 0) Conditions::ClearTransient();
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  // "Steady" is in the persistent set, so the repeated clearing of the transient one must not have
  // removed it.
  EXPECT_TRUE(Conditions::IsSet("Steady"));
}

}  // namespace
