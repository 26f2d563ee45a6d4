// A whole install of a file list: raw and block-copy repacks from a source archive into a new archive,
// through the parser, every phase, the conflict manager's temporary names and the final renames.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "Engine/FileListParser.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Hash.h"
#include "Core/Packages/Util/Support/PatchWriter.h"
#include "RepackTestSupport.h"
#include "Repack/DecodeAhead.h"
#include "Repack/InstallerOgg.h"
#include "Repack/JobGraphs.h"
#include "Shared/OggConverter/OggConverter.h"

namespace {

using RepackTest::Bytes;
using RepackTest::SourceFile;
using System_Vekka::kFileCompress;

class RepackInstall : public RepackTest::RepackFixture {
 protected:
  void TearDown() override {
    GetInstallerEngine().Clear();
    ConflictManager::Get().Reset();
    RepackTest::RepackFixture::TearDown();
  }

  // The file list of repack lines from the source archive into "Data\\Game.vka" below the install folder.
  static std::string ListOf(const std::string& source, const std::string& repacks) {
    return ListInto("<repack_into type=\"vka\" container=\"Data\\Game.vka\">", source, repacks);
  }
  // The same into the repack_into scope given.
  static std::string ListInto(const std::string& scope, const std::string& source, const std::string& repacks) {
    return "<install>\n<target location=\"user\">\n" + scope + "\n<archive origin=\"root\" path=\"" + source +
           "\" channel=\"0\">\n" + repacks + "</archive>\n</repack_into>\n</target>\n</install>\n";
  }

  // Loads the list and runs it through every phase as the installer does, up to the final renames;
  // false at the first phase that fails. The statuses land in errors.
  bool Install(const std::string& list, InstallerStatusList& errors) {
    std::filesystem::create_directories(At("Game"));
    const std::string listPath = At("InstallerFileList.xml");
    std::ofstream(listPath) << list;
    InstallerEngine& engine = GetInstallerEngine();
    engine.Clear();
    ConflictManager::Get().Reset();
    GetInstallerState().installPath = ToInstallerPath(At("Game")) + "\\";
    const InstallerStatus parsed = ParseFileListFromFile(listPath.c_str(), engine);
    if (parsed.code > StatusInfo) {
      errors.push_back(parsed);
      return false;
    }
    if (!engine.Validate(errors) || !engine.CalculateDiskSpaceAndInstallDuration(errors) || !engine.ConflictCheck(errors)) {
      return false;
    }
    std::vector<InstallerStatus> diskErrors;
    ConflictManager::Get().CreateAllObjects(diskErrors);
    if (!diskErrors.empty()) {
      errors.insert(errors.end(), diskErrors.begin(), diskErrors.end());
      return false;
    }
    return engine.Preflight(errors) && engine.Execute(errors) && ConflictManager::Get().ResolveConflicts(errors);
  }

  // What the install left of the file: its entry in the installed archive (when installed is not 0),
  // or the plain file below the install folder.
  Bytes InstalledBytes(ArchiveHandle installed, const std::string& name) {
    Bytes back;
    if (installed != 0) {
      EXPECT_TRUE(RepackTest::ReadEntry(installed, name, &back)) << name;
      return back;
    }
    std::ifstream in(At("Game/" + ToNativePath(name)), std::ios::binary);
    back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return back;
  }

  // Undoes what the conflict manager created (a failed install's roll-back); the files left below the
  // install folder.
  int RollBackAndCountFilesLeft() {
    std::vector<InstallerStatus> rollback;
    ConflictManager::Get().UncreateAllObjects(rollback);
    int left = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(At("Game"))) left += entry.is_regular_file();
    return left;
  }

  // Installs the list into a fresh install folder and expects it to fail with an error whose text holds
  // each of texts, no chain bytes left in flight, and a roll-back that leaves nothing behind.
  void ExpectInstallFailsAndRollsBack(const std::string& list, const std::vector<std::string>& texts) {
    std::error_code ignored;
    std::filesystem::remove_all(At("Game"), ignored);
    InstallerStatusList errors;
    EXPECT_FALSE(Install(list, errors));
    EXPECT_FALSE(errors.empty());
    if (!errors.empty()) {
      EXPECT_EQ(errors.back().code, StatusError);
      for (const std::string& text : texts)
        EXPECT_NE(errors.back().message.find(text), std::string::npos) << errors.back().message;
    }
    // The roll-back and the reset come whatever failed, so the next case starts clean.
    EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
    EXPECT_EQ(RollBackAndCountFilesLeft(), 0);
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }

  // Install, with a reader of the counts beside it, as the progress and the throttle read them.
  bool InstallBesideACountsReader(const std::string& list, InstallerStatusList& errors) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
      int64_t seen = 0;
      while (!done.load()) seen += GetJobBufferBytesInFlight() + GetInstallerState().jobController.GetLargestQueue();
      EXPECT_GE(seen, 0);
    });
    const bool ran = Install(list, errors);
    done.store(true);
    reader.join();
    return ran;
  }
};

TEST_F(RepackInstall, AFileListOfRawAndBlockCopiesInstallsAnArchiveThatReadsBack) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 30; ++i) {
    files.push_back({"Data\\file" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".txt"),
                     i % 4 == 1 ? RepackTest::Random(1000 + 7919 * i, i) : RepackTest::Compressible(500 + 20011 * i, i),
                     i % 5 == 2 ? 0u : kFileCompress});
  }
  const std::string source = At("source.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  std::string repacks;
  for (size_t i = 0; i < files.size(); ++i) {
    repacks += std::string("<repack type=\"") + (i % 2 ? "vkacopy" : "raw") + "\" from=\"" + files[i].name + "\" size=\"" +
               std::to_string(files[i].data.size()) + "\"/>\n";
  }
  InstallerStatusList errors;
  ASSERT_TRUE(Install(ListOf(source, repacks), errors)) << (errors.empty() ? "" : errors.back().message);
  for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);

  ArchiveHandle installed = 0;
  ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &installed));
  for (const SourceFile& file : files) {
    Bytes back;
    ASSERT_TRUE(RepackTest::ReadEntry(installed, file.name, &back)) << file.name;
    EXPECT_EQ(back, file.data) << file.name;
  }
  SFileCloseArchive(installed);
}

using RepackTest::DamageEntry;

// The job that first holds a file's plain bytes checks them against the CRC-32 and MD5 the source
// archive records: a damaged byte fails the install with a read error naming the file, for stored and
// compressed entries, whether the chain recompresses them or copies their stored blocks.
TEST_F(RepackInstall, AFileWhoseBytesNoLongerMatchItsRecordedChecksumsFailsTheInstall) {
  struct Case {
    const char* type;
    uint32_t flags;
    const char* job;  // the job whose check fails
  };
  const Case cases[] = {{"raw", 0, "ReadJob"},
                        {"raw", kFileCompress, "DecompressJob"},
                        {"vkacopy", 0, "ReadJob"},
                        {"vkacopy", kFileCompress, "BlockEntryJob"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.flags != 0 ? " of a compressed entry" : " of a stored entry"));
    // Random bytes: their sectors stay as they are inside a compressed entry, so the damage decodes.
    const std::vector<SourceFile> files = {{"Data\\before.bin", RepackTest::Compressible(40000, 1), kFileCompress},
                                           {"Data\\damaged.bin", RepackTest::Random(50000, 2), c.flags},
                                           {"Data\\after.bin", RepackTest::Compressible(30000, 3), kFileCompress}};
    const std::string source = At("damaged" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, files));
    DamageEntry(source, "Data\\damaged.bin");
    std::string repacks;
    for (const SourceFile& file : files) {
      repacks += std::string("<repack type=\"") + c.type + "\" from=\"" + file.name + "\" size=\"" +
                 std::to_string(file.data.size()) + "\"/>\n";
    }
    InstallerStatusList errors;
    EXPECT_FALSE(Install(ListOf(source, repacks), errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().code, StatusError);
    EXPECT_NE(errors.back().message.find("damaged.bin"), std::string::npos) << errors.back().message;
    EXPECT_NE(errors.back().message.find(c.job), std::string::npos) << errors.back().message;
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }
}

