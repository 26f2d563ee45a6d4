// The alignment cache and the write-verification layer, over recording and fault-injecting lower
// layers and over real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Vekka/IO/IOLayersInternal.h"
#include "Support/TestFolders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace System_Vekka;
constexpr uint64_t MiB = 1024 * 1024;

Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// ---- A recording lower layer over a byte vector.

struct Call { uint32_t op; uint64_t offset; uint32_t count; };
struct FakeDisk {
  Bytes bytes;
  std::vector<Call> calls;
  size_t Writes() const {
    size_t n = 0;
    for (const Call& c : calls) n += c.op == kIOWrite;
    return n;
  }
};
FakeDisk* gDisk = nullptr;

bool FakeOpen(IOLayer*, IOParams*) { return true; }
bool FakeClose(IOLayer*, IOParams*) { return true; }
bool FakeRead(IOLayer*, IOParams* p) {
  gDisk->calls.push_back({kIORead, p->offset, p->count});
  if (p->offset > gDisk->bytes.size()) return false;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(p->count, gDisk->bytes.size() - p->offset));
  if (n) std::memcpy(p->buffer, gDisk->bytes.data() + p->offset, n);
  p->count = n;
  return true;
}
bool FakeWrite(IOLayer*, IOParams* p) {
  gDisk->calls.push_back({kIOWrite, p->offset, p->count});
  if (gDisk->bytes.size() < p->offset + p->count) gDisk->bytes.resize(p->offset + p->count, 0);
  if (p->count) std::memcpy(gDisk->bytes.data() + p->offset, p->buffer, p->count);
  return true;
}
bool FakeTrue(IOLayer*, IOParams*) { return true; }
bool FakeGetSize(IOLayer*, IOParams* p) {
  p->offset = gDisk->bytes.size();
  return true;
}
bool FakeSetSize(IOLayer*, IOParams* p) {
  gDisk->bytes.resize(p->offset, 0);
  return true;
}
const IOLayer kFakeDisk = {kLayerDiskFile, nullptr,
                           {FakeOpen, FakeClose, FakeRead, FakeWrite, FakeTrue, FakeGetSize, FakeSetSize, nullptr,
                            nullptr, FakeTrue}};

// A chain built by hand: pushes the templates in order over the null layer.
struct Chain {
  IOStackManager::Entry* entry;
  explicit Chain(std::initializer_list<const IOLayer*> layers) {
    entry = new IOStackManager::Entry{0, *NullLayerTemplate(), nullptr};
    for (const IOLayer* l : layers) IOStackManager::PushLayer(entry, l);
  }
  ~Chain() { IOStackManager::FreeEntry(entry); }
  // Opens a unit on the chain; null when the Open fails.
  IOUnit* Open(const char* path = nullptr, uint32_t mode = 0) {
    IOUnitObject* object = Internal::AllocateObject(sizeof(IOUnitObject));
    object->top = &entry->head;
    IOParams p{};
    p.op = kIOOpen;
    p.unit = object;
    p.path = path;
    p.flags = mode;
    if (!entry->head.ops[kIOOpen](&entry->head, &p)) {
      Internal::FreeObject(object);
      return nullptr;
    }
    return new IOUnit(object);
  }
};

class AlignCache : public ::testing::Test {
 protected:
  void SetUp() override { gDisk = &disk; }
  void TearDown() override {
    IOUnit::Release(unit);
    gDisk = nullptr;
  }
  void Open() {
    unit = chain.Open();
    ASSERT_NE(unit, nullptr);
  }
  bool Write(const Bytes& data, uint64_t at) { return IOUnit::Write(unit, data.data(), at, static_cast<uint32_t>(data.size())); }
  FakeDisk disk;
  Chain chain{&kFakeDisk, AlignUnitLayerTemplate()};
  IOUnit* unit = nullptr;
};

