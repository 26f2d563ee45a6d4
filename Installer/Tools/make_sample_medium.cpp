// Writes the sample install medium with the project's own archive writer, and checks an install of it.
//
//   make_sample_medium <folder> [--streamed transport|plain]
//                                               writes <folder>/medium/, <folder>/sources/ and the
//                                               streamed medium (below)
//   make_sample_medium --small <folder>         the same with a few files of each kind (quick installs)
//   make_sample_medium --check <folder> <dest>  compares the install in <dest> with <folder>/sources/ (or
//                                               <folder>/payload/ for the payload, large-file and files
//                                               media, counting the entries whose stored form is the
//                                               medium's)
//   make_sample_medium --manifest <folder> <url>
//                                               writes <folder>/streamed/Installer.mfil, which streams
//                                               the archive in <folder>/server/ from the server at <url>
//   make_sample_medium --service <folder> <url>
//                                               makes the streamed medium one whose manifest start-up
//                                               builds: its product data names the version service at
//                                               <url>version, and server/ gets the server configuration
//                                               and the manifest that service leads to (below)
//   make_sample_medium --payload <folder> <MiB> stored|compressed [file|vka [raw|vkacopy]]
//                      [--streamed transport|plain]
//                                               writes a medium of a few thousand files for the install
//                                               benchmarks, installed as loose files (the default) or
//                                               into an archive, by plain repacks (the default) or block
//                                               copies
//   make_sample_medium --large <folder> <MiB> stored|compressed file|vka [count] [raw|copypatch|patch|ogg|cpog]
//                      [--streamed transport|plain]
//                                               writes a medium of one (or count) large files of MiB MiB
//                                               beside a few small ones,
//                                               installed as loose files or into an archive (the memory
//                                               benchmark), by plain repacks, copy-patches or binary
//                                               patches of an old version, or as WAV files decoded
//                                               from Ogg Vorbis ("ogg", MiB the WAV file's size; "cpog"
//                                               the same Ogg file carried by a "CPOG" patch)
//   make_sample_medium --files <folder> <sector bytes> stored|compressed <kind>:<bytes>...
//                                               writes a medium of files of exact sizes and kinds (random,
//                                               text or zeros) in sectors of the size given, installed as
//                                               loose files, into an archive by the pass-through and into
//                                               another by block copies (the size sweeps)
//   make_sample_medium --bench <folder> <sector bytes>
//                                               writes the block-copy benchmark's medium: 6,000 files of the
//                                               payload's mix and four of 200 MiB (noise and text),
//                                               compressed in sectors of the size given, installed into an
//                                               archive by block copies
//   make_sample_medium --help                   prints the usage (unknown options print it too, and
//                                               write nothing)
//
// The medium: "lof-final.VKA", the bootstrap archive with the symbol tables (the product's own texts;
// the installer's come with its bundle) and the file list under "InstallCD\Unpack\", and "SampleData.VKA", the data archive of a few thousand files of mixed data
// (text, repetitive and random bytes, empty files, and a few media files stored uncompressed, as
// already compressed data is). The file list installs, in two passes, the data
// files into "Data.VKA" and the second pass's files into "Update.VKA" below the install folder, and
// makes the folders "Saves" and "Saves/Profiles"; the
// files of the product's locale only when its locale condition is set, and one group of files under a
// condition nobody sets (never installed). A third pass, the patch pass, writes loose files: it applies a
// binary patch ("PTCH" with BSDIFF40 data) to a base text from the data archive and installs the result
// as "Docs/ReadMe.txt", and copies a second file as it is.
//
// sources/ holds every installed file as it must read from the installed archives
// ("<archive>/<entry name with '/'>"), sources/loose/ the loose files as they must read in the install
// folder, and sources/never.lst the entries that must be missing.
//
// The streamed medium: streamed/ holds the same bootstrap archive but not the data archive, which a
// server holds in server/ in the transport layout (blocks with their MD5 digests, cut into parts) or,
// with "--streamed plain", as it is. The payload and large-file media get one with "--streamed".
// "--manifest" names the server once it runs (its port is known only then), and pins what it may
// serve: the manifest gives the digest of each 16 KiB chunk of the medium's archive, and the installer
// takes no other bytes. scripts/serve_sample.sh starts nginx for it.
// "--service" makes the streamed medium a product's that names no manifest but its version service
// ("VRAX" in its product data): start-up posts the product's component records there, and the answer's
// list leads to the server configuration "servers.xml" (the servers of the product) and to the manifest
// "lof-sample-<its MD5>.mfil" on them, which streams the archive in server/ as "--manifest" does but
// unpinned (a downloaded manifest cannot pin).
// server/ gets both, and "version.xml", what the version service answers (a server that runs the
// service sends it to the POST of the records).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Kestrune/Streaming/ChunkDigests.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDataFileCount = 3000;
constexpr int kLocaleFileCount = 40;
constexpr int kNeverFileCount = 20;
constexpr int kUpdateFileCount = 60;
// The data archive's transport layout on the server: one digest per 16 KiB block (the streaming
// engine's chunk), parts of 4 MiB of data.
constexpr int32_t kTransportBlock = 16384;
constexpr int32_t kTransportSplit = 4 * 1024 * 1024;
constexpr int kMediaFileCount = 8;

struct Entry {
  std::string name;  // archive name, '\\' separators
  std::string data;
  uint32_t flags = System_Vekka::kFileCompress;  // 0: stored as it is
};

// A small deterministic generator, so every run writes the same medium.
uint32_t gState = 0x2545F491u;
uint32_t Next() {
  gState ^= gState << 13;
  gState ^= gState >> 17;
  gState ^= gState << 5;
  return gState;
}

std::string MakeData(int index) {
  std::string data;
  switch (index % 5) {
    case 0: {  // text
      std::ostringstream text;
      for (int line = 0; line < 1 + index % 40; ++line) text << "Sample line " << line << " of file " << index << "\r\n";
      data = text.str();
      break;
    }
    case 1:  // repetitive bytes
      data.assign(static_cast<size_t>(512 + (index * 37) % 9000), static_cast<char>('A' + index % 26));
      break;
    case 2: {  // random bytes
      const size_t size = static_cast<size_t>(64 + (index * 131) % 6000);
      for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(Next() & 0xFF));
      break;
    }
    case 3:  // empty
      break;
    default: {  // a table of numbers
      for (int i = 0; i < 200 + index % 300; ++i) {
        const uint32_t value = static_cast<uint32_t>(i * index);
        data.append(reinterpret_cast<const char*>(&value), sizeof value);
      }
      break;
    }
  }
  return data;
}

// The sector size of the archives the installer makes for its targets (a new archive's default): the
// medium's entries are kept in sectors of that size, so the installer copies their stored blocks as they
// are (a block copy takes sectors of one size only) instead of decoding and compressing them again.
const uint32_t kTargetSectorSize = CreateArchiveParams{}.sectorSize;

CreateArchiveParams SectorParams(uint32_t sectorSize) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.sectorSize = sectorSize;
  return params;
}

bool WriteArchive(const fs::path& path, const std::vector<Entry>& entries) {
  fs::remove(path);
  ArchiveHandle archive = 0;
  const CreateArchiveParams params = SectorParams(kTargetSectorSize);
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) {
    fprintf(stderr, "make_sample_medium: cannot create %s\n", path.c_str());
    return false;
  }
  bool ok = true;
  for (const Entry& entry : entries) {
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, entry.name.c_str(), static_cast<uint32_t>(entry.data.size()), entry.flags, &unit);
    ok = ok && (entry.data.empty() ||
                SFileWriteFile(unit, entry.data.data(), static_cast<uint32_t>(entry.data.size())));
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
    if (!ok) {
      fprintf(stderr, "make_sample_medium: cannot write %s into %s\n", entry.name.c_str(), path.c_str());
      break;
    }
  }
  return SFileCloseArchive(archive) && ok;
}

std::string SlashName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

bool WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

std::string RepackLines(const std::vector<Entry>& entries, const char* indent) {
  std::string lines;
  for (const Entry& entry : entries) {
    lines += std::string(indent) + "<repack type=\"raw\" from=\"" + entry.name + "\" to=\"" + entry.name + "\" size=\"" +
             std::to_string(entry.data.size()) + "\"/>\n";
  }
  return lines;
}