// The MD5 of bytes as a repack names it: 32 lowercase hex digits.
std::string MD5Hex(const Bytes& bytes) {
  Kestrune::Hash::MD5Context context;
  Kestrune::Hash::MD5Init(&context);
  Kestrune::Hash::MD5Update(&context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint8_t digest[16];
  Kestrune::Hash::MD5Final(&context, digest);
  std::string hex;
  for (uint8_t byte : digest) hex += FormatString("%02x", byte);
  return hex;
}

// A repack's "md5" names the digest of its input's plain bytes: another digest fails the install, the
// right one installs the file.
TEST_F(RepackInstall, TheDigestARepackNamesIsChecked) {
  const std::vector<SourceFile> files = {{"Data\\named.bin", RepackTest::Compressible(70000, 4), 0}};
  const std::string source = At("named.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  const std::string right = MD5Hex(files[0].data);
  std::string wrong = right;
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  for (const std::string& md5 : {wrong, right}) {
    SCOPED_TRACE(md5 == right ? "the file's digest" : "another digest");
    InstallerStatusList errors;
    const bool installed = Install(ListOf(source, "<repack type=\"raw\" from=\"Data\\named.bin\" md5=\"" + md5 + "\" size=\"" +
                                                      std::to_string(files[0].data.size()) + "\"/>\n"),
                                   errors);
    EXPECT_EQ(installed, md5 == right) << (errors.empty() ? "" : errors.back().message);
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }
}

using RepackTest::ScopedByteBudget;

// An install that failed on the named file: its last status is an error naming it, and no archive was
// left in the game folder.
void ExpectFailedOn(const InstallerStatusList& errors, const char* name, const std::string& archive) {
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, StatusError);
  EXPECT_NE(errors.back().message.find(name), std::string::npos) << errors.back().message;
  EXPECT_FALSE(std::filesystem::exists(archive));
}

// Small files around one larger than an eighth of the budget, which goes through its chain in ranges of
// 64 KiB (a budget of 1 MiB), not a multiple of them, half text and half noise.
std::vector<SourceFile> FilesAroundALargeOne(uint32_t flags, size_t scale = 1) {
  Bytes large = RepackTest::Compressible(700000 * scale, 7);
  const Bytes noise = RepackTest::Random(500001 * scale, 8);
  large.insert(large.end(), noise.begin(), noise.end());
  return {{"Data\\before.txt", RepackTest::Compressible(30000, 1), kFileCompress},
          {"Data\\large.bin", large, flags},
          {"Data\\after.bin", RepackTest::Random(20000, 2), kFileCompress}};
}

std::string RepacksOf(const std::vector<SourceFile>& files, const std::string& type = "raw") {
  std::string repacks;
  for (const SourceFile& file : files) {
    repacks += "<repack type=\"" + type + "\" from=\"" + file.name + "\" size=\"" + std::to_string(file.data.size()) +
               "\"/>\n";
  }
  return repacks;
}

const char* const kRangedScopes[] = {"<repack_into type=\"vka\" container=\"Data\\Game.vka\">",
                                     "<repack_into type=\"vka\" container=\"Data\\Game.vka\" vkaversion=\"3\">",
                                     "<repack_into type=\"file\">"};

// A front end that counts the times each text is shown.
class CountingBridge : public FrontEndBridge {
 public:
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override {
    (void)secondText;
    (void)flag;
    std::lock_guard<std::mutex> lock(mutex_);
    ++shown_[text != nullptr ? text : ""];
  }
  int Shown(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_[text];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> shown_;
};

// A file larger than the budget fits flows through its chain in ranges: it installs byte for byte,
// stored or compressed at the source, recompressed or as a block copy, into an archive (with and
// without per-block digests) and as a plain file, while the chains never hold more than a few ranges of
// it, and the progress names it once, as it names a whole file.
TEST_F(RepackInstall, AFileLargerThanTheByteBudgetFitsInstallsInRanges) {
  const ScopedByteBudget budget(1 << 20);
  int index = 0;
  for (uint32_t flags : {kFileCompress, 0u}) {
    const std::vector<SourceFile> files = FilesAroundALargeOne(flags);
    const std::string source = At("large" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, files));
    // A copy-patch of a file that is no patch copies it as the pass-through does.
    for (const char* type : {"raw", "vkacopy", "copypatch"}) {
      for (const char* scope : kRangedScopes) {
        SCOPED_TRACE(std::string(type) + " " + scope + (flags != 0 ? ", compressed at the source" : ", stored at the source"));
        std::error_code ignored;
        std::filesystem::remove_all(At("Game"), ignored);
        ResetJobBufferBytesPeak();
        CountingBridge bridge;
        FrontEndBridge* previous = SetFrontEndBridge(&bridge);
        InstallerStatusList errors;
        const bool ran = InstallBesideACountsReader(ListInto(scope, source, RepacksOf(files, type)), errors);
        SetFrontEndBridge(previous);
        ASSERT_TRUE(ran) << (errors.empty() ? "" : errors.back().message);
        EXPECT_EQ(bridge.Shown("large.bin"), 1);
        EXPECT_EQ(bridge.Shown("before.txt"), 1);
        for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
        EXPECT_LT(GetJobBufferBytesPeak(), int64_t(files[1].data.size() / 2));
        EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
        const bool archive = std::string(scope).find("vka") != std::string::npos;
        ArchiveHandle installed = 0;
        if (archive) {
          ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &installed));
        }
        for (const SourceFile& file : files) {
          Bytes back;
          if (archive) {
            ASSERT_TRUE(RepackTest::ReadEntry(installed, file.name, &back)) << file.name;
            // The entry records the digests of its bytes, as a whole file's does, for the next install.
            IOUnit* unit = nullptr;
            ASSERT_TRUE(SFileOpenFile(installed, file.name.c_str(), 0, &unit));
            const PlainDigests recorded = PlainDigests::Of(unit, nullptr);
            IOUnit::Release(unit);
            EXPECT_TRUE(recorded.hasCRC && recorded.hasMD5) << file.name;
            EXPECT_TRUE(recorded.Match(file.data.data(), uint32_t(file.data.size()))) << file.name;
          } else {
            std::ifstream in(At("Game/" + ToNativePath(file.name)), std::ios::binary);
            back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          }
          EXPECT_EQ(back, file.data) << file.name;
        }
        if (archive) SFileCloseArchive(installed);
        GetInstallerEngine().WaitForJobs(false);
        RepackTest::RepackFixture::ResetGlobals();
      }
    }
  }
}

// What an installed archive keeps of one entry: its flags, sizes, recorded digests and stored bytes,
// with the per-block digests behind them in an archive that keeps those.
struct StoredEntry {
  uint32_t flags = 0;
  uint64_t size = 0;
  PlainDigests digests;
  Bytes stored;
  size_t blockDigests = 0;  // bytes of them at the end of stored
};

