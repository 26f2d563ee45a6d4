/*
 * Keeps named text values and puts them into texts that hold brace-delimited tokens. Entries
 * arrive one at a time or as a block through ReadTable, and Store writes them into the maps.
 * Expand reads them back and asks the virtual MissingKeyText when a name is absent, so a subclass
 * changes only that answer. The process-wide tables are function-local statics, and the two
 * product helpers at the end choose between keys of those tables.
 */
#include "Foundation/SymbolTable.h"

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Foundation/TextReader.h"

namespace {
const char kModuleName[] = "SymbolTable";
}  // namespace

SymbolTable::SymbolTable() : Kestrune::Using::ScopedUse(kModuleName) {
  Kestrune::Using::AddDependency(kModuleName, "Kestrune::Memory");
}

SymbolTable::~SymbolTable() = default;

std::string SymbolTable::MissingKeyText(const std::string& name) const { return "{" + name + "}"; }

const std::string* SymbolTable::Find(const char* name) const {
  if (!name) return nullptr;
  // The lookup key borrows the caller's text: no allocation.
  Kestrune::Util::SharedString key;
  key.Borrow(name);
  auto it = working_.find(key);
  return it == working_.end() ? nullptr : &it->second;
}

bool SymbolTable::Contains(const char* name) const { return Find(name) != nullptr; }

void SymbolTable::Store(Map& map, const char* name, const char* value) {
  if (!name) return;
  // This key borrows name, which may not outlive the call, so a new entry is stored under a
  // separate key made by FromText. A null value is stored as an empty text, which still counts as
  // defined.
  Kestrune::Util::SharedString lookup;
  lookup.Borrow(name);
  auto it = map.find(lookup);
  if (it != map.end()) {
    it->second.assign(value ? value : "");
    return;
  }
  Kestrune::Util::SharedString key;
  key.FromText(name);
  map.emplace(key, std::string(value ? value : ""));
}

void SymbolTable::Define(const char* name, const char* value) {
  // Writing both maps keeps each default present in the working map, and replaces a value that an
  // earlier Set left there.
  Store(defaults_, name, value);
  Store(working_, name, value);
}

void SymbolTable::Set(const char* name, const char* value) { Store(working_, name, value); }

void SymbolTable::Revert() {
  // After Define of "A" as "1" and Set of "A" to "2", this brings back "1"; a name that was only
  // Set disappears.
  working_.clear();
  working_ = defaults_;
}

void SymbolTable::Clear() {
  working_.clear();
  defaults_.clear();
}

std::string SymbolTable::Expand(const char* text) const {
  if (!text) return std::string();
  std::string result(text);
  size_t scan = 0;
  // The text, the values and the missing-key texts hold no NUL byte, so the result's end is the end
  // of the search.
  for (;;) {
    const size_t open = result.find('{', scan);
    if (open == std::string::npos) return result;
    const size_t close = result.find('}', open + 1);
    if (close == std::string::npos) return result;
    const std::string name = result.substr(open + 1, close - open - 1);
    const std::string* found = Find(name.c_str());
    if (found) {
      result.replace(open, close - open + 1, *found);
      // Scanning resumes behind the inserted value. With A = "{B}" and B = "x", "{A}/{B}" becomes
      // "{B}/{B}" with scan at 3, and then "{B}/x".
      scan = open + found->size();
    } else {
      const std::string missing = MissingKeyText(name);
      result.replace(open, close - open + 1, missing);
      // The missing-key text must be skipped as well: the base class returns the token itself,
      // which would otherwise be found again without end.
      scan = open + missing.size();
    }
  }
}

InstallerStatus SymbolTable::ReadTable(TextReader& reader) {
  InstallerStatus result;
  while (!reader.AtEnd()) {
    reader.SkipBlanks();
    const std::string key = reader.ReadToken();
    // The rest of the line is read before the key is judged, so that a comment line is consumed
    // whole and its next word is not taken for a key.
    const std::string value = reader.ReadLine();
    if (key.empty() || key[0] == '#') continue;
    // The first entry wins, also against a name that only Set has stored. Reading goes on after a
    // duplicate, so later entries are still defined.
    if (Contains(key.c_str())) {
      InstallerStatus warning(
          StatusWarning,
          FormatString("A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)",
                       key.c_str()),
          InstallerStatus::Action::None());
      KeepWorstStatus(result, warning);
      continue;
    }
    Define(key.c_str(), value);
  }
  return result;
}

InstallerStatus SymbolTable::Dump(LineWriter& writer) const {
  InstallerStatus result;
  for (const auto& [key, value] : working_) {
    // Copies, because EscapeXml changes its argument and the table must keep the unescaped texts.
    // The padding is applied to the escaped key.
    std::string escapedKey(key.GetText());
    std::string escapedValue(value);
    EscapeXml(escapedKey);
    EscapeXml(escapedValue);
    // A failed write does not stop the loop; the remaining entries are still tried and the worst
    // status is kept.
    KeepWorstStatus(result, writer.WriteLine(FormatString("%-49s %s", escapedKey.c_str(), escapedValue.c_str())));
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> SymbolTable::GetEntries() const {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(working_.size());
  for (const auto& [key, value] : working_) entries.emplace_back(key.GetText(), value);
  return entries;
}

std::string InstallerProductData::MissingKeyText(const std::string& name) const {
  if (name == "DisplayProductName") return "Kestrune Updater";
  return std::string();
}

std::string LocalizationTable::MissingKeyText(const std::string& name) const { return "<" + name + ">"; }

std::string InstallerFolioSymbolTable::MissingKeyText(const std::string&) const { return "?"; }

namespace {
template <typename Table>
Table& TheTable() {
  // Each table type gets its own instance. The language makes the first construction of a local
  // static happen once, even when threads race for it.
  static Table table;
  return table;
}
}  // namespace

InstallerLocalization& GetInstallerLocalization() { return TheTable<InstallerLocalization>(); }
PageLocalization& GetPageLocalization() { return TheTable<PageLocalization>(); }
PageVisuals& GetPageVisuals() { return TheTable<PageVisuals>(); }
InstallerProductData& GetInstallerProductData() { return TheTable<InstallerProductData>(); }
InstallerProductDefs& GetInstallerProductDefs() { return TheTable<InstallerProductDefs>(); }
Symbols& GetSymbols() { return TheTable<Symbols>(); }

namespace {
// The tables exist before main runs, as the system's static tables always have; the accessors keep
// them safe for static initialisers that run earlier.
[[maybe_unused]] const bool gTablesBuilt = (GetInstallerLocalization(), GetPageLocalization(), GetPageVisuals(),
                                            GetInstallerProductData(), GetInstallerProductDefs(), GetSymbols(), true);
}  // namespace

std::string GetDisplayProductTitle() {
  InstallerProductData& data = GetInstallerProductData();
  // A title that is defined but empty counts as defined here and gives an empty title, unlike the
  // type code below.
  if (data.Contains("OverrideTitle")) return data.Expand("{OverrideTitle}");
  return data.Expand("{DisplayProductName}");
}

std::string GetProductTypeCode() {
  InstallerProductDefs& defs = GetInstallerProductDefs();
  if (defs.Contains("ProductTypeCode")) {
    std::string code = defs.Expand("{ProductTypeCode}");
    if (!code.empty()) return code;
  }
  // If this key is undefined too, the caller receives the literal "{ProductCode}", since this
  // table leaves unknown tokens as written.
  return defs.Expand("{ProductCode}");
}
