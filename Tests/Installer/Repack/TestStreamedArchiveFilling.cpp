// Filling a streamed archive in place: a version-3 archive with MD5 blocks and its "-md5.lst" served by
// nginx, local archives and a patch archive with an "installerpatch.lst" holding some of its files.
// Which files get which record, the files marked present without data, the bit fields over two scopes,
// the weights and size limits of the records, the preallocation of a partial file, and a whole scope
// whose archive then reads back equal to the server's copy while nginx was asked only for the rest.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Operations/ScopeTestSupport.h"
#include "FileListInstall.h"
#include "RepackTestSupport.h"
#include "Core/Packages/Streaming/Support/FailingWriteLayer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/File.h"
#include "Operations/RepackTargetScopes.h"
#include "Repack/MD5Lists.h"
#include "Repack/PatchJobs.h"
#include "Repack/StreamedArchiveFilling.h"
#include "Repack/VKAWrappers.h"
#include "Shared/OggConverter/OggConverter.h"
#include "StreamFillSupport.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;
using StreamFill::Entry;
using StreamFill::Placed;

std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 7;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

using RepackTest::ScopedByteBudget;

// Text-like bytes that compress.
std::string Words(size_t size, uint32_t seed) {
  const RepackTest::Bytes bytes = RepackTest::Compressible(size, seed);
  return std::string(bytes.begin(), bytes.end());
}

// A file of 700,001 bytes: above the threshold of ranged files under a budget of 1 MiB.
const Entry kLarge{"Data\\large.bin", Pattern(700001, 90), 0};
// Above it too, kept compressed by the servers: a local copy stored as it is goes through the
// pass-through graph (decoded, compressed again for the archive), placed at its offset in ranges.
const Entry kLargeText{"Data\\largetext.bin", Words(3000000, 89), 0x200};

// The same file stored as it is, as a local archive holds it.
Entry Plain(const Entry& file) { return {file.name, file.data, 0}; }

class StreamFilling : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    InstallerState& state = GetInstallerState();
    state.jobController.CreatePools(2);
    state.jobController.ResumePools();
    state.jobController.SetQueueMarks(50, 200);
    GetMD5List().Clear();
    ClearBitFields(GetBitFieldRegistry());
    GetInstallerPatchListObject().Clear();
    std::string error;
    ASSERT_TRUE(nginx_.Start(false, &error)) << error;
  }
  void TearDown() override {
    InstallerEngine& engine = GetInstallerEngine();
    engine.SetStopRequested(false);
    engine.WaitForJobs(false);
    GetInstallerState().PopRepackTarget();
    GetInstallerState().EndPhase();
    Conditions::Set("UpgradeInstall", false);
    St::SetStreamingWritesEnabled(false);
    St::ShutdownStreaming();
    nginx_.Stop();
    GetMD5List().Clear();
    ClearBitFields(GetBitFieldRegistry());
    GetInstallerPatchListObject().Clear();
    ScopeFixture::TearDown();
  }

  // Writes the streamed archive (with its own "Stream-md5.lst"), serves it and starts streaming it as
  // Game/Stream.vka.
  void Serve(const std::vector<Entry>& files) {
    const std::string made = Path("made/Stream.vka");
    std::filesystem::create_directories(Path("made"));
    ASSERT_TRUE(StreamFill::WriteArchive(made, files, "Stream-md5.lst"));
    server_ = StreamFill::ReadWhole(made);
    placed_ = StreamFill::PlacedEntries(made);
    nginx_.Put("Stream.vka", server_);
    WriteFile("Game/game.mfil", StreamingTest::VersionTwoManifest(
                                    nginx_.Url(""), "", {{"Stream.vka", "Stream.vka", int64_t(server_.size()), ""}}));
    ASSERT_TRUE(St::InitializeStreaming(Path("Game/game.mfil").c_str(), nullptr));
  }

  std::string Streamed() const { return Path("Game/Stream.vka"); }

  // Starts over from a fresh partial file of the served archive, as another install would.
  void StreamAgain() {
    St::ShutdownStreaming();
    std::error_code ignored;
    std::filesystem::remove(Streamed(), ignored);
    std::filesystem::remove(Streamed() + ".lock", ignored);
    ClearBitFields(GetBitFieldRegistry());
    GetMD5List().Clear();
    ASSERT_TRUE(St::InitializeStreaming(Path("Game/game.mfil").c_str(), nullptr));
  }

  // The bytes of the file's place (stored bytes and MD5 blocks) in the partial file as they are on disk.
  std::string LocalPlace(const std::string& name) {
    const Placed& p = placed_.at(name);
    std::ifstream in(Streamed(), std::ios::binary);
    in.seekg(std::streamoff(p.offset));
    std::string bytes(StreamedArchiveFilling::StoredRangeLength(p.stored), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return in ? bytes : std::string();
  }
  std::string ServerPlace(const std::string& name) const {
    const Placed& p = placed_.at(name);
    return server_.substr(p.offset, StreamedArchiveFilling::StoredRangeLength(p.stored));
  }

  // An archive of the machine (no MD5 blocks) opened with the priority.
  ArchiveHandle Local(const std::string& name, const std::vector<Entry>& files, int32_t priority) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchive(Path(name).c_str(), 0, 0, &archive, &params));
    EXPECT_TRUE(StreamFill::AddFiles(archive, files));
    EXPECT_TRUE(SFileCloseArchive(archive));
    archive = 0;
    EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), priority, 0, &archive));
    return archive;
  }
  // An archive opened by an archive scope on channel 0.
  ArchiveHandle OnChannel(const std::string& name, const std::vector<Entry>& files, uint32_t channel = 0) {
    InstallerState& state = GetInstallerState();
    const ArchiveHandle archive = Local(name, files, static_cast<int32_t>(++state.archiveSequence));
    EXPECT_TRUE(state.PushArchive(channel, archive));
    return archive;
  }

  // The scope of the attributes (type and container given), with the target folder Game.
  std::unique_ptr<OpenRepackTarget> Scope(std::vector<const char*> attributes = {}) {
    attributes.insert(attributes.begin(), {"type", "streamvka", "container", "Stream.vka", "size", "1000"});
    ScopeTest::Made made;
    ScopeTest::MakeOperation(made, "repack_into", attributes);
    EXPECT_EQ(made.status.code, 0) << made.status.message;
    std::unique_ptr<OpenRepackTarget> scope(static_cast<OpenRepackTarget*>(made.op));
    made.op = nullptr;
    GetInstallerState().targetPath = ScopeFolder() + "Game\\";
    EXPECT_EQ(scope->Validate().code, 0);
    scope->weight = 1.0f;
    return scope;
  }

  // Builds the records of a scope over the streamed archive opened as the filling opens it.
  InstallerStatus Build(OpenRepackTarget& scope, StreamFileList& list) {
    EXPECT_EQ(scope.InternalExecute().code, 0);
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(Streamed().c_str(), 0, kArchiveOpenLoadTables, &archive));
    StreamedArchiveFilling filling(scope);
    const InstallerStatus status = filling.BuildStreamFileList(archive, list);
    SFileCloseArchive(archive);
    EXPECT_EQ(GetInstallerState().PopRepackTarget().code, 0);
    return status;
  }

  // The index of a file in the enumeration the filling walks.
  uint32_t IndexOf(const std::string& name) {
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(Streamed().c_str(), 0, kArchiveOpenLoadTables, &archive));
    VKAEnumerator enumerator;
    EXPECT_EQ(enumerator.Open(archive, "", kEnumerateRecursive | kEnumerateFiles | kEnumerateBlockOrder).code, 0);
    uint32_t index = 0;
    for (;; ++index) {
      std::string next;
      EXPECT_EQ(enumerator.GetNext(next).code, 0);
      if (next.empty() || next == name) break;
    }
    enumerator.Close();
    SFileCloseArchive(archive);
    return index;
  }
  int Bit(const std::string& name) {
    return GetBitFieldBit(GetBitFieldRegistry(), Streamed(), IndexOf(name));
  }

  // Asked through an open handle: the streaming layer keeps a file's record only while it is open.
  int32_t Locality(const std::string& name) {
    const Placed& p = placed_.at(name);
    F::PosixFile* handle = nullptr;
    EXPECT_TRUE(F::Open(Streamed().c_str(), F::kOpenRead, &handle));
    const int32_t locality =
        St::GetRangeLocality(handle, int64_t(p.offset), uint32_t(StreamedArchiveFilling::StoredRangeLength(p.stored)));
    F::Close(handle);
    return locality;
  }
  // The same over the whole 16 KB blocks inside the file's range: a block the file shares with a
  // neighbour is present only once all of it is.
  int32_t InnerLocality(const std::string& name) {
    const Placed& p = placed_.at(name);
    const uint64_t first = (p.offset + 16383) / 16384 * 16384;
    const uint64_t end = (p.offset + StreamedArchiveFilling::StoredRangeLength(p.stored)) / 16384 * 16384;
    EXPECT_GT(end, first) << name;
    F::PosixFile* handle = nullptr;
    EXPECT_TRUE(F::Open(Streamed().c_str(), F::kOpenRead, &handle));
    const int32_t locality = St::GetRangeLocality(handle, int64_t(first), uint32_t(end - first));
    F::Close(handle);
    return locality;
  }

  // Reads the whole streamed file through the file API (fetching what is missing).
  std::string ReadStreamed() {
    F::PosixFile* handle = nullptr;
    EXPECT_TRUE(F::Open(Streamed().c_str(), F::kOpenRead, &handle));
    if (handle == nullptr) return {};
    std::string back(server_.size(), '\0');
    uint32_t n = uint32_t(back.size());
    EXPECT_TRUE(F::ReadAt(handle, back.data(), 0, &n, 0));
    F::Close(handle);
    back.resize(n);
    return back;
  }

  std::string AccessLog() const { return StreamFill::ReadWhole(nginx_.Root() + "/../access.log"); }
  size_t Requests() const {
    const std::string log = AccessLog();
    return size_t(std::count(log.begin(), log.end(), '\n'));
  }

  const StreamFileWork* RecordOf(const StreamFileList& list, const std::string& name) const {
    for (const StreamFileWork& work : list) {
      if (work.fileName == name) return &work;
    }
    return nullptr;
  }

  StreamingTest::NginxServer nginx_;
  std::string server_;
  std::map<std::string, Placed> placed_;
};