// How a server holds a streamed archive: in the transport layout (16 KiB blocks, each followed by its
// MD5 in hex, cut into parts "<name>.0", "<name>.1", ...) or plainly, the archive as it is.
enum class Layout { kNone, kTransport, kPlain };

// Writes one part of the transport layout: the blocks of data with their digests.
bool WriteTransportPart(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  for (size_t at = 0; at < data.size() && out; at += kTransportBlock) {
    const std::string block = data.substr(at, kTransportBlock);
    out << block << StreamingTest::HexMD5(block);
  }
  return static_cast<bool>(out.flush());
}

// streamed/ with the bootstrap archive, server/ with the data archive archiveName in the layout given.
// The archive is read in parts, so a large one is never held whole.
bool WriteStreamedMedium(const fs::path& folder, const std::string& archiveName, Layout layout) {
  const fs::path streamed = folder / "streamed";
  const fs::path server = folder / "server";
  std::error_code ignored;
  fs::remove_all(server, ignored);
  fs::remove_all(streamed, ignored);
  fs::create_directories(streamed);
  fs::create_directories(server);
  fs::copy_file(folder / "medium" / "lof-final.VKA", streamed / "lof-final.VKA", fs::copy_options::overwrite_existing,
                ignored);
  if (ignored) {
    fprintf(stderr, "make_sample_medium: cannot write %s\n", (streamed / "lof-final.VKA").c_str());
    return false;
  }
  const fs::path archive = folder / "medium" / archiveName;
  if (layout == Layout::kPlain) {
    fs::copy_file(archive, server / archiveName, fs::copy_options::overwrite_existing, ignored);
    if (ignored) fprintf(stderr, "make_sample_medium: cannot write %s\n", (server / archiveName).c_str());
    return !ignored;
  }
  std::ifstream in(archive, std::ios::binary);
  std::string part(kTransportSplit, '\0');
  bool ok = static_cast<bool>(in);
  for (int k = 0; ok; ++k) {
    in.read(part.data(), kTransportSplit);
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    ok = WriteTransportPart(server / (archiveName + "." + std::to_string(k)), part.substr(0, got));
  }
  if (!ok || in.bad()) fprintf(stderr, "make_sample_medium: cannot write the parts of %s into %s\n", archive.c_str(), server.c_str());
  return ok && !in.bad();
}

// What "--service" adds to server/ beside the archive.
bool IsServiceDocument(const std::string& name) {
  const auto endsWith = [&name](const char* end) {
    const size_t n = strlen(end);
    return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
  };
  return endsWith(".xml") || endsWith(".mfil");
}

// The streamed archive that server/ holds and its layout, from the files there ("<name>.0" and on, or
// one file as it is).
bool FindServedArchive(const fs::path& server, std::string& archiveName, Layout& layout) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(server, error)) {
    const std::string name = item.path().filename().string();
    if (item.is_regular_file() && !IsServiceDocument(name)) names.push_back(name);
  }
  for (const std::string& name : names) {
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".0") == 0) {
      archiveName = name.substr(0, name.size() - 2);
      layout = Layout::kTransport;
      return true;
    }
  }
  if (names.size() != 1) return false;
  archiveName = names[0];
  layout = Layout::kPlain;
  return true;
}

// What the medium pins of the streamed archive: the digests of its 16 KiB chunks, read in parts.
bool ChunkDigestsOf(const fs::path& archive, std::string& digests) {
  std::ifstream in(archive, std::ios::binary);
  std::string part(kTransportSplit, '\0');
  digests.clear();
  while (in) {
    in.read(part.data(), kTransportSplit);
    const size_t got = static_cast<size_t>(in.gcount());
    if (got > 0) digests += Kestrune::Streaming::ChunkDigestsText(std::string_view(part.data(), got));
  }
  return !in.bad() && !digests.empty();
}

// The streamed medium's manifest: one server, the archive that server/ holds, in its layout, pinned by
// the digests of the medium's archive unless pins is clear. False (said) when the folder holds no
// streamed medium.
bool ManifestText(const fs::path& folder, const std::string& url, std::string& manifest, bool pins = true) {
  std::string archiveName;
  Layout layout = Layout::kNone;
  std::error_code error;
  if (!fs::is_directory(folder / "streamed") || !FindServedArchive(folder / "server", archiveName, layout)) {
    fprintf(stderr, "make_sample_medium: %s holds no streamed medium\n", folder.c_str());
    return false;
  }
  const uintmax_t size = fs::file_size(folder / "medium" / archiveName, error);
  if (error) {
    fprintf(stderr, "make_sample_medium: %s is missing\n", (folder / "medium" / archiveName).c_str());
    return false;
  }
  std::string digests;
  if (!ChunkDigestsOf(folder / "medium" / archiveName, digests)) {
    fprintf(stderr, "make_sample_medium: cannot read %s\n", (folder / "medium" / archiveName).c_str());
    return false;
  }
  const bool transport = layout == Layout::kTransport;
  manifest = StreamingTest::VersionTwoManifest(
      url, "", {{archiveName, archiveName, static_cast<int64_t>(size), transport ? archiveName : ""}},
      transport ? std::vector<StreamingTest::ManifestTransport>{{archiveName, kTransportBlock, kTransportSplit}}
                : std::vector<StreamingTest::ManifestTransport>{});
  const std::string entry = "file=" + archiveName + "\r\n";
  if (pins) manifest.insert(manifest.find(entry) + entry.size(), "\tchunkdigests=" + digests + "\r\n");
  return true;
}