TEST_F(AlignCache, ASmallWriteStaysCachedUntilAReadOrClose) {
  Open();
  const Bytes data = Pattern(100, 1);
  ASSERT_TRUE(Write(data, 0));
  EXPECT_EQ(disk.Writes(), 0u);
  EXPECT_EQ(static_cast<AlignUnitState*>(unit->Object()->alignUnit)->physicalSize, 0u);
  EXPECT_EQ(IOUnit::GetSize(unit), 100u);
  Bytes got(100);
  uint32_t n = 0;
  ASSERT_TRUE(IOUnit::Read(unit, got.data(), 0, 100, &n));
  EXPECT_EQ(got, data);
  ASSERT_EQ(disk.Writes(), 1u);
  EXPECT_EQ(disk.bytes, data);

  // Without the read, Close writes the bytes.
  IOUnit::Release(unit);
  FakeDisk other;
  gDisk = &other;
  unit = chain.Open();
  ASSERT_TRUE(Write(data, 0));
  IOUnit::Release(unit);
  unit = nullptr;
  EXPECT_EQ(other.bytes, data);
  gDisk = &disk;
}

TEST_F(AlignCache, WholeBlocksGoDownInOneCallAfterTheHeadAndTheTailIsCached) {
  Open();
  const Bytes three = Pattern(3 * MiB, 2);
  ASSERT_TRUE(Write(three, 0));
  ASSERT_EQ(disk.Writes(), 1u);
  EXPECT_EQ(disk.calls.back().count, 3 * MiB);

  disk.calls.clear();
  ASSERT_TRUE(Write(three, 512 * 1024));
  // The head block first (the write goes on past it), then the two whole blocks; the tail waits.
  std::vector<Call> writes;
  for (const Call& c : disk.calls)
    if (c.op == kIOWrite) writes.push_back(c);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].offset == 0 && writes[0].count == MiB);
  EXPECT_TRUE(writes[1].offset == MiB && writes[1].count == 2 * MiB);
  ASSERT_TRUE(IOUnit::Flush(unit));
  Bytes expected = three;
  expected.resize(3 * MiB + 512 * 1024);
  std::copy(three.begin(), three.end(), expected.begin() + 512 * 1024);
  EXPECT_EQ(disk.bytes, expected);
  for (const Call& c : disk.calls) {
    EXPECT_EQ(c.offset % MiB, 0u);
    EXPECT_TRUE(c.count == 2 * MiB || c.count <= MiB);
  }
}

// Writes of several blocks each that start inside a block (the ranges of a file copied block by block
// behind its entry's header) reach the disk in file order: a held head block would go down only once
// evicted, behind the blocks after it, and the disk would get the file out of order.
TEST_F(AlignCache, RangesStartingInsideABlockReachTheDiskInFileOrder) {
  Open();
  const uint64_t header = 44;
  const uint64_t range = 4 * MiB;
  Bytes expected(header + 8 * range);
  for (uint64_t k = 0; k < 8; ++k) {
    const Bytes data = Pattern(range, static_cast<uint32_t>(k + 3));
    ASSERT_TRUE(Write(data, header + k * range));
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(header + k * range));
  }
  ASSERT_TRUE(IOUnit::Flush(unit));
  EXPECT_EQ(Bytes(disk.bytes.begin() + header, disk.bytes.end()), Bytes(expected.begin() + header, expected.end()));
  uint64_t next = 0;
  for (const Call& c : disk.calls) {
    if (c.op != kIOWrite) continue;
    EXPECT_EQ(c.offset, next) << "a write at " << c.offset << " where the file had reached " << next;
    next = std::max(next, c.offset + c.count);
  }
  EXPECT_EQ(next, header + 8 * range);
}