const std::string kCopy = Pattern(40000, 1);
const std::string kMigrated = Pattern(20000, 2);
const std::string kCopyPatched = Pattern(30000, 3);
const std::string kPatched = Pattern(25000, 4);
const std::string kBase = Pattern(25000, 5);
const std::string kAlone = Pattern(50000, 6);
const std::string kTexture = Pattern(33000, 7);

// A container the manifests do not stream cannot be filled: its scope fails validation, naming it,
// while the streamed one passes.
TEST_F(StreamFilling, AContainerWithoutStreamingInfoFailsValidation) {
  Serve({{"a.txt", Pattern(1000, 9), 0}});
  ScopeTest::Made made;
  ScopeTest::MakeOperation(made, "repack_into", {"type", "streamvka", "container", "Data\\Other.vka", "size", "1000"});
  ASSERT_NE(made.op, nullptr);
  GetInstallerState().targetPath = ScopeFolder() + "Game\\";
  const InstallerStatus status = made.op->Validate();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message,
            FormatLocalizedString("{UnableToFindStreamingInfoFor%s} (OpenRepackTarget::Validate)", "Data/Other.vka"));
  EXPECT_EQ(Scope()->Validate().code, 0);
}

// Each kind of source gives its record; files without one get none and stay unhandled.
TEST_F(StreamFilling, EverySourceGivesItsRecord) {
  Serve({{"Data\\copy.bin", kCopy},
         {"Data\\migrated.bin", kMigrated},
         {"Data\\copypatched.bin", kCopyPatched},
         {"Data\\patched.bin", kPatched},
         {"Data\\alone.bin", kAlone}});
  InstallerState& state = GetInstallerState();
  const ArchiveHandle channel = OnChannel("Local.vka", {{"Data\\copy.bin", kCopy}});
  const ArchiveHandle reuse = Local("Reuse.vka", {{"Data\\migrated.bin", kMigrated}}, 100);
  state.AddReuseArchive(reuse);
  const ArchiveHandle base = OnChannel("Base.vka", {{"Old\\base.bin", kBase}});
  const std::string list = StreamFill::Hex(StreamFill::Md5Of(kCopyPatched)) + ";;;" +
                           StreamFill::Hex(StreamFill::Md5Of("copy-patch bytes")) + ";cp.patch\n" +
                           StreamFill::Hex(StreamFill::Md5Of(kPatched)) + ";" + StreamFill::Hex(StreamFill::Md5Of(kBase)) +
                           ";Old\\base.bin;" + StreamFill::Hex(StreamFill::Md5Of("patch bytes")) + ";pt.patch\n";
  const ArchiveHandle patches = Local("Patch.vka",
                                      {{"cp.patch", "copy-patch bytes"}, {"pt.patch", "patch bytes"},
                                       {"installerpatch.lst", list}},
                                      10);
  state.AddPatchArchive(patches);
  ASSERT_EQ(GetInstallerPatchListObject().Read(patches).code, 0);
  ASSERT_EQ(state.GetInstallerPatchList(), &GetInstallerPatchListObject());

  for (const bool vkacopy : {false, true}) {
    SCOPED_TRACE(vkacopy);
    ClearBitFields(GetBitFieldRegistry());
    auto scope = vkacopy ? Scope({"vkacopy", "TRUE"}) : Scope();
    StreamFileList records;
    ASSERT_EQ(Build(*scope, records).code, 0);
    ASSERT_EQ(records.size(), 4u);

    const StreamFileWork* copy = RecordOf(records, "Data\\copy.bin");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->builder, vkacopy ? &BuildVekkaCopyGraph : &BuildPassthroughGraph);
    EXPECT_EQ(copy->sourceArchive, channel);
    EXPECT_EQ(copy->kind, StreamFileWork::kPatchOrCopy);
    EXPECT_EQ(copy->inputPaths, std::vector<std::string>{"Data\\copy.bin"});
    EXPECT_EQ(copy->inputChannels, std::vector<uint16_t>{0});
    EXPECT_EQ(copy->offset, placed_.at("Data\\copy.bin").offset);
    EXPECT_EQ(copy->storedSize, placed_.at("Data\\copy.bin").stored);
    EXPECT_EQ(copy->size, kCopy.size());

    // An archive no archive scope opened takes the migration graph.
    const StreamFileWork* migrated = RecordOf(records, "Data\\migrated.bin");
    ASSERT_NE(migrated, nullptr);
    EXPECT_EQ(migrated->builder, &BuildMigrationVekkaCopyGraph);
    EXPECT_EQ(migrated->sourceArchive, reuse);

    const StreamFileWork* copyPatched = RecordOf(records, "Data\\copypatched.bin");
    ASSERT_NE(copyPatched, nullptr);
    EXPECT_EQ(copyPatched->builder, &BuildCopyPatchGraph);
    EXPECT_EQ(copyPatched->kind, StreamFileWork::kCopyPatch);
    EXPECT_EQ(copyPatched->sourceArchive, patches);
    EXPECT_EQ(copyPatched->inputPaths, std::vector<std::string>{"cp.patch"});
    EXPECT_EQ(copyPatched->inputChannels, std::vector<uint16_t>{0});

    const StreamFileWork* patched = RecordOf(records, "Data\\patched.bin");
    ASSERT_NE(patched, nullptr);
    EXPECT_EQ(patched->builder, &BuildPatchGraph);
    EXPECT_EQ(patched->kind, StreamFileWork::kPatchOrCopy);
    EXPECT_EQ(patched->sourceArchive, base);
    EXPECT_EQ(patched->inputPaths, (std::vector<std::string>{"Old\\base.bin", "pt.patch"}));
    EXPECT_EQ(patched->inputChannels, (std::vector<uint16_t>{1, 0}));

    uint64_t total = 0;
    for (const StreamFileWork& work : records) total += work.storedSize;
    EXPECT_EQ(scope->totalStoredSize, total);
    EXPECT_EQ(Bit("Data\\copy.bin"), 1);
    EXPECT_EQ(Bit("Data\\alone.bin"), 0);
    EXPECT_EQ(RecordOf(records, "Data\\alone.bin"), nullptr);
  }
}