// A server's location as manifests give it: with its last '/'.
std::string Location(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

int WriteManifest(const fs::path& folder, const std::string& url) {
  std::string manifest;
  if (!ManifestText(folder, Location(url), manifest)) return 1;
  if (!WriteFile(folder / "streamed" / "Installer.mfil", manifest)) {
    fprintf(stderr, "make_sample_medium: cannot write %s\n", (folder / "streamed" / "Installer.mfil").c_str());
    return 1;
  }
  return 0;
}

// The bootstrap archive "lof-final.VKA": the product's texts and data and the file list.
bool WriteBootstrap(const fs::path& medium, const std::string& fileList, const std::string& moreProductData = "") {
  const std::string localization =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\n"
      "InstallSuccessful The sample product was installed.\n"
      "ContactTechSupport The sample product has no support line: see Docs/ReadMe.txt in its folder.\n"
      "GameNotFoundBody The sample product could not be found. Click Browse to show where it is installed.\n"
      "</localization>\n";
  const std::string productData =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\n"
      "ProductName Sample Product\nDisplayProductName Sample Product\nProductLocaleCode enUS\n"
      "LanguageCode enUS\nAutostartInstall 1\nAppendToInstallLocation Sample Product\n" +
      moreProductData + "</product_data>\n";
  const std::vector<Entry> bootstrap = {
      {"InstallCD\\Unpack\\Localization.xml", localization},
      {"InstallCD\\Unpack\\ProductData.xml", productData},
      {"InstallCD\\Unpack\\InstallerFileList.xml", fileList},
  };
  return WriteArchive(medium / "lof-final.VKA", bootstrap);
}

// How many files of each kind; the small medium keeps every kind with a few files.
struct FileCounts {
  int data = kDataFileCount;
  int locale = kLocaleFileCount;
  int never = kNeverFileCount;
  int update = kUpdateFileCount;
};
constexpr FileCounts kSmallCounts{60, 4, 2, 6};

int Make(const fs::path& folder, const FileCounts& counts, Layout layout) {
  const fs::path medium = folder / "medium";
  const fs::path sources = folder / "sources";
  std::error_code ignored;
  fs::remove_all(sources, ignored);
  fs::create_directories(medium);
  fs::create_directories(sources);

  std::vector<Entry> data, locale, never, update;
  for (int i = 0; i < counts.data; ++i) {
    char name[128];
    snprintf(name, sizeof name, "Data\\Group%02d\\file%04d.%s", i % 30, i, i % 5 == 0 ? "txt" : "bin");
    data.push_back({name, MakeData(i)});
  }
  for (int i = 0; i < counts.locale; ++i) {
    char name[128];
    snprintf(name, sizeof name, "Locale\\enUS\\text%03d.txt", i);
    locale.push_back({name, "Localised text " + std::to_string(i) + "\r\n"});
  }
  for (int i = 0; i < counts.never; ++i) {
    char name[128];
    snprintf(name, sizeof name, "Optional\\extra%03d.bin", i);
    never.push_back({name, MakeData(i + 7)});
  }
  // Already compressed media (sounds, images) are stored as they are.
  for (int i = 0; i < kMediaFileCount; ++i) {
    char name[128];
    snprintf(name, sizeof name, "Media\\clip%02d.ogg", i);
    std::string bytes;
    for (size_t n = 0; n < static_cast<size_t>(8192 + 4099 * i); ++n) bytes.push_back(static_cast<char>(Next() & 0xFF));
    data.push_back({name, bytes, 0});
  }
  for (int i = 0; i < counts.update; ++i) {
    char name[128];
    snprintf(name, sizeof name, "Update\\part%03d.bin", i);
    update.push_back({name, MakeData(i + 11) + "update"});
  }

  // The patch pass: version 2 of a text made from version 1 by a patch of our own writer (one control
  // triple: add the whole old file, with a difference that changes some of its bytes, and copy a tail).
  std::string readmeV1;
  for (int line = 0; line < 80; ++line) readmeV1 += "Sample Product read-me, version 1, line " + std::to_string(line) + "\r\n";
  std::string readmeV2 = readmeV1;
  for (size_t at = readmeV2.find("version 1"); at != std::string::npos; at = readmeV2.find("version 1", at + 1))
    readmeV2[at + 8] = '2';
  const std::string tail = "What is new in version 2: the patch pass.\r\n";
  readmeV2 += tail;
  const PatchWriter::Bytes oldBytes(readmeV1.begin(), readmeV1.end());
  const PatchWriter::Bytes newBytes(readmeV2.begin(), readmeV2.end());
  PatchWriter::Bytes difference(oldBytes.size());
  for (size_t i = 0; i < oldBytes.size(); ++i) difference[i] = static_cast<uint8_t>(newBytes[i] - oldBytes[i]);
  const PatchWriter::Bytes extra(tail.begin(), tail.end());
  const PatchWriter::Bytes bsdiff = PatchWriter::MakeBsdiff(
      {{static_cast<int64_t>(oldBytes.size()), static_cast<int64_t>(extra.size()), 0}}, difference, extra,
      static_cast<uint32_t>(newBytes.size()));
  const PatchWriter::Bytes patch = PatchWriter::MakePtch(Kestrune::Patch::kTagBSDP, bsdiff, oldBytes, newBytes);
  const Entry readmeBase{"Patch\\ReadMe.base", readmeV1};
  const Entry readmePatch{"Patch\\ReadMe.1to2", std::string(patch.begin(), patch.end())};
  const Entry license{"Patch\\License.txt", "Sample Product licence text.\r\n"};

  std::vector<Entry> all = data;
  all.push_back(readmeBase);
  all.push_back(readmePatch);
  all.push_back(license);
  all.insert(all.end(), locale.begin(), locale.end());
  all.insert(all.end(), never.begin(), never.end());
  all.insert(all.end(), update.begin(), update.end());
  if (!WriteArchive(medium / "SampleData.VKA", all)) return 1;

  const std::string fileList =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<multipass_install>\n"
      "  <pass>\n"
      "    <target location=\"user\">\n"
      "      <create_folder path=\"Saves\"/>\n"
      "      <create_folder path=\"Saves\\Profiles\"/>\n"
      "      <archive origin=\"installer\" path=\"SampleData.VKA\">\n"
      "        <repack_into type=\"vka\" container=\"Data.VKA\">\n" +
      RepackLines(data, "          ") +
      "          <if true_condition=\"enUS\">\n" + RepackLines(locale, "            ") +
      "          </if>\n"
      "          <if true_condition=\"SampleNeverSet\">\n" + RepackLines(never, "            ") +
      "          </if>\n"
      "        </repack_into>\n"
      "      </archive>\n"
      "    </target>\n"
      "  </pass>\n"
      "  <pass>\n"
      "    <target location=\"user\">\n"
      "      <archive origin=\"installer\" path=\"SampleData.VKA\">\n"
      "        <repack_into type=\"vka\" container=\"Update.VKA\">\n" +
      RepackLines(update, "          ") +
      "        </repack_into>\n"
      "      </archive>\n"
      "    </target>\n"
      "  </pass>\n"
      "  <pass>\n"
      "    <target location=\"user\">\n"
      "      <archive origin=\"installer\" path=\"SampleData.VKA\" channel=\"0\">\n"
      "        <repack_into type=\"file\">\n"
      "          <repack type=\"patch\" input0=\"" + readmeBase.name + "\" input1=\"" + readmePatch.name +
      "\" to=\"Docs\\ReadMe.txt\" size=\"" + std::to_string(readmeV2.size()) + "\"/>\n"
      "          <repack type=\"raw\" from=\"" + license.name + "\" to=\"Docs\\License.txt\" size=\"" +
      std::to_string(license.data.size()) + "\"/>\n"
      "        </repack_into>\n"
      "      </archive>\n"
      "    </target>\n"
      "  </pass>\n"
      "</multipass_install>\n";
  if (!WriteBootstrap(medium, fileList)) return 1;
  if (!WriteStreamedMedium(folder, "SampleData.VKA", layout)) return 1;

  for (const Entry& entry : data) WriteFile(sources / "Data.VKA" / SlashName(entry.name), entry.data);
  for (const Entry& entry : locale) WriteFile(sources / "Data.VKA" / SlashName(entry.name), entry.data);
  for (const Entry& entry : update) WriteFile(sources / "Update.VKA" / SlashName(entry.name), entry.data);
  WriteFile(sources / "loose" / "Docs" / "ReadMe.txt", readmeV2);
  WriteFile(sources / "loose" / "Docs" / "License.txt", license.data);
  std::string neverList;
  for (const Entry& entry : never) neverList += "Data.VKA/" + entry.name + "\n";
  WriteFile(sources / "never.lst", neverList);
  printf("sample medium: %zu files in %s\n", all.size(), (medium / "SampleData.VKA").c_str());
  return 0;
}

bool ReadEntry(ArchiveHandle archive, const std::string& name, std::string& out) {
  IOUnit* unit = nullptr;
  if (SFileOpenFile(archive, name.c_str(), 0, &unit) == 0 || unit == nullptr) return false;
  const uint64_t size = SFileGetFileSize(unit);
  out.assign(static_cast<size_t>(size), '\0');
  // In pieces, as the installer reads: a file may be as long as the format allows.
  bool ok = true;
  for (uint64_t at = 0; ok && at < size;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size - at, 64u << 20));
    uint32_t got = 0;
    ok = SFileReadFile(unit, out.data() + at, piece, &got) && got == piece;
    at += piece;
  }
  IOUnit::Release(unit);
  return ok;
}

