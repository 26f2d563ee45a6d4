// Component blueprints (a component to look for and the locators that may find it, in order of
// preference), the blueprint tables of the two product families, and the process-wide catalog of one
// family's blueprints.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/Version.h"

namespace Version {

class ComponentBlueprint {
 public:
  // Keeps, in order, each of the locators that is not null and is valid, and owns those; the others
  // stay the caller's.
  ComponentBlueprint(const ProductCode& program, const ProductCode& component, ComponentLocator* l1 = nullptr,
                     ComponentLocator* l2 = nullptr, ComponentLocator* l3 = nullptr, ComponentLocator* l4 = nullptr,
                     ComponentLocator* l5 = nullptr, ComponentLocator* l6 = nullptr);
  // Clones every locator of the source.
  ComponentBlueprint(const ComponentBlueprint& other);
  ComponentBlueprint& operator=(const ComponentBlueprint&) = delete;
  virtual ~ComponentBlueprint();

  // Takes the locator when it is not null and valid; always true.
  bool AddLocator(ComponentLocator* locator);
  bool AddLocatorFront(ComponentLocator* locator);
  // Takes the source's codes and appends clones of its locators behind this blueprint's own.
  void Assign(const ComponentBlueprint& source);

  // Runs the locators front to back; the first record of this program and component found is
  // returned in a new record that the caller owns. False with *out null when none is found.
  bool FindInstalledComponent(ComponentRecord** out) const;

  ProductCode program;
  ProductCode component;
  std::deque<ComponentLocator*> locators;
};

// An owning array of blueprints with the two family fillers.
class ComponentBlueprints : public std::vector<ComponentBlueprint*> {
 public:
  ComponentBlueprints() = default;
  ComponentBlueprints(const ComponentBlueprints&) = delete;
  ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
  virtual ~ComponentBlueprints();
  virtual void AddFirstProductBlueprints();
  virtual void AddSecondProductBlueprints();
};

class ComponentCatalog {
 public:
  // The process-wide catalog, created and loaded for family (0 or 1) by the first call; later calls
  // return it whatever family they name.
  static ComponentCatalog* Get(int32_t family);
  // Deletes the catalog; the next Get builds a new one.
  static void Destroy();

  void Load();
  void AddBlueprint(const ComponentBlueprint& blueprint);

  int32_t family;
  std::vector<ComponentBlueprint> blueprints;

 private:
  explicit ComponentCatalog(int32_t family);
  ~ComponentCatalog();
  ComponentCatalog(const ComponentCatalog&) = delete;
  ComponentCatalog& operator=(const ComponentCatalog&) = delete;

  pthread_mutex_t lock_;
};

// The family's program names in the version document: family 0 "LoF", family 1 "H2".
extern const std::string ProgramNames[2];
// The second product's executable bundle inside a version folder.
extern const char* ExecutableName;

const std::vector<ProductCode>& GetFirstProductCodes();
const std::vector<ProductCode>& GetSecondProductCodes();
const std::vector<ProductCode>& GetFirstProductLocales();
const std::vector<ProductCode>& GetSecondProductLocales();

// The install folders of the two families in the registry emulation.
RegistryValue FirstProductInstallValue();   // root 1, "Lands of Farreach"
RegistryValue SecondProductInstallValue();  // root 2, "Halcyonix II Retail"

// folder joined with name (1,025-character buffer; a result that does not fit gives the empty text).
std::string JoinPaths(const std::string& folder, const std::string& name);
// The number of a version folder named "Base<N>" (any letter case) that holds the executable; 0 when
// the name has no such number (also above 32 bits) or the executable is missing.
int32_t CollectBaseFolder(const std::string& folderPath, const std::string& name);
// The second product's newest version folder, relative to its install folder ("Versions/Base16").
bool FindNewestBaseFolder(std::string& out);
// The executable inside the newest version folder, relative to the install folder.
bool FindNewestExecutable(std::string& out);

}  // namespace Version