// A file whose bytes are already local (read once) needs no source: its bit is set, no record made.
TEST_F(StreamFilling, FilesAlreadyLocalGetTheirBitAndNoRecord) {
  Serve({{"Data\\read.bin", kCopy}, {"Data\\other.bin", kAlone}});
  OnChannel("Local.vka", {{"Data\\read.bin", kCopy}, {"Data\\other.bin", kAlone}});
  {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(Streamed().c_str(), 0, 0, &archive));
    Kestrune::Util::Buffer<0, uint8_t> buffer;
    ASSERT_EQ(VKAFile::LoadFileFromArchive("Data\\read.bin", archive, buffer).code, 0);
    SFileCloseArchive(archive);
  }
  ASSERT_EQ(Locality("Data\\read.bin"), 1);
  auto scope = Scope();
  StreamFileList records;
  ASSERT_EQ(Build(*scope, records).code, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().fileName, "Data\\other.bin");
  EXPECT_EQ(Bit("Data\\read.bin"), 1);
  EXPECT_EQ(Bit("Data\\other.bin"), 1);
}

// Files named "tex1.tqd" are never fetched: without a source their bytes are marked present as they are,
// and an empty one marks nothing at all.
TEST_F(StreamFilling, TextureCachesAreMarkedPresentWithoutData) {
  Serve({{"Cache\\World.tex1.tqd", kTexture}, {"Cache\\empty.TEX1.TQD", ""}, {"Data\\alone.bin", kAlone}});
  auto scope = Scope();
  StreamFileList records;
  ASSERT_EQ(Build(*scope, records).code, 0);
  const size_t before = Requests();
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(Bit("Cache\\World.tex1.tqd"), 1);
  EXPECT_EQ(Bit("Cache\\empty.TEX1.TQD"), 1);
  EXPECT_EQ(InnerLocality("Cache\\World.tex1.tqd"), 1);
  // Nothing else became present: the file without a source still streams.
  EXPECT_EQ(Locality("Data\\alone.bin"), 0);
  EXPECT_EQ(Bit("Data\\alone.bin"), 0);

  const Placed& texture = placed_.at("Cache\\World.tex1.tqd");
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(Streamed().c_str(), F::kOpenRead, &handle));
  // Whole blocks inside the file's range read as the zeros of the partial file: nothing was fetched.
  const uint64_t first = (texture.offset + 16383) / 16384 * 16384;
  std::string inside(16384, 'x');
  uint32_t n = uint32_t(inside.size());
  ASSERT_TRUE(F::ReadAt(handle, inside.data(), int64_t(first), &n, 0));
  F::Close(handle);
  EXPECT_EQ(inside, std::string(16384, '\0'));
  EXPECT_EQ(Requests(), before) << nginx_.RangeLog();
}

// Two scopes over the same archive with overlapping file ranges: each file is handled once.
TEST_F(StreamFilling, OverlappingScopesHandleEachFileOnce) {
  std::vector<Entry> files;
  for (int i = 0; i < 6; ++i) files.push_back({"Data\\f" + std::to_string(i) + ".bin", Pattern(40000 + i, 10 + i)});
  Serve(files);
  OnChannel("Local.vka", files);
  std::multiset<std::string> handled;
  for (const char* range : {"0-3", "2-*"}) {
    SCOPED_TRACE(range);
    auto scope = Scope({"filerange", range});
    StreamFileList records;
    ASSERT_EQ(Build(*scope, records).code, 0);
    for (const StreamFileWork& work : records) handled.insert(work.fileName);
  }
  // The field has one bit per entry the walk reaches, and no more.
  const auto field = GetBitFieldRegistry().find(Streamed());
  ASSERT_NE(field, GetBitFieldRegistry().end());
  EXPECT_EQ(field->second.bitCount, IndexOf(""));
  EXPECT_EQ(field->second.field.count, (field->second.bitCount + 7) / 8);
  // Every file of the enumeration (the MD5 list among them) once.
  std::multiset<std::string> expected;
  for (const Entry& file : files) expected.insert(file.name);
  for (const std::string& name : handled) {
    if (name.find("md5.lst") != std::string::npos || name.front() == '(') expected.insert(name);
  }
  EXPECT_EQ(handled, expected);
}