StoredEntry ReadStoredEntry(const std::string& archivePath, const std::string& name) {
  StoredEntry entry;
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return entry;
  IOUnit* unit = nullptr;
  if (SFileOpenFile(archive, name.c_str(), 0, &unit)) {
    entry.flags = unit->Object()->entry.flags;
    entry.size = IOUnit::GetSize(unit);
    entry.digests = PlainDigests::Of(unit, nullptr);
    const uint64_t at = IOUnit::GetFileOffset(unit);
    const uint64_t stored = IOUnit::GetCompressedSize(unit);
    System_Vekka::ArchiveIO* owner = IOUnit::GetOwnerArchive(unit);
    const uint64_t blockSize = owner != nullptr ? owner->GetMD5BlockSize() : 0;
    entry.blockDigests = blockSize > 0 ? static_cast<size_t>((stored + blockSize - 1) / blockSize * 16) : 0;
    entry.stored.resize(stored + entry.blockDigests);
    std::ifstream file(archivePath, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    file.read(reinterpret_cast<char*>(entry.stored.data()), static_cast<std::streamsize>(entry.stored.size()));
    if (!file.good()) entry.stored.clear();
    IOUnit::Release(unit);
  }
  SFileCloseArchive(archive);
  return entry;
}

// A file recompressed in ranges, its ranges compressed side by side on the computing pool and its
// whole-file digests taken beside the writing thread, is stored byte for byte as the same file
// recompressed whole, with the same CRC-32 and MD5 and the same per-block digests: stored or compressed
// at the source, its data compressible or taken as incompressible from its first sector, into an
// archive with and without per-block digests.
TEST_F(RepackInstall, AFileRecompressedInRangesIsStoredAsTheWholeFileWouldBe) {
  Bytes noiseFirst = RepackTest::Random(300000, 11);
  const Bytes text = RepackTest::Compressible(900001, 12);
  noiseFirst.insert(noiseFirst.end(), text.begin(), text.end());
  const Bytes textFirst = FilesAroundALargeOne(0)[1].data;
  int index = 0;
  const Bytes* const larges[] = {&textFirst, &noiseFirst};
  for (const Bytes* large : larges) {
    for (uint32_t flags : {kFileCompress, 0u}) {
      const std::vector<SourceFile> files = {{"Data\\before.txt", RepackTest::Compressible(30000, 1), kFileCompress},
                                             {"Data\\large.bin", *large, flags}};
      const std::string source = At("identical" + std::to_string(index++) + ".vka");
      ASSERT_TRUE(RepackTest::WriteArchive(source, files));
      for (const char* scope : {kRangedScopes[0], kRangedScopes[1]}) {
        SCOPED_TRACE(std::string(scope) + (large == &noiseFirst ? ", noise first" : ", text first") +
                     (flags != 0 ? ", compressed at the source" : ", stored at the source"));
        StoredEntry installed[2];
        // A budget that fits the file whole, then one that sends it in ranges.
        for (int64_t bytes : {int64_t{64} << 20, int64_t{1} << 20}) {
          const ScopedByteBudget budget(bytes);
          std::error_code ignored;
          std::filesystem::remove_all(At("Game"), ignored);
          ResetJobBufferBytesPeak();
          InstallerStatusList errors;
          ASSERT_TRUE(Install(ListInto(scope, source, RepacksOf(files)), errors))
              << (errors.empty() ? "" : errors.back().message);
          const bool ranged = bytes < (int64_t{8} << 20);
          // In ranges, the file is never held whole (a whole file's chain holds it two or three times over);
          // how many ranges are in flight at the peak depends on how the pools' threads ran.
          if (ranged) {
            EXPECT_LT(GetJobBufferBytesPeak(), int64_t(large->size()));
          }
          installed[ranged] = ReadStoredEntry(At("Game/Data/Game.vka"), "Data\\large.bin");
          GetInstallerEngine().WaitForJobs(false);
          RepackTest::RepackFixture::ResetGlobals();
        }
        ASSERT_FALSE(installed[0].stored.empty());
        EXPECT_TRUE(installed[0].flags & kFileCompress);
        // The whole file's entry takes the flags of the compressor stream it was made in, which leave
        // out the sector checksums' flag; the ranged one keeps the flag it was created with.
        EXPECT_EQ(installed[1].flags & ~System_Vekka::kFileSectorChecksums,
                  installed[0].flags & ~System_Vekka::kFileSectorChecksums);
        EXPECT_EQ(installed[1].size, large->size());
        EXPECT_TRUE(installed[1].digests.hasCRC && installed[1].digests.Match(large->data(), uint32_t(large->size())));
        ASSERT_TRUE(installed[1].digests.hasMD5 && installed[0].digests.hasMD5);
        EXPECT_EQ(installed[1].digests.crc, installed[0].digests.crc);
        EXPECT_EQ(0, std::memcmp(installed[1].digests.md5, installed[0].digests.md5, 16));
        uint8_t md5[16];
        Kestrune::Hash::MD5(md5, large->data(), static_cast<uint32_t>(large->size()));
        EXPECT_EQ(0, std::memcmp(installed[1].digests.md5, md5, 16));
        // The per-block digests are compared with the stored bytes they follow.
        EXPECT_EQ(installed[1].blockDigests > 0, std::string(scope).find("vkaversion") != std::string::npos);
        EXPECT_EQ(installed[1].stored.size(), installed[0].stored.size());
        EXPECT_TRUE(installed[1].stored == installed[0].stored);
      }
    }
  }
}

// Three large files among small ones, two of them one after the other, each one's text and noise in
// another order: their ranges (and the small files around them) are read and compressed side by side.
std::vector<SourceFile> SeveralLargeFiles(uint32_t flags) {
  std::vector<SourceFile> files = {{"Data\\first.txt", RepackTest::Compressible(30000, 1), kFileCompress}};
  for (uint32_t n = 0; n < 3; ++n) {
    Bytes large = n == 1 ? RepackTest::Random(400000, 20) : RepackTest::Compressible(600000 + 70001 * n, 21 + n);
    const Bytes rest = n == 1 ? RepackTest::Compressible(500000, 24) : RepackTest::Random(300001, 25 + n);
    large.insert(large.end(), rest.begin(), rest.end());
    files.push_back({"Data\\large" + std::to_string(n) + ".bin", large, flags});
    if (n != 1) files.push_back({"Data\\small" + std::to_string(n) + ".txt", RepackTest::Compressible(20000 + n, 30 + n), kFileCompress});
  }
  return files;
}

// Several files written in ranges, in flight together with each other and with the small files around
// them, install byte for byte as the same files installed whole: recompressed or as block copies,
// stored or compressed at the source, into an archive (with and without per-block digests) and as
// plain files, while the chains stay within the byte budget.
TEST_F(RepackInstall, SeveralFilesInFlightInRangesInstallAsTheWholeFilesWould) {
  struct Case {
    const char* type;
    const char* scope;
  };
  const Case cases[] = {{"raw", kRangedScopes[0]}, {"raw", kRangedScopes[1]}, {"vkacopy", kRangedScopes[0]},
                        {"raw", kRangedScopes[2]}};
  int index = 0;
  for (uint32_t flags : {kFileCompress, 0u}) {
    const std::vector<SourceFile> files = SeveralLargeFiles(flags);
    const std::string source = At("several" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, files));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + c.scope + (flags != 0 ? ", compressed at the source" : ", stored at the source"));
      const bool archive = std::string(c.scope).find("vka") != std::string::npos;
      std::vector<StoredEntry> installed[2];
      // A budget that fits every file whole, then one that sends the large ones in ranges.
      for (int64_t bytes : {int64_t{64} << 20, int64_t{1} << 20}) {
        const ScopedByteBudget budget(bytes);
        const bool ranged = bytes < (int64_t{8} << 20);
        std::error_code ignored;
        std::filesystem::remove_all(At("Game"), ignored);
        ResetJobBufferBytesPeak();
        InstallerStatusList errors;
        const bool ran = InstallBesideACountsReader(ListInto(c.scope, source, RepacksOf(files, c.type)), errors);
        ASSERT_TRUE(ran) << (errors.empty() ? "" : errors.back().message);
        for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
        if (ranged) {
          EXPECT_LE(GetJobBufferBytesPeak(), bytes);
        }
        EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
        for (const SourceFile& file : files) {
          if (archive) {
            installed[ranged].push_back(ReadStoredEntry(At("Game/Data/Game.vka"), file.name));
            continue;
          }
          std::ifstream in(At("Game/" + ToNativePath(file.name)), std::ios::binary);
          const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          EXPECT_EQ(back, file.data) << file.name;
        }
        GetInstallerEngine().WaitForJobs(false);
        RepackTest::RepackFixture::ResetGlobals();
      }
      if (!archive) continue;
      for (size_t n = 0; n < files.size(); ++n) {
        const StoredEntry& whole = installed[0][n];
        const StoredEntry& ranges = installed[1][n];
        ASSERT_FALSE(whole.stored.empty()) << files[n].name;
        EXPECT_EQ(ranges.size, files[n].data.size()) << files[n].name;
        EXPECT_TRUE(ranges.digests.hasCRC && ranges.digests.Match(files[n].data.data(), uint32_t(files[n].data.size())))
            << files[n].name;
        EXPECT_TRUE(ranges.stored == whole.stored) << files[n].name;
      }
    }
  }
}