TEST_F(AlignCache, AFifthBlockEvictsTheLeastRecentlyUsed) {
  Open();
  for (uint64_t i = 0; i < 4; ++i) { ASSERT_TRUE(Write(Pattern(10, static_cast<uint32_t>(i)), i * MiB + 5)); }
  Bytes one(1);
  ASSERT_TRUE(IOUnit::Read(unit, one.data(), 5, 1, nullptr));  // block 0 becomes the most recent
  EXPECT_EQ(disk.Writes(), 0u);
  ASSERT_TRUE(Write(Pattern(10, 9), 4 * MiB + 5));
  ASSERT_EQ(disk.Writes(), 1u);
  EXPECT_EQ(disk.calls.back().offset, MiB);  // block 1 was the least recently used
  EXPECT_EQ(disk.calls.back().count, MiB);
}

TEST_F(AlignCache, ReadsAtAndBeyondTheEnd) {
  Open();
  ASSERT_TRUE(Write(Pattern(100, 1), 0));
  Bytes got(10);
  uint32_t n = 99;
  EXPECT_TRUE(IOUnit::Read(unit, got.data(), 100, 10, &n));
  EXPECT_EQ(n, 0u);
  Kestrune::File::SetLastError(0);
  EXPECT_FALSE(IOUnit::Read(unit, got.data(), 101, 10, &n));
  EXPECT_EQ(Kestrune::File::GetLastError(), 10);
  auto* head = Kestrune::File::GetErrorChain();
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->text, "IOAlignUnit::Read - Range Error");
  EXPECT_EQ(head->category, Kestrune::File::kCategoryFile);
  Kestrune::File::SetErrorChain(nullptr);
}

TEST_F(AlignCache, ShrinkingZeroesTheCachedTailAndDropsBlocksBeyond) {
  Open();
  ASSERT_TRUE(Write(Pattern(2 * MiB + 300, 3), 0));  // block 2 is cached
  ASSERT_TRUE(Write(Pattern(1000, 4), 100));         // block 0 cached and dirty
  ASSERT_TRUE(IOUnit::SetSize(unit, 600));
  EXPECT_EQ(IOUnit::GetSize(unit), 600u);
  ASSERT_TRUE(IOUnit::SetSize(unit, 2000));  // grows again: the bytes past 600 are zeros
  Bytes got(2000);
  ASSERT_TRUE(IOUnit::Read(unit, got.data(), 0, 2000, nullptr));
  for (size_t i = 600; i < 2000; ++i) { ASSERT_EQ(got[i], 0) << i; }
  IOUnit::Release(unit);
  unit = nullptr;
  EXPECT_EQ(disk.bytes.size(), 2000u);

  // Truncated to nothing, a dirty cached block is not written back at Close.
  FakeDisk other;
  gDisk = &other;
  unit = chain.Open();
  ASSERT_TRUE(Write(Pattern(100, 5), 50));
  ASSERT_TRUE(IOUnit::SetSize(unit, 0));
  IOUnit::Release(unit);
  unit = nullptr;
  EXPECT_TRUE(other.bytes.empty());
  gDisk = &disk;
}

TEST_F(AlignCache, RandomReadsAndWritesEqualDirectOnesAcrossBlockEdges) {
  Open();
  Bytes model;
  std::mt19937 rng(42);
  const uint64_t edges[] = {0, MiB, 2 * MiB, 3 * MiB, 5 * MiB};
  for (int i = 0; i < 150; ++i) {
    const uint64_t edge = edges[rng() % 5];
    const int64_t jitter = static_cast<int64_t>(rng() % 4096) - 2048;
    const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(edge) + jitter));
    const uint32_t count = (rng() % 8 == 0) ? static_cast<uint32_t>(MiB + rng() % (2 * MiB)) : 1 + rng() % 5000;
    if (rng() % 2) {
      const Bytes data = Pattern(count, static_cast<uint32_t>(i));
      ASSERT_TRUE(Write(data, at));
      if (model.size() < at + count) model.resize(at + count, 0);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(at));
    } else if (at <= model.size()) {
      Bytes got(count);
      uint32_t n = 0;
      ASSERT_TRUE(IOUnit::Read(unit, got.data(), at, count, &n)) << i;
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(count, model.size() - at));
      ASSERT_EQ(n, want);
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model.begin() + static_cast<long>(at))) << "step " << i;
    }
  }
  IOUnit::Release(unit);
  unit = nullptr;
  EXPECT_EQ(disk.bytes, model);
  for (const Call& c : disk.calls) { EXPECT_EQ(c.offset % MiB, 0u) << c.offset; }
}

