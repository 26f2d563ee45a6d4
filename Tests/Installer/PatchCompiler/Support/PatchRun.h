// What a real patch run needs around the compiler, shared by the end-to-end tests and the patch-run
// benchmark: chunked patches made from Debian's bsdiff output, the installer's own tables that a patch
// archive carries, the installer program copied into a bundle whose resources hold the signing key,
// and the program run to its end as a child.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "SignedPatchArchive.h"

namespace PatchCompilerTest {

// A chunked patch whose transform is the standard bsdiff output from old to new (run in folder); empty
// when bsdiff fails.
inline std::string MakeBsdiffPatch(const std::string& folder, const std::string& oldData, const std::string& newData) {
  const PatchWriter::Bytes oldBytes(oldData.begin(), oldData.end()), newBytes(newData.begin(), newData.end());
  PatchWriter::Bytes standard, converted;
  if (!PatchWriter::RunBsdiff(folder, oldBytes, newBytes, &standard)) return std::string();
  if (!PatchWriter::ConvertStandardBsdiff(standard, &converted)) return std::string();
  const PatchWriter::Bytes patch = PatchWriter::MakePtch(Kestrune::Patch::kTagBSDP, converted, oldBytes, newBytes);
  return std::string(patch.begin(), patch.end());
}

// How a patch archive stores what it carries: each file compressed as one block (the installer reads a
// patch whole), with whichever of these methods makes it shortest, and the archive's tables compressed.
// The difference bytes of a bsdiff patch are mostly runs of zeros, which sparse coding before zlib
// takes best; the others are there for the lists and for data of other kinds. The archive's default, zlib over 16 KiB sectors, leaves
// such a patch some 13% larger than bsdiff's own bzip2 blocks.
inline constexpr uint32_t kPatchArchiveFileFlags = System_Vekka::kFileCompress | System_Vekka::kFileSingleUnit;
inline std::vector<uint16_t> PatchArchiveCompression() {
  using namespace System_SComp;
  return {MakeListEntry(kMethodZlib, 1), MakeListEntry(kMethodLzma), MakeListEntry(kMethodBzip2),
          MakeListEntry(kMethodSparseBzip2), MakeListEntry(kMethodSparseZlib, 1)};
}
// Gives every file of a patch archive that storage.
inline void UsePatchArchiveCompression(std::vector<ArchiveFile>& files) {
  for (ArchiveFile& file : files) {
    file.flags = kPatchArchiveFileFlags;
    file.compression = PatchArchiveCompression();
  }
}

inline CreateArchiveParams PatchArchiveParams() {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.compressTables = 1;
  return params;
}
// Writes an unsigned patch archive of the files in that storage.
inline bool WriteCompressedPatchArchive(const std::string& path, std::vector<ArchiveFile> files) {
  UsePatchArchiveCompression(files);
  const CreateArchiveParams params = PatchArchiveParams();
  return WriteArchive(path, files, &params);
}

// The installer's tables a patch archive carries, as the patch's own bootstrap data.
inline std::vector<ArchiveFile> InstallerTables() {
  return {
      {"InstallCD\\Unpack\\Localization.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\nOK OK\nCancel Cancel\n"
       "InstallSuccessful The patch was applied.\nInstallFailed The patch failed.\nContactTechSupport \n"
       "</localization>\n"},
      {"InstallCD\\Unpack\\ProductData.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\nProductName Lands of Farreach\n"
       "DisplayProductName Lands of Farreach\nProductLocaleCode enUS\nLanguageCode enUS\n</product_data>\n"},
  };
}

// Copies the installer program into <folder>/Kestrune.app with the build's resources (its texts and
// skin) and the signing key; returns the copy's path (empty on failure).
inline std::string MakeInstallerBundle(const std::string& program, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path contents = fs::path(program).parent_path().parent_path();
  const std::string bundle = folder + "/Kestrune.app";
  std::error_code error;
  fs::create_directories(bundle + "/Contents/MacOS", error);
  fs::create_directories(bundle + "/Contents/Resources", error);
  const std::string copy = bundle + "/Contents/MacOS/installer";
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error);
  if (error) return std::string();
  if (fs::is_directory(contents / "Resources")) {
    fs::copy(contents / "Resources", bundle + "/Contents/Resources",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    if (error) return std::string();
  }
  if (fs::exists(contents / "Info.plist")) {
    fs::copy_file(contents / "Info.plist", bundle + "/Contents/Info.plist", fs::copy_options::overwrite_existing,
                  error);
  }
  std::ofstream(bundle + "/Contents/Resources/ArchiveSignatureKey.txt") << SigningKey::Get().KeyFileText();
  return copy;
}

// Runs a program to its end: its exit code, -1 when it did not end normally. fileSizeLimit (when not 0)
// is the child's RLIMIT_FSIZE: every write past it fails, as on a full disk.
inline int RunToEnd(const std::vector<std::string>& arguments, rlim_t fileSizeLimit = 0) {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (fileSizeLimit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace PatchCompilerTest