// A damaged byte in the middle of a file read in ranges fails the install: the last range checks the
// digests of them all.
TEST_F(RepackInstall, AFileReadInRangesIsCheckedWhole) {
  const ScopedByteBudget budget(1 << 20);
  struct Case {
    const char* type;
    uint32_t flags;
  };
  // Decoded ranges of a stored and of a compressed entry; the blocks of a compressed entry, whose plain
  // bytes only its decoding unit yields.
  const Case cases[] = {{"raw", 0}, {"raw", kFileCompress}, {"vkacopy", kFileCompress}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.flags != 0 ? " of a compressed entry" : " of a stored entry"));
    const std::vector<SourceFile> files = FilesAroundALargeOne(c.flags);
    const std::string source = At("damaged" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, files));
    DamageEntry(source, "Data\\large.bin", 300000);
    InstallerStatusList errors;
    EXPECT_FALSE(Install(ListOf(source, RepacksOf(files, c.type)), errors));
    ExpectFailedOn(errors, "large.bin", At("Game/Data/Game.vka"));
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }
}

// A block copy in ranges checked by its CRC-32 alone has its ranges' shares of plain bytes decoded on
// threads side by side, their CRC-32s added up in order; with a digest the repack names (an MD5), they
// decode in order. Either way the whole file is checked once its last range is read: a byte damaged
// early (where the text is compressed) or late (in the noise, whose sectors are stored as they are)
// fails the install, and so does a named digest of other bytes; an intact file installs as it is.
TEST_F(RepackInstall, ABlockCopyInRangesIsCheckedWholeWhetherItsSharesDecodeSideBySideOrInOrder) {
  const ScopedByteBudget budget(1 << 20);
  const std::vector<SourceFile> files = FilesAroundALargeOne(kFileCompress, 2);
  const Bytes& large = files[1].data;
  const std::string right = MD5Hex(large);
  std::string wrong = right;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    int64_t damageAt;  // 0: intact
    std::string md5;
    bool installs;
  };
  const Case cases[] = {{"CRC-32 alone, intact", 0, "", true},
                        {"CRC-32 alone, damaged early", 2000, "", false},
                        {"CRC-32 alone, damaged late", -7, "", false},
                        {"the file's MD5 named, intact", 0, right, true},
                        {"the file's MD5 named, damaged late", -7, right, false},
                        {"another MD5 named", 0, wrong, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    std::filesystem::remove_all(At("Game"), ignored);
    const std::string source = At("shares" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, files));
    if (c.damageAt != 0) DamageEntry(source, "Data\\large.bin", c.damageAt);
    std::string repacks;
    for (const SourceFile& file : files) {
      repacks += "<repack type=\"vkacopy\" from=\"" + file.name + "\" size=\"" + std::to_string(file.data.size()) + "\"" +
                 (&file == &files[1] && !c.md5.empty() ? " md5=\"" + c.md5 + "\"" : std::string()) + "/>\n";
    }
    InstallerStatusList errors;
    const bool installed = Install(ListOf(source, repacks), errors);
    EXPECT_EQ(installed, c.installs) << (errors.empty() ? "" : errors.back().message);
    if (c.installs) {
      ArchiveHandle archive = 0;
      ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &archive));
      Bytes back;
      EXPECT_TRUE(RepackTest::ReadEntry(archive, files[1].name, &back));
      EXPECT_TRUE(back == large);
      SFileCloseArchive(archive);
    } else {
      ExpectFailedOn(errors, "large.bin", At("Game/Data/Game.vka"));
    }
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }
}

// A front end whose user stops the install when the given file's progress has been shown count times.
class StoppingBridge : public FrontEndBridge {
 public:
  StoppingBridge(const char* name, int count) : name_(name), left_(count) {}
  void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag) override {
    (void)secondText;
    (void)flag;
    if (text != nullptr && name_ == text && --left_ == 0) GetInstallerEngine().SetStopRequested(true);
  }

 private:
  std::string name_;
  int left_;
};

// A stop while a file goes in ranges: the install ends stopped, the ranges after the stop write
// nothing, and the file is closed unfinished, into an archive (recompressed or by block copies) and as
// a plain file.
TEST_F(RepackInstall, AStopBetweenTheRangesEndsTheInstallStopped) {
  const ScopedByteBudget budget(1 << 20);
  const std::vector<SourceFile> files = FilesAroundALargeOne(kFileCompress);
  const std::string source = At("stopped.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  // A block copy's ranges also leave the decodes of their shares for the check behind.
  const std::pair<const char*, const char*> runs[] = {
      {kRangedScopes[0], "raw"}, {kRangedScopes[2], "raw"}, {kRangedScopes[0], "vkacopy"}};
  for (const auto& [scope, type] : runs) {
    SCOPED_TRACE(std::string(type) + " " + scope);
    std::error_code ignored;
    std::filesystem::remove_all(At("Game"), ignored);
    // The file is named once, as its first range is written: the stop comes before the second.
    StoppingBridge bridge("large.bin", 1);
    FrontEndBridge* previous = SetFrontEndBridge(&bridge);
    InstallerStatusList errors;
    const bool ran = Install(ListInto(scope, source, RepacksOf(files, type)), errors);
    SetFrontEndBridge(previous);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
    for (const InstallerStatus& error : errors) EXPECT_NE(error.code, StatusError) << error.message;
    EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
    // Nothing of the large file passes for a whole one: no entry of it, or a plain file short of it.
    if (std::string(scope).find("vka") != std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists(At("Game/Data/Game.vka")));
    } else {
      std::error_code none;
      const auto size = std::filesystem::file_size(At("Game/Data.temp/large.bin.temp"), none);
      EXPECT_TRUE(none || size < files[1].data.size());
    }
    std::vector<InstallerStatus> rollback;
    ConflictManager::Get().UncreateAllObjects(rollback);
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }
}

// A range of the second large file fails to decode, as a rule while the first one is still being
// written: its chains are made as soon as the first file's last range is queued, and its first range
// decodes long before the first file's last ranges are compressed. The install fails on the second
// file, nothing of either passes for a whole file, and the roll-back leaves nothing behind, into an
// archive and as plain files.
TEST_F(RepackInstall, ARangeOfTheNextFileFailingWhileOneIsWrittenRollsTheInstallBack) {
  const ScopedByteBudget budget(1 << 20);
  const std::vector<SourceFile> files = SeveralLargeFiles(kFileCompress);
  const std::string source = At("next-fails.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  // Within the first range of the second file.
  DamageEntry(source, "Data\\large1.bin", 20000);
  for (const char* scope : {kRangedScopes[0], kRangedScopes[1], kRangedScopes[2]}) {
    SCOPED_TRACE(scope);
    ExpectInstallFailsAndRollsBack(ListInto(scope, source, RepacksOf(files)), {"large1.bin"});
  }
}

// A source archive of a text file, an Ogg Vorbis sound of frames sample frames stored as flags says, and
// a noise file, with the repack lines that install the sound as "Data\\sound.wav"; the WAV file it
// must become in wav.
struct SoundMedium {
  std::vector<SourceFile> files;
  std::string repacks;
  Bytes wav;
};

// The sound travels as its Ogg file (kind "ogg", the "ogg" type), or as a "CPOG" patch, chunked
// ("patch") or old-style ("legacy patch") of the type "patch", or chunked as a copy-patch ("copypatch").
SoundMedium SoundAmongFiles(const Bytes& ogg, uint32_t flags, const std::string& kind = "ogg") {
  SoundMedium medium;
  Kestrune::Util::Buffer<0, unsigned char> whole;
  if (ConvertOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), whole)) medium.wav.assign(whole.data, whole.data + whole.size);
  // A sound that does not decode is patched to a WAV header's size.
  const Bytes target = medium.wav.empty() ? Bytes(44, 0) : medium.wav;
  const Bytes patch = kind == "legacy patch"
                          ? PatchWriter::MakeLegacy(Kestrune::Patch::kLegacyCPOG, ogg, Bytes(), uint32_t(target.size()))
                          : PatchWriter::MakePtch(Kestrune::Patch::kTagCPOG, ogg, Bytes(), target);
  const bool asOgg = kind == "ogg";
  medium.files = {{"Data\\before.txt", RepackTest::Compressible(30000, 1), kFileCompress},
                  {asOgg ? "Data\\sound.ogg" : "Patch\\sound", asOgg ? ogg : patch, flags},
                  {"Data\\after.bin", RepackTest::Random(20000, 2), kFileCompress}};
  const std::string size = " size=\"" + std::to_string(asOgg ? ogg.size() : target.size()) + "\"/>\n";
  std::string line = "<repack type=\"ogg\" input0=\"Data\\sound.ogg\" to=\"Data\\sound.wav\"" + size;
  if (kind == "copypatch") line = "<repack type=\"copypatch\" input0=\"Patch\\sound\" to=\"Data\\sound.wav\"" + size;
  if (!asOgg && kind != "copypatch") {
    line = "<repack type=\"patch\" input0=\"Data\\before.txt\" input1=\"Patch\\sound\" to=\"Data\\sound.wav\"" + size;
  }
  medium.repacks = RepacksOf({medium.files[0]}) + line + RepacksOf({medium.files[2]});
  return medium;
}