// The streamed medium of a product whose manifest is built at start-up from what its version service at
// <url>version answers: the bootstrap archive's product data names the service ("VRAX") and the medium
// has no manifest of its own; server/ gets the server configuration, the manifest it leads to and the
// service's answer (see the top of this file).
int WriteService(const fs::path& folder, const std::string& url) {
  const std::string location = Location(url);
  // Unpinned: what a downloaded manifest says has no say in what is taken from the servers.
  std::string manifest;
  if (!ManifestText(folder, location, manifest, false)) return 1;
  const fs::path bootstrap = folder / "medium" / "lof-final.VKA";
  ArchiveHandle archive = 0;
  std::string fileList;
  const bool read = SFileOpenArchive(bootstrap.c_str(), 0, 0, &archive) &&
                    ReadEntry(archive, "InstallCD\\Unpack\\InstallerFileList.xml", fileList);
  if (archive != 0) SFileCloseArchive(archive);
  if (!read) {
    fprintf(stderr, "make_sample_medium: cannot read the file list of %s\n", bootstrap.c_str());
    return 1;
  }
  // The manifest's name carries its MD5, which the installer checks the download against.
  const std::string md5 = StreamingTest::HexMD5(manifest);
  const std::string configuration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n<version product=\"LoF\">\n"
                                    "<server id=\"sample\" url=\"" + location + "\"/>\n</version>\n</servers>\n";
  const std::string answer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<versions>\n<record program=\"LoF\" "
                             "component=\"enUS\">" + location + "servers.xml;1;" + md5 + ";sample</record>\n</versions>\n";
  std::error_code ignored;
  fs::remove(folder / "streamed" / "Installer.mfil", ignored);
  const fs::path server = folder / "server";
  // The manifest of an earlier run of the tool (another server) goes.
  std::vector<fs::path> earlier;
  for (const auto& item : fs::directory_iterator(server, ignored)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("lof-sample-", 0) == 0 && IsServiceDocument(name)) earlier.push_back(item.path());
  }
  for (const fs::path& path : earlier) fs::remove(path, ignored);
  if (!WriteBootstrap(folder / "streamed", fileList, "VRAX " + location + "version\n") ||
      !WriteFile(server / "servers.xml", configuration) || !WriteFile(server / ("lof-sample-" + md5 + ".mfil"), manifest) ||
      !WriteFile(server / "version.xml", answer)) {
    fprintf(stderr, "make_sample_medium: cannot write the service's medium into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}

int Check(const fs::path& folder, const fs::path& destination) {
  const fs::path sources = folder / "sources";
  int checked = 0;
  int failures = 0;
  for (const char* archiveName : {"Data.VKA", "Update.VKA"}) {
    ArchiveHandle archive = 0;
    const fs::path archivePath = destination / archiveName;
    if (!SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) {
      fprintf(stderr, "check: %s is missing or not an archive\n", archivePath.c_str());
      return 1;
    }
    for (const auto& item : fs::recursive_directory_iterator(sources / archiveName)) {
      if (!item.is_regular_file()) continue;
      std::string name = fs::relative(item.path(), sources / archiveName).string();
      for (char& c : name) {
        if (c == '/') c = '\\';
      }
      std::ifstream in(item.path(), std::ios::binary);
      std::stringstream expected;
      expected << in.rdbuf();
      std::string actual;
      if (!ReadEntry(archive, name, actual)) {
        fprintf(stderr, "check: %s is missing from %s\n", name.c_str(), archiveName);
        ++failures;
      } else if (actual != expected.str()) {
        fprintf(stderr, "check: %s in %s differs from its source\n", name.c_str(), archiveName);
        ++failures;
      }
      ++checked;
    }
    if (std::string(archiveName) == "Data.VKA") {
      std::ifstream never(sources / "never.lst");
      std::string line;
      while (std::getline(never, line)) {
        const std::string name = line.substr(line.find('/') + 1);
        if (SFileFindFile(archive, name.c_str(), 0, nullptr) != 0) {
          fprintf(stderr, "check: %s was installed although its condition is not set\n", name.c_str());
          ++failures;
        }
      }
    }
    SFileCloseArchive(archive);
  }
  // The loose files of the patch pass.
  if (fs::is_directory(sources / "loose")) {
    for (const auto& item : fs::recursive_directory_iterator(sources / "loose")) {
      if (!item.is_regular_file()) continue;
      const fs::path relative = fs::relative(item.path(), sources / "loose");
      std::ifstream want(item.path(), std::ios::binary), have(destination / relative, std::ios::binary);
      std::stringstream expected, actual;
      expected << want.rdbuf();
      if (have) actual << have.rdbuf();
      if (!have) {
        fprintf(stderr, "check: %s is missing from the install folder\n", relative.c_str());
        ++failures;
      } else if (actual.str() != expected.str()) {
        fprintf(stderr, "check: %s differs from its source\n", relative.c_str());
        ++failures;
      }
      ++checked;
    }
  }
  // The folders the file list creates.
  for (const char* folder : {"Saves", "Saves/Profiles"}) {
    if (!fs::is_directory(destination / folder)) {
      fprintf(stderr, "check: the folder %s was not created\n", folder);
      ++failures;
    }
  }
  printf("check: %d files compared, %d differences\n", checked, failures);
  return failures == 0 && checked > 0 ? 0 : 1;
}

// Text-like bytes (they compress well) or noise (they do not), varied by seed.
void FillPayload(std::string& out, size_t size, uint32_t seed, bool noise) {
  static const char* const kWords[] = {"archive ", "sector ", "install ", "texture ", "model ", "sound ", "\n", "0123 "};
  static const size_t kLengths[] = {8, 7, 8, 8, 6, 6, 1, 5};
  out.resize(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t at = 0; at < size;) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Noise takes the state's bytes from the lowest up, text one of the words.
    const uint8_t bytes[4] = {static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state >> 16),
                              static_cast<uint8_t>(state >> 24)};
    const char* from = noise ? reinterpret_cast<const char*>(bytes) : kWords[state % 8];
    const size_t n = std::min(noise ? size_t{4} : kLengths[state % 8], size - at);
    std::memcpy(&out[at], from, n);
    at += n;
  }
}

// The file list of the benchmark media: one pass of repacks from "PayloadData.VKA" into the scope given.
std::string PayloadFileList(const std::string& scope, const std::string& repacks) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<multipass_install>\n"
         "  <pass>\n"
         "    <target location=\"user\">\n"
         "      <archive origin=\"installer\" path=\"PayloadData.VKA\">\n"
         "        " + scope + "\n" + repacks +
         "        </repack_into>\n"
         "      </archive>\n"
         "    </target>\n"
         "  </pass>\n"
         "</multipass_install>\n";
}

// Empties <folder>/medium/ and <folder>/payload/ and creates the medium's "PayloadData.VKA" with sectors
// of sectorSize bytes (0 when it cannot).
ArchiveHandle StartPayloadMedium(const fs::path& folder, uint32_t sectorSize = kTargetSectorSize) {
  std::error_code ignored;
  fs::remove_all(folder / "medium", ignored);
  fs::remove_all(folder / "payload", ignored);
  fs::create_directories(folder / "medium");
  const fs::path archivePath = folder / "medium" / "PayloadData.VKA";
  ArchiveHandle archive = 0;
  const CreateArchiveParams params = SectorParams(sectorSize);
  if (!SFileCreateArchive(archivePath.c_str(), 0, 0, &archive, &params)) {
    fprintf(stderr, "make_sample_medium: cannot create %s\n", archivePath.c_str());
    return 0;
  }
  return archive;
}

// Writes a file of size bytes as name into the archive (with the flags given) and as copy, in pieces of
// 4 MiB that fill(bytes, length, piece) makes, so a large file is never held whole.
template <typename Fill>
bool WriteInPieces(ArchiveHandle archive, const std::string& name, uint64_t size, uint32_t flags, const fs::path& copy,
                   bool zeros, Fill fill) {
  IOUnit* unit = nullptr;
  bool ok = SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(size), flags, &unit);
  std::error_code ignored;
  fs::create_directories(copy.parent_path(), ignored);
  std::ofstream out(copy, std::ios::binary);
  std::string data;
  constexpr uint64_t kPiece = 4u << 20;
  for (uint64_t at = 0, piece = 0; ok && at < size; at += data.size(), ++piece) {
    fill(data, static_cast<size_t>(std::min(kPiece, size - at)), piece);
    ok = SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())) &&
         (zeros || out.write(data.data(), static_cast<std::streamsize>(data.size())).good());
  }
  if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  ok = ok && out.flush().good();
  out.close();
  // Zeros are kept as a sparse copy: files up to the format's limit cost no disk.
  std::error_code sized;
  if (ok && zeros) fs::resize_file(copy, size, sized);
  return ok && !sized;
}

// A medium whose one pass installs a payload of files (a third of them noise, the rest text-like) through
// plain repacks or block copies (converter "raw" or "vkacopy"), as loose files or into "Payload.VKA":
// <folder>/medium/ with "PayloadData.VKA", its entries stored as they are or compressed, and
// <folder>/payload/, the same files as loose files must read.
// The shape of a payload medium beyond its size: how its files are installed, its sector size, at most how
// many small files it holds (0: as many as its MiB take), and how many files of 200 MiB follow them
// (noise and text-like in turn).
struct PayloadShape {
  bool intoArchive = false;
  const char* converter = "raw";
  uint32_t sectorSize = kTargetSectorSize;
  uint32_t files = 0;
  uint32_t largeFiles = 0;
};

