/*
 * Checks the tables that say where each component may be installed, and the search that runs
 * through them. A blueprint pairs a program and component code with an ordered list of locators;
 * each locator resolves a path and carries a decode type, and the first record with matching codes
 * wins. The tests compare the tables themselves, then build install trees and look components up
 * through the catalog. The catalog is shared by the whole process and the second family's table
 * depends on the folders present when it is built, so the order of setup steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "Shared/SRegCompat/SRegCompat.h"
#include "Shared/Version/ComponentCatalog.h"
#include "Shared/Version/Support/DetectionFixture.h"
#include "Shared/Version/Support/ExecutableWriter.h"

using namespace Version;
using DetectionTest::Description;

namespace {

// Fixture for tests that may create the shared catalog or need stored install folders.
class CatalogTest : public DetectionTest::DetectionFixture {
 protected:
  // Get returns an existing catalog whatever family is asked for, so one left behind would give
  // the next test the wrong table. The base class's TearDown is called by hand because the
  // override replaces it.
  void TearDown() override {
    ComponentCatalog::Destroy();
    DetectionFixture::TearDown();
  }
  // The second product's install folder, stored machine-wide.
  std::string SecondInstall() {
    const std::string install = Folder("Halcyonix");
    // EXPECT rather than ASSERT, because gtest's fatal checks cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(SRegSaveAlias("Halcyonix II Retail", "InstallPath", kSRegFlagLocalMachine, install.c_str()));
    return install;
  }
  // The first product's install folder, stored machine-wide only (reached through the fallback root).
  std::string FirstInstall() {
    const std::string install = Folder("Farreach");
    EXPECT_TRUE(SRegSaveAlias("Lands of Farreach", "InstallPath", kSRegFlagLocalMachine, install.c_str()));
    return install;
  }
  // Without the executable the folder has a valid name but no HX2.app inside, which is how the
  // tests make a version folder that the search must pass over.
  void VersionFolder(const std::string& name, bool withExecutable) {
    Folder("Halcyonix/Versions/" + name);
    if (withExecutable) Folder("Halcyonix/Versions/" + name + "/HX2.app");
  }
  // The component the catalog's blueprint of program and component finds; empty when none.
  static std::string Found(ComponentCatalog* catalog, const char* program, const char* component, std::string* path = nullptr) {
    // The first blueprint with both codes decides; a later one with the same codes is not tried.
    // When nothing is found, path keeps its earlier value.
    for (const ComponentBlueprint& blueprint : catalog->blueprints) {
      if (!SameFourCharCode(blueprint.program, ProductCode(program)) ||
          !SameFourCharCode(blueprint.component, ProductCode(component))) {
        continue;
      }
      ComponentRecord* record = nullptr;
      if (!blueprint.FindInstalledComponent(&record)) return "";
      // The search hands the record over to the caller, so it is owned here and freed on return.
      std::unique_ptr<ComponentRecord> owned(record);
      if (path) *path = record->path;
      return record->version;
    }
    // Differs from the empty result on purpose: a test expecting "" must not pass because the
    // table lacks the entry.
    return "<no blueprint>";
  }
};

// Turns a blueprint's locators into text in search order, as sub-path and decode type, for example
// "Data/tools.VKA 6". Locators of other kinds are left out, so the result can be shorter than the
// locator list.
std::vector<std::string> SubPaths(const ComponentBlueprint& blueprint) {
  std::vector<std::string> out;
  for (const ComponentLocator* locator : blueprint.locators) {
    if (auto* registry = dynamic_cast<const RegistryPathLocator*>(locator)) {
      out.push_back(registry->SubPath() + " " + std::to_string(locator->DecodeTypeValue()));
    } else if (dynamic_cast<const ProcessPathLocator*>(locator)) {
      out.push_back("process " + std::to_string(locator->DecodeTypeValue()));
    }
  }
  return out;
}

TEST_F(CatalogTest, NewestVersionFolder) {
  // A failed search must empty the output, not leave the earlier value in it.
  std::string out = "stale";
  EXPECT_FALSE(FindNewestBaseFolder(out));  // no install folder stored
  EXPECT_EQ(out, "");
  SecondInstall();
  EXPECT_FALSE(FindNewestBaseFolder(out));  // no Versions folder
  // Base9 and Base16 show that the numbers are compared as numbers; as text, "Base9" would sort
  // after "Base16".
  VersionFolder("Base9", true);
  VersionFolder("Base16", true);
  // The highest usable number, but the folder has no executable, so Base16 still wins.
  VersionFolder("base20", false);
  VersionFolder("Base", true);
  VersionFolder("Base0", true);
  // 4294967312 is 2^32 + 16, so cut to 32 bits it would pass for another Base16.
  VersionFolder("Base4294967312", true);  // beyond 32 bits: does not count
  VersionFolder("Base17x", true);
  Write("Halcyonix/Versions/Base50", "a file, not a folder");
  ASSERT_TRUE(FindNewestBaseFolder(out));
  EXPECT_EQ(out, "Versions/Base16");
  ASSERT_TRUE(FindNewestExecutable(out));
  EXPECT_EQ(out, "Versions/Base16/HX2.app");

  // Letter case of the name does not matter once the executable is there.
  VersionFolder("bASE21", true);
  // The result is spelled "Base21" although the folder is bASE21, so the returned path need not
  // match the letter case on disk.
  ASSERT_TRUE(FindNewestBaseFolder(out));
  EXPECT_EQ(out, "Versions/Base21");
}

TEST(BaseFolderTest, LongDigitRunsMatchAtOnce) {
  // A name that almost matches does not make the pattern backtrack (the whole run is one quantifier).
  EXPECT_EQ(CollectBaseFolder("/nonexistent", "Base" + std::string(5000, '1') + "x"), 0);
  // This name has the right form, but 5000 digits go far beyond 32 bits, so it gives 0 like the
  // one above.
  EXPECT_EQ(CollectBaseFolder("/nonexistent", "Base" + std::string(5000, '1')), 0);
}

TEST_F(CatalogTest, FirstFamilyTable) {
  ComponentBlueprints list;
  list.AddFirstProductBlueprints();
  // Three programs with 11 entries each (the game and ten locales) make 33, and the tool and the
  // framework make 35. That is why the programs start at 0, 11 and 22 and the last two entries are
  // 33 and 34.
  ASSERT_EQ(list.size(), 35u);
  EXPECT_EQ(list[0]->program.ToString(), "LoF");
  EXPECT_EQ(list[0]->component.ToString(), "Game");
  // The same bundle is listed twice with different decode types: its description (4) is tried
  // before its Info.plist (5).
  EXPECT_EQ(SubPaths(*list[0]), (std::vector<std::string>{"Lands of Farreach.app 4", "Lands of Farreach.app 5"}));
  EXPECT_EQ(list[1]->component.ToString(), "enUS");
  // The order is the search order, so a patch archive's description is preferred to that of the
  // locale archive.
  EXPECT_EQ(SubPaths(*list[1]), (std::vector<std::string>{"Data/enUS/patch-enUS-2.VKA 6", "Data/enUS/patch-enUS.VKA 6",
                                                          "Data/enUS/locale-enUS.VKA 6"}));
  EXPECT_EQ(list[11]->program.ToString(), "LoFT");
  EXPECT_EQ(list[22]->program.ToString(), "LoFB");
  EXPECT_EQ(list[32]->component.ToString(), "zhTW");
  EXPECT_EQ(list[33]->program.ToString(), "Tool");
  EXPECT_EQ(SubPaths(*list[33]), (std::vector<std::string>{"Data/tools.VKA 6", "Lands of Farreach Launcher.app 4", "Launcher.app 4"}));
  EXPECT_EQ(list[34]->program.ToString(), "Velm");
  EXPECT_EQ(SubPaths(*list[34]), (std::vector<std::string>{"Lands of Farreach.app/Contents/Frameworks/Velmora.bundle 8"}));
  for (const ComponentBlueprint* blueprint : list) {
    for (const ComponentLocator* locator : blueprint->locators) {
      auto* registry = dynamic_cast<const RegistryPathLocator*>(locator);
      ASSERT_NE(registry, nullptr);
      // Each locator looks in root 1 first and in root 2 when that fails; FirstInstall relies on
      // this because it stores the folder machine-wide only.
      EXPECT_EQ(registry->Value().root, 1);
      EXPECT_EQ(registry->FallbackRoot(), 2);
    }
  }
}

TEST_F(CatalogTest, SecondFamilyTableWithAndWithoutVersionFolder) {
  {
    ComponentBlueprints list;
    list.AddSecondProductBlueprints();
    // With no install folder stored there is no version folder to name, so each of the two
    // programs keeps just its campaign entry; three shared entries bring the total to 5.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]->component.ToString(), "1Plr");
    EXPECT_EQ(list[0]->locators.size(), 4u);
    EXPECT_EQ(list[1]->program.ToString(), "H2B");
    EXPECT_EQ(list[2]->component.ToString(), "base");
    EXPECT_EQ(SubPaths(*list[3]), (std::vector<std::string>{"Support/Velmora.bundle 8", "Support/Velmora.bundle 9"}));
    EXPECT_EQ(SubPaths(*list[4]), (std::vector<std::string>{"Support/tools.VKA 6", "Halcyonix II.app 4"}));
  }
  // The folders must exist before the second list is filled, because the newest version folder is
  // looked up while the table is being built.
  SecondInstall();
  VersionFolder("Base16", true);
  ComponentBlueprints list;
  list.AddSecondProductBlueprints();
  // Now each program has 16 entries: 2 * 16 + 3 = 35. The second program therefore starts at 16
  // and the service at 32.
  ASSERT_EQ(list.size(), 35u);
  const std::vector<std::string> campaign = SubPaths(*list[0]);
  // Four campaigns, each listed twice: entries 0 to 3 point into the newest patch archive, 4 to 7
  // into the install folder. The patch archive is thus searched first for all campaigns.
  ASSERT_EQ(campaign.size(), 8u);
  EXPECT_EQ(campaign[0], "Versions/Base16/patch.HX2Archive#Campaigns/Ebon.HX2Campaign/Base.HX2Data 6");
  EXPECT_EQ(campaign[3], "Versions/Base16/patch.HX2Archive#Campaigns/Core.HX2Campaign/Base.HX2Data 6");
  EXPECT_EQ(campaign[4], "Campaigns/Ebon.HX2Campaign/Base.HX2Data 6");
  EXPECT_EQ(list[1]->component.ToString(), "Mac");
  // The running process is asked before the executable in the version folder.
  EXPECT_EQ(SubPaths(*list[1]), (std::vector<std::string>{"process 4", "Versions/Base16/HX2.app 4"}));
  EXPECT_EQ(list[2]->component.ToString(), "enUS");
  EXPECT_EQ(SubPaths(*list[2]), (std::vector<std::string>{
                                    "Versions/Base16/patch-enUS.HX2Archive#Mods/Core.HX2Mod/enUS.HX2Data 6",
                                    "Mods/Core.HX2Mod/enUS.HX2Data 6"}));
  EXPECT_EQ(list[16]->program.ToString(), "H2B");
  EXPECT_EQ(list[32]->program.ToString(), "Velm");
}

TEST_F(CatalogTest, BlueprintsOwnTheirLocators) {
  auto* never = new AbsolutePathLocator("/x", kDecodeNever, 0);
  // Of the three arguments only the middle one is kept: the null is skipped, and the locator with
  // kDecodeNever is refused.
  ComponentBlueprint blueprint("LoF", "Game", nullptr, new AbsolutePathLocator("/y", 4, 0), never);
  ASSERT_EQ(blueprint.locators.size(), 1u);
  delete never;  // refused, so still the caller's

  // A copy holds clones: destroying it leaves the source's locators intact (checked under ASan).
  {
    ComponentBlueprint copy(blueprint);
    ASSERT_EQ(copy.locators.size(), 1u);
    // Different pointers prove that the locator was cloned; with a shared one, both blueprints
    // would delete it.
    EXPECT_NE(copy.locators[0], blueprint.locators[0]);
  }
  std::string out;
  EXPECT_TRUE(blueprint.locators[0]->ResolvePath(out));
  EXPECT_EQ(out, "/y");

  ComponentBlueprint assigned("H2", "Mac", new AbsolutePathLocator("/own", 4, 0));
  // Assign takes over the source's codes but keeps the locators already there and adds the
  // source's behind them, so "/own" stays first.
  assigned.Assign(blueprint);
  EXPECT_EQ(assigned.program.ToString(), "LoF");
  ASSERT_EQ(assigned.locators.size(), 2u);
  assigned.locators[0]->ResolvePath(out);
  EXPECT_EQ(out, "/own");
  assigned.AddLocatorFront(new AbsolutePathLocator("/front", 4, 0));
  // A null locator is ignored, which is why the count ends at 3 and not 4.
  assigned.AddLocator(nullptr);
  assigned.locators[0]->ResolvePath(out);
  EXPECT_EQ(out, "/front");
  EXPECT_EQ(assigned.locators.size(), 3u);
}

TEST_F(CatalogTest, FindFallsThroughToAMatchingLocator) {
  // Readable, but its program is H2, so the search must not stop at the first bundle that yields a
  // record.
  const std::string other = BundleWithDescription("Other.app", Description("H2", "Game", "1"));
  // Holds three records: the first has the wrong component, and the second and third both match.
  // The expected version "3" shows that the earlier match is taken.
  const std::string mixed = BundleWithDescription(
      "Mixed.app", "<r>" + Description("LoF", "enUS", "2") + Description("LoF", "Game", "3") + Description("LoF", "Game", "4") + "</r>");
  ComponentBlueprint blueprint("LoF", "Game", new AbsolutePathLocator(At("Missing.app"), 4, 0),
                               new AbsolutePathLocator(other, 4, 0), new AbsolutePathLocator(mixed, 4, 0));
  // A marker that is not a real object, to show that the search writes the pointer itself. ASSERT
  // stops the test on failure, before the unique_ptr below could take ownership of the marker.
  ComponentRecord* record = reinterpret_cast<ComponentRecord*>(1);
  ASSERT_TRUE(blueprint.FindInstalledComponent(&record));
  std::unique_ptr<ComponentRecord> owned(record);
  EXPECT_EQ(record->version, "3");
  EXPECT_EQ(record->path, mixed);

  ComponentBlueprint none("LoF", "Mac", new AbsolutePathLocator(other, 4, 0));
  record = reinterpret_cast<ComponentRecord*>(1);
  // The only locator leads to an H2 record, so the search fails and must reset the pointer to
  // null.
  EXPECT_FALSE(none.FindInstalledComponent(&record));
  EXPECT_EQ(record, nullptr);
}

TEST_F(CatalogTest, GetKeepsTheFirstFamilyUntilDestroyed) {
  ComponentCatalog* first = ComponentCatalog::Get(0);
  EXPECT_EQ(first->family, 0);
  EXPECT_EQ(first->blueprints.size(), 35u);
  EXPECT_EQ(ComponentCatalog::Get(1), first);
  EXPECT_EQ(ComponentCatalog::Get(1)->family, 0);
  ComponentCatalog::Destroy();
  ComponentCatalog* second = ComponentCatalog::Get(1);
  EXPECT_EQ(second->family, 1);
  // Five entries, because no install folder is stored in this test.
  EXPECT_EQ(second->blueprints.size(), 5u);
  second->AddBlueprint(ComponentBlueprint("Tool", "Mac", new AbsolutePathLocator("/t", 4, 0)));
  EXPECT_EQ(second->blueprints.size(), 6u);
  // Load rebuilds the list from the family's table instead of adding to it, so the blueprint added
  // by hand is gone: 6 becomes 5.
  second->Load();
  EXPECT_EQ(second->blueprints.size(), 5u);
  ComponentCatalog::Destroy();
  ComponentCatalog::Destroy();  // twice is harmless
}

// A first-family install: the game bundles, locale archives, tools and the framework, found through
// the fallback root by decode types 4, 5, 6 and 8. A catalog built before the install finds it after.
TEST_F(CatalogTest, FirstFamilyInstallTree) {
  ComponentCatalog* catalog = ComponentCatalog::Get(0);
  EXPECT_EQ(Found(catalog, "LoF", "Game"), "");
  const std::string install = FirstInstall();

  Write("Farreach/Lands of Farreach.app/Contents/Resources/KestruneComponent.xml", Description("LoF", "Game", "2.0.1.17"));
  // The first part 0 makes this record LoFT with version "77", so one bundle answers for two
  // programs through two decode types.
  BundleWithInfo("Farreach/Lands of Farreach.app", {{"KestruneFileVersion", "0.3.0.77"}});
  // The patch archive names LoF and the locale archive LoFT, so the LoFT lookup has to pass over
  // the patch archive's record and go on.
  Archive("Farreach/Data/deDE/patch-deDE.VKA", {{"KestruneComponent.xml", Description("LoF", "deDE", "p1")}});
  Archive("Farreach/Data/deDE/locale-deDE.VKA", {{"KestruneComponent.xml", Description("LoFT", "deDE", "l1")}});
  // An archive without a description: the Tool lookup must move on to Launcher.app, the last of
  // its three locators.
  Archive("Farreach/Data/tools.VKA", {{"Other.txt", "x"}});
  BundleWithDescription("Farreach/Launcher.app", Description("Tool", "Mac", "t9"));
  BundleWithDescription("Farreach/Lands of Farreach.app/Contents/Frameworks/Velmora.bundle", Description("Velm", "Mac", "v2"));
  // A data file under other letter case.
  Archive("Farreach/Data/FRFR/Locale-frFR.vka", {{"kestrunecomponent.xml", Description("LoF", "frFR", "f1")}});

  std::string path;
  EXPECT_EQ(Found(catalog, "LoF", "Game", &path), "2.0.1.17");
  EXPECT_EQ(path, install + "/Lands of Farreach.app");
  EXPECT_EQ(Found(catalog, "LoFT", "Game"), "77");  // the description names LoF; the Info.plist gives LoFT
  // Neither the description nor the Info.plist names LoFB, so a bundle being present is not
  // enough.
  EXPECT_EQ(Found(catalog, "LoFB", "Game"), "");
  EXPECT_EQ(Found(catalog, "LoF", "deDE", &path), "p1");
  EXPECT_EQ(path, install + "/Data/deDE/patch-deDE.VKA");
  EXPECT_EQ(Found(catalog, "LoFT", "deDE"), "l1");
  EXPECT_EQ(Found(catalog, "LoF", "frFR"), "f1");
  EXPECT_EQ(Found(catalog, "Tool", "Mac", &path), "t9");
  EXPECT_EQ(path, install + "/Launcher.app");
  EXPECT_EQ(Found(catalog, "Velm", "Mac"), "v2");
}

// A second-family install with a version folder: campaign and locale data in the newest patch
// archive and in the install folder, the executable bundle, the service's archives and its section.
TEST_F(CatalogTest, SecondFamilyInstallTree) {
  const std::string install = SecondInstall();
  VersionFolder("Base9", true);
  VersionFolder("Base16", true);
  Write("Halcyonix/Versions/Base16/HX2.app/Contents/Resources/KestruneComponent.xml", Description("H2", "Mac", "16"));
  // The archive stores its entry names with backslashes, while the path reported below uses
  // forward slashes after the '#'. The description says HX2, which is read as H2.
  Archive("Halcyonix/Versions/Base16/patch.HX2Archive",
          {{"Campaigns\\Tidal.HX2Campaign\\Base.HX2Data\\KestruneComponent.xml", Description("HX2", "1Plr", "tidal")}});
  // No patch archive holds an H2B record, so this one is reached through the install folder's own
  // campaign locators.
  Archive("Halcyonix/Campaigns/Core.HX2Campaign/Base.HX2Data", {{"KestruneComponent.xml", Description("H2B", "1Plr", "core")}});
  Archive("Halcyonix/Versions/Base16/patch-koKR.HX2Archive",
          {{"Mods\\Core.HX2Mod\\koKR.HX2Data\\KestruneComponent.xml", Description("H2", "koKR", "ko16")}});
  Archive("Halcyonix/Mods/Core.HX2Mod/plPL.HX2Data", {{"KestruneComponent.xml", Description("H2", "plPL", "pl")}});
  Archive("Halcyonix/Velmora/Velmora.VKA", {{"KestruneComponent.xml", Description("Velm", "base", "b1")}});
  // The service bundle is here a program whose section carries its description.
  Write("Halcyonix/Support/Velmora.bundle",
        DetectionTest::FatFile({{DetectionTest::kCpuPowerPC, DetectionTest::ComponentImage(false, true, "x")},
                                {DetectionTest::kCpuI386, DetectionTest::ComponentImage(false, false, Description("Velm", "Mac", "sec"))}}));
  BundleWithDescription("Halcyonix/Halcyonix II.app", Description("Tool", "Mac", "tool"));

  // Fetched only after the tree is complete: the Versions/Base16 paths enter the table when the
  // catalog is built, and a catalog built earlier would have 5 entries.
  ComponentCatalog* catalog = ComponentCatalog::Get(1);
  ASSERT_EQ(catalog->blueprints.size(), 35u);
  std::string path;
  EXPECT_EQ(Found(catalog, "H2", "1Plr", &path), "tidal");
  EXPECT_EQ(path, install + "/Versions/Base16/patch.HX2Archive#Campaigns/Tidal.HX2Campaign/Base.HX2Data");
  EXPECT_EQ(Found(catalog, "H2B", "1Plr", &path), "core");
  EXPECT_EQ(Found(catalog, "H2", "Mac", &path), "16");
  EXPECT_EQ(path, install + "/Versions/Base16/HX2.app");
  EXPECT_EQ(Found(catalog, "H2", "koKR"), "ko16");
  EXPECT_EQ(Found(catalog, "H2", "plPL"), "pl");
  EXPECT_EQ(Found(catalog, "H2", "enUS"), "");
  EXPECT_EQ(Found(catalog, "Velm", "base"), "b1");
  // Output on stderr during this lookup is captured and dropped, so it does not clutter the test
  // log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Found(catalog, "Velm", "Mac", &path), "sec");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(path, install + "/Support/Velmora.bundle");
  EXPECT_EQ(Found(catalog, "Tool", "Mac"), "tool");
}

// Blueprints added from several threads at once all arrive (the catalog's lock); afterwards threads
// that each run a copied blueprint's locators share nothing (run under ThreadSanitizer).
TEST_F(CatalogTest, ConcurrentAddsAndLookupsOnCopies) {
  const std::string install = FirstInstall();
  BundleWithDescription("Farreach/Lands of Farreach.app", Description("LoF", "Game", "9"));
  ComponentCatalog* catalog = ComponentCatalog::Get(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([catalog] {
      // Every blueprint gets a newly allocated locator, because a blueprint owns and deletes the
      // ones it is given.
      for (int i = 0; i < 50; ++i) catalog->AddBlueprint(ComponentBlueprint("Tool", "Mac", new AbsolutePathLocator("/t", 4, 0)));
    });
  }
  // Joining comes before the size is read, since that read takes no lock. Four threads with 50
  // additions each make 200.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(catalog->blueprints.size(), 35u + 200u);

  threads.clear();
  // Sized before the threads start, so the vector never reallocates; each thread writes its own
  // element and needs no lock.
  std::vector<std::string> found(4);
  for (int t = 0; t < 4; ++t) {
    // Copied on this thread and captured by value, so every thread has its own cloned locators.
    // The index t is captured by value too, because the loop goes on changing it.
    const ComponentBlueprint copy(catalog->blueprints[0]);
    threads.emplace_back([copy, &found, t] {
      for (int i = 0; i < 20; ++i) {
        ComponentRecord* record = nullptr;
        if (copy.FindInstalledComponent(&record)) {
          found[static_cast<size_t>(t)] = record->version;
          // Each successful search returns a record the caller owns, so it is freed on every
          // round.
          delete record;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found, (std::vector<std::string>(4, "9")));
}

}  // namespace