TEST(StreamedArchiveFillingRules, MD5ListNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Stream.vka", "Stream-md5.lst"},       {"Data\\speech-zhTW.VKA", "speech-zhTW-md5.lst"},
      {"Data\\noextension", "noextension-md5.lst"}, {"a.b.vka", "a.b-md5.lst"},
      {"Data/Sub/x.vka", "x-md5.lst"},
  };
  for (const auto& [container, name] : cases) {
    EXPECT_EQ(StreamedArchiveFilling::MD5ListName(container), name) << container;
  }
}

// Weights are the record's share of the scope's weight; empty files or an empty total give 0, never
// inf or NaN.
TEST(StreamedArchiveFillingRules, RecordWeights) {
  struct Case {
    uint64_t size, stored, total;
    int32_t kind;
    float expected;
  };
  const Case cases[] = {
      {900, 450, 900, StreamFileWork::kPatchOrCopy, 1.0f * (450 * 1.5f * 6.0f) / (900 * 9.0f) * 2.0f},
      {900, 450, 1800, StreamFileWork::kCopyPatch, 0.5f * (450 * 1.0f * 6.0f) / (900 * 9.0f) * 2.0f},
      {0, 0, 900, StreamFileWork::kPatchOrCopy, 0.0f},
      {900, 450, 0, StreamFileWork::kPatchOrCopy, 0.0f},
      {0, 0, 0, StreamFileWork::kCopyPatch, 0.0f},
  };
  for (const Case& c : cases) {
    StreamFileWork work;
    work.size = c.size;
    work.storedSize = c.stored;
    work.kind = c.kind;
    const float weight = StreamedArchiveFilling::StreamFileWeight(work, c.total, 6.0f, 2.0f);
    EXPECT_TRUE(std::isfinite(weight));
    EXPECT_FLOAT_EQ(weight, c.expected) << c.size << " " << c.total;
  }
  EXPECT_EQ(StreamedArchiveFilling::StoredRangeLength(0), 0u);
  EXPECT_EQ(StreamedArchiveFilling::StoredRangeLength(1), 17u);
  EXPECT_EQ(StreamedArchiveFilling::StoredRangeLength(16384), 16384u + 16);
  EXPECT_EQ(StreamedArchiveFilling::StoredRangeLength(16385), 16385u + 32);
}

std::atomic<int> gBuilds{0};
InstallerStatus CountingBuilder(ArchiveHandle, uint32_t, Kestrune::Jobs::JobController&, const RepackInputSet&,
                                const RepackOutput&, const RepackParams&) {
  ++gBuilds;
  return InstallerStatus();
}

// Entries of 4 GiB or more are refused with a status naming the file; nothing is built for them.
TEST_F(StreamFilling, EntriesOf4GiBAreRefused) {
  Serve({{"Data\\small.bin", "small"}});
  auto scope = Scope();
  struct Case {
    uint64_t size, stored;
    bool refused;
  };
  const Case cases[] = {{0xFFFFFFFFull, 0xFFFFFFFFull, false}, {1ull << 32, 100, true}, {100, 1ull << 32, true}};
  for (const Case& c : cases) {
    gBuilds = 0;
    StreamFileList list;
    StreamFileWork& work = list.emplace_back();
    work.fileName = "Data\\huge.bin";
    work.size = c.size;
    work.storedSize = c.stored;
    work.builder = &CountingBuilder;
    work.inputPaths = {"Data\\huge.bin"};
    work.inputChannels = {0};
    work.inputMD5s = {RepackMD5{}};
    scope->totalStoredSize = c.stored;
    const InstallerStatus status = StreamedArchiveFilling(*scope).ProcessStreamFileList(list);
    EXPECT_EQ(status.code, c.refused ? 3 : 0) << c.size << " " << c.stored;
    EXPECT_EQ(gBuilds.load(), c.refused ? 0 : 1);
    if (c.refused) {
      EXPECT_NE(status.message.find("huge.bin"), std::string::npos) << status.message;
    }
  }
}

class Preallocation : public ScopeTest::ScopeFixture {
 protected:
  void TearDown() override {
    GetInstallerEngine().SetStopRequested(false);
    ScopeFixture::TearDown();
  }
};

// The zeros of a partial file: data, one bitmap bit per 16 KB block and the 24-byte trailer.
TEST_F(Preallocation, WritesDataBitmapAndTrailer) {
  struct Case {
    uint64_t size, expected;
  };
  const Case cases[] = {{0, 24}, {1, 1 + 1 + 24}, {16384 * 8, 16384 * 8 + 1 + 24}, {16384 * 8 + 1, 16384 * 8 + 1 + 2 + 24},
                        {11u << 20, (11u << 20) + 88 + 24}};
  for (const Case& c : cases) {
    WriteFile("part.vka", "");
    ASSERT_TRUE(StreamedArchiveFilling::PreallocateStreamFile(Path("part.vka").c_str(), c.size));
    EXPECT_EQ(std::filesystem::file_size(Path("part.vka")), c.expected) << c.size;
    const std::string bytes = StreamFill::ReadWhole(Path("part.vka"));
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  }
  // Bytes already in the file are written over with zeros (the space cannot be reserved around them).
  WriteFile("part.vka", "old bytes");
  ASSERT_TRUE(StreamedArchiveFilling::PreallocateStreamFile(Path("part.vka").c_str(), 100000));
  EXPECT_EQ(std::filesystem::file_size(Path("part.vka")), 100000u + 1 + 24);
  EXPECT_EQ(StreamFill::ReadWhole(Path("part.vka")).find_first_not_of('\0'), std::string::npos);
  // The file must exist: the conflict manager made it under its working name.
  EXPECT_FALSE(StreamedArchiveFilling::PreallocateStreamFile(Path("missing.vka").c_str(), 10));
  EXPECT_FALSE(std::filesystem::exists(Path("missing.vka")));
}

TEST_F(Preallocation, AStopEndsItWithTrue) {
  WriteFile("part.vka", "");
  GetInstallerEngine().SetStopRequested(true);
  EXPECT_TRUE(StreamedArchiveFilling::PreallocateStreamFile(Path("part.vka").c_str(), 30u << 20));
  EXPECT_LT(std::filesystem::file_size(Path("part.vka")), 30u << 20);
}

// A disk that takes no more than 1 MB (a file-size limit, in a child) fails the preallocation.
TEST_F(Preallocation, AFullDiskFailsIt) {
  WriteFile("part.vka", "");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1u << 20, 1u << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    _exit(StreamedArchiveFilling::PreallocateStreamFile(Path("part.vka").c_str(), 5u << 20) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// A whole install through the engine: a file list whose streamvka scope, inside an archive scope over
// a local archive, fills the streamed archive from it; the other files stream when they are read.
class StreamFillInstall : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    GetInstallerEngine().Reset();
    ClearBitFields(GetBitFieldRegistry());
    GetMD5List().Clear();
    std::string error;
    ASSERT_TRUE(nginx_.Start(false, &error)) << error;
  }
  void TearDown() override {
    GetInstallerEngine().Reset();
    St::SetStreamingWritesEnabled(false);
    St::ShutdownStreaming();
    nginx_.Stop();
    GetMD5List().Clear();
    ScopeFixture::TearDown();
  }

  bool RunInstall(const std::string& body, InstallerStatusList& statuses) {
    return FileListInstall::Run(Path("InstallerFileList.xml"), body, statuses);
  }

  StreamingTest::NginxServer nginx_;
};

