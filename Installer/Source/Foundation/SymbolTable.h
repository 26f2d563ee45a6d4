// Symbol tables: maps from symbol names to text values that expand the brace-delimited tokens of a
// text ("{ContactTechSupport}", "{OriginalInstallPath}") into those values.
//
// Each table class differs only in what it puts in place of a token whose name it does not hold:
//   SymbolTable, Symbols, InstallerProductDefs   the token itself, "{name}"
//   InstallerProductData                          "" ("Kestrune Updater" for "DisplayProductName")
//   LocalizationTable and its three subclasses    "<name>"
//   InstallerFolioSymbolTable                     "?"
//
// A table holds two maps: the working map, which every lookup uses, and the defaults map, which Define
// fills and Revert copies back into the working map. Every key of the defaults map is also a key of the
// working map. Names are case-sensitive.
//
// Threads: a table has no lock. All writes (Define, Set, Revert, Clear, ReadTable) come from the engine
// thread; other threads only call Expand and Contains, which change nothing.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Kestrune/Sys/Module.h"
#include "Kestrune/Sys/SharedString.h"
#include "Status/InstallerStatus.h"

class TextReader;
class LineWriter;

class SymbolTable : public Kestrune::Using::ScopedUse {
 public:
  // Adds a use of the module "SymbolTable", which depends on "Kestrune::Memory".
  SymbolTable();
  virtual ~SymbolTable();

  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // What Expand puts in place of a token whose name is not in the working map.
  virtual std::string MissingKeyText(const std::string& name) const;

  // The working map holds the name.
  bool Contains(const char* name) const;
  bool Contains(const std::string& name) const { return Contains(name.c_str()); }

  // Stores value under name in the defaults map and in the working map.
  void Define(const char* name, const char* value);
  void Define(const char* name, const std::string& value) { Define(name, value.c_str()); }
  // Stores value under name in the working map only, until the next Revert or Clear.
  void Set(const char* name, const char* value);
  void Set(const char* name, const std::string& value) { Set(name, value.c_str()); }
  // Makes the working map a copy of the defaults map.
  void Revert();
  // Empties both maps.
  void Clear();

  // The text with every "{name}" token replaced by the working map's value or MissingKeyText, in one
  // left-to-right pass: an inserted value is never scanned again, an unclosed "{" ends the scan, and a
  // name runs from the first "{" to the next "}" (it may be empty and may hold "{").
  std::string Expand(const char* text) const;
  std::string Expand(const std::string& text) const { return Expand(text.c_str()); }

  // Defines the entries of a text block (one "key value" per line; blank lines and lines whose key
  // starts with "#" are comments) read from the reader's position. A key the working map already holds
  // keeps its value and gives the duplicate warning (code 2); otherwise success.
  InstallerStatus ReadTable(TextReader& reader);
  // Writes the working map as a text block: one line per entry, "%-49s %s" of the XML-escaped key and
  // value, each ended by CR LF. Returns the worst of the writes' statuses.
  InstallerStatus Dump(LineWriter& writer) const;

  // The entries of the working map (in no particular order).
  std::vector<std::pair<std::string, std::string>> GetEntries() const;
  size_t GetCount() const { return working_.size(); }

 private:
  struct KeyEqual {
    bool operator()(const Kestrune::Util::SharedString& a, const Kestrune::Util::SharedString& b) const {
      return a == b;
    }
  };
  using Map = std::unordered_map<Kestrune::Util::SharedString, std::string, Kestrune::Util::SharedStringHash, KeyEqual>;

  static void Store(Map& map, const char* name, const char* value);
  const std::string* Find(const char* name) const;

  Map working_;
  Map defaults_;
};

// The file-list variables: undefined names stay as they were written.
class Symbols : public SymbolTable {};
// Product definitions: undefined names stay as written.
class InstallerProductDefs : public SymbolTable {};
// Product settings: undefined names vanish, except "DisplayProductName" ("Kestrune Updater").
class InstallerProductData : public SymbolTable {
 public:
  std::string MissingKeyText(const std::string& name) const override;
};
// The common base of the localisation tables: an undefined name shows as "<name>".
class LocalizationTable : public SymbolTable {
 public:
  std::string MissingKeyText(const std::string& name) const override;
};
class InstallerLocalization : public LocalizationTable {};
class PageLocalization : public LocalizationTable {};
class PageVisuals : public LocalizationTable {};
// The bootstrap step's local table: an undefined name becomes "?".
class InstallerFolioSymbolTable : public SymbolTable {
 public:
  std::string MissingKeyText(const std::string& name) const override;
};

// The process's tables, one of each, built on first use and destroyed at exit.
InstallerLocalization& GetInstallerLocalization();
PageLocalization& GetPageLocalization();
PageVisuals& GetPageVisuals();
InstallerProductData& GetInstallerProductData();
InstallerProductDefs& GetInstallerProductDefs();
Symbols& GetSymbols();

// The title of sheets and messages: "{OverrideTitle}" of the product data when it is defined, else
// "{DisplayProductName}" ("Kestrune Updater" when that is undefined).
std::string GetDisplayProductTitle();
// "{ProductTypeCode}" of the product definitions; "{ProductCode}" when that is undefined or empty.
std::string GetProductTypeCode();
