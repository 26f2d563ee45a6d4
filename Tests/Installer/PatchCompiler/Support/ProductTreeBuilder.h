// The test side of the patch compiler: an install folder of the product's data layout, built in a
// temporary folder at a chosen layout level, add-on level and set of locales, with data archives made
// by the project's own archive writer, loose files, and the game's application bundle with an
// Info.plist of a given version. Used by the tests and the fuzz targets.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace PatchCompilerTest {

struct ArchiveFile {
  std::string name;
  std::string data;
  uint32_t flags = 0;  // SFileCreateFile flags: 0 stores the bytes as they are
  // The methods a compressed file's blocks are tried with (the shortest result is kept); empty: the
  // archive's default (zlib).
  std::vector<uint16_t> compression = {};
};

// Writes a new archive of the files with the archive library's writer (params null: the defaults).
inline bool WriteArchive(const std::string& path, const std::vector<ArchiveFile>& files,
                         const CreateArchiveParams* params = nullptr) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  CreateArchiveParams defaults;
  InitCreateArchiveParams(&defaults);
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, params != nullptr ? params : &defaults)) return false;
  bool ok = true;
  const uint16_t defaultCompression = System_SComp::MakeListEntry(System_SComp::kMethodZlib);
  for (const ArchiveFile& file : files) {
    IOUnit* unit = nullptr;
    // A writer takes the archive's compression list when it is made.
    ok = ok && (file.compression.empty()
                    ? SFileSetCompressionList(archive, 1, &defaultCompression)
                    : SFileSetCompressionList(archive, uint32_t(file.compression.size()), file.compression.data()));
    ok = ok && SFileCreateFile(archive, file.name.c_str(), uint32_t(file.data.size()), file.flags, &unit);
    ok = ok && (file.data.empty() || SFileWriteFile(unit, file.data.data(), uint32_t(file.data.size())));
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  }
  return SFileCloseArchive(archive) && ok;
}

struct ProductTreeOptions {
  int level = 1;                     // data layout level 1 to 4
  int addOnLevel = 0;                // add-on generations 0 to 3
  std::vector<std::string> locales;  // locale archives "Data\<c>\locale-<c>.VKA" (level 2 and up)
  std::string appVersion;            // the game bundle's four-part version; empty: no bundle
};

class ProductTree {
 public:
  explicit ProductTree(std::string root) : root_(std::move(root)) {}

  // The install folder's native path, ending with '/'.
  const std::string& Root() const { return root_; }
  // The install folder in installer form, ending with '\\'.
  std::string InstallPath() const { return ToInstallerPath(root_); }
  std::string At(const std::string& relative) const { return root_ + ToNativePath(relative); }

  bool Build(const ProductTreeOptions& options) {
    bool ok = true;
    if (options.level == 1) {
      for (const char* name : {"pyxa", "quilmar", "marlosk", "sarnex", "jorvel", "lettrin", "cowlith", "murmet", "qeltab"}) {
        ok = AddArchive(std::string("Data\\") + name + ".VKA") && ok;
      }
    }
    if (options.level >= 2) ok = AddArchive("Data\\tessar.VKA") && ok;
    if (options.level >= 3) ok = AddArchive("Data\\tessar-2.VKA") && ok;
    if (options.level >= 4) ok = AddArchive("Data\\tessar-3.VKA") && ok;
    if (options.addOnLevel >= 1) ok = AddArchive("Data\\ambrel.VKA") && ok;
    if (options.addOnLevel >= 2) ok = AddArchive("Data\\duskmere.VKA") && ok;
    if (options.addOnLevel >= 3) ok = AddArchive("Data\\ambrel3.VKA") && ok;
    for (const std::string& code : options.locales) {
      ok = AddArchive("Data\\" + code + "\\locale-" + code + ".VKA") && ok;
      if (options.level >= 2) ok = AddArchive("Data\\" + code + "\\murmet-" + code + ".VKA") && ok;
    }
    if (!options.appVersion.empty()) ok = AddBundle("Lands of Farreach.app", options.appVersion) && ok;
    return ok;
  }

  // An archive below the install folder; without files it holds one small text named after it.
  bool AddArchive(const std::string& relative, std::vector<ArchiveFile> files = {}) {
    if (files.empty()) files.push_back({"readme.txt", "archive " + relative, 0});
    return WriteArchive(At(relative), files);
  }

  bool AddFile(const std::string& relative, const std::string& data) {
    const std::string path = At(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << data;
    return bool(out);
  }

  // An application bundle whose Info.plist carries the version in the maker's and the standard key.
  bool AddBundle(const std::string& relative, const std::string& version) {
    return AddFile(relative + "/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "\t<key>KestruneFileVersion</key>\n\t<string>" + version + "</string>\n"
                   "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n"
                   "</dict>\n</plist>\n");
  }

 private:
  std::string root_;
};

}  // namespace PatchCompilerTest