TEST_F(AlignCache, BlocksNeverWrittenReadAsZeros) {
  Open();
  ASSERT_TRUE(Write(Pattern(10, 6), 5 * MiB));
  Bytes got(2 * MiB, 0xAB);
  ASSERT_TRUE(IOUnit::Read(unit, got.data(), MiB, 2 * MiB, nullptr));
  EXPECT_EQ(got, Bytes(2 * MiB, 0));
}

// ---- Write verification over a real file with a fault-injecting layer between it and the disk.

// Reads the read-back thread makes count down too.
std::atomic<int> gCorruptReads{0};
bool FaultRead(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  if (p->count && gCorruptReads.fetch_sub(1) > 0) {
    p->buffer[p->count / 2] ^= 0x01;
  } else {
    gCorruptReads.store(std::max(gCorruptReads.load(), 0));
  }
  return true;
}
const IOLayer kFaultLayer = {0, nullptr, {nullptr, nullptr, FaultRead, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

class WriteVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestSupport::MakeTestFolder(kPrefix);
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/archive.bin";
    gCorruptReads = 0;
  }
  void TearDown() override {
    gCorruptReads = 0;
    TestSupport::RemoveTestFolder(dir_, kPrefix);
    Kestrune::File::SetErrorChain(nullptr);
  }
  static constexpr const char* kPrefix = "verify-layer-";
  Bytes FileBytes() {
    Bytes out(std::filesystem::file_size(path_));
    FILE* f = fopen(path_.c_str(), "rb");
    if (!out.empty()) { EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size()); }
    fclose(f);
    return out;
  }
  std::string dir_, path_;
  static constexpr uint32_t kCreate = 0x0407;
};

TEST_F(WriteVerify, RefusesUnalignedAndShortInnerWrites) {
  Chain chain{DiskFileLayerTemplate(), &kFaultLayer, WriteVerifyLayerTemplate()};
  IOUnit* unit = chain.Open(path_.c_str(), kCreate);
  ASSERT_NE(unit, nullptr);
  const Bytes two = Pattern(2 * MiB, 1);
  EXPECT_FALSE(IOUnit::Write(unit, two.data(), 512, 100));
  ASSERT_TRUE(IOUnit::Write(unit, two.data(), 0, static_cast<uint32_t>(two.size())));
  EXPECT_FALSE(IOUnit::Write(unit, two.data(), 0, 1000));   // ends before the tracked size
  EXPECT_TRUE(IOUnit::Write(unit, two.data(), 0, MiB));     // a whole block inside is fine
  EXPECT_FALSE(IOUnit::Write(unit, two.data(), MiB, 5000));  // a partial block inside the file
  EXPECT_TRUE(IOUnit::Write(unit, two.data(), 2 * MiB, 5000));  // a short last block that ends the file
  EXPECT_EQ(IOUnit::GetSize(unit), 2 * MiB + 5000);
  IOUnit::Release(unit);
}

// Written blocks are read back in batches (at a flush, at the close, once enough wait): a mismatch fails
// the call that checks it, and the block, written again from its copy, is checked again by the next.
TEST_F(WriteVerify, AReadBackMismatchFailsItsBatchAndTheBlockIsCheckedAgain) {
  Chain chain{DiskFileLayerTemplate(), &kFaultLayer, WriteVerifyLayerTemplate(), AlignUnitLayerTemplate()};
  IOUnit* unit = chain.Open(path_.c_str(), kCreate);
  ASSERT_NE(unit, nullptr);
  const Bytes data = Pattern(1000, 2);
  ASSERT_TRUE(IOUnit::Write(unit, data.data(), 0, 1000));
  gCorruptReads = 1;
  EXPECT_FALSE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Flush(unit));  // written and checked again
  gCorruptReads = 1;
  const Bytes block = Pattern(MiB, 3);
  EXPECT_TRUE(IOUnit::Write(unit, block.data(), MiB, MiB));  // a direct whole block waits for its batch
  EXPECT_FALSE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Flush(unit));
  // What still waits at the close is checked there: a mismatch fails the close.
  ASSERT_TRUE(IOUnit::Write(unit, block.data(), 2 * MiB, MiB));
  gCorruptReads = 1;
  EXPECT_FALSE(IOUnit::Release(unit));
  Bytes expected = data;
  expected.resize(MiB, 0);
  expected.insert(expected.end(), block.begin(), block.end());
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(FileBytes(), expected);
}

