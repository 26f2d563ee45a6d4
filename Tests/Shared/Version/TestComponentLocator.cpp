/*
 * Checks how a locator turns a registry value, an absolute path or the running program's
 * surroundings into a path, and how the records are then decoded from what lies there. The tests
 * put folders, bundles and registry values in place first. ResolvePath then fills a string and
 * GetVersions fills a list, and both are also checked for what they leave behind on failure. The
 * process path is tested in two halves: one test starts a child run inside a bundle, and
 * LocatorChild makes the checks there.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Shared/SRegCompat/SRegCompat.h"
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/Support/DetectionFixture.h"
#include "Shared/Version/Support/ExecutableWriter.h"

using namespace Version;
using DetectionTest::Description;

namespace {

class LocatorTest : public DetectionTest::DetectionFixture {};

TEST_F(LocatorTest, RegistryRootsAndFallback) {
  const std::string install = Folder("Install");
  BundleWithDescription("Install/Game.app", Description("LoF", "Game", "5"));
  // Only the machine-wide root holds the install folder.
  ASSERT_TRUE(SRegSaveAlias("Lands of Farreach", "InstallPath", kSRegFlagLocalMachine, install.c_str()));

  // Nothing is stored under root 1 yet, so this read must fail and also clear the stale text. Root
  // 2 finds the value saved with the machine flag.
  const RegistryValue user(1, "Lands of Farreach", "InstallPath");
  std::string out = "stale";
  EXPECT_FALSE(user.ReadPath(out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(RegistryValue(2, "Lands of Farreach", "InstallPath").ReadPath(out));
  EXPECT_EQ(out, install);

  // Root 1 still has no value, so the path can only come from fallback root 2, with the sub path
  // joined on by one slash.
  RegistryPathLocator withFallback(user, 2, "Game.app", kDecodeBundleDescription, 0);
  ASSERT_TRUE(withFallback.ResolvePath(out));
  EXPECT_EQ(out, install + "/Game.app");
  ComponentRecordList records;
  ASSERT_TRUE(withFallback.GetVersions(records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, install + "/Game.app");

  // Root 6 counts as no fallback and the shorter constructor has none, so both calls fail although
  // root 2 holds the value. The failing GetVersions must also drop the record left in the list
  // from above.
  EXPECT_FALSE(RegistryPathLocator(user, 6, "Game.app", kDecodeBundleDescription, 0).ResolvePath(out));
  EXPECT_FALSE(RegistryPathLocator(user, "Game.app", kDecodeBundleDescription, 0).GetVersions(records));
  EXPECT_TRUE(records.empty());
  // A fallback root above 5, compared unsigned, is none.
  EXPECT_FALSE(RegistryPathLocator(user, -1, "Game.app", kDecodeBundleDescription, 0).ResolvePath(out));

  // Root 3 never reads anything, whatever is stored.
  for (uint32_t flags : {1u, 2u, 4u}) ASSERT_TRUE(SRegSaveAlias("Lands of Farreach", "InstallPath", flags, install.c_str()));
  EXPECT_FALSE(RegistryValue(3, "Lands of Farreach", "InstallPath").ReadPath(out));
  EXPECT_FALSE(RegistryPathLocator(RegistryValue(3, "Lands of Farreach", "InstallPath"), "Game.app", 4, 0).ResolvePath(out));
  // The user's root now answers first.
  EXPECT_TRUE(RegistryPathLocator(user, "Game.app", kDecodeBundleDescription, 0).ResolvePath(out));
}

TEST_F(LocatorTest, KeysAreKeptWithBackslashes) {
  const std::string install = Folder("Install");
  ASSERT_TRUE(SRegSaveAlias("Velm\\Support", "InstallPath", 1, install.c_str()));
  // The value was saved under the backslash key, so the read succeeds only because the constructor
  // turns the slash around.
  const RegistryValue value(1, "Velm/Support", "InstallPath");
  EXPECT_EQ(value.key, "Velm\\Support");
  std::string out;
  EXPECT_TRUE(value.ReadPath(out));
  EXPECT_EQ(out, install);
  EXPECT_EQ(RegistryValue(1, "", "InstallPath").key, "");
}

TEST_F(LocatorTest, AbsolutePathsAndDecodeTypes) {
  std::string out = "x";
  // An empty path resolves, replacing the old text with an empty string, yet decoding it fails: a
  // true ResolvePath does not promise any records.
  const AbsolutePathLocator empty("", kDecodeBundleDescription, 0);
  EXPECT_TRUE(empty.ResolvePath(out));
  EXPECT_EQ(out, "");
  ComponentRecordList records;
  EXPECT_FALSE(empty.GetVersions(records));

  // Kinds that do not exist here give nothing, even for a file that does.
  const std::string file = BundleWithDescription("Game.app", Description("LoF", "Game", "1"));
  for (int32_t type : {1, 2, 3, 7}) {
    // A record is put in before each call, so the empty list afterwards shows that the failing
    // call cleared it.
    records.emplace_back("X", "Y", "z", "w");
    EXPECT_FALSE(AbsolutePathLocator(file, type, 0).GetVersions(records)) << type;
    EXPECT_TRUE(records.empty());
  }
  EXPECT_TRUE(AbsolutePathLocator(file, kDecodeBundleDescription, 0).GetVersions(records));
  EXPECT_TRUE(AbsolutePathLocator(file, kDecodeFrameworkDescription, 0).GetVersions(records));

  // Decode type 10, which no table uses, through a locator.
  std::string offsetFile;
  // The leading number 4 is where the description starts: directly behind the four bytes of the
  // number itself.
  DetectionTest::Put32(offsetFile, 4, false);
  offsetFile += Description("LoF", "deDE", "3");
  ASSERT_TRUE(AbsolutePathLocator(Write("data.bin", offsetFile), kDecodeOffsetDescription, 0).GetVersions(records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].component.ToString(), "deDE");

  // The file is the same in all three, so the decode type alone decides. Type 0 passes here, yet
  // GetVersions asserts on it in the death test below, so IsValid does not mean decodable.
  EXPECT_FALSE(AbsolutePathLocator(file, 1, 0).IsValid());
  EXPECT_TRUE(AbsolutePathLocator(file, 0, 0).IsValid());
  EXPECT_TRUE(AbsolutePathLocator(file, 9, 0).IsValid());
}

TEST_F(LocatorTest, JoinRefusesWhatDoesNotFit) {
  std::string out;
  JoinLocatorPath(out, "", "Game.app");
  EXPECT_EQ(out, "Game.app");
  JoinLocatorPath(out, "/a/", "/b");
  EXPECT_EQ(out, "/a/b");
  // A path that is too long empties the string; neither a cut path nor the earlier "/a/b" may
  // stay.
  JoinLocatorPath(out, "/a", std::string(1100, 'x'));
  EXPECT_EQ(out, "");
}

TEST(LocatorDeathTest, ProgrammingErrorsAssert) {
  ComponentRecordList list;
  // The path "/" resolves, so this call and the next get as far as the decode type, where they
  // die.
  EXPECT_DEATH({ (void)AbsolutePathLocator("/", 0, 0).GetVersions(list); }, "Attempting to decode invalid locator");
  EXPECT_DEATH({ (void)AbsolutePathLocator("/", 11, 0).GetVersions(list); }, "Unrecognized decode type '11' for '/'");
  EXPECT_DEATH(
      {
        std::string out;
        (void)ComponentLocator(4, 0).ResolvePath(out);
      },
      "Assertion Failure");
  // A locator whose path cannot be resolved never looks at its decode type.
  ComponentRecordList records;
  EXPECT_FALSE(RegistryPathLocator(RegistryValue(3, "k", "v"), "x", 0, 0).GetVersions(records));
}

TEST_F(LocatorTest, ClonesAreIndependent) {
  const std::string install = Folder("Install");
  ASSERT_TRUE(SRegSaveAlias("Lands of Farreach", "InstallPath", kSRegFlagLocalMachine, install.c_str()));
  auto* original = new RegistryPathLocator(RegistryValue(1, "Lands of Farreach", "InstallPath"), 2, "Sub/Path", 6, 7);
  std::unique_ptr<ComponentLocator> clone(original->Clone());
  // The original goes before the clone is used, so a clone that still pointed into it would show.
  // Root 1 holds nothing, so the clone resolves below only if the fallback root was copied too.
  delete original;
  auto* copy = dynamic_cast<RegistryPathLocator*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->FallbackRoot(), 2);
  EXPECT_EQ(copy->SubPath(), "Sub/Path");
  EXPECT_EQ(copy->DecodeTypeValue(), 6);
  EXPECT_EQ(copy->Reserved(), 7);
  std::string out;
  EXPECT_TRUE(copy->ResolvePath(out));
  EXPECT_EQ(out, install + "/Sub/Path");

  std::unique_ptr<ComponentLocator> absolute(AbsolutePathLocator("/x", 4, 0).Clone());
  EXPECT_TRUE(absolute->ResolvePath(out));
  EXPECT_EQ(out, "/x");
  std::unique_ptr<ComponentLocator> process(ProcessPathLocator("y", 4, 0).Clone());
  EXPECT_NE(dynamic_cast<ProcessPathLocator*>(process.get()), nullptr);
}

// The process path locator resolves beside the running program's bundle: the test program is run
// from a bundle in the temporary folder, next to which the component is installed.
TEST_F(LocatorTest, ProcessPathBesideTheBundle) {
  BundleWithDescription("HX2.app", Description("H2", "Mac", "16"));
  // The child is picked by name, so this string must match the suite and test below. HX2.app lies
  // beside Installer.app, and the child learns the folder from DETECTION_ROOT.
  EXPECT_EQ(DetectionTest::RunTestInBundle(At("Installer.app"), "LocatorChild.ProcessPath", {"DETECTION_ROOT=" + root_}), 0);
}

TEST(LocatorChild, ProcessPath) {
  // The skip must come before getenv: in a plain run the variable may be unset, and a std::string
  // cannot be built from null.
  if (!DetectionTest::InChild()) GTEST_SKIP() << "runs inside a bundle only";
  const std::string root = getenv("DETECTION_ROOT");
  const ProcessPathLocator locator("HX2.app", kDecodeBundleDescription, 0);
  std::string out;
  ASSERT_TRUE(locator.ResolvePath(out));
  EXPECT_EQ(out, root + "/HX2.app");
  ComponentRecordList records;
  ASSERT_TRUE(locator.GetVersions(records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, "16");

  out = "stale";
  // This locator needs its target to exist, unlike the registry locator above, which resolves
  // "Sub/Path" though nothing created it.
  EXPECT_FALSE(ProcessPathLocator("Missing.app", kDecodeBundleDescription, 0).ResolvePath(out));
  EXPECT_EQ(out, "");
}

}  // namespace