// A sound whose WAV file is larger than the budget fits is decoded as its ranges are made and written:
// the file is the whole decode's byte for byte, short (whole), ending exactly at a range's end, or long
// with a shorter last range, stored or compressed at the source, into an archive (stored as the whole
// file is: a sound of the "ogg" type compressed whatever its name, the same stored bytes) and as a
// plain file, while the chains hold a few ranges of it beside a reader of the counts, and the progress
// names it once. A sound that travels as a "CPOG" patch (its Ogg file held whole), chunked or old-style,
// or as a copy-patch's input, goes in ranges alike.
TEST_F(RepackInstall, ASoundLargerThanTheByteBudgetFitsIsDecodedInRanges) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint32_t channels;
    uint32_t frames;
    uint32_t flags;  // of the Ogg file (or patch) in the source archive
    const char* kind = "ogg";  // how it travels (see SoundAmongFiles)
  };
  // Ranges of 64 KiB (a budget of 1 MiB); files above 256 KiB go in them. 44 + 2 x 196,586 bytes are six
  // ranges exactly.
  const Case cases[] = {{"short", 22050, 1, 50000, kFileCompress},
                        {"at a range's end, stored at the source", 22050, 1, 6 * 32768 - 22, 0},
                        {"long", 44100, 2, 400000, kFileCompress},
                        {"patch", 44100, 2, 400000, kFileCompress, "patch"},
                        {"old-style patch at a range's end", 22050, 1, 6 * 32768 - 22, 0, "legacy patch"},
                        {"copy-patch", 22050, 2, 300000, kFileCompress, "copypatch"}};
  int index = 0;
  for (const Case& c : cases) {
    const Bytes ogg = EncodeOgg("sound" + std::to_string(index), c.rate, c.channels, c.frames);
    ASSERT_FALSE(ogg.empty());
    const bool asOgg = std::string(c.kind) == "ogg";
    const SoundMedium medium = SoundAmongFiles(ogg, c.flags, c.kind);
    ASSERT_FALSE(medium.wav.empty());
    const std::string source = At("sounds" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, medium.files));
    for (const char* scope : kRangedScopes) {
      SCOPED_TRACE(std::string(c.name) + " " + scope);
      const bool archive = std::string(scope).find("vka") != std::string::npos;
      StoredEntry installed[2];
      // A budget that fits the file whole, then one that sends it in ranges.
      for (int64_t bytes : {int64_t{64} << 20, int64_t{1} << 20}) {
        const ScopedByteBudget budget(bytes);
        const bool ranged = bytes < (int64_t{8} << 20);
        std::error_code ignored;
        std::filesystem::remove_all(At("Game"), ignored);
        ResetJobBufferBytesPeak();
        CountingBridge bridge;
        FrontEndBridge* previous = SetFrontEndBridge(&bridge);
        InstallerStatusList errors;
        const bool ran = InstallBesideACountsReader(ListInto(scope, source, medium.repacks), errors);
        SetFrontEndBridge(previous);
        ASSERT_TRUE(ran) << (errors.empty() ? "" : errors.back().message);
        for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
        EXPECT_EQ(bridge.Shown("sound.wav"), 1);
        if (ranged && medium.wav.size() > (1u << 20)) {
          EXPECT_LT(GetJobBufferBytesPeak(), int64_t(medium.wav.size() / 2));
        }
        EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
        Bytes back;
        if (archive) {
          installed[ranged] = ReadStoredEntry(At("Game/Data/Game.vka"), "Data\\sound.wav");
          ArchiveHandle game = 0;
          ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &game));
          EXPECT_TRUE(RepackTest::ReadEntry(game, "Data\\sound.wav", &back));
          SFileCloseArchive(game);
        } else {
          std::ifstream in(At("Game/Data/sound.wav"), std::ios::binary);
          back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_TRUE(back == medium.wav);
        GetInstallerEngine().WaitForJobs(false);
        RepackTest::RepackFixture::ResetGlobals();
      }
      if (!archive) continue;
      ASSERT_FALSE(installed[0].stored.empty());
      // A sound of the "ogg" type is compressed whatever its name; a patched one as its name has it.
      if (asOgg) {
        EXPECT_TRUE(installed[1].flags & kFileCompress);
      }
      EXPECT_EQ(installed[1].flags & ~System_Vekka::kFileSectorChecksums,
                installed[0].flags & ~System_Vekka::kFileSectorChecksums);
      // The entry made whole records no digests of its bytes; the one made in ranges records the WAV
      // file's.
      if (installed[1].size > (256u << 10)) {
        EXPECT_TRUE(installed[1].digests.hasCRC && installed[1].digests.hasMD5);
        EXPECT_TRUE(installed[1].digests.Match(medium.wav.data(), uint32_t(medium.wav.size())));
      }
      EXPECT_TRUE(installed[1].stored == installed[0].stored);
    }
  }
}

// Damaged pages in the middle of a sound decoded in ranges, after its first ranges were written, or a
// sound whose pages state more than a WAV file holds (refused before anything is decoded): the install
// fails with the decode's message (for a "CPOG" patch the whole patch's, naming the failing step), and
// the roll-back leaves nothing behind, into an archive and as plain files.
TEST_F(RepackInstall, ASoundThatBreaksMidwayThroughItsRangesRollsTheInstallBack) {
  const ScopedByteBudget budget(1 << 20);
  const Bytes ogg = EncodeOgg("broken", 44100, 2, 600000);
  ASSERT_GT(ogg.size(), 32000u);
  Bytes damaged = ogg;
  for (size_t at = ogg.size() * 3 / 5; at < ogg.size() * 3 / 5 + 64; ++at) damaged[at] ^= 0x5A;
  Bytes endless = ogg;
  ASSERT_TRUE(RepackTest::RewriteOggPages(endless, [](uint8_t* page, bool last) {
    if (last) RepackTest::PutLE64(page + 6, 1ull << 31);
  }));
  // What the whole patch reports for the damaged sound.
  Kestrune::Util::Buffer<0, unsigned char> ignoredWav;
  const InstallerStatus whole = InstallerDecompressOgg(damaged.data(), uint32_t(damaged.size()), ignoredWav);
  ASSERT_EQ(whole.code, StatusError);
  const struct {
    const Bytes* bytes;
    const char* kind;
    std::string text;
  } cases[] = {{&damaged, "ogg", "Couldn't decompress Ogg data. "},
               {&endless, "ogg", "Couldn't decompress Ogg data. "},
               {&damaged, "patch", whole.message},
               {&damaged, "copypatch", whole.message},
               {&endless, "patch", "too long for a WAV file. "}};
  int index = 0;
  for (const auto& c : cases) {
    const SoundMedium medium = SoundAmongFiles(*c.bytes, kFileCompress, c.kind);
    const std::string source = At("broken" + std::to_string(index++) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, medium.files));
    for (const char* scope : kRangedScopes) {
      SCOPED_TRACE(std::string(scope) + " " + c.kind + (c.bytes == &damaged ? ", damaged midway" : ", beyond a WAV file"));
      ExpectInstallFailsAndRollsBack(ListInto(scope, source, medium.repacks), {c.text, "(InstallerDecompressOgg)"});
    }
  }
}

// A large file and its next version with the patch between them, made with the patch writer: runs of
// the old file with a few bytes changed, new bytes between them, skipped old bytes and one run taken
// again from further back (a seek back), so the adds read the old file out of order.
struct LargePatch {
  Bytes old;
  Bytes bsdiff;  // BSDIFF40 data of this system's layout
  Bytes target;
};