// A full batch is read back on a thread of the unit's own while the writer goes on: a mismatch there
// fails a later call (one that waits for the batch: the next batch, a write over its blocks, a flush,
// the close), and the block, written again from its copy, is checked again. A write over a block being
// read back waits for its check, so the copy written again never lands over the newer bytes; a flush
// after a mismatch the batch's own thread found fails.
TEST_F(WriteVerify, ABatchReadBackBesideTheWriterReportsItsMismatchLater) {
  Chain chain{DiskFileLayerTemplate(), &kFaultLayer, WriteVerifyLayerTemplate(), AlignUnitLayerTemplate()};
  IOUnit* unit = chain.Open(path_.c_str(), kCreate);
  ASSERT_NE(unit, nullptr);
  const uint32_t blocks = static_cast<uint32_t>(kVerifyBatchBytes / MiB);
  Bytes model;
  for (uint32_t i = 0; i < blocks; ++i) {
    const Bytes block = Pattern(MiB, 100 + i);
    // The first block read back (block 0, by the batch's own thread) comes back damaged.
    if (i + 1 == blocks) gCorruptReads = 1;
    ASSERT_TRUE(IOUnit::Write(unit, block.data(), uint64_t{i} * MiB, MiB)) << i;
    model.insert(model.end(), block.begin(), block.end());
  }
  // Blocks after the batch go on while it is read back; newer bytes for block 0 wait for the check,
  // whose mismatch that write reports.
  uint32_t next = blocks;
  for (; next < blocks + 2; ++next) {
    const Bytes block = Pattern(MiB, 100 + next);
    ASSERT_TRUE(IOUnit::Write(unit, block.data(), uint64_t{next} * MiB, MiB));
    model.insert(model.end(), block.begin(), block.end());
  }
  const Bytes newer = Pattern(MiB, 99);
  EXPECT_FALSE(IOUnit::Write(unit, newer.data(), 0, MiB));
  std::copy(newer.begin(), newer.end(), model.begin());
  // A second batch (those three blocks and more), damaged on its own thread, and reported by the flush.
  for (uint32_t waiting = 3; waiting < blocks; ++waiting, ++next) {
    const Bytes block = Pattern(MiB, 100 + next);
    if (waiting + 1 == blocks) gCorruptReads = 1;
    ASSERT_TRUE(IOUnit::Write(unit, block.data(), uint64_t{next} * MiB, MiB)) << next;
    model.insert(model.end(), block.begin(), block.end());
  }
  EXPECT_FALSE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Release(unit));
  EXPECT_EQ(FileBytes(), model);
}