struct Range {
  uint64_t first, last;  // inclusive
};

// The byte ranges nginx was asked for ("bytes=a-b" of each ranged request).
std::vector<Range> RequestedRanges(const std::string& log) {
  std::vector<Range> out;
  size_t at = 0;
  while ((at = log.find("bytes=", at)) != std::string::npos) {
    at += 6;
    const size_t dash = log.find('-', at);
    const size_t end = log.find_first_of(" ,", dash);
    out.push_back({std::stoull(log.substr(at, dash - at)), std::stoull(log.substr(dash + 1, end - dash - 1))});
  }
  return out;
}

TEST_F(StreamFillInstall, LocalFilesFillTheArchiveAndTheRestStreams) {
  std::vector<Entry> local, remote;
  for (int i = 0; i < 4; ++i) local.push_back({"Data\\local" + std::to_string(i) + ".bin", Pattern(70000 + 1000 * i, 20 + i)});
  for (int i = 0; i < 3; ++i) remote.push_back({"Data\\remote" + std::to_string(i) + ".bin", Pattern(60000 + 500 * i, 40 + i)});
  std::vector<Entry> all;
  for (size_t i = 0; i < 4; ++i) {
    all.push_back(local[i]);
    if (i < remote.size()) all.push_back(remote[i]);
  }
  std::filesystem::create_directories(Path("made"));
  ASSERT_TRUE(StreamFill::WriteArchive(Path("made/Stream.vka"), all, "Stream-md5.lst"));
  const std::string server = StreamFill::ReadWhole(Path("made/Stream.vka"));
  const std::map<std::string, Placed> placed = StreamFill::PlacedEntries(Path("made/Stream.vka"));
  nginx_.Put("Stream.vka", server);
  WriteFile("Game/game.mfil", StreamingTest::VersionTwoManifest(nginx_.Url(""), "",
                                                                {{"Stream.vka", "Stream.vka", int64_t(server.size()), ""}}));
  {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive(Path("Game/Local.vka").c_str(), 0, 0, &archive, &params));
    ASSERT_TRUE(StreamFill::AddFiles(archive, local));
    ASSERT_TRUE(SFileCloseArchive(archive));
  }
  ASSERT_TRUE(St::InitializeStreaming(Path("Game/game.mfil").c_str(), nullptr));
  GetInstallerState().installPath = ToInstallerPath(Path("Game")) + "\\";

  InstallerStatusList statuses;
  const bool installed = RunInstall(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <archive origin=\"target\" channel=\"0\" path=\"Local.vka\">\n"
      "      <repack_into type=\"streamvka\" container=\"Stream.vka\" vkacopy=\"true\" size=\"" +
          std::to_string(server.size()) +
          "\">\n"
          "      </repack_into>\n"
          "    </archive>\n"
          "  </target>\n"
          "</install>\n",
      statuses);
  std::string reasons;
  for (const InstallerStatus& status : statuses) reasons += status.message + "\n";
  ASSERT_TRUE(installed) << reasons;
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);

  const std::string streamed = Path("Game/Stream.vka");
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(streamed.c_str(), F::kOpenRead, &handle));
  // The whole blocks of each file: present for the filled ones, missing for the others (a block shared
  // with a neighbour that streams is fetched whole when it is read).
  auto locality = [&](const std::string& name) {
    const Placed& p = placed.at(name);
    const uint64_t first = (p.offset + 16383) / 16384 * 16384;
    const uint64_t end = (p.offset + StreamedArchiveFilling::StoredRangeLength(p.stored)) / 16384 * 16384;
    return St::GetRangeLocality(handle, int64_t(first), uint32_t(end - first));
  };
  for (const Entry& file : local) EXPECT_EQ(locality(file.name), 1) << file.name;
  for (const Entry& file : remote) EXPECT_EQ(locality(file.name), 0) << file.name;

  // The archive reads back as the server holds it (the rest streams now).
  std::string back(server.size(), '\0');
  uint32_t n = uint32_t(back.size());
  ASSERT_TRUE(F::ReadAt(handle, back.data(), 0, &n, 0));
  F::Close(handle);
  ASSERT_EQ(n, server.size());
  EXPECT_TRUE(back == server);
  {
    VKAArchive archive;
    ASSERT_EQ(archive.Open(streamed.c_str(), 0, 0).code, 0);
    for (const Entry& file : all) {
      Kestrune::Util::Buffer<0, uint8_t> buffer;
      ASSERT_EQ(VKAFile::LoadFileFromArchive(file.name.c_str(), archive.GetHandle(), buffer).code, 0) << file.name;
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data), buffer.size) == file.data) << file.name;
    }
  }

  // No request touched a 16 KB chunk that only the locally filled files occupy.
  std::vector<bool> onlyLocal((server.size() + 16383) / 16384, false), shared(onlyLocal.size(), false);
  std::set<std::string> localNames;
  for (const Entry& file : local) localNames.insert(file.name);
  std::vector<Range> others = {{0, 31}};  // the header
  for (const auto& [name, p] : placed) {
    const uint64_t length = StreamedArchiveFilling::StoredRangeLength(p.stored);
    if (length == 0) continue;
    const uint64_t first = p.offset / 16384, last = (p.offset + length - 1) / 16384;
    for (uint64_t k = first; k <= last; ++k) (localNames.count(name) ? onlyLocal : shared)[k] = true;
  }
  const uint64_t dataEnd = [&] {
    uint64_t end = 0;
    for (const auto& [name, p] : placed) end = std::max(end, p.offset + StreamedArchiveFilling::StoredRangeLength(p.stored));
    return end;
  }();
  for (uint64_t k = dataEnd / 16384; k < shared.size(); ++k) shared[k] = true;  // the tables
  shared[0] = true;
  size_t exclusive = 0;
  for (size_t k = 0; k < onlyLocal.size(); ++k) exclusive += onlyLocal[k] && !shared[k];
  ASSERT_GT(exclusive, 8u);
  const std::vector<Range> requested = RequestedRanges(nginx_.RangeLog());
  ASSERT_FALSE(requested.empty()) << nginx_.RangeLog();
  for (const Range& r : requested) {
    for (uint64_t k = r.first / 16384; k <= r.last / 16384 && k < onlyLocal.size(); ++k) {
      EXPECT_FALSE(onlyLocal[k] && !shared[k]) << "chunk " << k << " of range " << r.first << "-" << r.last;
    }
  }
}

}  // namespace