LargePatch MakeLargePatch(const Bytes& old, uint64_t seed) {
  const size_t size = old.size();
  LargePatch made;
  made.old = old;
  PatchWriter::Rng rng(seed + 1);
  std::vector<PatchWriter::Triple> triples;
  Bytes diff, extra;
  int64_t oldPos = 0;
  uint32_t newSize = 0;
  for (int piece = 0; oldPos + 150000 < int64_t(size); ++piece) {
    const int64_t add = 100000 + int64_t(rng.Next() % 50000);
    for (int64_t i = 0; i < add; ++i) diff.push_back(rng.Next() % 997 == 0 ? uint8_t(1 + rng.Next() % 9) : 0);
    const int64_t copy = int64_t(rng.Next() % 3000);
    for (int64_t i = 0; i < copy; ++i) extra.push_back(uint8_t(rng.Next()));
    const int64_t seek = piece == 3 ? -(add + 70000) : int64_t(rng.Next() % 2000);
    triples.push_back({add, copy, seek});
    oldPos += add + seek;
    newSize += uint32_t(add + copy);
  }
  made.bsdiff = PatchWriter::MakeBsdiff(triples, diff, extra, newSize);
  made.target.assign(newSize, 0);
  EXPECT_TRUE(Kestrune::Patch::ApplyBsdiff(made.bsdiff.data(), uint32_t(made.bsdiff.size()), made.target.data(), newSize,
                                           made.old.data(), uint32_t(made.old.size())));
  return made;
}

// The patches of every kind the ranges take, of one large file, with small files around them; the
// last one cuts the large file down to a small one.
struct PatchMedium {
  LargePatch large;
  Bytes small;
  std::vector<SourceFile> files;
  std::vector<std::pair<std::string, Bytes>> patches;  // and the file each makes
};

PatchMedium MakePatchMedium(size_t size) {
  PatchMedium medium;
  medium.large = MakeLargePatch(PatchWriter::MakeOldFile(size, 41), 41);
  const LargePatch& l = medium.large;
  // The next version again, for a chain of two patches; and a chain whose second patch is the first
  // one again, which finds another file than it was made from.
  const LargePatch next = MakeLargePatch(l.target, 43);
  const uint32_t newSize = uint32_t(l.target.size());
  using namespace Kestrune::Patch;
  const Bytes tail = {'c', 'u', 't'};
  medium.small.assign(l.old.end() - 5000, l.old.end());
  medium.small.insert(medium.small.end(), tail.begin(), tail.end());
  const Bytes shrink = PatchWriter::MakeBsdiff({{0, 0, int64_t(l.old.size()) - 5000}, {5000, 3, 0}}, Bytes(5000, 0), tail,
                                               uint32_t(medium.small.size()));
  medium.files = {{"Data\\before.txt", RepackTest::Compressible(30000, 1), kFileCompress},
                  {"Data\\file.dat", l.old, kFileCompress},
                  {"Patch\\bsdp", PatchWriter::MakePtch(kTagBSDP, l.bsdiff, l.old, l.target), kFileCompress},
                  {"Patch\\bsd0", PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(l.bsdiff, 0), l.old, l.target), 0},
                  {"Patch\\legacy-bsdp", PatchWriter::MakeLegacy(kLegacyBSDP, l.bsdiff, l.old, newSize), 0},
                  {"Patch\\legacy-bsd0",
                   PatchWriter::MakeLegacy(kLegacyBSD0, PatchWriter::EncodeRunLength(l.bsdiff, 24), l.old, newSize),
                   kFileCompress},
                  {"Patch\\shrink", PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(shrink, 0), l.old, medium.small), 0},
                  {"Patch\\next",
                   PatchWriter::MakePtch(kTagBSD0, PatchWriter::EncodeRunLength(next.bsdiff, 0), l.target, next.target),
                   kFileCompress},
                  {"Data\\after.bin", RepackTest::Random(20000, 2), kFileCompress}};
  medium.patches = {{"Patch\\bsdp", l.target},
                    {"Patch\\bsd0", l.target},
                    {"Patch\\legacy-bsdp", l.target},
                    {"Patch\\legacy-bsd0", l.target},
                    {"Patch\\shrink", medium.small},
                    {"Patch\\bsd0 Patch\\next", next.target}};
  return medium;
}

// The bytes of the patches named (between blanks).
size_t SizeOf(const PatchMedium& medium, const std::string& names) {
  size_t total = 0;
  for (const SourceFile& file : medium.files) {
    if ((" " + names + " ").find(" " + file.name + " ") != std::string::npos) total += file.data.size();
  }
  return total;
}

// The repack lines that patch input0 into "Data\\new.dat" (of size bytes) with the patches (names
// between blanks, applied in order), between the small files.
std::string PatchRepacks(const std::string& patches, size_t size, const char* input0 = "Data\\file.dat") {
  std::string inputs;
  int index = 1;
  for (size_t at = 0; at < patches.size(); ++index) {
    const size_t end = std::min(patches.find(' ', at), patches.size());
    inputs += " input" + std::to_string(index) + (index > 1 ? "_channel0" : "") + "=\"" + patches.substr(at, end - at) + "\"";
    at = end + 1;
  }
  return "<repack type=\"raw\" from=\"Data\\before.txt\" size=\"30000\"/>\n"
         "<repack type=\"patch\" input0=\"" + std::string(input0) + "\"" + inputs +
         " to=\"Data\\new.dat\" size=\"" + std::to_string(size) + "\"/>\n"
         "<repack type=\"raw\" from=\"Data\\after.bin\" size=\"20000\"/>\n";
}

// A large file patched in ranges (each range made from the patch's data read in place and the old file
// read where the range needs it, its ranges compressed side by side, a reader of the counts beside
// them) installs byte for byte as the same patch applied whole: every kind of patch the ranges take,
// into an archive with and without per-block digests, where the stored entry is the whole one's, and as
// a plain file; the chains never hold half of the file.
TEST_F(RepackInstall, ALargeFilePatchedInRangesInstallsAsTheWholePatchWould) {
  const PatchMedium medium = MakePatchMedium(1500000);
  const std::string source = At("patches.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, medium.files));
  for (const auto& [patch, expected] : medium.patches) {
    for (const char* scope : kRangedScopes) {
      SCOPED_TRACE(patch + " " + scope);
      const bool archive = std::string(scope).find("vka") != std::string::npos;
      StoredEntry installed[2];
      for (int64_t bytes : {int64_t{64} << 20, int64_t{1} << 20}) {
        const bool ranged = bytes < (int64_t{8} << 20);
        if (!ranged && !archive) continue;
        const ScopedByteBudget budget(bytes);
        std::error_code ignored;
        std::filesystem::remove_all(At("Game"), ignored);
        ResetJobBufferBytesPeak();
        InstallerStatusList errors;
        ASSERT_TRUE(InstallBesideACountsReader(ListInto(scope, source, PatchRepacks(patch, expected.size())), errors))
            << (errors.empty() ? "" : errors.back().message);
        for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
        // The patch is held whole (a plain one is as large as the file), neither file is.
        if (ranged) {
          EXPECT_LT(GetJobBufferBytesPeak(), int64_t(SizeOf(medium, patch) + medium.large.old.size() / 2));
        }
        EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
        if (archive) {
          installed[ranged] = ReadStoredEntry(At("Game/Data/Game.vka"), "Data\\new.dat");
          ArchiveHandle handle = 0;
          ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &handle));
          for (const char* name : {"Data\\new.dat", "Data\\before.txt", "Data\\after.bin"}) {
            Bytes back;
            ASSERT_TRUE(RepackTest::ReadEntry(handle, name, &back)) << name;
            if (std::string(name) == "Data\\new.dat") {
              EXPECT_TRUE(back == expected);
            }
          }
          SFileCloseArchive(handle);
        } else {
          std::ifstream in(At("Game/Data/new.dat"), std::ios::binary);
          const Bytes back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          EXPECT_TRUE(back == expected);
        }
        GetInstallerEngine().WaitForJobs(false);
        RepackTest::RepackFixture::ResetGlobals();
      }
      if (!archive) continue;
      ASSERT_FALSE(installed[0].stored.empty());
      EXPECT_EQ(installed[1].size, expected.size());
      EXPECT_TRUE(installed[1].digests.hasCRC && installed[1].digests.Match(expected.data(), uint32_t(expected.size())));
      EXPECT_EQ(installed[1].flags & ~System_Vekka::kFileSectorChecksums,
                installed[0].flags & ~System_Vekka::kFileSectorChecksums);
      EXPECT_EQ(installed[1].stored.size(), installed[0].stored.size());
      EXPECT_TRUE(installed[1].stored == installed[0].stored);
    }
  }
}