// Reads of the read-back held at a gate until the test opens it (or, so that a writer that waits for
// them cannot hang the test, until a few seconds have passed; gGateTimedOut then tells).
std::atomic<bool> gGateOpen{true};
std::atomic<bool> gGateTimedOut{false};
void WaitAtGate(std::atomic<bool>& open, std::atomic<bool>& timedOut) {
  for (int waited = 0; !open.load(); ++waited) {
    if (waited == 5000) {
      timedOut = true;
      open = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
bool GateRead(IOLayer* self, IOParams* p) {
  WaitAtGate(gGateOpen, gGateTimedOut);
  return FaultRead(self, p);
}
const IOLayer kGateLayer = {0, nullptr, {nullptr, nullptr, GateRead, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

// A file opened for writing on a chain with the gate below the verification layer, the gate shut.
struct HeldReadBacks {
  Chain chain{DiskFileLayerTemplate(), &kGateLayer, WriteVerifyLayerTemplate()};
  IOUnit* unit = nullptr;
  HeldReadBacks(const std::string& path, uint32_t mode) {
    gGateTimedOut = false;
    gGateOpen = false;
    unit = chain.Open(path.c_str(), mode);
  }
};

// Two batches are read back beside the writer at once: the writer hands over a second one while the
// first is still read back (a third would wait for the oldest). A mismatch in the first is reported
// by the call that takes it back (here the flush), and the block, written again, checks right.
TEST_F(WriteVerify, TwoBatchesAreReadBackBesideTheWriterAtOnce) {
  HeldReadBacks held(path_, kCreate);
  IOUnit* unit = held.unit;
  ASSERT_NE(unit, nullptr);
  const uint32_t batch = static_cast<uint32_t>(kVerifyBatchBytes / MiB);
  gCorruptReads = 1;  // the first block read back, block 0 of the first batch
  Bytes model;
  for (uint32_t i = 0; i < 2 * batch + 1; ++i) {
    const Bytes block = Pattern(MiB, 400 + i);
    ASSERT_TRUE(IOUnit::Write(unit, block.data(), uint64_t{i} * MiB, MiB)) << i;
    model.insert(model.end(), block.begin(), block.end());
  }
  // Both batches went over while the first one's read-back was held.
  EXPECT_FALSE(gGateTimedOut.load());
  gGateOpen = true;
  EXPECT_FALSE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Release(unit));
  EXPECT_EQ(FileBytes(), model);
  gGateOpen = true;
}

// Only a write over a block of a batch being read back waits for its check: a block that lies between
// the batch's blocks without being one of them (one the alignment cache held while the blocks after it
// were written) is written at once, while the read-back is still held, and checked with the next batch.
TEST_F(WriteVerify, ABlockBetweenTheBlocksOfABatchBeingReadBackIsWrittenAtOnce) {
  HeldReadBacks held(path_, kCreate);
  IOUnit* unit = held.unit;
  ASSERT_NE(unit, nullptr);
  const uint32_t batch = static_cast<uint32_t>(kVerifyBatchBytes / MiB);
  Bytes model((batch + 1) * MiB, 0);
  // Blocks 0 and 2 to batch: one batch, handed over with its last block; block 1 not among them.
  for (uint32_t i = 0; i <= batch; ++i) {
    if (i == 1) continue;
    const Bytes block = Pattern(MiB, 500 + i);
    ASSERT_TRUE(IOUnit::Write(unit, block.data(), uint64_t{i} * MiB, MiB)) << i;
    std::copy(block.begin(), block.end(), model.begin() + static_cast<long>(i) * MiB);
  }
  const Bytes between = Pattern(MiB, 501);
  ASSERT_TRUE(IOUnit::Write(unit, between.data(), MiB, MiB));
  std::copy(between.begin(), between.end(), model.begin() + MiB);
  EXPECT_FALSE(gGateTimedOut.load());  // it did not wait for the held read-back
  gGateOpen = true;
  EXPECT_TRUE(IOUnit::Flush(unit));
  EXPECT_TRUE(IOUnit::Release(unit));
  EXPECT_EQ(FileBytes(), model);
}

// A file system that refuses to grow the file while a batch is read back beside the writer (in a
// child under RLIMIT_FSIZE): the write fails, the close waits for the batch, and the bytes before the
// limit are whole.
class FullWriteVerify : public WriteVerify {
 protected:
  // Runs in the child: writes blocks past the limit, then prints what became of them.
  void WritePastTheLimit() {
    signal(SIGXFSZ, SIG_IGN);
    Chain chain{DiskFileLayerTemplate(), WriteVerifyLayerTemplate(), AlignUnitLayerTemplate()};
    IOUnit* unit = chain.Open(path_.c_str(), kCreate);
    if (unit == nullptr) _exit(2);
    const uint64_t limitBytes = kVerifyBatchBytes + 2 * MiB;
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = limitBytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    bool refused = false;
    for (uint32_t i = 0; i < limitBytes / MiB + 4 && !refused; ++i) {
      const Bytes block = Pattern(MiB, 200 + i);
      refused = !IOUnit::Write(unit, block.data(), uint64_t{i} * MiB, MiB);
    }
    IOUnit::Release(unit);
    const Bytes bytes = FileBytes();
    bool whole = bytes.size() <= limitBytes;
    for (uint32_t i = 0; whole && (i + 1) * MiB <= bytes.size(); ++i) {
      const Bytes block = Pattern(MiB, 200 + i);
      whole = std::equal(block.begin(), block.end(), bytes.begin() + i * MiB);
    }
    fprintf(stderr, "refused %d, whole %d\n", refused, whole);
    _exit(refused && whole ? 0 : 1);
  }
};

TEST_F(FullWriteVerify, AFullFileSystemAmidABatchReadBackFailsTheWriteAndKeepsTheBytesBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WritePastTheLimit(), ::testing::ExitedWithCode(0), "refused 1, whole 1");
}

// Writes below the verification layer held at a gate until the test opens it (or a few seconds have
// passed), and refused with kRefusedWrite once gWritesLeft writes have gone down.
std::atomic<bool> gWriteGateOpen{true};
std::atomic<bool> gWriteGateTimedOut{false};
std::atomic<int> gWritesLeft{-1};  // below 0: none refused
constexpr int32_t kRefusedWrite = 28;
bool GateWrite(IOLayer* self, IOParams* p) {
  WaitAtGate(gWriteGateOpen, gWriteGateTimedOut);
  if (gWritesLeft.load() >= 0 && gWritesLeft.fetch_sub(1) <= 0) {
    Kestrune::File::SetLastError(kRefusedWrite);
    return false;
  }
  return PassDown(self, p);
}
const IOLayer kWriteGateLayer = {0, nullptr, {nullptr, nullptr, nullptr, GateWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

class WriteBehind : public WriteVerify {
 protected:
  void TearDown() override {
    gWriteGateOpen = true;
    gWritesLeft = -1;
    WriteVerify::TearDown();
  }
};

// A write returns once its copy is made: the block goes down behind the writer (here while the disk's
// writes are held), and a read of it waits until it is on the file, so it gives the bytes written.
TEST_F(WriteBehind, AWriteReturnsBeforeItsBlockGoesDownAndAReadOfItWaitsForIt) {
  Chain chain{DiskFileLayerTemplate(), &kWriteGateLayer, WriteVerifyLayerTemplate()};
  IOUnit* unit = chain.Open(path_.c_str(), kCreate);
  ASSERT_NE(unit, nullptr);
  gWriteGateTimedOut = false;
  gWriteGateOpen = false;
  const Bytes blocks = Pattern(2 * MiB + 5000, 600);
  ASSERT_TRUE(IOUnit::Write(unit, blocks.data(), 0, static_cast<uint32_t>(blocks.size())));
  EXPECT_FALSE(gWriteGateTimedOut.load());  // it did not wait for the held disk
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gWriteGateOpen = true;
  });
  Bytes got(blocks.size());
  const bool read = IOUnit::Read(unit, got.data(), 0, static_cast<uint32_t>(got.size()), nullptr);
  opener.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(got, blocks);
  EXPECT_FALSE(gWriteGateTimedOut.load());
  EXPECT_TRUE(IOUnit::Release(unit));
  EXPECT_EQ(FileBytes(), blocks);
}

// A disk write that fails behind the writer fails the next call, on the caller's thread with the
// disk's error, and every call after it; no block after the refused one reaches the file, and the
// close fails. Each way of meeting the failure first: a block written again, new blocks written on
// (the writer is at most a few blocks ahead, so a full disk fails the file being written), the settle at
// a written archive file's close, a flush, a read, the close.
TEST_F(WriteBehind, ARefusedWriteBehindTheWriterFailsTheNextCallWithItsErrorAndWritesNothingAfterIt) {
  const char* meetings[] = {"write again", "write on", "settle", "flush", "read", "close"};
  for (const char* meeting : meetings) {
    SCOPED_TRACE(meeting);
    std::filesystem::remove(path_);
    Chain chain{DiskFileLayerTemplate(), &kWriteGateLayer, WriteVerifyLayerTemplate()};
    IOUnit* unit = chain.Open(path_.c_str(), kCreate);
    ASSERT_NE(unit, nullptr);
    gWritesLeft = 2;  // blocks 0 and 1 go down, block 2 is refused
    const Bytes five = Pattern(5 * MiB, 700);
    ASSERT_TRUE(IOUnit::Write(unit, five.data(), 0, 5 * MiB));  // returns before its blocks go down
    const Bytes model(five.begin(), five.begin() + 2 * MiB);
    Kestrune::File::SetLastError(0);
    bool met = false;
    const std::string way = meeting;
    if (way == "write again") {
      // A block written again waits for its earlier copy to go down: by the third write of it the
      // refusal has been seen.
      const Bytes block = Pattern(MiB, 799);
      for (int i = 0; i < 3 && !met; ++i) met = !IOUnit::Write(unit, block.data(), 5 * MiB, MiB);
    } else if (way == "write on") {
      // Each new block waits for room behind the writer: the write of the block that many places after
      // the refused one fails at the latest.
      const Bytes block = Pattern(MiB, 798);
      for (uint64_t i = 0; i < kVerifyWritesWaiting + 2 && !met; ++i)
        met = !IOUnit::Write(unit, block.data(), (5 + i) * MiB, MiB);
    } else if (way == "settle") {
      met = !IOUnit::SettleWrites(unit);
    } else if (way == "flush") {
      met = !IOUnit::Flush(unit);
    } else if (way == "read") {
      Bytes got(MiB);
      met = !IOUnit::Read(unit, got.data(), 0, MiB, nullptr);
    }
    if (way != "close") {
      EXPECT_TRUE(met);
      EXPECT_EQ(Kestrune::File::GetLastError(), kRefusedWrite);
      EXPECT_FALSE(IOUnit::Flush(unit));
      EXPECT_EQ(Kestrune::File::GetLastError(), kRefusedWrite);
    }
    Kestrune::File::SetLastError(0);
    EXPECT_FALSE(IOUnit::Release(unit));
    EXPECT_EQ(Kestrune::File::GetLastError(), kRefusedWrite);
    gWritesLeft = -1;
    EXPECT_EQ(FileBytes(), model);
  }
}

TEST_F(WriteVerify, ArchivesOpenedForVerifiedUncachedWritesKeepTheirBytes) {
  { FILE* f = fopen(path_.c_str(), "wb"); fclose(f); }
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::OpenDiskFile(path_.c_str(), 0xC4, nullptr, 0, &unit));
  ASSERT_EQ(unit->Object()->top->flags & 0x1C1u, 0x181u);  // align, verify and the disk file (0x40 shows nothing)
  Bytes model;
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    const uint32_t count = 1 + rng() % (i % 5 == 0 ? 3 * MiB : 20000);
    const uint64_t at = rng() % (4 * MiB);
    const Bytes data = Pattern(count, static_cast<uint32_t>(i + 50));
    ASSERT_TRUE(IOUnit::Write(unit, data.data(), at, count)) << i;
    if (model.size() < at + count) model.resize(at + count, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(at));
  }
  Bytes got(model.size());
  ASSERT_TRUE(IOUnit::Read(unit, got.data(), 0, static_cast<uint32_t>(got.size()), nullptr));
  EXPECT_EQ(got, model);
  IOUnit::Release(unit);
  EXPECT_EQ(FileBytes(), model);
}

}  // namespace
