// The layer stack: dispatch, pushed layers, inheritance, PassDown and shutdown. Pushes and shutdown
// change the process-wide stack for good, so those tests run in a child process.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

#include "FileTestUtil.h"

namespace F = Kestrune::File;
using FileTest::TempFolder;

namespace {

std::atomic<int> gOpens{0};
std::atomic<int> gPathTypes{0};
std::atomic<bool> gFailWrites{false};
std::atomic<uint32_t> gReadLimit{0};  // 0: no limit

// The counting functions only observe: the request goes on unchanged to the layer beneath.
bool CountOpen(F::FileLayer* self, F::FileParams* p) {
  ++gOpens;
  return F::PassDown(self, p);
}
bool CountPathType(F::FileLayer* self, F::FileParams* p) {
  ++gPathTypes;
  return F::PassDown(self, p);
}
// Fault injection: writes fail; reads deliver at most gReadLimit bytes (a source that shrinks).
bool FaultWriteAt(F::FileLayer* self, F::FileParams* p) {
  if (gFailWrites) {
    // Returns without passing the request down. The code 99 lets the copy test see that the caller
    // gets this error and not one from cleaning up the destination.
    F::SetLastError(99);
    return false;
  }
  return F::PassDown(self, p);
}
bool FaultReadAt(F::FileLayer* self, F::FileParams* p) {
  if (gReadLimit && p->count > gReadLimit) p->count = gReadLimit;
  bool ok = F::PassDown(self, p);
  // With a limit of 1000 the first read gives up to 1000 bytes and later ones a single byte at
  // most. A limit of 0 stays 0, so normal reads are unaffected.
  if (gReadLimit) gReadLimit = 1;
  return ok;
}

// Only some slots are filled: the others are inherited from the layer beneath at push time.
constexpr F::FileLayer MakeCounting(const F::FileLayer* self) {
  F::FileLayer layer{self, nullptr, {}};
  layer.ops[F::kOpOpen] = &CountOpen;
  layer.ops[F::kOpGetPathType] = &CountPathType;
  return layer;
}
constinit F::FileLayer gCounting = MakeCounting(&gCounting);

constexpr F::FileLayer MakeFaulty(const F::FileLayer* self) {
  F::FileLayer layer{self, nullptr, {}};
  // Unlike in gCounting, no slot is left empty to inherit. The loop has to come before the two
  // assignments, or it would overwrite them.
  for (auto& op : layer.ops) op = &F::PassDown;
  layer.ops[F::kOpWriteAt] = &FaultWriteAt;
  layer.ops[F::kOpReadAt] = &FaultReadAt;
  return layer;
}
constinit F::FileLayer gFaulty = MakeFaulty(&gFaulty);

// The request is sent to the top of the stack, so that the reads and writes made for the copy meet
// the slots of a pushed gFaulty.
bool CopyThroughStack(const std::string& from, const std::string& to) {
  F::FileParams p{};
  p.op = F::kOpCopy;
  p.path = from.c_str();
  p.newPath = to.c_str();
  return F::CallTop(&p);
}

}  // namespace

using FileStack = TempFolder;