namespace {

// Runs a scope over the served archive as the engine's executing phase would: the filling, the jobs,
// the end of the scope.
InstallerStatus RunScope(OpenRepackTarget& scope) {
  InstallerStatus status = scope.Execute();
  KeepWorstStatus(status, GetInstallerEngine().WaitForJobs(false));
  KeepWorstStatus(status, GetInstallerState().PopRepackTarget());
  return status;
}

std::vector<Entry> MixedFiles(std::vector<Entry>* local) {
  std::vector<Entry> all;
  for (int i = 0; i < 6; ++i) {
    all.push_back({"Data\\f" + std::to_string(i) + ".bin", Pattern(50000 + 700 * i, 60 + i)});
    if (i % 2 == 0) local->push_back(all.back());
  }
  return all;
}

// An existing streamed archive (no "UpgradeInstall") is filled under its own name: no preallocation,
// no consumed space, its manifest item stays, and it reads back equal to the server's copy.
TEST_F(StreamFilling, AnExistingArchiveIsFilledInPlace) {
  std::vector<Entry> local;
  const std::vector<Entry> all = MixedFiles(&local);
  Serve(all);
  OnChannel("Local.vka", local);
  auto scope = Scope({"vkacopy", "true"});
  ASSERT_EQ(scope->CalculateDiskSpaceAndInstallDuration().code, 0);
  EXPECT_EQ(scope->diskSize, 0u);
  ASSERT_EQ(GetInstallerState().PopRepackTarget().code, 0);
  ASSERT_EQ(RunScope(*scope).code, 0) << InstallLog::Get().GetEntries();
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
  EXPECT_FALSE(GetMD5List().IsEmpty());
  const std::string log = InstallLog::Get().GetEntries();
  EXPECT_NE(log.find("Installing streamvka Stream.vka"), std::string::npos) << log;
  EXPECT_NE(log.find("Total compressed size of installed files = "), std::string::npos) << log;
  for (const Entry& file : all) {
    const bool filled = std::find_if(local.begin(), local.end(), [&](const Entry& e) { return e.name == file.name; }) !=
                        local.end();
    EXPECT_EQ(InnerLocality(file.name), filled ? 1 : 0) << file.name;
  }
  // Still streamed after the scope: the rest comes from the server.
  EXPECT_TRUE(ReadStreamed() == server_);
  const uint64_t blocks = (server_.size() + 16383) / 16384;
  EXPECT_EQ(std::filesystem::file_size(Streamed()), server_.size() + (blocks + 7) / 8 + 24);
}

// Readers of the files without a local source stream them while the jobs write the others into the
// same partial file.
TEST_F(StreamFilling, ReadersStreamWhileTheJobsFill) {
  // Two local files go in ranges, written beside the readers' fetches: a block copy, and a
  // pass-through compressed again for its place.
  const ScopedByteBudget budget(1 << 20);
  std::vector<Entry> local;
  std::vector<Entry> all = MixedFiles(&local);
  all.push_back(kLarge);
  local.push_back(kLarge);
  all.push_back(kLargeText);
  local.push_back(Plain(kLargeText));
  Serve(all);
  OnChannel("Local.vka", local);
  ArchiveHandle reading = 0;
  ASSERT_TRUE(SFileOpenArchive(Streamed().c_str(), 0, 0, &reading));
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load() || reads.load() < 6) {
        const Entry& file = all[size_t(2 * (r % 3) + 1)];
        IOUnit* unit = nullptr;
        if (!SFileOpenFile(reading, file.name.c_str(), 0, &unit)) {
          ++mismatches;
          return;
        }
        std::string back(file.data.size(), '\0');
        uint32_t got = 0;
        if (!SFileReadFile(unit, back.data(), uint32_t(back.size()), &got) || got != back.size() || back != file.data) {
          ++mismatches;
        }
        IOUnit::Release(unit);
        ++reads;
      }
    });
  }
  auto scope = Scope({"vkacopy", "true"});
  const InstallerStatus status = RunScope(*scope);
  done = true;
  for (std::thread& t : readers) t.join();
  SFileCloseArchive(reading);
  EXPECT_EQ(status.code, 0) << status.message;
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(ReadStreamed() == server_);
}

// A disk that fails every write of the partial file: each file is one line of the install log, the
// scope succeeds, nothing becomes present, and the archive still reads back equal from the server.
TEST_F(StreamFilling, AFailingDiskLeavesWarningsAndTheArchiveStreams) {
  // The failing layer must sit below the streaming layer, and layers stay for the process: the test
  // runs itself again in a fresh process that pushes it first.
  static const char* const kChild = "KESTRUNE_FAILING_FILL_CHILD";
  if (getenv(kChild) != nullptr) {
    F::PushLayer(StreamingTest::FailingTemplate());
    // Two files go in ranges, a block copy and a pass-through placed at its offset: the first write of
    // each fails, and the ranges after it write nothing.
    const ScopedByteBudget budget(1 << 20);
    std::vector<Entry> local;
    std::vector<Entry> all = MixedFiles(&local);
    all.push_back(kLarge);
    local.push_back(kLarge);
    all.push_back(kLargeText);
    local.push_back(Plain(kLargeText));
    Serve(all);
    OnChannel("Local.vka", local);
    auto scope = Scope({"vkacopy", "true"});
    // The partial file exists and stays open; from here on the disk takes no write.
    F::PosixFile* held = nullptr;
    if (!F::Open(Streamed().c_str(), F::kOpenRead, &held)) _exit(2);
    StreamingTest::gFailWrites = true;
    auto end = [&](int code, const std::string& why) {
      if (code != 0) fprintf(stderr, "child: %s\n", why.c_str());
      StreamingTest::gFailWrites = false;
      F::Close(held);
      GetInstallerState().EndPhase();
      St::ShutdownStreaming();
      nginx_.Stop();
      std::filesystem::remove_all(root_);
      _exit(code);
    };
    const InstallerStatus status = RunScope(*scope);
    const std::string log = InstallLog::Get().GetEntries();
    if (status.code != 0) end(3, status.message + "\n" + log);
    size_t warnings = 0;
    const std::string mark = "(RandomAccessVKATarget::Write)";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++warnings;
    if (warnings != local.size()) end(4, log);
    for (const Entry& file : local) {
      if (InnerLocality(file.name) != 0) end(5, file.name);
    }
    if (!(ReadStreamed() == server_)) end(6, "read back");
    end(0, "");
  }
  EXPECT_EQ(StreamingTest::RunCurrentTestInChild(kChild), 0);
}

}  // namespace

