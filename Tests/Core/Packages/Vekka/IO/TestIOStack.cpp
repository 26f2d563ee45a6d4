// The IO stack: chain building and compaction, the manager's cache, the handle and the facades.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

using namespace System_Vekka;

namespace {

// Layers of a chain from the top down, by the operations they fill in.
std::vector<uint32_t> FlagsFromTop(IOLayer* head) {
  std::vector<uint32_t> flags;
  for (IOLayer* layer = head; layer; layer = layer->next) flags.push_back(layer->flags);
  return flags;
}

// A test layer that implements only Read and records that it ran.
thread_local int gCheckedReads = 0;
bool CountingRead(IOLayer* self, IOParams* p) {
  ++gCheckedReads;
  return PassDown(self, p);
}
const IOLayer kCountingChecksum = {kLayerChecksum, nullptr, {nullptr, nullptr, CountingRead}};

// A chain of memory and the counting layer, built with the manager's own steps (not cached).
IOStackManager::Entry* CountingChain() {
  auto* entry = new IOStackManager::Entry{kLayerMemory | kLayerChecksum, *NullLayerTemplate(), nullptr};
  IOStackManager::PushLayer(entry, MemoryLayerTemplate());
  IOStackManager::PushLayer(entry, &kCountingChecksum);
  return entry;
}

}  // namespace

TEST(IOStack, ChainsHaveTheirLayersInPushOrder) {
  struct Case {
    uint32_t mask;
    std::vector<uint32_t> flagsFromTop;  // chain flags words, top first (the null layer last)
  } cases[] = {
      {0x0, {0x0}},
      {0x1, {0x1, 0x0}},
      {0x11, {0x11, 0x1, 0x0}},
      {0x80, {0x0}},                    // the 0x80 bit alone pushes nothing
      {0x41, {0x1, 0x1, 0x0}},          // the empty layer's own flags word is 0
      {0x4, {0x4, 0x0}},
      {0x2 | 0x10, {0x12, 0x2, 0x0}},
      {0x7, {0x2, 0x0}},                // one base only: archived before memory before disk
  };
  for (const Case& c : cases) {
    IOLayer* head = IOStackManager::Get(c.mask);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(FlagsFromTop(head), c.flagsFromTop) << "mask " << c.mask;
    for (uint32_t op = 0; op < kIOOperationCount; ++op) EXPECT_NE(head->ops[op], nullptr) << c.mask << "/" << op;
  }
}

TEST(IOStack, CompactionSkipsLayersWithoutTheOperation) {
  // Checksum (Read only) over memory: Write at the top is the memory layer's own.
  IOStackManager::Entry* chain = CountingChain();
  IOLayer* head = &chain->head;
  EXPECT_EQ(head->flags, kLayerMemory | kLayerChecksum);
  EXPECT_EQ(head->ops[kIORead], &CountingRead);
  EXPECT_EQ(head->ops[kIOWrite], MemoryLayerTemplate()->ops[kIOWrite]);
  // The empty layer implements nothing: its chain serves like the plain disk chain.
  IOLayer* withEmpty = IOStackManager::Get(0x41);
  IOLayer* plain = IOStackManager::Get(0x1);
  for (uint32_t op = 0; op < kIOOperationCount; ++op) EXPECT_EQ(withEmpty->ops[op], plain->ops[op]);

  IOUnit* unit = nullptr;
  Kestrune::Util::Buffer<0, uint8_t> bytes(8);
  for (uint32_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(i);
  // A memory unit whose chain has the counting layer: reads pass it and reach the memory layer.
  IOUnitObject* object = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&unit, &bytes));
  object = unit->Object();
  object->top = head;
  uint8_t out[8] = {};
  uint32_t got = 0;
  gCheckedReads = 0;
  ASSERT_TRUE(IOUnit::Read(unit, out, 2, 4, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(gCheckedReads, 1);
  EXPECT_TRUE(IOUnit::Write(unit, out, 0, 2));
  EXPECT_EQ(gCheckedReads, 1);
  IOUnit::Release(unit);
  IOStackManager::FreeEntry(chain);
}

// Every operation fails, but for the settle of writes: a chain that writes nothing behind its writer
// has nothing waiting.
TEST(IOStack, NullChainAnswersFalse) {
  IOLayer* head = IOStackManager::Get(0);
  IOParams params{};
  for (uint32_t op = 0; op < kIOOperationCount; ++op) {
    params.op = op;
    EXPECT_EQ(head->ops[op](head, &params), op == kIOSettle) << op;
  }
}

TEST(IOStack, ConcurrentFirstUseBuildsOneChain) {
  constexpr uint32_t kMask = 0x4 | 0x10 | 0x40;
  std::atomic<int> ready{0};
  IOLayer* heads[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      heads[i] = IOStackManager::Get(kMask);
    });
  }
  for (auto& t : threads) t.join();
  for (IOLayer* h : heads) EXPECT_EQ(h, heads[0]);
  EXPECT_EQ(IOStackManager::Get(kMask), heads[0]);
}

