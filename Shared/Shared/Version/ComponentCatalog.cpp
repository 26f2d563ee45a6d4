/*
 * Builds the list of components a product family may have installed, with the places to look for
 * each, and keeps one such list for the whole process. Get creates the catalog and Load fills it:
 * a temporary ComponentBlueprints makes the family's table, and AddBlueprint copies each entry
 * before the table deletes its own. The second family's table depends on the disk at that moment,
 * because the newest version folder is searched for while the table is made.
 * FindInstalledComponent then tries a blueprint's locators in order, so the order in these tables
 * decides which version is reported.
 */
#include "Shared/Version/ComponentCatalog.h"

// Has to stand before the include: pcre2.h maps its plain function names to the 8-bit library by
// this width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/Sync.h"

namespace Version {

const std::string ProgramNames[2] = {"LoF", "H2"};
const char* ExecutableName = "HX2.app";

namespace {

// The pattern with each "%s" replaced by the next argument, in order (the table patterns hold no
// other conversion).
std::string Fill(const char* pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (const char* p = pattern; *p; ++p) {
    // Once the arguments run out, a further "%s" is copied as it stands. "Data/%s/patch-%s.VKA"
    // with "enUS" twice gives "Data/enUS/patch-enUS.VKA".
    if (p[0] == '%' && p[1] == 's' && next != args.end()) {
      out += *next++;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

ComponentLocator* FirstProductLocator(const std::string& subPath, int32_t decodeType) {
  return new RegistryPathLocator(FirstProductInstallValue(), 2, subPath, decodeType, 0);
}

ComponentLocator* SecondProductLocator(const std::string& subPath, int32_t decodeType) {
  return new RegistryPathLocator(SecondProductInstallValue(), subPath, decodeType, 0);
}

// The sequence is a preference, as the locators are added and tried in this order. The same paths
// serve below the install folder and, behind a '#', inside the patch archive.
const char* const kCampaigns[4] = {
    "Campaigns/Ebon.HX2Campaign/Base.HX2Data",
    "Campaigns/Tidal.HX2Campaign/Base.HX2Data",
    "Campaigns/Ardent.HX2Campaign/Base.HX2Data",
    "Campaigns/Core.HX2Campaign/Base.HX2Data",
};

ComponentBlueprint* BuildSecondProductCampaignBlueprint(const ProductCode& program) {
  auto* blueprint = new ComponentBlueprint(program, ProductCode("1Plr"));
  std::string newest;
  // The patch archive's entries go in before the plain files, so a patched version is found first.
  // A locator path looks like
  // "Versions/Base16/patch.HX2Archive#Campaigns/Core.HX2Campaign/Base.HX2Data". Without a version
  // folder only the four plain paths remain.
  if (FindNewestBaseFolder(newest)) {
    const std::string archive = Fill("%s/patch.HX2Archive", {newest});
    for (const char* campaign : kCampaigns) {
      blueprint->AddLocator(SecondProductLocator(Fill("%s#%s", {archive, campaign}), kDecodeArchiveDescription));
    }
  }
  for (const char* campaign : kCampaigns) {
    blueprint->AddLocator(SecondProductLocator(campaign, kDecodeArchiveDescription));
  }
  return blueprint;
}

void AddSecondProductMacBlueprint(ComponentBlueprints& list, const ProductCode& program) {
  std::string executable;
  // Without a newest executable no "Mac" entry is made, so the process locator below is not tried
  // either.
  if (!FindNewestExecutable(executable)) return;
  ComponentBlueprint built(program, ProductCode("Mac"));
  built.AddLocatorFront(SecondProductLocator(executable, kDecodeBundleDescription));
  // Added to the front after the disk path, so the process locator is the one tried first.
  built.AddLocatorFront(new ProcessPathLocator(ExecutableName, kDecodeBundleDescription, 0));
  auto* blueprint = new ComponentBlueprint(program, ProductCode("Mac"));
  // Assign clones the locators, so the list's blueprint stays whole when built deletes its own at
  // the end of the function.
  blueprint->Assign(built);
  list.push_back(blueprint);
}

void AddSecondProductLocaleBlueprints(ComponentBlueprints& list, const ProductCode& program) {
  std::string newest;
  // Unlike the campaign blueprint, the locale entries are left out altogether when there is no
  // version folder, even though their second locator does not name it.
  if (!FindNewestBaseFolder(newest)) return;
  for (const ProductCode& locale : GetSecondProductLocales()) {
    const std::string code = locale.ToString();
    const std::string data = Fill("Mods/Core.HX2Mod/%s.HX2Data", {code});
    list.push_back(new ComponentBlueprint(
        program, locale, SecondProductLocator(Fill("%s/patch-%s.HX2Archive#%s", {newest, code, data}), kDecodeArchiveDescription),
        SecondProductLocator(data, kDecodeArchiveDescription)));
  }
}

// State of one directory scan, passed to CollectEntry through the untyped context pointer. The
// folder is kept because an entry supplies only its name, while CollectBaseFolder needs the full
// path to look for the executable.
struct BaseFolderScan {
  std::string versionsFolder;
  std::vector<int32_t> numbers;
};

bool CollectEntry(Kestrune::File::EnumerateEntry* entry) {
  auto* scan = static_cast<BaseFolderScan*>(entry->context);
  if (!entry->isDirectory) return true;
  const int32_t number = CollectBaseFolder(JoinPaths(scan->versionsFolder, entry->name), entry->name);
  // 0 means the folder does not count, so numbers holds positive values only and an empty list
  // means nothing was found.
  if (number > 0) scan->numbers.push_back(number);
  return true;
}

}  // namespace

const std::vector<ProductCode>& GetFirstProductCodes() {
  // A function-local static is built once, on the first call, even with several threads, so the
  // returned reference can be kept without copying the list.
  static const std::vector<ProductCode> list({"LoF", "LoFT", "LoFB"});
  return list;
}

const std::vector<ProductCode>& GetSecondProductCodes() {
  static const std::vector<ProductCode> list({"H2", "H2B"});
  return list;
}

const std::vector<ProductCode>& GetFirstProductLocales() {
  static const std::vector<ProductCode> list({"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "koKR", "zhCN", "zhTW"});
  return list;
}

const std::vector<ProductCode>& GetSecondProductLocales() {
  static const std::vector<ProductCode> list({"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE", "itIT", "jaJP", "plPL", "ruRU",
                           "koKR", "zhCN", "zhTW"});
  return list;
}

RegistryValue FirstProductInstallValue() { return RegistryValue(1, "Lands of Farreach", "InstallPath"); }
RegistryValue SecondProductInstallValue() { return RegistryValue(2, "Halcyonix II Retail", "InstallPath"); }

std::string JoinPaths(const std::string& folder, const std::string& name) {
  std::string out;
  JoinLocatorPath(out, folder, name);
  return out;
}

int32_t CollectBaseFolder(const std::string& folderPath, const std::string& name) {
  // "Base" and its digits, nothing else; one quantifier, so no name can make the match backtrack.
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^Base(\\d*)$"), PCRE2_ZERO_TERMINATED,
                                      PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
  if (!pattern) return 0;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
  int64_t number = 0;
  // pcre2_match returns one more than the highest group that matched and a negative value when
  // nothing did, so 2 means the digits group took part. For plain "Base" that group is empty and
  // number stays 0.
  if (match && pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr) >= 2) {
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match);
    // Entries 2 and 3 of the vector are the start and end of the digits. For "Base16" they are 4
    // and 6, and number goes from 1 to 1 * 10 + 6 = 16.
    for (PCRE2_SIZE i = range[2]; i < range[3]; ++i) {
      number = number * 10 + (name[i] - '0');
      // Testing after each digit keeps number within 32 bits before the next multiplication, so
      // the 64-bit sum cannot overflow however long the name is.
      if (number > INT32_MAX) {
        number = 0;  // a number beyond 32 bits does not count
        break;
      }
    }
  }
  if (match) pcre2_match_data_free(match);
  pcre2_code_free(pattern);
  // Covers a name that does not match, one without digits, "Base0" and a number that was too
  // large.
  if (number <= 0) return 0;
  const std::string executable = JoinPaths(folderPath, ExecutableName);
  // A folder with a higher number but no executable thus does not win over an older one that has
  // it. The empty text stands for a joined path that was too long.
  if (executable.empty() || Kestrune::File::GetPathType(executable.c_str()) == Kestrune::File::kPathMissing) return 0;
  return static_cast<int32_t>(number);
}

bool FindNewestBaseFolder(std::string& out) {
  out.clear();
  std::string installFolder;
  if (!SecondProductInstallValue().ReadPath(installFolder)) return false;
  BaseFolderScan scan;
  scan.versionsFolder = JoinPaths(installFolder, "Versions");
  if (scan.versionsFolder.empty()) return false;
  Kestrune::File::EnumerateDirectory(scan.versionsFolder.c_str(), &scan, &CollectEntry, false);
  if (scan.numbers.empty()) return false;
  // Sorted as numbers, not as names: by text "Base9" would come after "Base16" and be taken as the
  // newest.
  std::sort(scan.numbers.begin(), scan.numbers.end());
  char name[32];
  std::snprintf(name, sizeof name, "%s%d", "Base", scan.numbers.back());
  // The full path served only for the scan. The result leaves out the install folder because it
  // goes into locators that pair it with the install folder's registry value.
  out = JoinPaths("Versions", name);
  return !out.empty();
}

bool FindNewestExecutable(std::string& out) {
  std::string folder;
  if (!FindNewestBaseFolder(folder)) {
    out.clear();
    return false;
  }
  out = JoinPaths(folder, ExecutableName);
  return !out.empty();
}

ComponentBlueprint::ComponentBlueprint(const ProductCode& program_, const ProductCode& component_, ComponentLocator* l1,
                                       ComponentLocator* l2, ComponentLocator* l3, ComponentLocator* l4,
                                       ComponentLocator* l5, ComponentLocator* l6)
    : program(program_), component(component_) {
  for (ComponentLocator* locator : {l1, l2, l3, l4, l5, l6}) AddLocator(locator);
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : program(other.program), component(other.component) {
  // Each blueprint deletes its own locators, so a copy that shared the pointers would lead to a
  // second delete.
  for (const ComponentLocator* locator : other.locators) locators.push_back(locator->Clone());
}

ComponentBlueprint::~ComponentBlueprint() {
  for (ComponentLocator* locator : locators) delete locator;
}

bool ComponentBlueprint::AddLocator(ComponentLocator* locator) {
  if (locator && locator->IsValid()) locators.push_back(locator);
  return true;
}

bool ComponentBlueprint::AddLocatorFront(ComponentLocator* locator) {
  if (locator && locator->IsValid()) locators.push_front(locator);
  return true;
}

void ComponentBlueprint::Assign(const ComponentBlueprint& source) {
  program = source.program;
  component = source.component;
  for (const ComponentLocator* locator : source.locators) locators.push_back(locator->Clone());
}

bool ComponentBlueprint::FindInstalledComponent(ComponentRecord** out) const {
  *out = nullptr;
  for (const ComponentLocator* locator : locators) {
    ComponentRecordList records;
    // A place that yields nothing is no failure of the search; the next locator gets its turn.
    if (!locator->GetVersions(records)) continue;
    for (const ComponentRecord& record : records) {
      // One description can list several components, so the codes are compared for each record. If
      // none fits, the search goes on with the next locator instead of reporting another
      // component's version.
      if (SameFourCharCode(record.program, program) && SameFourCharCode(record.component, component)) {
        *out = new ComponentRecord(record);
        return true;
      }
    }
  }
  return false;
}

ComponentBlueprints::~ComponentBlueprints() {
  // The vector frees only its array of pointers, so the blueprints are deleted here. An entry
  // erased from the list earlier would have to be deleted by whoever erases it.
  for (ComponentBlueprint* blueprint : *this) delete blueprint;
}

void ComponentBlueprints::AddFirstProductBlueprints() {
  for (const ProductCode& program : GetFirstProductCodes()) {
    // Both locators name the same bundle with different decode types: its component description is
    // tried first, its bundle version only after that.
    push_back(new ComponentBlueprint(program, ProductCode("Game"),
                                     FirstProductLocator("Lands of Farreach.app", kDecodeBundleDescription),
                                     FirstProductLocator("Lands of Farreach.app", kDecodeBundleVersion)));
    for (const ProductCode& locale : GetFirstProductLocales()) {
      const std::string code = locale.ToString();
      // The second patch archive comes before the first and the base locale archive last, so the
      // version of the latest patch present is reported. Three programs with one "Game" and ten
      // locale entries each, plus the two entries below, make 35 blueprints.
      push_back(new ComponentBlueprint(
          program, locale, FirstProductLocator(Fill("Data/%s/patch-%s-2.VKA", {code, code}), kDecodeArchiveDescription),
          FirstProductLocator(Fill("Data/%s/patch-%s.VKA", {code, code}), kDecodeArchiveDescription),
          FirstProductLocator(Fill("Data/%s/locale-%s.VKA", {code, code}), kDecodeArchiveDescription)));
    }
  }
  push_back(new ComponentBlueprint(ProductCode("Tool"), ProductCode("Mac"),
                                   FirstProductLocator("Data/tools.VKA", kDecodeArchiveDescription),
                                   FirstProductLocator("Lands of Farreach Launcher.app", kDecodeBundleDescription),
                                   FirstProductLocator("Launcher.app", kDecodeBundleDescription)));
  push_back(new ComponentBlueprint(
      ProductCode("Velm"), ProductCode("Mac"),
      FirstProductLocator("Lands of Farreach.app/Contents/Frameworks/Velmora.bundle", kDecodeFrameworkDescription)));
}

void ComponentBlueprints::AddSecondProductBlueprints() {
  for (const ProductCode& program : GetSecondProductCodes()) {
    // Each program gets its campaign entry in any case, but the "Mac" and locale entries only with
    // a version folder. The table therefore holds 2 * (1 + 1 + 14) + 3 = 35 blueprints with such a
    // folder and 2 + 3 = 5 without.
    push_back(BuildSecondProductCampaignBlueprint(program));
    AddSecondProductMacBlueprint(*this, program);
    AddSecondProductLocaleBlueprints(*this, program);
  }
  push_back(new ComponentBlueprint(ProductCode("Velm"), ProductCode("base"),
                                   SecondProductLocator("Velmora/Velmora-patch.VKA", kDecodeArchiveDescription),
                                   SecondProductLocator("Velmora/Velmora.VKA", kDecodeArchiveDescription)));
  push_back(new ComponentBlueprint(ProductCode("Velm"), ProductCode("Mac"),
                                   SecondProductLocator("Support/Velmora.bundle", kDecodeFrameworkDescription),
                                   SecondProductLocator("Support/Velmora.bundle", kDecodeExecutableSection)));
  push_back(new ComponentBlueprint(ProductCode("Tool"), ProductCode("Mac"),
                                   SecondProductLocator("Support/tools.VKA", kDecodeArchiveDescription),
                                   SecondProductLocator("Halcyonix II.app", kDecodeBundleDescription)));
}

namespace {
ComponentCatalog* g_catalog = nullptr;
}  // namespace

ComponentCatalog::ComponentCatalog(int32_t family_) : family(family_) { Kestrune::Thread::InitMutex(&lock_); }

ComponentCatalog::~ComponentCatalog() { Kestrune::Thread::DestroyMutex(&lock_); }

ComponentCatalog* ComponentCatalog::Get(int32_t family) {
  if (!g_catalog) {
    g_catalog = new ComponentCatalog(family);
    g_catalog->Load();
  }
  return g_catalog;
}

void ComponentCatalog::Destroy() {
  // Deleting null does nothing, so this may be called before any Get. Pointers obtained from Get
  // earlier are dangling afterwards.
  delete g_catalog;
  g_catalog = nullptr;
}

void ComponentCatalog::Load() {
  // AddBlueprint takes the same lock again while it is held here, so lock_ has to be a mutex that
  // its owning thread may lock twice.
  Kestrune::Thread::ScopedLock hold(&lock_);
  blueprints.clear();
  ComponentBlueprints made;
  // Every family other than 0 gets the second product's table.
  if (family == 0) {
    made.AddFirstProductBlueprints();
  } else {
    made.AddSecondProductBlueprints();
  }
  // The catalog stores copies with cloned locators, because made deletes its blueprints and their
  // locators when this function returns.
  for (const ComponentBlueprint* blueprint : made) AddBlueprint(*blueprint);
}

void ComponentCatalog::AddBlueprint(const ComponentBlueprint& blueprint) {
  Kestrune::Thread::ScopedLock hold(&lock_);
  // The class has no move constructor, so a growing vector copies its elements and clones their
  // locators again. References to earlier elements may be dangling after this call.
  blueprints.push_back(blueprint);
}

}  // namespace Version