int MakePayload(const fs::path& folder, uint64_t mib, bool compressed, const PayloadShape& shape) {
  static const size_t kSizes[] = {4096, 70000, 150000, 300000, 20000, 500, 65536, 1u << 20, 12000, 90000};
  const fs::path medium = folder / "medium";
  const fs::path payload = folder / "payload";
  const ArchiveHandle archive = StartPayloadMedium(folder, shape.sectorSize);
  if (archive == 0) return 1;
  const char* const converter = shape.converter;
  std::string repacks, data;
  uint64_t total = 0;
  bool ok = true;
  int count = 0;
  for (uint32_t i = 0; total < (mib << 20) && (shape.files == 0 || i < shape.files) && ok; ++i, ++count) {
    const size_t size = kSizes[i % 10];
    const bool noise = i % 3 == 1;
    char name[128];
    snprintf(name, sizeof name, "Payload\\Folder%02u\\file%05u.%s", i % 20, i, noise ? "ogg" : "txt");
    FillPayload(data, size, i, noise);
    IOUnit* unit = nullptr;
    ok = SFileCreateFile(archive, name, static_cast<uint32_t>(size), compressed ? System_Vekka::kFileCompress : 0, &unit) &&
         SFileWriteFile(unit, data.data(), static_cast<uint32_t>(size));
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
    ok = ok && WriteFile(payload / SlashName(name), data);
    repacks += std::string("          <repack type=\"") + converter + "\" from=\"" + name + "\" to=\"" + name + "\" size=\"" +
               std::to_string(size) + "\"/>\n";
    total += size;
  }
  for (uint32_t i = 0; i < shape.largeFiles && ok; ++i, ++count) {
    constexpr uint64_t kLarge = 200u << 20;
    const bool noise = i % 2 == 0;
    const std::string name = "Payload\\Large\\large" + std::to_string(i) + (noise ? ".bik" : ".dat");
    ok = WriteInPieces(archive, name, kLarge, compressed ? System_Vekka::kFileCompress : 0, payload / SlashName(name), false,
                       [&](std::string& bytes, size_t length, uint64_t piece) {
                         FillPayload(bytes, length, static_cast<uint32_t>(piece * 13 + i), noise);
                       });
    repacks += std::string("          <repack type=\"") + converter + "\" from=\"" + name + "\" to=\"" + name +
               "\" size=\"" + std::to_string(kLarge) + "\"/>\n";
    total += kLarge;
  }
  ok = SFileCloseArchive(archive) && ok;
  const std::string scope =
      shape.intoArchive ? "<repack_into type=\"vka\" container=\"Payload.VKA\">" : "<repack_into type=\"file\">";
  if (!ok || !WriteBootstrap(medium, PayloadFileList(scope, repacks))) {
    fprintf(stderr, "make_sample_medium: cannot write the payload medium in %s\n", medium.c_str());
    return 1;
  }
  printf("payload medium: %d files, %.0f MiB, %s, in %s\n", count, total / 1048576.0, compressed ? "compressed" : "stored",
         medium.c_str());
  return 0;
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return in ? bytes : std::string();
}

// A long sound as the "ogg" converter takes it: an Ogg Vorbis file of about wavBytes bytes of PCM (a
// stereo tone with noise at 44,100 Hz) encoded by the vorbis-tools encoder, and in wav the WAV file it
// installs as, its header and the PCM as the vorbis-tools decoder gives it. Encoding takes a minute or
// two a GiB, so both are kept beside the medium folder (<folder>.sound-<bytes>.ogg and .pcm) for the
// next medium of that size. Empty on failure.
std::string MakeLongOgg(const fs::path& folder, uint64_t wavBytes, std::string& wav) {
  const std::string stem = folder.string() + ".sound-" + std::to_string(wavBytes);
  const fs::path ogg = stem + ".ogg", decoded = stem + ".pcm";
  std::error_code error;
  if (!fs::exists(ogg, error) || !fs::exists(decoded, error)) {
    const std::string encode = "oggenc -Q -r -B 16 -C 2 -R 44100 -q 0 -s 1 -o '" + ogg.string() + "' -";
    FILE* encoder = popen(encode.c_str(), "w");
    if (encoder == nullptr) return {};
    const uint64_t frames = wavBytes / 4;
    std::string pcm(1u << 20, '\0');
    uint32_t noise = 12345;
    bool written = true;
    for (uint64_t i = 0; i < frames && written;) {
      size_t at = 0;
      for (; at < pcm.size() && i < frames; at += 4, ++i) {
        noise = noise * 1103515245u + 12345u;
        const double t = static_cast<double>(i) / 44100.0;
        const int left = static_cast<int>(6000 * std::sin(2 * M_PI * 440 * t)) + static_cast<int>(noise >> 22) - 512;
        const int right = static_cast<int>(5000 * std::sin(2 * M_PI * 659 * t)) + static_cast<int>((noise >> 12) & 1023) - 512;
        const uint16_t samples[2] = {static_cast<uint16_t>(left), static_cast<uint16_t>(right)};
        for (int c = 0; c < 2; ++c) {
          pcm[at + size_t(c) * 2] = static_cast<char>(samples[c]);
          pcm[at + size_t(c) * 2 + 1] = static_cast<char>(samples[c] >> 8);
        }
      }
      written = fwrite(pcm.data(), 1, at, encoder) == at;
    }
    const std::string decode = "oggdec -Q -R -b 16 -e 0 -s 1 -o '" + decoded.string() + "' '" + ogg.string() + "'";
    if (pclose(encoder) != 0 || !written || std::system(decode.c_str()) != 0) {
      fs::remove(ogg, error);
      fs::remove(decoded, error);
      return {};
    }
  }
  const std::string sound = ReadWholeFile(ogg);
  const uint64_t total = fs::file_size(decoded, error);
  if (sound.empty() || error || total + 44 > 0xFFFFFFFFull) return {};
  wav.assign(44, '\0');
  const auto put = [&](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav[at + size_t(i)] = static_cast<char>(value >> (8 * i));
  };
  std::memcpy(&wav[0], "RIFF", 4);
  put(4, static_cast<uint32_t>(total + 36), 4);
  std::memcpy(&wav[8], "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 2, 2);
  put(24, 44100, 4);
  put(28, 44100 * 4, 4);
  put(32, 4, 2);
  put(34, 16, 2);
  std::memcpy(&wav[36], "data", 4);
  put(40, static_cast<uint32_t>(total), 4);
  wav += ReadWholeFile(decoded);
  return sound;
}

// A medium whose one pass installs count large files of MiB MiB each (text-like bytes with runs of
// noise) and ten small ones, as loose files ("file") or into "Payload.VKA" ("vka"): <folder>/medium/, and
// <folder>/payload/ with the files as they must read after the install.
int MakeLarge(const fs::path& folder, uint64_t mib, bool compressed, bool intoArchive, uint32_t count,
              const char* converter) {
  if (mib == 0 || mib >= 4096) {
    fprintf(stderr, "make_sample_medium: the large file takes 1 to 4095 MiB\n");
    return 1;
  }
  const fs::path medium = folder / "medium";
  const fs::path payload = folder / "payload";
  const ArchiveHandle archive = StartPayloadMedium(folder);
  if (archive == 0) return 1;
  const uint32_t flags = compressed ? System_Vekka::kFileCompress : 0;
  std::string repacks, data;
  bool ok = true;
  const auto add = [&](const std::string& name, uint64_t size, bool large) {
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(size), flags, &unit);
    std::ofstream out;
    if (ok) {
      fs::create_directories((payload / SlashName(name)).parent_path());
      out.open(payload / SlashName(name), std::ios::binary);
    }
    // Pieces of 4 MiB, every fourth one noise, so the large file is written without being held whole.
    constexpr uint64_t kPiece = 4u << 20;
    for (uint64_t done = 0, piece = 0; ok && done < size; done += data.size(), ++piece) {
      FillPayload(data, static_cast<size_t>(std::min(kPiece, size - done)), static_cast<uint32_t>(piece * 7 + size),
                  large && piece % 4 == 3);
      ok = SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())) &&
           out.write(data.data(), static_cast<std::streamsize>(data.size())).good();
    }
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
    repacks += std::string("          <repack type=\"") + converter + "\" from=\"" + name + "\" to=\"" + name + "\" size=\"" +
               std::to_string(size) + "\"/>\n";
  };
  // A large file made by a binary patch of an old version: the old one is "<name>.base", the patch (run-
  // length packed BSDIFF40 data, one control triple: the old file with a byte changed in every MiB, and a
  // tail) "<name>.patch"; the installed file is the new version.
  const auto addPatched = [&](const std::string& name, uint64_t size) {
    std::string old;
    for (uint64_t done = 0, piece = 0; done < size; done += data.size(), ++piece) {
      FillPayload(data, static_cast<size_t>(std::min<uint64_t>(4u << 20, size - done)), static_cast<uint32_t>(piece * 7 + size),
                  piece % 4 == 3);
      old += data;
    }
    const std::string tail = "patched\n";
    std::string now = old + tail;
    PatchWriter::Bytes difference(old.size(), 0);
    for (size_t at = 0; at < old.size(); at += 1u << 20) {
      now[at] = static_cast<char>(now[at] + 1);
      difference[at] = 1;
    }
    const PatchWriter::Bytes oldBytes(old.begin(), old.end()), newBytes(now.begin(), now.end());
    const PatchWriter::Bytes patch = PatchWriter::MakePtch(
        Kestrune::Patch::kTagBSD0,
        PatchWriter::EncodeRunLength(PatchWriter::MakeBsdiff({{static_cast<int64_t>(old.size()), static_cast<int64_t>(tail.size()), 0}},
                                                             difference, PatchWriter::Bytes(tail.begin(), tail.end()),
                                                             static_cast<uint32_t>(now.size())),
                                     0),
        oldBytes, newBytes);
    const auto write = [&](const std::string& entry, const void* bytes, size_t length) {
      IOUnit* unit = nullptr;
      ok = ok && SFileCreateFile(archive, entry.c_str(), static_cast<uint32_t>(length), flags, &unit) &&
           SFileWriteFile(unit, bytes, static_cast<uint32_t>(length));
      if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
    };
    write(name + ".base", old.data(), old.size());
    write(name + ".patch", patch.data(), patch.size());
    fs::create_directories((payload / SlashName(name)).parent_path());
    std::ofstream out(payload / SlashName(name), std::ios::binary);
    ok = ok && out.write(now.data(), static_cast<std::streamsize>(now.size())).good();
    repacks += "          <repack type=\"patch\" input0=\"" + name + ".base\" input1=\"" + name + ".patch\" to=\"" + name +
               "\" size=\"" + std::to_string(now.size()) + "\"/>\n";
  };
  // A large sound: "<name>.ogg" in the archive, installed as name (a WAV file of about size bytes); or
  // (asPatch) "<name>.patch", a "CPOG" patch that carries the Ogg file, applied over nothing.
  const auto addSound = [&](const std::string& name, uint64_t size, bool asPatch) {
    std::string wav;
    std::string sound = MakeLongOgg(folder, size, wav);
    if (asPatch && !sound.empty()) {
      const PatchWriter::Bytes patch = PatchWriter::MakePtch(Kestrune::Patch::kTagCPOG, PatchWriter::Bytes(sound.begin(), sound.end()),
                                                             PatchWriter::Bytes(), PatchWriter::Bytes(wav.begin(), wav.end()));
      sound.assign(patch.begin(), patch.end());
    }
    const std::string entry = name + (asPatch ? ".patch" : ".ogg");
    IOUnit* unit = nullptr;
    ok = ok && !sound.empty() && SFileCreateFile(archive, entry.c_str(), static_cast<uint32_t>(sound.size()), flags, &unit) &&
         SFileWriteFile(unit, sound.data(), static_cast<uint32_t>(sound.size()));
    if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
    fs::create_directories((payload / SlashName(name)).parent_path());
    ok = ok && WriteFile(payload / SlashName(name), wav);
    if (asPatch) {
      repacks += "          <repack type=\"patch\" input0=\"" + name + "\" input1=\"" + entry + "\" to=\"" + name +
                 "\" size=\"" + std::to_string(wav.size()) + "\"/>\n";
    } else {
      repacks += "          <repack type=\"ogg\" input0=\"" + entry + "\" to=\"" + name + "\" size=\"" +
                 std::to_string(sound.size()) + "\"/>\n";
    }
  };
  const bool patched = strcmp(converter, "patch") == 0;
  const bool soundPatches = strcmp(converter, "cpog") == 0;
  const bool sounds = strcmp(converter, "ogg") == 0 || soundPatches;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = "Payload\\Large\\large" + (i == 0 ? std::string() : std::to_string(i)) + (sounds ? ".wav" : ".dat");
    if (sounds) {
      addSound(name, mib << 20, soundPatches);
    } else if (patched) {
      addPatched(name, mib << 20);
    } else {
      add(name, mib << 20, true);
    }
  }
  if (patched || sounds) converter = "raw";
  for (uint32_t i = 0; i < 10; ++i) add("Payload\\Small\\small" + std::to_string(i) + ".txt", 20000 + 7919 * i, false);
  ok = SFileCloseArchive(archive) && ok;
  const std::string scope = intoArchive ? "<repack_into type=\"vka\" container=\"Payload.VKA\">" : "<repack_into type=\"file\">";
  if (!ok || !WriteBootstrap(medium, PayloadFileList(scope, repacks))) {
    fprintf(stderr, "make_sample_medium: cannot write the large-file medium in %s\n", medium.c_str());
    return 1;
  }
  printf("large-file medium: %llu MiB, %s, into %s, in %s\n", static_cast<unsigned long long>(mib),
         compressed ? "compressed" : "stored", intoArchive ? "an archive" : "loose files", medium.c_str());
  return 0;
}