// A file to patch that is not the one the patch was made from is caught before any range is written,
// as the whole patch catches it, with the patch's text; one that cannot be read fails with a read error
// naming it. The install fails and its roll-back leaves nothing behind, into an archive and as plain
// files.
TEST_F(RepackInstall, AWrongFileToPatchInRangesFailsTheInstallAndWritesNothing) {
  const ScopedByteBudget budget(1 << 20);
  PatchMedium medium = MakePatchMedium(1500000);
  Bytes wrong = medium.large.old;
  wrong[wrong.size() - 5] ^= 0x40;  // past every range the first ones read
  medium.files.push_back({"Data\\wrong.dat", wrong, kFileCompress});
  medium.files.push_back({"Data\\damaged.dat", medium.large.old, kFileCompress});
  const std::string source = At("wrong.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, medium.files));
  DamageEntry(source, "Data\\damaged.dat", 200000);
  const struct {
    const char* input0;
    const char* patch;
    std::vector<std::string> texts;
  } cases[] = {
      {"Data\\wrong.dat", "Patch\\bsd0", {"(MD5 mismatch", "PTCApply_BSDiff failed"}},
      {"Data\\wrong.dat", "Patch\\legacy-bsdp", {"(CRC mismatch", "PTCApply_BSDiff failed"}},
      {"Data\\damaged.dat", "Patch\\bsd0", {"damaged.dat", "(PatchJob::Execute)"}},
      // The second patch finds the first one's new file where it wants its old one, and names itself.
      {"Data\\file.dat", "Patch\\bsd0 Patch\\bsdp", {"Patch\\bsdp", "(MD5 mismatch", "PTCApply_BSDiff failed"}},
  };
  for (const auto& c : cases) {
    for (const char* scope : {kRangedScopes[0], kRangedScopes[2]}) {
      SCOPED_TRACE(std::string(c.input0) + " " + c.patch + " " + scope);
      ExpectInstallFailsAndRollsBack(ListInto(scope, source, PatchRepacks(c.patch, medium.large.target.size(), c.input0)),
                                     c.texts);
    }
  }
}

// Noise compressed in sectors stores each sector as it is: the stored form outgrows the file by its
// tables. Sizes whose ranges meet that (a budget of 1 MiB: ranges of 64 KiB): a last stored range that
// starts past the plain size (4 MiB - 100), stored ranges that reach the plain size exactly before the
// tail (4 MiB), and a last sector stored past the plain size (4 MiB + 100). Each installs byte for byte
// with its digests, by the pass-through and by block copies, into an archive and as a plain file.
TEST_F(RepackInstall, FilesStoredLargerThanTheyAreInstallInRanges) {
  const ScopedByteBudget budget(1 << 20);
  for (const size_t size : {size_t{4 << 20} - 100, size_t{4 << 20}, size_t{4 << 20} + 100}) {
    const std::vector<SourceFile> files = {{"Data\\noise.bin", RepackTest::Random(size, 9), kFileCompress}};
    const std::string source = At("noise" + std::to_string(size) + ".vka");
    ASSERT_TRUE(RepackTest::WriteArchive(source, files));
    for (const char* type : {"raw", "vkacopy"}) {
      for (const char* scope : kRangedScopes) {
        SCOPED_TRACE(std::to_string(size) + " " + type + " " + scope);
        std::error_code ignored;
        std::filesystem::remove_all(At("Game"), ignored);
        InstallerStatusList errors;
        ASSERT_TRUE(Install(ListInto(scope, source, RepacksOf(files, type)), errors))
            << (errors.empty() ? "" : errors.back().message);
        Bytes back;
        if (std::string(scope).find("vka") != std::string::npos) {
          ArchiveHandle installed = 0;
          ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &installed));
          EXPECT_TRUE(RepackTest::ReadEntry(installed, files[0].name, &back));
          IOUnit* unit = nullptr;
          ASSERT_TRUE(SFileOpenFile(installed, files[0].name.c_str(), 0, &unit));
          EXPECT_TRUE(PlainDigests::Of(unit, nullptr).Match(files[0].data.data(), uint32_t(size)));
          IOUnit::Release(unit);
          SFileCloseArchive(installed);
        } else {
          std::ifstream in(At("Game/Data/noise.bin"), std::ios::binary);
          back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(back, files[0].data);
        GetInstallerEngine().WaitForJobs(false);
        RepackTest::RepackFixture::ResetGlobals();
      }
    }
  }
}

// The copy-patches of an archive scope that take a compressed file whole have it decoded ahead once the
// archive is open (those that come before their file is decoded decode it on the pools): they install
// as the pools' decode would install them, into an archive and as plain files, and nothing decoded
// ahead is held once the archive is closed. Stored files and files that go in ranges are never taken.
TEST_F(RepackInstall, CopyPatchesOfCompressedFilesDecodedAheadInstallAsTheyWould) {
  const char* const scopes[] = {"<repack_into type=\"vka\" container=\"Data\\Game.vka\">",
                                "<repack_into type=\"file\">"};
  const ScopedByteBudget budget(8 << 20);  // files above 1 MiB go in ranges
  std::vector<SourceFile> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back({"Data\\file" + std::to_string(i) + ".bin",
                     i % 3 == 1 ? RepackTest::Random(3000 + 7919 * i, i) : RepackTest::Compressible(500 + 30011 * i, i),
                     i % 4 == 3 ? 0u : kFileCompress});
  }
  files.push_back({"Data\\large.bin", RepackTest::Compressible(1500000, 40), kFileCompress});
  uint64_t decodable = 0;
  for (const SourceFile& file : files) decodable += file.flags != 0 && file.data.size() <= 1000000;
  const std::string source = At("ahead.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  for (const char* scope : scopes) {
    SCOPED_TRACE(scope);
    std::error_code ignored;
    std::filesystem::remove_all(At("Game"), ignored);
    const uint64_t takenBefore = DecodeAhead::CountTaken();
    InstallerStatusList errors;
    ASSERT_TRUE(Install(ListInto(scope, source, RepacksOf(files, "copypatch")), errors))
        << (errors.empty() ? "" : errors.back().message);
    for (const InstallerStatus& error : errors) EXPECT_LE(error.code, StatusWarning) << error.message;
    EXPECT_LE(DecodeAhead::CountTaken() - takenBefore, decodable);
    EXPECT_EQ(DecodeAhead::CountReady() + DecodeAhead::CountPending(), 0u);
    EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
    ArchiveHandle installed = 0;
    if (std::string(scope).find("vka") != std::string::npos) {
      ASSERT_TRUE(SFileOpenArchive(At("Game/Data/Game.vka").c_str(), 0, 0, &installed));
    }
    for (const SourceFile& file : files) EXPECT_EQ(InstalledBytes(installed, file.name), file.data) << file.name;
    if (installed != 0) SFileCloseArchive(installed);
    GetInstallerEngine().WaitForJobs(false);
    RepackTest::RepackFixture::ResetGlobals();
  }
}