namespace {

// Files larger than the byte budget fits are filled in ranges of their stored bytes, each written at its
// place: block copies from a channel archive (stored as they are and compressed) and a migration read
// from a reuse archive all become present and read back as the server holds them, while the chains
// never hold more than a few ranges.
TEST_F(StreamFilling, LargeFilesFillInRanges) {
  const ScopedByteBudget budget(1 << 20);
  const Entry small{"Data\\small.bin", Pattern(60000, 91), 0};
  const Entry compressed{"Data\\compressed.bin", Words(4000000, 92), 0x200};
  const Entry migrated{"Data\\migrated.bin", Pattern(650000, 93), 0};
  Serve({small, kLarge, compressed, migrated});
  ASSERT_GT(placed_.at(compressed.name).stored, 300000u);
  ASSERT_LT(placed_.at(compressed.name).stored, compressed.data.size());
  OnChannel("Local.vka", {small, kLarge, compressed});
  GetInstallerState().AddReuseArchive(Local("Reuse.vka", {migrated}, 100));
  auto scope = Scope({"vkacopy", "true"});
  ResetJobBufferBytesPeak();
  const InstallerStatus status = RunScope(*scope);
  ASSERT_EQ(status.code, 0) << status.message << InstallLog::Get().GetEntries();
  EXPECT_LT(GetJobBufferBytesPeak(), int64_t(kLarge.data.size() / 2));
  for (const Entry* file : {&small, &kLarge, &compressed, &migrated}) EXPECT_EQ(InnerLocality(file->name), 1) << file->name;
  const size_t before = Requests();
  EXPECT_TRUE(ReadStreamed() == server_);
  EXPECT_EQ(Requests(), before) << nginx_.RangeLog();
}

// A large file given up midway is left to the servers whole, as a whole file that fails writes nothing:
// a source damaged past its first ranges fails the install at its last range, and the ranges written
// before it are no longer present, so they are fetched when read; the other files stay filled.
TEST_F(StreamFilling, ALargeFileGivenUpMidwayIsFetchedWhole) {
  const ScopedByteBudget budget(1 << 20);
  const Entry small{"Data\\small.bin", Pattern(60000, 94), 0};
  Serve({small, kLarge, kLargeText});
  // A block copy, and a pass-through placed in ranges (the local copy is stored as it is).
  for (const Entry* large : {&kLarge, &kLargeText}) {
    SCOPED_TRACE(large->name);
    StreamAgain();
    const std::string archiveName = "Local" + std::to_string(large == &kLarge) + ".vka";
    const ArchiveHandle local = OnChannel(archiveName, {small, Plain(*large)});
    {
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileOpenFile(local, large->name.c_str(), 0, &unit));
      const uint64_t at = IOUnit::GetFileOffset(unit) + 500000;
      IOUnit::Release(unit);
      std::fstream file(Path(archiveName), std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(std::streamoff(at));
      const char byte = char(file.get());
      file.seekp(std::streamoff(at));
      file.put(char(byte ^ 0x21));
      ASSERT_TRUE(file.good());
    }
    auto scope = Scope({"vkacopy", "true"});
    const InstallerStatus status = RunScope(*scope);
    EXPECT_EQ(status.code, StatusError) << status.message;
    EXPECT_NE(status.message.find(large == &kLarge ? "large.bin" : "largetext.bin"), std::string::npos)
        << status.message;
    EXPECT_EQ(InnerLocality(large->name), 0);
    EXPECT_EQ(InnerLocality(small.name), 1);
    EXPECT_TRUE(ReadStreamed() == server_);
    GetInstallerState().EndPhase();
  }
}

// Large pass-through, copy-patch (one of them a sound's "CPOG" patch) and patch records are filled in
// ranges through a writer placed at the file's offset, and come out byte for byte as when they are filled whole: compressed or stored as they
// are, with their MD5 blocks behind them, read by plain or migration reads, while the chains hold only
// a few ranges. A stored form of another
// size than the archive lists is left out in both ways, shorter or longer than its place, and never
// reaches into its neighbours.
TEST_F(StreamFilling, LargeRecordsOfEveryKindFillInRangesAsWhole) {
  const Entry compressed{"Data\\text.bin", Words(3000000, 95), 0x200};
  const Entry stored{"Sound\\music.ogg", Pattern(900000, 96), 0};
  const Entry copyPatched{"Data\\copypatched.bin", Words(2000000, 97), 0x200};
  // Stored as it is by the servers, compressed by the local writer.
  const Entry shorter{"Data\\plain.bin", Words(1500000, 98), 0};
  // Compressed by the servers, stored as it is locally.
  const Entry longer{"Sound\\packed.ogg", Words(1500000, 99), 0x200};
  // Stored as it is by the servers, and by the local writer in sectors that do not compress: its
  // sector table makes it longer than its place.
  const Entry tabled{"Data\\random.bin", Pattern(600000, 104), 0};
  // Its neighbours: one filled before it, one left to the servers.
  const Entry before{"Sound\\a.ogg", Pattern(70000, 100), 0};
  const Entry after{"Sound\\b.ogg", Pattern(70000, 101), 0};
  // Streamed before the filling: present already, it stays as it is.
  const Entry afterTabled{"Sound\\c.ogg", Pattern(70000, 105), 0};
  // From an archive no archive scope opened: read by migration reads.
  const Entry migrated{"Data\\migrated.bin", Words(1200000, 102), 0x200};
  // A patch of a base file that a channel archive holds: a few bytes changed all through it.
  const PatchWriter::Bytes base = RepackTest::Compressible(1000000, 103);
  PatchWriter::Bytes diff(base.size(), 0);
  for (size_t at = 777; at < diff.size(); at += 4099) diff[at] = 0x5A;
  PatchWriter::Bytes target = base;
  for (size_t i = 0; i < target.size(); ++i) target[i] = uint8_t(base[i] + diff[i]);
  const PatchWriter::Bytes bsdiff = PatchWriter::MakeBsdiff({{int64_t(base.size()), 0, 0}}, diff, {}, uint32_t(target.size()));
  const PatchWriter::Bytes patch =
      PatchWriter::MakePtch(Kestrune::Patch::kTagBSD0, PatchWriter::EncodeRunLength(bsdiff, 0), base, target);
  const auto text = [](const PatchWriter::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const Entry patched{"Data\\patched.bin", text(target), 0x200};
  // A copy-patch whose data is a "CPOG" patch: the WAV file of the sound it carries.
  const PatchWriter::Bytes ogg = RepackTest::EncodeOgg(Path("speech"), 22050, 1, 400000);
  Kestrune::Util::Buffer<0, unsigned char> decoded;
  ASSERT_TRUE(ConvertOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), decoded));
  const PatchWriter::Bytes wav(decoded.data, decoded.data + decoded.size);
  const Entry speech{"Sound\\speech.wav", text(wav), 0};
  Serve({compressed, shorter, before, longer, after, tabled, afterTabled, stored, copyPatched, migrated, patched, speech});
  ASSERT_LT(placed_.at(compressed.name).stored, compressed.data.size() / 2);
  OnChannel("Local.vka", {Plain(compressed), Plain(shorter), before, Plain(longer), tabled, stored});
  GetInstallerState().AddReuseArchive(Local("Reuse.vka", {Plain(migrated)}, 100));
  OnChannel("Base.vka", {{"Old\\base.bin", text(base)}});
  const auto md5 = [](const std::string& bytes) { return StreamFill::Hex(StreamFill::Md5Of(bytes)); };
  const PatchWriter::Bytes sound = PatchWriter::MakePtch(Kestrune::Patch::kTagCPOG, ogg, {}, wav);
  const std::string list = md5(copyPatched.data) + ";;;" + md5(copyPatched.data) + ";cp.patch\n" + md5(patched.data) +
                           ";" + md5(text(base)) + ";Old\\base.bin;" + md5(text(patch)) + ";pt.patch\n" +
                           md5(speech.data) + ";;;" + md5(text(sound)) + ";sp.patch\n";
  const ArchiveHandle patches = Local("Patch.vka",
                                      {{"cp.patch", copyPatched.data},
                                       {"pt.patch", text(patch)},
                                       {"sp.patch", text(sound)},
                                       {"installerpatch.lst", list}},
                                      10);
  GetInstallerState().AddPatchArchive(patches);
  ASSERT_EQ(GetInstallerPatchListObject().Read(patches).code, 0);