// Open through the API brings gOpens to 1 and IsFileLocked brings it to 2. Creating x/y/z asks for
// at least three path types, for x, x/y and x/y/z, and they are counted only if these inner
// requests start again at the top layer.
TEST_F(FileStack, PushedLayerInheritsSlotsAndSeesInnerRequests) {
  Put("file", "data");
  EXPECT_EXIT(
      {
        F::FileLayer* below = F::GetTopLayer();
        CHILD_CHECK(below && below->layerTemplate == F::PosixLayerTemplate());
        F::FileLayer saved = *below;
        F::FileLayer* top = F::PushLayer(&gCounting);
        CHILD_CHECK(top == F::GetTopLayer() && top->next == below && top->layerTemplate == &gCounting);
        for (uint32_t i = 0; i < F::kOperationCount; ++i) {
          CHILD_CHECK(top->ops[i] != nullptr);
          CHILD_CHECK(below->ops[i] == saved.ops[i]);  // the layer beneath is unchanged
          // An inherited slot holds the very pointer from beneath, not a forwarding function such
          // as PassDown.
          if (i != F::kOpOpen && i != F::kOpGetPathType) CHILD_CHECK(top->ops[i] == below->ops[i]);
        }
        CHILD_CHECK(top->ops[F::kOpOpen] == &CountOpen);
        F::PosixFile* file = nullptr;
        CHILD_CHECK(F::Open(At("file").c_str(), 0x1001, &file));
        CHILD_CHECK(gOpens == 1);
        CHILD_CHECK(F::Close(file));
        // IsFileLocked asks the path type and opens the file through the top of the stack.
        CHILD_CHECK(!F::IsFileLocked(At("file").c_str()));
        CHILD_CHECK(gOpens == 2 && gPathTypes == 1);
        // Recursive creation asks the top layer for every prefix.
        gPathTypes = 0;
        CHILD_CHECK(F::CreateDirectory((At("x") + "/y/z").c_str(), true));
        CHILD_CHECK(gPathTypes >= 3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes three copies in a row: with failing writes, with a source that runs short, and with no
// fault. The last one must succeed, which shows that the two failures came from the injected
// faults. The 3000-byte file is longer than the 1000-byte limit, so a read can be cut short.
TEST_F(FileStack, FaultyLayerMakesCopyFailAndRemoveItsDestination) {
  Put("source", std::string(3000, 's'));
  EXPECT_EXIT(
      {
        CHILD_CHECK(F::PushLayer(&gFaulty) != nullptr);
        gFailWrites = true;
        CHILD_CHECK(!CopyThroughStack(At("source"), At("dest")));
        CHILD_CHECK(F::GetLastError() == 99);
        CHILD_CHECK(access(At("dest").c_str(), F_OK) != 0);
        // A source that delivers fewer bytes than its size said ends the copy as a failure.
        gFailWrites = false;
        gReadLimit = 1000;
        CHILD_CHECK(!CopyThroughStack(At("source"), At("dest")));
        CHILD_CHECK(access(At("dest").c_str(), F_OK) != 0);
        gReadLimit = 0;
        CHILD_CHECK(CopyThroughStack(At("source"), At("dest")));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Pushes 50 layers, 25 from each template, while four threads open, read and close. Both fault
// switches are off, so gFaulty only forwards, and a counted failure points to the stack changing
// under a running call. The stop flag has to be set before the joins, or the readers would loop
// for ever.
TEST_F(FileStack, PushWhileOtherThreadsCallTheApi) {
  Put("file", "0123456789");
  EXPECT_EXIT(
      {
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> readers;
        const std::string path = At("file");
        for (int t = 0; t < 4; ++t)
          readers.emplace_back([&] {
            while (!stop) {
              F::PosixFile* file = nullptr;
              char buffer[10];
              if (!F::Open(path.c_str(), 0x1001, &file) || !F::ReadExact(file, buffer, 10)) ++failures;
              if (file) F::Close(file);
            }
          });
        for (int i = 0; i < 50; ++i) CHILD_CHECK(F::PushLayer(i % 2 ? &gCounting : &gFaulty) != nullptr);
        stop = true;
        for (auto& t : readers) t.join();
        CHILD_CHECK(failures == 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each call must return its failure value when there is no layer left to ask. The made-up pointer
// 0x1234 shows that Open leaves its output alone, and the last error stays 0 because no layer ran
// to set it.
TEST_F(FileStack, AfterShutdownEveryFacadeFails) {
  Put("file", "data");
  EXPECT_EXIT(
      {
        F::Shutdown();
        CHILD_CHECK(F::GetTopLayer() == nullptr);
        F::PosixFile* sentinel = reinterpret_cast<F::PosixFile*>(0x1234);
        F::PosixFile* out = sentinel;
        F::SetLastError(0);
        CHILD_CHECK(!F::Open(At("file").c_str(), 0x1001, &out));
        CHILD_CHECK(out == sentinel && F::GetLastError() == 0);
        const F::FileInfo* info = F::GetFileInfoPtr(nullptr);
        CHILD_CHECK(info->name == nullptr && info->size == F::kNoSize && info->type == 0);
        CHILD_CHECK(F::GetFreeSpace("/") == 0 && F::GetRootLength("/Volumes/x") == 0);
        CHILD_CHECK(F::GetPathType(At("file").c_str()) == 0);
        CHILD_CHECK(F::PushLayer(&gCounting) == nullptr);
        F::Shutdown();  // a second shutdown does nothing
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// PassDown has no layer beneath the root to go to, so it returns false. The root's own slots,
// called directly here, refuse each operation but kOpShutdown and leave the last error alone.
TEST(FileStackRoot, PassDownFromTheBottomAndTheRootLayerRefuse) {
  F::FileLayer* layer = F::GetTopLayer();
  ASSERT_NE(layer, nullptr);
  while (layer->next) layer = layer->next;  // the root layer
  F::FileParams p{};
  p.op = F::kOpGetPathType;
  p.path = "/";
  EXPECT_FALSE(F::PassDown(layer, &p));
  F::SetLastError(0);
  for (uint32_t op = 0; op < F::kOperationCount; ++op) {
    F::FileParams q{};
    q.op = op;
    EXPECT_EQ(layer->ops[op](layer, &q), op == F::kOpShutdown) << op;
  }
  EXPECT_EQ(F::GetLastError(), 0);
}

// A failed query still gives a record to read, not a null pointer, with kNoSize telling it apart
// from an empty file.
TEST(FileStackRoot, FailedHandleQueryGivesTheEmptyRecord) {
  const F::FileInfo* info = F::GetFileInfoPtr(nullptr);
  EXPECT_EQ(info->size, F::kNoSize);
  EXPECT_EQ(info->type, 0u);
  EXPECT_EQ(info->name, nullptr);
}

TEST_F(FileStack, ReadExactFailsAtTheEndOfTheFile) {
  Put("file", "abc");
  F::PosixFile* file = nullptr;
  ASSERT_TRUE(F::Open(At("file").c_str(), 0x1001, &file));
  char buffer[8];
  EXPECT_FALSE(F::ReadExact(file, buffer, 4));
  // Rewinds first, since the failed read may have moved the position.
  ASSERT_TRUE(F::SetPos(file, 0, 0));
  EXPECT_TRUE(F::ReadExact(file, buffer, 3));
  uint32_t count = 8;
  // From position 1 only 2 of the 8 requested bytes exist. Read succeeds and reports that through
  // count, where ReadExact would fail.
  ASSERT_TRUE(F::SetPos(file, 1, 0));
  EXPECT_TRUE(F::Read(file, buffer, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_TRUE(F::Close(file));
}

TEST_F(FileStack, ReadFileUrlRange) {
  Put("file", "0123456789");
  const std::string url = "file://" + At("file");
  F::FileUrlSource source{nullptr, url.c_str()};
  char buffer[8] = {};
  EXPECT_TRUE(F::ReadFileUrlRange(&source, buffer, 0, 0, 3, 4));
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_FALSE(F::ReadFileUrlRange(&source, buffer, 0, 0, 8, 4));  // only 2 bytes left
  const std::string plain = At("file");
  F::FileUrlSource noScheme{nullptr, plain.c_str()};
  EXPECT_FALSE(F::ReadFileUrlRange(&noScheme, buffer, 0, 0, 0, 4));
  F::FileUrlSource missing{nullptr, "file:///no/such/file"};
  EXPECT_FALSE(F::ReadFileUrlRange(&missing, buffer, 0, 0, 0, 4));
}