// A file whose stored bytes no longer decode to what the archive records is not taken from a decode
// ahead: the pools decode it again and fail the install with their error naming it. And an install that
// fails before the scope's copy-patches ran closes the archive while they are decoded ahead: the close
// waits for the decodes, and nothing is held after it.
TEST_F(RepackInstall, ADecodeAheadThatFailsOrIsCutShortChangesNothing) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 16; ++i)
    files.push_back({"Data\\file" + std::to_string(i) + ".txt", RepackTest::Compressible(200000 + 1000 * i, i), kFileCompress});
  files.push_back({"Data\\damaged.bin", RepackTest::Random(50000, 2), kFileCompress});
  const std::string source = At("ahead.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  DamageEntry(source, "Data\\damaged.bin");
  InstallerStatusList errors;
  EXPECT_FALSE(Install(ListOf(source, RepacksOf(files, "copypatch")), errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, StatusError);
  EXPECT_NE(errors.back().message.find("damaged.bin"), std::string::npos) << errors.back().message;
  EXPECT_NE(errors.back().message.find("DecompressJob"), std::string::npos) << errors.back().message;
  EXPECT_EQ(DecodeAhead::CountReady() + DecodeAhead::CountPending(), 0u);
  EXPECT_EQ(RollBackAndCountFilesLeft(), 0);
  GetInstallerEngine().WaitForJobs(false);
  RepackTest::RepackFixture::ResetGlobals();

  // The first repack of the scope names a file the archive does not hold: the phase ends there.
  std::error_code ignored;
  std::filesystem::remove_all(At("Game"), ignored);
  errors.clear();
  const uint64_t takenBefore = DecodeAhead::CountTaken();
  const std::string missing = "<repack type=\"raw\" from=\"Data\\missing.bin\" size=\"10\"/>\n";
  EXPECT_FALSE(Install(ListOf(source, missing + RepacksOf(files, "copypatch")), errors));
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(DecodeAhead::CountReady() + DecodeAhead::CountPending(), 0u);
  EXPECT_EQ(DecodeAhead::CountTaken(), takenBefore);
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
  EXPECT_EQ(RollBackAndCountFilesLeft(), 0);
  GetInstallerEngine().WaitForJobs(false);
  RepackTest::RepackFixture::ResetGlobals();
}

// A file system that refuses to grow the file while a file written in ranges is halfway: the install
// fails and its roll-back leaves nothing behind, into an archive and as a plain file.
class RangedFullDisk : public RepackInstall {
 protected:
  // Installs the files with a byte budget of budgetBytes, in a child whose files may not grow past
  // limitBytes.
  // repacks: the file list's lines, when not one line of the type for each file.
  void InstallIntoFullDisk(const char* type, const char* scope, const std::vector<SourceFile>& files,
                           int64_t budgetBytes, rlim_t limitBytes, const std::string& repacks = "") {
    signal(SIGXFSZ, SIG_IGN);
    const ScopedByteBudget budget(budgetBytes);
    const std::string source = At("source.vka");
    if (!RepackTest::WriteArchive(source, files)) _exit(2);
    const rlimit limit{limitBytes, limitBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    InstallerStatusList errors;
    const bool installed = Install(ListInto(scope, source, repacks.empty() ? RepacksOf(files, type) : repacks), errors);
    GetInstallerEngine().WaitForJobs(false);
    std::vector<InstallerStatus> ignored;
    ConflictManager::Get().UncreateAllObjects(ignored);
    int left = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(At("Game"))) left += entry.is_regular_file();
    fprintf(stderr, "installed %d, error %d, files left %d: %s\n", installed, errors.empty() ? 0 : errors.front().code, left,
            errors.empty() ? "" : errors.front().message.c_str());
    std::error_code gone;
    std::filesystem::remove_all(root_, gone);
    _exit(!installed && !errors.empty() && errors.back().code == StatusError && left == 0 ? 0 : 1);
  }
};

TEST_F(RangedFullDisk, AWriteThatFailsMidwayThroughTheRangesIsRolledBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, const char*> cases[] = {
      {"raw", kRangedScopes[0]},       {"raw", kRangedScopes[1]},      {"vkacopy", kRangedScopes[0]},
      {"raw", kRangedScopes[2]},       {"copypatch", kRangedScopes[0]}, {"copypatch", kRangedScopes[2]}};
  // Well past the blocks the archive's disk layer keeps in memory before they are written, so the
  // write of a range is refused.
  const std::vector<SourceFile> files = FilesAroundALargeOne(kFileCompress, 12);
  for (const auto& [type, scope] : cases) {
    SCOPED_TRACE(std::string(type) + " " + scope);
    // Ranges of 128 KiB; the limit is past the small file before, within the large one.
    EXPECT_EXIT(InstallIntoFullDisk(type, scope, files, 8 << 20, 1500000), ::testing::ExitedWithCode(0),
                "installed 0, error 3, files left 0: <ErrorWriting.*large.bin");
  }
}

// A block copy of noise stored larger than it is (its tail past the plain size) onto a disk that fills
// within it: the install fails and its roll-back leaves nothing behind.
TEST_F(RangedFullDisk, ABlockCopyStoredLargerThanItsFileOntoAFullDiskIsRolledBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<SourceFile> files = {{"Data\\before.txt", RepackTest::Compressible(30000, 1), kFileCompress},
                                         {"Data\\large.bin", RepackTest::Random(size_t{4 << 20}, 10), kFileCompress}};
  // The refused write, or where the archive's disk layer writes out what it kept.
  EXPECT_EXIT(InstallIntoFullDisk("vkacopy", kRangedScopes[0], files, 1 << 20, 3000000), ::testing::ExitedWithCode(0),
              "installed 0, error 3, files left 0: <Error");
}

// The disk fills up in a later large file, while the small files after it wait for their turn and the
// next large file's ranges run ahead: the install fails (at the refused write, or where the archive's
// disk layer writes out what it kept) and its roll-back leaves nothing behind.
TEST_F(RangedFullDisk, AWriteThatFailsInALaterLargeFileIsRolledBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<SourceFile> files = SeveralLargeFiles(kFileCompress);
  // Into an archive past the first large file; as plain files only the last large file is larger.
  const std::pair<const char*, rlim_t> cases[] = {{kRangedScopes[0], 700000}, {kRangedScopes[2], 950000}};
  for (const auto& [scope, limit] : cases) {
    SCOPED_TRACE(scope);
    // Ranges of 64 KiB.
    EXPECT_EXIT(InstallIntoFullDisk("raw", scope, files, 1 << 20, limit), ::testing::ExitedWithCode(0),
                "installed 0, error 3, files left 0: <Error");
  }
}

// The disk fills up while a large file is patched in ranges: the install fails and its roll-back leaves
// nothing behind, into an archive and as a plain file.
TEST_F(RangedFullDisk, AWriteThatFailsMidwayThroughAPatchInRangesIsRolledBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PatchMedium medium = MakePatchMedium(6000000);
  // Within the new file, compressed into an archive (and past what the archive keeps in memory) or plain.
  const std::pair<const char*, rlim_t> cases[] = {{kRangedScopes[0], 1000000}, {kRangedScopes[2], 3000000}};
  for (const auto& [scope, limit] : cases) {
    SCOPED_TRACE(scope);
    // Ranges of 64 KiB.
    const std::string repacks = PatchRepacks("Patch\\bsd0", medium.large.target.size());
    EXPECT_EXIT(InstallIntoFullDisk("patch", scope, medium.files, 1 << 20, limit, repacks), ::testing::ExitedWithCode(0),
                "installed 0, error 3, files left 0: <Error");
  }
}

// The disk fills up while a sound decoded in ranges is written (of the "ogg" type, or patched by a
// "CPOG" patch, or a copy-patch's compressed input that is one): the install fails and its roll-back
// leaves nothing behind, into an archive and as a plain file.
TEST_F(RangedFullDisk, ASoundDecodedInRangesOntoAFullDiskIsRolledBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A WAV file of 5.3 MB, well past the blocks the archive's disk layer keeps before they are written.
  const Bytes ogg = EncodeOgg("long", 44100, 2, 1320000);
  ASSERT_FALSE(ogg.empty());
  // A copy-patch's input stored compressed is decoded on the computing pool and its ranges made after
  // the repacks that follow it.
  const std::tuple<const char*, const char*, uint32_t> cases[] = {
      {"ogg", kRangedScopes[0], 0},       {"ogg", kRangedScopes[2], 0},
      {"patch", kRangedScopes[0], 0},     {"patch", kRangedScopes[2], 0},
      {"copypatch", kRangedScopes[0], kFileCompress}, {"copypatch", kRangedScopes[2], kFileCompress}};
  for (const auto& [kind, scope, flags] : cases) {
    SCOPED_TRACE(std::string(kind) + " " + scope);
    const SoundMedium medium = SoundAmongFiles(ogg, flags, kind);
    // Ranges of 128 KiB; the limit is past the small file before, within the sound.
    EXPECT_EXIT(InstallIntoFullDisk("ogg", scope, medium.files, 8 << 20, 1500000, medium.repacks),
                ::testing::ExitedWithCode(0), "installed 0, error 3, files left 0: <Error");
  }
}

}  // namespace