const char kUsage[] =
    "usage: make_sample_medium [--small] <folder> [--streamed transport|plain]\n"
    "       make_sample_medium --check <folder> <install folder>\n"
    "       make_sample_medium --manifest <folder> <url>\n"
    "       make_sample_medium --service <folder> <url>\n"
    "       make_sample_medium --payload <folder> <MiB> stored|compressed [file|vka [raw|vkacopy]]\n"
    "                          [--streamed transport|plain]\n"
    "       make_sample_medium --large <folder> <MiB> stored|compressed file|vka [count] [raw|copypatch|patch|ogg|cpog]\n"
    "                          [--streamed transport|plain]\n"
    "       make_sample_medium --files <folder> <sector bytes> stored|compressed [raw|vkacopy] <kind>:<bytes>...\n"
    "                          (kind random, text or zeros)\n"
    "       make_sample_medium --bench <folder> <sector bytes>\n"
    "       make_sample_medium --help\n"
    "\n"
    "Writes the sample product's install medium into <folder>/medium/ and what its install must give into\n"
    "<folder>/sources/ (--small: a few files of each kind), and the streamed medium: <folder>/streamed/\n"
    "without the data archive, which a server serves from <folder>/server/ in the transport layout (16 KiB\n"
    "blocks with their MD5s, in parts) or, with --streamed plain, as it is.\n"
    "--check compares an install with <folder>/sources/.\n"
    "--manifest writes <folder>/streamed/Installer.mfil, which streams the archive in <folder>/server/\n"
    "from the server at <url> (scripts/serve_sample.sh runs it once nginx serves <folder>/server/).\n"
    "--service makes the streamed medium one whose manifest start-up builds: its product data names the\n"
    "version service <url>version, which must answer the POST of the product's records with\n"
    "<folder>/server/version.xml; that answer leads to the server configuration <url>servers.xml and the\n"
    "manifest it names, which <folder>/server/ gets beside the archive.\n"
    "--payload writes a medium of a few thousand files of MiB MiB in all, --large one of count large files\n"
    "of MiB MiB each beside a few small ones, and the files they install into <folder>/payload/; with\n"
    "--streamed also their streamed medium.\n"
    "--files writes a medium of files of exact sizes and kinds in sectors of the size given, installed as\n"
    "loose files, into an archive and by block copies into another (with raw or vkacopy, only into the\n"
    "archive, by that converter), and the files into <folder>/payload/.\n"
    "--bench writes the block-copy benchmark's medium: 6,000 files and four of 200 MiB, compressed in\n"
    "sectors of the size given, copied into an archive.\n";

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