  for (const bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "ranged" : "whole");
    StreamAgain();
    {
      ArchiveHandle archive = 0;
      ASSERT_TRUE(SFileOpenArchive(Streamed().c_str(), 0, 0, &archive));
      Kestrune::Util::Buffer<0, uint8_t> buffer;
      ASSERT_EQ(VKAFile::LoadFileFromArchive(afterTabled.name.c_str(), archive, buffer).code, 0);
      SFileCloseArchive(archive);
    }
    const ScopedByteBudget budget(ranged ? 1 << 20 : GetJobBufferByteBudget());
    auto scope = Scope();
    ResetJobBufferBytesPeak();
    const InstallerStatus status = RunScope(*scope);
    ASSERT_EQ(status.code, 0) << status.message << InstallLog::Get().GetEntries();
    if (ranged) {
      EXPECT_LT(GetJobBufferBytesPeak(), int64_t(copyPatched.data.size() / 2));
    }
    for (const Entry* file : {&compressed, &stored, &copyPatched, &migrated, &patched, &speech, &before, &afterTabled}) {
      EXPECT_EQ(InnerLocality(file->name), 1) << file->name;
      EXPECT_TRUE(LocalPlace(file->name) == ServerPlace(file->name)) << file->name;
    }
    for (const Entry* file : {&shorter, &longer, &after, &tabled}) {
      EXPECT_EQ(InnerLocality(file->name), 0) << file->name;
    }
    EXPECT_NE(InstallLog::Get().GetEntries().find("Data\\plain.bin. Expected size"), std::string::npos);
    EXPECT_TRUE(ReadStreamed() == server_);
  }
}

// A stop ends the walk before any file is handled; with "UpgradeInstall" the archive is rebuilt under
// its working name, whose preallocation a stop ends with status 4.
TEST_F(StreamFilling, AStopEndsTheFilling) {
  std::vector<Entry> local;
  const std::vector<Entry> all = MixedFiles(&local);
  Serve(all);
  OnChannel("Local.vka", local);
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade);
    ConflictManager::Get().Reset();
    Conditions::Set("UpgradeInstall", upgrade);
    GetInstallerState().passNumber = 1;
    auto scope = Scope({"vkacopy", "true"});
    ASSERT_LE(scope->ConflictCheck().code, 2);
    ASSERT_EQ(GetInstallerState().PopRepackTarget().code, 0);
    InstallerStatusList created;
    ConflictManager::Get().CreateAllObjects(created);
    GetInstallerEngine().SetStopRequested(true);
    const InstallerStatus status = RunScope(*scope);
    GetInstallerEngine().SetStopRequested(false);
    EXPECT_EQ(status.code, upgrade ? 4 : 0) << status.message;
    EXPECT_TRUE(status.message.empty()) << status.message;
    EXPECT_EQ(status.action.code, kActionNone);
    for (const Entry& file : local) EXPECT_EQ(InnerLocality(file.name), 0) << file.name;
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(Bit(all[i].name), 0) << all[i].name;
    std::vector<InstallerStatus> ignored;
    ConflictManager::Get().UncreateAllObjects(ignored);
  }
}

}  // namespace

namespace {

// With "UpgradeInstall" the archive is rebuilt under its working name: the empty file the conflict
// manager made is preallocated as a partial file, streams from the servers under the archive's own name
// while the scope runs, is counted as consumed space, and, given the final name, reads back equal.
TEST_F(StreamFilling, AnUpgradeFillsTheArchiveUnderItsWorkingName) {
  std::vector<Entry> local;
  const std::vector<Entry> all = MixedFiles(&local);
  Serve(all);
  OnChannel("Local.vka", local);
  Conditions::Set("UpgradeInstall", true);
  GetInstallerState().passNumber = 1;
  auto scope = Scope({"vkacopy", "true"});
  ASSERT_LE(scope->ConflictCheck().code, 2);
  ASSERT_EQ(GetInstallerState().PopRepackTarget().code, 0);
  InstallerStatusList created;
  ConflictManager::Get().CreateAllObjects(created);
  const std::string working =
      ToNativePath(ConflictManager::Get().GetWorkingPath(1, ToInstallerPath(Streamed())));
  ASSERT_NE(working, Streamed());
  ASSERT_EQ(std::filesystem::file_size(working), 0u);

  const InstallerStatus status = RunScope(*scope);
  ASSERT_EQ(status.code, 0) << status.message << InstallLog::Get().GetEntries();
  const uint64_t blocks = (server_.size() + 16383) / 16384;
  const uint64_t partial = server_.size() + (blocks + 7) / 8 + 24;
  EXPECT_EQ(std::filesystem::file_size(working), partial);
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, (partial + 4095) / 4096 * 4096);
  // Every request named the archive as the servers hold it, never a local path.
  const std::string requests = nginx_.RangeLog();
  EXPECT_EQ(requests.find(root_), std::string::npos) << requests;
  EXPECT_NE(requests.find("/Stream.vka "), std::string::npos) << requests;
  // The working name's item went with the scope; the archive's own stays.
  namespace Mf = Kestrune::Streaming::Manifests;
  EXPECT_FALSE(Mf::GetManifestSet()->FindFileItem(St::GetCanonicalPath(working.c_str())).has_value());
  EXPECT_TRUE(Mf::GetManifestSet()->FindFileItem(St::GetCanonicalPath(Streamed().c_str())).has_value());

  // Given its final name (as the commit does), the filled partial file streams the rest. A download
  // thread may still hold the working name's store, whose bits reach the file at its close or at a
  // flush: flushed here, as its close would.
  if (St::StreamedFile* held = St::FindStreamedFile(St::GetCanonicalPath(working.c_str()).c_str())) {
    {
      std::lock_guard<std::recursive_mutex> guard(St::StreamingMutex());
      if (held->store) {
        EXPECT_TRUE(held->store->FlushBitmap());
      }
    }
    St::ReleaseStreamedFile(held);
  }
  std::filesystem::rename(working, Streamed());
  for (const Entry& file : local) EXPECT_EQ(InnerLocality(file.name), 1) << file.name;
  EXPECT_TRUE(ReadStreamed() == server_);
}

}  // namespace