TEST(IOStack, FacadesOnAnEmptyUnit) {
  IOUnit empty;
  uint8_t byte = 0;
  EXPECT_FALSE(IOUnit::Read(&empty, &byte, 0, 1, nullptr));
  EXPECT_FALSE(IOUnit::Write(&empty, &byte, 0, 1));
  EXPECT_TRUE(IOUnit::SetSize(&empty, 10));
  EXPECT_TRUE(IOUnit::Flush(&empty));
  EXPECT_EQ(IOUnit::GetSize(&empty), ~uint64_t{0});
  EXPECT_EQ(IOUnit::GetFileCompressedSize(&empty), ~uint64_t{0});
  EXPECT_STREQ(IOUnit::GetName(&empty), "");
  EXPECT_FALSE(SFileWriteFile(&empty, &byte, 1));
  EXPECT_TRUE(IOUnit::Release(nullptr));
  // Method 1 on an empty unit starts from all ones.
  EXPECT_EQ(SFileSetFilePointer(&empty, 1, nullptr, 1), 0u);
  EXPECT_EQ(SFileSetFilePointer(&empty, -1, nullptr, 1), 0xFFFFFFFEu);
}

TEST(IOStack, SetFilePointer) {
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&unit, nullptr));
  struct Case {
    int32_t distance;
    uint32_t method;
    uint32_t expected;
  } cases[] = {
      {-10, 0, 0}, {100, 0, 100}, {-30, 1, 70}, {-71, 1, 0}, {5, 1, 5}, {-768, 2, 32000}, {0, 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SFileSetFilePointer(unit, c.distance, nullptr, c.method), c.expected);
    EXPECT_EQ(unit->Object()->position, c.expected);
  }
  IOUnit::Release(unit);
}

TEST(IOStack, HandlesCountReferences) {
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&unit, nullptr));
  IOUnitObject* object = unit->Object();
  EXPECT_EQ(object->referenceCount.load(), 1u);
  {
    IOUnit copy(*unit);
    EXPECT_EQ(object->referenceCount.load(), 2u);
    IOUnit other;
    IOUnit::Assign(&other, &copy);
    EXPECT_EQ(object->referenceCount.load(), 3u);
    // Reset drops the reference and always clears the handle, so it cannot drop it twice.
    IOUnit::Reset(&other);
    EXPECT_TRUE(other.Empty());
    EXPECT_EQ(object->referenceCount.load(), 2u);
    IOUnit::Reset(&other);
    EXPECT_EQ(object->referenceCount.load(), 2u);
  }
  EXPECT_EQ(object->referenceCount.load(), 1u);
  SFileSetFilePointer(unit, 0, nullptr, 0);
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_TRUE(SFileWriteFile(unit, data, 3));
  EXPECT_EQ(unit->Object()->position, 3u);
  IOUnit::Release(unit);
}