bool ParseCount(const char* text, uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = strtoull(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0;
}

bool OneOf(const std::string& text, std::initializer_list<const char*> choices) {
  for (const char* choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

// A medium of files of exact sizes and kinds ("random", "text" or "zeros", each spec "<kind>:<bytes>")
// in an archive of sectors of sectorSize bytes, stored or compressed: <folder>/medium/, and
// <folder>/payload/ with the files as they must read after the install. Each file is
// "Files\\<kind>-<bytes>.dat" (a spec given twice is one file), written in pieces, never held whole.
// Its file list installs every file three times, in a pass each: as a loose file and into
// "Payload.VKA" by plain repacks (the pass-through), and into "Copies.VKA" by block copies; with a
// converter named ("raw" or "vkacopy"), once, into "Payload.VKA" by that converter alone.
int MakeFiles(const fs::path& folder, uint32_t sectorSize, bool compressed, const std::string& converter,
              const std::vector<std::string>& specs) {
  const ArchiveHandle archive = StartPayloadMedium(folder, sectorSize);
  if (archive == 0) return 1;
  std::string repacks, copies;
  std::vector<std::string> done;
  bool ok = true;
  for (const std::string& spec : specs) {
    const size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    uint64_t size = 0;
    if (colon == std::string::npos || !OneOf(kind, {"random", "text", "zeros"}) ||
        !ParseCount(spec.c_str() + colon + 1, size) || size > 0xFFFFFFFFull) {
      fprintf(stderr, "make_sample_medium: not a file of a kind and a size of at most 4,294,967,295 bytes: %s\n",
              spec.c_str());
      ok = false;
      break;
    }
    const std::string name = "Files\\" + kind + "-" + std::to_string(size) + ".dat";
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    done.push_back(name);
    ok = WriteInPieces(archive, name, size, compressed ? System_Vekka::kFileCompress : 0, folder / "payload" / SlashName(name),
                       kind == "zeros", [&](std::string& bytes, size_t length, uint64_t piece) {
                         if (kind == "zeros") {
                           bytes.assign(length, '\0');
                         } else {
                           FillPayload(bytes, length, static_cast<uint32_t>(size * 31 + piece), kind == "random");
                         }
                       });
    const std::string tail = "\" from=\"" + name + "\" to=\"" + name + "\" size=\"" + std::to_string(size) + "\"/>\n";
    repacks += "          <repack type=\"raw" + tail;
    copies += "          <repack type=\"vkacopy" + tail;
    if (!ok) {
      fprintf(stderr, "make_sample_medium: cannot write %s\n", name.c_str());
      break;
    }
  }
  ok = SFileCloseArchive(archive) && ok;
  const std::string pass = "  <pass>\n    <target location=\"user\">\n      <archive origin=\"installer\" path=\"PayloadData.VKA\">\n";
  const std::string passEnd = "        </repack_into>\n      </archive>\n    </target>\n  </pass>\n";
  const std::string intoPayload = pass + "        <repack_into type=\"vka\" container=\"Payload.VKA\">\n";
  const std::string passes = !converter.empty()
                                 ? intoPayload + (converter == "raw" ? repacks : copies) + passEnd
                                 : pass + "        <repack_into type=\"file\">\n" + repacks + passEnd + intoPayload + repacks + passEnd +
                                       pass + "        <repack_into type=\"vka\" container=\"Copies.VKA\">\n" + copies + passEnd;
  const std::string fileList = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multipass_install>\n" + passes + "</multipass_install>\n";
  if (!ok || !WriteBootstrap(folder / "medium", fileList)) {
    fprintf(stderr, "make_sample_medium: cannot write the medium in %s\n", (folder / "medium").c_str());
    return 1;
  }
  printf("files medium: %zu files, %u-byte sectors, %s, in %s\n", done.size(), sectorSize,
         compressed ? "compressed" : "stored", (folder / "medium").c_str());
  return 0;
}

// The stored form of an archive entry, its bytes as the archive keeps them; false when it is missing.
bool ReadStoredForm(ArchiveHandle archive, const std::string& name, std::string& out) {
  IOUnit* unit = nullptr;
  if (SFileOpenFile(archive, name.c_str(), 0x400, &unit) == 0 || unit == nullptr) return false;
  const uint64_t size = IOUnit::GetCompressedSize(unit);
  out.assign(static_cast<size_t>(size), '\0');
  uint32_t got = 0;
  const bool ok = size == 0 || (SFileReadFile(unit, out.data(), static_cast<uint32_t>(size), &got) && got == size);
  IOUnit::Release(unit);
  return ok;
}

// How an installed copy of a payload file compares with it, read in pieces side by side (a file may be
// as long as the format allows, and is never held whole).
enum class Comparison { kSame, kMissing, kDifferent, kWrongDigests };

// Reads up to length bytes of the next piece of the source into bytes (empty at the end); false on an
// error.
using PieceReader = std::function<bool(std::string& bytes, size_t length)>;

bool SamePieces(std::ifstream& expected, const PieceReader& read, uint64_t size, Kestrune::Hash::MD5Context* md5,
                uint32_t* crc) {
  constexpr size_t kPiece = 64u << 20;
  std::string want, got;
  for (uint64_t at = 0; at < size;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size - at));
    want.resize(length);
    if (!expected.read(want.data(), static_cast<std::streamsize>(length)) || !read(got, length) || got != want) return false;
    if (md5 != nullptr) Kestrune::Hash::MD5Update(md5, got.data(), static_cast<uint32_t>(got.size()));
    if (crc != nullptr) *crc = Kestrune::Hash::CRC32(*crc, got.data(), got.size());
    at += length;
  }
  return true;
}

Comparison CompareLoose(const fs::path& expected, const fs::path& installed) {
  std::error_code error;
  if (!fs::is_regular_file(installed, error)) return Comparison::kMissing;
  const uint64_t size = fs::file_size(expected, error);
  if (error || fs::file_size(installed, error) != size || error) return Comparison::kDifferent;
  std::ifstream want(expected, std::ios::binary), have(installed, std::ios::binary);
  const PieceReader read = [&](std::string& bytes, size_t length) {
    bytes.resize(length);
    return static_cast<bool>(have.read(bytes.data(), static_cast<std::streamsize>(length)));
  };
  return SamePieces(want, read, size, nullptr, nullptr) ? Comparison::kSame : Comparison::kDifferent;
}

// An archive entry against its payload file, and the CRC-32 and MD5 the archive records for it (where
// it records them) against those of its plain bytes.
Comparison CompareEntry(const fs::path& expected, ArchiveHandle archive, const std::string& name) {
  IOUnit* unit = nullptr;
  if (SFileOpenFile(archive, name.c_str(), 0, &unit) == 0 || unit == nullptr || unit->Object() == nullptr) {
    IOUnit::Release(unit);
    return Comparison::kMissing;
  }
  const System_Vekka::VKAFileEntry entry = unit->Object()->entry;
  std::error_code error;
  const uint64_t size = fs::file_size(expected, error);
  std::ifstream want(expected, std::ios::binary);
  const PieceReader read = [&](std::string& bytes, size_t length) {
    bytes.resize(length);
    uint32_t got = 0;
    return SFileReadFile(unit, bytes.data(), static_cast<uint32_t>(length), &got) && got == length;
  };
  Kestrune::Hash::MD5Context context;
  Kestrune::Hash::MD5Init(&context);
  uint32_t crc = 0;
  const bool same = !error && SFileGetFileSize(unit) == size && SamePieces(want, read, size, &context, &crc);
  IOUnit::Release(unit);
  if (!same) return Comparison::kDifferent;
  uint8_t md5[16] = {};
  Kestrune::Hash::MD5Final(&context, md5);
  static const uint8_t kNone[16] = {};
  const bool crcRight = entry.crc == 0 || entry.crc == crc;
  return crcRight && (std::memcmp(entry.md5, kNone, 16) == 0 || std::memcmp(entry.md5, md5, 16) == 0)
             ? Comparison::kSame
             : Comparison::kWrongDigests;
}

// The install of a payload medium (--payload, --large, --files) in destination: each file of
// <folder>/payload/ as a loose file there, when the install made its folder, and as an entry of each of
// "Payload.VKA" and "Copies.VKA" that the install made; for each archive also how many entries keep
// the stored form they have on the medium (their sectors copied as they are). A line for each target.
int CheckPayload(const fs::path& folder, const fs::path& destination) {
  const fs::path payload = folder / "payload";
  std::error_code error;
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(payload, error)) {
    if (item.is_regular_file()) files.push_back(fs::relative(item.path(), payload));
  }
  ArchiveHandle medium = 0;
  const fs::path mediumPath = folder / "medium" / "PayloadData.VKA";
  if (files.empty() || !SFileOpenArchive(mediumPath.c_str(), 0, 0, &medium)) {
    fprintf(stderr, "check: %s holds no payload medium\n", folder.c_str());
    return 1;
  }
  struct Installed {
    const char* name;
    ArchiveHandle archive = 0;
    int differences = 0;
    int keptStored = 0;
  };
  std::vector<Installed> archives;
  int failures = 0;
  for (const char* archiveName : {"Payload.VKA", "Copies.VKA"}) {
    const fs::path installedPath = destination / archiveName;
    if (!fs::exists(installedPath, error)) continue;
    Installed installed{archiveName};
    if (!SFileOpenArchive(installedPath.c_str(), 0, 0, &installed.archive)) {
      fprintf(stderr, "check: %s is not an archive\n", installedPath.c_str());
      ++failures;
      continue;
    }
    archives.push_back(installed);
  }
  // Loose files: the payload's first folder is in the install folder.
  const bool loose = fs::is_directory(destination / *files.front().begin(), error);
  int looseDifferences = 0;
  for (const fs::path& relative : files) {
    const fs::path expected = payload / relative;
    std::string name = relative.string();
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    // The loose copy and each archive's entry are read side by side: a file near the format's largest
    // size takes seconds to read back in each.
    std::future<Comparison> looseComparison =
        std::async(loose ? std::launch::async : std::launch::deferred, [&] {
          return loose ? CompareLoose(expected, destination / relative) : Comparison::kSame;
        });
    std::vector<std::future<Comparison>> entryComparisons;
    for (Installed& installed : archives) {
      entryComparisons.push_back(
          std::async(std::launch::async, [&expected, &installed, &name] { return CompareEntry(expected, installed.archive, name); }));
    }
    const Comparison looseCopy = looseComparison.get();
    if (looseCopy == Comparison::kMissing) {
      fprintf(stderr, "check: %s is missing\n", relative.c_str());
      ++looseDifferences;
    } else if (looseCopy != Comparison::kSame) {
      fprintf(stderr, "check: %s differs from its source\n", relative.c_str());
      ++looseDifferences;
    }
    std::string mediumForm;
    const bool mediumRead = ReadStoredForm(medium, name, mediumForm);
    for (size_t i = 0; i < archives.size(); ++i) {
      Installed& installed = archives[i];
      std::string installedForm;
      const Comparison entry = entryComparisons[i].get();
      if (entry == Comparison::kMissing) {
        fprintf(stderr, "check: %s is missing from %s\n", name.c_str(), installed.name);
        ++installed.differences;
        continue;
      }
      if (entry == Comparison::kDifferent) {
        fprintf(stderr, "check: %s in %s differs from its source\n", name.c_str(), installed.name);
        ++installed.differences;
      } else if (entry == Comparison::kWrongDigests) {
        fprintf(stderr, "check: the digests %s records for %s are not those of its bytes\n", installed.name, name.c_str());
        ++installed.differences;
      }
      if (mediumRead && ReadStoredForm(installed.archive, name, installedForm) && installedForm == mediumForm) {
        ++installed.keptStored;
      }
    }
  }
  if (loose) printf("check: loose files: %zu files compared, %d differences\n", files.size(), looseDifferences);
  failures += looseDifferences;
  for (const Installed& installed : archives) {
    SFileCloseArchive(installed.archive);
    printf("check: %s: %zu files compared, %d differences, %d stored as on the medium\n", installed.name, files.size(),
           installed.differences, installed.keptStored);
    failures += installed.differences;
  }
  SFileCloseArchive(medium);
  const bool any = loose || !archives.empty();
  if (!any) fprintf(stderr, "check: nothing of the payload is installed in %s\n", destination.c_str());
  return failures == 0 && any ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode (its first argument), the words after it, and --streamed wherever it stands.
  std::vector<std::string> args;
  Layout layout = Layout::kNone;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--streamed") {
      if (i + 1 == argc || !OneOf(argv[i + 1], {"transport", "plain"})) return Usage();
      layout = strcmp(argv[++i], "plain") == 0 ? Layout::kPlain : Layout::kTransport;
      continue;
    }
    const bool mode = args.empty() && OneOf(arg, {"--small", "--check", "--manifest", "--service", "--payload", "--large", "--files", "--bench"});
    if (!mode && !arg.empty() && arg[0] == '-') {
      fprintf(stderr, "make_sample_medium: unknown option %s\n", arg.c_str());
      return Usage();
    }
    args.push_back(arg);
  }
  const size_t n = args.size();
  if (n == 0) return Usage();
  const std::string& mode = args[0];
  if (mode[0] != '-' || mode == "--small") {
    if (n != (mode == "--small" ? 2u : 1u)) return Usage();
    return Make(args[n - 1], mode == "--small" ? kSmallCounts : FileCounts(),
                layout == Layout::kNone ? Layout::kTransport : layout);
  }
  if (mode == "--check" || mode == "--manifest" || mode == "--service") {
    if (n != 3 || layout != Layout::kNone) return Usage();
    if (mode == "--manifest") return WriteManifest(args[1], args[2]);
    if (mode == "--service") return WriteService(args[1], args[2]);
    // A payload medium has no sources/: its files are in payload/.
    std::error_code error;
    if (!fs::is_directory(fs::path(args[1]) / "sources", error) && fs::is_directory(fs::path(args[1]) / "payload", error)) {
      return CheckPayload(args[1], args[2]);
    }
    return Check(args[1], args[2]);
  }
  if (mode == "--bench") {
    uint64_t sector = 0;
    if (n != 3 || layout != Layout::kNone || !ParseCount(args[2].c_str(), sector) || sector < 512 || sector > (1u << 20) ||
        (sector & (sector - 1)) != 0) {
      return Usage();
    }
    PayloadShape shape;
    shape.intoArchive = true;
    shape.converter = "vkacopy";
    shape.sectorSize = static_cast<uint32_t>(sector);
    shape.files = 6000;
    shape.largeFiles = 4;
    return MakePayload(args[1], 4096, true, shape);
  }
  if (mode == "--files") {
    uint64_t sector = 0;
    if (n < 5 || layout != Layout::kNone || !ParseCount(args[2].c_str(), sector) || sector < 512 || sector > (1u << 20) ||
        (sector & (sector - 1)) != 0 || !OneOf(args[3], {"stored", "compressed"})) {
      return Usage();
    }
    const bool converter = n > 4 && OneOf(args[4], {"raw", "vkacopy"});
    if (converter && n < 6) return Usage();
    return MakeFiles(args[1], static_cast<uint32_t>(sector), args[3] == "compressed", converter ? args[4] : std::string(),
                     std::vector<std::string>(args.begin() + (converter ? 5 : 4), args.end()));
  }
  uint64_t mib = 0;
  if (n < 4 || !ParseCount(args[2].c_str(), mib) || !OneOf(args[3], {"stored", "compressed"})) return Usage();
  const bool compressed = args[3] == "compressed";
  int status = 0;
  std::string archiveName = "PayloadData.VKA";
  if (mode == "--payload") {
    if (n > 6 || (n >= 5 && !OneOf(args[4], {"file", "vka"})) || (n == 6 && !OneOf(args[5], {"raw", "vkacopy"}))) {
      return Usage();
    }
    PayloadShape shape;
    shape.intoArchive = n >= 5 && args[4] == "vka";
    if (n == 6) shape.converter = args[5].c_str();
    status = MakePayload(args[1], mib, compressed, shape);
  } else {
    uint64_t count = 1;
    if (n < 5 || n > 7 || !OneOf(args[4], {"file", "vka"}) || (n >= 6 && !ParseCount(args[5].c_str(), count)) ||
        (n == 7 && !OneOf(args[6], {"raw", "copypatch", "patch", "ogg", "cpog"}))) {
      return Usage();
    }
    if (count == 0 || count > 64) {
      fprintf(stderr, "make_sample_medium: 1 to 64 large files\n");
      return 2;
    }
    status = MakeLarge(args[1], mib, compressed, args[4] == "vka", static_cast<uint32_t>(count),
                       n == 7 ? args[6].c_str() : "raw");
  }
  if (status == 0 && layout != Layout::kNone && !WriteStreamedMedium(args[1], archiveName, layout)) status = 1;
  return status;
}
